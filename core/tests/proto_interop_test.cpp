// Our Shadowsocks, Trojan and VMess outbounds against real, independent servers (Debian's
// ss-server, trojan and v2ray) on loopback, carrying HTTP to a local origin.
#include "outbound/factory.hpp"
#include "outbound/trojan.hpp"
#include "proto/ss_codec.hpp"
#include "proto/trojan_codec.hpp"
#include "proto_peers.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

using namespace pm_test;
using namespace clash;

namespace {

// Supplies the way an outbound reaches its own server, here by plain TCP. The executor is captured
// by value, so `connect` does not refer back to the `io` parameter.
DialContext direct_dial(asio::io_context &io) {
    DialContext ctx;
    ctx.executor = io.get_executor();
    ctx.connect = [ex = io.get_executor()](const std::string &host, std::uint16_t port) -> task<StreamPtr> {
        asio::ip::tcp::socket s(ex);
        co_await s.async_connect({asio::ip::make_address(host), port}, asio::use_awaitable);
        // Without this, Nagle's algorithm could hold back a small write until earlier data is
        // acknowledged.
        s.set_option(asio::ip::tcp::no_delay(true));
        co_return std::make_unique<TcpStream>(std::move(s));
    };
    return ctx;
}

// Sets an address and a port and no host name, so nothing here depends on name lookup.
Metadata origin_target(std::uint16_t port) {
    Metadata m;
    m.dst_ip = asio::ip::make_address("127.0.0.1");
    m.dst_port = port;
    return m;
}

// Both fields can be filled at once. If a stream stalls after 1000 bytes, `response` holds those
// bytes and `error` says what ended it, so callers check `error` before they trust the response.
struct Fetched {
    std::string response;  // everything read until EOF
    std::string error;     // what failed, if anything
};

// Dials through `out`, sends `request`, reads to EOF. A watchdog closes the stream if the peer
// stalls (servers answer a wrong key by going silent), so failures end instead of hanging.
task<Fetched> fetch(Outbound &out, DialContext &ctx, Metadata target, std::string request) {
    Fetched f;
    StreamPtr s;
    asio::steady_timer watchdog(ctx.executor);
    bool fired = false;
    try {
        s = co_await out.dial(target, ctx);
        watchdog.expires_after(std::chrono::seconds(4));
        watchdog.async_wait([&](boost::system::error_code ec) {
            if (!ec && s) {
                fired = true;
                s->close();
            }
        });
        co_await s->write(asio::buffer(request));
        char buf[16384];
        for (;;) {
            const std::size_t n = co_await s->read_some(asio::buffer(buf));
            if (n == 0) break;
            f.response.append(buf, n);
        }
    } catch (const std::exception &e) { f.error = e.what(); }
    watchdog.cancel();
    if (fired && f.error.empty()) f.error = "stalled";
    // Let the watchdog handler run before its captures go away.
    asio::steady_timer settle(ctx.executor);
    settle.expires_after(std::chrono::milliseconds(1));
    co_await settle.async_wait(asio::use_awaitable);
    co_return f;
}

// Returns what follows the blank line after the headers. For "HTTP/1.1 200 OK\r\n\r\nabc" the
// break is found at 15 and the body starts at 19, giving "abc". A response without that blank line
// gives an empty string, just as an empty body would.
std::string body_of(const std::string &resp) {
    const auto p = resp.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : resp.substr(p + 4);
}

// Downloads and uploads through the outbound; both bodies span many protocol chunks.
void expect_carries_http(IoThread &io, Outbound &out, std::uint16_t origin_port) {
    DialContext ctx = direct_dial(io.io());
    const std::size_t down = 300000;
    auto got = io.run(fetch(out, ctx, origin_target(origin_port),
                            "GET /bytes/" + std::to_string(down) + " HTTP/1.1\r\nHost: origin\r\n\r\n"));
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.response.substr(0, 200);
    EXPECT_TRUE(body_of(got.response) == make_body(down)) << "download body differs";

    const std::string up = make_body(200000, 99);
    auto echoed = io.run(
        fetch(out, ctx, origin_target(origin_port),
              "POST /echo HTTP/1.1\r\nHost: origin\r\nContent-Length: " + std::to_string(up.size()) + "\r\n\r\n" + up));
    ASSERT_EQ(echoed.error, "");
    ASSERT_EQ(echoed.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << echoed.response.substr(0, 200);
    EXPECT_TRUE(body_of(echoed.response) == up) << "echoed body differs";
}

// Accepts whatever way the server chooses to turn the request down: an error, a stall ended by the
// watchdog, a different status or a different body. It fails only if all three signs of success
// appear together.
void expect_refused(IoThread &io, Outbound &out, std::uint16_t origin_port) {
    DialContext ctx = direct_dial(io.io());
    auto got = io.run(fetch(out, ctx, origin_target(origin_port), "GET /bytes/1000 HTTP/1.1\r\nHost: origin\r\n\r\n"));
    EXPECT_FALSE(got.error.empty() == true && got.response.rfind("HTTP/1.1 200 OK", 0) == 0 &&
                 body_of(got.response) == make_body(1000))
        << "request went through";
}

OutboundPtr from_yaml(const std::string &text) {
    auto out = make_outbound(YAML::Load(text));
    if (!out) throw std::runtime_error("factory returned no outbound");
    return out;
}

// A missing program counts as a failure, not a skip, so a run without the servers cannot pass
// unnoticed. The failure does not stop the test, and the empty path is returned to the caller.
std::string need(const char *name) {
    const std::string p = find_binary(name);
    if (p.empty()) ADD_FAILURE() << name << " is not installed (Debian package list: scripts/debian-packages.txt)";
    return p;
}

// Self-signed certificate for the name proto.test.
void make_cert(const TempDir &dir) {
    const int rc =
        run_tool({need("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "2", "-subj",
                  "/CN=proto.test", "-addext", "subjectAltName=DNS:proto.test"},
                 dir.file("openssl.log"));
    ASSERT_EQ(rc, 0) << read_file(dir.file("openssl.log"));
}

// Builds an outbound while the process trusts only `ca_file`, as if it were the system store.
OutboundPtr with_trust_store(const std::string &ca_file, const std::string &yaml) {
    const char *old = std::getenv("SSL_CERT_FILE");
    // Copied before setenv, which may invalidate the pointer getenv returned. After this, `old` is
    // used only to tell whether the variable was set at all.
    const std::string saved = old ? old : "";
    // The variable is in force only while the outbound is being built, so the trust store has to
    // be read during construction and not at the first dial.
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    OutboundPtr out;
    try {
        out = from_yaml(yaml);
    } catch (...) {
        // The environment belongs to the whole process, so it is put back on this path too. A
        // variable that was not set before is removed, because an empty value is not the same as
        // none.
        old ? setenv("SSL_CERT_FILE", saved.c_str(), 1) : unsetenv("SSL_CERT_FILE");
        throw;
    }
    old ? setenv("SSL_CERT_FILE", saved.c_str(), 1) : unsetenv("SSL_CERT_FILE");
    return out;
}

}  // namespace

// ---------------- Shadowsocks ----------------
class SsInterop : public ::testing::TestWithParam<const char *> {};

TEST_P(SsInterop, CarriesHttpThroughSsServer) {
    TempDir dir;
    IoThread io;
    Origin origin(io.io());
    const std::uint16_t port = free_port();
    Child server({need("ss-server"), "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "interop-pass", "-m",
                  GetParam(), "-t", "30"},
                 dir.file("ss.log"));
    // The server needs a moment before it listens, and dialling earlier would look like a protocol
    // failure. Its log is printed if the port never opens.
    ASSERT_TRUE(wait_for_port(port, server)) << read_file(dir.file("ss.log"));

    auto out = from_yaml("{name: ss1, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                         ", cipher: " + GetParam() + ", password: interop-pass}");
    EXPECT_EQ(out->type(), "Shadowsocks");
    expect_carries_http(io, *out, origin.port());

    // Differs from the first outbound in its password alone and talks to the same running server,
    // so a refusal can only come from the key.
    auto wrong = from_yaml("{name: ss2, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                           ", cipher: " + GetParam() + ", password: not-the-pass}");
    expect_refused(io, *wrong, origin.port());
    // Covers both outbounds: the right key must deliver well-formed requests, and the wrong key
    // must not cause garbage to be passed on to the origin.
    EXPECT_EQ(origin.bad_requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SsInterop,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                         [](const auto &param_info) {
                             std::string n = param_info.param;
                             for (auto &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// ---------------- Trojan ----------------
class TrojanInterop : public ::testing::Test {
protected:
    // The order matters: the certificate and the port must exist before the configuration that
    // names them, and the configuration before the server that reads it. `remote_addr` and
    // `remote_port` point at the origin, which was already listening when the fixture's members
    // were built. They are where the server sends streams that fail to authenticate.
    void SetUp() override {
        make_cert(dir);
        port = free_port();
        dir.write("server.json", R"({
  "run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
                                     std::to_string(port) + R"(,
  "remote_addr": "127.0.0.1", "remote_port": )" +
                                     std::to_string(origin.port()) + R"(,
  "password": ["interop-pass"], "log_level": 1,
  "ssl": {"cert": ")" + dir.file("cert.pem") +
                                     R"(", "key": ")" + dir.file("key.pem") + R"(", "key_password": "",
          "cipher": "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305",
          "cipher_tls13": "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
          "prefer_server_cipher": true, "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false,
          "session_timeout": 600, "plain_http_response": "", "curves": "", "dhparam": ""},
  "tcp": {"prefer_ipv4": true, "no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false,
          "fast_open_qlen": 20},
  "mysql": {"enabled": false}
})");
        server = std::make_unique<Child>(std::vector<std::string>{need("trojan"), "-c", dir.file("server.json")},
                                         dir.file("trojan.log"));
        // A fatal failure in SetUp keeps the test body from running, so the tests can take a
        // listening server for granted.
        ASSERT_TRUE(wait_for_port(port, *server)) << read_file(dir.file("trojan.log"));
    }
    std::string yaml(const std::string &extra) const {
        return "{name: tj, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) + ", " + extra + "}";
    }

    // Members are destroyed in reverse order: the server goes first, then the origin, then the I/O
    // thread the origin runs on, and last the directory with the certificate and logs. Origin also
    // needs `io` when it is constructed, so it has to be declared after it.
    TempDir dir;
    IoThread io;
    Origin origin{io.io()};
    std::uint16_t port = 0;
    // Held by pointer because its command line depends on a file that SetUp has yet to write.
    std::unique_ptr<Child> server;
};

TEST_F(TrojanInterop, VerifiedAgainstTrustedCertificate) {
    auto out =
        with_trust_store(dir.file("cert.pem"), yaml("password: interop-pass, sni: proto.test, alpn: [http/1.1]"));
    EXPECT_EQ(out->type(), "Trojan");
    expect_carries_http(io, *out, origin.port());
    EXPECT_EQ(origin.bad_requests(), 0);
}

TEST_F(TrojanInterop, ResumesTlsSessions) {
    auto out = with_trust_store(dir.file("cert.pem"), yaml("password: interop-pass, sni: proto.test"));
    auto &tls = static_cast<TrojanOutbound &>(*out).tls();
    DialContext ctx = direct_dial(io.io());
    for (int i = 0; i < 3; ++i) {
        auto got = io.run(fetch(*out, ctx, origin_target(origin.port()), "GET /bytes/10 HTTP/1.1\r\nHost: o\r\n\r\n"));
        ASSERT_EQ(got.error, "");
        ASSERT_EQ(body_of(got.response), make_body(10));
    }
    EXPECT_EQ(tls.handshakes(), 3u);
    EXPECT_GE(tls.resumed_handshakes(), 1u) << "no handshake resumed a session";
}

// Built without a replaced trust store, so the certificate is unknown to the process and only the
// skip option lets the handshake finish.
TEST_F(TrojanInterop, SkipCertVerifyAcceptsUntrustedCertificate) {
    auto out = from_yaml(yaml("password: interop-pass, sni: proto.test, skip-cert-verify: true"));
    expect_carries_http(io, *out, origin.port());
}

// The file given as the store is key.pem, which holds a private key and no certificate, so nothing
// in it can vouch for the server. The requested name is the correct one, which leaves trust as the
// only reason to refuse.
TEST_F(TrojanInterop, UntrustedCertificateIsRefused) {
    // Verification is on by default, and the self-signed certificate is not in the store.
    auto out = with_trust_store(dir.file("key.pem"), yaml("password: interop-pass, sni: proto.test"));
    DialContext ctx = direct_dial(io.io());
    auto got = io.run(fetch(*out, ctx, origin_target(origin.port()), "GET /bytes/10 HTTP/1.1\r\n\r\n"));
    EXPECT_NE(got.error, "");
    // Not a single byte may arrive: the handshake has to fail before any response is read.
    EXPECT_EQ(got.response, "");
}

// Here the certificate is trusted and only the name is wrong, so a client that checked the chain
// but not the name would fail this test.
TEST_F(TrojanInterop, NameMismatchIsRefused) {
    auto out = with_trust_store(dir.file("cert.pem"), yaml("password: interop-pass, sni: other.test"));
    DialContext ctx = direct_dial(io.io());
    auto got = io.run(fetch(*out, ctx, origin_target(origin.port()), "GET /bytes/10 HTTP/1.1\r\n\r\n"));
    EXPECT_NE(got.error, "");
    EXPECT_EQ(got.response, "");
}

// Certificate checking is off so that TLS succeeds and the password is the only thing left to be
// rejected.
TEST_F(TrojanInterop, WrongPasswordDoesNotReachTheTarget) {
    // The server hands unauthenticated streams to its fallback (here the origin), which sees garbage.
    auto out = from_yaml(yaml("password: wrong-pass, sni: proto.test, skip-cert-verify: true"));
    expect_refused(io, *out, origin.port());
    // Shows that the stream did get through TLS and was then handed over as unauthenticated. A
    // connection that failed earlier would also satisfy expect_refused, but would leave this count
    // at zero.
    EXPECT_GE(origin.bad_requests(), 1);
}

// ---------------- VMess ----------------
struct VmessCase {
    // Becomes the last part of the test's name, so it must be unique in the list and use only
    // letters, digits and underscores.
    const char *name;
    // Goes into the outbound's profile entry only. The server's configuration names no cipher, so
    // it has to accept whatever the client picks.
    const char *cipher;
    const char *network;
    // Switches four things together: the certificate, the server's TLS settings, the outbound's
    // TLS options and the trust store the outbound is built with.
    bool tls;
};

class VmessInterop : public ::testing::TestWithParam<VmessCase> {};

TEST_P(VmessInterop, CarriesHttpThroughV2ray) {
    const VmessCase c = GetParam();
    const std::string uuid = "5b0a2f5e-8c1d-4f3e-9a6b-2c7d1e0f4a10";
    TempDir dir;
    IoThread io;
    Origin origin(io.io());
    if (c.tls) make_cert(dir);
    const std::uint16_t port = free_port();
    const bool http = std::string(c.network) == "http";
    dir.write("v2ray.json", v2ray_config(dir, {.protocol = "vmess",
                                               .id = uuid,
                                               .port = port,
                                               .network = c.network,
                                               .tls = c.tls,
                                               .ws_path = "/vm",
                                               .ws_host = "cdn.proto.test",
                                               .http_paths = R"(["/a", "/b"])"}));
    // Forcing AEAD makes the server refuse the legacy header, so passing proves the AEAD path.
    Child server({need("v2ray"), "-config", dir.file("v2ray.json")}, dir.file("v2ray.log"),
                 {"V2RAY_VMESS_AEAD_FORCED=true"});
    ASSERT_TRUE(wait_for_port(port, server)) << read_file(dir.file("v2ray.log"));

    std::string opts = std::string("cipher: ") + c.cipher + ", network: " + c.network;
    if (std::string(c.network) == "ws") opts += ", ws-opts: {path: /vm, headers: {Host: cdn.proto.test}}";
    if (http) opts += ", http-opts: {method: GET, path: [/a, /b], headers: {Host: [cdn.proto.test, img.proto.test]}}";
    if (std::string(c.network) == "h2") opts += ", h2-opts: {host: [cdn.proto.test], path: /h2}";
    if (c.tls) opts += ", tls: true, servername: proto.test";
    const std::string base =
        "{name: vm, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", alterId: 0, ";
    auto out = c.tls ? with_trust_store(dir.file("cert.pem"), base + "uuid: " + uuid + ", " + opts + "}")
                     : from_yaml(base + "uuid: " + uuid + ", " + opts + "}");
    EXPECT_EQ(out->type(), "Vmess");
    expect_carries_http(io, *out, origin.port());
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "v2ray log:\n" << read_file(dir.file("v2ray.log"));

    auto wrong = c.tls ? with_trust_store(dir.file("cert.pem"),
                                          base + "uuid: 00000000-1111-2222-3333-444444444444, " + opts + "}")
                       : from_yaml(base + "uuid: 00000000-1111-2222-3333-444444444444, " + opts + "}");
    expect_refused(io, *wrong, origin.port());
    EXPECT_EQ(origin.bad_requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, VmessInterop,
                         ::testing::Values(VmessCase{"tcp_aes", "aes-128-gcm", "tcp", false},
                                           VmessCase{"tcp_chacha", "chacha20-poly1305", "tcp", false},
                                           VmessCase{"tcp_none", "none", "tcp", false},
                                           VmessCase{"tcp_auto", "auto", "tcp", false},
                                           VmessCase{"ws_aes", "aes-128-gcm", "ws", false},
                                           VmessCase{"tls_chacha", "chacha20-poly1305", "tcp", true},
                                           VmessCase{"ws_tls_aes", "aes-128-gcm", "ws", true},
                                           VmessCase{"http_aes", "aes-128-gcm", "http", false},
                                           VmessCase{"http_tls_chacha", "chacha20-poly1305", "http", true},
                                           VmessCase{"h2_aes", "aes-128-gcm", "h2", true}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// ---------------- VLESS ----------------
// v2ray 4.34 answers VLESS (no flow) and VMess over tcp (plain or with an HTTP/1.1 header), ws, kcp,
// quic and h2 (TLS only), each with or without TLS; it has no gRPC transport. We speak tcp, the
// HTTP/1.1 header ("network: http"), ws and h2.
struct VlessCase {
    const char *name;
    const char *network;
    bool tls;
    const char *refusal;  // how an unknown id shows
};

class VlessInterop : public ::testing::TestWithParam<VlessCase> {};

TEST_P(VlessInterop, CarriesHttpThroughV2ray) {
    const VlessCase c = GetParam();
    const std::string uuid = "5b0a2f5e-8c1d-4f3e-9a6b-2c7d1e0f4a10";
    TempDir dir;
    IoThread io;
    Origin origin(io.io());
    if (c.tls) make_cert(dir);
    const std::uint16_t port = free_port();
    const bool http = std::string(c.network) == "http";
    dir.write("v2ray.json", v2ray_config(dir, {.protocol = "vless",
                                               .id = uuid,
                                               .port = port,
                                               .network = c.network,
                                               .tls = c.tls,
                                               .ws_path = "/vl",
                                               .ws_host = "cdn.proto.test",
                                               .http_paths = R"(["/v"])"}));
    Child server({need("v2ray"), "-config", dir.file("v2ray.json")}, dir.file("v2ray.log"));
    ASSERT_TRUE(wait_for_port(port, server)) << read_file(dir.file("v2ray.log"));

    std::string opts = std::string("network: ") + c.network;
    if (std::string(c.network) == "ws") opts += ", ws-opts: {path: /vl, headers: {Host: cdn.proto.test}}";
    if (http) opts += ", http-opts: {path: [/v]}";
    if (std::string(c.network) == "h2") opts += ", h2-opts: {host: cdn.proto.test, path: /h2}";
    if (c.tls) opts += ", tls: true, servername: proto.test";
    const std::string base = "{name: vl, type: vless, server: 127.0.0.1, port: " + std::to_string(port) + ", ";
    auto make = [&](const std::string &id) {
        const std::string yaml = base + "uuid: " + id + ", " + opts + "}";
        return c.tls ? with_trust_store(dir.file("cert.pem"), yaml) : from_yaml(yaml);
    };
    auto out = make(uuid);
    EXPECT_EQ(out->type(), "Vless");
    expect_carries_http(io, *out, origin.port());
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "v2ray log:\n" << read_file(dir.file("v2ray.log"));

    // An unknown id: v2ray closes without a response header (behind the HTTP header: answers 400),
    // which reads as a refusal, not as an empty reply.
    DialContext ctx = direct_dial(io.io());
    auto got = io.run(fetch(*make("00000000-1111-2222-3333-444444444444"), ctx, origin_target(origin.port()),
                            "GET /bytes/1000 HTTP/1.1\r\nHost: origin\r\n\r\n"));
    EXPECT_EQ(got.response, "");
    EXPECT_NE(got.error.find(c.refusal), std::string::npos) << got.error;
    EXPECT_EQ(origin.bad_requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, VlessInterop,
                         ::testing::Values(VlessCase{"tcp", "tcp", false, "closed without answering"},
                                           VlessCase{"tls", "tcp", true, "closed without answering"},
                                           VlessCase{"ws", "ws", false, "closed without answering"},
                                           VlessCase{"ws_tls", "ws", true, "closed without answering"},
                                           VlessCase{"http", "http", false, "server answered HTTP/1.1 400"},
                                           VlessCase{"h2", "h2", true, "closed without answering"}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// ---------------- Relay chain and UDP ----------------

// A UDP echo on 127.0.0.1 that answers every datagram with "echo:" + datagram.
class UdpEcho {
public:
    // Port 0 lets the system choose a free port, which port() then reports. The socket is bound
    // before the loop starts, so the port is known as soon as the object exists.
    explicit UdpEcho(asio::io_context &io) : sock_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io, loop(), asio::detached);
    }
    ~UdpEcho() {
        // Closing the socket makes a pending receive complete with an error, and loop() returns on
        // that.
        boost::system::error_code ec;
        sock_.close(ec);
    }
    std::uint16_t port() const { return sock_.local_endpoint().port(); }

private:
    task<void> loop() {
        char buf[2048];
        for (;;) {
            asio::ip::udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n = co_await sock_.async_receive_from(asio::buffer(buf), from,
                                                                    asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            std::string reply = "echo:" + std::string(buf, n);
            co_await sock_.async_send_to(asio::buffer(reply), from, asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    asio::ip::udp::socket sock_;
};

// Trojan reached through a Shadowsocks hop: TLS then runs over a tunnelled stream, not a socket.
TEST(RelayInterop, TrojanThroughShadowsocks) {
    TempDir dir;
    IoThread io;
    Origin origin(io.io());
    make_cert(dir);
    const std::uint16_t ss_port = free_port(), tj_port = free_port();
    Child ss(
        {need("ss-server"), "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "hop-pass", "-m", "aes-256-gcm"},
        dir.file("ss.log"));
    dir.write("tj.json", R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
                             std::to_string(tj_port) + R"(, "remote_addr": "127.0.0.1", "remote_port": )" +
                             std::to_string(origin.port()) +
                             R"(, "password": ["p2"], "log_level": 1, "ssl": {"cert": ")" + dir.file("cert.pem") +
                             R"(", "key": ")" + dir.file("key.pem") + R"(", "alpn": ["http/1.1"]}})");
    Child tj({need("trojan"), "-c", dir.file("tj.json")}, dir.file("tj.log"));
    ASSERT_TRUE(wait_for_port(ss_port, ss)) << read_file(dir.file("ss.log"));
    ASSERT_TRUE(wait_for_port(tj_port, tj)) << read_file(dir.file("tj.log"));

    auto hop = from_yaml("{name: hop, type: ss, server: 127.0.0.1, port: " + std::to_string(ss_port) +
                         ", cipher: aes-256-gcm, password: hop-pass}");
    auto last = with_trust_store(dir.file("cert.pem"),
                                 "{name: last, type: trojan, server: 127.0.0.1, port: " + std::to_string(tj_port) +
                                     ", password: p2, sni: proto.test}");
    DialContext direct = direct_dial(io.io());
    DialContext chained;
    chained.executor = io.io().get_executor();
    chained.connect = [&](const std::string &host, std::uint16_t port) -> task<StreamPtr> {
        Metadata m;
        m.dst_ip = asio::ip::make_address(host);
        m.dst_port = port;
        co_return co_await hop->dial(m, direct);
    };
    for (int i = 0; i < 2; ++i) {
        auto got = io.run(
            fetch(*last, chained, origin_target(origin.port()), "GET /bytes/150000 HTTP/1.1\r\nHost: o\r\n\r\n"));
        ASSERT_EQ(got.error, "");
        EXPECT_TRUE(body_of(got.response) == make_body(150000));
    }
    EXPECT_GE(static_cast<TrojanOutbound &>(*last).tls().resumed_handshakes(), 1u);
}

class SsUdpInterop : public ::testing::TestWithParam<const char *> {};

TEST_P(SsUdpInterop, DatagramRoundTripThroughSsServer) {
    TempDir dir;
    IoThread io;
    UdpEcho echo(io.io());
    const std::uint16_t port = free_port();
    Child server(
        {need("ss-server"), "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "udp-pass", "-m", GetParam(), "-U"},
        dir.file("ss.log"));
    // UDP-only: wait for the process to settle by probing with datagrams below.
    const proto::SsCipher &cipher = *proto::find_ss_cipher(GetParam());
    const proto::Bytes key = proto::evp_bytes_to_key("udp-pass", cipher.key_size);
    auto reply = io.run([&]() -> task<std::string> {
        asio::ip::udp::socket s(io.io(), {asio::ip::make_address("127.0.0.1"), 0});
        const asio::ip::udp::endpoint server_ep(asio::ip::make_address("127.0.0.1"), port);
        proto::Bytes plain;
        proto::append_socks_addr(plain, "127.0.0.1", echo.port());
        const std::string payload = "query-" + std::string(GetParam());
        plain.insert(plain.end(), payload.begin(), payload.end());
        asio::steady_timer t(io.io());
        for (int attempt = 0; attempt < 40; ++attempt) {  // the server may still be starting
            const proto::Bytes pkt = proto::ss_udp_seal(cipher, key, plain);
            co_await s.async_send_to(asio::buffer(pkt), server_ep, asio::use_awaitable);
            t.expires_after(std::chrono::milliseconds(250));
            bool timed_out = false;
            t.async_wait([&](boost::system::error_code ec) {
                if (!ec) {
                    timed_out = true;
                    s.cancel();
                }
            });
            std::uint8_t buf[2048];
            asio::ip::udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n =
                co_await s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
            t.cancel();
            if (ec || timed_out) continue;
            auto opened = proto::ss_udp_open(cipher, key, proto::ByteView(buf, n));
            if (!opened) co_return std::string("reply failed authentication");
            auto addr = proto::parse_socks_addr(*opened);
            if (!addr) co_return std::string("reply without address");
            if (addr->first.port != echo.port()) co_return std::string("reply from the wrong port");
            co_return std::string(opened->begin() + static_cast<std::ptrdiff_t>(addr->second), opened->end());
        }
        co_return std::string("no reply");
    }());
    EXPECT_EQ(reply, "echo:query-" + std::string(GetParam())) << read_file(dir.file("ss.log"));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SsUdpInterop, ::testing::Values("aes-128-gcm", "chacha20-ietf-poly1305"),
                         [](const auto &param_info) {
                             std::string n = param_info.param;
                             for (auto &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

TEST_F(TrojanInterop, UdpAssociateRoundTrip) {
    UdpEcho echo(io.io());
    auto out = from_yaml(yaml("password: interop-pass, sni: proto.test, skip-cert-verify: true, udp: true"));
    EXPECT_TRUE(out->supports_udp());
    auto &tj = static_cast<TrojanOutbound &>(*out);
    auto reply = io.run([&]() -> task<std::string> {
        DialContext ctx = direct_dial(io.io());
        Metadata target = origin_target(echo.port());
        auto s = co_await tj.handshake_udp(co_await ctx.connect("127.0.0.1", port), target);
        proto::Bytes frames;
        const std::string p1 = "first-datagram", p2 = "second";
        proto::append_trojan_udp_frame(frames, "127.0.0.1", echo.port(), proto::as_bytes(p1));
        proto::append_trojan_udp_frame(frames, "127.0.0.1", echo.port(), proto::as_bytes(p2));
        co_await s->write(asio::buffer(frames));
        proto::Bytes in;
        std::string got;
        asio::steady_timer wd(io.io());
        wd.expires_after(std::chrono::seconds(4));
        wd.async_wait([&](boost::system::error_code ec) {
            if (!ec) s->close();
        });
        int frames_seen = 0;
        try {
            while (frames_seen < 2) {
                std::uint8_t buf[4096];
                const std::size_t n = co_await s->read_some(asio::buffer(buf));
                if (n == 0) break;
                in.insert(in.end(), buf, buf + n);
                while (auto f = proto::parse_trojan_udp_frame(in)) {
                    got += std::string(f->payload.begin(), f->payload.end()) + "|";
                    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(f->size));
                    ++frames_seen;
                }
            }
        } catch (const std::exception &e) { got += std::string("error: ") + e.what(); }
        wd.cancel();
        s->close();
        co_return got;
    }());
    // Datagrams may come back in either order.
    EXPECT_TRUE(reply == "echo:first-datagram|echo:second|" || reply == "echo:second|echo:first-datagram|") << reply;
}
