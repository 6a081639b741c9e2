#include "net/ip_literal.hpp"

#include <boost/asio/error.hpp>

#include <string>

namespace clash::net {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool strict_v4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && is_digit(s[i]) && i - start < 4) value = value * 10 + unsigned(s[i++] - '0');
        const std::size_t len = i - start;
        if (len == 0 || len > 3 || value > 255 || (len > 1 && s[start] == '0')) return false;
        ++parts;
        if (i == s.size()) return parts == 4;
        if (s[i] != '.' || parts == 4) return false;
        ++i;
    }
}

bool strict_v6(std::string_view s) {
    if (s.size() < 2) return false;
    int groups = 0;
    bool gap = false;
    std::size_t i = 0;
    if (s.substr(0, 2) == "::") {
        gap = true;
        i = 2;
        if (i == s.size()) return true;
    } else if (s[0] == ':') {
        return false;
    }
    while (true) {
        std::size_t start = i;
        while (i < s.size() && is_hex(s[i]) && i - start < 5) ++i;
        if (i < s.size() && s[i] == '.') {  // trailing dotted quad takes two groups
            if (!strict_v4(s.substr(start))) return false;
            groups += 2;
            break;
        }
        const std::size_t len = i - start;
        if (len == 0 || len > 4) return false;
        ++groups;
        if (i == s.size()) break;
        if (s[i] != ':') return false;
        ++i;
        if (i < s.size() && s[i] == ':') {
            if (gap) return false;
            gap = true;
            ++i;
            if (i == s.size()) break;
        } else if (i == s.size()) {
            return false;
        }
    }
    return gap ? groups <= 7 : groups == 8;
}

}  // namespace

std::optional<asio::ip::address> parse_ip(std::string_view text, bool allow_zone) {
    std::string_view addr = text;
    if (auto pct = text.find('%'); pct != std::string_view::npos) {
        if (!allow_zone || pct + 1 == text.size()) return std::nullopt;
        addr = text.substr(0, pct);
        if (!strict_v6(addr)) return std::nullopt;
    } else if (!strict_v4(addr) && !strict_v6(addr)) {
        return std::nullopt;
    }
    // The text is canonical now, so every platform's parser reads it the same way.
    error_code ec;
    auto ip = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return ip;
}

asio::ip::address make_address(std::string_view text, error_code &ec) {
    if (auto ip = parse_ip(text)) {
        ec = {};
        return *ip;
    }
    ec = asio::error::invalid_argument;
    return {};
}

}  // namespace clash::net
