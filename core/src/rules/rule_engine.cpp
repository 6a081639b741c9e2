// Linear reference matcher. Correct first-match semantics; the indexed matcher replaces it.
#include "rules/rule_engine.hpp"

#include "adapter/outbound.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>

namespace clash::rules {
namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(sep, start);
        out.push_back(trim(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start)));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

bool suffix_match(const std::string &host, const std::string &suffix) {
    if (host == suffix) return true;
    return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           host[host.size() - suffix.size() - 1] == '.';
}

bool cidr_contains(const std::string &cidr, const asio::ip::address &ip) {
    if (ip.is_unspecified()) return false;
    auto slash = cidr.find('/');
    error_code ec;
    auto net = asio::ip::make_address(cidr.substr(0, slash), ec);
    if (ec) return false;
    int bits = slash == std::string::npos ? (net.is_v4() ? 32 : 128) : std::stoi(cidr.substr(slash + 1));
    auto addr = ip;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped() && net.is_v4())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (net.is_v4() != addr.is_v4()) return false;
    auto a = net.is_v4() ? std::vector<unsigned char>(std::begin(net.to_v4().to_bytes()), std::end(net.to_v4().to_bytes()))
                         : std::vector<unsigned char>(std::begin(net.to_v6().to_bytes()), std::end(net.to_v6().to_bytes()));
    auto b = addr.is_v4() ? std::vector<unsigned char>(std::begin(addr.to_v4().to_bytes()), std::end(addr.to_v4().to_bytes()))
                          : std::vector<unsigned char>(std::begin(addr.to_v6().to_bytes()), std::end(addr.to_v6().to_bytes()));
    for (int i = 0; i < bits; ++i) {
        int byte = i / 8, bit = 7 - i % 8;
        if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
    }
    return true;
}

bool port_match(const std::string &spec, std::uint16_t port) {
    for (const auto &part : split(spec, '/')) {
        auto dash = part.find('-');
        unsigned lo = 0, hi = 0;
        if (dash == std::string::npos) {
            std::from_chars(part.data(), part.data() + part.size(), lo);
            hi = lo;
        } else {
            std::from_chars(part.data(), part.data() + dash, lo);
            std::from_chars(part.data() + dash + 1, part.data() + part.size(), hi);
        }
        if (port >= lo && port <= hi) return true;
    }
    return false;
}

}  // namespace

std::string_view type_name(RuleType t) {
    switch (t) {
        case RuleType::Domain: return "Domain";
        case RuleType::DomainSuffix: return "DomainSuffix";
        case RuleType::DomainKeyword: return "DomainKeyword";
        case RuleType::GeoIp: return "GeoIP";
        case RuleType::IpCidr: return "IPCIDR";
        case RuleType::IpCidr6: return "IPCIDR6";
        case RuleType::SrcIpCidr: return "SrcIPCIDR";
        case RuleType::SrcPort: return "SrcPort";
        case RuleType::DstPort: return "DstPort";
        case RuleType::ProcessName: return "ProcessName";
        case RuleType::RuleSet: return "RuleSet";
        case RuleType::Match: return "Match";
    }
    return "Unknown";
}

Rule parse_rule(std::string_view line) {
    auto parts = split(line, ',');
    const std::string kind = parts[0];
    Rule r;
    static const std::map<std::string, RuleType> kinds = {
        {"DOMAIN", RuleType::Domain}, {"DOMAIN-SUFFIX", RuleType::DomainSuffix},
        {"DOMAIN-KEYWORD", RuleType::DomainKeyword}, {"GEOIP", RuleType::GeoIp},
        {"IP-CIDR", RuleType::IpCidr}, {"IP-CIDR6", RuleType::IpCidr6}, {"SRC-IP-CIDR", RuleType::SrcIpCidr},
        {"SRC-PORT", RuleType::SrcPort}, {"DST-PORT", RuleType::DstPort}, {"PROCESS-NAME", RuleType::ProcessName},
        {"RULE-SET", RuleType::RuleSet}, {"MATCH", RuleType::Match}, {"FINAL", RuleType::Match}};
    auto it = kinds.find(kind);
    if (it == kinds.end()) throw ConfigError("rule '" + std::string(line) + "': unknown rule type '" + kind + "'");
    r.type = it->second;
    if (r.type == RuleType::Match) {
        if (parts.size() < 2 || parts[1].empty()) throw ConfigError("rule '" + std::string(line) + "': missing policy");
        r.policy = parts[1];
        return r;
    }
    if (parts.size() < 3 || parts[1].empty() || parts[2].empty())
        throw ConfigError("rule '" + std::string(line) + "': expected TYPE,VALUE,POLICY");
    r.payload = parts[1];
    r.policy = parts[2];
    for (size_t i = 3; i < parts.size(); ++i) {
        if (parts[i] == "no-resolve") r.no_resolve = true;
    }
    if (r.type == RuleType::Domain || r.type == RuleType::DomainSuffix || r.type == RuleType::DomainKeyword)
        r.payload = lower(r.payload);
    return r;
}

Behavior parse_behavior(std::string_view text) {
    if (text == "domain") return Behavior::Domain;
    if (text == "ipcidr") return Behavior::IpCidr;
    if (text == "classical") return Behavior::Classical;
    throw ConfigError("unknown rule-provider behavior '" + std::string(text) + "'");
}

RuleSet parse_rule_set(std::string_view text, Behavior behavior) {
    RuleSet set;
    set.behavior = behavior;
    for (auto &raw : split(text, '\n')) {
        std::string line = raw;
        if (line.empty() || line[0] == '#' || line.rfind("payload:", 0) == 0) continue;
        if (line.rfind("- ", 0) == 0) line = trim(line.substr(2));
        if (line.size() >= 2 && (line.front() == '\'' || line.front() == '"')) line = line.substr(1, line.size() - 2);
        if (!line.empty()) set.entries.push_back(line);
    }
    return set;
}

namespace {
class PrivateOnlyGeoIp final : public GeoIp {
public:
    std::string country(const asio::ip::address &ip) const override {
        if (ip.is_loopback()) return "LAN";
        if (ip.is_v4()) {
            auto b = ip.to_v4().to_bytes();
            if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
                (b[0] == 169 && b[1] == 254))
                return "LAN";
        } else if (ip.to_v6().is_link_local() || (ip.to_v6().to_bytes()[0] & 0xfe) == 0xfc) {
            return "LAN";
        }
        return "";
    }
};
}  // namespace

std::shared_ptr<const GeoIp> open_geoip(const std::string &) { return std::make_shared<PrivateOnlyGeoIp>(); }

struct RuleEngine::Index {
    std::map<std::string, RuleSet> providers;
    std::shared_ptr<const GeoIp> geoip;
};

RuleEngine::RuleEngine(std::vector<Rule> rules, std::map<std::string, RuleSet> providers,
                       std::shared_ptr<const GeoIp> geoip)
    : rules_(std::move(rules)), index_(std::make_unique<Index>(Index{std::move(providers), std::move(geoip)})) {
    for (const auto &r : rules_) {
        if (r.type == RuleType::RuleSet && !index_->providers.count(r.payload))
            throw ConfigError("rule RULE-SET," + r.payload + ": unknown rule provider '" + r.payload + "'");
    }
}

RuleEngine::~RuleEngine() = default;

MatchResult RuleEngine::match(const Metadata &md, bool ip_resolved, bool process_resolved) const {
    MatchResult res;
    const std::string host = lower(md.host);
    for (size_t i = 0; i < rules_.size(); ++i) {
        const Rule &r = rules_[i];
        bool hit = false;
        switch (r.type) {
            case RuleType::Domain: hit = !host.empty() && host == r.payload; break;
            case RuleType::DomainSuffix: hit = !host.empty() && suffix_match(host, r.payload); break;
            case RuleType::DomainKeyword: hit = !host.empty() && host.find(r.payload) != std::string::npos; break;
            case RuleType::IpCidr:
            case RuleType::IpCidr6:
            case RuleType::GeoIp:
                if (!md.has_ip() && !r.no_resolve && !host.empty() && !ip_resolved) {
                    res.index = i;
                    res.need_ip = true;
                    return res;
                }
                hit = r.type == RuleType::GeoIp
                          ? (md.has_ip() && index_->geoip && index_->geoip->country(md.dst_ip) == r.payload)
                          : cidr_contains(r.payload, md.dst_ip);
                break;
            case RuleType::SrcIpCidr: hit = cidr_contains(r.payload, md.src_ip); break;
            case RuleType::SrcPort: hit = port_match(r.payload, md.src_port); break;
            case RuleType::DstPort: hit = port_match(r.payload, md.dst_port); break;
            case RuleType::ProcessName:
                if (md.process.empty() && !process_resolved) {
                    res.index = i;
                    res.need_process = true;
                    return res;
                }
                hit = md.process == r.payload;
                break;
            case RuleType::RuleSet: {
                const RuleSet &set = index_->providers.at(r.payload);
                for (const auto &e : set.entries) {
                    if (set.behavior == Behavior::Domain) {
                        std::string d = e;
                        if (d.rfind("+.", 0) == 0) hit = suffix_match(host, d.substr(2));
                        else if (d.rfind('.', 0) == 0) hit = host.size() > d.size() && suffix_match(host, d.substr(1)) && host != d.substr(1);
                        else hit = host == d;
                    } else if (set.behavior == Behavior::IpCidr) {
                        hit = cidr_contains(e, md.dst_ip);
                    } else {
                        try {
                            RuleEngine sub({parse_rule(e + ",X")}, {}, index_->geoip);
                            hit = sub.match(md, true, true).index == 0;
                        } catch (const ConfigError &) {
                            hit = false;
                        }
                    }
                    if (hit) break;
                }
                break;
            }
            case RuleType::Match: hit = true; break;
        }
        if (hit) {
            res.index = i;
            return res;
        }
    }
    return res;
}

}  // namespace clash::rules
