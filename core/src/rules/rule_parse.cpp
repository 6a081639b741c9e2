// Rule lines and rule-provider content into Rule and RuleSet values.
#include "rules/rule_engine.hpp"

#include "adapter/outbound.hpp"
#include "rules/rule_text.hpp"

#include <re2/re2.h>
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
    case RuleType::DomainRegex: return "DomainRegex";
    case RuleType::DomainWildcard: return "DomainWildcard";
    case RuleType::GeoSite: return "GeoSite";
    case RuleType::IpSuffix: return "IPSuffix";
    case RuleType::ProcessPath: return "ProcessPath";
    case RuleType::InPort: return "InPort";
    case RuleType::Network: return "Network";
    case RuleType::And: return "AND";
    case RuleType::Or: return "OR";
    case RuleType::Not: return "NOT";
    case RuleType::SubRule: return "SubRules";
    }
    return "Unknown";
}

namespace {

std::optional<RuleType> rule_type_of(std::string_view keyword) {
    static const std::unordered_map<std::string, RuleType> kinds = {{"DOMAIN", RuleType::Domain},
                                                                    {"DOMAIN-SUFFIX", RuleType::DomainSuffix},
                                                                    {"DOMAIN-KEYWORD", RuleType::DomainKeyword},
                                                                    {"GEOIP", RuleType::GeoIp},
                                                                    {"IP-CIDR", RuleType::IpCidr},
                                                                    {"IP-CIDR6", RuleType::IpCidr6},
                                                                    {"SRC-IP-CIDR", RuleType::SrcIpCidr},
                                                                    {"SRC-PORT", RuleType::SrcPort},
                                                                    {"DST-PORT", RuleType::DstPort},
                                                                    {"PROCESS-NAME", RuleType::ProcessName},
                                                                    {"RULE-SET", RuleType::RuleSet},
                                                                    {"MATCH", RuleType::Match},
                                                                    {"FINAL", RuleType::Match},
                                                                    {"DOMAIN-REGEX", RuleType::DomainRegex},
                                                                    {"DOMAIN-WILDCARD", RuleType::DomainWildcard},
                                                                    {"GEOSITE", RuleType::GeoSite},
                                                                    {"IP-SUFFIX", RuleType::IpSuffix},
                                                                    {"PROCESS-PATH", RuleType::ProcessPath},
                                                                    {"IN-PORT", RuleType::InPort},
                                                                    {"NETWORK", RuleType::Network},
                                                                    {"AND", RuleType::And},
                                                                    {"OR", RuleType::Or},
                                                                    {"NOT", RuleType::Not},
                                                                    {"SUB-RULE", RuleType::SubRule}};
    auto it = kinds.find(upper_ascii(keyword));
    if (it == kinds.end()) return std::nullopt;
    return it->second;
}

// Types other cores define that this one does not evaluate, with the reason the warning gives.
std::optional<std::string_view> unsupported_reason(std::string_view keyword) {
    static const std::unordered_map<std::string, std::string_view> kinds = {
        {"URL-REGEX", "a desktop proxy does not see the URLs of HTTPS requests"},
        {"USER-AGENT", "a desktop proxy does not see the User-Agent of HTTPS requests"},
        {"SCRIPT", "scripts are not run by this core"},
        {"IP-ASN", "no ASN database is read"},
        {"SRC-IP-ASN", "no ASN database is read"},
        {"SRC-GEOIP", "source GEOIP is not evaluated"},
        {"SRC-IP-SUFFIX", "SRC-IP-SUFFIX is not evaluated"},
        {"IN-TYPE", "IN-TYPE is not evaluated"},
        {"IN-USER", "IN-USER is not evaluated"},
        {"IN-NAME", "IN-NAME is not evaluated"},
        {"PROCESS-NAME-REGEX", "PROCESS-NAME-REGEX is not evaluated"},
        {"PROCESS-PATH-REGEX", "PROCESS-PATH-REGEX is not evaluated"},
        {"PROCESS-NAME-WILDCARD", "PROCESS-NAME-WILDCARD is not evaluated"},
        {"PROCESS-PATH-WILDCARD", "PROCESS-PATH-WILDCARD is not evaluated"},
        {"UID", "UID is not evaluated"},
        {"DSCP", "DSCP is not evaluated"}};
    auto it = kinds.find(upper_ascii(keyword));
    if (it == kinds.end()) return std::nullopt;
    return it->second;
}

// Validates and canonicalises the payload in place; returns the reason when it is wrong.
std::string check_payload(Rule &r) {
    switch (r.type) {
    case RuleType::Domain:
    case RuleType::DomainSuffix:
    case RuleType::DomainWildcard:
        r.payload = normalize_domain(r.payload);
        if (r.payload.empty()) return "empty domain";
        break;
    case RuleType::DomainKeyword: r.payload = lower_ascii(r.payload); break;
    case RuleType::IpCidr:
    case RuleType::IpCidr6:
    case RuleType::SrcIpCidr:
    case RuleType::IpSuffix:
        if (!parse_cidr(r.payload, false)) return "bad CIDR '" + r.payload + "'";
        break;
    case RuleType::SrcPort:
    case RuleType::DstPort:
    case RuleType::InPort:
        if (!parse_ports(r.payload)) return "bad port '" + r.payload + "'";
        break;
    case RuleType::GeoIp: r.payload = upper_ascii(r.payload); break;
    case RuleType::GeoSite: r.payload = lower_ascii(r.payload); break;
    case RuleType::Network:
        r.payload = lower_ascii(r.payload);
        if (r.payload != "tcp" && r.payload != "udp") return "bad network '" + r.payload + "' (tcp or udp)";
        break;
    case RuleType::DomainRegex: {
        auto re = compile_domain_regex(r.payload);
        if (!re->ok()) return "bad regex '" + r.payload + "': " + re->error();
        break;
    }
    case RuleType::ProcessName:
    case RuleType::ProcessPath:
    case RuleType::RuleSet:
    case RuleType::Match:
    case RuleType::And:
    case RuleType::Or:
    case RuleType::Not:
    case RuleType::SubRule: break;
    }
    return {};
}

// Operands nest at most this deep: a hostile line cannot exhaust the stack.
constexpr int kMaxDepth = 16;

// Where a line sits decides which types it may have.
enum class Place { Rules, Set, Operand };

// `s` starts with '('; the offset of its matching ')', or npos.
std::size_t closing_paren(std::string_view s) {
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        else if (s[i] == ')' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

Rule parse_line(std::string_view line, Place place, int depth);

// "((A,x),(B,y))" -> operands; "(A,x)" when `single` (SUB-RULE's condition).
std::vector<Rule> parse_operands(std::string_view payload, bool single, int depth, const std::string &where) {
    if (depth >= kMaxDepth) throw ConfigError(where + "operands nested too deeply");
    std::string_view inner = payload;
    if (!single) {
        inner = trim(payload.substr(1, payload.size() - 2));
        if (inner.empty()) throw ConfigError(where + "no operands");
    }
    std::vector<Rule> out;
    while (!inner.empty()) {
        if (inner.front() != '(') throw ConfigError(where + "expected '(' before an operand");
        auto close = closing_paren(inner);
        if (close == std::string_view::npos) throw ConfigError(where + "unbalanced parentheses");
        try {
            out.push_back(parse_line(inner.substr(1, close - 1), Place::Operand, depth + 1));
        } catch (const UnsupportedRule &e) { throw UnsupportedRule(where + "skipped: operand " + e.what()); }
        inner = trim(inner.substr(close + 1));
        if (single && !inner.empty()) throw ConfigError(where + "expected one condition");
        if (!inner.empty()) {
            if (inner.front() != ',') throw ConfigError(where + "expected ',' between operands");
            inner = trim(inner.substr(1));
            if (inner.empty()) throw ConfigError(where + "empty operand");
        }
    }
    return out;
}

Rule parse_line(std::string_view line, Place place, int depth) {
    const std::string where = "rule '" + std::string(trim(line)) + "': ";
    line = trim(line);
    const auto comma = line.find(',');
    const auto keyword = trim(line.substr(0, comma));
    if (keyword.empty()) throw ConfigError(where + "missing rule type");
    auto type = rule_type_of(keyword);
    if (!type) {
        if (auto why = unsupported_reason(keyword)) throw UnsupportedRule(where + "skipped: " + std::string(*why));
        throw UnsupportedRule(where + "skipped: unknown rule type '" + std::string(keyword) + "'");
    }
    const bool with_policy = place == Place::Rules;
    Rule r;
    r.type = *type;
    auto refuse_in = [&](const char *what) {
        if (place == Place::Set) throw ConfigError(where + what + " is not allowed in a rule set");
        if (place == Place::Operand)
            throw UnsupportedRule(where + "skipped: " + what + " inside AND/OR/NOT is not supported");
    };
    if (r.type == RuleType::Match) {
        if (place != Place::Rules) throw ConfigError(where + "MATCH is not allowed in a rule set");
        auto parts = split(line, ',');
        if (parts.size() < 2 || parts[1].empty()) throw ConfigError(where + "missing policy");
        r.policy = std::string(parts[1]);
        return r;
    }
    if (r.type == RuleType::RuleSet) refuse_in("RULE-SET");
    if (r.type == RuleType::GeoSite && place == Place::Operand) refuse_in("GEOSITE");
    if (r.type == RuleType::SubRule && place != Place::Rules) {
        if (place == Place::Operand) throw ConfigError(where + "SUB-RULE cannot be an operand");
        refuse_in("SUB-RULE");
    }

    std::string_view rest = comma == std::string_view::npos ? std::string_view{} : trim(line.substr(comma + 1));
    std::vector<std::string_view> tail;  // policy and options
    if (r.type == RuleType::And || r.type == RuleType::Or || r.type == RuleType::Not || r.type == RuleType::SubRule) {
        if (rest.empty()) throw ConfigError(where + "missing value");
        if (rest.front() != '(') throw ConfigError(where + "expected '(' after " + std::string(keyword));
        auto close = closing_paren(rest);
        if (close == std::string_view::npos) throw ConfigError(where + "unbalanced parentheses");
        auto payload = rest.substr(0, close + 1);
        r.payload = std::string(payload);
        r.children = parse_operands(payload, r.type == RuleType::SubRule, depth, where);
        if (r.type == RuleType::Not && r.children.size() != 1) throw ConfigError(where + "NOT takes one operand");
        auto after = trim(rest.substr(close + 1));
        if (!after.empty()) {
            if (after.front() != ',') throw ConfigError(where + "expected ',' after the operands");
            tail = split(after.substr(1), ',');
        }
    } else {
        auto parts = split(rest, ',');
        if (rest.empty() || parts[0].empty()) throw ConfigError(where + "missing value");
        r.payload = std::string(parts[0]);
        tail.assign(parts.begin() + 1, parts.end());
    }
    std::size_t params = 0;
    if (with_policy) {
        if (tail.empty() || tail[0].empty()) throw ConfigError(where + "missing policy");
        r.policy = std::string(tail[0]);
        params = 1;
    }
    // Other options ("src", newer ones) are ignored, as Clash does.
    for (std::size_t i = params; i < tail.size(); ++i)
        if (lower_ascii(tail[i]) == "no-resolve") r.no_resolve = true;
    if (auto why = check_payload(r); !why.empty()) throw ConfigError(where + why);
    return r;
}

}  // namespace

std::unique_ptr<re2::RE2> detail::compile_domain_regex(std::string_view pattern) {
    re2::RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(kRegexMaxMem);
    return std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
}

Rule parse_rule(std::string_view line) { return parse_line(line, Place::Rules, 0); }
Rule parse_rule_entry(std::string_view line) { return parse_line(line, Place::Set, 0); }

Behavior parse_behavior(std::string_view text) {
    auto t = lower_ascii(trim(text));
    if (t == "domain") return Behavior::Domain;
    if (t == "ipcidr") return Behavior::IpCidr;
    if (t == "classical") return Behavior::Classical;
    throw ConfigError("unknown rule-provider behavior '" + std::string(text) + "'");
}

namespace {

// Why the index cannot use the entry for `behavior`; empty when it can.
std::string entry_problem(const std::string &e, Behavior behavior) {
    switch (behavior) {
    case Behavior::Domain:
        return !normalize_domain(e).empty() && e.find(',') == std::string::npos ? "" : "not a domain";
    case Behavior::IpCidr: return parse_cidr(e, true) ? "" : "not a CIDR";
    case Behavior::Classical:
        try {
            parse_rule_entry(e);
            return {};
        } catch (const std::runtime_error &err) { return err.what(); }
    }
    return "unknown behavior";
}

void add_entry(RuleSet &set, std::string_view raw) {
    auto e = trim(raw);
    if (e.size() >= 2 && (e.front() == '\'' || e.front() == '"') && e.back() == e.front())
        e = trim(e.substr(1, e.size() - 2));
    if (e.empty()) return;
    std::string entry(e);
    auto why = entry_problem(entry, set.behavior);
    if (why.empty()) {
        set.entries.push_back(std::move(entry));
    } else {
        set.rejected.push_back(std::move(entry));
        set.rejected_why.push_back(std::move(why));
    }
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
        } catch (const YAML::Exception &e) { throw ConfigError(std::string("rule set: bad YAML: ") + e.what()); }
        auto payload = root["payload"];
        if (!payload || payload.IsNull()) return set;
        if (!payload.IsSequence()) throw ConfigError("rule set: 'payload' is not a list");
        set.entries.reserve(payload.size());
        for (const auto &item : payload) {
            if (!item.IsScalar()) {
                set.rejected.push_back(YAML::Dump(item));
                set.rejected_why.push_back("not a single line");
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
