// Rule parsing and the indexed matcher. Every rule kind has its own index that answers "lowest
// rule index that matches"; the answer is the minimum over kinds, so first-match order holds while
// the cost depends on the host and address lengths, not on how many rules there are.
#include "rules/rule_engine.hpp"

#include "adapter/outbound.hpp"
#include "net/ip_literal.hpp"
#include "rules/rule_text.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

namespace clash::rules {

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace detail {

std::optional<std::string_view> plain_list_item(std::string_view item) {
    if (item.empty()) return std::nullopt;
    const char q = item.front();
    if (q == '\'' || q == '"') {
        if (item.size() < 2 || item.back() != q) return std::nullopt;
        item = item.substr(1, item.size() - 2);
        if (item.find(q) != std::string_view::npos || (q == '"' && item.find('\\') != std::string_view::npos))
            return std::nullopt;
        return item;
    }
    static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>%@`";
    if (kIndicators.find(q) != std::string_view::npos || item == "~" || item == "null" || item == "Null" ||
        item == "NULL" || item.find(" #") != std::string_view::npos || item.find(": ") != std::string_view::npos ||
        item.back() == ':' || item.find_first_of("'\"") != std::string_view::npos)
        return std::nullopt;
    return item;
}

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto pos = s.find(sep);
        out.push_back(trim(s.substr(0, pos)));
        if (pos == std::string_view::npos) break;
        s.remove_prefix(pos + 1);
    }
    return out;
}

std::optional<Cidr> parse_cidr(std::string_view text, bool allow_bare) {
    text = trim(text);
    auto slash = text.find('/');
    if (slash == std::string_view::npos && !allow_bare) return std::nullopt;
    std::string_view addr_text = text.substr(0, slash);
    if (addr_text.empty() || addr_text.find('%') != std::string_view::npos) return std::nullopt;
    error_code ec;
    auto addr = net::make_address(std::string(addr_text), ec);
    if (ec) return std::nullopt;
    Cidr c;
    c.v6 = addr.is_v6();
    const int max_bits = c.v6 ? 128 : 32;
    c.bits = max_bits;
    if (slash != std::string_view::npos) {
        auto bits_text = text.substr(slash + 1);
        int bits = -1;
        auto [end, err] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
        if (err != std::errc{} || end != bits_text.data() + bits_text.size() || bits_text.empty() || bits < 0 ||
            bits > max_bits)
            return std::nullopt;
        c.bits = bits;
    }
    if (c.v6) {
        auto b = addr.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), c.bytes.begin());
    } else {
        auto b = addr.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), c.bytes.begin());
    }
    return c;
}

std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> parse_ports(std::string_view text) {
    auto number = [](std::string_view s) -> std::optional<std::uint16_t> {
        s = trim(s);
        unsigned v = 0;
        auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || err != std::errc{} || end != s.data() + s.size() || v > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(v);
    };
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (auto part : split(text, '/')) {
        auto dash = part.find('-');
        auto lo = number(part.substr(0, dash));
        auto hi = dash == std::string_view::npos ? lo : number(part.substr(dash + 1));
        if (!lo || !hi || *lo > *hi) return std::nullopt;
        out.emplace_back(*lo, *hi);
    }
    return out;
}

std::string normalize_domain(std::string_view s) {
    std::string out = lower_ascii(s);
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Parsing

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

// ---------------------------------------------------------------------------------------------
// Indexes

namespace {

using Idx = std::uint32_t;
constexpr Idx kNone = std::numeric_limits<Idx>::max();

struct StrHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StrMap = std::unordered_map<std::string, V, StrHash, std::equal_to<>>;

void lower_min(Idx &slot, Idx v) { slot = std::min(slot, v); }

// Binary trie over address bits. A node holds the lowest rule index of the prefix ending there; a
// lookup walks the address and keeps the minimum, so overlapping prefixes resolve by rule order.
class BitTrie {
public:
    bool empty() const { return nodes_[0].submin == kNone; }

    void insert(const std::uint8_t *bytes, int bits, Idx idx) {
        std::uint32_t n = 0;
        for (int i = 0; i < bits; ++i) {
            if (nodes_[n].idx <= idx) return;  // an earlier rule covers the whole prefix already
            lower_min(nodes_[n].submin, idx);
            int bit = (bytes[i >> 3] >> (7 - (i & 7))) & 1;
            if (nodes_[n].child[bit] == 0) {
                nodes_[n].child[bit] = static_cast<std::uint32_t>(nodes_.size());
                nodes_.emplace_back();
            }
            n = nodes_[n].child[bit];
        }
        lower_min(nodes_[n].idx, idx);
        lower_min(nodes_[n].submin, idx);
    }

    // Big tries get a table over the first 16 bits: one memory access replaces the 16 node visits
    // that would each likely miss the cache.
    void freeze() {
        if (nodes_.size() < kTableThreshold) return;
        table_.assign(std::size_t{1} << kTableBits, TableEntry{});
        fill(0, 0, 0, kNone);
    }

    // Lowest index among prefixes containing the address; stops early once nothing below can
    // beat `bound` (the best hit found elsewhere).
    Idx lookup(const std::uint8_t *bytes, int total_bits, Idx bound) const {
        Idx best = kNone;
        std::uint32_t n = 0;
        int i = 0;
        if (!table_.empty()) {
            const TableEntry &e = table_[static_cast<std::size_t>(bytes[0]) << 8 | bytes[1]];
            if (e.node == 0) return e.best;
            best = e.best;
            n = e.node;
            i = kTableBits;
        } else {
            if (nodes_[0].submin >= bound) return kNone;
            best = nodes_[0].idx;
        }
        for (; i < total_bits; ++i) {
            n = nodes_[n].child[(bytes[i >> 3] >> (7 - (i & 7))) & 1];
            if (n == 0) break;
            const Node &node = nodes_[n];
            if (node.submin >= std::min(best, bound)) break;
            best = std::min(best, node.idx);
        }
        return best;
    }

private:
    static constexpr int kTableBits = 16;
    static constexpr std::size_t kTableThreshold = 1024;

    struct TableEntry {
        Idx best = kNone;        // lowest index on the path down to this 16-bit prefix
        std::uint32_t node = 0;  // trie node at depth 16, 0 when the path stops earlier
    };

    void fill(std::uint32_t n, int depth, std::uint32_t prefix, Idx best) {
        best = std::min(best, nodes_[n].idx);
        if (depth == kTableBits) {
            table_[prefix] = {best, n};
            return;
        }
        for (std::uint32_t bit = 0; bit < 2; ++bit) {
            const std::uint32_t p = prefix << 1 | bit;
            if (auto c = nodes_[n].child[bit]) {
                fill(c, depth + 1, p, best);
            } else {
                const int rest = kTableBits - depth - 1;
                std::fill_n(table_.begin() + (static_cast<std::ptrdiff_t>(p) << rest), std::size_t{1} << rest,
                            TableEntry{best, 0});
            }
        }
    }

    struct Node {
        std::uint32_t child[2] = {0, 0};  // 0 = none; the root is never a child
        Idx idx = kNone;
        Idx submin = kNone;  // lowest idx in this subtree
    };
    std::vector<Node> nodes_ = std::vector<Node>(1);
    std::vector<TableEntry> table_;
};

// Per-port lowest rule index, filled once in rule order so each port is written at most once.
class PortIndex {
public:
    void add(std::uint16_t lo, std::uint16_t hi, Idx idx) { pending_.push_back({idx, lo, hi}); }

    void build() {
        if (pending_.empty()) return;
        std::stable_sort(pending_.begin(), pending_.end(), [](auto &a, auto &b) { return a.idx < b.idx; });
        table_.assign(65536, kNone);
        std::vector<std::uint32_t> next(65537);  // next unfilled port at or after p
        for (std::uint32_t p = 0; p <= 65536; ++p) next[p] = p;
        auto find = [&](std::uint32_t p) {
            std::uint32_t root = p;
            while (next[root] != root) root = next[root];
            while (next[p] != root) p = std::exchange(next[p], root);
            return root;
        };
        for (const auto &r : pending_) {
            for (std::uint32_t p = find(r.lo); p <= r.hi; p = find(p + 1)) {
                table_[p] = r.idx;
                next[p] = p + 1;
            }
        }
        pending_.clear();
        pending_.shrink_to_fit();
    }

    Idx lookup(std::uint16_t port) const { return table_.empty() ? kNone : table_[port]; }

private:
    struct Range {
        Idx idx;
        std::uint16_t lo, hi;
    };
    std::vector<Range> pending_;
    std::vector<Idx> table_;
};

// Aho-Corasick over bytes; each state knows the lowest rule index of every keyword ending there
// (its own and those reached by failure links), so one pass over the host answers.
class KeywordIndex {
public:
    void add(std::string_view word, Idx idx) { words_.emplace_back(std::string(word), idx); }
    bool empty() const { return nodes_.empty(); }
    Idx min_idx() const { return min_idx_; }

    void build() {
        if (words_.empty()) return;
        struct Build {
            std::vector<std::pair<std::uint8_t, std::uint32_t>> kids;
            Idx out = kNone;
        };
        std::vector<Build> b(1);
        for (auto &[word, idx] : words_) {
            std::uint32_t n = 0;
            for (unsigned char c : word) {
                auto &kids = b[n].kids;
                auto it = std::find_if(kids.begin(), kids.end(), [c](auto &k) { return k.first == c; });
                if (it == kids.end()) {
                    b[n].kids.emplace_back(c, static_cast<std::uint32_t>(b.size()));
                    n = static_cast<std::uint32_t>(b.size());
                    b.emplace_back();
                } else {
                    n = it->second;
                }
            }
            lower_min(b[n].out, idx);
            lower_min(min_idx_, idx);
        }
        words_.clear();
        words_.shrink_to_fit();
        for (auto &node : b) std::sort(node.kids.begin(), node.kids.end());
        nodes_.resize(b.size());
        for (std::size_t i = 0; i < b.size(); ++i) {
            nodes_[i].first = static_cast<std::uint32_t>(edges_.size());
            nodes_[i].count = static_cast<std::uint32_t>(b[i].kids.size());
            nodes_[i].out = b[i].out;
            for (auto &k : b[i].kids) edges_.push_back({k.first, k.second});
        }
        // Breadth-first so a node's failure target is complete before the node.
        std::vector<std::uint32_t> queue;
        queue.reserve(nodes_.size());
        for (std::uint32_t e = 0; e < nodes_[0].count; ++e) {
            auto child = edges_[nodes_[0].first + e].target;
            nodes_[child].fail = 0;
            queue.push_back(child);
        }
        for (std::size_t qi = 0; qi < queue.size(); ++qi) {
            auto n = queue[qi];
            lower_min(nodes_[n].out, nodes_[nodes_[n].fail].out);
            for (std::uint32_t e = 0; e < nodes_[n].count; ++e) {
                auto [c, child] = edges_[nodes_[n].first + e];
                std::uint32_t f = nodes_[n].fail;
                std::uint32_t t;
                while ((t = step(f, c)) == kNoEdge && f != 0) f = nodes_[f].fail;
                nodes_[child].fail = t == kNoEdge ? 0 : t;
                queue.push_back(child);
            }
        }
        build_dfa(queue);
    }

    Idx find(std::string_view text) const {
        Idx best = kNone;
        std::uint32_t n = 0;
        if (!dfa_.empty()) {
            for (unsigned char c : text) {
                n = dfa_[static_cast<std::size_t>(n) * classes_ + byte_class_[c]];
                best = std::min(best, nodes_[n].out);
                if (best == min_idx_) break;
            }
            return best;
        }
        for (unsigned char c : text) {
            std::uint32_t t;
            while ((t = step(n, c)) == kNoEdge && n != 0) n = nodes_[n].fail;
            n = t == kNoEdge ? 0 : t;
            best = std::min(best, nodes_[n].out);
            if (best == min_idx_) break;
        }
        return best;
    }

private:
    static constexpr std::uint32_t kNoEdge = std::numeric_limits<std::uint32_t>::max();
    struct Node {
        std::uint32_t first = 0, count = 0, fail = 0;
        Idx out = kNone;
    };
    struct Edge {
        std::uint8_t c;
        std::uint32_t target;
    };

    // A full transition table (one lookup per host byte) when it stays small; bytes that occur in
    // no keyword share one class, so the table is nodes x (distinct keyword bytes + 1).
    void build_dfa(const std::vector<std::uint32_t> &bfs) {
        byte_class_.fill(0);
        classes_ = 1;
        for (const auto &e : edges_)
            if (byte_class_[e.c] == 0 && classes_ <= kMaxDfaClasses)
                byte_class_[e.c] = static_cast<std::uint8_t>(classes_++);
        // Host names use about 40 byte values; many more (raw UTF-8 keywords) keep the sparse form.
        if (classes_ > kMaxDfaClasses || nodes_.size() * classes_ > kMaxDfaEntries) return;
        dfa_.assign(nodes_.size() * classes_, 0);
        auto row = [&](std::uint32_t n) { return dfa_.begin() + static_cast<std::ptrdiff_t>(n * classes_); };
        for (std::uint32_t e = 0; e < nodes_[0].count; ++e) {
            const auto &edge = edges_[nodes_[0].first + e];
            row(0)[byte_class_[edge.c]] = edge.target;
        }
        for (auto n : bfs) {  // a node's failure target comes earlier in breadth-first order
            std::copy_n(row(nodes_[n].fail), classes_, row(n));
            for (std::uint32_t e = 0; e < nodes_[n].count; ++e) {
                const auto &edge = edges_[nodes_[n].first + e];
                row(n)[byte_class_[edge.c]] = edge.target;
            }
        }
    }

    static constexpr std::uint32_t kMaxDfaClasses = 64;
    static constexpr std::size_t kMaxDfaEntries = std::size_t{4} << 20;  // 16 MiB of transitions

    std::uint32_t step(std::uint32_t n, std::uint8_t c) const {
        const Edge *e = edges_.data() + nodes_[n].first;
        for (std::uint32_t i = 0; i < nodes_[n].count; ++i)
            if (e[i].c == c) return e[i].target;
        return kNoEdge;
    }

    std::vector<std::pair<std::string, Idx>> words_;
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::array<std::uint8_t, 256> byte_class_{};
    std::uint32_t classes_ = 1;
    std::vector<std::uint32_t> dfa_;
    Idx min_idx_ = kNone;
};

// Domain-behaviour entries with '*' labels ("*.*.microsoft.com"): a reversed-label trie where '*'
// stands for exactly one label. Rare, so simple.
class WildcardIndex {
public:
    bool empty() const { return nodes_.size() == 1; }

    // `labels` in reverse order (tld first); `exact`/`sub` say whether the pattern matches a host
    // with exactly these labels and/or hosts with more labels in front.
    void insert(const std::vector<std::string_view> &labels, bool exact, bool sub, Idx idx) {
        std::uint32_t n = 0;
        for (auto label : labels) {
            auto &slot = nodes_[n].kids[std::string(label)];
            if (slot == 0) {
                slot = static_cast<std::uint32_t>(nodes_.size());
                nodes_.emplace_back();
            }
            n = slot;
        }
        if (exact) lower_min(nodes_[n].exact, idx);
        if (sub) lower_min(nodes_[n].sub, idx);
    }

    Idx lookup(const std::vector<std::string_view> &labels) const { return walk(0, labels, 0); }

private:
    Idx walk(std::uint32_t n, const std::vector<std::string_view> &labels, std::size_t depth) const {
        const auto &node = nodes_[n];
        if (depth == labels.size()) return node.exact;
        Idx best = node.sub;
        if (auto it = node.kids.find(labels[depth]); it != node.kids.end())
            best = std::min(best, walk(it->second, labels, depth + 1));
        if (auto it = node.kids.find(std::string_view("*")); it != node.kids.end())
            best = std::min(best, walk(it->second, labels, depth + 1));
        return best;
    }

    struct Node {
        StrMap<std::uint32_t> kids;
        Idx exact = kNone, sub = kNone;
    };
    std::vector<Node> nodes_ = std::vector<Node>(1);
};

struct DomainSlot {
    Idx exact = kNone;  // host equals the key
    Idx sub = kNone;    // host is a strict subdomain of the key
};

// Domain keys in one open-addressing table. The hash runs right to left, so a single pass over a
// host yields the hash of every suffix that starts at a label boundary.
class DomainTable {
public:
    static std::uint64_t step(std::uint64_t h, char c) {
        return (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    static constexpr std::uint64_t kSeed = 0xcbf29ce484222325ULL;

    DomainSlot &at(const std::string &key) { return building_[key]; }
    bool empty() const { return slots_.empty(); }

    void freeze() {
        if (building_.empty()) return;
        std::size_t cap = 16;
        while (cap < building_.size() * 2) cap <<= 1;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        for (const auto &[key, value] : building_) {
            std::uint64_t h = kSeed;
            for (auto it = key.rbegin(); it != key.rend(); ++it) h = step(h, *it);
            std::size_t i = mix(h) & mask_;
            while (slots_[i].len != 0) i = (i + 1) & mask_;
            slots_[i] = Slot{h, static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(key.size()), value};
            pool_ += key;
        }
        StrMap<DomainSlot>().swap(building_);
    }

    // `h` is the reversed hash of `key`.
    const DomainSlot *find(std::uint64_t h, std::string_view key) const {
        for (std::size_t i = mix(h) & mask_;; i = (i + 1) & mask_) {
            const Slot &slot = slots_[i];
            if (slot.len == 0) return nullptr;
            if (slot.hash == h && slot.len == key.size() && std::memcmp(pool_.data() + slot.off, key.data(), key.size()) == 0)
                return &slot.value;
        }
    }

private:
    static std::size_t mix(std::uint64_t h) { return static_cast<std::size_t>(h ^ (h >> 29)); }
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t off = 0, len = 0;  // len 0 marks a free slot (keys are never empty)
        DomainSlot value;
    };
    StrMap<DomainSlot> building_;
    std::vector<Slot> slots_;
    std::string pool_;
    std::size_t mask_ = 0;
};

}  // namespace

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
