#include "proto/address.hpp"

#include "net/ip_literal.hpp"

#include <algorithm>

namespace clash::proto {
namespace {

enum class Kind { V4, V6, Domain };

Kind classify(std::string_view host, std::uint8_t (&ip)[16]) {
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (auto a = net::parse_ip(h)) {
        if (a->is_v4()) {
            auto b = a->to_v4().to_bytes();
            std::copy(b.begin(), b.end(), ip);
            return Kind::V4;
        }
        auto b = a->to_v6().to_bytes();
        std::copy(b.begin(), b.end(), ip);
        return Kind::V6;
    }
    if (host.empty() || host.size() > 255) throw std::invalid_argument("bad target host length");
    return Kind::Domain;
}

void append_port(Bytes &out, std::uint16_t port) {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
}

void append_host(Bytes &out, Kind kind, std::string_view host, const std::uint8_t (&ip)[16], std::uint8_t v4,
                 std::uint8_t dom, std::uint8_t v6) {
    switch (kind) {
    case Kind::V4:
        out.push_back(v4);
        out.insert(out.end(), ip, ip + 4);
        break;
    case Kind::V6:
        out.push_back(v6);
        out.insert(out.end(), ip, ip + 16);
        break;
    case Kind::Domain:
        out.push_back(dom);
        out.push_back(static_cast<std::uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
        break;
    }
}

}  // namespace

void append_socks_addr(Bytes &out, std::string_view host, std::uint16_t port) {
    std::uint8_t ip[16];
    const Kind kind = classify(host, ip);
    append_host(out, kind, host, ip, 0x01, 0x03, 0x04);
    append_port(out, port);
}

void append_vmess_addr(Bytes &out, std::string_view host, std::uint16_t port) {
    std::uint8_t ip[16];
    const Kind kind = classify(host, ip);
    append_port(out, port);
    append_host(out, kind, host, ip, 0x01, 0x02, 0x03);
}

std::optional<std::pair<WireAddr, std::size_t>> parse_socks_addr(ByteView in) {
    if (in.empty()) return std::nullopt;
    WireAddr addr;
    std::size_t pos = 1;
    char text[INET6_ADDRSTRLEN] = {};
    switch (in[0]) {
    case 0x01:
        if (in.size() < 1 + 4 + 2) return std::nullopt;
        inet_ntop(AF_INET, in.data() + 1, text, sizeof text);
        addr.host = text;
        pos += 4;
        break;
    case 0x04:
        if (in.size() < 1 + 16 + 2) return std::nullopt;
        inet_ntop(AF_INET6, in.data() + 1, text, sizeof text);
        addr.host = text;
        pos += 16;
        break;
    case 0x03: {
        if (in.size() < 2) return std::nullopt;
        const std::size_t len = in[1];
        if (len == 0 || in.size() < 2 + len + 2) return std::nullopt;
        addr.host.assign(reinterpret_cast<const char *>(in.data() + 2), len);
        pos += 1 + len;
        break;
    }
    default: return std::nullopt;
    }
    addr.port = static_cast<std::uint16_t>(in[pos] << 8 | in[pos + 1]);
    return std::make_pair(std::move(addr), pos + 2);
}

}  // namespace clash::proto
