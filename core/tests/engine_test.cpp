// The engine on loopback with real clients (curl) and real peers (tinyproxy, microsocks).
#include "engine/engine.hpp"

#include "engine_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

using namespace clash;
using namespace testutil;
using json = nlohmann::json;

TEST_F(EngineTest, ListenersCarryHttpConnectSocksAndMixed) {
    int hp = free_port(), sp = free_port(), mp = free_port();
    load(ports_yaml(hp, sp, mp) + "rules: [\"MATCH,DIRECT\"]\n");
    auto http = "http://127.0.0.1:" + std::to_string(hp);
    EXPECT_EQ(curl("-x " + http + " " + origin_url("/fwd")), "origin /fwd");
    EXPECT_EQ(curl("-p -x " + http + " " + origin_url("/connect")), "origin /connect");
    EXPECT_EQ(curl("--socks5-hostname 127.0.0.1:" + std::to_string(sp) + " " + origin_url("/socks")), "origin /socks");
    EXPECT_EQ(curl("--socks5 127.0.0.1:" + std::to_string(mp) + " " + origin_url("/mixed-socks")),
              "origin /mixed-socks");
    EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(mp) + " " + origin_url("/mixed-http")),
              "origin /mixed-http");
    // Two requests for two different hosts on one keep-alive client connection.
    auto two =
        curl("-x " + http + " " + origin_url("/one") + " http://localhost:" + std::to_string(origin.port) + "/two");
    EXPECT_EQ(two, "origin /oneorigin /two");
    EXPECT_GT(engine.total_down(), 0u);
    EXPECT_GT(engine.total_up(), 0u);
    auto cfg = engine.configs();
    EXPECT_EQ(cfg["port"], hp);
    EXPECT_EQ(cfg["socks-port"], sp);
    EXPECT_EQ(cfg["mixed-port"], mp);
}

TEST_F(EngineTest, RulesRouteToTinyproxyAndMicrosocksUpstreams) {
    Origin second{"second"}, third{"third"};
    int tp = free_port(), ms = free_port(), sp = free_port();
    write_file(home / "tinyproxy.conf",
               "Port " + std::to_string(tp) + "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 50\n");
    Child tiny({"tinyproxy", "-d", "-c", (home / "tinyproxy.conf").string()});
    Child micro({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(ms), "-u", "mu", "-P", "mpw"});
    ASSERT_TRUE(wait_port(tp));
    ASSERT_TRUE(wait_port(ms));
    load(ports_yaml(0, sp, 0) +
         "proxies:\n"
         "  - {name: tiny, type: http, server: 127.0.0.1, port: " +
         std::to_string(tp) +
         "}\n"
         "  - {name: micro, type: socks5, server: 127.0.0.1, port: " +
         std::to_string(ms) +
         ", username: mu, password: mpw}\n"
         "  - {name: micro-badpw, type: socks5, server: 127.0.0.1, port: " +
         std::to_string(ms) +
         ", username: mu, password: no}\n"
         "proxy-groups:\n"
         "  - {name: Chain, type: relay, proxies: [tiny, micro]}\n"
         "rules:\n"
         "  - DST-PORT," +
         std::to_string(third.port) +
         ",Chain\n"
         "  - DST-PORT," +
         std::to_string(origin.port) +
         ",tiny\n"
         "  - DST-PORT," +
         std::to_string(second.port) +
         ",micro\n"
         "  - DOMAIN,bad-password.test,micro-badpw\n"
         "  - MATCH,REJECT\n");
    auto socks = "--socks5-hostname 127.0.0.1:" + std::to_string(sp) + " ";
    EXPECT_EQ(curl(socks + origin_url("/via-tiny")), "origin /via-tiny");
    EXPECT_EQ(curl(socks + origin_url("/via-micro", second.port)), "second /via-micro");
    EXPECT_EQ(curl(socks + origin_url("/via-chain", third.port)), "third /via-chain");  // tiny, then micro
    EXPECT_EQ(curl(socks + "http://bad-password.test/"), "");
    EXPECT_EQ(curl(socks + "http://127.0.0.1:1/unmatched"), "");  // MATCH,REJECT

    auto conns = engine.connections();
    EXPECT_TRUE(conns["connections"].is_array());

    // Each path depends on its own upstream: stopping one breaks only its route.
    tiny.stop();
    EXPECT_EQ(curl(socks + origin_url("/after-tiny")), "");
    EXPECT_EQ(curl(socks + origin_url("/chain-after-tiny", third.port)), "");
    EXPECT_EQ(curl(socks + origin_url("/still-micro", second.port)), "second /still-micro");
    micro.stop();
    EXPECT_EQ(curl(socks + origin_url("/after-micro", second.port)), "");
}

TEST_F(EngineTest, ControllerSelectsRequiresSecretAndRefusesForeignCallers) {
    int hp = free_port(), cp = free_port();
    load(ports_yaml(hp, 0, 0) +
         "proxy-groups: [{name: Sel, type: select, proxies: [REJECT, DIRECT]}]\nrules: [\"MATCH,Sel\"]\n");
    ASSERT_EQ(engine.start_controller("127.0.0.1", static_cast<std::uint16_t>(cp), "t0ken"), "");
    auto base = "http://127.0.0.1:" + std::to_string(cp);
    auto auth = std::string("-H 'Authorization: Bearer t0ken'");
    auto proxy = "-x http://127.0.0.1:" + std::to_string(hp) + " ";

    EXPECT_EQ(call("GET", base + "/proxies").status, 401);
    EXPECT_EQ(call("GET", base + "/proxies", "", "-H 'Authorization: Bearer wrong'").status, 401);
    EXPECT_EQ(call("GET", base + "/proxies?token=t0ken").status, 200);
    EXPECT_EQ(call("GET", base + "/proxies", "", auth + " -H 'Host: evil.example'").status, 403);
    EXPECT_EQ(
        call("PUT", base + "/proxies/Sel", R"({"name":"DIRECT"})", auth + " -H 'Origin: https://evil.example'").status,
        403);

    EXPECT_EQ(curl(proxy + origin_url("/before")), "");  // REJECT selected first
    EXPECT_EQ(call("PUT", base + "/proxies/Sel", R"({"name":"DIRECT"})", auth).status, 204);
    EXPECT_EQ(curl(proxy + origin_url("/after")), "origin /after");
    auto sel = json::parse(call("GET", base + "/proxies/Sel", "", auth).body);
    EXPECT_EQ(sel["now"], "DIRECT");
    EXPECT_EQ(sel["type"], "Selector");
    EXPECT_EQ(sel["all"], json::array({"REJECT", "DIRECT"}));

    auto bad = call("PUT", base + "/proxies/Sel", R"({"name":"nope"})", auth);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body)["message"], "Selector update error: proxy not exist");
    EXPECT_EQ(call("PUT", base + "/proxies/DIRECT", R"({"name":"x"})", auth).status, 400);
    EXPECT_EQ(call("PUT", base + "/proxies/Nope", R"({"name":"x"})", auth).status, 404);
    EXPECT_EQ(call("PUT", base + "/proxies/Sel", "not json", auth).status, 400);
    EXPECT_EQ(call("GET", base + "/proxies/Nope", "", auth).status, 404);
    EXPECT_EQ(json::parse(call("GET", base + "/", "", auth).body)["hello"], "clash");

    auto delay = call("GET", base + "/proxies/DIRECT/delay?timeout=3000&url=" + origin_url("/ping"), "", auth);
    EXPECT_EQ(delay.status, 200);
    EXPECT_GT(json::parse(delay.body)["delay"].get<int>(), 0);
    EXPECT_EQ(call("GET", base + "/proxies/DIRECT/delay?timeout=abc&url=" + origin_url("/"), "", auth).status, 400);
    EXPECT_EQ(call("GET", base + "/proxies/REJECT/delay?timeout=1000&url=" + origin_url("/"), "", auth).status, 503);

    auto rules = json::parse(call("GET", base + "/rules", "", auth).body);
    ASSERT_EQ(rules["rules"].size(), 1u);
    EXPECT_EQ(rules["rules"][0]["type"], "Match");
    EXPECT_EQ(rules["rules"][0]["proxy"], "Sel");

    auto patch = call("PATCH", base + "/configs", R"({"mode":"Direct"})", auth);
    EXPECT_EQ(patch.status, 204);
    EXPECT_EQ(json::parse(call("GET", base + "/configs", "", auth).body)["mode"], "direct");
    EXPECT_EQ(call("PATCH", base + "/configs", R"({"mode":"sideways"})", auth).status, 400);
}

TEST_F(EngineTest, UrlTestPicksTheFasterUpstream) {
    // Origins double as CONNECT proxies here: they answer any request, CONNECT included.
    Origin slow{"slow", 400}, fast{"fast", 0};
    load(
        "proxies:\n"
        "  - {name: slow, type: http, server: 127.0.0.1, port: " +
        std::to_string(slow.port) +
        "}\n"
        "  - {name: fast, type: http, server: 127.0.0.1, port: " +
        std::to_string(fast.port) +
        "}\n"
        "proxy-groups:\n"
        "  - {name: Auto, type: url-test, proxies: [slow, fast], url: '" +
        origin_url("/probe") +
        "', interval: 300}\n"
        "rules: [\"MATCH,Auto\"]\n");
    json auto_group;
    for (int i = 0; i < 100; ++i) {  // the first health check runs at load
        auto slow_hist = (*engine.proxy("slow"))["history"];
        auto fast_hist = (*engine.proxy("fast"))["history"];
        if (!slow_hist.empty() && !fast_hist.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto slow_delay = (*engine.proxy("slow"))["history"].back()["delay"].get<int>();
    auto fast_delay = (*engine.proxy("fast"))["history"].back()["delay"].get<int>();
    EXPECT_GT(slow_delay, 0);
    EXPECT_GT(fast_delay, 0);
    EXPECT_LT(fast_delay, slow_delay);
    EXPECT_EQ((*engine.proxy("Auto"))["now"], "fast");
}

TEST_F(EngineTest, PutConfigsSwitchesProfilesAndKeepsTheController) {
    int hp = free_port(), cp = free_port();
    load(ports_yaml(hp, 0, 0) +
         "proxy-groups: [{name: First, type: select, proxies: [DIRECT]}]\nrules: [\"MATCH,First\"]\n");
    ASSERT_EQ(engine.start_controller("127.0.0.1", static_cast<std::uint16_t>(cp), ""), "");
    auto secret = engine.controller_secret();
    ASSERT_EQ(secret.size(), 32u);
    auto auth = "-H 'Authorization: Bearer " + secret + "'";
    auto base = "http://127.0.0.1:" + std::to_string(cp);
    write_file(home / "second.yaml",
               "port: " + std::to_string(free_port()) +
                   "\nmode: global\nproxy-groups: [{name: Second, type: select, proxies: [REJECT, DIRECT]}]\n"
                   "rules: [\"MATCH,Second\"]\n");
    write_file(home / "broken.yaml", "rules: [\"MATCH,Nowhere\"]\n");

    auto r = call("PUT", base + "/configs?force=false", json{{"path", (home / "second.yaml").string()}}.dump(), auth);
    EXPECT_EQ(r.status, 204) << r.body;
    auto proxies = json::parse(call("GET", base + "/proxies", "", auth).body)["proxies"];
    EXPECT_TRUE(proxies.contains("Second"));
    EXPECT_FALSE(proxies.contains("First"));
    auto cfg = json::parse(call("GET", base + "/configs", "", auth).body);
    EXPECT_EQ(cfg["mode"], "global");
    EXPECT_EQ(cfg["port"], hp);  // listeners change only with force
    EXPECT_EQ(engine.controller_secret(), secret);

    auto bad = call("PUT", base + "/configs", json{{"path", (home / "broken.yaml").string()}}.dump(), auth);
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(json::parse(bad.body)["message"].get<std::string>().find("rules[0]"), std::string::npos);
    EXPECT_EQ(call("PUT", base + "/configs", R"({"path":"relative.yaml"})", auth).status, 400);
    EXPECT_EQ(call("PUT", base + "/configs", R"({"path":"/etc/hostname"})", auth).status, 400);  // outside home
    // The rejected profiles left the running one alone.
    EXPECT_TRUE(json::parse(call("GET", base + "/proxies", "", auth).body)["proxies"].contains("Second"));

    auto payload = call(
        "PUT", base + "/configs?force=true",
        json{{"payload", "port: 0\nproxy-groups: [{name: Third, type: select, proxies: [DIRECT]}]\n"}}.dump(), auth);
    EXPECT_EQ(payload.status, 204);
    EXPECT_EQ(json::parse(call("GET", base + "/configs", "", auth).body)["port"], 0);
}

TEST_F(EngineTest, PortChangesAtRunTime) {
    int hp = free_port();
    load(ports_yaml(hp, 0, 0) + "rules: [\"MATCH,DIRECT\"]\n");
    {
        // However many sockets serve the port, it is held against others: a plain listener and a
        // second engine both find it busy.
        EXPECT_LT(listen_loopback(hp), 0);
        clash::Engine other;
        other.set_home(home.string());
        other.apply(other.read_profile_text(ports_yaml(hp, 0, 0)), true);
        EXPECT_EQ(other.listener_port("port"), 0);
        other.stop();
        EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(hp) + " " + origin_url("/ours")), "origin /ours");
    }
    int busy = listen_loopback(0);
    int busy_port = port_of(busy);
    EXPECT_THROW(engine.patch(json{{"port", busy_port}}), ConfigError);
    EXPECT_EQ(engine.listener_port("port"), hp);
    EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(hp) + " " + origin_url("/kept")), "origin /kept");
    ::close(busy);

    int np = free_port();
    engine.patch(json{{"port", np}});
    EXPECT_EQ(engine.listener_port("port"), np);
    EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(np) + " " + origin_url("/moved")), "origin /moved");
    engine.patch(json{{"port", 0}});
    EXPECT_EQ(engine.listener_port("port"), 0);
    EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(np) + " " + origin_url("/closed")), "");
    EXPECT_THROW(engine.patch(json{{"port", "x"}}), ConfigError);
    EXPECT_THROW(engine.patch(json{{"redir-port", 7}}), ConfigError);
}

// A port a listener has just given up is ours to take again at once, as a client does when it puts
// its own ports back over those of a profile it has just loaded.
TEST_F(EngineTest, APortJustGivenUpCanBeTakenBackAtOnce) {
    const int ours = free_port(), profiles = free_port();
    load(ports_yaml(0, 0, ours) + "rules: [\"MATCH,DIRECT\"]\n");
    for (int i = 0; i < 50 && !HasFailure(); ++i) {
        if (i % 2) load(ports_yaml(0, 0, profiles) + "rules: [\"MATCH,DIRECT\"]\n");
        else engine.patch(json{{"mixed-port", profiles}});
        ASSERT_EQ(engine.listener_port("mixed-port"), profiles) << "round " << i;
        EXPECT_NO_THROW(engine.patch(json{{"mixed-port", ours}})) << "round " << i;
        EXPECT_EQ(engine.listener_port("mixed-port"), ours) << "round " << i;
    }
    EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(ours) + " " + origin_url("/back")), "origin /back");
}

TEST_F(EngineTest, ListenerAuthentication) {
    int hp = free_port(), sp = free_port();
    load(ports_yaml(hp, sp, 0) + "authentication: [\"u:p\"]\nrules: [\"MATCH,DIRECT\"]\n");
    auto http = "-x http://127.0.0.1:" + std::to_string(hp) + " ";
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + http + origin_url("/")), "407");
    EXPECT_EQ(curl("-U u:p " + http + origin_url("/ok")), "origin /ok");
    EXPECT_EQ(curl("-U u:wrong " + http + origin_url("/no")), "");
    EXPECT_EQ(curl("--socks5-hostname 127.0.0.1:" + std::to_string(sp) + " " + origin_url("/no")), "");
    EXPECT_EQ(curl("-x socks5h://u:p@127.0.0.1:" + std::to_string(sp) + " " + origin_url("/socks-ok")),
              "origin /socks-ok");
    EXPECT_EQ(curl("-x socks5h://u:x@127.0.0.1:" + std::to_string(sp) + " " + origin_url("/socks-no")), "");
}

TEST_F(EngineTest, OversizedHandshakeIsCut) {
    int hp = free_port(), sp = free_port();
    load(ports_yaml(hp, sp, 0) + "rules: [\"MATCH,DIRECT\"]\n");
    for (int port : {hp, sp}) {
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        std::string junk = port == hp ? "GET http://x/ HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a')
                                      : std::string("\x05\x01\x00", 3) + std::string(64 * 1024, 'a');
        ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        // The server gives up on the client: we see EOF or a reset, not a hang.
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        char buf[256];
        ssize_t n;
        int reads = 0;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 && ++reads < 100) {}
        EXPECT_LE(n, 0);
        ::close(fd);
    }
    // The listener still serves well-behaved clients.
    EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(hp) + " " + origin_url("/fine")), "origin /fine");
}

TEST_F(EngineTest, HttpsDelayVerifiesTheServer) {
    // A CA of our own signs a certificate for "localhost"; the core trusts it through SSL_CERT_FILE,
    // which the system trust store honours.
    auto d = home.string();
    auto ok = shell("cd " + d +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                    "-subj /CN=test-ca -keyout ca.key -out ca.pem >/dev/null 2>&1 && "
                    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
                    "-keyout srv.key -out srv.csr >/dev/null 2>&1 && "
                    "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
                    "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                    "-extfile ext.cnf -out srv.pem >/dev/null 2>&1 && echo done");
    ASSERT_NE(ok.find("done"), std::string::npos);
    ::setenv("SSL_CERT_FILE", (home / "ca.pem").c_str(), 1);
    int port = free_port();
    Child server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", d + "/srv.pem",
                  "-key", d + "/srv.key", "-www", "-quiet"});
    ASSERT_TRUE(wait_port(port));
    load("rules: [\"MATCH,DIRECT\"]\n");
    auto measure = [&](const std::string &url) {
        std::promise<int> result;
        auto f = result.get_future();
        EXPECT_TRUE(engine.test_delay("DIRECT", url, 5000, [&result](int ms) { result.set_value(ms); }));
        return f.wait_for(std::chrono::seconds(15)) == std::future_status::ready ? f.get() : -2;
    };
    EXPECT_GT(measure("https://localhost:" + std::to_string(port) + "/"), 0);
    // Same server, but the name we asked for is not on its certificate.
    EXPECT_EQ(measure("https://127.0.0.1:" + std::to_string(port) + "/"), -1);
    ::unsetenv("SSL_CERT_FILE");
}

// The owner lookup runs off the worker threads and its answer decides the route: a rule naming
// this very program rejects, one naming another program lets the tunnel through.
TEST_F(EngineTest, ProcessNameRulesSeeTheClientProgram) {
    const auto self_path = std::filesystem::read_symlink("/proc/self/exe");
    const std::string self = self_path.filename().string();
    for (const bool names_us : {true, false}) {
        int hp = free_port();
        load(ports_yaml(hp, 0, 0) + "rules: [\"PROCESS-NAME," + (names_us ? self : self + "-other") +
             ",REJECT\", \"MATCH,DIRECT\"]\n");
        int fd = http_tunnel(hp, origin.port);
        if (names_us) {
            EXPECT_LT(fd, 0) << "a PROCESS-NAME rule for " << self << " did not reject";
        } else {
            ASSERT_GE(fd, 0);
            auto list = engine.connections()["connections"];
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0]["metadata"]["process"], self);
            EXPECT_EQ(list[0]["metadata"]["processPath"], self_path.string());
            EXPECT_EQ(list[0]["rule"], "Match");
        }
        if (fd >= 0) ::close(fd);
    }
}

TEST_F(EngineTest, ConnectionsAreListedAndClosedOnRequest) {
    int hp = free_port();
    load(ports_yaml(hp, 0, 0) + "rules: [\"DST-PORT," + std::to_string(origin.port) + ",DIRECT\", \"MATCH,REJECT\"]\n");
    int fd = connect_loopback(hp);
    ASSERT_GE(fd, 0);
    std::string req =
        "CONNECT 127.0.0.1:" + std::to_string(origin.port) + " HTTP/1.1\r\n\r\nGET /held HTTP/1.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[1024];
    for (int i = 0; i < 50 && got.find("origin /held") == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) == 1) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    ASSERT_NE(got.find("origin /held"), std::string::npos) << got;
    auto list = engine.connections()["connections"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["metadata"]["destinationPort"], std::to_string(origin.port));
    EXPECT_EQ(list[0]["rule"], "DstPort");
    EXPECT_EQ(list[0]["chains"], json::array({"DIRECT"}));
    EXPECT_GT(list[0]["download"].get<std::uint64_t>(), 0u);
    engine.close_connection(list[0]["id"].get<std::string>());
    // The tunnel ends: the client reads EOF.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
    for (int i = 0; i < 50 && !engine.connections()["connections"].empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(engine.connections()["connections"].empty());
}

TEST_F(EngineTest, HttpRuleProviderIsFetchedAndCached) {
    // The origin's reply "<name> <path>" is a valid provider file when the name ends in a comment.
    Origin provider{"payload:\n  - '+.blocked.test'\n#"};
    int hp = free_port();
    load(ports_yaml(hp, 0, 0) + "rule-providers:\n  ads: {type: http, behavior: domain, url: 'http://127.0.0.1:" +
         std::to_string(provider.port) +
         "/ads', path: rs/ads.yaml, interval: 3600}\n"
         "rules: [\"RULE-SET,ads,REJECT\", \"MATCH,DIRECT\"]\n");
    auto via = "-o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + std::to_string(hp) + " ";
    std::string code;
    // Wait (bounded) for the fetched set to be in force: the cached copy is written just before.
    for (int i = 0; i < 100 && engine.rule_providers()["ads"]["ruleCount"] != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    struct Lines {
        std::mutex mu;
        std::vector<std::string> v;
    };
    auto lines = std::make_shared<Lines>();  // a sink may still run just after unsubscribing
    int sink = logger().subscribe([lines](LogLevel, const std::string &m) {
        std::lock_guard lk(lines->mu);
        lines->v.push_back(m);
    });
    code = curl(via + "http://ad.blocked.test/");
    logger().unsubscribe(sink);
    EXPECT_EQ(code, "502");
    // Refused by the rule, not by a failed lookup.
    std::lock_guard lk(lines->mu);
    ASSERT_FALSE(lines->v.empty());
    EXPECT_NE(lines->v.back().find("REJECT"), std::string::npos) << lines->v.back();
    EXPECT_EQ(provider.requests.load(), 1);
    EXPECT_TRUE(std::filesystem::exists(home / "rs" / "ads.yaml"));
    EXPECT_EQ(curl(via + origin_url("/open")), "200");
    // A reload finds the cached copy and needs no fetch.
    load(ports_yaml(hp, 0, 0) + "rule-providers:\n  ads: {type: http, behavior: domain, url: 'http://127.0.0.1:" +
         std::to_string(provider.port) +
         "/ads', path: rs/ads.yaml, interval: 3600}\n"
         "rules: [\"RULE-SET,ads,REJECT\", \"MATCH,DIRECT\"]\n");
    EXPECT_EQ(curl(via + "http://ad.blocked.test/"), "502");
    EXPECT_EQ(provider.requests.load(), 1);
}
