// Rule types beyond the plain indexed kinds: logic rules, SUB-RULE, regex and wildcard domains,
// IP-SUFFIX, process path, inbound port, network, PASS; what is skipped instead of refused; the
// geosite reader.
#include "adapter/outbound.hpp"
#include "rules/rule_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace clash::rules {
namespace {

using asio::ip::make_address;

struct Md {
    std::string host, dst;
    std::uint16_t port = 443;
    Network net = Network::Tcp;
    std::uint16_t in_port = 7890;
    std::string process, path;
    std::string src = "192.168.1.20";
};

Metadata md_of(const Md &m) {
    Metadata md;
    md.host = m.host;
    if (!m.dst.empty()) md.dst_ip = make_address(m.dst);
    md.dst_port = m.port;
    md.network = m.net;
    md.in_port = m.in_port;
    md.process = m.process;
    md.process_path = m.path;
    md.src_ip = make_address(m.src);
    md.src_port = 50000;
    return md;
}

std::vector<Rule> parse_all(const std::vector<std::string> &lines) {
    std::vector<Rule> out;
    for (const auto &l : lines) out.push_back(parse_rule(l));
    return out;
}

// The policy the engine picks for `md` when everything it could ask for is known.
std::string policy_of(const RuleEngine &e, const Metadata &md) {
    auto r = e.match(md, true, true);
    return r.decided ? r.decided->policy : "(none)";
}

struct Case {
    const char *name;
    Md md;
    const char *policy;
};

TEST(RuleTypes, EachNewKindMatchesWhatItNamesAndNothingElse) {
    RuleEngine e(parse_all({
                     "DOMAIN-REGEX,^api[0-9]+\\.example\\.com$,Regex",
                     "DOMAIN-WILDCARD,*.cdn-?.example.org,Wild",
                     "IP-SUFFIX,0.0.0.77/8,Suffix4",
                     "IP-SUFFIX,::abcd/16,Suffix6",
                     "PROCESS-PATH,/usr/bin/wget,Path",
                     "IN-PORT,7891/8000-8001,InPort",
                     "NETWORK,udp,Udp",
                     "MATCH,Final",
                 }),
                 {}, nullptr);
    const std::vector<Case> cases = {
        {"regex hit", {.host = "api12.example.com"}, "Regex"},
        {"regex is case-blind on the host", {.host = "API3.Example.COM."}, "Regex"},
        {"regex anchored: longer host misses", {.host = "api1.example.com.evil"}, "Final"},
        {"wildcard: '*' spans labels, '?' one char", {.host = "a.b.cdn-x.example.org"}, "Wild"},
        {"wildcard: '?' is exactly one", {.host = "a.cdn-xy.example.org"}, "Final"},
        {"ip suffix v4: last 8 bits", {.dst = "10.9.8.77"}, "Suffix4"},
        {"ip suffix v4: other last byte", {.dst = "10.9.8.78"}, "Final"},
        {"ip suffix v4 through a mapped v6", {.dst = "::ffff:1.2.3.77"}, "Suffix4"},
        {"ip suffix v6: last 16 bits", {.dst = "2001:db8::1:abcd"}, "Suffix6"},
        {"process path", {.host = "x.test", .process = "wget", .path = "/usr/bin/wget"}, "Path"},
        {"process name alone is not the path", {.host = "x.test", .process = "wget"}, "Final"},
        {"inbound port in range", {.host = "x.test", .in_port = 8001}, "InPort"},
        {"inbound port listed", {.host = "x.test", .in_port = 7891}, "InPort"},
        {"udp", {.host = "x.test", .net = Network::Udp}, "Udp"},
        {"tcp is not udp", {.host = "x.test"}, "Final"},
    };
    for (const auto &c : cases) EXPECT_EQ(policy_of(e, md_of(c.md)), c.policy) << c.name;
}

TEST(RuleTypes, LogicRulesKeepFirstMatchOrderWithIndexedRules) {
    RuleEngine e(parse_all({
                     "DOMAIN,first.test,First",                                  // 0
                     "AND,((NETWORK,udp),(DST-PORT,443)),Quic",                  // 1: keyed by port
                     "AND,((DOMAIN-SUFFIX,first.test),(NETWORK,tcp)),Shadowed",  // 2: 0 wins first
                     "OR,((DOMAIN,a.test),(DOMAIN-SUFFIX,b.test)),Either",       // 3: keyed by both
                     "NOT,((DOMAIN-SUFFIX,inside.test)),Outside",                // 4: unkeyed
                     "DOMAIN-SUFFIX,inside.test,Inside",                         // 5
                     "AND,((OR,((DOMAIN-KEYWORD,deep),(DST-PORT,22))),(NOT,((NETWORK,udp)))),Nested",  // 6
                 }),
                 {}, nullptr);
    const std::vector<Case> cases = {
        {"indexed rule before the logic rules", {.host = "first.test"}, "First"},
        {"quic: udp to 443", {.host = "inside.test", .net = Network::Udp}, "Quic"},
        {"not quic: tcp to 443 falls to NOT", {.host = "other.test"}, "Outside"},
        {"OR, first operand", {.host = "a.test"}, "Either"},
        {"OR, second operand (a subdomain)", {.host = "x.b.test"}, "Either"},
        {"NOT fails, next rule decides", {.host = "x.inside.test"}, "Inside"},
    };
    for (const auto &c : cases) EXPECT_EQ(policy_of(e, md_of(c.md)), c.policy) << c.name;

    // Nested operands: with NOT above them nothing reaches 6 on a host outside inside.test, so
    // check the nested rule alone.
    RuleEngine nested(
        parse_all({"AND,((OR,((DOMAIN-KEYWORD,deep),(DST-PORT,22))),(NOT,((NETWORK,udp)))),Nested", "MATCH,Final"}), {},
        nullptr);
    const std::vector<Case> nested_cases = {
        {"keyword operand", {.host = "a.deep.test"}, "Nested"},
        {"port operand", {.host = "x.test", .port = 22}, "Nested"},
        {"udp refused by NOT", {.host = "a.deep.test", .net = Network::Udp}, "Final"},
        {"neither operand", {.host = "x.test"}, "Final"},
    };
    for (const auto &c : nested_cases) EXPECT_EQ(policy_of(nested, md_of(c.md)), c.policy) << c.name;
}

TEST(RuleTypes, LogicRulesAskForTheIpOnlyWhenItCouldDecide) {
    RuleEngine e(parse_all({
                     "AND,((DOMAIN-SUFFIX,corp.test),(IP-CIDR,10.0.0.0/8)),Office",   // 0
                     "AND,((DOMAIN,nr.test),(IP-CIDR,10.0.0.0/8,no-resolve)),Never",  // 1
                     "DOMAIN-SUFFIX,test,Tail",                                       // 2
                 }),
                 {}, nullptr);
    auto r = e.match(md_of({.host = "x.corp.test"}), false, true);
    EXPECT_TRUE(r.need_ip);
    EXPECT_EQ(r.index, 0u);
    // Another domain: the AND cannot hold, so no lookup.
    r = e.match(md_of({.host = "elsewhere.test"}), false, true);
    EXPECT_FALSE(r.need_ip);
    EXPECT_EQ(r.index, 2u);
    // Resolved inside the range: the AND holds.
    EXPECT_EQ(policy_of(e, md_of({.host = "x.corp.test", .dst = "10.1.2.3"})), "Office");
    // no-resolve inside an operand: a looked-up address is not seen, a given one is.
    EXPECT_EQ(policy_of(e, md_of({.host = "nr.test", .dst = "10.1.2.3"})), "Tail");
    EXPECT_EQ(e.match(md_of({.host = "nr.test", .dst = "10.1.2.3"}), false, true).decided->policy, "Never");
    EXPECT_TRUE(e.wants_ip());
}

TEST(RuleTypes, NoResolveRulesIgnoreALookedUpAddress) {
    // 1 makes the router resolve; 0 must then not match the resolved address of a name.
    RuleEngine e(parse_all({"IP-CIDR,127.0.0.0/8,Loop,no-resolve", "GEOIP,ZZ,Geo", "IP-SUFFIX,0.0.0.1/8,Sfx,no-resolve",
                            "MATCH,Final"}),
                 {}, nullptr);
    EXPECT_TRUE(e.match(md_of({.host = "localhost"}), false, true).need_ip);
    EXPECT_EQ(policy_of(e, md_of({.host = "localhost", .dst = "127.0.0.1"})), "Final");
    // The client gave the address: no-resolve rules see it.
    EXPECT_EQ(policy_of(e, md_of({.dst = "127.0.0.1"})), "Loop");
    EXPECT_EQ(policy_of(e, md_of({.dst = "10.0.0.1"})), "Sfx");
}

TEST(RuleTypes, SubRulesDecideOrHandBackAndPassStepsAside) {
    auto src = std::make_shared<RuleSources>();
    src->sub_rules["web"] = parse_all({"DOMAIN-SUFFIX,skip.test,PASS", "DST-PORT,443,Tls", "DOMAIN,plain.test,Plain"});
    src->sub_rules["outer"] = parse_all({"SUB-RULE,(DOMAIN-KEYWORD,inner),web", "MATCH,OuterFinal"});
    RuleEngine e(parse_all({
                     "DOMAIN,pass.test,PASS",                                           // 0: steps aside at the top
                     "SUB-RULE,(NETWORK,tcp),web",                                      // 1
                     "SUB-RULE,(AND,((NETWORK,udp),(DOMAIN-SUFFIX,nest.test))),outer",  // 2
                     "MATCH,Final",                                                     // 3
                 }),
                 {}, nullptr, src);
    const std::vector<Case> cases = {
        {"top-level PASS changes nothing", {.host = "pass.test", .port = 80, .net = Network::Udp}, "Final"},
        {"sub list decides", {.host = "a.test"}, "Tls"},
        {"second entry of the list", {.host = "plain.test", .port = 80}, "Plain"},
        {"nothing in the list: main rules go on", {.host = "z.test", .port = 80}, "Final"},
        {"PASS leaves the list", {.host = "x.skip.test"}, "Final"},
        {"condition false: list not consulted", {.host = "a.test", .net = Network::Udp}, "Final"},
        {"lists nest", {.host = "inner.nest.test", .net = Network::Udp}, "Tls"},
        {"nested list's own MATCH", {.host = "x.nest.test", .port = 80, .net = Network::Udp}, "OuterFinal"},
    };
    for (const auto &c : cases) EXPECT_EQ(policy_of(e, md_of(c.md)), c.policy) << c.name;
    // The decision names the SUB-RULE line, the policy its list's entry.
    auto r = e.match(md_of({.host = "a.test"}), true, true);
    EXPECT_EQ(r.index, 1u);
    EXPECT_EQ(type_name(e.rules()[r.index].type), "SubRules");

    auto loop = std::make_shared<RuleSources>();
    loop->sub_rules["a"] = parse_all({"SUB-RULE,(NETWORK,tcp),b"});
    loop->sub_rules["b"] = parse_all({"SUB-RULE,(NETWORK,tcp),a"});
    EXPECT_THROW(RuleEngine(parse_all({"SUB-RULE,(NETWORK,tcp),a"}), {}, nullptr, loop), ConfigError);
    EXPECT_THROW(RuleEngine(parse_all({"SUB-RULE,(NETWORK,tcp),ghost"}), {}, nullptr, src), ConfigError);
}

TEST(RuleTypes, LogicEntriesOfAClassicalSetCountAsTheRuleSet) {
    std::map<std::string, RuleSet> providers = {
        {"mix",
         parse_rule_set("payload:\n  - AND,((DOMAIN-SUFFIX,game.test),(NETWORK,udp))\n  - DOMAIN-REGEX,^ads?\\.\n"
                        "  - USER-AGENT,Foo*\n",
                        Behavior::Classical)}};
    EXPECT_EQ(providers["mix"].entries.size(), 2u);
    ASSERT_EQ(providers["mix"].rejected, std::vector<std::string>{"USER-AGENT,Foo*"});
    EXPECT_NE(providers["mix"].rejected_why[0].find("User-Agent"), std::string::npos)
        << providers["mix"].rejected_why[0];
    RuleEngine e(parse_all({"RULE-SET,mix,Set", "MATCH,Final"}), providers, nullptr);
    EXPECT_EQ(policy_of(e, md_of({.host = "x.game.test", .net = Network::Udp})), "Set");
    EXPECT_EQ(policy_of(e, md_of({.host = "x.game.test"})), "Final");
    EXPECT_EQ(policy_of(e, md_of({.host = "ad.example"})), "Set");
}

TEST(RuleParse, LinesOfOtherTypesAreSkippedNamingTheLine) {
    const char *lines[] = {
        "URL-REGEX,^https://x,REJECT",
        "USER-AGENT,curl*,DIRECT",
        "SCRIPT,quic,REJECT",
        "IP-ASN,13335,DIRECT",
        "SRC-GEOIP,cn,DIRECT",
        "NO-SUCH-TYPE,x,DIRECT",
        "AND,((URL-REGEX,x),(NETWORK,tcp)),DIRECT",
    };
    for (const char *l : lines) {
        try {
            parse_rule(l);
            ADD_FAILURE() << "accepted: " << l;
        } catch (const UnsupportedRule &e) {
            EXPECT_NE(std::string(e.what()).find(l), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("skipped"), std::string::npos) << e.what();
        }
    }
    // Malformed lines of known types still refuse.
    for (const char *bad : {"AND,(DOMAIN,a.com),P", "AND,((DOMAIN,a.com),P", "NOT,((DOMAIN,a),(DOMAIN,b)),P",
                            "NETWORK,icmp,P", "DOMAIN-REGEX,(unclosed,P", "SUB-RULE,(NETWORK,tcp)",
                            "AND,((DOMAIN,a.com)(NETWORK,tcp)),P", "IP-SUFFIX,1.2.3.4,P"})
        EXPECT_THROW(parse_rule(bad), ConfigError) << bad;
    // Deep nesting stops at a bound instead of the stack.
    std::string deep = "DOMAIN,a.com";
    for (int i = 0; i < 100; ++i) deep = "NOT,((" + deep + "))";
    EXPECT_THROW(parse_rule(deep + ",P"), ConfigError);
}

TEST(RuleTypes, HostilePatternsStayLinearOrAreRefused) {
    // A pattern that backtracks exponentially elsewhere: RE2 answers at once.
    RuleEngine e(parse_all({"DOMAIN-REGEX,^(a+)+$,Evil", "DOMAIN-REGEX,(x+x+)+y,Evil2", "MATCH,Final"}), {}, nullptr);
    std::string host(200, 'a');
    host += "!";
    EXPECT_EQ(policy_of(e, md_of({.host = host})), "Final");
    EXPECT_EQ(policy_of(e, md_of({.host = std::string(250, 'x')})), "Final");
    EXPECT_EQ(policy_of(e, md_of({.host = std::string(200, 'a')})), "Evil");
    // A program too large to build is a bad regex, not a heap that grows without bound.
    EXPECT_THROW(parse_rule("DOMAIN-REGEX,((a{100}){100}){100},P"), ConfigError);
}

// ------------------------------------------------------------------------------------------------
// geosite.dat

std::string varint(std::uint64_t v) {
    std::string out;
    do {
        unsigned char b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
    return out;
}
std::string field(int number, const std::string &bytes) {
    return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(bytes.size()) + bytes;
}
std::string field_varint(int number, std::uint64_t v) {
    return varint(static_cast<std::uint64_t>(number) << 3) + varint(v);
}
std::string domain(int type, const std::string &value, const std::vector<std::string> &attrs = {}) {
    std::string d = field_varint(1, static_cast<std::uint64_t>(type)) + field(2, value);
    for (auto &a : attrs) d += field(3, field(1, a) + field_varint(2, 1));
    return d;
}
std::string site(const std::string &code, const std::vector<std::string> &domains) {
    std::string s = field(1, code);
    for (auto &d : domains) s += field(2, d);
    return field(1, s);
}

TEST(GeoSite, ReadsTheCategoriesAskedForWithTheirDomainKinds) {
    const std::string dat =
        site("GOOGLE", {domain(2, "google.com"), domain(3, "www.gstatic.com"), domain(0, "googleapis"),
                        domain(1, "^g[0-9]\\.test$"), domain(2, "ads.google.com", {"ads"})}) +
        field_varint(7, 42) +  // an unknown top-level field is skipped
        site("CN", {domain(2, "cn")});
    auto sets = read_geosite(dat, {"google", "google@ads", "missing"});
    ASSERT_EQ(sets.count("google"), 1u);
    EXPECT_EQ(
        sets["google"].entries,
        (std::vector<std::string>{"DOMAIN-SUFFIX,google.com", "DOMAIN,www.gstatic.com", "DOMAIN-KEYWORD,googleapis",
                                  "DOMAIN-REGEX,^g[0-9]\\.test$", "DOMAIN-SUFFIX,ads.google.com"}));
    EXPECT_EQ(sets["google@ads"].entries, std::vector<std::string>{"DOMAIN-SUFFIX,ads.google.com"});
    EXPECT_EQ(sets.count("missing"), 0u);
    EXPECT_EQ(sets.count("cn"), 0u);  // not asked for

    auto src = std::make_shared<RuleSources>();
    src->geosite = sets;
    RuleEngine e(parse_all({"GEOSITE,google,G", "MATCH,Final"}), {}, nullptr, src);
    const std::vector<Case> cases = {
        {"suffix", {.host = "mail.google.com"}, "G"},
        {"full", {.host = "www.gstatic.com"}, "G"},
        {"full is exact", {.host = "x.www.gstatic.com"}, "Final"},
        {"keyword", {.host = "x.googleapis.net"}, "G"},
        {"regex", {.host = "g7.test"}, "G"},
        {"other", {.host = "example.com"}, "Final"},
    };
    for (const auto &c : cases) EXPECT_EQ(policy_of(e, md_of(c.md)), c.policy) << c.name;
    EXPECT_THROW(RuleEngine(parse_all({"GEOSITE,nope,G"}), {}, nullptr, src), ConfigError);
}

TEST(GeoSite, MalformedFilesAreErrorsNotCrashes) {
    const std::string good = site("CN", {domain(2, "cn")});
    std::vector<std::string> bad = {
        good.substr(0, good.size() - 1),             // truncated
        std::string("\x0a\xff\xff\xff\xff\x0f", 6),  // length past the end
        std::string(11, '\xff'),                     // varint without end
        std::string("\x0b"),                         // wire type 3
    };
    for (auto &b : bad) EXPECT_THROW(read_geosite(b, {"cn"}), ConfigError) << b.size();
    EXPECT_NO_THROW(read_geosite("", {"cn"}));
}

}  // namespace
}  // namespace clash::rules
