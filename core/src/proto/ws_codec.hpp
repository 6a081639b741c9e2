#pragma once
// WebSocket client side (RFC 6455): the upgrade request and binary frames.

#include "proto/crypto.hpp"

#include <optional>
#include <utility>

namespace clash::proto {

std::string ws_accept_key(std::string_view client_key);
std::string ws_new_client_key();
// GET request for the upgrade. `headers` may include Host, which then replaces the default.
std::string ws_upgrade_request(std::string_view default_host, std::string_view path,
                               const std::vector<std::pair<std::string, std::string>> &headers,
                               std::string_view client_key);
// Checks a response head (through the blank line) for 101 and the matching accept key.
// Returns an empty string when accepted, else a reason.
std::string ws_check_upgrade_response(std::string_view head, std::string_view client_key);

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Client frames are always masked. The payload is masked while copied into `out`.
void append_ws_frame(Bytes &out, WsOpcode op, ByteView payload, const std::uint8_t mask[4], bool fin = true);

struct WsFrameHeader {
    bool fin = true;
    WsOpcode opcode = WsOpcode::Binary;
    bool masked = false;
    std::uint8_t mask[4] = {};
    std::uint64_t length = 0;
    std::size_t header_size = 0;
};
// nullopt while the header is incomplete; throws std::invalid_argument when malformed.
std::optional<WsFrameHeader> parse_ws_frame_header(ByteView in);
// XORs with the mask, starting at `offset` bytes into the frame payload.
void ws_apply_mask(std::uint8_t *p, std::size_t n, const std::uint8_t mask[4], std::size_t offset);

}  // namespace clash::proto
