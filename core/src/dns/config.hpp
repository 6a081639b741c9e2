#pragma once
// The `dns:` and `hosts:` sections of a profile, and the domain patterns they use.

#include "net/asio.hpp"

#include <yaml-cpp/yaml.h>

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
