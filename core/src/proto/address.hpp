#pragma once
// Target addresses as the proxy protocols put them on the wire.

#include "proto/crypto.hpp"

#include <optional>

namespace clash::proto {

struct WireAddr {
    std::string host;  // domain or IP text
    std::uint16_t port = 0;
};

// SOCKS5 form, shared by Shadowsocks and Trojan: ATYP 1 IPv4 | 3 domain | 4 IPv6, then port BE.
// IP literals in `host` are sent as addresses, not as names. Throws std::invalid_argument for an
// empty or over-long (>255) domain.
void append_socks_addr(Bytes &out, std::string_view host, std::uint16_t port);
// Parses a SOCKS5-form address at the front of `in`; returns it with its encoded length.
std::optional<std::pair<WireAddr, std::size_t>> parse_socks_addr(ByteView in);

// VMess form: port BE first, then ATYP 1 IPv4 | 2 domain | 3 IPv6.
void append_vmess_addr(Bytes &out, std::string_view host, std::uint16_t port);

}  // namespace clash::proto
