#pragma once
// The per-kind indexes behind RuleEngine. Each answers "lowest rule index that matches" for one
// kind of key (domain suffix, keyword, address prefix, port), so the matcher takes the minimum
// over kinds and first-match order holds at a cost that does not grow with the rule count.

#include "rules/rule_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace clash::rules::detail {

using Idx = std::uint32_t;
constexpr Idx kNone = std::numeric_limits<Idx>::max();

struct StrHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StrMap = std::unordered_map<std::string, V, StrHash, std::equal_to<>>;

inline void lower_min(Idx &slot, Idx v) { slot = std::min(slot, v); }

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
    // Logic rules keyed by this domain (lists of the matcher's; kNone = none), for the same two cases.
    std::uint32_t logic_exact = kNone, logic_sub = kNone;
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
            slots_[i] =
                Slot{h, static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(key.size()), value};
            pool_ += key;
        }
        StrMap<DomainSlot>().swap(building_);
    }

    // `h` is the reversed hash of `key`.
    const DomainSlot *find(std::uint64_t h, std::string_view key) const {
        for (std::size_t i = mix(h) & mask_;; i = (i + 1) & mask_) {
            const Slot &slot = slots_[i];
            if (slot.len == 0) return nullptr;
            if (slot.hash == h && slot.len == key.size() &&
                std::memcmp(pool_.data() + slot.off, key.data(), key.size()) == 0)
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

}  // namespace clash::rules::detail
