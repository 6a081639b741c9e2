// The indexed matcher against a straightforward linear matcher written here, plus focused tables
// for ordering across kinds, the need_ip / need_process protocol and rule-set behaviours.
#include "adapter/outbound.hpp"
#include "net/ip_literal.hpp"
#include "rules/rule_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

namespace clash::rules {
namespace {

using asio::ip::make_address;

// ------------------------------------------------------------------------------------------------
// The reference: rule by rule, first match wins, no indexes.

std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string norm_host(std::string h) {
    h = lower(h);
    if (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

std::vector<std::string> labels_of(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '.') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

using clash::net::unmapped;

std::vector<unsigned char> bytes_of(const asio::ip::address &a) {
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    auto b = a.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

bool in_cidr(const std::string &cidr, const asio::ip::address &ip) {
    if (ip.is_unspecified()) return false;
    auto slash = cidr.find('/');
    auto net = make_address(cidr.substr(0, slash));
    int bits = slash == std::string::npos ? (net.is_v4() ? 32 : 128) : std::stoi(cidr.substr(slash + 1));
    auto addr = (net.is_v4() && ip.is_v6()) ? unmapped(ip) : ip;
    if (net.is_v4() != addr.is_v4()) return false;
    auto a = bytes_of(net), b = bytes_of(addr);
    for (int i = 0; i < bits; ++i)
        if (((a[i / 8] >> (7 - i % 8)) & 1) != ((b[i / 8] >> (7 - i % 8)) & 1)) return false;
    return true;
}

bool in_ports(const std::string &spec, int port) {
    std::size_t start = 0;
    while (start <= spec.size()) {
        auto end = spec.find('/', start);
        auto part = spec.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto dash = part.find('-');
        int lo = std::stoi(part.substr(0, dash));
        int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
        if (port >= lo && port <= hi) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Clash domain-set entry: "+.x" = x and below, ".x" = strictly below, "*" = exactly one label.
bool domain_entry_matches(std::string entry, const std::string &host) {
    if (host.empty()) return false;
    entry = norm_host(entry);
    bool self = true, below = false;
    if (entry.rfind("+.", 0) == 0) {
        entry = entry.substr(2);
        below = true;
    } else if (entry.rfind('.', 0) == 0) {
        entry = entry.substr(1);
        self = false;
        below = true;
    }
    auto p = labels_of(entry), h = labels_of(host);
    if (h.size() < p.size() || (h.size() == p.size() && !self) || (h.size() > p.size() && !below)) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto &hl = h[h.size() - p.size() + i];
        if (p[i] != "*" && p[i] != hl) return false;
    }
    return true;
}

class Reference {
public:
    Reference(std::vector<Rule> rules, std::map<std::string, RuleSet> providers, std::shared_ptr<const GeoIp> geo)
        : rules_(std::move(rules)), providers_(std::move(providers)), geo_(std::move(geo)) {
        for (const auto &[name, set] : providers_) {
            if (set.behavior != Behavior::Classical) continue;
            auto &out = classical_[name];
            for (const auto &e : set.entries) out.push_back(parse_rule_entry(e));
        }
    }

    MatchResult match(const Metadata &md, bool ip_resolved, bool process_resolved) const {
        const std::string host = norm_host(md.host);
        const bool can_ask_ip = !md.has_ip() && !md.host.empty() && !ip_resolved;
        const bool can_ask_process = md.process.empty() && !process_resolved;
        // An address looked up for a host is invisible to no-resolve rules.
        lookup_ = ip_resolved && !md.host.empty();
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            const Rule &r = rules_[i];
            MatchResult res;
            res.index = i;
            if (hits(r, md, host)) return res;
            if (can_ask_ip && wants_ip(r)) {
                res.need_ip = true;
                return res;
            }
            if (can_ask_process && wants_process(r)) {
                res.need_process = true;
                return res;
            }
        }
        return {};
    }

private:
    static bool is_dst_ip(RuleType t) {
        return t == RuleType::IpCidr || t == RuleType::IpCidr6 || t == RuleType::GeoIp;
    }

    bool wants_ip(const Rule &r) const {
        if (r.no_resolve) return false;
        if (is_dst_ip(r.type)) return true;
        if (r.type != RuleType::RuleSet) return false;
        const auto &set = providers_.at(r.payload);
        if (set.behavior == Behavior::IpCidr) return !set.entries.empty();
        if (set.behavior != Behavior::Classical) return false;
        for (const auto &e : classical_.at(r.payload))
            if (is_dst_ip(e.type) && !e.no_resolve) return true;
        return false;
    }

    bool wants_process(const Rule &r) const {
        if (r.type == RuleType::ProcessName) return true;
        if (r.type != RuleType::RuleSet) return false;
        const auto &set = providers_.at(r.payload);
        if (set.behavior != Behavior::Classical) return false;
        for (const auto &e : classical_.at(r.payload))
            if (e.type == RuleType::ProcessName) return true;
        return false;
    }

    bool hits(const Rule &r, const Metadata &md, const std::string &host, bool outer_nr = false) const {
        if (is_dst_ip(r.type) && (r.no_resolve || outer_nr) && lookup_) return false;
        switch (r.type) {
        case RuleType::Domain: return !host.empty() && host == norm_host(r.payload);
        case RuleType::DomainSuffix: {
            auto s = norm_host(r.payload);
            return !host.empty() && (host == s || (host.size() > s.size() && host.ends_with("." + s)));
        }
        case RuleType::DomainKeyword: return !host.empty() && host.find(lower(r.payload)) != std::string::npos;
        case RuleType::GeoIp: return md.has_ip() && geo_ && geo_->country(unmapped(md.dst_ip)) == upper(r.payload);
        case RuleType::IpCidr:
        case RuleType::IpCidr6: return in_cidr(r.payload, md.dst_ip);
        case RuleType::SrcIpCidr: return in_cidr(r.payload, md.src_ip);
        case RuleType::SrcPort: return in_ports(r.payload, md.src_port);
        case RuleType::DstPort: return in_ports(r.payload, md.dst_port);
        case RuleType::ProcessName: return !md.process.empty() && md.process == r.payload;
        case RuleType::Match: return true;
        case RuleType::RuleSet: {
            const auto &set = providers_.at(r.payload);
            if (set.behavior == Behavior::Classical) {
                for (const auto &e : classical_.at(r.payload))
                    if (hits(e, md, host, r.no_resolve)) return true;
                return false;
            }
            for (const auto &e : set.entries) {
                if (set.behavior == Behavior::Domain ? domain_entry_matches(e, host)
                                                     : !(r.no_resolve && lookup_) && in_cidr(e, md.dst_ip))
                    return true;
            }
            return false;
        }
        default: return false;  // the reference covers the classic kinds only
        }
        return false;
    }

    std::vector<Rule> rules_;
    std::map<std::string, RuleSet> providers_;
    std::shared_ptr<const GeoIp> geo_;
    std::map<std::string, std::vector<Rule>> classical_;
    mutable bool lookup_ = false;
};

// Countries by first byte, so GEOIP rules are easy to hit on purpose.
class FakeGeo final : public GeoIp {
public:
    std::string country(const asio::ip::address &ip) const override {
        if (ip.is_v6()) return ip.to_v6().to_bytes()[0] == 0x20 ? "JP" : "";
        switch (ip.to_v4().to_bytes()[0]) {
        case 1:
        case 114: return "CN";
        case 10: return "LAN";
        case 8: return "US";
        default: return "";
        }
    }
};

std::vector<Rule> parse_all(const std::vector<std::string> &lines) {
    std::vector<Rule> out;
    for (const auto &l : lines) out.push_back(parse_rule(l));
    return out;
}

Metadata md_of(std::string host, std::string dst = "", std::uint16_t dst_port = 443, std::string src = "",
               std::uint16_t src_port = 40000, std::string process = "") {
    Metadata md;
    md.host = std::move(host);
    if (!dst.empty()) md.dst_ip = make_address(dst);
    md.dst_port = dst_port;
    if (!src.empty()) md.src_ip = make_address(src);
    md.src_port = src_port;
    md.process = std::move(process);
    return md;
}

std::string describe(const Metadata &md) {
    return "host='" + md.host + "' dst=" + md.dst_ip.to_string() + ":" + std::to_string(md.dst_port) +
           " src=" + md.src_ip.to_string() + ":" + std::to_string(md.src_port) + " process='" + md.process + "'";
}

// ------------------------------------------------------------------------------------------------
// Randomised equivalence

struct Generator {
    std::mt19937 rng;
    explicit Generator(unsigned seed) : rng(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool chance(int percent) { return pick(100) < percent; }
    template <class T>
    const T &one(const std::vector<T> &v) {
        return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))];
    }

    // A small vocabulary so rules and queries collide often.
    std::string domain() {
        static const std::vector<std::string> labels = {"a", "b", "ads", "foo", "bar", "cdn", "x1"};
        static const std::vector<std::string> tlds = {"com", "net", "cn"};
        std::string d = one(tlds);
        for (int n = pick(4); n >= 0; --n) d = one(labels) + "." + d;
        return d;
    }

    std::string mixed_case(std::string s) {
        for (auto &c : s)
            if (chance(20)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }

    std::string ip4() {
        static const std::vector<int> firsts = {1, 8, 10, 192, 203};
        return std::to_string(one(firsts)) + "." + std::to_string(pick(4)) + "." + std::to_string(pick(3)) + "." +
               std::to_string(pick(256));
    }

    std::string ip6() {
        static const std::vector<std::string> bases = {"2001:db8:", "2001:db9:", "fd00:"};
        std::ostringstream os;
        os << one(bases) << std::hex << pick(3) << "::" << pick(65536);
        return os.str();
    }

    std::string cidr4() {
        auto ip = ip4();
        return ip + "/" + std::to_string(chance(3) ? 0 : 8 + pick(25));
    }

    std::string cidr6() {
        if (chance(15)) return "::ffff:" + ip4() + "/" + std::to_string(96 + pick(33));
        return ip6() + "/" + std::to_string(chance(3) ? 0 : 16 + pick(113));
    }

    std::string ports() {
        static const std::vector<int> common = {22, 53, 80, 443, 8080};
        std::string s;
        for (int n = pick(3); n >= 0; --n) {
            if (!s.empty()) s += "/";
            if (chance(40)) {
                int lo = 8000 + pick(200);
                s += std::to_string(lo) + "-" + std::to_string(lo + pick(100));
            } else {
                s += std::to_string(one(common));
            }
        }
        return s;
    }

    std::string keyword() {
        static const std::vector<std::string> kws = {"ad", "oo",   "b.c", "cdn", "x1.",  "ar.n", "zz",
                                                     "ds", "ads.", "s.c", "d",   "r.ne", "dn.b"};
        return one(kws);
    }

    std::string domain_entry() {
        switch (pick(6)) {
        case 0: return "+." + domain();
        case 1: return "." + domain();
        case 2: return "*." + domain();
        case 3: return "*." + one(std::vector<std::string>{"a", "*"}) + "." + domain();
        default: return mixed_case(domain());
        }
    }

    // A rule line without a policy; `in_set` keeps to what a classical set may hold.
    std::string body(bool in_set) {
        const bool nr = chance(30);
        std::string opt = nr ? ",no-resolve" : "";
        switch (pick(in_set ? 11 : 12)) {
        case 0: return "DOMAIN," + mixed_case(domain());
        case 1:
        case 2: return "DOMAIN-SUFFIX," + mixed_case(domain());
        case 3: return "DOMAIN-KEYWORD," + keyword();
        case 4: return "IP-CIDR," + cidr4() + opt;
        case 5: return "IP-CIDR6," + cidr6() + opt;
        case 6: return "SRC-IP-CIDR," + (chance(50) ? cidr4() : cidr6());
        case 7: return std::string(chance(50) ? "SRC-PORT," : "DST-PORT,") + ports();
        case 8: return "GEOIP," + one(std::vector<std::string>{"CN", "us", "LAN", "JP"}) + opt;
        case 9: return "PROCESS-NAME," + one(std::vector<std::string>{"curl", "firefox", "ssh"});
        case 10: return "IP-CIDR," + cidr4() + opt;
        default: return "RULE-SET," + one(std::vector<std::string>{"dom", "cidr", "cls"}) + opt;
        }
    }

    RuleSet set(Behavior b) {
        RuleSet s;
        s.behavior = b;
        for (int n = 1 + pick(12); n > 0; --n) {
            if (b == Behavior::Domain) s.entries.push_back(domain_entry());
            else if (b == Behavior::IpCidr) s.entries.push_back(chance(70) ? cidr4() : cidr6());
            else s.entries.push_back(body(true));
        }
        return s;
    }

    Metadata query() {
        Metadata md;
        if (chance(75)) md.host = mixed_case(domain()) + (chance(10) ? "." : "");
        switch (pick(5)) {
        case 0: md.dst_ip = make_address(ip4()); break;
        case 1: md.dst_ip = make_address(ip6()); break;
        case 2: md.dst_ip = make_address("::ffff:" + ip4()); break;
        default: break;
        }
        static const std::vector<int> ports = {22, 53, 80, 443, 8080, 8050, 8150, 9000};
        md.dst_port = static_cast<std::uint16_t>(one(ports));
        md.src_port = static_cast<std::uint16_t>(chance(50) ? one(ports) : 40000 + pick(1000));
        if (chance(80)) md.src_ip = make_address(chance(70) ? ip4() : (chance(50) ? ip6() : "::ffff:" + ip4()));
        if (chance(40)) md.process = one(std::vector<std::string>{"curl", "firefox", "ssh", "bash"});
        return md;
    }
};

TEST(RuleEngineEquivalence, MatchesLinearReferenceOnRandomRuleSets) {
    Generator g(20261215);
    auto geo = std::make_shared<FakeGeo>();
    std::set<RuleType> winners;
    int asked_ip = 0, asked_process = 0, no_match = 0;
    for (int round = 0; round < 60; ++round) {
        // The largest sets also push the CIDR tries past the size where they grow a lookup table.
        const int count = round % 10 == 9 ? 2500 : round % 3 == 0 ? 5 : round % 3 == 1 ? 60 : 400;
        std::vector<std::string> lines;
        for (int i = 0; i < count; ++i) {
            if (g.chance(1)) lines.push_back("MATCH,P" + std::to_string(i));
            else lines.push_back(g.body(false) + ",P" + std::to_string(i));
        }
        if (round % 2 == 0) lines.push_back("MATCH,FINAL");
        std::map<std::string, RuleSet> providers = {
            {"dom", g.set(Behavior::Domain)}, {"cidr", g.set(Behavior::IpCidr)}, {"cls", g.set(Behavior::Classical)}};
        auto rules = parse_all(lines);
        RuleEngine engine(rules, providers, geo);
        Reference ref(rules, providers, geo);
        for (int q = 0; q < 150; ++q) {
            Metadata md = g.query();
            for (int flags = 0; flags < 4; ++flags) {
                const bool ip_resolved = flags & 1, process_resolved = flags & 2;
                auto want = ref.match(md, ip_resolved, process_resolved);
                auto got = engine.match(md, ip_resolved, process_resolved);
                ASSERT_EQ(got.index, want.index) << describe(md) << " flags=" << flags << " round=" << round
                                                 << (want.index < rules.size() ? " want rule " + lines[want.index] : "")
                                                 << (got.index < rules.size() ? " got rule " + lines[got.index] : "");
                ASSERT_EQ(got.need_ip, want.need_ip) << describe(md) << " flags=" << flags;
                ASSERT_EQ(got.need_process, want.need_process) << describe(md) << " flags=" << flags;
                if (want.need_ip) ++asked_ip;
                else if (want.need_process) ++asked_process;
                else if (want.index == MatchResult::npos) ++no_match;
                else winners.insert(rules[want.index].type);
            }
        }
    }
    // The comparison only means something if every kind actually decided some queries.
    for (auto t : {RuleType::Domain, RuleType::DomainSuffix, RuleType::DomainKeyword, RuleType::GeoIp, RuleType::IpCidr,
                   RuleType::IpCidr6, RuleType::SrcIpCidr, RuleType::SrcPort, RuleType::DstPort, RuleType::ProcessName,
                   RuleType::RuleSet, RuleType::Match})
        EXPECT_TRUE(winners.count(t)) << "no query was decided by " << type_name(t);
    EXPECT_GT(asked_ip, 0);
    EXPECT_GT(asked_process, 0);
    EXPECT_GT(no_match, 0);
}

TEST(RuleEngineEquivalence, KeywordsOverNarrowAndFullByteAlphabets) {
    // Few distinct bytes give the table-driven automaton; keywords using every byte value give the
    // sparse one. Both must agree with the reference.
    std::mt19937 rng(99);
    for (int alphabet : {3, 255}) {
        auto byte = [&] { return static_cast<char>(alphabet == 3 ? 'a' + rng() % 3 : 1 + rng() % 255); };
        std::vector<std::string> lines;
        std::vector<Rule> rules;
        for (int i = 0; i < 300; ++i) {
            Rule r;
            r.type = RuleType::DomainKeyword;
            for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) r.payload += byte();
            r.payload = lower(r.payload);
            if (r.payload.find(',') != std::string::npos) continue;
            r.policy = "K" + std::to_string(i);
            rules.push_back(r);
        }
        if (alphabet == 255)  // make sure every byte value appears in some keyword
            for (int c = 1; c < 256; ++c)
                rules.push_back(
                    Rule{RuleType::DomainKeyword, lower(std::string(1, static_cast<char>(c)) + "\x01"), "B", false});
        RuleEngine engine(rules, {}, nullptr);
        Reference ref(rules, {}, nullptr);
        int hits = 0;
        for (int q = 0; q < 2000; ++q) {
            Metadata md;
            for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) md.host += byte();
            if (md.host.back() == '.') md.host += 'a';
            auto want = ref.match(md, true, true);
            ASSERT_EQ(engine.match(md, true, true).index, want.index) << "alphabet " << alphabet << " host " << md.host;
            hits += want.index != MatchResult::npos;
        }
        EXPECT_GT(hits, 100) << alphabet;
    }
}

// ------------------------------------------------------------------------------------------------
// First match across kinds

struct OrderCase {
    const char *name;
    Metadata md;
    const char *policy;
};

TEST(RuleEngineOrder, LowestRuleIndexWinsAcrossKinds) {
    auto rules = parse_all({
        "DOMAIN-KEYWORD,tracker,Keyword",           // 0
        "DOMAIN,exact.example.com,Exact",           // 1
        "DOMAIN-SUFFIX,example.com,Suffix",         // 2
        "IP-CIDR,10.1.0.0/16,Narrow,no-resolve",    // 3
        "IP-CIDR,10.0.0.0/8,Wide,no-resolve",       // 4
        "IP-CIDR,10.1.2.0/24,Narrower,no-resolve",  // 5: shadowed by 3
        "IP-CIDR6,2001:db8::/32,Six,no-resolve",    // 6
        "SRC-IP-CIDR,192.168.1.0/24,Src",           // 7
        "DST-PORT,22/8000-8100,DstPort",            // 8
        "SRC-PORT,5353,SrcPort",                    // 9
        "GEOIP,cn,Geo,no-resolve",                  // 10
        "PROCESS-NAME,curl,Proc",                   // 11
        "DOMAIN-SUFFIX,tracker.net,Late",           // 12: shadowed by 0
        "DOMAIN-SUFFIX,exact.example.com,Late",     // 13: shadowed by 1 and 2
        "MATCH,Final",                              // 14
        "DOMAIN,after.match.com,Never",             // 15
    });
    RuleEngine engine(rules, {}, std::make_shared<FakeGeo>());
    const std::vector<OrderCase> cases = {
        {"exact domain, any case, trailing dot", md_of("Exact.Example.COM."), "Exact"},
        {"subdomain", md_of("a.b.example.com"), "Suffix"},
        {"suffix itself", md_of("example.com"), "Suffix"},
        {"suffix needs a label boundary", md_of("badexample.com"), "Final"},
        {"keyword before a later suffix", md_of("ads.tracker.net"), "Keyword"},
        {"keyword anywhere in the host", md_of("mytrackerhost.org"), "Keyword"},
        {"lower index beats longer prefix", md_of("", "10.1.2.3"), "Narrow"},
        {"wider prefix", md_of("", "10.200.0.1"), "Wide"},
        {"v4-mapped address meets v4 CIDR", md_of("", "::ffff:10.200.0.1"), "Wide"},
        {"v6 CIDR", md_of("", "2001:db8:1::5"), "Six"},
        {"v6 outside", md_of("", "2001:db9::5"), "Final"},
        {"domain rule before IP rule", md_of("example.com", "10.1.2.3"), "Suffix"},
        {"source CIDR", md_of("", "", 443, "192.168.1.77"), "Src"},
        {"destination port in list", md_of("", "", 22), "DstPort"},
        {"destination port in range", md_of("", "", 8100), "DstPort"},
        {"destination port past range", md_of("", "", 8101), "Final"},
        {"source port", md_of("", "", 443, "", 5353), "SrcPort"},
        {"GEOIP, payload case ignored", md_of("", "1.2.3.4"), "Geo"},
        {"GEOIP other country", md_of("", "8.8.8.8"), "Final"},
        {"process", md_of("", "", 443, "", 1, "curl"), "Proc"},
        {"process name is exact", md_of("", "", 443, "", 1, "Curl"), "Final"},
        {"nothing else", md_of("after.match.com"), "Final"},
        {"host longer than a DNS name", md_of(std::string(300, 'q') + ".Example.com"), "Suffix"},
    };
    for (const auto &c : cases) {
        auto res = engine.match(c.md, true, true);
        ASSERT_NE(res.index, MatchResult::npos) << c.name;
        EXPECT_FALSE(res.need_ip || res.need_process) << c.name;
        EXPECT_EQ(rules[res.index].policy, c.policy) << c.name;
    }
}

TEST(RuleEngineOrder, LargeCidrTriesKeepShortAndLongPrefixes) {
    // Enough host routes to make the tries big; short prefixes must still win where they rank first.
    std::vector<std::string> lines = {"IP-CIDR,10.0.0.0/8,Short", "IP-CIDR6,2001:db8::/32,Short6",
                                      "SRC-IP-CIDR,172.16.0.0/12,SrcShort"};
    for (int i = 0; i < 1500; ++i) {
        const std::string n = std::to_string(i);
        lines.push_back("IP-CIDR,203.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32,H" + n);
        lines.push_back("IP-CIDR6,2001:db9::" + std::to_string(i) + "/128,H6-" + n);
        lines.push_back("SRC-IP-CIDR,198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32,S" + n);
        lines.push_back("IP-CIDR,10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32,Shadowed");
    }
    lines.push_back("IP-CIDR,0.0.0.0/0,All");
    lines.push_back("IP-CIDR6,::/0,All6");
    lines.push_back("SRC-IP-CIDR,0.0.0.0/0,SrcAll");
    auto rules = parse_all(lines);
    RuleEngine engine(rules, {}, nullptr);
    const std::vector<std::pair<Metadata, std::string>> cases = {
        {md_of("", "10.5.5.5"), "Short"},          {md_of("", "10.9.1.2"), "Short"},
        {md_of("", "::ffff:10.1.1.1"), "Short"},   {md_of("", "203.0.1.7"), "H263"},
        {md_of("", "203.0.5.220"), "All"},  // past the last host route (1499 = 203.0.5.219)
        {md_of("", "203.0.200.1"), "All"},         {md_of("", "9.9.9.9"), "All"},
        {md_of("", "2001:db8:ffff::1"), "Short6"}, {md_of("", "2001:db9::7"), "H6-7"},
        {md_of("", "2001:db9::1:7"), "All6"},      {md_of("", "", 1, "172.20.1.1"), "SrcShort"},
        {md_of("", "", 1, "198.51.2.3"), "S515"},  {md_of("", "", 1, "198.52.0.1"), "SrcAll"},
    };
    for (const auto &[md, policy] : cases) {
        auto res = engine.match(md, true, true);
        ASSERT_LT(res.index, rules.size()) << describe(md);
        EXPECT_EQ(rules[res.index].policy, policy) << describe(md);
    }
}

TEST(RuleEngineOrder, NoRuleMatchesGivesNpos) {
    RuleEngine engine(parse_all({"DOMAIN,a.com,A", "IP-CIDR,1.0.0.0/8,B,no-resolve"}), {}, nullptr);
    auto res = engine.match(md_of("b.com"), true, true);
    EXPECT_EQ(res.index, MatchResult::npos);
    EXPECT_FALSE(res.need_ip || res.need_process);
    // No GeoIp at all: GEOIP rules simply never match.
    RuleEngine no_geo(parse_all({"GEOIP,LAN,A", "MATCH,B"}), {}, nullptr);
    EXPECT_EQ(no_geo.match(md_of("", "10.0.0.1"), true, true).index, 1u);
}

// ------------------------------------------------------------------------------------------------
// need_ip / need_process

struct NeedCase {
    const char *name;
    Metadata md;
    bool ip_resolved, process_resolved;
    std::size_t index;
    bool need_ip, need_process;
};

TEST(RuleEngineNeeds, AsksOnlyWhenAnUnevaluatedRuleRanksFirst) {
    std::map<std::string, RuleSet> providers = {
        {"nets", parse_rule_set("payload:\n  - 100.64.0.0/10\n", Behavior::IpCidr)},
        {"apps", parse_rule_set("PROCESS-NAME,wget\nDOMAIN,app.com\n", Behavior::Classical)},
        {"ipcls", parse_rule_set("IP-CIDR,7.0.0.0/8\nDOMAIN,ipcls.com\n", Behavior::Classical)},
    };
    auto rules = parse_all({
        "DOMAIN-SUFFIX,a.com,A",           // 0
        "IP-CIDR,1.0.0.0/8,B,no-resolve",  // 1: never asks
        "RULE-SET,nets,N,no-resolve",      // 2: never asks
        "GEOIP,CN,C",                      // 3: asks for the IP
        "DOMAIN,late.com,D",               // 4
        "RULE-SET,apps,Apps",              // 5: asks for the process
        "DOMAIN,later.com,E",              // 6
        "RULE-SET,ipcls,IpCls",            // 7
        "MATCH,F",                         // 8
    });
    RuleEngine engine(rules, providers, std::make_shared<FakeGeo>());
    const std::vector<NeedCase> cases = {
        {"decided before any IP rule", md_of("x.a.com"), false, false, 0, false, false},
        {"IP rule first: ask", md_of("late.com"), false, false, 3, true, false},
        {"resolution failed: go on", md_of("late.com"), true, false, 4, false, false},
        {"resolved to another country", md_of("late.com", "8.8.8.8"), false, false, 4, false, false},
        {"resolved into the GEOIP", md_of("late.com", "114.114.114.114"), false, false, 3, false, false},
        {"no-resolve rule matches a given IP", md_of("late.com", "1.2.3.4"), false, false, 1, false, false},
        {"no-resolve rule-set matches a given IP", md_of("", "100.100.0.1"), false, false, 2, false, false},
        {"no host: nothing to resolve", md_of(""), false, false, 5, false, true},
        {"process set ranks first", md_of("later.com", "9.9.9.9"), false, false, 5, false, true},
        {"process unknown: go on", md_of("later.com", "9.9.9.9"), false, true, 6, false, false},
        {"process found in the set", md_of("later.com", "9.9.9.9", 443, "", 1, "wget"), false, false, 5, false, false},
        {"domain inside the process set", md_of("app.com", "9.9.9.9"), false, false, 5, false, false},
        {"everything resolved: falls to MATCH", md_of("zzz.org"), true, true, 8, false, false},
        {"IP first, then the process", md_of("other.org"), false, false, 3, true, false},
    };
    for (const auto &c : cases) {
        auto res = engine.match(c.md, c.ip_resolved, c.process_resolved);
        EXPECT_EQ(res.index, c.index) << c.name;
        EXPECT_EQ(res.need_ip, c.need_ip) << c.name;
        EXPECT_EQ(res.need_process, c.need_process) << c.name;
    }

    // A classical set holding an IP rule asks when it ranks first.
    RuleEngine cls(parse_all({"RULE-SET,ipcls,X", "MATCH,Y"}), providers, nullptr);
    auto res = cls.match(md_of("zzz.org"), false, true);
    EXPECT_TRUE(res.need_ip);
    EXPECT_EQ(res.index, 0u);
    EXPECT_EQ(cls.match(md_of("ipcls.com"), false, true).need_ip, false);
    EXPECT_EQ(cls.match(md_of("zzz.org", "7.1.1.1"), false, true).index, 0u);
    RuleEngine cls_nr(parse_all({"RULE-SET,ipcls,X,no-resolve", "MATCH,Y"}), providers, nullptr);
    EXPECT_FALSE(cls_nr.match(md_of("zzz.org"), false, true).need_ip);
}

// ------------------------------------------------------------------------------------------------
// Rule-set behaviours

struct SetCase {
    Metadata md;
    bool hit;
};

TEST(RuleEngineSets, DomainBehaviourFollowsClashWildcards) {
    auto set = parse_rule_set(
        "payload:\n"
        "  - '+.plus.com'\n  - '.dot.com'\n  - 'exact.com'\n  - '*.star.com'\n  - '*.*.two.com'\n"
        "  - 'Upper.COM'\n  - 'a.*.mid.com'\n",
        Behavior::Domain);
    ASSERT_EQ(set.entries.size(), 7u);
    RuleEngine engine(parse_all({"RULE-SET,d,Hit"}), {{"d", set}}, nullptr);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"plus.com", true},    {"a.plus.com", true},  {"a.b.plus.com", true},
        {"xplus.com", false},  {"dot.com", false},    {"a.dot.com", true},
        {"a.b.dot.com", true}, {"exact.com", true},   {"a.exact.com", false},
        {"x.star.com", true},  {"star.com", false},   {"a.b.star.com", false},
        {"a.b.two.com", true}, {"a.two.com", false},  {"z.a.b.two.com", false},
        {"UPPER.com", true},   {"a.q.mid.com", true}, {"b.q.mid.com", false},
        {"", false},
    };
    for (const auto &[host, hit] : cases) EXPECT_EQ(engine.match(md_of(host), true, true).index == 0, hit) << host;
}

TEST(RuleEngineSets, IpCidrAndClassicalBehaviours) {
    std::map<std::string, RuleSet> providers = {
        {"ips", parse_rule_set("1.2.3.0/24\n2001:db8::/48\n5.6.7.8\n", Behavior::IpCidr)},
        {"cls", parse_rule_set("payload:\n  - DOMAIN-SUFFIX,cls.com\n  - IP-CIDR,9.9.0.0/16,no-resolve\n"
                               "  - DST-PORT,6000-6001\n  - PROCESS-NAME,wget\n  - GEOIP,CN\n"
                               "  - DOMAIN-KEYWORD,kw\n  - SRC-IP-CIDR,172.16.0.0/12\n",
                               Behavior::Classical)},
    };
    auto rules = parse_all(
        {"DOMAIN,first.com,First", "RULE-SET,ips,Ips,no-resolve", "RULE-SET,cls,Cls,no-resolve", "MATCH,Final"});
    RuleEngine engine(rules, providers, std::make_shared<FakeGeo>());
    const std::vector<std::pair<Metadata, std::string>> cases = {
        {md_of("", "1.2.3.200"), "Ips"},
        {md_of("", "::ffff:1.2.3.4"), "Ips"},
        {md_of("", "2001:db8:0:1::1"), "Ips"},
        {md_of("", "2001:db8:1::1"), "Final"},
        {md_of("", "5.6.7.8"), "Ips"},
        {md_of("", "5.6.7.9"), "Final"},
        {md_of("www.cls.com"), "Cls"},
        {md_of("", "9.9.1.1"), "Cls"},
        {md_of("", "", 6001), "Cls"},
        {md_of("", "", 443, "", 1, "wget"), "Cls"},
        {md_of("", "1.9.9.9"), "Cls"},
        {md_of("akwb.org"), "Cls"},
        {md_of("", "", 443, "172.20.0.1"), "Cls"},
        {md_of("first.com", "1.2.3.4"), "First"},
        {md_of("nothing.org", "8.8.8.8"), "Final"},
    };
    for (const auto &[md, policy] : cases) {
        auto res = engine.match(md, true, true);
        ASSERT_NE(res.index, MatchResult::npos) << describe(md);
        EXPECT_EQ(rules[res.index].policy, policy) << describe(md);
    }
}

TEST(RuleEngineSets, UnknownProviderIsAConfigError) {
    try {
        RuleEngine engine(parse_all({"RULE-SET,missing,X"}), {}, nullptr);
        FAIL() << "accepted a RULE-SET naming no provider";
    } catch (const ConfigError &e) { EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what(); }
}

TEST(RuleEngineSets, SameProviderUsedTwiceKeepsBothPositions) {
    std::map<std::string, RuleSet> providers = {{"d", parse_rule_set("+.x.com\n", Behavior::Domain)}};
    auto rules = parse_all({"DOMAIN-SUFFIX,a.x.com,A", "RULE-SET,d,B", "RULE-SET,d,C"});
    RuleEngine engine(rules, providers, nullptr);
    EXPECT_EQ(engine.match(md_of("a.x.com"), true, true).index, 0u);
    EXPECT_EQ(engine.match(md_of("b.x.com"), true, true).index, 1u);
}

}  // namespace
}  // namespace clash::rules
