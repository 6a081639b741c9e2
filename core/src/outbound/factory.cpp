// The one place a profile's proxy entry becomes an outbound.
#include "outbound/factory.hpp"

#include "outbound/http.hpp"
#include "outbound/shadowsocks.hpp"
#include "outbound/socks5.hpp"
#include "outbound/trojan.hpp"
#include "outbound/vless.hpp"
#include "outbound/vmess.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace clash {
namespace {

using proto::VmessSecurity;

class Entry {
public:
    explicit Entry(const YAML::Node &n) : n_(n) {
        if (!n_.IsMap()) throw ConfigError("proxy entry is not a map");
        name_ = n_["name"] && n_["name"].IsScalar() ? n_["name"].Scalar() : std::string();
        if (name_.empty()) throw ConfigError("proxy entry without a name");
    }
    const std::string &name() const { return name_; }
    [[noreturn]] void bad(const std::string &field, const std::string &why) const {
        throw ConfigError("proxy '" + name_ + "': field '" + field + "' " + why);
    }
    [[noreturn]] void unsupported(const std::string &what) const {
        throw UnsupportedProxy("proxy '" + name_ + "': " + what + " is not supported");
    }
    bool has(const char *key) const { return n_[key] && !n_[key].IsNull(); }
    YAML::Node node(const char *key) const { return n_[key]; }

    std::string str(const char *key, bool required, const std::string &def = {}) const {
        if (!has(key)) {
            if (required) bad(key, "is missing");
            return def;
        }
        if (!n_[key].IsScalar()) bad(key, "must be a string");
        return n_[key].Scalar();
    }
    bool boolean(const char *key, bool def = false) const {
        if (!has(key)) return def;
        try {
            return n_[key].as<bool>();
        } catch (const YAML::Exception &) { bad(key, "must be true or false"); }
    }
    long integer(const char *key, long def, long lo, long hi, bool required = false) const {
        if (!has(key)) {
            if (required) bad(key, "is missing");
            return def;
        }
        long v;
        try {
            v = n_[key].as<long>();
        } catch (const YAML::Exception &) { bad(key, "must be an integer"); }
        if (v < lo || v > hi) bad(key, "is out of range (" + std::to_string(v) + ")");
        return v;
    }
    std::vector<std::string> str_list(const char *key) const {
        std::vector<std::string> out;
        if (!has(key)) return out;
        const auto v = n_[key];
        if (v.IsScalar()) return {v.Scalar()};
        if (!v.IsSequence()) bad(key, "must be a list of strings");
        for (const auto &x : v) {
            if (!x.IsScalar()) bad(key, "must be a list of strings");
            out.push_back(x.Scalar());
        }
        return out;
    }

private:
    YAML::Node n_;
    std::string name_;
};

// Values other Clash cores accept but this one does not implement: such a proxy is skipped with a
// note. Anything else is a mistake in the profile and refuses it, so `-t` tells the truth.
template <std::size_t N>
bool listed(std::string_view v, const std::string_view (&known)[N]) {
    return std::find(std::begin(known), std::end(known), v) != std::end(known);
}
constexpr std::string_view kOtherSsCiphers[] = {"aes-128-cfb",
                                                "aes-192-cfb",
                                                "aes-256-cfb",
                                                "aes-128-ctr",
                                                "aes-192-ctr",
                                                "aes-256-ctr",
                                                "rc4-md5",
                                                "chacha20",
                                                "chacha20-ietf",
                                                "xchacha20",
                                                "xchacha20-ietf-poly1305",
                                                "aes-128-ccm",
                                                "aes-192-ccm",
                                                "aes-256-ccm",
                                                "aes-128-gcm-siv",
                                                "aes-256-gcm-siv",
                                                "chacha8-ietf-poly1305",
                                                "xchacha8-ietf-poly1305",
                                                "2022-blake3-aes-128-gcm",
                                                "2022-blake3-aes-256-gcm",
                                                "2022-blake3-chacha20-poly1305",
                                                "2022-blake3-chacha8-poly1305",
                                                "lea-128-gcm",
                                                "lea-192-gcm",
                                                "lea-256-gcm",
                                                "rabbit128-poly1305",
                                                "aegis-128l",
                                                "aegis-256",
                                                "dummy",
                                                "none",
                                                "rc4",
                                                "bf-cfb",
                                                "camellia-128-cfb",
                                                "camellia-192-cfb",
                                                "camellia-256-cfb",
                                                "salsa20",
                                                "aes-128-cfb8",
                                                "aes-192-cfb8",
                                                "aes-256-cfb8",
                                                "aes-128-ofb",
                                                "aes-192-ofb",
                                                "aes-256-ofb",
                                                "des-cfb",
                                                "cast5-cfb",
                                                "idea-cfb",
                                                "rc2-cfb",
                                                "seed-cfb",
                                                "rc4-md5-6",
                                                "table",
                                                "plain"};
constexpr std::string_view kOtherNetworks[] = {"http", "h2",          "grpc",      "quic",
                                               "kcp",  "httpupgrade", "splithttp", "xhttp"};

struct Common {
    std::string name, server;
    std::uint16_t port;
    bool udp;
};

Common common(const Entry &e) {
    Common c{e.name(), e.str("server", true), 0, e.boolean("udp")};
    if (c.server.empty()) e.bad("server", "is empty");
    c.port = static_cast<std::uint16_t>(e.integer("port", 0, 1, 65535, true));
    return c;
}

OutboundPtr make_ss(const Entry &e) {
    const Common c = common(e);
    if (e.has("plugin") && !e.str("plugin", false).empty()) e.unsupported("plugin '" + e.str("plugin", false) + "'");
    const std::string cipher = e.str("cipher", true);
    const proto::SsCipher *info = proto::find_ss_cipher(cipher);
    if (!info && listed(cipher, kOtherSsCiphers)) e.unsupported("cipher '" + cipher + "'");
    if (!info) e.bad("cipher", "'" + cipher + "' is not a Shadowsocks cipher");
    SsConfig cfg{c.name, c.server, c.port, info, e.str("password", true), c.udp};
    return std::make_shared<SsOutbound>(cfg);
}

std::vector<std::pair<std::string, std::string>> header_map(const Entry &e, const YAML::Node &h, const char *field) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!h || h.IsNull()) return out;
    if (!h.IsMap()) e.bad(field, "must be a map of header names to values");
    for (const auto &kv : h) {
        if (!kv.first.IsScalar() || !kv.second.IsScalar()) e.bad(field, "must be a map of header names to values");
        out.emplace_back(kv.first.Scalar(), kv.second.Scalar());
    }
    return out;
}

OutboundPtr make_trojan(const Entry &e) {
    const Common c = common(e);
    const std::string network = e.str("network", false, "tcp");
    if (network != "tcp" && (network == "ws" || listed(network, kOtherNetworks)))
        e.unsupported("network '" + network + "'");
    if (network != "tcp") e.bad("network", "'" + network + "' is not a transport");
    TrojanConfig cfg;
    cfg.name = c.name;
    cfg.server = c.server;
    cfg.port = c.port;
    cfg.udp = c.udp;
    cfg.password = e.str("password", true);
    cfg.tls.server_name = e.str("sni", false, c.server);
    cfg.tls.alpn = e.str_list("alpn");
    cfg.tls.skip_verify = e.boolean("skip-cert-verify");
    try {
        return std::make_shared<TrojanOutbound>(cfg);
    } catch (const std::runtime_error &err) { e.bad("alpn", err.what()); }
}

// network (tcp, ws, http or h2), ws-opts, http-opts, h2-opts and tls as VMess and VLESS entries spell them.
void v2ray_transport(const Entry &e, const Common &c, V2rayTransportConfig &cfg) {
    const std::string network = e.str("network", false, "tcp");
    if (network == "ws") {
        cfg.ws = true;
        const auto opts = e.node("ws-opts");
        if (opts && !opts.IsNull() && !opts.IsMap()) e.bad("ws-opts", "must be a map");
        if (opts && opts.IsMap()) {
            if (opts["path"] && opts["path"].IsScalar()) cfg.ws_opts.path = opts["path"].Scalar();
            cfg.ws_opts.headers = header_map(e, opts["headers"], "ws-opts.headers");
            // max-early-data is ignored: it only saves a round trip, and such servers accept a plain upgrade.
        } else {
            // Older profiles spell these as top-level keys.
            cfg.ws_opts.path = e.str("ws-path", false, "/");
            cfg.ws_opts.headers = header_map(e, e.node("ws-headers"), "ws-headers");
        }
        if (cfg.ws_opts.path.empty() || cfg.ws_opts.path[0] != '/') e.bad("ws-opts.path", "must start with '/'");
        const bool default_port = c.port == (e.boolean("tls") ? 443 : 80);
        cfg.ws_opts.default_host = c.server.find(':') != std::string::npos ? "[" + c.server + "]" : c.server;
        if (!default_port) cfg.ws_opts.default_host += ":" + std::to_string(c.port);
    } else if (network == "http") {
        cfg.http = true;
        const auto opts = e.node("http-opts");
        if (opts && !opts.IsNull() && !opts.IsMap()) e.bad("http-opts", "must be a map");
        if (opts && opts.IsMap()) {
            if (opts["method"] && opts["method"].IsScalar()) cfg.http_opts.method = opts["method"].Scalar();
            if (const auto paths = opts["path"]; paths && !paths.IsNull()) {
                cfg.http_opts.paths.clear();
                auto add = [&](const YAML::Node &p) {
                    if (!p.IsScalar() || p.Scalar().empty() || p.Scalar()[0] != '/')
                        e.bad("http-opts.path", "must list paths starting with '/'");
                    cfg.http_opts.paths.push_back(p.Scalar());
                };
                if (paths.IsSequence())
                    for (const auto &p : paths) add(p);
                else add(paths);
                if (cfg.http_opts.paths.empty()) e.bad("http-opts.path", "is empty");
            }
            if (const auto h = opts["headers"]; h && !h.IsNull()) {
                if (!h.IsMap()) e.bad("http-opts.headers", "must map header names to values");
                for (const auto &kv : h) {
                    std::vector<std::string> values;
                    if (kv.second.IsScalar()) values.push_back(kv.second.Scalar());
                    else if (kv.second.IsSequence())
                        for (const auto &v : kv.second) {
                            if (!v.IsScalar()) e.bad("http-opts.headers", "must map header names to values");
                            values.push_back(v.Scalar());
                        }
                    else e.bad("http-opts.headers", "must map header names to values");
                    if (!kv.first.IsScalar()) e.bad("http-opts.headers", "must map header names to values");
                    cfg.http_opts.headers.emplace_back(kv.first.Scalar(), std::move(values));
                }
            }
        }
        if (cfg.http_opts.method.empty()) e.bad("http-opts.method", "is empty");
        const bool default_port = c.port == (e.boolean("tls") ? 443 : 80);
        cfg.http_opts.default_host = c.server.find(':') != std::string::npos ? "[" + c.server + "]" : c.server;
        if (!default_port) cfg.http_opts.default_host += ":" + std::to_string(c.port);
    } else if (network == "h2") {
        cfg.h2 = true;
        // v2ray and Clash cores speak it over TLS only.
        if (!e.boolean("tls")) e.bad("tls", "must be true for network 'h2'");
        const auto opts = e.node("h2-opts");
        if (opts && !opts.IsNull() && !opts.IsMap()) e.bad("h2-opts", "must be a map");
        if (opts && opts.IsMap()) {
            if (const auto p = opts["path"]; p && !p.IsNull()) {
                if (!p.IsScalar() || p.Scalar().empty() || p.Scalar()[0] != '/')
                    e.bad("h2-opts.path", "must start with '/'");
                cfg.h2_path = p.Scalar();
            }
            if (const auto h = opts["host"]; h && !h.IsNull()) {
                if (h.IsScalar()) cfg.h2_hosts.push_back(h.Scalar());
                else if (h.IsSequence())
                    for (const auto &x : h) {
                        if (!x.IsScalar()) e.bad("h2-opts.host", "must list host names");
                        cfg.h2_hosts.push_back(x.Scalar());
                    }
                else e.bad("h2-opts.host", "must list host names");
            }
        }
        if (cfg.h2_hosts.empty()) cfg.h2_hosts.push_back(c.server);
    } else if (network != "tcp") {
        if (!listed(network, kOtherNetworks)) e.bad("network", "'" + network + "' is not a transport");
        e.unsupported("network '" + network + "'");
    }
    cfg.tls = e.boolean("tls");
    if (cfg.tls) {
        cfg.tls_opts.server_name = e.str("servername", false, c.server);
        cfg.tls_opts.skip_verify = e.boolean("skip-cert-verify");
        cfg.tls_opts.alpn = e.str_list("alpn");
        if (cfg.h2) cfg.tls_opts.alpn = {"h2"};
    }
}

OutboundPtr make_vmess(const Entry &e) {
    const Common c = common(e);
    VmessConfig cfg;
    cfg.name = c.name;
    cfg.server = c.server;
    cfg.port = c.port;
    const auto uuid = proto::parse_uuid(e.str("uuid", true));
    if (!uuid) e.bad("uuid", "is not a UUID");
    cfg.uuid = *uuid;
    if (e.integer("alterId", 0, 0, 65535) > 0) e.unsupported("alterId > 0 (legacy header)");
    const std::string cipher = e.str("cipher", false, "auto");
    if (cipher == "auto" || cipher == "aes-128-gcm")
        cfg.security = VmessSecurity::Aes128Gcm;  // every supported CPU here has AES instructions
    else if (cipher == "chacha20-poly1305") cfg.security = VmessSecurity::Chacha20Poly1305;
    else if (cipher == "none") cfg.security = VmessSecurity::None;
    else if (cipher == "zero" || cipher == "aes-128-cfb" || cipher == "aes-128-ctr")
        e.unsupported("cipher '" + cipher + "'");
    else e.bad("cipher", "'" + cipher + "' is not a VMess cipher");

    v2ray_transport(e, c, cfg);
    try {
        return std::make_shared<VmessOutbound>(cfg);
    } catch (const std::runtime_error &err) { e.bad("alpn", err.what()); }
}

OutboundPtr make_vless(const Entry &e) {
    const Common c = common(e);
    VlessConfig cfg;
    cfg.name = c.name;
    cfg.server = c.server;
    cfg.port = c.port;
    const auto uuid = proto::parse_uuid(e.str("uuid", true));
    if (!uuid) e.bad("uuid", "is not a UUID");
    cfg.uuid = *uuid;
    // Flows (xtls-rprx-vision and older) splice TLS records of the inner connection; not spoken here.
    if (const auto flow = e.str("flow", false); !flow.empty()) e.unsupported("flow '" + flow + "'");
    if (e.has("reality-opts")) e.unsupported("reality");
    v2ray_transport(e, c, cfg);
    try {
        return std::make_shared<VlessOutbound>(cfg);
    } catch (const std::runtime_error &err) { e.bad("alpn", err.what()); }
}

// http and socks5 keep the wording their errors always had.
std::string plain_str(const YAML::Node &n, const char *key) {
    auto v = n[key];
    return v && v.IsScalar() ? v.Scalar() : std::string();
}

template <class Config>
Config http_like(const Entry &e, const YAML::Node &p) {
    Config c;
    c.name = e.name();
    c.server = plain_str(p, "server");
    if (c.server.empty()) throw ConfigError("missing 'server'");
    int port = 0;
    try {
        port = p["port"] ? p["port"].as<int>() : 0;
    } catch (const YAML::Exception &) { throw ConfigError("'port' must be a number"); }
    if (port <= 0 || port > 65535) throw ConfigError("missing or invalid 'port'");
    c.port = static_cast<std::uint16_t>(port);
    c.username = plain_str(p, "username");
    c.password = plain_str(p, "password");
    c.tls = e.boolean("tls");
    c.tls_opts.skip_verify = e.boolean("skip-cert-verify");
    return c;
}

OutboundPtr make_http(const Entry &e, const YAML::Node &p) {
    auto c = http_like<HttpProxyConfig>(e, p);
    c.tls_opts.server_name = plain_str(p, "sni");
    return std::make_shared<HttpProxy>(c);
}

OutboundPtr make_socks5(const Entry &e, const YAML::Node &p) {
    return std::make_shared<Socks5Proxy>(http_like<Socks5ProxyConfig>(e, p));
}

}  // namespace

OutboundPtr make_outbound(const YAML::Node &proxy) {
    const std::string type = proxy.IsMap() && proxy["type"] && proxy["type"].IsScalar() ? proxy["type"].Scalar() : "";
    if (type != "http" && type != "socks5" && type != "ss" && type != "vmess" && type != "trojan" && type != "vless")
        return nullptr;
    const Entry e(proxy);
    OutboundPtr out = type == "http"     ? make_http(e, proxy)
                      : type == "socks5" ? make_socks5(e, proxy)
                      : type == "ss"     ? make_ss(e)
                      : type == "trojan" ? make_trojan(e)
                      : type == "vless"  ? make_vless(e)
                                         : make_vmess(e);
    if (auto dialer = e.str("dialer-proxy", false); !dialer.empty())
        static_cast<ProxyAdapter &>(*out).set_dialer_proxy(std::move(dialer));
    return out;
}

}  // namespace clash
