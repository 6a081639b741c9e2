#pragma once
// The one parser for IP-address text (rules, targets, listeners, SNI checks). Asio parses through
// the platform's inet_pton, and Windows' accepts short, hex and octal forms ("10.0.0", "1",
// "0x7f.1", "010.0.0.1"); this one accepts the same text everywhere: a dotted quad of decimal
// numbers 0-255 without leading zeros, or RFC 4291 IPv6 text (optionally with a trailing dotted
// quad, and a "%zone" only where `allow_zone` is set).

#include <utility>

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

namespace clash::net {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

std::optional<asio::ip::address> parse_ip(std::string_view text, bool allow_zone = false);

// asio::ip::make_address's shape: sets `ec` (invalid_argument) on text that is not an IP literal.
asio::ip::address make_address(std::string_view text, error_code &ec);

inline bool is_ip_literal(std::string_view text) { return parse_ip(text).has_value(); }

// A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; rules, lookups and replies want a.b.c.d.
inline asio::ip::address unmapped(const asio::ip::address &a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

}  // namespace clash::net
