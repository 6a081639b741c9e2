// The matcher. Every rule kind has its own index that answers "lowest rule index that matches";
// the answer is the minimum over kinds, so first-match order holds while the cost depends on the
// host and address lengths, not on how many rules there are.
#include "rules/rule_engine.hpp"

#include "adapter/outbound.hpp"
#include "net/ip_literal.hpp"
#include "rules/rule_index.hpp"
#include "rules/rule_text.hpp"

namespace clash::rules {

using namespace detail;

struct RuleEngine::Index {
    std::map<std::string, RuleSet> providers;
    std::shared_ptr<const GeoIp> geoip;

    DomainTable domains;
    WildcardIndex wildcards;
    KeywordIndex keywords;
    BitTrie dst4, dst6, src4, src6;
    PortIndex dst_ports, src_ports;
    StrMap<Idx> countries;
    StrMap<Idx> processes;
    Idx match = kNone;
    Idx geo_min = kNone;
    Idx first_need_ip = kNone;       // first rule that wants the destination IP (no no-resolve)
    Idx first_need_process = kNone;  // first rule that wants the process name

    void add_cidr(BitTrie &t4, BitTrie &t6, const Cidr &c, Idx idx) {
        (c.v6 ? t6 : t4).insert(c.bytes.data(), c.bits, idx);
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
            case RuleType::GeoIp:
                lower_min(countries.try_emplace(upper_ascii(r.payload), kNone).first->second, idx);
                lower_min(geo_min, idx);
                if (resolve) lower_min(first_need_ip, idx);
                break;
            case RuleType::IpCidr:
            case RuleType::IpCidr6:
                add_cidr(dst4, dst6, cidr(), idx);
                if (resolve) lower_min(first_need_ip, idx);
                break;
            case RuleType::SrcIpCidr: add_cidr(src4, src6, cidr(), idx); break;
            case RuleType::SrcPort:
                for (auto [lo, hi] : ports()) src_ports.add(lo, hi, idx);
                break;
            case RuleType::DstPort:
                for (auto [lo, hi] : ports()) dst_ports.add(lo, hi, idx);
                break;
            case RuleType::ProcessName:
                lower_min(processes.try_emplace(r.payload, kNone).first->second, idx);
                lower_min(first_need_process, idx);
                break;
            case RuleType::RuleSet: {
                auto it = providers.find(r.payload);
                if (it == providers.end())
                    throw ConfigError(where() + ": unknown rule provider '" + r.payload + "'");
                add_set(it->second, idx, r.no_resolve);
                break;
            }
            case RuleType::Match: lower_min(match, idx); break;
        }
    }

    void add_set(const RuleSet &set, Idx idx, bool no_resolve) {
        for (const auto &e : set.entries) {
            switch (set.behavior) {
                case Behavior::Domain: add_domain_entry(e, idx); break;
                case Behavior::IpCidr:
                    if (auto c = parse_cidr(e, true)) {
                        add_cidr(dst4, dst6, *c, idx);
                        if (!no_resolve) lower_min(first_need_ip, idx);
                    }
                    break;
                case Behavior::Classical: {
                    Rule entry;
                    try {
                        entry = parse_rule_entry(e);
                        add(entry, idx, no_resolve);
                    } catch (const ConfigError &) {
                        // parse_rule_set reports these; a hand-made set just skips them
                    }
                    break;
                }
            }
        }
    }
};

RuleEngine::RuleEngine(std::vector<Rule> rules, std::map<std::string, RuleSet> providers,
                       std::shared_ptr<const GeoIp> geoip)
    : rules_(std::move(rules)), index_(std::make_unique<Index>()) {
    if (rules_.size() >= kNone) throw ConfigError("too many rules");
    auto &ix = *index_;
    ix.providers = std::move(providers);
    ix.geoip = std::move(geoip);
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        ix.add(rules_[i], static_cast<Idx>(i), false);
    }
    ix.domains.freeze();
    for (auto *t : {&ix.dst4, &ix.dst6, &ix.src4, &ix.src6}) t->freeze();
    ix.keywords.build();
    ix.dst_ports.build();
    ix.src_ports.build();
}

RuleEngine::~RuleEngine() = default;

MatchResult RuleEngine::match(const Metadata &md, bool ip_resolved, bool process_resolved) const {
    const Index &ix = *index_;
    Idx best = ix.match;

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

    if (!host.empty()) {
        if (!ix.domains.empty()) {
            std::uint64_t h = DomainTable::kSeed;
            for (std::size_t i = host.size(); i-- > 0;) {
                h = DomainTable::step(h, host[i]);
                if (i == 0) {
                    if (auto *slot = ix.domains.find(h, host)) best = std::min(best, slot->exact);
                } else if (host[i - 1] == '.') {
                    if (auto *slot = ix.domains.find(h, host.substr(i))) best = std::min(best, slot->sub);
                }
            }
        }
        if (!ix.wildcards.empty()) {
            auto labels = split(host, '.');
            std::reverse(labels.begin(), labels.end());
            best = std::min(best, ix.wildcards.lookup(labels));
        }
        if (!ix.keywords.empty() && ix.keywords.min_idx() < best)
            best = std::min(best, ix.keywords.find(host));
    }

    best = std::min(best, ix.dst_ports.lookup(md.dst_port));
    best = std::min(best, ix.src_ports.lookup(md.src_port));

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
    lookup_ip(ix.src4, ix.src6, md.src_ip);

    if (!md.process.empty() && !ix.processes.empty()) {
        if (auto it = ix.processes.find(md.process); it != ix.processes.end()) best = std::min(best, it->second);
    }

    if (md.has_ip()) {
        lookup_ip(ix.dst4, ix.dst6, md.dst_ip);
        if (ix.geo_min < best && ix.geoip) {
            if (auto it = ix.countries.find(ix.geoip->country(net::unmapped(md.dst_ip))); it != ix.countries.end())
                best = std::min(best, it->second);
        }
    }

    // A rule we could not evaluate that ranks before the best hit decides: ask for what it needs.
    const Idx need_ip = (!md.has_ip() && have_host && !ip_resolved) ? ix.first_need_ip : kNone;
    const Idx need_process = (md.process.empty() && !process_resolved) ? ix.first_need_process : kNone;

    MatchResult res;
    if (best <= need_ip && best <= need_process) {
        if (best != kNone) res.index = best;
    } else if (need_ip <= need_process) {
        res.index = need_ip;
        res.need_ip = true;
    } else {
        res.index = need_process;
        res.need_process = true;
    }
    return res;
}

}  // namespace clash::rules
