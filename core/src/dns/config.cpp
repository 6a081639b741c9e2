#include "dns/config.hpp"

#include "adapter/outbound.hpp"
#include "dns/wire.hpp"
#include "net/ip_literal.hpp"

#include <algorithm>
#include <set>

namespace clash::dns {

bool Cidr::contains(const asio::ip::address &ip) const {
    if (ip.is_v4() != net.is_v4()) {
        // IPv4-mapped IPv6 addresses belong to IPv4 ranges.
        if (const auto v4 = clash::net::unmapped(ip); v4.is_v4() && ip.is_v6()) return contains(v4);
        return false;
    }
    auto bytes_of = [](const asio::ip::address &a) {
        std::array<unsigned char, 16> b{};
        if (a.is_v4()) {
            auto v4 = a.to_v4().to_bytes();
            std::copy(v4.begin(), v4.end(), b.begin());
        } else {
            b = a.to_v6().to_bytes();
        }
        return b;
    };
    auto a = bytes_of(ip), n = bytes_of(net);
    int bits = prefix;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
        if ((a[i] & mask) != (n[i] & mask)) return false;
    }
    return true;
}

std::optional<Cidr> parse_cidr(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ip = net::parse_ip(text.substr(0, slash));
    if (!ip) return std::nullopt;
    auto bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    int p = std::stoi(std::string(bits));
    if (p > (ip->is_v4() ? 32 : 128)) return std::nullopt;
    return Cidr{*ip, p};
}

Server parse_server(std::string_view text) {
    Server s;
    s.text = std::string(text);
    std::string_view rest = text;
    std::string_view options;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        options = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    auto scheme_end = rest.find("://");
    std::string scheme = scheme_end == std::string_view::npos ? "udp" : canonical_name(rest.substr(0, scheme_end));
    if (scheme_end != std::string_view::npos) rest.remove_prefix(scheme_end + 3);
    if (scheme == "udp") s.kind = Server::Kind::Udp, s.port = 53;
    else if (scheme == "tcp") s.kind = Server::Kind::Tcp, s.port = 53;
    else if (scheme == "tls") s.kind = Server::Kind::Tls, s.port = 853;
    else if (scheme == "https") s.kind = Server::Kind::Https, s.port = 443;
    else throw ConfigError("nameserver '" + s.text + "': the " + scheme + " transport is not supported");
    if (s.kind == Server::Kind::Https) {
        if (auto slash = rest.find('/'); slash != std::string_view::npos) {
            s.path = std::string(rest.substr(slash));
            rest = rest.substr(0, slash);
        }
    } else if (rest.find('/') != std::string_view::npos) {
        throw ConfigError("nameserver '" + s.text + "': a path is only meaningful for https://");
    }
    std::string_view host = rest, port;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) throw ConfigError("nameserver '" + s.text + "': unclosed '['");
        host = rest.substr(1, close - 1);
        auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw ConfigError("nameserver '" + s.text + "': bad address");
            port = after.substr(1);
        }
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(':') == colon) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty()) throw ConfigError("nameserver '" + s.text + "': no host");
    if (host.find(':') != std::string_view::npos && !net::parse_ip(host))
        throw ConfigError("nameserver '" + s.text + "': bad address");
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            throw ConfigError("nameserver '" + s.text + "': bad port");
        const int p = std::stoi(std::string(port));
        if (p < 1 || p > 65535) throw ConfigError("nameserver '" + s.text + "': bad port");
        s.port = static_cast<std::uint16_t>(p);
    }
    s.host = std::string(host);
    while (!options.empty()) {
        auto amp = options.find('&');
        auto opt = options.substr(0, amp);
        options = amp == std::string_view::npos ? std::string_view{} : options.substr(amp + 1);
        if (opt.empty()) continue;
        auto eq = opt.find('=');
        std::string key = canonical_name(opt.substr(0, eq));
        std::string val = eq == std::string_view::npos ? "" : canonical_name(opt.substr(eq + 1));
        if (key == "skip-cert-verify") {
            s.skip_verify = val == "true" || val == "1";
        } else if (eq == std::string_view::npos) {
            // A bare word names a proxy or group to send the queries through; sending them direct
            // instead would leak what should be hidden.
            throw ConfigError("nameserver '" + s.text + "': queries through '" + std::string(opt) +
                              "' are not supported");
        } else if (key == "h3" && val != "true") {
            continue;
        } else {
            throw ConfigError("nameserver '" + s.text + "': option '" + key + "' is not supported");
        }
    }
    return s;
}

namespace {

bool get_bool(const YAML::Node &n, const char *key, bool def) {
    auto v = n[key];
    if (!v || v.IsNull()) return def;
    try {
        return v.as<bool>();
    } catch (const YAML::Exception &) {
        throw ConfigError(std::string("dns: '") + key + "' must be true or false (line " +
                          std::to_string(v.Mark().line + 1) + ")");
    }
}

std::vector<std::string> string_list(const YAML::Node &n, const std::string &what) {
    std::vector<std::string> out;
    if (!n || n.IsNull()) return out;
    if (n.IsScalar()) return {n.Scalar()};
    if (!n.IsSequence()) throw ConfigError(what + " must be a list (line " + std::to_string(n.Mark().line + 1) + ")");
    for (auto item : n) {
        if (!item.IsScalar())
            throw ConfigError(what + ": entries must be text (line " + std::to_string(item.Mark().line + 1) + ")");
        out.push_back(item.Scalar());
    }
    return out;
}

// Entries that name a transport we lack are left out with a note; a list left empty by that is
// refused by the caller where it matters.
std::vector<Server> server_list(const YAML::Node &n, const std::string &what, std::vector<std::string> &notes) {
    std::vector<Server> out;
    for (auto &t : string_list(n, what)) {
        std::string_view tv = t;
        if (tv == "system" || tv.rfind("system://", 0) == 0 || tv.rfind("dhcp://", 0) == 0 ||
            tv.rfind("quic://", 0) == 0 || tv.rfind("rcode://", 0) == 0 || tv.rfind("sdns://", 0) == 0) {
            notes.push_back(what + ": '" + t + "' is not supported by this core and is skipped");
            continue;
        }
        try {
            out.push_back(parse_server(t));
        } catch (const ConfigError &e) { notes.push_back(what + ": " + e.what() + "; skipped"); }
    }
    return out;
}

}  // namespace

Config parse_config(const YAML::Node &dns, const YAML::Node &hosts, std::vector<std::string> &notes) {
    Config c;
    if (hosts && !hosts.IsNull()) {
        if (!hosts.IsMap())
            throw ConfigError("hosts must be a mapping (line " + std::to_string(hosts.Mark().line + 1) + ")");
        for (auto it = hosts.begin(); it != hosts.end(); ++it) {
            const std::string name = it->first.as<std::string>();
            std::vector<asio::ip::address> ips;
            bool alias = false;
            for (auto &v : string_list(it->second, "hosts: '" + name + "'")) {
                if (auto ip = net::parse_ip(v)) ips.push_back(*ip);
                else alias = true;
            }
            if (alias) {
                notes.push_back("hosts: '" + name + "' maps to a name, which this core does not follow; skipped");
                continue;
            }
            if (ips.empty() || !c.hosts.insert(name, std::move(ips)))
                throw ConfigError("hosts: '" + name + "' is not a usable entry (line " +
                                  std::to_string(it->first.Mark().line + 1) + ")");
            c.has_hosts = true;
        }
    }
    if (!dns || dns.IsNull()) return c;
    if (!dns.IsMap()) throw ConfigError("dns must be a mapping (line " + std::to_string(dns.Mark().line + 1) + ")");

    static const std::set<std::string> known = {"enable",
                                                "ipv6",
                                                "use-hosts",
                                                "nameserver",
                                                "fallback",
                                                "default-nameserver",
                                                "proxy-server-nameserver",
                                                "nameserver-policy",
                                                "fallback-filter",
                                                "enhanced-mode",
                                                "fake-ip-range",
                                                "fake-ip-filter"};
    for (auto it = dns.begin(); it != dns.end(); ++it) {
        const auto key = it->first.as<std::string>();
        if (!known.count(key)) notes.push_back("dns: '" + key + "' is not supported by this core and is ignored");
    }
    c.enable = get_bool(dns, "enable", false);
    c.ipv6 = get_bool(dns, "ipv6", false);
    c.use_hosts = get_bool(dns, "use-hosts", true);
    c.nameserver = server_list(dns["nameserver"], "dns: nameserver", notes);
    c.fallback = server_list(dns["fallback"], "dns: fallback", notes);
    c.proxy_server_nameserver = server_list(dns["proxy-server-nameserver"], "dns: proxy-server-nameserver", notes);
    c.default_nameserver = server_list(dns["default-nameserver"], "dns: default-nameserver", notes);
    for (auto &s : c.default_nameserver)
        if (!net::parse_ip(s.host))
            throw ConfigError("dns: default-nameserver '" + s.text +
                              "' must be an IP address: it resolves the other servers");
    if (c.enable && c.default_nameserver.empty()) {
        for (auto *list : {&c.nameserver, &c.fallback, &c.proxy_server_nameserver})
            for (auto &s : *list)
                if (!net::parse_ip(s.host)) {
                    notes.push_back("dns: no default-nameserver, so the system resolver finds the host of '" + s.text +
                                    "'");
                    break;
                }
    }
    if (c.enable && c.nameserver.empty()) throw ConfigError("dns: enabled without a usable nameserver");

    if (auto p = dns["nameserver-policy"]; p && !p.IsNull()) {
        if (!p.IsMap())
            throw ConfigError("dns: nameserver-policy must be a mapping (line " + std::to_string(p.Mark().line + 1) +
                              ")");
        for (auto it = p.begin(); it != p.end(); ++it) {
            const std::string key = it->first.as<std::string>();
            auto servers = server_list(it->second, "dns: nameserver-policy '" + key + "'", notes);
            if (servers.empty()) {
                notes.push_back("dns: nameserver-policy '" + key + "' has no usable server; skipped");
                continue;
            }
            c.policy_servers.insert(c.policy_servers.end(), servers.begin(), servers.end());
            std::string_view keys = key;
            while (!keys.empty()) {
                auto comma = keys.find(',');
                std::string one(keys.substr(0, comma));
                keys = comma == std::string_view::npos ? std::string_view{} : keys.substr(comma + 1);
                if (one.find(':') != std::string::npos) {
                    notes.push_back("dns: nameserver-policy '" + one +
                                    "': geosite and rule-set keys are not supported; skipped");
                    continue;
                }
                if (!c.policy.insert(one, servers))
                    throw ConfigError("dns: nameserver-policy '" + one + "' is not a domain pattern");
            }
        }
    }

    if (auto f = dns["fallback-filter"]; f && !f.IsNull()) {
        if (!f.IsMap()) throw ConfigError("dns: fallback-filter must be a mapping");
        for (auto it = f.begin(); it != f.end(); ++it) {
            const auto key = it->first.as<std::string>();
            if (key != "geoip" && key != "geoip-code" && key != "ipcidr" && key != "domain")
                notes.push_back("dns: fallback-filter '" + key + "' is not supported by this core and is ignored");
        }
        c.fallback_geoip = get_bool(f, "geoip", true);
        if (auto code = f["geoip-code"]; code && code.IsScalar()) c.fallback_geoip_code = code.Scalar();
        for (auto &t : string_list(f["ipcidr"], "dns: fallback-filter ipcidr")) {
            auto cidr = parse_cidr(t);
            if (!cidr) throw ConfigError("dns: fallback-filter ipcidr '" + t + "' is not a CIDR");
            c.fallback_ipcidr.push_back(*cidr);
        }
        for (auto &t : string_list(f["domain"], "dns: fallback-filter domain"))
            if (!c.fallback_domain.insert(t, true))
                throw ConfigError("dns: fallback-filter domain '" + t + "' is not a domain pattern");
    }

    if (auto m = dns["enhanced-mode"]; m && m.IsScalar()) {
        const auto mode = canonical_name(m.Scalar());
        if (mode == "fake-ip") c.fake_ip = true;
        else if (mode != "redir-host" && mode != "normal")
            throw ConfigError("dns: enhanced-mode '" + m.Scalar() + "' is unknown");
    }
    if (auto r = dns["fake-ip-range"]; r && r.IsScalar()) {
        auto cidr = parse_cidr(r.Scalar());
        if (!cidr || !cidr->net.is_v4() || cidr->prefix > 30)
            throw ConfigError("dns: fake-ip-range '" + r.Scalar() + "' must be an IPv4 range of at least 4 addresses");
        c.fake_ip_range = *cidr;
    }
    for (auto &t : string_list(dns["fake-ip-filter"], "dns: fake-ip-filter")) {
        if (t.find(':') != std::string::npos) {
            notes.push_back("dns: fake-ip-filter '" + t + "': geosite and rule-set entries are not supported; skipped");
            continue;
        }
        if (!c.fake_ip_filter.insert(t, true))
            throw ConfigError("dns: fake-ip-filter '" + t + "' is not a domain pattern");
    }
    return c;
}

}  // namespace clash::dns
