// The controller endpoints dashboards read beyond the basics: providers, group delay tests, the
// memory feed, hop-by-hop chains, the rules list in slices, and uploads that ask to continue.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

using namespace clash;
using namespace testutil;
using json = nlohmann::json;

namespace {

class DashboardTest : public EngineTest {
protected:
    void start() {
        ASSERT_EQ(engine.start_controller("127.0.0.1", 0, "t0ken"), "");
        port = engine.controller_port();
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    HttpResult api(const std::string &method, const std::string &path, const std::string &extra = "") {
        return call(method, base + path, "", "-H 'Authorization: Bearer t0ken' " + extra);
    }
    json get(const std::string &path) {
        auto r = api("GET", path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return r.status == 200 ? json::parse(r.body) : json();
    }
    static std::vector<std::string> names(const json &proxies) {
        std::vector<std::string> out;
        for (auto &p : proxies) out.push_back(p["name"].get<std::string>());
        return out;
    }
    int port = 0;
    std::string base;
};

}  // namespace

// A stand-in HTTP proxy (the Origin answers absolute-form requests itself) passes its checks; one
// on a closed port fails them.
TEST_F(DashboardTest, DefaultProviderAndGroupDelayReportWhatTheChecksFound) {
    const int closed = free_port();
    const std::string check = origin_url("/generate_204");
    load(
        "proxies:\n"
        "  - {name: up, type: http, server: 127.0.0.1, port: " +
        std::to_string(origin.port) +
        "}\n"
        "  - {name: down, type: http, server: 127.0.0.1, port: " +
        std::to_string(closed) +
        "}\n"
        "proxy-groups:\n"
        "  - {name: Auto, type: url-test, url: '" +
        check +
        "', interval: 3600, proxies: [up, down]}\n"
        "  - {name: Pick, type: select, proxies: [Auto, up]}\n"
        "rules: [\"MATCH,Pick\"]\n");
    start();
    // Auto's own first check, at load, lands first, so the snapshots below hold still.
    auto history = [&](const std::string &name) { return get("/proxies/" + name)["history"]; };
    for (int i = 0; i < 250 && (history("up").size() < 1 || history("down").size() < 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // What GLOBAL offers, in the same order, each with the fields /proxies has.
    auto all = get("/providers/proxies");
    ASSERT_TRUE(all["providers"].contains("default")) << all.dump();
    auto def = all["providers"]["default"];
    EXPECT_EQ(def["name"], "default");
    EXPECT_EQ(def["type"], "Proxy");
    EXPECT_EQ(def["vehicleType"], "Compatible");
    EXPECT_EQ(def["testUrl"], check);
    EXPECT_EQ(names(def["proxies"]), (std::vector<std::string>{"DIRECT", "REJECT", "up", "down", "Auto", "Pick"}));
    EXPECT_EQ(def["proxies"][4], get("/proxies/Auto"));
    EXPECT_EQ(get("/providers/proxies/default"), def);
    EXPECT_EQ(api("GET", "/providers/proxies/nope").status, 404);
    EXPECT_EQ(api("GET", "/providers/proxies/nope/healthcheck").status, 404);
    EXPECT_EQ(api("PUT", "/providers/proxies/default").status, 204);

    // The health check answers once every member was tested, and the results are in the histories.
    ASSERT_EQ(history("up").size(), 1u);
    ASSERT_EQ(history("down").size(), 1u);
    ASSERT_EQ(api("GET", "/providers/proxies/default/healthcheck").status, 204);
    auto up = history("up"), down = history("down");
    ASSERT_EQ(up.size(), 2u) << up.dump();
    ASSERT_EQ(down.size(), 2u) << down.dump();
    EXPECT_GT(up.back()["delay"].get<int>(), 0);
    EXPECT_EQ(down.back()["delay"], 0);
    EXPECT_TRUE(get("/proxies/REJECT")["history"].empty()) << "a refusal is no latency";

    // A group test answers the members that passed.
    auto delays = get("/group/Auto/delay?timeout=3000&url=" + check);
    EXPECT_EQ(delays.size(), 1u) << delays.dump();
    EXPECT_GT(delays.value("up", 0), 0) << delays.dump();
    auto nested = get("/group/Pick/delay?timeout=3000&url=" + check);
    EXPECT_GT(nested.value("Auto", 0), 0) << nested.dump();
    EXPECT_GT(nested.value("up", 0), 0) << nested.dump();

    struct Bad {
        std::string path;
        int status;
    } bad[] = {
        {"/group/up/delay?timeout=1000&url=" + check, 404},  // not a group
        {"/group/Nope/delay?timeout=1000&url=" + check, 404},
        {"/group/Auto/delay?timeout=1000&url=", 400},
        {"/group/Auto/delay?timeout=1000", 400},
        {"/group/Auto/delay?timeout=0&url=" + check, 400},
        {"/proxies/up/delay?timeout=1000&url=", 400},
        {"/proxies/up/delay?timeout=1000", 400},
        {"/proxies/down/delay?timeout=1000&url=" + check, 503},
    };
    for (const auto &b : bad) {
        auto r = api("GET", b.path);
        EXPECT_EQ(r.status, b.status) << b.path << ": " << r.body;
        if (b.status == 400) { EXPECT_EQ(json::parse(r.body)["message"], "Body invalid") << b.path; }
    }
}

// A test that runs out of its timeout answers 504, any other failure 503, through a proxy and
// straight to the test URL alike; a group fails only when no member passed.
TEST_F(DashboardTest, DelayTestsTellTimeoutsFromErrors) {
    // Takes connections and never answers.
    LoopbackServer mute([](int c, const std::atomic<bool> &stop) {
        char tmp[4096];
        while (!stop) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1 && ::read(c, tmp, sizeof tmp) <= 0) break;
        }
        ::close(c);
    });
    // Speaks neither HTTP nor TLS, then hangs up.
    LoopbackServer babble([](int c, const std::atomic<bool> &) {
        send_all(c, "hello\r\n\r\n");
        ::close(c);
    });
    const int closed = free_port();
    auto proxy = [](const std::string &name, int p) {
        return "  - {name: " + name + ", type: http, server: 127.0.0.1, port: " + std::to_string(p) + "}\n";
    };
    load("proxies:\n" + proxy("up", origin.port) + proxy("silent", mute.port) + proxy("refused", closed) +
         "proxy-groups:\n"
         "  - {name: Mixed, type: select, proxies: [up, silent, refused]}\n"
         "  - {name: Stuck, type: select, proxies: [silent, refused]}\n"
         "  - {name: Dead, type: select, proxies: [refused, REJECT]}\n"
         "rules: [\"MATCH,DIRECT\"]\n");
    start();
    const std::string good = origin_url("/generate_204");
    const std::string quiet = origin_url("/", mute.port), shut = origin_url("/", closed);
    const std::string junk = origin_url("/", babble.port);
    const std::string not_tls = "https://127.0.0.1:" + std::to_string(babble.port) + "/";

    // Refusals get a generous timeout, so a busy machine cannot turn them into timeouts.
    struct Case {
        std::string path;
        int timeout_ms, status;
        std::string message;
    } cases[] = {
        {"/proxies/up/delay?url=" + good, 5000, 200, ""},
        {"/proxies/silent/delay?url=" + good, 300, 504, "Timeout"},
        {"/proxies/refused/delay?url=" + good, 5000, 503, "An error occurred in the delay test"},
        {"/proxies/REJECT/delay?url=" + good, 5000, 503, "An error occurred in the delay test"},
        {"/proxies/DIRECT/delay?url=" + quiet, 300, 504, "Timeout"},
        {"/proxies/DIRECT/delay?url=" + shut, 5000, 503, "An error occurred in the delay test"},
        {"/proxies/DIRECT/delay?url=" + junk, 5000, 503, "An error occurred in the delay test"},
        {"/proxies/DIRECT/delay?url=" + not_tls, 5000, 503, "An error occurred in the delay test"},
        {"/proxies/DIRECT/delay?url=ftp://127.0.0.1/", 5000, 503, "An error occurred in the delay test"},
        {"/group/Mixed/delay?url=" + good, 2000, 200, ""},
        {"/group/Stuck/delay?url=" + good, 2000, 504, "Timeout"},
        {"/group/Dead/delay?url=" + good, 5000, 503, "An error occurred in the delay test"},
    };
    for (const auto &k : cases) {
        const std::string path = k.path + "&timeout=" + std::to_string(k.timeout_ms);
        auto r = api("GET", path);
        ASSERT_EQ(r.status, k.status) << path << ": " << r.body;
        auto body = json::parse(r.body);
        if (k.status != 200) {
            EXPECT_EQ(body, (json{{"message", k.message}})) << path;
        } else if (k.path.rfind("/group/", 0) == 0) {
            EXPECT_EQ(body.size(), 1u) << path << ": " << body.dump();
            EXPECT_GT(body.value("up", 0), 0) << path << ": " << body.dump();
        } else {
            EXPECT_GT(body.value("delay", 0), 0) << path << ": " << body.dump();
        }
    }
    // Either failure is a failed entry in the history, as dashboards read it.
    for (const char *name : {"silent", "refused"}) {
        auto h = get(std::string("/proxies/") + name)["history"];
        ASSERT_FALSE(h.empty()) << name;
        EXPECT_EQ(h.back()["delay"], 0) << name;
    }
}

// expected-status decides which replies pass a group's checks, a provider's and a delay test's:
// a node whose test URL answers 200 is down for a group that expects 204.
TEST_F(DashboardTest, ExpectedStatusDecidesWhichNodesPass) {
    // A stand-in proxy that tunnels CONNECT and answers every request with 204.
    LoopbackServer no_content([](int c, const std::atomic<bool> &stop) {
        std::string buf;
        char tmp[4096];
        while (!stop) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            auto n = ::read(c, tmp, sizeof tmp);
            if (n <= 0) break;
            buf.append(tmp, static_cast<std::size_t>(n));
            for (auto end = buf.find("\r\n\r\n"); end != std::string::npos; end = buf.find("\r\n\r\n")) {
                const bool tunnel = buf.rfind("CONNECT ", 0) == 0;
                buf.erase(0, end + 4);
                send_all(c, tunnel ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                   : "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            }
        }
        ::close(c);
    });
    const std::string check = origin_url("/generate_204");
    auto proxy = [](const std::string &name, int p) {
        return "  - {name: " + name + ", type: http, server: 127.0.0.1, port: " + std::to_string(p) + "}\n";
    };
    write_file(home / "nodes.yaml", "proxies:\n" + proxy("p200", origin.port) + proxy("p204", no_content.port));
    load("proxies:\n" + proxy("ok", origin.port) + proxy("nc", no_content.port) +
         "proxy-providers:\n"
         "  l: {type: file, path: nodes.yaml, health-check: {enable: true, url: '" +
         check +
         "', interval: 3600, expected-status: 204}}\n"
         "proxy-groups:\n"
         "  - {name: Auto, type: url-test, url: '" +
         check +
         "', interval: 3600, expected-status: 204, proxies: [ok, nc]}\n"
         "  - {name: Any, type: select, proxies: [ok, nc]}\n"
         "rules: [\"MATCH,Auto\"]\n");
    start();
    auto last = [&](const std::string &name) {
        auto h = get("/proxies/" + name)["history"];
        return h.empty() ? -1 : h.back()["delay"].get<int>();
    };
    // Only Auto checks ok and nc at load; only the provider checks its own.
    ASSERT_EQ(api("GET", "/providers/proxies/l/healthcheck").status, 204);
    EXPECT_EQ(last("p200"), 0);
    EXPECT_GT(last("p204"), 0);
    for (int i = 0; i < 250 && get("/proxies/Auto")["now"] != "nc"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(get("/proxies/Auto")["now"], "nc");

    // The controller's own tests take an `expected` too; Clash's default is any status.
    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {"/proxies/ok/delay?expected=204", 503},     {"/proxies/ok/delay?expected=200/204", 200},
        {"/proxies/ok/delay?expected=200-299", 200}, {"/proxies/ok/delay", 200},
        {"/proxies/nc/delay?expected=204", 200},     {"/proxies/ok/delay?expected=20x", 400},
        {"/proxies/ok/delay?expected=300-200", 400}, {"/group/Any/delay?expected=204", 200},
    };
    for (const auto &k : cases) {
        const char sep = k.path.find('?') == std::string::npos ? '?' : '&';
        auto r = api("GET", k.path + sep + "timeout=5000&url=" + check);
        EXPECT_EQ(r.status, k.status) << k.path << ": " << r.body;
    }
    auto group = get("/group/Any/delay?expected=204&timeout=5000&url=" + check);
    EXPECT_EQ(group.size(), 1u) << group.dump();
    EXPECT_GT(group.value("nc", 0), 0) << group.dump();

    // A list that is not one refuses the profile, as any malformed option does.
    EXPECT_THROW(engine.read_profile_text("proxies:\n" + proxy("ok", origin.port) +
                                          "proxy-groups: [{name: G, type: url-test, url: '" + check +
                                          "', expected-status: 'ok', proxies: [ok]}]\n"),
                 clash::ConfigError);
}

// The profile's own providers come after "default", which then leaves their proxies out.
TEST_F(DashboardTest, ProfileProxyProvidersAreListedAndChecked) {
    const std::string check = origin_url("/generate_204");
    write_file(home / "nodes.yaml",
               "proxies:\n  - {name: p1, type: http, server: 127.0.0.1, port: " + std::to_string(origin.port) + "}\n");
    load("proxies:\n  - {name: own, type: http, server: 127.0.0.1, port: " + std::to_string(origin.port) +
         "}\n"
         "proxy-providers:\n"
         "  nodes: {type: file, path: nodes.yaml, health-check: {enable: true, url: '" +
         check +
         "', interval: 3600}}\n"
         "proxy-groups:\n  - {name: G, type: select, use: [nodes], proxies: [own]}\n"
         "rules: [\"MATCH,G\"]\n");
    start();

    auto all = get("/providers/proxies")["providers"];
    ASSERT_TRUE(all.contains("nodes")) << all.dump();
    EXPECT_EQ(all["nodes"]["vehicleType"], "File");
    EXPECT_EQ(names(all["nodes"]["proxies"]), std::vector<std::string>{"p1"});
    const auto def = names(all["default"]["proxies"]);
    EXPECT_EQ(std::count(def.begin(), def.end(), "p1"), 0) << all.dump();
    EXPECT_EQ(std::count(def.begin(), def.end(), "own"), 1) << all.dump();
    EXPECT_EQ(get("/providers/proxies/nodes")["name"], "nodes");

    ASSERT_EQ(api("GET", "/providers/proxies/nodes/healthcheck").status, 204);
    auto history = get("/proxies/p1")["history"];
    ASSERT_FALSE(history.empty());
    EXPECT_GT(history.back()["delay"].get<int>(), 0) << history.dump();

    // A PUT rereads the file: the new member is listed and in the group that uses the provider;
    // what was picked in the group stays picked.
    ASSERT_EQ(api("PUT", "/proxies/G", "-d '{\"name\":\"p1\"}'").status, 204);
    write_file(home / "nodes.yaml",
               "proxies:\n  - {name: p1, type: http, server: 127.0.0.1, port: " + std::to_string(origin.port) +
                   "}\n  - {name: p2, type: socks5, server: 127.0.0.1, port: " + std::to_string(origin.port) + "}\n");
    EXPECT_EQ(api("PUT", "/providers/proxies/nodes").status, 204);
    const std::vector<std::string> both = {"p1", "p2"};
    EXPECT_EQ(names(get("/providers/proxies/nodes")["proxies"]), both);
    EXPECT_EQ(get("/proxies/G")["all"], json({"own", "p1", "p2"}));
    EXPECT_EQ(get("/proxies/G")["now"], "p1");

    // A list that cannot be read is refused, with the reason, and the one in use stays.
    write_file(home / "nodes.yaml", "proxies: not a list\n");
    auto failed = api("PUT", "/providers/proxies/nodes");
    EXPECT_EQ(failed.status, 503) << failed.body;
    EXPECT_NE(failed.body.find("no 'proxies' list"), std::string::npos) << failed.body;
    EXPECT_EQ(names(get("/providers/proxies/nodes")["proxies"]), both);
    EXPECT_EQ(api("PUT", "/providers/proxies/nope").status, 404);
}

TEST_F(DashboardTest, RuleProvidersListTheirSizeAndRefreshOnPut) {
    write_file(home / "local.txt", "listed.test\n");
    const int closed = free_port();
    const int hp = free_port();
    load(ports_yaml(hp, 0, 0) +
         "proxies: [{name: up, type: http, server: 127.0.0.1, port: " + std::to_string(origin.port) +
         "}]\n"
         "rule-providers:\n"
         "  local: {type: file, behavior: domain, format: text, path: ./local.txt}\n"
         "  remote: {type: http, behavior: ipcidr, url: 'http://127.0.0.1:" +
         std::to_string(closed) +
         "/set.yaml', interval: 86400}\n"
         "rules: [\"RULE-SET,local,up\", \"MATCH,REJECT\"]\n");
    start();

    auto providers = get("/providers/rules")["providers"];
    ASSERT_EQ(providers.size(), 2u) << providers.dump();
    auto local = providers["local"];
    EXPECT_EQ(local["name"], "local");
    EXPECT_EQ(local["type"], "Rule");
    EXPECT_EQ(local["vehicleType"], "File");
    EXPECT_EQ(local["behavior"], "Domain");
    EXPECT_EQ(local["ruleCount"], 1);
    EXPECT_NE(local["updatedAt"], "0001-01-01T00:00:00Z");
    auto remote = providers["remote"];
    EXPECT_EQ(remote["vehicleType"], "HTTP");
    EXPECT_EQ(remote["behavior"], "IPCIDR");
    EXPECT_EQ(remote["ruleCount"], 0);
    EXPECT_EQ(remote["updatedAt"], "0001-01-01T00:00:00Z");  // never fetched

    // After a PUT the new list routes: the name added to the file now goes through `up`.
    const auto via = "-x http://127.0.0.1:" + std::to_string(hp) + " ";
    EXPECT_EQ(curl(via + "http://listed.test/a"), "origin /a");
    EXPECT_EQ(curl(via + "http://added.test/b"), "");
    write_file(home / "local.txt", "listed.test\nadded.test\n");
    EXPECT_EQ(api("PUT", "/providers/rules/local").status, 204);
    EXPECT_EQ(get("/providers/rules")["providers"]["local"]["ruleCount"], 2);
    EXPECT_EQ(curl(via + "http://added.test/b"), "origin /b");

    auto failed = api("PUT", "/providers/rules/remote");
    EXPECT_EQ(failed.status, 503) << failed.body;
    EXPECT_FALSE(json::parse(failed.body)["message"].get<std::string>().empty());
    EXPECT_EQ(api("PUT", "/providers/rules/nope").status, 404);
}

namespace {

struct ChainCase {
    const char *what;
    std::string groups;               // proxy-groups entries; the rule targets Outer
    std::vector<std::string> chains;  // as /connections must list them
};

}  // namespace

TEST_F(DashboardTest, ConnectionsListEveryHopOfNestedGroups) {
    const std::vector<ChainCase> cases = {
        {"select in select",
         "[{name: Inner, type: select, proxies: [s1, DIRECT]}, {name: Outer, type: select, proxies: [Inner, DIRECT]}]",
         {"s1", "Inner", "Outer"}},
        {"three levels through fallback and load-balance",
         "[{name: Lb, type: load-balance, strategy: round-robin, url: 'http://127.0.0.1:1/', interval: 3600, proxies: "
         "[s1]},"
         " {name: Mid, type: fallback, url: 'http://127.0.0.1:1/', interval: 3600, proxies: [Lb, DIRECT]},"
         " {name: Outer, type: select, proxies: [Mid, DIRECT]}]",
         {"s1", "Lb", "Mid", "Outer"}},
        {"the second member picked",
         "[{name: Inner, type: select, proxies: [DIRECT, s1]}, {name: Outer, type: select, proxies: [DIRECT, Inner]}]",
         {"s1", "Inner", "Outer"}},
        {"a proxy straight", "[{name: Outer, type: select, proxies: [s1]}]", {"s1", "Outer"}},
    };
    int hp = free_port();
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(ports_yaml(hp, 0, 0) + "proxies: [{name: s1, type: http, server: 127.0.0.1, port: " +
             std::to_string(origin.port) + "}]\nproxy-groups: " + c.groups + "\nrules: [\"MATCH,Outer\"]\n");
        if (c.groups.find("[DIRECT, Inner]") != std::string::npos) {
            ASSERT_EQ(api("PUT", "/proxies/Inner", "--data-binary '{\"name\":\"s1\"}'").status, 204);
            ASSERT_EQ(api("PUT", "/proxies/Outer", "--data-binary '{\"name\":\"Inner\"}'").status, 204);
        }
        // A tunnel held open, so the connection stays listed; s1 (the origin) answers CONNECT itself.
        int fd = http_tunnel(hp, origin.port);
        ASSERT_GE(fd, 0);
        json conns;
        for (int i = 0; i < 100 && (conns = get("/connections")["connections"]).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fd);
        ASSERT_EQ(conns.size(), 1u) << conns.dump();
        EXPECT_EQ(conns[0]["chains"], json(c.chains)) << conns.dump();
        for (int i = 0; i < 100 && !get("/connections")["connections"].empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

// A GET read raw to the end of its chunked body: the size of each chunk and the body they make.
struct Chunked {
    std::string head, body;
    std::vector<std::size_t> sizes;
};
Chunked get_chunked(int port, const std::string &target, const std::string &secret) {
    Chunked out;
    int fd = connect_loopback(port);
    std::string raw;
    if (fd < 0 || !send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret +
                                    "\r\nConnection: close\r\n\r\n")) {
        if (fd >= 0) ::close(fd);
        return out;
    }
    while (read_n(fd, raw, 1, 10000) && raw.size() < (256u << 20)) {
        char buf[65536];
        auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    out.head = raw.substr(0, end);
    for (std::size_t at = end + 4; at < raw.size();) {
        auto crlf = raw.find("\r\n", at);
        if (crlf == std::string::npos) break;
        std::size_t size = std::strtoul(raw.c_str() + at, nullptr, 16);
        if (size == 0) break;
        out.sizes.push_back(size);
        out.body += raw.substr(crlf + 2, size);
        at = crlf + 2 + size + 2;
    }
    return out;
}

}  // namespace

// 117,000 rules, as in a real profile that failed: the list arrives whole, in chunks of a bounded
// size, and the core does not keep the hundreds of MB a single JSON value of it would cost.
TEST_F(DashboardTest, RulesListIsStreamedAndLeavesMemoryAsItWas) {
    constexpr int kRules = 117000;
    std::string yaml = "rules:\n";
    for (int i = 0; i < kRules; ++i) yaml += "  - DOMAIN-SUFFIX,d" + std::to_string(i) + ".example.com,DIRECT\n";
    yaml += "  - MATCH,REJECT\n";
    load(yaml);
    std::string().swap(yaml);
    start();
    const long before = rss_kb();
    Chunked got = get_chunked(port, "/rules", "t0ken");
    const long after = rss_kb();

    EXPECT_NE(got.head.find("Transfer-Encoding: chunked"), std::string::npos) << got.head;
    ASSERT_GT(got.sizes.size(), 10u);
    EXPECT_LT(*std::max_element(got.sizes.begin(), got.sizes.end()), 1u << 20) << "a slice holds too much";
    {
        auto list = json::parse(got.body)["rules"];
        ASSERT_EQ(list.size(), static_cast<std::size_t>(kRules) + 1);
        EXPECT_EQ(list[0], json({{"type", "DomainSuffix"}, {"payload", "d0.example.com"}, {"proxy", "DIRECT"}}));
        EXPECT_EQ(list[kRules - 1]["payload"], "d116999.example.com");
        EXPECT_EQ(list[kRules], json({{"type", "Match"}, {"payload", ""}, {"proxy", "REJECT"}}));
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Built whole, this list costs over 120 MB that glibc then keeps; in slices, about a MB. (A
    // sanitizer's allocator holds freed blocks back on purpose, so only glibc's figure means this.)
    EXPECT_LT(after - before, 40 * 1024) << "RSS " << before << " -> " << after << " kB";
#else
    (void)before, (void)after;
#endif

    // HTTP/1.0 cannot read chunks: the same list with a length.
    auto old = shell("curl -s --http1.0 --max-time 60 -D - -o /dev/null -H 'Authorization: Bearer t0ken' '" + base +
                     "/rules'");
    EXPECT_NE(old.find("Content-Length: "), std::string::npos) << old;
}

namespace {

// Sends the head of a PUT with "Expect: 100-continue" and returns what the controller answers
// before any of the body is sent ("" when nothing comes within 5 s).
std::string answer_to_expect(int port, const std::string &secret, int &fd, std::size_t length) {
    fd = connect_loopback(port);
    std::string head = "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nAuthorization: Bearer " + secret +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
                       "\r\nExpect: 100-continue\r\n\r\n";
    if (!send_all(fd, head)) return "";
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos && read_n(fd, got, 1, 5000)) {}
    return got;
}

}  // namespace

TEST_F(DashboardTest, ExpectContinueIsAnsweredBeforeTheBody) {
    load("rules: [\"MATCH,DIRECT\"]\n");
    start();
    const std::string body = R"({"payload":"mode: global\nrules: [\"MATCH,DIRECT\"]\n"})";
    {
        int fd = -1;
        auto first = answer_to_expect(port, "t0ken", fd, body.size());
        EXPECT_EQ(first.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << first;
        ASSERT_TRUE(send_all(fd, body));
        std::string rest;
        while (rest.find("\r\n\r\n") == std::string::npos && read_n(fd, rest, 1, 10000)) {}
        EXPECT_EQ(rest.rfind("HTTP/1.1 204", 0), 0u) << rest;
        ::close(fd);
        EXPECT_EQ(get("/configs")["mode"], "global");
    }
    {
        // Without the secret the refusal comes at once, the body is never asked for.
        int fd = -1;
        auto first = answer_to_expect(port, "wrong", fd, 40u << 20);
        EXPECT_EQ(first.rfind("HTTP/1.1 401", 0), 0u) << first;
        EXPECT_NE(first.find("Connection: close"), std::string::npos) << first;
        ::close(fd);
    }
    // curl asks to continue for bodies over 1 MB; a 4.5 MB profile upload goes through.
    std::string big = "rules:\n";
    while (big.size() < (9u << 19)) big += "  - DOMAIN-SUFFIX,d" + std::to_string(big.size()) + ".example.com,DIRECT\n";
    big += "  - MATCH,DIRECT\n";
    write_file(home / "big.json", json({{"payload", big}}).dump());
    auto out = shell(
        "curl -s -v --max-time 30 -X PUT -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer t0ken' --data-binary "
        "@'" +
        (home / "big.json").string() + "' '" + base + "/configs' 2>&1");
    EXPECT_NE(out.find("Expect: 100-continue"), std::string::npos) << "curl did not ask";
    EXPECT_NE(out.find("HTTP/1.1 100 Continue"), std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(out.substr(out.size() - 3), "204");
    EXPECT_EQ(get("/rules")["rules"].size(), static_cast<std::size_t>(std::count(big.begin(), big.end(), '\n') - 1));
}

TEST_F(DashboardTest, MemoryFeedReportsResidentBytes) {
    load("rules: [\"MATCH,DIRECT\"]\n");
    start();
    EXPECT_EQ(ControllerStream(port, "/memory", "").status, 401);
    ControllerStream mem(port, "/memory", "t0ken");
    ASSERT_EQ(mem.status, 200);
    const auto resident = static_cast<std::uint64_t>(rss_kb()) * 1024;
    for (int i = 0; i < 2; ++i) {
        auto l = mem.line();
        ASSERT_TRUE(l) << "line " << i;
        auto j = json::parse(*l);
        EXPECT_EQ(j.size(), 2u) << *l;
        EXPECT_EQ(j["oslimit"], 0);
        // The same process, read moments apart: within a factor of two.
        EXPECT_GT(j["inuse"].get<std::uint64_t>(), resident / 2) << *l;
        EXPECT_LT(j["inuse"].get<std::uint64_t>(), resident * 2) << *l;
    }
}

TEST_F(DashboardTest, DnsQueryHasARouteThatSaysWhatIsMissing) {
    load("rules: [\"MATCH,DIRECT\"]\n");
    start();
    auto r = api("GET", "/dns/query?name=example.com&type=A");
    EXPECT_NE(r.status, 404) << r.body;
    EXPECT_TRUE(json::parse(r.body).contains("message") || json::parse(r.body).contains("Status")) << r.body;
}
