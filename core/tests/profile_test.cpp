// Profile loading: settings, skipped proxies, GLOBAL, and errors that say what and where.
#include "engine/profile.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

using namespace clash;

namespace {
std::shared_ptr<Profile> load(const std::string &yaml, const std::string &home = ".") {
    return parse_profile(yaml, home, std::make_shared<DelayHistory>());
}
std::string error_of(const std::string &yaml, const std::string &home = ".") {
    try {
        load(yaml, home);
    } catch (const ConfigError &e) { return e.what(); }
    return "(no error)";
}
const char *kBase = R"(
port: 7890
socks-port: 7891
mixed-port: 7892
allow-lan: true
bind-address: 127.0.0.1
mode: Global
log-level: debug
ipv6: true
authentication: ["u:p"]
secret: s
external-controller: 127.0.0.1:9090
some-unknown-key: {a: 1}
proxies:
  - {name: h1, type: http, server: 127.0.0.1, port: 3128, username: a, password: b}
  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: odd, type: wireguard, server: 1.1.1.1, port: 1}
proxy-groups:
  - {name: Auto, type: url-test, proxies: [h1, Sel], url: "http://x/", interval: 60, tolerance: 20}
  - {name: Sel, type: select, proxies: [s1, h1, odd]}
  - {name: Gone, type: select, proxies: [odd]}
  - {name: Chain, type: relay, proxies: [h1, s1]}
  - {name: LB, type: load-balance, proxies: [h1, s1], url: "http://x/", interval: 60, strategy: round-robin}
rules:
  - DOMAIN-SUFFIX,example.com,Auto
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - MATCH,Sel
)";
}  // namespace

TEST(Profile, ReadsSettingsGroupsAndRules) {
    auto p = load(kBase);
    auto &g = p->general;
    EXPECT_EQ(g.port, 7890);
    EXPECT_EQ(g.socks_port, 7891);
    EXPECT_EQ(g.mixed_port, 7892);
    EXPECT_TRUE(g.allow_lan);
    EXPECT_EQ(g.bind_address, "127.0.0.1");
    EXPECT_EQ(g.mode, "global");  // any case in, lower case out
    EXPECT_EQ(g.log_level, "debug");
    EXPECT_TRUE(g.ipv6);
    EXPECT_EQ(g.authentication, std::vector<std::string>{"u:p"});
    EXPECT_EQ(g.secret, "s");
    EXPECT_EQ(g.external_controller, "127.0.0.1:9090");
    ASSERT_EQ(p->rules.size(), 3u);
    EXPECT_TRUE(p->rules[1].no_resolve);

    // The unsupported proxy is gone, from the proxies and from the groups.
    EXPECT_EQ(p->by_name.count("odd"), 0u);
    auto sel = std::dynamic_pointer_cast<Group>(p->by_name.at("Sel"));
    ASSERT_TRUE(sel);
    ASSERT_EQ(sel->members().size(), 2u);
    EXPECT_EQ(sel->members()[0]->name(), "s1");
    // A group left empty rejects: its traffic was meant for a proxy, never for a direct line.
    auto gone = std::dynamic_pointer_cast<Group>(p->by_name.at("Gone"));
    ASSERT_EQ(gone->members().size(), 1u);
    EXPECT_EQ(gone->members()[0]->name(), "REJECT");
    // A group may name a group defined below it.
    auto autog = std::dynamic_pointer_cast<Group>(p->by_name.at("Auto"));
    EXPECT_EQ(autog->type(), "URLTest");
    EXPECT_EQ(autog->members()[1].get(), sel.get());
    EXPECT_EQ(p->by_name.at("Chain")->type(), "Relay");
    EXPECT_EQ(p->by_name.at("LB")->type(), "LoadBalance");
    EXPECT_EQ(p->by_name.at("h1")->type(), "Http");
    EXPECT_EQ(p->by_name.at("s1")->type(), "Socks5");

    // GLOBAL holds DIRECT, REJECT and every proxy and group, in profile order.
    auto global = std::dynamic_pointer_cast<Group>(p->by_name.at("GLOBAL"));
    ASSERT_TRUE(global);
    EXPECT_EQ(global->type(), "Selector");
    std::vector<std::string> names;
    for (auto &m : global->members()) names.push_back(m->name());
    EXPECT_EQ(names, (std::vector<std::string>{"DIRECT", "REJECT", "h1", "s1", "Auto", "Sel", "Gone", "Chain", "LB"}));
    EXPECT_FALSE(p->notes.empty());
}

TEST(Profile, ErrorsSayWhatAndWhere) {
    struct Case {
        std::string yaml, expect;
    } cases[] = {
        {"rules: [\"DOMAIN,a.com,Nope\"]", "rules[0] 'DOMAIN,a.com,Nope': policy 'Nope' not found"},
        {"rules: [\"MATCH,DIRECT\", \"IP-CIDR,banana,DIRECT\"]",
         "rules[1] 'IP-CIDR,banana,DIRECT': rule 'IP-CIDR,banana,DIRECT': bad CIDR"},
        {"proxy-groups: [{name: G, type: select, proxies: [ghost]}]", "proxy-groups[0] 'G': member 'ghost' not found"},
        {"proxy-groups: [{name: G, type: select}]", "proxy-groups[0] 'G': missing 'proxies'"},
        {"proxy-groups: [{name: G, type: url-test, proxies: [DIRECT]}]", "proxy-groups[0] 'G': missing 'url'"},
        {"proxy-groups: [{name: G, type: bogus, proxies: [DIRECT]}]", "unknown group type 'bogus'"},
        {"proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]}]", "loop"},
        {"proxies: [{name: h, type: http, port: 1}]", "proxies[0] 'h': missing 'server'"},
        {"proxies: [{name: h, type: socks5, server: x, port: 70000}]", "proxies[0] 'h': missing or invalid 'port'"},
        {"proxies: [{type: http, server: x, port: 1}]", "proxies[0]: missing 'name'"},
        {"proxies: [{name: h, type: http, server: x, port: 1}, {name: h, type: http, server: y, port: 2}]",
         "used twice"},
        {"mode: sideways", "invalid mode 'sideways'"},
        {"port: 99999", "'port' is not a port"},
        {"rules: [\"RULE-SET,missing,DIRECT\"]", "rule provider 'missing' not found"},
        {"rule-providers: {r: {type: file, behavior: domain, path: ../../etc/passwd}}", "outside the home directory"},
        {"rule-providers: {r: {type: ftp, behavior: domain}}", "rule-providers 'r': unknown type 'ftp'"},
        {"proxies: [ {name: a", "YAML"},
        {"- just\n- a list", "not a YAML mapping"},
        // Rules give their line, read directly or (the comment sends them there) by yaml-cpp; the rest
        // of a directly read document keeps its line numbers, and a syntax error in it is yaml-cpp's
        // own message on the whole document.
        {"port: 1\nrules:\n  - MATCH,DIRECT\n  - DOMAIN,a.com,Nope\n",
         "line 4: rules[1] 'DOMAIN,a.com,Nope': policy 'Nope' not found"},
        {"rules:\n  - MATCH,DIRECT # all\n  - DOMAIN,,DIRECT\n", "line 3: rules[1] 'DOMAIN,,DIRECT'"},
        {"rules:\n  - MATCH,DIRECT\n  - MATCH,REJECT\nport: [1]\n", "'port' has a wrong type (line 4)"},
        {"rules:\n  - MATCH,DIRECT\nproxies: [ {name: a\n", "error at line 4"},
    };
    for (auto &c : cases) {
        auto err = error_of(c.yaml);
        EXPECT_NE(err.find(c.expect), std::string::npos) << "yaml: " << c.yaml << "\nerror: " << err;
    }
}

TEST(Profile, FileRuleProviderReadFromHome) {
    auto home = testutil::temp_dir("prov");
    std::filesystem::create_directories(home / "rs");
    testutil::write_file(home / "rs" / "ads.yaml", "payload:\n  - '+.ads.test'\n  - 'x.test'\n");
    auto p = load(
        "rule-providers:\n  ads: {type: file, behavior: domain, path: rs/ads.yaml}\n"
        "rules: [\"RULE-SET,ads,REJECT\", \"MATCH,DIRECT\"]\n",
        home.string());
    ASSERT_EQ(p->provider_sets.count("ads"), 1u);
    EXPECT_EQ(p->provider_sets["ads"].entries.size(), 2u);
    EXPECT_NE(error_of("rule-providers:\n  ads: {type: file, behavior: domain, path: rs/none.yaml}\n", home.string())
                  .find("cannot read"),
              std::string::npos);
    std::filesystem::remove_all(home);
}

// The direct reader of the `rules:` block must give exactly what yaml-cpp gives, or step aside.
TEST(Profile, PlainRulesReaderAgreesWithYamlCppOrFallsBack) {
    struct Case {
        const char *name;
        std::string yaml;
        bool fast;
    } cases[] = {
        {"two-space indent", "port: 1\nrules:\n  - DOMAIN,a.com,DIRECT\n  - MATCH,DIRECT\n", true},
        {"items at column 0, rules not last", "rules:\n- DOMAIN,a.com,DIRECT\n- MATCH,DIRECT\nmode: global\n", true},
        {"four-space indent, keys after", "rules:\n    - DOMAIN,a.com,DIRECT\nproxies: []\nmode: global\n", true},
        {"simply quoted items", "rules:\n  - 'DOMAIN,a.com,DIRECT'\n  - \"MATCH,DIRECT\"\n", true},
        {"comments and blank lines",
         "rules:\n  # ads\n  - DOMAIN,a.com,REJECT\n\n# rest\n  - MATCH,DIRECT\n# end\nmode: direct\n", true},
        {"CRLF and trailing spaces",
         "port: 1\r\nrules:\r\n  - DOMAIN,a.com,DIRECT   \r\n  - MATCH,DIRECT\r\nmode: global\r\n", true},
        {"IPv6 colons", "rules:\n  - IP-CIDR6,2001:db8::/32,DIRECT,no-resolve\n  - MATCH,DIRECT\n", true},
        {"no final line break", "mode: global\nrules:\n  - MATCH,DIRECT", true},
        {"empty list before a key", "rules:\nmode: global\n", true},
        {"only rules", "rules:\n  - MATCH,DIRECT\n", true},
        {"comment after an item", "rules:\n  - DOMAIN,a.com,DIRECT # note\n  - MATCH,DIRECT\n", false},
        {"flow sequence", "rules: ['DOMAIN,a.com,DIRECT', 'MATCH,DIRECT']\n", false},
        {"double-quoted escape", "rules:\n  - \"DOMAIN,a\\x2ecom,DIRECT\"\n", false},
        {"single-quote escape", "rules:\n  - 'DOMAIN-KEYWORD,it''s,DIRECT'\n", false},
        {"anchor and alias", "rules:\n  - &m MATCH,DIRECT\nx: *m\n", false},
        {"item folded over two lines", "rules:\n  - DOMAIN,a.com,\n    DIRECT\n", false},
        {"uneven indentation", "rules:\n  - DOMAIN,a.com,DIRECT\n    - MATCH,DIRECT\n", false},
        {"tab indentation", "rules:\n\t- MATCH,DIRECT\n", false},
        {"second document", "rules:\n  - MATCH,DIRECT\n---\nport: 1\n", false},
        {"nested list", "rules:\n  - - MATCH,DIRECT\n", false},
        {"null item", "rules:\n  - ~\n", false},
        {"mapping instead of list", "rules:\n  a: b\n", false},
        {"colon and space in an item", "rules:\n  - DOMAIN,a: b,DIRECT\n", false},
        {"rules twice", "rules:\n  - MATCH,DIRECT\nrules:\n  - MATCH,REJECT\n", false},
        {"quoted key", "\"rules\":\n  - MATCH,DIRECT\n", false},
        {"flow collection spanning the key", "x: [1,\nrules:\n]\n", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = read_plain_rules(c.yaml);
        ASSERT_EQ(plain.has_value(), c.fast);
        if (!plain) continue;
        auto ref = YAML::Load(c.yaml);
        std::vector<std::pair<std::string, int>> want, got;
        if (auto rules = ref["rules"]; rules && !rules.IsNull())
            for (auto n : rules) want.emplace_back(n.Scalar(), n.Mark().line + 1);
        for (auto &i : plain->items) got.emplace_back(i.text, i.line);
        EXPECT_EQ(got, want);
        // Everything else reads the same from the blanked document.
        auto rest = YAML::Load(plain->rest);
        ref.remove("rules");
        if (ref.size() == 0) EXPECT_TRUE(rest.IsNull() || rest.size() == 0);
        else EXPECT_EQ(YAML::Dump(rest), YAML::Dump(ref));
        EXPECT_EQ(std::count(plain->rest.begin(), plain->rest.end(), '\n'),
                  std::count(c.yaml.begin(), c.yaml.end(), '\n'))
            << "line breaks are kept";
    }
}

TEST(Profile, DirectlyReadRulesLeaveTheRestToYamlCpp) {
    auto p = load("mode: global\nrules:\n  - DOMAIN,a.com,REJECT\n  - MATCH,DIRECT\nlog-level: error\n");
    ASSERT_EQ(p->rules.size(), 2u);
    EXPECT_EQ(p->rules[0].payload, "a.com");
    EXPECT_EQ(p->rules[1].policy, "DIRECT");
    EXPECT_EQ(p->general.mode, "global");
    EXPECT_EQ(p->general.log_level, "error");
}
