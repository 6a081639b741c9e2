#pragma once
// Trojan request header and UDP frames (carried inside TLS).

#include "proto/address.hpp"

namespace clash::proto {

enum class TrojanCmd : std::uint8_t { Connect = 0x01, UdpAssociate = 0x03 };

// Lower-case hex of SHA-224(password): the 56 bytes that open every request.
std::string trojan_password_hash(std::string_view password);
// hash CRLF CMD ATYP ADDR PORT CRLF
void append_trojan_request(Bytes &out, std::string_view password_hash, TrojanCmd cmd, std::string_view host,
                           std::uint16_t port);

// UDP frame: ATYP ADDR PORT | length BE 2 | CRLF | payload.
void append_trojan_udp_frame(Bytes &out, std::string_view host, std::uint16_t port, ByteView payload);
struct TrojanUdpFrame {
    WireAddr addr;
    ByteView payload;  // points into the parsed buffer
    std::size_t size;  // bytes of the buffer this frame took
};
// std::nullopt when the frame is still incomplete; throws std::invalid_argument when malformed.
std::optional<TrojanUdpFrame> parse_trojan_udp_frame(ByteView in);

}  // namespace clash::proto
