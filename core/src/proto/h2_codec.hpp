#pragma once
// The little of HTTP/2 (RFC 9113) one tunnelled request needs: frames, and a request header block
// (HPACK literals, RFC 7541) for one stream.

#include "proto/crypto.hpp"

#include <optional>

namespace clash::proto {

enum class H2Type : std::uint8_t {
    Data = 0,
    Headers = 1,
    RstStream = 3,
    Settings = 4,
    Ping = 6,
    GoAway = 7,
    WindowUpdate = 8,
    Continuation = 9
};
inline constexpr std::uint8_t kH2EndStream = 0x1, kH2Ack = 0x1, kH2EndHeaders = 0x4, kH2Padded = 0x8,
                              kH2Priority = 0x20;
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct H2FrameHeader {
    std::uint32_t length = 0;
    std::uint8_t type = 0, flags = 0;
    std::uint32_t stream = 0;
};
inline constexpr std::size_t kH2FrameHeader = 9;

void append_h2_frame(Bytes &out, H2Type type, std::uint8_t flags, std::uint32_t stream, ByteView payload);
// nullopt while fewer than 9 bytes are there.
std::optional<H2FrameHeader> parse_h2_frame_header(ByteView in);

// :method, :scheme https, :authority, :path as literals without indexing.
Bytes h2_request_headers(std::string_view method, std::string_view authority, std::string_view path);
// The :status of a response header block when the server sent it as an indexed static entry (as
// Go's HTTP/2 does for 200, 204, 206, 304, 400, 404, 500); 0 when it is something else.
int h2_indexed_status(ByteView block);

}  // namespace clash::proto
