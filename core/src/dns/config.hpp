#pragma once
// The `dns:` and `hosts:` sections of a profile, and the domain patterns they use.

#include "net/asio.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace clash::dns {

// Clash's domain patterns: "a.com" exactly; "*.a.com" one label in place of each '*';
// "+.a.com" a.com and every name below it; ".a.com" only the names below it. An exact entry wins
// over a '*' pattern, which wins over a suffix; the longest suffix wins among suffixes.
template <class T>
class DomainTable {
public:
    // False for a pattern that cannot match anything (empty, or an empty label).
    bool insert(std::string_view pattern, T value);
    const T *find(std::string_view name) const;  // `name` in canonical form (dns::canonical_name)
    bool empty() const { return exact_.empty() && wild_.empty() && below_.empty() && self_and_below_.empty(); }

private:
    std::unordered_map<std::string, T> exact_, below_, self_and_below_;
    std::vector<std::pair<std::vector<std::string>, T>> wild_;
};

namespace detail {
inline std::string lower_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out(name);
    for (auto &ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}
}  // namespace detail

namespace detail {

inline std::vector<std::string> split_labels(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
        auto dot = s.find('.');
        out.emplace_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return out;
}

inline bool valid_labels(const std::vector<std::string> &labels) {
    return std::none_of(labels.begin(), labels.end(), [](const std::string &l) { return l.empty(); });
}

}  // namespace detail

template <class T>
bool DomainTable<T>::insert(std::string_view pattern, T value) {
    std::string p = detail::lower_name(pattern);
    if (p.find('+', p.rfind("+.", 0) == 0 ? 1 : 0) != std::string::npos) return false;
    if (p.rfind("+.", 0) == 0) {
        p.erase(0, 2);
        if (p.empty() || !detail::valid_labels(detail::split_labels(p))) return false;
        self_and_below_.insert_or_assign(p, std::move(value));
    } else if (!p.empty() && p.front() == '.') {
        p.erase(0, 1);
        if (p.empty() || !detail::valid_labels(detail::split_labels(p))) return false;
        below_.insert_or_assign(p, std::move(value));
    } else if (p.find('*') != std::string::npos) {
        auto labels = detail::split_labels(p);
        if (!detail::valid_labels(labels)) return false;
        for (auto &w : wild_)
            if (w.first == labels) {
                w.second = std::move(value);
                return true;
            }
        wild_.emplace_back(std::move(labels), std::move(value));
    } else {
        if (p.empty() || !detail::valid_labels(detail::split_labels(p))) return false;
        exact_.insert_or_assign(p, std::move(value));
    }
    return true;
}

template <class T>
const T *DomainTable<T>::find(std::string_view name) const {
    if (name.empty()) return nullptr;
    std::string key(name);
    if (auto it = exact_.find(key); it != exact_.end()) return &it->second;
    if (!wild_.empty()) {
        auto labels = detail::split_labels(name);
        for (auto &[pat, v] : wild_) {
            if (pat.size() != labels.size()) continue;
            bool ok = true;
            for (std::size_t i = 0; ok && i < pat.size(); ++i) ok = pat[i] == "*" || pat[i] == labels[i];
            if (ok) return &v;
        }
    }
    if (auto it = self_and_below_.find(key); it != self_and_below_.end()) return &it->second;
    // Walk up from the longest proper suffix.
    for (std::size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
        std::string suffix = key.substr(dot + 1);
        if (auto it = below_.find(suffix); it != below_.end()) return &it->second;
        if (auto it = self_and_below_.find(suffix); it != self_and_below_.end()) return &it->second;
    }
    return nullptr;
}

struct Cidr {
    asio::ip::address net;
    int prefix = 0;
    bool contains(const asio::ip::address &ip) const;
};
std::optional<Cidr> parse_cidr(std::string_view text);

struct Server {
    enum class Kind { Udp, Tcp, Tls, Https };
    Kind kind = Kind::Udp;
    std::string host;  // IP literal or a name the bootstrap servers resolve
    std::uint16_t port = 53;
    std::string path = "/dns-query";  // DNS-over-HTTPS
    bool skip_verify = false;
    std::string text;  // as the profile wrote it, for logs
};

struct Config {
    bool enable = false;
    bool ipv6 = false;
    bool use_hosts = true;
    std::vector<Server> nameserver, fallback, default_nameserver, proxy_server_nameserver;
    // nameserver-policy in profile order, first match wins within the table's precedence.
    DomainTable<std::vector<Server>> policy;
    std::vector<Server> policy_servers;  // every server the policy names
    bool fallback_geoip = true;
    std::string fallback_geoip_code = "CN";
    std::vector<Cidr> fallback_ipcidr;
    DomainTable<bool> fallback_domain;
    bool fake_ip = false;
    Cidr fake_ip_range{asio::ip::make_address("198.18.0.1"), 16};
    DomainTable<bool> fake_ip_filter;
    DomainTable<std::vector<asio::ip::address>> hosts;
    bool has_hosts = false;
};

// Reads `dns` (may be absent) and the top-level `hosts`. Throws ConfigError for wrong values;
// options this resolver does not serve are skipped with a note naming them.
Config parse_config(const YAML::Node &dns, const YAML::Node &hosts, std::vector<std::string> &notes);
// One nameserver entry ("1.1.1.1", "tcp://1.1.1.1:53", "tls://dns.example:853",
// "https://dns.example/dns-query", options after '#'). Throws ConfigError.
Server parse_server(std::string_view text);

}  // namespace clash::dns
