#pragma once
// Small text helpers shared by the rule parser, the index and the rule-set loader.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace clash::rules::detail {

// DOMAIN-REGEX patterns run on RE2 (linear in the host, whatever the pattern); a pattern whose
// program needs more memory than this fails to compile instead of growing the heap.
inline constexpr std::int64_t kRegexMaxMem = std::int64_t{1} << 20;
std::unique_ptr<re2::RE2> compile_domain_regex(std::string_view pattern);

std::string_view trim(std::string_view s);
std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);
// Splits on `sep` and trims every field.
std::vector<std::string_view> split(std::string_view s, char sep);

struct Cidr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; v4 uses the first 4
    int bits = 0;
};
// "10.0.0.0/8", "2001:db8::/32". `allow_bare` also takes a lone address as a host route.
std::optional<Cidr> parse_cidr(std::string_view text, bool allow_bare);

// "80", "8000-9000", "80/443/8000-9000" -> inclusive ranges; nullopt when malformed.
std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> parse_ports(std::string_view text);

// One "- item" of a YAML block list (after the dash, trimmed) as yaml-cpp would read it: plain, or
// quoted without escapes. nullopt when yaml-cpp might read it otherwise (indicators, comments,
// escapes, nulls, quotes inside a plain item).
std::optional<std::string_view> plain_list_item(std::string_view item);

// Lower-cases and drops one trailing dot, so "Google.COM." and "google.com" compare equal.
std::string normalize_domain(std::string_view s);

}  // namespace clash::rules::detail
