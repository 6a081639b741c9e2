// What real clients, browser dashboards and hostile input do to the listeners and the controller:
// bytes that are not UTF-8, keep-alive after the origin closes, CORS, refusals with proper answers,
// profiles that -t must judge as the loader does.
#include "engine_fixture.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>

using namespace clash;
using namespace testutil;
using json = nlohmann::json;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

class HostileTest : public EngineTest {
protected:
    void start() {
        ASSERT_EQ(engine.start_controller("127.0.0.1", 0, ""), "");
        cport = engine.controller_port();
        base = "http://127.0.0.1:" + std::to_string(cport);
        secret = engine.controller_secret();
        auth = "-H 'Authorization: Bearer " + secret + "'";
    }
    HttpResult api(const std::string &method, const std::string &path, const std::string &body = "",
                   const std::string &extra = "") {
        return call(method, base + path, body, auth + " " + extra);
    }
    int cport = 0;
    std::string base, secret, auth;
};

// Raw bytes to a port; what comes back until the peer closes or goes quiet for `wait_ms`.
std::string talk(int port, const std::string &bytes, int wait_ms = 5000) {
    int fd = connect_loopback(port);
    if (fd < 0) return "<no connection>";
    send_all(fd, bytes);
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1) break;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

// A SOCKS5 CONNECT to `domain`:80 without authentication; returns the open socket after a success
// reply, or -1.
int socks5_connect(int port, const std::string &domain) {
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    std::string req("\x05\x01\x00\x05\x01\x00\x03", 7);
    req += static_cast<char>(domain.size());
    req += domain;
    req += std::string("\x00\x50", 2);
    std::string got;
    if (!send_all(fd, req) || !read_n(fd, got, 2 + 10) || got[3] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct WsReply {
    int status = 0;
    std::string allow_origin;
    std::string first;  // the first message
};

// A WebSocket GET with an optional Origin; reads one message when the upgrade succeeds.
WsReply ws_get(int port, const std::string &target, const std::string &origin) {
    WsReply out;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec);
    if (ec) return out;
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    websocket::stream<asio::ip::tcp::socket> ws(std::move(s));
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type &r) {
        if (!origin.empty()) r.set(beast::http::field::origin, origin);
    }));
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    out.status = res.result_int();
    out.allow_origin = std::string(res[beast::http::field::access_control_allow_origin]);
    if (ec) return out;
    beast::flat_buffer b;
    ws.read(b, ec);
    if (!ec) out.first = beast::buffers_to_string(b.data());
    return out;
}

// The value of header `name` in a curl -i dump, "" when absent.
std::string header_of(const std::string &dump, const std::string &name) {
    std::string lower = dump;
    for (auto &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    auto begin = at + name.size() + 2;
    auto end = dump.find('\r', begin);
    std::string v = dump.substr(begin, end - begin);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
}

const std::string kReplacement = "\xef\xbf\xbd";

}  // namespace

// ---------------------------------------------------------------- 1 bytes that are not UTF-8

TEST_F(HostileTest, NonUtf8DomainFromASocksClientNeverBreaksTheControllerJson) {
    int sp = free_port();
    // The stand-in origin also answers CONNECT: a proxy that takes any name.
    load(ports_yaml(0, sp, 0) + "proxies:\n  - {name: px, type: http, server: 127.0.0.1, port: " +
         std::to_string(origin.port) + "}\nrules: [\"MATCH,px\"]\n");
    start();
    ControllerStream logs(cport, "/logs?level=info", secret);
    ASSERT_EQ(logs.status, 200);
    const std::string domain = "\xff\xfe\xc3(bad.test";
    int fd = socks5_connect(sp, domain);
    ASSERT_GE(fd, 0);

    auto r = api("GET", "/connections");
    ASSERT_EQ(r.status, 200);
    auto list = json::parse(r.body)["connections"];
    ASSERT_EQ(list.size(), 1u) << r.body;
    EXPECT_NE(list[0]["metadata"]["host"].get<std::string>().find(kReplacement + kReplacement), std::string::npos);
    EXPECT_NE(list[0]["metadata"]["host"].get<std::string>().find("bad.test"), std::string::npos);

    auto feed = ws_get(cport, "/connections?token=" + secret, "");
    ASSERT_EQ(feed.status, 101);
    ASSERT_FALSE(feed.first.empty());
    EXPECT_EQ(json::parse(feed.first)["connections"].size(), 1u);

    // The log line naming the host arrives, the bad bytes replaced.
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        auto line = logs.line();
        if (!line) break;
        auto j = json::parse(*line);
        seen = j["payload"].get<std::string>().find("bad.test") != std::string::npos;
    }
    EXPECT_TRUE(seen);
    ::close(fd);
}

TEST_F(HostileTest, ProfileThatIsNotUtf8IsRefusedWithTheLine) {
    start();
    const std::string yaml = "mode: rule\nproxy-groups:\n  - {name: \"G\xff\", type: select, proxies: [DIRECT]}\n";
    try {
        engine.read_profile_text(yaml);
        ADD_FAILURE() << "loaded";
    } catch (const ConfigError &e) { EXPECT_STREQ(e.what(), "line 3: the profile is not valid UTF-8"); }
    write_file(home / "bad.yaml", yaml);
    engine.set_home(home.string());
    auto r = api("PUT", "/configs", json{{"path", (home / "bad.yaml").string()}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["message"], "line 3: the profile is not valid UTF-8");
    // Still a working controller with valid JSON.
    r = api("GET", "/proxies");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(json::parse(r.body)["proxies"].contains("GLOBAL"));
}

// ---------------------------------------------------------------- 2 keep-alive after the origin closes

namespace {
// Answers each request with "Connection: close" and closes, as nginx does at keepalive_requests.
class ClosingOrigin {
public:
    std::atomic<int> requests{0};

private:
    void serve(int c, const std::atomic<bool> &) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192)
            if (!read_n(c, head, 1)) break;
        ++requests;
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlast");
        ::shutdown(c, SHUT_WR);
        // Holds its end a while, like a lingering close: the proxy must not wait for it.
        std::string rest;
        read_n(c, rest, 1, 3000);
        ::close(c);
    }
    LoopbackServer server_{[this](int c, const std::atomic<bool> &stop) { serve(c, stop); }};

public:
    const int port = server_.port;
};
}  // namespace

TEST_F(HostileTest, OriginConnectionCloseEndsTheKeptAliveClientConnection) {
    ClosingOrigin closing;
    int hp = free_port(), mp = free_port();
    load(ports_yaml(hp, 0, mp) + "rules: [\"MATCH,DIRECT\"]\n");
    for (int port : {hp, mp}) {
        SCOPED_TRACE(port == hp ? "http" : "mixed");
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET http://127.0.0.1:" + std::to_string(closing.port) +
                                     "/ HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"));
        std::string got;
        char buf[1024];
        bool ended = false;
        // The whole response, then our end closes: well inside the 60 s keep-alive wait.
        for (int i = 0; i < 100; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) break;
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ended = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_NE(got.find("\r\n\r\nlast"), std::string::npos) << got;
        EXPECT_TRUE(ended);
        ::close(fd);
    }
    EXPECT_EQ(closing.requests, 2);
}

// ---------------------------------------------------------------- 3 CORS

TEST_F(HostileTest, LoopbackPagesReadEveryAnswerAndOtherOriginsAreRefused) {
    load("rules: [\"MATCH,DIRECT\"]\n");
    start();
    const std::string page = "http://127.0.0.1:8080";
    for (const char *path : {"/version", "/proxies", "/configs", "/rules", "/nowhere"}) {
        SCOPED_TRACE(path);
        auto dump = shell("curl -s -i --max-time 10 " + auth + " -H 'Origin: " + page + "' '" + base + path + "'");
        EXPECT_EQ(header_of(dump, "access-control-allow-origin"), page) << dump;
        auto foreign =
            shell("curl -s -i --max-time 10 " + auth + " -H 'Origin: http://evil.test' '" + base + path + "'");
        EXPECT_EQ(foreign.rfind("HTTP/1.1 403", 0), 0u) << foreign;
        EXPECT_EQ(header_of(foreign, "access-control-allow-origin"), "");
    }
    // Refusals a page must be able to read too.
    auto unauth = shell("curl -s -i --max-time 10 -H 'Origin: " + page + "' '" + base + "/version'");
    EXPECT_EQ(unauth.rfind("HTTP/1.1 401", 0), 0u);
    EXPECT_EQ(header_of(unauth, "access-control-allow-origin"), page);
    auto no_content = shell("curl -s -i --max-time 10 -X PATCH " + auth + " -H 'Origin: " + page +
                            "' --data '{\"mode\":\"global\"}' '" + base + "/configs'");
    EXPECT_EQ(no_content.rfind("HTTP/1.1 204", 0), 0u) << no_content;
    EXPECT_EQ(header_of(no_content, "access-control-allow-origin"), page);

    // Feeds: chunked and WebSocket.
    auto chunked = shell("curl -s -i --max-time 2 " + auth + " -H 'Origin: " + page + "' '" + base + "/traffic'");
    EXPECT_EQ(header_of(chunked, "access-control-allow-origin"), page) << chunked;
    auto ws = ws_get(cport, "/traffic?token=" + secret, page);
    EXPECT_EQ(ws.status, 101);
    EXPECT_EQ(ws.allow_origin, page);
    EXPECT_TRUE(json::parse(ws.first).contains("up"));
    auto foreign_ws = talk(cport,
                           "GET /traffic?token=" + secret + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cport) +
                               "\r\nOrigin: http://evil.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                           2000);
    EXPECT_EQ(foreign_ws.rfind("HTTP/1.1 403 ", 0), 0u) << foreign_ws;
    EXPECT_EQ(header_of(foreign_ws, "access-control-allow-origin"), "");
}

// ---------------------------------------------------------------- 4, 5, 6 profiles -t must judge

TEST_F(HostileTest, ProfileFaultsAreRefusedAtCheckAndAtLoad) {
    start();
    struct Case {
        std::string yaml, message;
    };
    const std::string ss = "proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: 1, password: p, cipher: ";
    const Case cases[] = {
        {"proxy-groups:\n  - {name: Empty, type: select, proxies: []}\nrules: [\"MATCH,Empty\"]\n",
         "proxy-groups[0] 'Empty': 'proxies' is empty; a group needs at least one member"},
        {ss + "nope}\n", "proxies[0] 's': proxy 's': field 'cipher' 'nope' is not a Shadowsocks cipher"},
        {"proxies:\n  - {name: v, type: vmess, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
         "cipher: rot13}\n",
         "field 'cipher' 'rot13' is not a VMess cipher"},
        {"proxies:\n  - {name: t, type: trojan, server: h, port: 1, password: p, network: carrier-pigeon}\n",
         "field 'network' 'carrier-pigeon' is not a transport"},
        {"proxies:\n  - {name: x, type: sss, server: h, port: 1}\n", "proxies[0] 'x': unknown type 'sss'"},
        {"port: 1\nmode: rule\nport: 2\n", "line 3: 'port' is set twice (first at line 1)"},
        {"rules:\n  - MATCH,DIRECT\nmode: rule\nrules:\n  - MATCH,REJECT\n",
         "line 4: 'rules' is set twice (first at line 1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.yaml);
        auto r = check_profile(home, c.yaml);
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("test failed"), std::string::npos) << r.output;
        auto put = api("PUT", "/configs?force=true", json{{"payload", c.yaml}}.dump());
        EXPECT_EQ(put.status, 400);
        EXPECT_NE(put.body.find(c.message), std::string::npos) << put.body;
    }
    // Known to other cores but not served here: skipped with a warning that -t shows.
    auto r = check_profile(home, ss + "rc4-md5}\n");
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(r.output.find("warning: proxies[0] 's' skipped"), std::string::npos) << r.output;
}

TEST_F(HostileTest, GroupLeftWithoutUsableMembersRejectsInsteadOfGoingDirect) {
    int hp = free_port();
    const std::string yaml =
        ports_yaml(hp, 0, 0) +
        "proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: 1, password: p, cipher: rc4-md5}\n"
        "proxy-groups:\n  - {name: G, type: select, proxies: [s]}\n"
        "rules: [\"MATCH,G\"]\n";
    auto r = check_profile(home, yaml);
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(r.output.find("'G': no usable member left; its traffic is rejected"), std::string::npos) << r.output;
    load(yaml);
    start();
    EXPECT_EQ(json::parse(api("GET", "/proxies").body)["proxies"]["G"]["all"], json::array({"REJECT"}));
    EXPECT_NE(curl("-x http://127.0.0.1:" + std::to_string(hp) + " " + origin_url("/leak")), "origin /leak");
    EXPECT_EQ(origin.requests.load(), 0);
}

TEST_F(HostileTest, MergeKeysBuildProxiesAndGroupsThatCarryTraffic) {
    int hp = free_port();
    const std::string yaml = ports_yaml(hp, 0, 0) +
                             "base: &base {type: http, server: 127.0.0.1, port: " + std::to_string(origin.port) +
                             "}\n"
                             "group: &group\n  type: select\n  proxies: [p1, p2]\n"
                             "proxies:\n"
                             "  - <<: *base\n    name: p1\n"
                             "  - {<<: [*base], name: p2, port: 1}\n"
                             "proxy-groups:\n"
                             "  - <<: *group\n    name: G\n"
                             "rules: [\"MATCH,G\"]\n";
    auto r = check_profile(home, yaml);
    EXPECT_EQ(r.exit, 0) << r.output;
    load(yaml);
    start();
    auto proxies = json::parse(api("GET", "/proxies").body)["proxies"];
    EXPECT_EQ(proxies["p1"]["type"], "Http");
    EXPECT_EQ(proxies["G"]["all"], json::array({"p1", "p2"}));
    // p1 inherits the origin's port (the origin also answers CONNECT); p2 overrides it.
    EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(hp) + " " + origin_url("/merged")), "origin /merged");
}

// ---------------------------------------------------------------- 7 protocol manners

TEST_F(HostileTest, MalformedSocksRequestsGetAReplyCode) {
    int sp = free_port(), mp = free_port();
    load(ports_yaml(0, sp, mp) + "rules: [\"MATCH,DIRECT\"]\n");
    const std::string hello("\x05\x01\x00", 3);
    struct Case {
        const char *what;
        std::string request;
        char code;
    };
    const Case cases[] = {
        {"address type 9", std::string("\x05\x01\x00\x09\x00\x00\x00\x00\x00\x50", 10), 8},
        {"RSV not 0", std::string("\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50", 10), 1},
        {"empty domain", std::string("\x05\x01\x00\x03\x00\x00\x50", 7), 1},
        {"NUL in domain",
         std::string("\x05\x01\x00\x03\x03"
                     "a\0b"
                     "\x00\x50",
                     10),
         1},
    };
    for (int port : {sp, mp}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (port == sp ? " socks" : " mixed"));
            auto got = talk(port, hello + c.request);
            ASSERT_EQ(got.size(), 2u + 10u) << got.size();
            EXPECT_EQ(got.substr(0, 2), std::string("\x05\x00", 2));
            EXPECT_EQ(got[2], 5);
            EXPECT_EQ(got[3], c.code);
        }
    }
}

TEST_F(HostileTest, HttpHeadsTooLargeGet431AndBadLengthsGet400WithNothingForwarded) {
    int hp = free_port(), mp = free_port();
    load(ports_yaml(hp, 0, mp) + "rules: [\"MATCH,DIRECT\"]\n");
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port) + "/";
    for (int port : {hp, mp}) {
        SCOPED_TRACE(port == hp ? "http" : "mixed");
        auto big =
            talk(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
        EXPECT_EQ(big.rfind("HTTP/1.1 431 ", 0), 0u) << big.substr(0, 80);
        // On a kept-alive connection too.
        auto second = talk(port, "GET " + target + "a HTTP/1.1\r\nHost: x\r\n\r\nGET " + target +
                                     " HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
        EXPECT_NE(second.find("origin /a"), std::string::npos);
        EXPECT_NE(second.find("HTTP/1.1 431 "), std::string::npos);
        for (const char *lengths : {"Content-Length: abc\r\n", "Content-Length: -1\r\n",
                                    "Content-Length: 5\r\nContent-Length: 6\r\n", "Content-Length: \r\n"}) {
            SCOPED_TRACE(lengths);
            const int before = origin.requests;
            auto got = talk(port, "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + lengths + "\r\nhello!");
            EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
            EXPECT_EQ(origin.requests, before);
        }
    }
    EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(hp) + " " + origin_url("/fine")), "origin /fine");
}

TEST_F(HostileTest, ControllerAnswersOversizedBodiesWith413AndHeadsWith431) {
    load("rules: [\"MATCH,DIRECT\"]\n");
    start();
    const std::string host =
        "Host: 127.0.0.1:" + std::to_string(cport) + "\r\nAuthorization: Bearer " + secret + "\r\n";
    // Announced too large: refused before the body is read.
    auto got = talk(cport, "PUT /configs HTTP/1.1\r\n" + host + "Content-Length: 104857600\r\n\r\n{\"payload\":\"");
    EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got;
    EXPECT_NE(got.find("Request Entity Too Large"), std::string::npos);
    // Sent in chunks that add up to too much: curl sees the answer, not a reset.
    auto big = home / "big.json";
    {
        std::ofstream out(big, std::ios::binary);
        out << "{\"payload\":\"" << std::string(65u << 20, 'a') << "\"}";
    }
    auto status = shell("curl -s -o /dev/null -w '%{http_code}' --max-time 60 -X PUT " + auth +
                        " -H 'Transfer-Encoding: chunked' --data-binary @" + big.string() + " '" + base + "/configs'");
    EXPECT_EQ(status, "413");
    got = talk(cport, "GET /version HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got.substr(0, 80);
    EXPECT_EQ(api("GET", "/version").status, 200);
}

// Loaded with allow-lan, and switched to it at run time (the loopback listeners still hold the
// ports while the wildcard ones bind).
TEST_F(HostileTest, AllowLanServesEveryListenerOnBothFamilies) {
    for (bool at_load : {true, false}) {
        SCOPED_TRACE(at_load ? "allow-lan in the profile" : "allow-lan by PATCH /configs");
        int hp = 0, sp = 0, mp = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            hp = free_port(), sp = free_port(), mp = free_port();
            load(ports_yaml(hp, sp, mp) + "allow-lan: " + (at_load ? "true" : "false") +
                 "\nbind-address: '*'\nrules: [\"MATCH,DIRECT\"]\n");
            if (engine.listener_port("port") == hp && engine.listener_port("socks-port") == sp &&
                engine.listener_port("mixed-port") == mp)
                break;
        }
        if (!at_load) {
            if (base.empty()) start();
            auto r = api("PATCH", "/configs", "{\"allow-lan\": true}");
            ASSERT_EQ(r.status, 204) << r.body;
        }
        for (const char *host : {"127.0.0.1", "[::1]"}) {
            for (auto proxy : {"http://" + std::string(host) + ":" + std::to_string(hp),
                               "socks5h://" + std::string(host) + ":" + std::to_string(sp),
                               "http://" + std::string(host) + ":" + std::to_string(mp),
                               "socks5h://" + std::string(host) + ":" + std::to_string(mp)})
                EXPECT_EQ(curl("-x " + proxy + " " + origin_url("/lan")), "origin /lan") << proxy;
        }
    }
}
