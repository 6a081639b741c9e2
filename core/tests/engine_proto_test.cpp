// The whole engine with Shadowsocks, Trojan and VMess nodes: curl through our listeners, real
// Debian servers (ss-server, trojan, v2ray) as the nodes, a local origin behind them.
#include "engine/engine.hpp"
#include "engine/log.hpp"
#include "engine_fixture.hpp"
#include "proto_peers.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <mutex>
#include <poll.h>

using namespace clash;
using json = nlohmann::json;
using clash::task;
using pm_test::Child;
using pm_test::TempDir;

namespace {

std::string need(const char *name) {
    const std::string p = pm_test::find_binary(name);
    if (p.empty()) ADD_FAILURE() << name << " is not installed";
    return p;
}

std::string port_s(int p) { return std::to_string(p); }

// Self-signed certificate for proto.test.
void make_cert(const TempDir &dir) {
    const int rc =
        pm_test::run_tool({need("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "2",
                           "-subj", "/CN=proto.test", "-addext", "subjectAltName=DNS:proto.test"},
                          dir.file("openssl.log"));
    ASSERT_EQ(rc, 0) << pm_test::read_file(dir.file("openssl.log"));
}

const char kUuid[] = "5b0a2f5e-8c1d-4f3e-9a6b-2c7d1e0f4a10";

// A running server and the profile entry that reaches it.
struct Node {
    std::unique_ptr<Child> server;
    std::string yaml;  // one flow-style proxy entry
    std::string log;
    int port = 0;
};

Node start_ss(const TempDir &dir, const std::string &name, const std::string &cipher,
              const std::string &password = "e2e-pass") {
    Node n;
    const auto port = pm_test::free_port();
    n.log = dir.file(name + ".log");
    n.server =
        std::make_unique<Child>(std::vector<std::string>{need("ss-server"), "-s", "127.0.0.1", "-p", port_s(port), "-k",
                                                         "e2e-pass", "-m", cipher, "-u", "-t", "30"},
                                n.log);
    EXPECT_TRUE(pm_test::wait_for_port(port, *n.server)) << pm_test::read_file(n.log);
    n.yaml = "{name: " + name + ", type: ss, server: 127.0.0.1, port: " + port_s(port) + ", cipher: " + cipher +
             ", password: " + password + ", udp: true}";
    return n;
}

// Trojan forwards unauthenticated streams to `fallback_port`.
Node start_trojan(const TempDir &dir, const std::string &name, int fallback_port, const std::string &client_opts) {
    Node n;
    const auto port = pm_test::free_port();
    n.log = dir.file(name + ".log");
    dir.write(name + ".json", R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" + port_s(port) +
                                  R"(, "remote_addr": "127.0.0.1", "remote_port": )" + port_s(fallback_port) +
                                  R"(, "password": ["e2e-pass"], "log_level": 1, "ssl": {"cert": ")" +
                                  dir.file("cert.pem") + R"(", "key": ")" + dir.file("key.pem") +
                                  R"(", "alpn": ["http/1.1"]}})");
    n.server = std::make_unique<Child>(std::vector<std::string>{need("trojan"), "-c", dir.file(name + ".json")}, n.log);
    EXPECT_TRUE(pm_test::wait_for_port(port, *n.server)) << pm_test::read_file(n.log);
    n.yaml = "{name: " + name + ", type: trojan, server: 127.0.0.1, port: " + port_s(port) + ", udp: true, " +
             client_opts + "}";
    n.port = port;
    return n;
}

Node start_vmess(const TempDir &dir, const std::string &name, bool ws, bool tls, const std::string &uuid = kUuid) {
    Node n;
    const auto port = pm_test::free_port();
    n.log = dir.file(name + ".log");
    dir.write(name + ".json", pm_test::v2ray_config(dir, {.protocol = "vmess",
                                                          .id = kUuid,
                                                          .port = port,
                                                          .network = ws ? "ws" : "tcp",
                                                          .tls = tls,
                                                          .ws_path = "/vm",
                                                          .ws_host = "cdn.proto.test"}));
    n.server = std::make_unique<Child>(std::vector<std::string>{need("v2ray"), "-config", dir.file(name + ".json")},
                                       n.log, std::vector<std::string>{"V2RAY_VMESS_AEAD_FORCED=true"});
    EXPECT_TRUE(pm_test::wait_for_port(port, *n.server)) << pm_test::read_file(n.log);
    n.yaml = "{name: " + name + ", type: vmess, server: 127.0.0.1, port: " + port_s(port) + ", uuid: " + uuid +
             ", alterId: 0, cipher: auto, network: " +
             (ws ? "ws, ws-opts: {path: /vm, headers: {Host: cdn.proto.test}}" : "tcp") +
             (tls ? ", tls: true, servername: proto.test" : "") + "}";
    return n;
}

Node start_vless(const TempDir &dir, const std::string &name, bool ws, bool tls) {
    Node n;
    const auto port = pm_test::free_port();
    n.log = dir.file(name + ".log");
    dir.write(name + ".json", pm_test::v2ray_config(dir, {.protocol = "vless",
                                                          .id = kUuid,
                                                          .port = port,
                                                          .network = ws ? "ws" : "tcp",
                                                          .tls = tls,
                                                          .ws_path = "/vl"}));
    n.server =
        std::make_unique<Child>(std::vector<std::string>{need("v2ray"), "-config", dir.file(name + ".json")}, n.log);
    EXPECT_TRUE(pm_test::wait_for_port(port, *n.server)) << pm_test::read_file(n.log);
    n.yaml = "{name: " + name + ", type: vless, server: 127.0.0.1, port: " + port_s(port) + ", uuid: " + kUuid +
             ", network: " + (ws ? "ws, ws-opts: {path: /vl}" : "tcp") +
             (tls ? ", tls: true, servername: proto.test" : "") + "}";
    return n;
}

// VMess or VLESS over h2 (v2ray's "http" transport, TLS only).
Node start_v2ray_h2(const TempDir &dir, const std::string &name, const std::string &protocol) {
    Node n;
    const auto port = pm_test::free_port();
    n.log = dir.file(name + ".log");
    const std::string id = R"({"id": ")" + std::string(kUuid) + "\"";
    const std::string settings = protocol == "vmess" ? R"({"clients": [)" + id + R"(, "alterId": 0}]})"
                                                     : R"({"clients": [)" + id + R"(}], "decryption": "none"})";
    dir.write(name + ".json", R"({"log": {"loglevel": "warning", "access": "none"},
  "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                  port_s(port) + R"(, "protocol": ")" + protocol + R"(",
    "settings": )" + settings + R"(,
    "streamSettings": {"network": "http", "httpSettings": {"path": "/h2", "host": ["cdn.proto.test"]}, "security": "tls",
      "tlsSettings": {"certificates": [{"certificateFile": ")" +
                                  dir.file("cert.pem") + R"(", "keyFile": ")" + dir.file("key.pem") + R"("}]}}}],
  "outbounds": [{"protocol": "freedom", "settings": {}}]})");
    n.server = std::make_unique<Child>(std::vector<std::string>{need("v2ray"), "-config", dir.file(name + ".json")},
                                       n.log, std::vector<std::string>{"V2RAY_VMESS_AEAD_FORCED=true"});
    EXPECT_TRUE(pm_test::wait_for_port(port, *n.server)) << pm_test::read_file(n.log);
    n.yaml = "{name: " + name + ", type: " + protocol + ", server: 127.0.0.1, port: " + port_s(port) +
             ", uuid: " + kUuid + (protocol == "vmess" ? ", alterId: 0, cipher: auto" : "") +
             ", network: h2, h2-opts: {host: [cdn.proto.test], path: /h2}, tls: true, servername: proto.test}";
    n.port = port;
    return n;
}

using testutil::LogTap;

class EngineProto : public ::testing::Test {
protected:
    void SetUp() override {
        home = testutil::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        make_cert(dir);
    }
    void TearDown() override {
        engine.stop();
        std::filesystem::remove_all(home);
    }
    // Loads the profile while the process trusts only our test certificate, as if it were the
    // system store (verification stays on).
    void load(const std::string &yaml) {
        const char *old = std::getenv("SSL_CERT_FILE");
        const std::string saved = old ? old : "";
        setenv("SSL_CERT_FILE", dir.file("cert.pem").c_str(), 1);
        engine.set_home(home.string());
        engine.apply(engine.read_profile_text(yaml), true);
        old ? setenv("SSL_CERT_FILE", saved.c_str(), 1) : unsetenv("SSL_CERT_FILE");
    }
    std::string url(const std::string &path, int port = 0) const {
        return "http://127.0.0.1:" + port_s(port ? port : origin.port()) + path;
    }
    // Download and upload through the listener, compared byte for byte.
    void expect_carries(const std::string &via) {
        const std::size_t down = 300000;
        EXPECT_TRUE(testutil::curl(via + url("/bytes/" + std::to_string(down))) == pm_test::make_body(down))
            << "download through " << via;
        const std::string up = pm_test::make_body(200000, 99);
        dir.write("up.bin", up);
        EXPECT_TRUE(testutil::curl(via + "-H 'Expect:' --data-binary @" + dir.file("up.bin") + " " + url("/echo")) ==
                    up)
            << "upload through " << via;
    }

    TempDir dir;
    std::filesystem::path home;
    pm_test::IoThread io;
    pm_test::Origin origin{io.io()};
    Engine engine;
};

bool read_exact(int fd, void *p, std::size_t n);

// A SOCKS5 CONNECT client that sends its request, then half-closes before reading the reply.
std::string fetch_after_half_close(int socks_port, int origin_port, const std::string &request) {
    const int fd = testutil::connect_loopback(socks_port);
    if (fd < 0) return "no listener";
    std::string got;
    unsigned char r[10];
    const unsigned char hello[] = {5, 1, 0};
    const unsigned char req[] = {5,
                                 1,
                                 0,
                                 1,
                                 127,
                                 0,
                                 0,
                                 1,
                                 static_cast<unsigned char>(origin_port >> 8),
                                 static_cast<unsigned char>(origin_port & 0xff)};
    if (::write(fd, hello, 3) == 3 && read_exact(fd, r, 2) && ::write(fd, req, sizeof req) == sizeof req &&
        read_exact(fd, r, 10) && r[1] == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        ::shutdown(fd, SHUT_WR);
        char buf[65536];
        for (;;) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, 5000) <= 0) break;
            const auto n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

// Every node kind, each through the socks, http and mixed listeners.
struct NodeCase {
    const char *name;
    std::function<Node(const TempDir &, int origin_port)> start;
};

class EngineNodes : public EngineProto, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(EngineNodes, CurlThroughEveryListener) {
    Node node = GetParam().start(dir, origin.port());
    const int hp = testutil::free_port(), sp = testutil::free_port(), mp = testutil::free_port();
    LogTap tap;
    load("port: " + port_s(hp) + "\nsocks-port: " + port_s(sp) + "\nmixed-port: " + port_s(mp) + "\nproxies:\n  - " +
         node.yaml + "\nrules: [\"MATCH,n\"]\n");
    ASSERT_TRUE(engine.proxy("n").has_value()) << "node was not loaded:\n" << tap.all();
    expect_carries("--socks5-hostname 127.0.0.1:" + port_s(sp) + " ");
    expect_carries("-x http://127.0.0.1:" + port_s(hp) + " ");
    expect_carries("-p -x http://127.0.0.1:" + port_s(hp) + " ");
    expect_carries("--socks5 127.0.0.1:" + port_s(mp) + " ");
    // A client that half-closes after its request still gets the whole reply.
    const std::size_t n = 200000;
    const std::string reply =
        fetch_after_half_close(sp, origin.port(), "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\n\r\n");
    const auto head = reply.find("\r\n\r\n");
    EXPECT_TRUE(head != std::string::npos && reply.substr(head + 4) == pm_test::make_body(n))
        << "after half-close: " << reply.size() << " bytes";
    EXPECT_TRUE(tap.contains("using n")) << tap.all();
    EXPECT_EQ(origin.bad_requests(), 0);

    std::promise<int> delay;
    ASSERT_TRUE(engine.test_delay("n", url("/bytes/10"), 5000, [&delay](int ms) { delay.set_value(ms); }));
    EXPECT_GT(delay.get_future().get(), 0);
    if (HasFailure()) ADD_FAILURE() << "server log:\n" << pm_test::read_file(node.log);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, EngineNodes,
    ::testing::Values(NodeCase{"ss_aes_128_gcm", [](const TempDir &d, int) { return start_ss(d, "n", "aes-128-gcm"); }},
                      NodeCase{"ss_aes_192_gcm", [](const TempDir &d, int) { return start_ss(d, "n", "aes-192-gcm"); }},
                      NodeCase{"ss_aes_256_gcm", [](const TempDir &d, int) { return start_ss(d, "n", "aes-256-gcm"); }},
                      NodeCase{"ss_chacha20",
                               [](const TempDir &d, int) { return start_ss(d, "n", "chacha20-ietf-poly1305"); }},
                      NodeCase{"trojan_verified",
                               [](const TempDir &d, int o) {
                                   return start_trojan(d, "n", o, "password: e2e-pass, sni: proto.test");
                               }},
                      NodeCase{"trojan_skip_verify",
                               [](const TempDir &d, int o) {
                                   return start_trojan(d, "n", o,
                                                       "password: e2e-pass, sni: other.test, skip-cert-verify: true");
                               }},
                      NodeCase{"vmess_tcp", [](const TempDir &d, int) { return start_vmess(d, "n", false, false); }},
                      NodeCase{"vmess_ws", [](const TempDir &d, int) { return start_vmess(d, "n", true, false); }},
                      NodeCase{"vmess_tls", [](const TempDir &d, int) { return start_vmess(d, "n", false, true); }},
                      NodeCase{"vmess_ws_tls", [](const TempDir &d, int) { return start_vmess(d, "n", true, true); }},
                      NodeCase{"vless_tcp", [](const TempDir &d, int) { return start_vless(d, "n", false, false); }},
                      NodeCase{"vless_ws_tls", [](const TempDir &d, int) { return start_vless(d, "n", true, true); }},
                      NodeCase{"vmess_h2", [](const TempDir &d, int) { return start_v2ray_h2(d, "n", "vmess"); }},
                      NodeCase{"vless_h2", [](const TempDir &d, int) { return start_v2ray_h2(d, "n", "vless"); }}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Rules pick nodes per destination; a relay chains two protocol nodes; stopping a server breaks
// exactly the routes that depend on it; wrong credentials fail in the log and the delay test.
TEST_F(EngineProto, RulesRelayAndDelayAcrossProtocols) {
    testutil::Origin a{"a"}, b{"b"}, c{"c"};
    Node ss = start_ss(dir, "ss", "aes-256-gcm");
    Node vm = start_vmess(dir, "vm", true, true);
    Node tj = start_trojan(dir, "tj", origin.port(), "password: e2e-pass, sni: proto.test");
    Node ss_bad = start_ss(dir, "ss-bad", "aes-128-gcm", "not-the-pass");
    Node vm_bad = start_vmess(dir, "vm-bad", false, false, "00000000-1111-2222-3333-444444444444");
    const int sp = testutil::free_port(), cp = testutil::free_port();
    LogTap tap;
    load("socks-port: " + port_s(sp) + "\nproxies:\n  - " + ss.yaml + "\n  - " + vm.yaml + "\n  - " + tj.yaml +
         "\n  - " + ss_bad.yaml + "\n  - " + vm_bad.yaml +
         "\nproxy-groups:\n  - {name: Chain, type: relay, proxies: [ss, tj]}\n"
         "rules:\n"
         "  - DST-PORT," +
         port_s(a.port) +
         ",ss\n"
         "  - DST-PORT," +
         port_s(b.port) +
         ",vm\n"
         "  - DST-PORT," +
         port_s(c.port) +
         ",Chain\n"
         "  - MATCH,REJECT\n");
    ASSERT_EQ(engine.start_controller("127.0.0.1", static_cast<std::uint16_t>(cp), "k3y"), "");
    const std::string socks = "--socks5-hostname 127.0.0.1:" + port_s(sp) + " ";
    EXPECT_EQ(testutil::curl(socks + url("/to-a", a.port)), "a /to-a");
    EXPECT_EQ(testutil::curl(socks + url("/to-b", b.port)), "b /to-b");
    EXPECT_EQ(testutil::curl(socks + url("/to-c", c.port)), "c /to-c");
    EXPECT_TRUE(tap.contains(":" + port_s(a.port) + " using ss")) << tap.all();
    EXPECT_TRUE(tap.contains(":" + port_s(b.port) + " using vm")) << tap.all();
    EXPECT_TRUE(tap.contains(":" + port_s(c.port) + " using Chain")) << tap.all();

    const std::string base = "http://127.0.0.1:" + port_s(cp) + "/proxies/";
    const std::string auth = "-H 'Authorization: Bearer k3y'";
    for (const char *name : {"ss", "vm", "tj", "Chain"}) {
        auto r = testutil::call("GET", base + name + "/delay?timeout=5000&url=" + url("/bytes/10"), "", auth);
        EXPECT_EQ(r.status, 200) << name << ": " << r.body;
        if (r.status == 200) { EXPECT_GT(json::parse(r.body)["delay"].get<int>(), 0) << name; }
    }
    // Servers answer a wrong key with silence: the delay test times out and reports the failure.
    for (const char *name : {"ss-bad", "vm-bad"}) {
        auto r =
            testutil::call("GET", base + std::string(name) + "/delay?timeout=1500&url=" + url("/bytes/10"), "", auth);
        EXPECT_NE(r.status, 200) << name << ": " << r.body;
        EXPECT_NE(r.body.find("message"), std::string::npos) << name << ": " << r.body;
    }

    // The chain depends on both hops; the vmess route on neither.
    ss.server->stop();
    EXPECT_EQ(testutil::curl(socks + url("/a-after", a.port)), "");
    EXPECT_EQ(testutil::curl(socks + url("/c-after", c.port)), "");
    EXPECT_EQ(testutil::curl(socks + url("/b-after", b.port)), "b /b-after");
    EXPECT_TRUE(tap.contains("dial", "failed")) << tap.all();
}

// http and socks5 proxies over TLS: Debian's trojan server terminates TLS and hands a stream that is
// not a trojan request to its fallback, here tinyproxy or microsocks.
TEST_F(EngineProto, HttpAndSocks5ProxiesOverTls) {
    // The port is free when picked, but another process may bind it before the peer does: a peer
    // that cannot start is tried again on another port.
    auto start_peer = [&](int &port, const std::string &log, const std::function<std::vector<std::string>()> &argv) {
        std::unique_ptr<Child> peer;
        for (int attempt = 0; attempt < 5 && !peer; ++attempt) {
            port = testutil::free_port();
            peer = std::make_unique<Child>(argv(), dir.file(log));
            if (!pm_test::wait_for_port(port, *peer)) peer.reset();
        }
        return peer;
    };
    int tp = 0, ms = 0;
    const int sp = testutil::free_port();
    auto tiny = start_peer(tp, "tinyproxy.log", [&] {
        dir.write("tinyproxy.conf",
                  "Port " + port_s(tp) + "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 50\n");
        return std::vector<std::string>{need("tinyproxy"), "-d", "-c", dir.file("tinyproxy.conf")};
    });
    ASSERT_TRUE(tiny) << pm_test::read_file(dir.file("tinyproxy.log"));
    auto micro = start_peer(ms, "microsocks.log", [&] {
        return std::vector<std::string>{need("microsocks"), "-i", "127.0.0.1", "-p", port_s(ms)};
    });
    ASSERT_TRUE(micro) << pm_test::read_file(dir.file("microsocks.log"));
    Node to_tiny = start_trojan(dir, "to-tiny", tp, "password: unused");
    Node to_micro = start_trojan(dir, "to-micro", ms, "password: unused");
    testutil::Origin b{"b"}, c{"c"};
    load("socks-port: " + port_s(sp) +
         "\nproxies:\n"
         "  - {name: h, type: http, server: 127.0.0.1, port: " +
         port_s(to_tiny.port) +
         ", tls: true, sni: proto.test}\n"
         "  - {name: h-wrong-name, type: http, server: 127.0.0.1, port: " +
         port_s(to_tiny.port) +
         ", tls: true, sni: other.test}\n"
         "  - {name: s, type: socks5, server: 127.0.0.1, port: " +
         port_s(to_micro.port) +
         ", tls: true, skip-cert-verify: true}\n"
         "rules:\n  - DST-PORT," +
         port_s(origin.port()) + ",h\n  - DST-PORT," + port_s(b.port) +
         ",s\n"
         "  - DST-PORT," +
         port_s(c.port) + ",h-wrong-name\n  - MATCH,REJECT\n");
    const std::string socks = "--socks5-hostname 127.0.0.1:" + port_s(sp) + " ";
    expect_carries(socks);
    EXPECT_EQ(testutil::curl(socks + url("/via-s", b.port)), "b /via-s");
    // Verification stays on: a name the certificate does not carry is refused.
    EXPECT_EQ(testutil::curl(socks + url("/wrong-name", c.port)), "");
    EXPECT_EQ(c.requests.load(), 0);
}

// v2ray refuses a header it cannot open (here: a uuid it does not know) by reading on until it has
// enough bytes or the stream ends, and then closing. A client that half-closes after its request
// so ends the tunnel: the engine closes the client's connection and forgets it, instead of holding
// it half-closed for the half-close timeout (60 s here).
TEST_F(EngineProto, RefusedVmessStreamClosesAtOnce) {
    engine.tcp_half_idle_ms = 60000;
    Node bad = start_vmess(dir, "bad", false, false, "00000000-1111-2222-3333-444444444444");
    // A server that reads the request and closes without a word, while our client still sends.
    testutil::LoopbackServer mute([](int c, const std::atomic<bool> &) {
        std::string got;
        while (testutil::read_n(c, got, 1, 300)) {}
        ::close(c);
    });
    const int sp = testutil::free_port();
    load("socks-port: " + port_s(sp) + "\nproxies:\n  - " + bad.yaml +
         "\n  - {name: mute, type: vmess, server: 127.0.0.1, port: " + port_s(mute.port) + ", uuid: " + kUuid +
         ", alterId: 0}\nrules: [\"DST-PORT,1,mute\", \"MATCH,bad\"]\n");
    struct Case {
        const char *name;
        int port;
        bool half_close;
    } cases[] = {{"v2ray refusal, client half-closed", origin.port(), true}, {"server closed unanswered", 1, false}};
    for (const auto &c : cases) {
        const int fd = testutil::connect_loopback(sp);
        ASSERT_GE(fd, 0);
        std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
        req += static_cast<char>(c.port >> 8);
        req += static_cast<char>(c.port & 0xff);
        req += "GET /bytes/10 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::string reply;
        ASSERT_TRUE(testutil::send_all(fd, req));
        ASSERT_TRUE(testutil::read_n(fd, reply, 12)) << c.name;
        EXPECT_EQ(reply[3], 0) << c.name;  // the dial itself succeeds: VMess learns of the refusal later
        if (c.half_close) ::shutdown(fd, SHUT_WR);
        // The server's refusal reaches the client as the end of the stream...
        EXPECT_TRUE(testutil::sees_end(fd, 30000)) << c.name;
        // ...and the engine has let go of the connection, not waiting for the client's side.
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = engine.connections()["connections"].empty();
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(gone) << c.name << ": " << engine.connections().dump();
        ::close(fd);
    }
    if (HasFailure()) ADD_FAILURE() << "server log:\n" << pm_test::read_file(bad.log);
}

// ---------------- UDP through SOCKS5 UDP ASSOCIATE ----------------

// Answers every datagram with "echo:" + datagram, on 127.0.0.1.
class UdpEcho {
public:
    explicit UdpEcho(boost::asio::io_context &io) : sock_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        boost::asio::co_spawn(io, loop(), boost::asio::detached);
    }
    ~UdpEcho() {
        boost::system::error_code ec;
        sock_.close(ec);
    }
    int port() const { return sock_.local_endpoint().port(); }

private:
    task<void> loop() {
        std::vector<char> buf(65536);
        for (;;) {
            boost::asio::ip::udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n = co_await sock_.async_receive_from(
                boost::asio::buffer(buf), from, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) co_return;
            std::string reply = "echo:" + std::string(buf.data(), n);
            co_await sock_.async_send_to(boost::asio::buffer(reply), from,
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    }
    boost::asio::ip::udp::socket sock_;
};

bool read_exact(int fd, void *p, std::size_t n) {
    auto *c = static_cast<char *>(p);
    while (n) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 5000) <= 0) return false;
        const auto r = ::read(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A SOCKS5 client using UDP ASSOCIATE: the TCP control connection and the client's UDP socket.
class Socks5Udp {
public:
    explicit Socks5Udp(int socks_port) {
        tcp_ = testutil::connect_loopback(socks_port);
        if (tcp_ < 0) return;
        const unsigned char hello[] = {5, 1, 0};
        unsigned char r2[2];
        if (::write(tcp_, hello, 3) != 3 || !read_exact(tcp_, r2, 2) || r2[0] != 5 || r2[1] != 0) return;
        const unsigned char req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
        unsigned char rep[10];
        if (::write(tcp_, req, sizeof req) != sizeof req || !read_exact(tcp_, rep, 4) || rep[1] != 0 || rep[3] != 1 ||
            !read_exact(tcp_, rep + 4, 6))
            return;
        relay_.sin_family = AF_INET;
        std::memcpy(&relay_.sin_addr, rep + 4, 4);
        std::memcpy(&relay_.sin_port, rep + 8, 2);
        udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(udp_, reinterpret_cast<sockaddr *>(&me), sizeof me);
        ok_ = true;
    }
    ~Socks5Udp() {
        end_control();
        if (udp_ >= 0) ::close(udp_);
    }
    bool ok() const { return ok_; }
    void end_control() {
        if (tcp_ >= 0) ::close(tcp_);
        tcp_ = -1;
    }
    // Sends `payload` to 127.0.0.1:port through the relay and waits (bounded) for one reply from
    // that address; "" when none comes.
    std::string round_trip(int port, const std::string &payload, int wait_ms = 3000) {
        std::string pkt("\0\0\0\x01\x7f\0\0\x01", 8);
        pkt += static_cast<char>(port >> 8);
        pkt += static_cast<char>(port & 0xff);
        pkt += payload;
        ::sendto(udp_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&relay_), sizeof relay_);
        char buf[70000];
        for (;;) {
            pollfd pf{udp_, POLLIN, 0};
            if (::poll(&pf, 1, wait_ms) <= 0) return "";
            const auto n = ::recv(udp_, buf, sizeof buf, 0);
            if (n < 10) continue;
            // Replies carry the origin's address in the SOCKS5 UDP header.
            if (std::string(buf, 10) != pkt.substr(0, 10)) continue;
            return std::string(buf + 10, static_cast<std::size_t>(n - 10));
        }
    }

private:
    int tcp_ = -1, udp_ = -1;
    sockaddr_in relay_{};
    bool ok_ = false;
};

std::size_t udp_connections(Engine &e) {
    std::size_t n = 0;
    const json all = e.connections();
    for (auto &c : all["connections"])
        if (c["metadata"]["network"] == "udp") ++n;
    return n;
}

struct UdpCase {
    const char *name;
    std::function<Node(const TempDir &, int origin_port)> start;  // null: DIRECT
    std::size_t max_payload;                                      // ss-server drops datagrams above about 1.4 kB
};

class EngineUdp : public EngineProto, public ::testing::WithParamInterface<UdpCase> {};

TEST_P(EngineUdp, DatagramsRoundTripAndSessionsEnd) {
    UdpEcho echo(io.io()), other(io.io());
    Node node;
    std::string proxies, target = "DIRECT";
    if (GetParam().start) {
        node = GetParam().start(dir, origin.port());
        proxies = "proxies:\n  - " + node.yaml + "\n";
        target = "n";
    }
    const int sp = testutil::free_port(), mp = testutil::free_port();
    LogTap tap;
    engine.udp_idle_ms = 2000;
    load("socks-port: " + port_s(sp) + "\nmixed-port: " + port_s(mp) + "\n" + proxies + "rules:\n  - DST-PORT," +
         port_s(echo.port()) + "," + target + "\n  - MATCH,REJECT\n");
    for (int listener : {sp, mp}) {
        Socks5Udp c(listener);
        ASSERT_TRUE(c.ok()) << "UDP ASSOCIATE refused";
        // Sizes from tiny to larger than one TCP segment, with binary payloads.
        for (std::size_t size : {std::size_t{1}, std::size_t{512}, std::size_t{1200}, GetParam().max_payload}) {
            const std::string payload = pm_test::make_body(size, size);
            std::string got;
            for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) got = c.round_trip(echo.port(), payload);
            EXPECT_TRUE(got == "echo:" + payload)
                << "size " << size << " via " << target << ": " << got.size() << " bytes\n"
                << tap.all();
        }
        EXPECT_EQ(udp_connections(engine), 1u);
        // MATCH,REJECT: no reply for a destination no rule sends anywhere.
        EXPECT_EQ(c.round_trip(other.port(), "dropped", 300), "");
        EXPECT_TRUE(tap.contains("[UDP]", "using " + target)) << tap.all();

        // An idle session ends; the next datagram opens a new one.
        for (int i = 0; i < 200 && udp_connections(engine) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(udp_connections(engine), 0u) << "idle session did not expire";
        EXPECT_EQ(c.round_trip(echo.port(), "again"), "echo:again");

        // Ending the control connection ends the association.
        c.end_control();
        for (int i = 0; i < 200 && udp_connections(engine) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(udp_connections(engine), 0u) << "association outlived its control connection";
        EXPECT_EQ(c.round_trip(echo.port(), "after-close", 500), "");
    }
    if (HasFailure() && !node.log.empty()) ADD_FAILURE() << "server log:\n" << pm_test::read_file(node.log);
}

INSTANTIATE_TEST_SUITE_P(
    Outbounds, EngineUdp,
    ::testing::Values(
        UdpCase{"direct", nullptr, 8000},
        UdpCase{"ss_aes_128_gcm", [](const TempDir &d, int) { return start_ss(d, "n", "aes-128-gcm"); }, 1200},
        UdpCase{"ss_chacha20", [](const TempDir &d, int) { return start_ss(d, "n", "chacha20-ietf-poly1305"); }, 1200},
        UdpCase{"trojan",
                [](const TempDir &d, int o) { return start_trojan(d, "n", o, "password: e2e-pass, sni: proto.test"); },
                8000}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// One association, rules sending each destination its own way; nodes without UDP drop datagrams.
TEST_F(EngineProto, UdpRulesPickTheOutboundPerDestination) {
    UdpEcho e1(io.io()), e2(io.io()), e3(io.io());
    Node ss = start_ss(dir, "ss", "aes-256-gcm");
    Node tj = start_trojan(dir, "tj", origin.port(), "password: e2e-pass, sni: proto.test");
    Node vm = start_vmess(dir, "vm", false, false);
    const int sp = testutil::free_port();
    LogTap tap;
    load("socks-port: " + port_s(sp) + "\nproxies:\n  - " + ss.yaml + "\n  - " + tj.yaml + "\n  - " + vm.yaml +
         "\nproxy-groups:\n  - {name: Pick, type: select, proxies: [tj, ss]}\n"
         "rules:\n  - DST-PORT," +
         port_s(e1.port()) + ",ss\n  - DST-PORT," + port_s(e2.port()) + ",Pick\n  - DST-PORT," + port_s(e3.port()) +
         ",vm\n");
    Socks5Udp c(sp);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.round_trip(e1.port(), "one"), "echo:one");
    EXPECT_EQ(c.round_trip(e2.port(), "two"), "echo:two");
    EXPECT_EQ(c.round_trip(e3.port(), "three", 800), "");
    EXPECT_TRUE(tap.contains(":" + port_s(e1.port()) + " using ss")) << tap.all();
    EXPECT_TRUE(tap.contains(":" + port_s(e2.port()) + " using tj")) << tap.all();
    EXPECT_TRUE(tap.contains("using vm", "UDP not supported")) << tap.all();
    EXPECT_EQ(udp_connections(engine), 2u) << engine.connections().dump();
    // Each session depends on its own server.
    ss.server->stop();
    EXPECT_EQ(c.round_trip(e1.port(), "one-after", 800), "");
    EXPECT_EQ(c.round_trip(e2.port(), "two-after"), "echo:two-after");
}

}  // namespace
