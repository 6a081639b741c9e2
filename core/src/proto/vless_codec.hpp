#pragma once
// VLESS (version 0, no flow): request header in front of the first payload, response header in
// front of the first reply bytes.

#include "proto/crypto.hpp"
#include "proto/vmess_codec.hpp"  // Key16, parse_uuid

#include <optional>

namespace clash::proto {

enum class VlessCmd : std::uint8_t { Tcp = 1, Udp = 2 };

// [version 0][uuid 16][addons length 0][cmd][port BE][ATYP 1 IPv4 | 2 domain | 3 IPv6][address].
// Throws std::invalid_argument for a target the address form cannot carry.
void append_vless_request(Bytes &out, const Key16 &uuid, VlessCmd cmd, std::string_view host, std::uint16_t port);

// Length of the response header [version 0][addons length][addons] at the front of `in`:
// nullopt while incomplete; throws std::invalid_argument for a version other than 0.
std::optional<std::size_t> vless_response_size(ByteView in);

}  // namespace clash::proto
