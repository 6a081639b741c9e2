#include "proto/trojan_codec.hpp"

namespace clash::proto {

std::string trojan_password_hash(std::string_view password) { return to_hex(sha224(as_bytes(password))); }

void append_trojan_request(Bytes &out, std::string_view password_hash, TrojanCmd cmd, std::string_view host,
                           std::uint16_t port) {
    out.insert(out.end(), password_hash.begin(), password_hash.end());
    out.push_back('\r');
    out.push_back('\n');
    out.push_back(static_cast<std::uint8_t>(cmd));
    append_socks_addr(out, host, port);
    out.push_back('\r');
    out.push_back('\n');
}

void append_trojan_udp_frame(Bytes &out, std::string_view host, std::uint16_t port, ByteView payload) {
    if (payload.size() > 0xFFFF) throw std::invalid_argument("trojan udp payload too large");
    append_socks_addr(out, host, port);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.push_back('\r');
    out.push_back('\n');
    out.insert(out.end(), payload.begin(), payload.end());
}

std::optional<TrojanUdpFrame> parse_trojan_udp_frame(ByteView in) {
    if (in.empty()) return std::nullopt;
    if (in[0] != 0x01 && in[0] != 0x03 && in[0] != 0x04) throw std::invalid_argument("trojan udp: bad address type");
    auto addr = parse_socks_addr(in);
    if (!addr) {
        // Either truncated or a zero-length domain; only the latter can be decided now.
        if (in[0] == 0x03 && in.size() >= 2 && in[1] == 0) throw std::invalid_argument("trojan udp: empty domain");
        return std::nullopt;
    }
    std::size_t pos = addr->second;
    if (in.size() < pos + 4) return std::nullopt;
    const std::size_t len = static_cast<std::size_t>(in[pos]) << 8 | in[pos + 1];
    if (in[pos + 2] != '\r' || in[pos + 3] != '\n') throw std::invalid_argument("trojan udp: missing CRLF");
    pos += 4;
    if (in.size() < pos + len) return std::nullopt;
    return TrojanUdpFrame{std::move(addr->first), in.subspan(pos, len), pos + len};
}

}  // namespace clash::proto
