#include "proto/h2_codec.hpp"

namespace clash::proto {
namespace {

// HPACK integer with an N-bit prefix (RFC 7541 §5.1); `first` carries the bits above the prefix.
void append_hpack_int(Bytes &out, std::uint8_t first, int prefix_bits, std::size_t v) {
    const std::size_t max = (1u << prefix_bits) - 1;
    if (v < max) {
        out.push_back(static_cast<std::uint8_t>(first | v));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(first | max));
    v -= max;
    while (v >= 128) {
        out.push_back(static_cast<std::uint8_t>(v % 128 + 128));
        v /= 128;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void append_literal(Bytes &out, std::string_view name, std::string_view value) {
    out.push_back(0x00);  // literal without indexing, new name
    append_hpack_int(out, 0, 7, name.size());
    out.insert(out.end(), name.begin(), name.end());
    append_hpack_int(out, 0, 7, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

void append_h2_frame(Bytes &out, H2Type type, std::uint8_t flags, std::uint32_t stream, ByteView payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    const std::uint8_t head[kH2FrameHeader] = {static_cast<std::uint8_t>(n >> 16),
                                               static_cast<std::uint8_t>(n >> 8),
                                               static_cast<std::uint8_t>(n),
                                               static_cast<std::uint8_t>(type),
                                               flags,
                                               static_cast<std::uint8_t>((stream >> 24) & 0x7f),
                                               static_cast<std::uint8_t>(stream >> 16),
                                               static_cast<std::uint8_t>(stream >> 8),
                                               static_cast<std::uint8_t>(stream)};
    out.insert(out.end(), head, head + kH2FrameHeader);
    out.insert(out.end(), payload.begin(), payload.end());
}

std::optional<H2FrameHeader> parse_h2_frame_header(ByteView in) {
    if (in.size() < kH2FrameHeader) return std::nullopt;
    H2FrameHeader h;
    h.length = static_cast<std::uint32_t>(in[0]) << 16 | static_cast<std::uint32_t>(in[1]) << 8 | in[2];
    h.type = in[3];
    h.flags = in[4];
    h.stream = (static_cast<std::uint32_t>(in[5] & 0x7f) << 24) | static_cast<std::uint32_t>(in[6]) << 16 |
               static_cast<std::uint32_t>(in[7]) << 8 | in[8];
    return h;
}

Bytes h2_request_headers(std::string_view method, std::string_view authority, std::string_view path) {
    Bytes out;
    append_literal(out, ":method", method);
    append_literal(out, ":scheme", "https");
    append_literal(out, ":authority", authority);
    append_literal(out, ":path", path);
    return out;
}

int h2_indexed_status(ByteView block) {
    if (block.empty()) return 0;
    static constexpr int kStatus[] = {200, 204, 206, 304, 400, 404, 500};  // static table entries 8..14
    const int index = block[0] & 0x7f;
    if (!(block[0] & 0x80) || index < 8 || index > 14) return 0;
    return kStatus[index - 8];
}

}  // namespace clash::proto
