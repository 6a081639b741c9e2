// Rule lines and rule-provider content into Rule and RuleSet values.
#include "rules/rule_engine.hpp"

#include "adapter/outbound.hpp"
#include "rules/rule_text.hpp"

#include <yaml-cpp/yaml.h>

#include <unordered_map>

namespace clash::rules {

using namespace detail;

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

namespace {

std::optional<RuleType> rule_type_of(std::string_view keyword) {
    static const std::unordered_map<std::string, RuleType> kinds = {
        {"DOMAIN", RuleType::Domain},          {"DOMAIN-SUFFIX", RuleType::DomainSuffix},
        {"DOMAIN-KEYWORD", RuleType::DomainKeyword}, {"GEOIP", RuleType::GeoIp},
        {"IP-CIDR", RuleType::IpCidr},         {"IP-CIDR6", RuleType::IpCidr6},
        {"SRC-IP-CIDR", RuleType::SrcIpCidr},  {"SRC-PORT", RuleType::SrcPort},
        {"DST-PORT", RuleType::DstPort},       {"PROCESS-NAME", RuleType::ProcessName},
        {"RULE-SET", RuleType::RuleSet},       {"MATCH", RuleType::Match},
        {"FINAL", RuleType::Match}};
    auto it = kinds.find(upper_ascii(keyword));
    if (it == kinds.end()) return std::nullopt;
    return it->second;
}

// Validates and canonicalises the payload in place; returns the reason when it is wrong.
std::string check_payload(Rule &r) {
    switch (r.type) {
        case RuleType::Domain:
        case RuleType::DomainSuffix:
            r.payload = normalize_domain(r.payload);
            if (r.payload.empty()) return "empty domain";
            break;
        case RuleType::DomainKeyword: r.payload = lower_ascii(r.payload); break;
        case RuleType::IpCidr:
        case RuleType::IpCidr6:
        case RuleType::SrcIpCidr:
            if (!parse_cidr(r.payload, false)) return "bad CIDR '" + r.payload + "'";
            break;
        case RuleType::SrcPort:
        case RuleType::DstPort:
            if (!parse_ports(r.payload)) return "bad port '" + r.payload + "'";
            break;
        case RuleType::GeoIp: r.payload = upper_ascii(r.payload); break;
        case RuleType::ProcessName:
        case RuleType::RuleSet:
        case RuleType::Match: break;
    }
    return {};
}

Rule parse_line(std::string_view line, bool with_policy) {
    const std::string where = "rule '" + std::string(trim(line)) + "': ";
    auto parts = split(line, ',');
    if (parts[0].empty()) throw ConfigError(where + "missing rule type");
    auto type = rule_type_of(parts[0]);
    if (!type) throw ConfigError(where + "unknown rule type '" + std::string(parts[0]) + "'");
    Rule r;
    r.type = *type;
    if (r.type == RuleType::Match) {
        if (!with_policy) throw ConfigError(where + "MATCH is not allowed in a rule set");
        if (parts.size() < 2 || parts[1].empty()) throw ConfigError(where + "missing policy");
        r.policy = std::string(parts[1]);
        return r;
    }
    if (r.type == RuleType::RuleSet && !with_policy)
        throw ConfigError(where + "RULE-SET is not allowed in a rule set");
    if (parts.size() < 2 || parts[1].empty()) throw ConfigError(where + "missing value");
    r.payload = std::string(parts[1]);
    std::size_t params = 2;
    if (with_policy) {
        if (parts.size() < 3 || parts[2].empty()) throw ConfigError(where + "missing policy");
        r.policy = std::string(parts[2]);
        params = 3;
    }
    // Other options ("src", newer ones) are ignored, as Clash does.
    for (std::size_t i = params; i < parts.size(); ++i)
        if (lower_ascii(parts[i]) == "no-resolve") r.no_resolve = true;
    if (auto why = check_payload(r); !why.empty()) throw ConfigError(where + why);
    return r;
}

}  // namespace

Rule parse_rule(std::string_view line) { return parse_line(line, true); }
Rule parse_rule_entry(std::string_view line) { return parse_line(line, false); }

Behavior parse_behavior(std::string_view text) {
    auto t = lower_ascii(trim(text));
    if (t == "domain") return Behavior::Domain;
    if (t == "ipcidr") return Behavior::IpCidr;
    if (t == "classical") return Behavior::Classical;
    throw ConfigError("unknown rule-provider behavior '" + std::string(text) + "'");
}

namespace {

// Whether the index can use the entry for `behavior`.
bool entry_ok(const std::string &e, Behavior behavior) {
    switch (behavior) {
        case Behavior::Domain: return !normalize_domain(e).empty() && e.find(',') == std::string::npos;
        case Behavior::IpCidr: return parse_cidr(e, true).has_value();
        case Behavior::Classical:
            try {
                parse_rule_entry(e);
                return true;
            } catch (const ConfigError &) {
                return false;
            }
    }
    return false;
}

void add_entry(RuleSet &set, std::string_view raw) {
    auto e = trim(raw);
    if (e.size() >= 2 && (e.front() == '\'' || e.front() == '"') && e.back() == e.front())
        e = trim(e.substr(1, e.size() - 2));
    if (e.empty()) return;
    std::string entry(e);
    if (entry_ok(entry, set.behavior)) set.entries.push_back(std::move(entry));
    else set.rejected.push_back(std::move(entry));
}

bool looks_like_yaml_payload(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto end = text.find('\n', pos);
        auto line = trim(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (!line.empty() && line.front() != '#' && line != "---") return line.rfind("payload:", 0) == 0;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return false;
}

// yaml-cpp needs about a second for 100 000 list items, so the usual provider layout (comments,
// "payload:", then one "- item" per line, plain or simply quoted) is read directly. Anything else
// (flow lists, escapes, anchors, other keys, odd indentation) returns false and goes to yaml-cpp.
bool read_simple_payload(std::string_view text, std::vector<std::string> &items) {
    bool seen_key = false;
    std::size_t indent = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        auto end = text.find('\n', pos);
        std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        auto line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (raw.find('\t') != std::string_view::npos) return false;
        if (!seen_key) {
            if (line == "---") continue;
            if (line != "payload:" || raw.front() != 'p') return false;
            seen_key = true;
            continue;
        }
        const std::size_t at = raw.find_first_not_of(' ');
        if (indent == std::string_view::npos) indent = at;
        if (at != indent || line.size() < 3 || line[0] != '-' || line[1] != ' ') return false;
        auto item = plain_list_item(trim(line.substr(2)));
        if (!item) return false;
        items.emplace_back(*item);
    }
    return seen_key;
}

}  // namespace

RuleSet parse_rule_set(std::string_view text, Behavior behavior) {
    RuleSet set;
    set.behavior = behavior;
    if (looks_like_yaml_payload(text)) {
        std::vector<std::string> items;
        if (read_simple_payload(text, items)) {
            set.entries.reserve(items.size());
            for (const auto &item : items) add_entry(set, item);
            return set;
        }
        YAML::Node root;
        try {
            root = YAML::Load(std::string(text));
        } catch (const YAML::Exception &e) {
            throw ConfigError(std::string("rule set: bad YAML: ") + e.what());
        }
        auto payload = root["payload"];
        if (!payload || payload.IsNull()) return set;
        if (!payload.IsSequence()) throw ConfigError("rule set: 'payload' is not a list");
        set.entries.reserve(payload.size());
        for (const auto &item : payload) {
            if (!item.IsScalar()) {
                set.rejected.push_back(YAML::Dump(item));
                continue;
            }
            add_entry(set, item.Scalar());
        }
        return set;
    }
    for (std::size_t pos = 0; pos <= text.size();) {
        auto end = text.find('\n', pos);
        auto line = trim(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (!line.empty() && line.front() != '#') add_entry(set, line);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return set;
}

}  // namespace clash::rules
