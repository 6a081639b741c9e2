#include "proto/ws_codec.hpp"

#include "net/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace clash::proto {
namespace {
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}  // namespace

std::string ws_accept_key(std::string_view client_key) {
    std::string in(client_key);
    in += kGuid;
    return base64(sha1(as_bytes(in)));
}

std::string ws_new_client_key() {
    std::uint8_t k[16];
    random_bytes(k, sizeof k);
    return base64({k, sizeof k});
}

std::string ws_upgrade_request(std::string_view default_host, std::string_view path,
                               const std::vector<std::pair<std::string, std::string>> &headers,
                               std::string_view client_key) {
    std::string host(default_host);
    for (const auto &[k, v] : headers)
        if (iequals(k, "Host")) host = v;
    std::string req = "GET ";
    req += path.empty() ? std::string_view("/") : path;
    req += " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    req += client_key;
    req += "\r\n";
    for (const auto &[k, v] : headers) {
        if (iequals(k, "Host")) continue;
        // Header injection through a profile would corrupt the request; such headers are dropped.
        if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
        req += k + ": " + v + "\r\n";
    }
    req += "\r\n";
    return req;
}

std::string ws_check_upgrade_response(std::string_view head, std::string_view client_key) {
    const auto eol = head.find("\r\n");
    const std::string_view status = head.substr(0, eol);
    if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status.substr(status.find(' ') + 1, 3) != "101")
        return "websocket upgrade refused: " + std::string(status);
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const std::string want = ws_accept_key(client_key);
    while (!rest.empty()) {
        const auto e = rest.find("\r\n");
        const std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (iequals(trim(line.substr(0, colon)), "Sec-WebSocket-Accept"))
            return trim(line.substr(colon + 1)) == want ? "" : "websocket upgrade: wrong accept key";
    }
    return "websocket upgrade: no accept key";
}

void ws_apply_mask(std::uint8_t *p, std::size_t n, const std::uint8_t mask[4], std::size_t offset) {
    for (std::size_t i = 0; i < n; ++i) p[i] ^= mask[(offset + i) & 3];
}

void append_ws_frame(Bytes &out, WsOpcode op, ByteView payload, const std::uint8_t mask[4], bool fin) {
    const std::size_t n = payload.size();
    const std::size_t pos = out.size();
    const std::size_t hdr = 2 + (n < 126 ? 0 : n <= 0xFFFF ? 2 : 8) + 4;
    out.resize(pos + hdr + n);
    std::uint8_t *o = out.data() + pos;
    o[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(op));
    std::size_t i = 2;
    if (n < 126) {
        o[1] = static_cast<std::uint8_t>(0x80 | n);
    } else if (n <= 0xFFFF) {
        o[1] = 0x80 | 126;
        o[2] = static_cast<std::uint8_t>(n >> 8);
        o[3] = static_cast<std::uint8_t>(n);
        i = 4;
    } else {
        o[1] = 0x80 | 127;
        for (int k = 0; k < 8; ++k) o[2 + k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (56 - 8 * k));
        i = 10;
    }
    std::memcpy(o + i, mask, 4);
    i += 4;
    if (n) std::memcpy(o + i, payload.data(), n);
    ws_apply_mask(o + i, n, mask, 0);
}

std::optional<WsFrameHeader> parse_ws_frame_header(ByteView in) {
    if (in.size() < 2) return std::nullopt;
    WsFrameHeader h;
    h.fin = in[0] & 0x80;
    if (in[0] & 0x70) throw std::invalid_argument("websocket: reserved bits set");
    const std::uint8_t op = in[0] & 0x0F;
    if (op > 2 && op < 8) throw std::invalid_argument("websocket: unknown opcode");
    if (op > 10) throw std::invalid_argument("websocket: unknown opcode");
    h.opcode = static_cast<WsOpcode>(op);
    h.masked = in[1] & 0x80;
    std::uint64_t len = in[1] & 0x7F;
    std::size_t pos = 2;
    if (len == 126) {
        if (in.size() < 4) return std::nullopt;
        len = static_cast<std::uint64_t>(in[2]) << 8 | in[3];
        pos = 4;
    } else if (len == 127) {
        if (in.size() < 10) return std::nullopt;
        len = 0;
        for (int k = 0; k < 8; ++k) len = len << 8 | in[2 + k];
        if (len >> 63) throw std::invalid_argument("websocket: length too large");
        pos = 10;
    }
    if (op >= 8 && (len > 125 || !h.fin)) throw std::invalid_argument("websocket: bad control frame");
    if (h.masked) {
        if (in.size() < pos + 4) return std::nullopt;
        std::memcpy(h.mask, in.data() + pos, 4);
        pos += 4;
    }
    h.length = len;
    h.header_size = pos;
    return h;
}

}  // namespace clash::proto
