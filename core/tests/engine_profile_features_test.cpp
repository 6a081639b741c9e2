// Profile features through the real engine: what is skipped is named and counted (by -t, by the
// load result of the shared library), what is supported routes as written and -t stays quiet on
// it; proxy providers, group filters, legacy section names, the drop and compatible policies.
#include "clash/clash.h"
#include "engine_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <dlfcn.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>

namespace {
using namespace testutil;
using json = nlohmann::json;

clash::Engine::Route route_md(clash::Engine &engine, clash::Metadata md) {
    std::promise<clash::Engine::Route> done;
    auto ask = [&]() -> clash::task<clash::Engine::Route> { co_return co_await engine.route(md); };
    boost::asio::co_spawn(engine.io(), ask(), [&](std::exception_ptr e, clash::Engine::Route r) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(r));
    });
    auto f = done.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("route timed out");
    return f.get();
}

clash::Metadata md_host(std::string host, std::uint16_t port = 443, clash::Network net = clash::Network::Tcp) {
    clash::Metadata md;
    md.host = std::move(host);
    md.dst_port = port;
    md.network = net;
    md.src_ip = boost::asio::ip::make_address("127.0.0.1");
    md.in_port = 7890;
    return md;
}

struct CheckResult {
    int exit = -1;
    std::string output;
};
CheckResult check_profile(const std::filesystem::path &home, const std::string &yaml) {
    write_file(home / "check.yaml", yaml);
    auto log = (home / "check.log").string();
    Child c({PM_BIN_DIR "/clash-core", "-d", home.string(), "-f", (home / "check.yaml").string(), "-t"}, log);
    CheckResult r;
    r.exit = c.wait(30000).value_or(-1);
    std::ifstream in(log);
    r.output.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

// geosite.dat with one category, encoded as v2ray writes it.
std::string geosite_dat(const std::string &code, const std::string &suffix) {
    auto len = [](const std::string &s) { return std::string(1, static_cast<char>(s.size())); };
    std::string dom = std::string("\x08\x02", 2) + "\x12" + len(suffix) + suffix;
    std::string site = "\x0a" + len(code) + code + "\x12" + len(dom) + dom;
    return "\x0a" + len(site) + site;
}

TEST_F(EngineTest, SkippedLinesAreNamedCountedAndReported) {
    write_file(home / "cls.txt", "DOMAIN,ok.test\nUSER-AGENT,Foo*\n");
    const std::string yaml =
        "tun: {enable: true}\n"
        "sniffer: {enable: true}\n"
        "listeners: [{name: in, type: socks, port: 1}]\n"
        "rule-providers:\n"
        "  cls: {type: file, behavior: classical, path: cls.txt}\n"
        "  bin: {type: http, behavior: domain, format: mrs, url: 'http://127.0.0.1:1/x.mrs'}\n"
        "rules:\n"
        "  - URL-REGEX,^https?://ads,REJECT\n"
        "  - USER-AGENT,Telegram*,DIRECT\n"
        "  - SCRIPT,quic,REJECT\n"
        "  - IP-ASN,13335,DIRECT\n"
        "  - FUTURE-TYPE,x,DIRECT\n"
        "  - GEOSITE,google,REJECT\n"
        "  - RULE-SET,bin,REJECT\n"
        "  - RULE-SET,cls,REJECT\n"
        "  - DOMAIN,kept.test,REJECT\n"
        "  - MATCH,DIRECT\n";
    const std::vector<std::string> expect = {"section 'tun'",
                                             "section 'sniffer'",
                                             "section 'listeners'",
                                             "rule-providers 'cls': entry 'USER-AGENT,Foo*' skipped",
                                             "rule-providers 'bin': format 'mrs'",
                                             "line 8: rules[0] 'URL-REGEX,^https?://ads,REJECT'",
                                             "line 9: rules[1] 'USER-AGENT,Telegram*,DIRECT'",
                                             "line 10: rules[2] 'SCRIPT,quic,REJECT'",
                                             "line 11: rules[3] 'IP-ASN,13335,DIRECT'",
                                             "line 12: rules[4] 'FUTURE-TYPE,x,DIRECT'",
                                             "line 13: rules[5] 'GEOSITE,google,REJECT'",
                                             "line 14: rules[6] 'RULE-SET,bin,REJECT'"};

    engine.set_home(home.string());
    auto p = engine.read_profile_text(yaml);
    ASSERT_EQ(p->skipped.size(), expect.size());
    for (auto &e : expect)
        EXPECT_TRUE(std::any_of(p->skipped.begin(), p->skipped.end(), [&](auto &s) {
            return s.find(e) != std::string::npos;
        })) << e;
    // The rest loads and routes.
    ASSERT_EQ(p->rules.size(), 3u);
    engine.apply(p, true);
    EXPECT_EQ(route_md(engine, md_host("kept.test")).out->name(), "REJECT");
    EXPECT_EQ(route_md(engine, md_host("ok.test")).out->name(), "REJECT");

    // -t prints each of them and the count.
    auto r = check_profile(home, yaml);
    EXPECT_EQ(r.exit, 0) << r.output;
    for (auto &e : expect) EXPECT_NE(r.output.find(e), std::string::npos) << e << "\n" << r.output;
    EXPECT_NE(r.output.find("warning: 12 lines skipped"), std::string::npos) << r.output;

    // The shared library's load result counts them; its return value stays what it was.
    void *lib = dlopen(PM_BIN_DIR "/libclash.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    auto valid = reinterpret_cast<decltype(&is_config_valid)>(dlsym(lib, "is_config_valid"));
    auto result = reinterpret_cast<decltype(&get_load_result)>(dlsym(lib, "get_load_result"));
    auto set_home = reinterpret_cast<decltype(&set_home_dir)>(dlsym(lib, "set_home_dir"));
    ASSERT_TRUE(valid && result && set_home);
    ASSERT_EQ(set_home(home.string().c_str()), 0);
    EXPECT_EQ(valid((home / "check.yaml").string().c_str()), 0);
    auto j = json::parse(result());
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["skipped"], expect.size());
    EXPECT_EQ(j["skippedLines"].size(), expect.size());
    write_file(home / "bad.yaml", "rules: [\"DOMAIN,a.test,Nope\"]\n");
    EXPECT_EQ(valid((home / "bad.yaml").string().c_str()), 1);
    j = json::parse(result());
    EXPECT_EQ(j["ok"], false);
    EXPECT_NE(j["error"].get<std::string>().find("Nope"), std::string::npos);
}

// Options that steer traffic and are not honoured here are each named once per list by -t and
// counted by the load; their neutral values are not, nor is expected-status, which is honoured.
TEST_F(EngineTest, OptionsThatSteerTrafficButAreNotHonouredAreNamed) {
    std::string list = "proxies:\n";
    for (int i = 1; i <= 5; ++i)
        list += "  - {name: e" + std::to_string(i) + ", type: socks5, server: h, port: 1, udp-over-tcp: true}\n";
    write_file(home / "list.yaml", list);
    const std::string steered =
        "interface-name: eth9\n"
        "routing-mark: 6666\n"
        "lan-allowed-ips: [192.168.0.0/16]\n"
        "lan-disallowed-ips: [192.168.1.1/32]\n"
        "skip-auth-prefixes: [127.0.0.1/8]\n"
        "proxies:\n"
        "  - {name: a, type: socks5, server: h, port: 1, interface-name: eth1, routing-mark: 3}\n"
        "  - {name: b, type: socks5, server: h, port: 1, ip-version: ipv6, interface-name: eth1}\n"
        "proxy-providers:\n"
        "  l: {type: file, path: list.yaml, health-check: {enable: true, url: 'http://127.0.0.1:1/',"
        " expected-status: 204}}\n"
        "proxy-groups:\n"
        "  - {name: G, type: url-test, url: 'http://127.0.0.1:1/', proxies: [a, b], expected-status: 204,"
        " disable-udp: true, interface-name: eth2, routing-mark: 4}\n"
        "  - {name: U, type: select, use: [l]}\n"
        "rules: [\"MATCH,G\"]\n";
    const std::vector<std::string> expect = {
        "'interface-name' is not honoured",
        "'routing-mark' is not honoured",
        "'lan-allowed-ips' is not honoured",
        "'lan-disallowed-ips' is not honoured",
        "'skip-auth-prefixes' is not honoured",
        "proxies 'a', 'b': 'interface-name' is not honoured",
        "proxies 'a': 'routing-mark' is not honoured",
        "proxies 'b': 'ip-version' is not honoured",
        "proxy-providers 'l' proxies 'e1', 'e2', 'e3' and 2 more: 'udp-over-tcp' is not honoured",
        "proxy-groups 'G': 'disable-udp' is not honoured",
        "proxy-groups 'G': 'interface-name' is not honoured",
        "proxy-groups 'G': 'routing-mark' is not honoured",
    };
    auto r = check_profile(home, steered);
    EXPECT_EQ(r.exit, 0) << r.output;
    for (auto &e : expect) EXPECT_NE(r.output.find(e), std::string::npos) << e << "\n" << r.output;
    EXPECT_NE(r.output.find("warning: " + std::to_string(expect.size()) + " lines skipped"), std::string::npos)
        << r.output;
    engine.set_home(home.string());
    EXPECT_EQ(engine.read_profile_text(steered)->skipped.size(), expect.size());

    // What these options mean when left at their defaults is what this core does.
    auto quiet =
        check_profile(home,
                      "lan-allowed-ips: [0.0.0.0/0, '::/0']\n"
                      "lan-disallowed-ips: []\n"
                      "interface-name: ''\n"
                      "proxies:\n"
                      "  - {name: a, type: socks5, server: h, port: 1, ip-version: dual, udp-over-tcp: false}\n"
                      "proxy-groups:\n"
                      "  - {name: G, type: url-test, url: 'http://127.0.0.1:1/', proxies: [a],"
                      " expected-status: '*', disable-udp: false}\n"
                      "rules: [\"MATCH,G\"]\n");
    EXPECT_EQ(quiet.exit, 0) << quiet.output;
    EXPECT_EQ(quiet.output.find("warning"), std::string::npos) << quiet.output;
}

// Every supported feature in one profile: -t has nothing to warn about, and each routes.
TEST_F(EngineTest, EverySupportedFeatureLoadsWithoutAWarningAndRoutes) {
    Origin up{"up"};
    const std::string upp = std::to_string(up.port);
    write_file(home / "GeoSite.dat", geosite_dat("GOOGLE", "google.test"));
    write_file(home / "nodes.yaml",
               "proxies:\n"
               "  - {name: hk-1, type: http, server: 127.0.0.1, port: " +
                   upp +
                   "}\n"
                   "  - {name: hk-2, type: socks5, server: 127.0.0.1, port: " +
                   upp +
                   "}\n"
                   "  - {name: us-1, type: http, server: 127.0.0.1, port: " +
                   upp +
                   "}\n"
                   "  - {name: info-expire, type: http, server: 127.0.0.1, port: " +
                   upp + "}\n");
    const std::string yaml =
        "proxies:\n"
        "  - {name: own, type: http, server: 127.0.0.1, port: " +
        upp +
        "}\n"
        "  - {name: ss1, type: ss, server: 127.0.0.1, port: " +
        upp +
        ", cipher: AEAD_CHACHA20_POLY1305, password: pw}\n"
        "proxy-providers:\n"
        "  nodes:\n"
        "    type: file\n"
        "    path: nodes.yaml\n"
        "    exclude-filter: 'info'\n"
        "    override: {additional-prefix: 'P ', udp: true}\n"
        "    health-check: {enable: true, url: 'http://127.0.0.1:" +
        upp +
        "/204', interval: 600}\n"
        "proxy-groups:\n"
        "  - {name: HK, type: select, use: [nodes], filter: '(?i)hk'}\n"
        "  - {name: NotSocks, type: select, use: [nodes], exclude-type: 'Socks5'}\n"
        "  - {name: All, type: select, include-all: true}\n"
        "  - {name: Own, type: select, include-all-proxies: true}\n"
        "  - {name: Prov, type: select, include-all-providers: true}\n"
        "  - {name: Sticky, type: load-balance, strategy: sticky-sessions, url: 'http://127.0.0.1:" +
        upp +
        "/', proxies: [own, ss1]}\n"
        "rule-providers:\n"
        "  inl: {type: inline, behavior: classical, payload: ['DOMAIN-SUFFIX,inline.test', "
        "'AND,((NETWORK,udp),(DST-PORT,53))']}\n"
        "  via: {type: http, behavior: domain, url: 'http://127.0.0.1:" +
        upp +
        "/x', path: rs/via.yaml, proxy: own}\n"
        "sub-rules:\n"
        "  web:\n"
        "    - DOMAIN-SUFFIX,pass.test,PASS\n"
        "    - DST-PORT,443,HK\n"
        "rules:\n"
        "  - DOMAIN,drop.test,REJECT-DROP\n"
        "  - DOMAIN,compat.test,COMPATIBLE\n"
        "  - DOMAIN,step.test,PASS\n"
        "  - DOMAIN-REGEX,^re[0-9]\\.test$,Own\n"
        "  - DOMAIN-WILDCARD,*.wild.test,All\n"
        "  - GEOSITE,google,Prov\n"
        "  - RULE-SET,inl,NotSocks\n"
        "  - RULE-SET,via,REJECT\n"
        "  - AND,((DOMAIN-SUFFIX,and.test),(NETWORK,tcp)),Sticky\n"
        "  - OR,((DOMAIN,or1.test),(DOMAIN,or2.test)),HK\n"
        "  - NOT,((DST-PORT,80/443)),REJECT\n"
        "  - IP-SUFFIX,0.0.0.1/8,REJECT,no-resolve\n"
        "  - PROCESS-PATH,/usr/bin/wget,REJECT\n"
        "  - IN-PORT,7891,REJECT\n"
        "  - NETWORK,udp,REJECT\n"
        "  - SUB-RULE,(DOMAIN-KEYWORD,sub),web\n"
        "  - MATCH,DIRECT\n";
    auto r = check_profile(home, yaml);
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;

    load(yaml);
    auto members = [&](const std::string &g) {
        std::vector<std::string> out;
        auto j = engine.proxy(g);
        for (auto &m : (*j)["all"]) out.push_back(m.get<std::string>());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(members("HK"), (V{"P hk-1", "P hk-2"}));
    EXPECT_EQ(members("NotSocks"), (V{"P hk-1", "P us-1"}));
    EXPECT_EQ(members("All"), (V{"own", "ss1", "P hk-1", "P hk-2", "P us-1"}));
    EXPECT_EQ(members("Own"), (V{"own", "ss1"}));
    EXPECT_EQ(members("Prov"), (V{"P hk-1", "P hk-2", "P us-1"}));
    EXPECT_EQ((*engine.proxy("ss1"))["type"], "Shadowsocks");

    // The read side the controller serves.
    auto provs = engine.proxy_providers();
    ASSERT_EQ(provs.size(), 1u);
    EXPECT_EQ(provs[0].name, "nodes");
    EXPECT_EQ(provs[0].vehicle, "File");
    EXPECT_EQ(provs[0].proxies, (V{"P hk-1", "P hk-2", "P us-1"}));
    EXPECT_TRUE(provs[0].updated_at.has_value());
    EXPECT_FALSE(engine.proxy_provider("ghost").has_value());
    std::promise<void> checked;
    ASSERT_TRUE(engine.health_check_provider("nodes", "", 2000, [&] { checked.set_value(); }));
    ASSERT_EQ(checked.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_FALSE((*engine.proxy("P hk-1"))["history"].empty());

    struct Case {
        clash::Metadata md;
        const char *out;
        const char *rule;
    };
    auto md_path = [](std::string host, std::string path) {
        auto md = md_host(std::move(host));
        md.process = "wget";
        md.process_path = std::move(path);
        return md;
    };
    auto md_in = [](std::string host, std::uint16_t in) {
        auto md = md_host(std::move(host));
        md.in_port = in;
        return md;
    };
    auto md_ip = [](std::string ip) {
        clash::Metadata md;
        md.dst_ip = boost::asio::ip::make_address(ip);
        md.dst_port = 443;
        md.src_ip = boost::asio::ip::make_address("127.0.0.1");
        return md;
    };
    const std::vector<Case> cases = {
        {md_host("drop.test"), "REJECT-DROP", "Domain"},
        {md_host("compat.test"), "COMPATIBLE", "Domain"},
        {md_host("step.test"), "DIRECT", "Match"},
        {md_host("re7.test"), "Own", "DomainRegex"},
        {md_host("a.b.wild.test"), "All", "DomainWildcard"},
        {md_host("www.google.test"), "Prov", "GeoSite"},
        {md_host("x.inline.test"), "NotSocks", "RuleSet"},
        {md_host("dns.test", 53, clash::Network::Udp), "NotSocks", "RuleSet"},
        {md_host("x.and.test"), "Sticky", "AND"},
        {md_host("or2.test"), "HK", "OR"},
        {md_host("any.test", 22), "REJECT", "NOT"},
        {md_ip("10.0.0.1"), "REJECT", "IPSuffix"},
        {md_path("p.test", "/usr/bin/wget"), "REJECT", "ProcessPath"},
        {md_in("i.test", 7891), "REJECT", "InPort"},
        {md_host("u.test", 443, clash::Network::Udp), "REJECT", "Network"},
        {md_host("x.sub.test"), "HK", "SubRules"},
        {md_host("sub.pass.test"), "DIRECT", "Match"},
    };
    for (auto &c : cases) {
        auto route = route_md(engine, c.md);
        EXPECT_EQ(route.out->name(), c.out) << c.md.target_host();
        EXPECT_EQ(route.rule, c.rule) << c.md.target_host();
    }
    // Sticky sessions: one source and destination keep their member.
    auto first = route_md(engine, md_host("x.and.test")).leaf->name();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(route_md(engine, md_host("x.and.test")).leaf->name(), first);
}

TEST_F(EngineTest, LegacySectionNamesLoadAsTheCurrentOnes) {
    Origin up{"up"};
    const std::string yaml = "Proxy:\n  - {name: p, type: http, server: 127.0.0.1, port: " + std::to_string(up.port) +
                             "}\nProxy Group:\n  - {name: G, type: select, proxies: [p]}\nRule:\n  - DOMAIN,a.test,G\n"
                             "  - MATCH,REJECT\n";
    auto r = check_profile(home, yaml);
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
    load(yaml);
    EXPECT_EQ(route_md(engine, md_host("a.test")).out->name(), "G");
    EXPECT_EQ(route_md(engine, md_host("b.test")).out->name(), "REJECT");
}

TEST_F(EngineTest, NoResolveIpRuleDoesNotMatchAName) {
    // The GEOIP rule makes the router look "localhost" up; the no-resolve rule above it must not
    // then match the answer.
    load("rules:\n  - IP-CIDR,127.0.0.0/8,REJECT,no-resolve\n  - GEOIP,ZZ,REJECT\n  - MATCH,DIRECT\n");
    EXPECT_EQ(route_md(engine, md_host("localhost")).out->name(), "DIRECT");
    clash::Metadata given;
    given.dst_ip = boost::asio::ip::make_address("127.0.0.1");
    given.dst_port = 80;
    EXPECT_EQ(route_md(engine, given).out->name(), "REJECT");
}

TEST_F(EngineTest, RejectDropAnswersNothing) {
    const int hp = free_port();
    load(ports_yaml(hp, 0, 0) + "rules:\n  - MATCH,REJECT-DROP\n");
    int fd = connect_loopback(hp);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"));
    std::string got;
    EXPECT_FALSE(read_n(fd, got, 1, 1500)) << got;  // neither a reply nor a close
    ::close(fd);
}

TEST_F(EngineTest, HttpProxyProviderIsFetchedThroughItsProxyAndFillsTheGroup) {
    Origin target{"target"};
    // The origin answers "<body> <path>"; a trailing comment makes the path harmless YAML.
    Origin provider{
        "proxies:\n  - {name: remote-1, type: http, server: 127.0.0.1, port: " + std::to_string(target.port) + "}\n#"};
    Origin relay{"relay"};  // stands in for the proxy the fetch must go through (answers CONNECT)
    const std::string yaml =
        "proxies:\n  - {name: relay, type: http, server: 127.0.0.1, port: " + std::to_string(relay.port) +
        "}\nproxy-providers:\n  remote: {type: http, url: 'http://127.0.0.1:" + std::to_string(provider.port) +
        "/list', path: pp/remote.yaml, interval: 3600}\n"
        "proxy-groups:\n  - {name: G, type: select, use: [remote]}\n"
        "rules:\n  - MATCH,G\n";
    load(yaml);
    // Bounded wait for the fetch and the re-read.
    std::vector<std::string> all;
    for (int i = 0; i < 100; ++i) {
        all.clear();
        auto j = engine.proxy("G");
        for (auto &m : (*j)["all"]) all.push_back(m.get<std::string>());
        if (all == std::vector<std::string>{"remote-1"}) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(all, std::vector<std::string>{"remote-1"});
    EXPECT_TRUE(std::filesystem::exists(home / "pp" / "remote.yaml"));
    EXPECT_EQ(engine.proxy_provider("remote")->vehicle, "HTTP");
    EXPECT_EQ(provider.requests.load(), 1);

    // A rule provider with `proxy:` reaches its URL through that proxy, never directly.
    Origin rules_origin{"payload:\n  - '+.x.test'\n#"};
    load("proxies:\n  - {name: relay, type: http, server: 127.0.0.1, port: " + std::to_string(relay.port) +
         "}\nrule-providers:\n  r: {type: http, behavior: domain, url: 'http://127.0.0.1:" +
         std::to_string(rules_origin.port) +
         "/r', path: rs/r.yaml, proxy: relay}\nrules:\n  - RULE-SET,r,REJECT\n"
         "  - MATCH,DIRECT\n");
    for (int i = 0; i < 50 && relay.requests.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(relay.requests.load(), 1);
    EXPECT_EQ(rules_origin.requests.load(), 0);
}

// Serves one body to every GET, the one set last; 500 while `failing`.
struct ListServer {
    std::mutex mu;
    std::string body;
    bool failing = false;
    std::atomic<int> requests{0};
    void set(std::string b, bool fail = false) {
        std::lock_guard lk(mu);
        body = std::move(b);
        failing = fail;
    }
    void session(int c) {
        std::string buf;
        while (buf.find("\r\n\r\n") == std::string::npos && buf.size() < 8192)
            if (!read_n(c, buf, 1)) break;
        std::string reply;
        {
            std::lock_guard lk(mu);
            reply = failing ? "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                            : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        }
        ++requests;
        send_all(c, reply);
        ::close(c);
    }
    LoopbackServer server{[this](int c, const std::atomic<bool> &) { session(c); }};
};

TEST_F(EngineTest, HttpProvidersAreFetchedAgainAtTheirIntervalUntilTheProfileChanges) {
    ListServer nodes, rules;
    auto node = [&](const std::string &name) {
        return "  - {name: " + name + ", type: http, server: 127.0.0.1, port: " + std::to_string(origin.port) + "}\n";
    };
    nodes.set("proxies:\n" + node("a"));
    rules.set("payload:\n  - '+.one.test'\n");
    LogTap log;
    load("proxy-providers:\n  remote: {type: http, url: 'http://127.0.0.1:" + std::to_string(nodes.server.port) +
         "/n', path: pp/remote.yaml, interval: 1}\n"
         "rule-providers:\n  r: {type: http, behavior: domain, url: 'http://127.0.0.1:" +
         std::to_string(rules.server.port) +
         "/r', path: rs/r.yaml, interval: 1}\n"
         "proxy-groups:\n  - {name: G, type: select, use: [remote]}\n"
         "rules:\n  - RULE-SET,r,REJECT\n  - MATCH,G\n");
    auto members = [&] {
        std::vector<std::string> all;
        auto g = engine.proxy("G");
        for (auto &m : (*g)["all"]) all.push_back(m.get<std::string>());
        return all;
    };
    auto rule_count = [&] { return engine.rule_providers()["r"]["ruleCount"].get<int>(); };
    auto wait_for = [](auto ok) {
        for (int i = 0; i < 100 && !ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ok();
    };
    ASSERT_TRUE(wait_for([&] { return members() == std::vector<std::string>{"a"} && rule_count() == 1; }))
        << members().size() << " " << rule_count();

    // New content arrives without anything being applied.
    nodes.set("proxies:\n" + node("a") + node("b"));
    rules.set("payload:\n  - '+.one.test'\n  - '+.two.test'\n");
    EXPECT_TRUE(wait_for([&] { return members() == std::vector<std::string>{"a", "b"}; })) << members().size();
    EXPECT_TRUE(wait_for([&] { return rule_count() == 2; })) << rule_count();
    EXPECT_EQ(route_md(engine, md_host("x.two.test")).out->name(), "REJECT");

    // A failed refresh keeps what is in use and says why.
    nodes.set("", true);
    rules.set("", true);
    const int n0 = nodes.requests, r0 = rules.requests;
    EXPECT_TRUE(wait_for([&] { return nodes.requests >= n0 + 2 && rules.requests >= r0 + 2; }));
    EXPECT_EQ(members(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rule_count(), 2);
    EXPECT_TRUE(log.contains("proxy provider remote", "the proxies in use stay"));
    EXPECT_TRUE(log.contains("rule provider r", "the rules in use stay"));

    // Another profile stops the timers: at most a fetch already under way still lands.
    load("rules:\n  - MATCH,DIRECT\n");
    const int n1 = nodes.requests, r1 = rules.requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_LE(nodes.requests, n1 + 1);
    EXPECT_LE(rules.requests, r1 + 1);
}

TEST_F(EngineTest, ARuleProviderInFlightIsNotFetchedAgainByTheProfileReRead) {
    // The proxy list arrives at once and reads the profile again while the rules are still coming.
    Origin list{"proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: " + std::to_string(origin.port) + "}\n#"};
    Origin slow_rules{"payload:\n  - '+.x.test'\n#", 1500};
    LogTap log;
    load("proxy-providers:\n  remote: {type: http, url: 'http://127.0.0.1:" + std::to_string(list.port) +
         "/n', path: pp/remote.yaml}\n"
         "rule-providers:\n  r: {type: http, behavior: domain, url: 'http://127.0.0.1:" +
         std::to_string(slow_rules.port) +
         "/r', path: rs/r.yaml}\n"
         "proxy-groups:\n  - {name: G, type: select, use: [remote]}\n"
         "rules:\n  - RULE-SET,r,REJECT\n  - MATCH,G\n");
    for (int i = 0; i < 100 && engine.rule_providers()["r"]["ruleCount"] != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(log.contains("proxy provider remote updated"));
    // The rules reach the profile now running, from the one fetch.
    EXPECT_EQ(engine.rule_providers()["r"]["ruleCount"], 1);
    EXPECT_EQ(route_md(engine, md_host("y.x.test")).out->name(), "REJECT");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(slow_rules.requests.load(), 1);
}

}  // namespace
