#include "inbound/handshake.hpp"

#include "net/text.hpp"
#include "net/ip_literal.hpp"
#include "proto/address.hpp"

#include <utility>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace clash::inbound {
namespace {

bool token_char(char c) { return c > 32 && c < 127 && !std::strchr("()<>@,;:\\\"/[]?={}", c); }

bool parse_port(std::string_view s, std::uint16_t &port) {
    unsigned v = 0;
    if (s.empty() || s.size() > 5) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

const std::string *HttpHead::header(std::string_view name) const {
    for (auto &[k, v] : headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

bool HttpHead::has_token(std::string_view name, std::string_view token) const {
    for (auto &[k, v] : headers) {
        if (!iequals(k, name)) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            if (iequals(trim(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

Parse parse_http_head(std::string_view data, HttpHead &out) {
    // Find the blank line ending the head.
    std::size_t end = std::string_view::npos, body = 0;
    for (std::size_t i = 0; i < data.size() && i < kMaxHttpHead; ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 < data.size() && data[i + 1] == '\n') {
            end = i;
            body = i + 2;
            break;
        }
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
            end = i;
            body = i + 3;
            break;
        }
    }
    if (end == std::string_view::npos) return data.size() >= kMaxHttpHead ? Parse::Error : Parse::Incomplete;
    if (body > kMaxHttpHead) return Parse::Error;
    out = HttpHead{};
    out.size = body;
    std::string_view head = data.substr(0, end + 1);
    auto eol = head.find('\n');
    std::string_view line = trim(head.substr(0, eol));
    head.remove_prefix(eol + 1);
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return Parse::Error;
    auto sp2 = line.find(' ', sp1 + 1);
    out.method = std::string(line.substr(0, sp1));
    if (sp2 == std::string_view::npos) {
        out.target = std::string(line.substr(sp1 + 1));
    } else {
        out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        out.version = std::string(line.substr(sp2 + 1));
    }
    if (out.method.empty() || out.target.empty()) return Parse::Error;
    for (char c : out.target)
        if (c <= 32 || c == 127) return Parse::Error;
    while (!head.empty()) {
        eol = head.find('\n');
        std::string_view h = head.substr(0, eol);
        head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
        if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
        if (h.empty()) continue;
        auto colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return Parse::Error;
        auto name = h.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), token_char)) return Parse::Error;
        auto value = trim(h.substr(colon + 1));
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127) return Parse::Error;
        out.headers.emplace_back(std::string(name), std::string(value));
        if (out.headers.size() > 128) return Parse::Error;
    }
    return Parse::Ok;
}

std::optional<HostPort> split_host_port(std::string_view text, std::uint16_t default_port) {
    HostPort hp;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = std::string(text.substr(1, close - 1));
        auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
        auto ip = net::parse_ip(hp.host);
        if (!ip || !ip->is_v6()) return std::nullopt;
    } else {
        auto colon = text.rfind(':');
        if (colon != std::string_view::npos && text.find(':') != colon) return std::nullopt;  // bare v6
        hp.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
    }
    if (hp.host.empty() || hp.host.size() > 255) return std::nullopt;
    for (char c : hp.host)
        if (static_cast<unsigned char>(c) <= 32 || c == '/' || c == '@' || c == 127) return std::nullopt;
    if (port.empty()) {
        if (default_port == 0) return std::nullopt;
        hp.port = default_port;
    } else if (!parse_port(port, hp.port)) {
        return std::nullopt;
    }
    return hp;
}

std::optional<AbsoluteUri> parse_absolute_uri(std::string_view uri) {
    constexpr std::string_view scheme = "http://";
    if (uri.size() < scheme.size() || !iequals(uri.substr(0, scheme.size()), scheme)) return std::nullopt;
    uri.remove_prefix(scheme.size());
    auto slash = uri.find_first_of("/?#");
    auto authority = uri.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no userinfo to leak
    auto hp = split_host_port(authority, 80);
    if (!hp) return std::nullopt;
    AbsoluteUri out{*hp, slash == std::string_view::npos ? "/" : std::string(uri.substr(slash))};
    if (out.path.front() != '/') out.path.insert(out.path.begin(), '/');
    if (auto hash = out.path.find('#'); hash != std::string::npos) out.path.resize(hash);
    return out;
}

Parse parse_socks5_greeting(std::string_view data, Socks5Greeting &out) {
    if (data.size() < 2) return data.empty() || data[0] == 5 ? Parse::Incomplete : Parse::Error;
    if (data[0] != 5 || data[1] == 0) return Parse::Error;
    std::size_t n = static_cast<std::uint8_t>(data[1]);
    if (data.size() < 2 + n) return Parse::Incomplete;
    out.methods.assign(data.begin() + 2, data.begin() + 2 + n);
    out.size = 2 + n;
    return Parse::Ok;
}

Parse parse_socks5_auth(std::string_view data, Socks5Auth &out) {
    if (data.empty()) return Parse::Incomplete;
    if (data[0] != 1) return Parse::Error;
    if (data.size() < 2) return Parse::Incomplete;
    std::size_t ulen = static_cast<std::uint8_t>(data[1]);
    if (data.size() < 3 + ulen) return Parse::Incomplete;
    std::size_t plen = static_cast<std::uint8_t>(data[2 + ulen]);
    if (data.size() < 3 + ulen + plen) return Parse::Incomplete;
    out.user = std::string(data.substr(2, ulen));
    out.pass = std::string(data.substr(3 + ulen, plen));
    out.size = 3 + ulen + plen;
    return Parse::Ok;
}

Parse parse_socks5_request(std::string_view data, Socks5Request &out) {
    if (data.size() < 4) {
        if (!data.empty() && data[0] != 5) return Parse::Error;
        return Parse::Incomplete;
    }
    out.reply = 0;
    if (data[0] != 5) return Parse::Error;
    out.reply = 1;
    if (data[2] != 0) return Parse::Error;
    out.command = static_cast<std::uint8_t>(data[1]);
    out.atyp = static_cast<std::uint8_t>(data[3]);
    if (out.atyp != 1 && out.atyp != 3 && out.atyp != 4) {
        out.reply = 8;
        return Parse::Error;
    }
    if (out.atyp == 3 && data.size() > 4 && data[4] == 0) return Parse::Error;
    // The address has a known type and no empty name now, so the codec can only lack bytes.
    auto addr = proto::parse_socks_addr(proto::as_bytes(data.substr(3)));
    if (!addr) return Parse::Incomplete;
    out.host = std::move(addr->first.host);
    out.port = addr->first.port;
    out.size = 3 + addr->second;
    if (out.atyp == 3)
        for (char c : out.host)
            if (static_cast<unsigned char>(c) <= 32 || c == 127) return Parse::Error;
    return Parse::Ok;
}

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<std::uint8_t>(in[i]) << 16) | (static_cast<std::uint8_t>(in[i + 1]) << 8) |
                     static_cast<std::uint8_t>(in[i + 2]);
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<std::uint8_t>(in[i]) << 16;
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<std::uint8_t>(in[i]) << 16) | (static_cast<std::uint8_t>(in[i + 1]) << 8);
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        const char *p = std::strchr(kB64, c);
        if (!p || c == 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

bool check_user_pass(std::string_view user, std::string_view pass, const std::vector<std::string> &accounts) {
    std::string given = std::string(user) + ":" + std::string(pass);
    bool ok = false;
    for (auto &a : accounts) ok |= constant_time_equal(given, a);
    return ok;
}

bool check_basic_auth(std::string_view value, const std::vector<std::string> &accounts) {
    value = trim(value);
    if (value.size() < 6 || !iequals(value.substr(0, 6), "Basic ")) return false;
    auto decoded = base64_decode(trim(value.substr(6)));
    if (!decoded) return false;
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    return check_user_pass(std::string_view(*decoded).substr(0, colon), std::string_view(*decoded).substr(colon + 1),
                           accounts);
}

}  // namespace clash::inbound
