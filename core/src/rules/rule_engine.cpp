// The matcher. Every rule kind has its own index that answers "lowest rule index that matches";
// the answer is the minimum over kinds, so first-match order holds while the cost depends on the
// host and address lengths, not on how many rules there are. Logic rules (AND/OR/NOT, SUB-RULE)
// are checked one by one, but only those ranking before the best indexed hit and, for most, only
// when one of their operands' keys (a domain, a suffix, a port, the network) matched.
#include "rules/rule_engine.hpp"

#include "adapter/outbound.hpp"
#include "net/ip_literal.hpp"
#include "rules/rule_index.hpp"
#include "rules/rule_text.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <optional>
#include <set>

namespace clash::rules {

using namespace detail;

namespace {

// IP-SUFFIX tries hold addresses read from the last bit backwards.
template <std::size_t N>
std::array<std::uint8_t, N> reversed_bits(const std::uint8_t *bytes) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        std::uint8_t b = bytes[N - 1 - i], r = 0;
        for (int k = 0; k < 8; ++k) r = static_cast<std::uint8_t>(r | (((b >> k) & 1) << (7 - k)));
        out[i] = r;
    }
    return out;
}

// DOMAIN-WILDCARD: '*' any run of characters (dots included), '?' one character.
std::string wildcard_to_regex(std::string_view pattern) {
    std::string out = "^";
    for (char c : pattern) {
        if (c == '*') out += ".*";
        else if (c == '?') out += '.';
        else if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) out += c;
        else out += '\\', out += c;
    }
    return out + "$";
}

std::unique_ptr<re2::RE2> compile_wildcard(std::string_view pattern) {
    re2::RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(kRegexMaxMem);
    return std::make_unique<re2::RE2>(wildcard_to_regex(pattern), o);
}

bool ip_in(const Cidr &c, const asio::ip::address &raw) {
    auto ip = net::unmapped(raw);
    if (ip.is_v6() != c.v6) return false;
    std::array<std::uint8_t, 16> b{};
    if (ip.is_v4()) {
        auto v = ip.to_v4().to_bytes();
        std::copy(v.begin(), v.end(), b.begin());
    } else {
        auto v = ip.to_v6().to_bytes();
        std::copy(v.begin(), v.end(), b.begin());
    }
    for (int i = 0; i < c.bits; ++i) {
        int k = 7 - (i & 7);
        if (((b[i >> 3] >> k) & 1) != ((c.bytes[i >> 3] >> k) & 1)) return false;
    }
    return true;
}

bool ip_suffix_in(const Cidr &c, const asio::ip::address &raw) {
    auto ip = net::unmapped(raw);
    if (ip.is_v6() != c.v6) return false;
    const int total = c.v6 ? 128 : 32;
    std::array<std::uint8_t, 16> b{};
    if (ip.is_v4()) {
        auto v = ip.to_v4().to_bytes();
        std::copy(v.begin(), v.end(), b.begin());
    } else {
        auto v = ip.to_v6().to_bytes();
        std::copy(v.begin(), v.end(), b.begin());
    }
    for (int i = total - c.bits; i < total; ++i) {
        int k = 7 - (i & 7);
        if (((b[i >> 3] >> k) & 1) != ((c.bytes[i >> 3] >> k) & 1)) return false;
    }
    return true;
}

bool in_ranges(const std::vector<std::pair<std::uint16_t, std::uint16_t>> &r, std::uint16_t p) {
    return std::any_of(r.begin(), r.end(), [p](auto &x) { return x.first <= p && p <= x.second; });
}

// Three answers for an operand: it holds, it does not, or it needs what `md` lacks.
enum class Tri : std::uint8_t { False, True, Unknown };
constexpr unsigned kNeedIp = 1, kNeedProcess = 2;

// One operand of a logic rule, compiled.
struct Node {
    RuleType type = RuleType::Match;
    std::string text;
    Cidr cidr;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;
    std::shared_ptr<const re2::RE2> re;
    bool no_resolve = false;
    std::vector<Node> kids;
};

struct Query {
    const Metadata &md;
    std::string_view host;
    bool ip_is_lookup;  // dst_ip came from resolving the host
    bool can_ask_ip;
    bool can_ask_process;
    const GeoIp *geoip;
};

Tri eval(const Node &n, const Query &q, unsigned &needs) {
    auto dst_ip = [&](auto &&test) {
        if (q.md.has_ip()) {
            if (n.no_resolve && q.ip_is_lookup) return Tri::False;
            return test(q.md.dst_ip) ? Tri::True : Tri::False;
        }
        if (!n.no_resolve && q.can_ask_ip) {
            needs |= kNeedIp;
            return Tri::Unknown;
        }
        return Tri::False;
    };
    auto process = [&](const std::string &have) {
        if (!have.empty()) return have == n.text ? Tri::True : Tri::False;
        if (q.can_ask_process) {
            needs |= kNeedProcess;
            return Tri::Unknown;
        }
        return Tri::False;
    };
    auto yes = [](bool b) { return b ? Tri::True : Tri::False; };
    const auto &host = q.host;
    switch (n.type) {
    case RuleType::Domain: return yes(!host.empty() && host == n.text);
    case RuleType::DomainSuffix:
        return yes(!host.empty() && (host == n.text || (host.size() > n.text.size() && host.ends_with(n.text) &&
                                                        host[host.size() - n.text.size() - 1] == '.')));
    case RuleType::DomainKeyword: return yes(!host.empty() && host.find(n.text) != std::string_view::npos);
    case RuleType::DomainRegex:
    case RuleType::DomainWildcard:
        return yes(!host.empty() && re2::RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *n.re));
    case RuleType::GeoIp:
        return dst_ip([&](const asio::ip::address &ip) {
            return q.geoip && upper_ascii(q.geoip->country(net::unmapped(ip))) == n.text;
        });
    case RuleType::IpCidr:
    case RuleType::IpCidr6: return dst_ip([&](const asio::ip::address &ip) { return ip_in(n.cidr, ip); });
    case RuleType::IpSuffix: return dst_ip([&](const asio::ip::address &ip) { return ip_suffix_in(n.cidr, ip); });
    case RuleType::SrcIpCidr: return yes(!q.md.src_ip.is_unspecified() && ip_in(n.cidr, q.md.src_ip));
    case RuleType::SrcPort: return yes(in_ranges(n.ports, q.md.src_port));
    case RuleType::DstPort: return yes(in_ranges(n.ports, q.md.dst_port));
    case RuleType::InPort: return yes(in_ranges(n.ports, q.md.in_port));
    case RuleType::Network: return yes((q.md.network == Network::Udp) == (n.text == "udp"));
    case RuleType::ProcessName: return process(q.md.process);
    case RuleType::ProcessPath: return process(q.md.process_path);
    case RuleType::And: {
        Tri out = Tri::True;
        for (auto &k : n.kids) {
            auto t = eval(k, q, needs);
            if (t == Tri::False) return Tri::False;
            if (t == Tri::Unknown) out = Tri::Unknown;
        }
        return out;
    }
    case RuleType::Or: {
        Tri out = Tri::False;
        for (auto &k : n.kids) {
            auto t = eval(k, q, needs);
            if (t == Tri::True) return Tri::True;
            if (t == Tri::Unknown) out = Tri::Unknown;
        }
        return out;
    }
    case RuleType::Not: {
        auto t = eval(n.kids.at(0), q, needs);
        return t == Tri::Unknown ? t : (t == Tri::True ? Tri::False : Tri::True);
    }
    case RuleType::SubRule:
    case RuleType::RuleSet:
    case RuleType::GeoSite:
    case RuleType::Match: return Tri::False;  // never an operand (the parser refuses them)
    }
    return Tri::False;
}

bool node_wants_ip(const Node &n) {
    switch (n.type) {
    case RuleType::GeoIp:
    case RuleType::IpCidr:
    case RuleType::IpCidr6:
    case RuleType::IpSuffix: return !n.no_resolve;
    default: return std::any_of(n.kids.begin(), n.kids.end(), node_wants_ip);
    }
}

Node compile(const Rule &r, bool outer_no_resolve) {
    Node n;
    n.type = r.type;
    n.no_resolve = r.no_resolve || outer_no_resolve;
    switch (r.type) {
    case RuleType::Domain:
    case RuleType::DomainSuffix: n.text = normalize_domain(r.payload); break;
    case RuleType::DomainKeyword: n.text = lower_ascii(r.payload); break;
    case RuleType::GeoIp: n.text = upper_ascii(r.payload); break;
    case RuleType::Network: n.text = lower_ascii(r.payload); break;
    case RuleType::ProcessName:
    case RuleType::ProcessPath: n.text = r.payload; break;
    case RuleType::DomainRegex: n.re = compile_domain_regex(r.payload); break;
    case RuleType::DomainWildcard: n.re = compile_wildcard(normalize_domain(r.payload)); break;
    case RuleType::IpCidr:
    case RuleType::IpCidr6:
    case RuleType::IpSuffix:
    case RuleType::SrcIpCidr:
        if (auto c = parse_cidr(r.payload, false)) n.cidr = *c;
        else throw ConfigError("bad CIDR '" + r.payload + "'");
        break;
    case RuleType::SrcPort:
    case RuleType::DstPort:
    case RuleType::InPort:
        if (auto p = parse_ports(r.payload)) n.ports = *p;
        else throw ConfigError("bad port '" + r.payload + "'");
        break;
    default: break;
    }
    if (n.re && !n.re->ok()) throw ConfigError("bad regex '" + r.payload + "'");
    for (auto &k : r.children) n.kids.push_back(compile(k, outer_no_resolve));
    return n;
}

// Keys of which one must match for the node to hold; nullopt when no such short list exists.
struct Key {
    enum Kind : std::uint8_t { Exact, Suffix, Port, Net } kind;
    std::string text;
    std::uint16_t port = 0;
};
std::optional<std::vector<Key>> keys_of(const Node &n) {
    switch (n.type) {
    case RuleType::Domain: return std::vector<Key>{{Key::Exact, n.text}};
    case RuleType::DomainSuffix: return std::vector<Key>{{Key::Suffix, n.text}};
    case RuleType::Network: return std::vector<Key>{{Key::Net, n.text}};
    case RuleType::DstPort: {
        std::vector<Key> out;
        for (auto [lo, hi] : n.ports) {
            if (hi - lo > 64 || out.size() > 64) return std::nullopt;
            for (std::uint32_t p = lo; p <= hi; ++p) out.push_back({Key::Port, {}, static_cast<std::uint16_t>(p)});
        }
        return out;
    }
    case RuleType::And: {
        std::optional<std::vector<Key>> best;
        for (auto &k : n.kids) {
            auto ks = keys_of(k);
            if (!ks) continue;
            auto rank = [](const std::vector<Key> &v) {
                Key::Kind worst = Key::Exact;
                for (auto &x : v) worst = std::max(worst, x.kind);
                return std::pair(static_cast<int>(worst), v.size());
            };
            if (!best || rank(*ks) < rank(*best)) best = std::move(ks);
        }
        return best;
    }
    case RuleType::Or: {
        std::vector<Key> out;
        for (auto &k : n.kids) {
            auto ks = keys_of(k);
            if (!ks) return std::nullopt;
            out.insert(out.end(), ks->begin(), ks->end());
        }
        return out;
    }
    default: return std::nullopt;
    }
}

}  // namespace

struct RuleEngine::Index {
    // A sub-rule list, matched by its own index.
    struct SubList {
        const std::vector<Rule> *rules = nullptr;
        std::unique_ptr<Index> index;
    };
    using SubLists = std::map<std::string, SubList, std::less<>>;

    // A logic rule (or SUB-RULE, or a logic entry of a classical set) under rule `idx`.
    struct Logic {
        Idx idx;
        Node node;                     // the condition
        const SubList *sub = nullptr;  // SUB-RULE: the list to match when the condition holds
    };

    std::map<std::string, RuleSet> owned_providers;  // the top index's; sub-lists point to them
    std::unique_ptr<SubLists> owned_subs;
    const std::map<std::string, RuleSet> *providers = nullptr;
    std::shared_ptr<const RuleSources> sources;
    SubLists *subs = nullptr;
    std::shared_ptr<const GeoIp> geoip;
    bool sub_list = false;  // PASS leaves the list instead of stepping aside

    DomainTable domains;
    WildcardIndex wildcards;
    KeywordIndex keywords;
    BitTrie dst4, dst6, src4, src6;
    BitTrie given4, given6;                      // no-resolve CIDRs: an address the client gave, never a lookup
    BitTrie sfx4, sfx6, sfx_given4, sfx_given6;  // IP-SUFFIX, bits reversed
    PortIndex dst_ports, src_ports, in_ports;
    StrMap<Idx> countries, countries_given;
    StrMap<Idx> processes, paths;
    Idx tcp = kNone, udp = kNone;
    Idx match_all = kNone;  // MATCH
    Idx geo_min = kNone, geo_given_min = kNone;
    Idx first_need_ip = kNone;       // first rule that wants the destination IP (no no-resolve)
    Idx first_need_process = kNone;  // first rule that wants the process name or path

    // DOMAIN-REGEX and DOMAIN-WILDCARD: one RE2 set when it compiles, each pattern alone otherwise.
    std::vector<std::pair<std::string, Idx>> pending_patterns;
    std::vector<Idx> pattern_idx;
    std::vector<std::unique_ptr<re2::RE2>> patterns;
    std::unique_ptr<re2::RE2::Set> pattern_set;
    Idx pattern_min = kNone;

    std::vector<Logic> logic;
    // Domain keys of logic rules ride in `domains`: one hash walk of the host finds them too.
    StrMap<std::vector<std::uint32_t>> logic_exact, logic_suffix;  // until build()
    std::vector<std::vector<std::uint32_t>> logic_lists;
    std::unordered_map<std::uint16_t, std::vector<std::uint32_t>> logic_port;
    std::vector<std::uint32_t> logic_tcp, logic_udp, logic_rest;
    Idx logic_min = kNone;
    bool logic_wants_ip = false;

    void add_cidr(BitTrie &t4, BitTrie &t6, const Cidr &c, Idx idx) {
        (c.v6 ? t6 : t4).insert(c.bytes.data(), c.bits, idx);
    }
    void add_suffix(const Cidr &c, Idx idx, bool resolve) {
        if (c.v6) (resolve ? sfx6 : sfx_given6).insert(reversed_bits<16>(c.bytes.data()).data(), c.bits, idx);
        else (resolve ? sfx4 : sfx_given4).insert(reversed_bits<4>(c.bytes.data()).data(), c.bits, idx);
    }

    void add_pattern(std::string regex, Idx idx) {
        pending_patterns.emplace_back(std::move(regex), idx);
        lower_min(pattern_min, idx);
    }

    void add_domain_entry(std::string_view raw, Idx idx) {
        std::string d = normalize_domain(trim(raw));
        bool exact = true, sub = false;
        std::string_view base = d;
        if (base.rfind("+.", 0) == 0) {
            base.remove_prefix(2);
            sub = true;
        } else if (base.rfind('.', 0) == 0) {
            base.remove_prefix(1);
            exact = false;
            sub = true;
        }
        if (base.empty()) return;
        if (base.find('*') != std::string_view::npos) {
            auto labels = split(base, '.');
            std::reverse(labels.begin(), labels.end());
            wildcards.insert(labels, exact, sub, idx);
            return;
        }
        auto &slot = domains.at(std::string(base));
        if (exact) lower_min(slot.exact, idx);
        if (sub) lower_min(slot.sub, idx);
    }

    void add_logic(const Rule &r, Idx idx, bool outer_no_resolve) {
        Logic l{idx, {}, nullptr};
        if (r.type == RuleType::SubRule) {
            auto it = subs ? subs->find(r.policy) : SubLists::iterator{};
            if (!subs || it == subs->end()) throw ConfigError("sub-rule list '" + r.policy + "' not found");
            l.sub = &it->second;
            l.node = compile(r.children.at(0), outer_no_resolve);
        } else {
            l.node = compile(r, outer_no_resolve);
        }
        const auto ord = static_cast<std::uint32_t>(logic.size());
        if (auto keys = keys_of(l.node)) {
            for (auto &k : *keys) {
                switch (k.kind) {
                case Key::Exact: logic_exact[k.text].push_back(ord); break;
                case Key::Suffix: logic_suffix[k.text].push_back(ord); break;
                case Key::Port: logic_port[k.port].push_back(ord); break;
                case Key::Net: (k.text == "udp" ? logic_udp : logic_tcp).push_back(ord); break;
                }
            }
        } else {
            logic_rest.push_back(ord);
        }
        logic_wants_ip |= node_wants_ip(l.node) || (l.sub && l.sub->index && l.sub->index->wants_ip());
        lower_min(logic_min, idx);
        logic.push_back(std::move(l));
    }

    bool wants_ip() const { return first_need_ip != kNone || logic_wants_ip; }

    // Rules of a RULE-SET land in the same indexes under the RULE-SET's own index.
    void add(const Rule &r, Idx idx, bool outer_no_resolve) {
        const bool resolve = !(r.no_resolve || outer_no_resolve);
        auto where = [&] {
            return "rule " + std::to_string(idx) + " '" + std::string(type_name(r.type)) + "," + r.payload + "'";
        };
        auto cidr = [&]() {
            auto c = parse_cidr(r.payload, false);
            if (!c) throw ConfigError(where() + ": bad CIDR '" + r.payload + "'");
            return *c;
        };
        auto ports = [&]() {
            auto p = parse_ports(r.payload);
            if (!p) throw ConfigError(where() + ": bad port '" + r.payload + "'");
            return *p;
        };
        switch (r.type) {
        case RuleType::Domain: {
            auto d = normalize_domain(r.payload);
            if (!d.empty()) lower_min(domains.at(d).exact, idx);
            break;
        }
        case RuleType::DomainSuffix: {
            auto d = normalize_domain(r.payload);
            if (d.empty()) break;
            auto &slot = domains.at(d);
            lower_min(slot.exact, idx);
            lower_min(slot.sub, idx);
            break;
        }
        case RuleType::DomainKeyword: keywords.add(lower_ascii(r.payload), idx); break;
        case RuleType::DomainRegex: add_pattern(r.payload, idx); break;
        case RuleType::DomainWildcard: {
            // "*.example.com" is every strict subdomain: the domain table answers it.
            auto w = normalize_domain(r.payload);
            auto rest = std::string_view(w).substr(std::min<std::size_t>(2, w.size()));
            if (w.rfind("*.", 0) == 0 && !rest.empty() && rest.find_first_of("*?") == std::string_view::npos)
                lower_min(domains.at(std::string(rest)).sub, idx);
            else if (w.find_first_of("*?") == std::string::npos) lower_min(domains.at(w).exact, idx);
            else add_pattern(wildcard_to_regex(w), idx);
            break;
        }
        case RuleType::GeoIp:
            if (resolve) {
                lower_min(countries.try_emplace(upper_ascii(r.payload), kNone).first->second, idx);
                lower_min(geo_min, idx);
                lower_min(first_need_ip, idx);
            } else {
                lower_min(countries_given.try_emplace(upper_ascii(r.payload), kNone).first->second, idx);
                lower_min(geo_given_min, idx);
            }
            break;
        case RuleType::IpCidr:
        case RuleType::IpCidr6:
            if (resolve) {
                add_cidr(dst4, dst6, cidr(), idx);
                lower_min(first_need_ip, idx);
            } else {
                add_cidr(given4, given6, cidr(), idx);
            }
            break;
        case RuleType::IpSuffix:
            add_suffix(cidr(), idx, resolve);
            if (resolve) lower_min(first_need_ip, idx);
            break;
        case RuleType::SrcIpCidr: add_cidr(src4, src6, cidr(), idx); break;
        case RuleType::SrcPort:
            for (auto [lo, hi] : ports()) src_ports.add(lo, hi, idx);
            break;
        case RuleType::DstPort:
            for (auto [lo, hi] : ports()) dst_ports.add(lo, hi, idx);
            break;
        case RuleType::InPort:
            for (auto [lo, hi] : ports()) in_ports.add(lo, hi, idx);
            break;
        case RuleType::Network: lower_min(lower_ascii(r.payload) == "udp" ? udp : tcp, idx); break;
        case RuleType::ProcessName:
            lower_min(processes.try_emplace(r.payload, kNone).first->second, idx);
            lower_min(first_need_process, idx);
            break;
        case RuleType::ProcessPath:
            lower_min(paths.try_emplace(r.payload, kNone).first->second, idx);
            lower_min(first_need_process, idx);
            break;
        case RuleType::RuleSet: {
            auto it = providers ? providers->find(r.payload) : std::map<std::string, RuleSet>::const_iterator{};
            if (!providers || it == providers->end())
                throw ConfigError(where() + ": unknown rule provider '" + r.payload + "'");
            add_set(it->second, idx, r.no_resolve);
            break;
        }
        case RuleType::GeoSite: {
            const RuleSet *set = nullptr;
            if (sources)
                if (auto it = sources->geosite.find(r.payload); it != sources->geosite.end()) set = &it->second;
            if (!set) throw ConfigError(where() + ": no geosite category '" + r.payload + "'");
            add_set(*set, idx, true);
            break;
        }
        case RuleType::And:
        case RuleType::Or:
        case RuleType::Not:
        case RuleType::SubRule: try { add_logic(r, idx, outer_no_resolve);
            } catch (const ConfigError &e) { throw ConfigError(where() + ": " + e.what()); }
            break;
        case RuleType::Match: lower_min(match_all, idx); break;
        }
    }

    void add_set(const RuleSet &set, Idx idx, bool no_resolve) {
        for (const auto &e : set.entries) {
            switch (set.behavior) {
            case Behavior::Domain: add_domain_entry(e, idx); break;
            case Behavior::IpCidr:
                if (auto c = parse_cidr(e, true)) {
                    if (no_resolve) {
                        add_cidr(given4, given6, *c, idx);
                    } else {
                        add_cidr(dst4, dst6, *c, idx);
                        lower_min(first_need_ip, idx);
                    }
                }
                break;
            case Behavior::Classical: {
                try {
                    add(parse_rule_entry(e), idx, no_resolve);
                } catch (const std::runtime_error &) {
                    // parse_rule_set reports these; a hand-made set just skips them
                }
                break;
            }
            }
        }
    }

    void build(const std::vector<Rule> &rules) {
        for (std::size_t i = 0; i < rules.size(); ++i) {
            // At the top, a PASS rule steps aside whether it matches or not: it changes nothing.
            if (!sub_list && rules[i].policy == kPass && rules[i].type != RuleType::SubRule) continue;
            add(rules[i], static_cast<Idx>(i), false);
        }
        for (auto &[key, ords] : logic_suffix) {
            auto &slot = domains.at(key);
            slot.logic_sub = static_cast<std::uint32_t>(logic_lists.size());
            logic_lists.push_back(ords);
            auto &both = logic_exact[key];
            both.insert(both.end(), ords.begin(), ords.end());
        }
        for (auto &[key, ords] : logic_exact) {
            std::sort(ords.begin(), ords.end());
            domains.at(key).logic_exact = static_cast<std::uint32_t>(logic_lists.size());
            logic_lists.push_back(std::move(ords));
        }
        StrMap<std::vector<std::uint32_t>>().swap(logic_exact);
        StrMap<std::vector<std::uint32_t>>().swap(logic_suffix);
        domains.freeze();
        for (auto *t : {&dst4, &dst6, &src4, &src6, &given4, &given6, &sfx4, &sfx6, &sfx_given4, &sfx_given6})
            t->freeze();
        keywords.build();
        dst_ports.build();
        src_ports.build();
        in_ports.build();
        if (!pending_patterns.empty()) {
            re2::RE2::Options o;
            o.set_log_errors(false);
            o.set_max_mem(std::int64_t{64} << 20);
            auto set = std::make_unique<re2::RE2::Set>(o, re2::RE2::UNANCHORED);
            bool ok = true;
            for (auto &[re, idx] : pending_patterns) {
                auto one = compile_domain_regex(re);
                if (!one->ok()) throw ConfigError("rule " + std::to_string(idx) + ": bad regex '" + re + "'");
                patterns.push_back(std::move(one));
                pattern_idx.push_back(idx);
                if (ok && set->Add(re, nullptr) < 0) ok = false;
            }
            if (ok && set->Compile()) pattern_set = std::move(set);
            std::vector<std::pair<std::string, Idx>>().swap(pending_patterns);
        }
    }

    Idx match_patterns(std::string_view host, Idx bound) const {
        if (pattern_set) {
            thread_local std::vector<int> hits;
            hits.clear();
            re2::RE2::Set::ErrorInfo err{};
            const re2::StringPiece text(host.data(), host.size());
            // Most hosts match no pattern: the yes/no search stops early and allocates nothing.
            if (!pattern_set->Match(text, nullptr, &err) && err.kind == re2::RE2::Set::kNoError) return kNone;
            if (pattern_set->Match(text, &hits, &err)) {
                Idx best = kNone;
                for (int h : hits) best = std::min(best, pattern_idx[static_cast<std::size_t>(h)]);
                return best;
            }
            if (err.kind == re2::RE2::Set::kNoError) return kNone;
            // The set's DFA ran out of memory: each pattern on its own is still linear.
        }
        for (std::size_t i = 0; i < patterns.size() && pattern_idx[i] < bound; ++i)
            if (re2::RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *patterns[i])) return pattern_idx[i];
        return kNone;
    }

    MatchResult match(const Metadata &md, bool ip_resolved, bool process_resolved,
                      const std::vector<Rule> &rules) const;
};

MatchResult RuleEngine::Index::match(const Metadata &md, bool ip_resolved, bool process_resolved,
                                     const std::vector<Rule> &rules) const {
    Idx best = match_all;
    const Rule *decided_sub = nullptr;  // the list entry that decided, when a SUB-RULE did

    // Host: lower-cased on the stack (DNS names fit in 253 bytes), one trailing dot dropped.
    char buf[256];
    std::string heap;
    std::string_view host;
    if (!md.host.empty()) {
        char *out = buf;
        if (md.host.size() > sizeof buf) {
            heap.resize(md.host.size());
            out = heap.data();
        }
        for (std::size_t i = 0; i < md.host.size(); ++i) {
            char c = md.host[i];
            out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        host = std::string_view(out, md.host.size());
        if (host.back() == '.') host.remove_suffix(1);
    }
    const bool have_host = !md.host.empty();
    // An address we looked up for a host is not one the client gave: no-resolve rules skip it.
    const bool ip_is_lookup = ip_resolved && have_host;

    // Logic rules whose domain key the host matched; the rest join them below if needed.
    thread_local std::vector<std::uint32_t> scratch;
    const std::size_t base = scratch.size();
    auto take = [&](const std::vector<std::uint32_t> &v) { scratch.insert(scratch.end(), v.begin(), v.end()); };

    if (!host.empty()) {
        if (!domains.empty()) {
            std::uint64_t h = DomainTable::kSeed;
            for (std::size_t i = host.size(); i-- > 0;) {
                h = DomainTable::step(h, host[i]);
                if (i == 0) {
                    if (auto *slot = domains.find(h, host)) {
                        best = std::min(best, slot->exact);
                        if (slot->logic_exact != kNone) take(logic_lists[slot->logic_exact]);
                    }
                } else if (host[i - 1] == '.') {
                    if (auto *slot = domains.find(h, host.substr(i))) {
                        best = std::min(best, slot->sub);
                        if (slot->logic_sub != kNone) take(logic_lists[slot->logic_sub]);
                    }
                }
            }
        }
        if (!wildcards.empty()) {
            auto labels = split(host, '.');
            std::reverse(labels.begin(), labels.end());
            best = std::min(best, wildcards.lookup(labels));
        }
        if (!keywords.empty() && keywords.min_idx() < best) best = std::min(best, keywords.find(host));
        if (pattern_min < best) best = std::min(best, match_patterns(host, best));
    }

    best = std::min(best, dst_ports.lookup(md.dst_port));
    best = std::min(best, src_ports.lookup(md.src_port));
    best = std::min(best, in_ports.lookup(md.in_port));
    best = std::min(best, md.network == Network::Udp ? udp : tcp);

    auto lookup_ip = [&](const BitTrie &t4, const BitTrie &t6, const asio::ip::address &ip) {
        if (ip.is_unspecified()) return;
        if (ip.is_v4()) {
            if (!t4.empty()) best = std::min(best, t4.lookup(ip.to_v4().to_bytes().data(), 32, best));
            return;
        }
        auto v6 = ip.to_v6();
        if (!t6.empty()) best = std::min(best, t6.lookup(v6.to_bytes().data(), 128, best));
        if (v6.is_v4_mapped() && !t4.empty())
            best = std::min(best, t4.lookup(net::unmapped(ip).to_v4().to_bytes().data(), 32, best));
    };
    auto lookup_suffix = [&](const BitTrie &t4, const BitTrie &t6, const asio::ip::address &raw) {
        auto ip = net::unmapped(raw);
        if (ip.is_v4()) {
            if (!t4.empty())
                best = std::min(best, t4.lookup(reversed_bits<4>(ip.to_v4().to_bytes().data()).data(), 32, best));
        } else if (!t6.empty()) {
            best = std::min(best, t6.lookup(reversed_bits<16>(ip.to_v6().to_bytes().data()).data(), 128, best));
        }
    };
    lookup_ip(src4, src6, md.src_ip);

    if (!md.process.empty() && !processes.empty()) {
        if (auto it = processes.find(md.process); it != processes.end()) best = std::min(best, it->second);
    }
    if (!md.process_path.empty() && !paths.empty()) {
        if (auto it = paths.find(md.process_path); it != paths.end()) best = std::min(best, it->second);
    }

    if (md.has_ip()) {
        lookup_ip(dst4, dst6, md.dst_ip);
        lookup_suffix(sfx4, sfx6, md.dst_ip);
        if (!ip_is_lookup) {
            lookup_ip(given4, given6, md.dst_ip);
            lookup_suffix(sfx_given4, sfx_given6, md.dst_ip);
        }
        const bool geo_any = geo_min < best || (!ip_is_lookup && geo_given_min < best);
        if (geo_any && geoip) {
            auto country = geoip->country(net::unmapped(md.dst_ip));
            if (auto it = countries.find(country); it != countries.end()) best = std::min(best, it->second);
            if (!ip_is_lookup)
                if (auto it = countries_given.find(country); it != countries_given.end())
                    best = std::min(best, it->second);
        }
    }

    // A rule we could not evaluate that ranks before the best hit decides: ask for what it needs.
    const bool can_ask_ip = !md.has_ip() && have_host && !ip_resolved;
    const bool can_ask_process = md.process.empty() && md.process_path.empty() && !process_resolved;
    Idx need_ip = can_ask_ip ? first_need_ip : kNone;
    Idx need_process = can_ask_process ? first_need_process : kNone;

    if (logic_min < std::min({best, need_ip, need_process})) {
        // Candidates: the logic rules one of whose keys matched, and those without keys.
        take(logic_rest);
        take(md.network == Network::Udp ? logic_udp : logic_tcp);
        if (!logic_port.empty())
            if (auto it = logic_port.find(md.dst_port); it != logic_port.end()) take(it->second);
        std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(base), scratch.end());
        const Query q{md, host, ip_is_lookup, can_ask_ip, can_ask_process, geoip.get()};
        std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
        for (std::size_t k = base; k < scratch.size(); ++k) {
            const std::uint32_t ord = scratch[k];
            if (ord == last) continue;
            last = ord;
            const Logic &l = logic[ord];
            if (l.idx >= std::min({best, need_ip, need_process})) break;
            unsigned needs = 0;
            auto t = eval(l.node, q, needs);
            if (t == Tri::Unknown) {
                if (needs & kNeedIp) need_ip = std::min(need_ip, l.idx);
                else need_process = std::min(need_process, l.idx);
                continue;
            }
            if (t != Tri::True) continue;
            if (!l.sub) {
                best = l.idx;
                decided_sub = nullptr;
                break;
            }
            // SUB-RULE: its list decides, or (no match, or PASS) matching goes on below it.
            auto inner = l.sub->index->match(md, ip_resolved, process_resolved, *l.sub->rules);
            if (inner.need_ip) need_ip = std::min(need_ip, l.idx);
            else if (inner.need_process) need_process = std::min(need_process, l.idx);
            else if (inner.decided && inner.decided->policy != kPass) {
                best = l.idx;
                decided_sub = inner.decided;
                break;
            }
        }
    }
    scratch.resize(base);

    MatchResult res;
    if (best <= need_ip && best <= need_process) {
        if (best != kNone) {
            res.index = best;
            res.decided = decided_sub ? decided_sub : &rules[best];
        }
    } else if (need_ip <= need_process) {
        res.index = need_ip;
        res.need_ip = true;
    } else {
        res.index = need_process;
        res.need_process = true;
    }
    return res;
}

namespace {

// Sub-rule lists that name each other in a loop would never finish matching.
void check_sub_loops(const RuleSources &src) {
    std::map<std::string, int> state;  // 1 visiting, 2 done
    std::function<void(const std::string &)> visit = [&](const std::string &name) {
        auto &s = state[name];
        if (s == 2) return;
        if (s == 1) throw ConfigError("sub-rules '" + name + "' refer to each other in a loop");
        s = 1;
        if (auto it = src.sub_rules.find(name); it != src.sub_rules.end())
            for (auto &r : it->second)
                if (r.type == RuleType::SubRule) visit(r.policy);
        state[name] = 2;
    };
    for (auto &[name, _] : src.sub_rules) visit(name);
}

}  // namespace

RuleEngine::RuleEngine(std::vector<Rule> rules, std::map<std::string, RuleSet> providers,
                       std::shared_ptr<const GeoIp> geoip, std::shared_ptr<const RuleSources> sources)
    : rules_(std::move(rules)), index_(std::make_unique<Index>()) {
    if (rules_.size() >= kNone) throw ConfigError("too many rules");
    auto &ix = *index_;
    ix.owned_providers = std::move(providers);
    ix.providers = &ix.owned_providers;
    ix.geoip = std::move(geoip);
    ix.sources = std::move(sources);
    if (ix.sources && !ix.sources->sub_rules.empty()) {
        check_sub_loops(*ix.sources);
        ix.owned_subs = std::make_unique<Index::SubLists>();
        ix.subs = ix.owned_subs.get();
        for (auto &[name, list] : ix.sources->sub_rules) (*ix.subs)[name].rules = &list;
        // Members first, so a list's SUB-RULE sees whether the list it names wants an IP.
        std::set<std::string> built;
        std::function<void(const std::string &)> build = [&](const std::string &name) {
            if (!built.insert(name).second) return;
            auto &sl = ix.subs->at(name);
            for (auto &r : *sl.rules)
                if (r.type == RuleType::SubRule && ix.subs->count(r.policy)) build(r.policy);
            auto sub = std::make_unique<Index>();
            sub->providers = ix.providers;
            sub->sources = ix.sources;
            sub->subs = ix.subs;
            sub->geoip = ix.geoip;
            sub->sub_list = true;
            try {
                sub->build(*sl.rules);
            } catch (const ConfigError &e) { throw ConfigError("sub-rules '" + name + "': " + e.what()); }
            sl.index = std::move(sub);
        };
        for (auto &[name, _] : ix.sources->sub_rules) build(name);
    }
    ix.build(rules_);
}

RuleEngine::~RuleEngine() = default;

bool RuleEngine::wants_ip() const { return index_->wants_ip(); }

MatchResult RuleEngine::match(const Metadata &md, bool ip_resolved, bool process_resolved) const {
    return index_->match(md, ip_resolved, process_resolved, rules_);
}

}  // namespace clash::rules
