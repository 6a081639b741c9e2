// Text helpers shared by the rule parser, the indexes and the rule-set loader.
#include "rules/rule_text.hpp"

#include "net/ip_literal.hpp"

#include <algorithm>
#include <charconv>

namespace clash::rules {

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
    net::error_code ec;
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

}  // namespace clash::rules
