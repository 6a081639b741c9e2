#pragma once
// Rules and the matcher: first match wins, answered by per-kind indexes so the cost does not grow
// with the number of rules.

#include "adapter/metadata.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace clash::rules {

enum class RuleType {
    Domain,
    DomainSuffix,
    DomainKeyword,
    GeoIp,
    IpCidr,
    IpCidr6,
    SrcIpCidr,
    SrcPort,
    DstPort,
    ProcessName,
    RuleSet,
    Match,
    DomainRegex,
    DomainWildcard,
    GeoSite,
    IpSuffix,
    ProcessPath,
    InPort,
    Network,
    And,
    Or,
    Not,
    SubRule
};

struct Rule {
    RuleType type = RuleType::Match;
    std::string payload;  // as written ("google.com", "10.0.0.0/8", "CN", "443", provider name)
    std::string policy;   // proxy or group name; for SUB-RULE the name of its `sub-rules` list
    bool no_resolve = false;
    // AND/OR/NOT: the operands; SUB-RULE: its one condition.
    std::vector<Rule> children;
};

// The policy that makes a matching rule step aside: matching goes on below it (in a sub-rule
// list: leaves the list, and goes on in the list that named it).
inline constexpr std::string_view kPass = "PASS";

// A line of a type this core does not evaluate (URL-REGEX, USER-AGENT, SCRIPT, IP-ASN, a type it
// does not know): the profile loads without it and says so.
struct UnsupportedRule : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "DOMAIN-SUFFIX,google.com,Proxy[,no-resolve]" -> Rule. Throws ConfigError naming the problem
// when the line is malformed, UnsupportedRule when its type is not evaluated here.
Rule parse_rule(std::string_view line);
// A rule without a policy, as a classical rule set holds it ("IP-CIDR,10.0.0.0/8[,no-resolve]").
// MATCH, RULE-SET and SUB-RULE are refused there. Throws as parse_rule does.
Rule parse_rule_entry(std::string_view line);
// Clash's name of a rule type ("DomainSuffix", "IPCIDR", ...) as GET /rules reports it.
std::string_view type_name(RuleType type);

enum class Behavior { Domain, IpCidr, Classical };
Behavior parse_behavior(std::string_view text);  // throws ConfigError

// A rule provider's entries, ready for matching.
struct RuleSet {
    Behavior behavior = Behavior::Domain;
    std::vector<std::string> entries;  // domains ("+.x.com", ".x.com", "x.com"), CIDRs, or rule lines
    // Entries parse_rule_set dropped as malformed, kept for a log line: a provider list that gains an
    // entry type this core does not know still loads.
    std::vector<std::string> rejected;
    std::vector<std::string> rejected_why;  // the reason for each, in the same order
};
// Parses a provider's content: YAML with a "payload" list, or plain text one entry per line.
RuleSet parse_rule_set(std::string_view text, Behavior behavior);

// Country lookup for GEOIP rules (ISO code, "LAN" for private and loopback ranges, "" unknown).
class GeoIp {
public:
    virtual ~GeoIp() = default;
    virtual std::string country(const asio::ip::address &ip) const = 0;
    // False when no database could be read (only "LAN" answers); lets the engine log it.
    virtual bool has_database() const { return false; }
};
// Opens a MaxMind DB ("Country.mmdb"); returns a lookup that still answers "LAN" when the file is
// missing or unreadable.
std::shared_ptr<const GeoIp> open_geoip(const std::string &path);

// Reads the categories `wanted` ("google", "cn@ads": a code, optionally one attribute) from the
// bytes of a v2ray geosite.dat, each as a classical set. Categories the file lacks are absent.
// Throws ConfigError when the file is malformed; safe on any input.
std::map<std::string, RuleSet> read_geosite(std::string_view data, const std::set<std::string> &wanted);

// What GEOSITE rules and SUB-RULE lists refer to, built once per profile.
struct RuleSources {
    // "google", "geolocation-!cn", "cn@ads": the category's domains as a classical set.
    std::map<std::string, RuleSet> geosite;
    std::map<std::string, std::vector<Rule>> sub_rules;
};

struct MatchResult {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t index = npos;  // first matching rule, npos when none
    // The rule whose policy applies: rules()[index], or for a SUB-RULE the entry of its list
    // that matched. Null when index is npos or a need_* flag is set.
    const Rule *decided = nullptr;
    bool need_ip = false;       // resolve the host, fill dst_ip, match again with ip_resolved
    bool need_process = false;  // find the owning process, fill process, match again
};

class RuleEngine {
public:
    // Throws ConfigError for a RULE-SET naming no provider, a GEOSITE naming no category or a
    // SUB-RULE naming no list (or lists that name each other in a loop).
    RuleEngine(std::vector<Rule> rules, std::map<std::string, RuleSet> providers, std::shared_ptr<const GeoIp> geoip,
               std::shared_ptr<const RuleSources> sources = nullptr);
    ~RuleEngine();
    RuleEngine(const RuleEngine &) = delete;
    RuleEngine &operator=(const RuleEngine &) = delete;

    const std::vector<Rule> &rules() const { return rules_; }

    // Whether any rule could ask for the destination IP (a resolver can skip work when not).
    bool wants_ip() const;

    // Matches what `md` holds. When a rule that needs the destination IP (and lacks no-resolve) or
    // the process name (or path) ranks before the best match found and `md` lacks it, the result
    // asks for it; the caller fills it in (or leaves it empty on failure) and calls again with the
    // flag set. With `ip_resolved` and a host, dst_ip is the caller's lookup of that host, which
    // rules marked no-resolve do not see: they match only an address the client gave.
    // Logic rules (AND/OR/NOT) and SUB-RULE conditions are checked only when they rank before the
    // best indexed hit, and most are reached through one of their operands' keys.
    // A RULE-SET counts as needing the IP when it holds CIDRs (ipcidr) or classical IP-CIDR/GEOIP
    // entries without no-resolve (and the RULE-SET line lacks no-resolve), and as needing the
    // process when it holds PROCESS-NAME entries. Thread-safe: the engine is immutable once built.
    MatchResult match(const Metadata &md, bool ip_resolved = false, bool process_resolved = false) const;

private:
    struct Index;
    std::vector<Rule> rules_;
    std::unique_ptr<Index> index_;
};

}  // namespace clash::rules
