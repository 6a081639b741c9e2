// Rule lines, classical entries, behaviours and rule-set files.
#include "adapter/outbound.hpp"
#include "rules/rule_engine.hpp"

#include <gtest/gtest.h>

namespace clash::rules {
namespace {

struct GoodCase {
    const char *line;
    RuleType type;
    const char *payload;
    const char *policy;
    bool no_resolve;
};

TEST(RuleParse, AcceptsEveryKindAndNormalisesPayloads) {
    const std::vector<GoodCase> cases = {
        {"DOMAIN,WWW.Example.COM,Proxy", RuleType::Domain, "www.example.com", "Proxy", false},
        {"DOMAIN-SUFFIX, google.com. , Proxy", RuleType::DomainSuffix, "google.com", "Proxy", false},
        {"DOMAIN-KEYWORD,GooGle,DIRECT", RuleType::DomainKeyword, "google", "DIRECT", false},
        {"GEOIP,cn,DIRECT", RuleType::GeoIp, "CN", "DIRECT", false},
        {"GEOIP,CN,DIRECT,no-resolve", RuleType::GeoIp, "CN", "DIRECT", true},
        {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", RuleType::IpCidr, "10.0.0.0/8", "DIRECT", true},
        {"IP-CIDR,0.0.0.0/0,DIRECT", RuleType::IpCidr, "0.0.0.0/0", "DIRECT", false},
        {"IP-CIDR6,2001:db8::/32,Proxy", RuleType::IpCidr6, "2001:db8::/32", "Proxy", false},
        {"IP-CIDR6,::ffff:1.2.3.0/120,Proxy", RuleType::IpCidr6, "::ffff:1.2.3.0/120", "Proxy", false},
        {"SRC-IP-CIDR,192.168.1.0/24,DIRECT", RuleType::SrcIpCidr, "192.168.1.0/24", "DIRECT", false},
        {"SRC-PORT,7777,DIRECT", RuleType::SrcPort, "7777", "DIRECT", false},
        {"DST-PORT,80/443/8000-9000,Proxy", RuleType::DstPort, "80/443/8000-9000", "Proxy", false},
        {"DST-PORT,0-65535,Proxy", RuleType::DstPort, "0-65535", "Proxy", false},
        {"PROCESS-NAME,Telegram,Proxy", RuleType::ProcessName, "Telegram", "Proxy", false},
        {"RULE-SET,reject-list,REJECT,no-resolve", RuleType::RuleSet, "reject-list", "REJECT", true},
        {"MATCH,Final", RuleType::Match, "", "Final", false},
        {"FINAL,Final", RuleType::Match, "", "Final", false},
        {"domain-suffix,lower.com,Proxy", RuleType::DomainSuffix, "lower.com", "Proxy", false},
        {"DOMAIN,节点.com,🚀 Proxy", RuleType::Domain, "节点.com", "🚀 Proxy", false},
        {"IP-CIDR,1.0.0.0/8,P,src", RuleType::IpCidr, "1.0.0.0/8", "P", false},
    };
    for (const auto &c : cases) {
        Rule r;
        ASSERT_NO_THROW(r = parse_rule(c.line)) << c.line;
        EXPECT_EQ(r.type, c.type) << c.line;
        EXPECT_EQ(r.payload, c.payload) << c.line;
        EXPECT_EQ(r.policy, c.policy) << c.line;
        EXPECT_EQ(r.no_resolve, c.no_resolve) << c.line;
    }
}

struct BadCase {
    const char *line;
    const char *reason;  // a fragment the message must carry
};

TEST(RuleParse, RejectsMalformedLinesNamingTheRule) {
    const std::vector<BadCase> cases = {
        {",x.com,Proxy", "missing rule type"},
        {"DOMAIN,x.com", "missing policy"},
        {"DOMAIN,x.com,", "missing policy"},
        {"DOMAIN,,Proxy", "missing value"},
        {"DOMAIN,.,Proxy", "empty domain"},
        {"MATCH", "missing policy"},
        {"MATCH,", "missing policy"},
        {"IP-CIDR,10.0.0.0,Proxy", "bad CIDR"},
        {"IP-CIDR,10.0.0.0/33,Proxy", "bad CIDR"},
        {"IP-CIDR,10.0.0/8,Proxy", "bad CIDR"},
        {"IP-CIDR,10.0.0.0/,Proxy", "bad CIDR"},
        {"IP-CIDR,10.0.0.0/8x,Proxy", "bad CIDR"},
        {"IP-CIDR6,2001:db8::/129,Proxy", "bad CIDR"},
        {"SRC-IP-CIDR,example.com/8,Proxy", "bad CIDR"},
        {"DST-PORT,65536,Proxy", "bad port"},
        {"DST-PORT,http,Proxy", "bad port"},
        {"DST-PORT,9000-8000,Proxy", "bad port"},
        {"SRC-PORT,80//443,Proxy", "bad port"},
        {"SRC-PORT,-1,Proxy", "bad port"},
        {"DST-PORT,80-,Proxy", "bad port"},
    };
    for (const auto &c : cases) {
        try {
            parse_rule(c.line);
            ADD_FAILURE() << "accepted: " << c.line;
        } catch (const ConfigError &e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find(c.reason), std::string::npos) << c.line << " -> " << msg;
            EXPECT_NE(msg.find(c.line), std::string::npos) << "message does not name the rule: " << msg;
        }
    }
}

TEST(RuleParse, ClassicalEntriesHaveNoPolicy) {
    auto r = parse_rule_entry("IP-CIDR,10.0.0.0/8,no-resolve");
    EXPECT_EQ(r.type, RuleType::IpCidr);
    EXPECT_EQ(r.payload, "10.0.0.0/8");
    EXPECT_TRUE(r.no_resolve);
    EXPECT_TRUE(r.policy.empty());
    r = parse_rule_entry("DOMAIN-SUFFIX,Google.com");
    EXPECT_EQ(r.payload, "google.com");
    for (const char *bad : {"MATCH", "RULE-SET,other", "IP-CIDR,banana", "DOMAIN", "SUB-RULE,(NETWORK,tcp)"})
        EXPECT_THROW(parse_rule_entry(bad), ConfigError) << bad;
    EXPECT_THROW(parse_rule_entry("UNKNOWN,x"), UnsupportedRule);
}

TEST(RuleParse, TypeNamesAreClashs) {
    const std::vector<std::pair<RuleType, std::string_view>> cases = {{RuleType::Domain, "Domain"},
                                                                      {RuleType::DomainSuffix, "DomainSuffix"},
                                                                      {RuleType::DomainKeyword, "DomainKeyword"},
                                                                      {RuleType::GeoIp, "GeoIP"},
                                                                      {RuleType::IpCidr, "IPCIDR"},
                                                                      {RuleType::SrcIpCidr, "SrcIPCIDR"},
                                                                      {RuleType::SrcPort, "SrcPort"},
                                                                      {RuleType::DstPort, "DstPort"},
                                                                      {RuleType::ProcessName, "ProcessName"},
                                                                      {RuleType::RuleSet, "RuleSet"},
                                                                      {RuleType::Match, "Match"}};
    for (auto [type, name] : cases) EXPECT_EQ(type_name(type), name);
}

TEST(RuleParse, Behaviours) {
    EXPECT_EQ(parse_behavior("domain"), Behavior::Domain);
    EXPECT_EQ(parse_behavior("ipcidr"), Behavior::IpCidr);
    EXPECT_EQ(parse_behavior("Classical"), Behavior::Classical);
    EXPECT_THROW(parse_behavior("domains"), ConfigError);
    EXPECT_THROW(parse_behavior(""), ConfigError);
}

struct SetCase {
    const char *name;
    const char *text;
    Behavior behavior;
    std::vector<std::string> entries;
    std::vector<std::string> rejected;
};

TEST(RuleSetParse, YamlAndTextForms) {
    const std::vector<SetCase> cases = {
        {"yaml domain list",
         "payload:\n  - '.blogger.com'\n  - '*.*.microsoft.com'\n  - \"books.itunes.apple.com\"\n",
         Behavior::Domain,
         {".blogger.com", "*.*.microsoft.com", "books.itunes.apple.com"},
         {}},
        {"yaml with comments and document marker",
         "# header\n---\npayload:\n  # a comment\n  - 1.2.3.0/24\n  - "
         "'2001:db8::/32'\n",
         Behavior::IpCidr,
         {"1.2.3.0/24", "2001:db8::/32"},
         {}},
        {"yaml flow list", "payload: ['+.a.com', 'b.com']", Behavior::Domain, {"+.a.com", "b.com"}, {}},
        {"yaml empty payload", "payload:\n", Behavior::Domain, {}, {}},
        {"text with comments, CRLF and blanks",
         "# list\r\n+.a.com\r\n\r\n  b.com  \r\n#c.com\r\n",
         Behavior::Domain,
         {"+.a.com", "b.com"},
         {}},
        {"text classical",
         "DOMAIN-SUFFIX,google.com\nIP-CIDR,127.0.0.0/8,no-resolve\nGEOIP,CN\nDST-PORT,80\n",
         Behavior::Classical,
         {"DOMAIN-SUFFIX,google.com", "IP-CIDR,127.0.0.0/8,no-resolve", "GEOIP,CN", "DST-PORT,80"},
         {}},
        {"bad entries set aside",
         "payload:\n  - DOMAIN,ok.com\n  - URL-REGEX,^x$\n  - MATCH\n  - IP-CIDR,300.1.1.1/8\n",
         Behavior::Classical,
         {"DOMAIN,ok.com"},
         {"URL-REGEX,^x$", "MATCH", "IP-CIDR,300.1.1.1/8"}},
        {"bad CIDRs set aside",
         "10.0.0.0/8\nnot-an-ip\n10.0.0.0/40\n::1\n",
         Behavior::IpCidr,
         {"10.0.0.0/8", "::1"},
         {"not-an-ip", "10.0.0.0/40"}},
        {"no trailing newline", "a.com\nb.com", Behavior::Domain, {"a.com", "b.com"}, {}},
        {"empty text", "", Behavior::Domain, {}, {}},
    };
    for (const auto &c : cases) {
        RuleSet set;
        ASSERT_NO_THROW(set = parse_rule_set(c.text, c.behavior)) << c.name;
        EXPECT_EQ(set.behavior, c.behavior) << c.name;
        EXPECT_EQ(set.entries, c.entries) << c.name;
        EXPECT_EQ(set.rejected, c.rejected) << c.name;
    }
}

TEST(RuleSetParse, CommonLayoutReadsLikeYamlCpp) {
    // The same documents with an extra top-level key, which only yaml-cpp reads, must give the same
    // sets: the direct reading of the common layout may not drift from YAML.
    const std::vector<std::pair<const char *, Behavior>> cases = {
        {"payload:\n  - '+.a.com'\n  - \"b.com\"\n  - c.com\n", Behavior::Domain},
        {"# c\n---\npayload:\n- a.com\n- 'b.com'   \n\n  # inner comment\n- c.com\n", Behavior::Domain},
        {"payload:\r\n  - 10.0.0.0/8\r\n  - '2001:db8::/32'\r\n  - 2001:db9::/32\r\n", Behavior::IpCidr},
        {"payload:\n  - DOMAIN-SUFFIX,x.com\n  - IP-CIDR,1.0.0.0/8,no-resolve\n  - 'DOMAIN,a#b.com'\n",
         Behavior::Classical},
        {"payload:\n  - a.com # trailing comment\n  - b.com\n", Behavior::Domain},
        {"payload:\n  - 'it''s.com'\n  - \"esc\\x41pe.com\"\n", Behavior::Domain},
        {"payload:\n  - a.com\n  -   b.com\n  - c.com\n    d.com\n", Behavior::Domain},
        {"payload:\n  - ~\n  - \n  - a.com\n", Behavior::Domain},
        {"payload:\n  - [a.com]\n  - b.com\n", Behavior::Domain},
        {"payload:\n", Behavior::Domain},
    };
    for (const auto &[text, behavior] : cases) {
        auto direct = parse_rule_set(text, behavior);
        auto via_yaml = parse_rule_set(std::string(text) + "extra: 1\n", behavior);
        EXPECT_EQ(direct.entries, via_yaml.entries) << text;
        EXPECT_EQ(direct.rejected.size(), via_yaml.rejected.size()) << text;
    }
    // Spot checks that the layouts mean what YAML says.
    EXPECT_EQ(parse_rule_set(cases[4].first, Behavior::Domain).entries, (std::vector<std::string>{"a.com", "b.com"}));
    EXPECT_EQ(parse_rule_set(cases[5].first, Behavior::Domain).entries,
              (std::vector<std::string>{"it's.com", "escApe.com"}));
    EXPECT_EQ(parse_rule_set(cases[6].first, Behavior::Domain).entries,
              (std::vector<std::string>{"a.com", "b.com", "c.com d.com"}));
}

TEST(RuleSetParse, BrokenYamlIsAConfigError) {
    for (const char *text : {"payload: [a.com, b.com\n", "payload:\n  key: value\n", "payload: \"x\n"}) {
        EXPECT_THROW(parse_rule_set(text, Behavior::Domain), ConfigError) << text;
    }
}

}  // namespace
}  // namespace clash::rules
