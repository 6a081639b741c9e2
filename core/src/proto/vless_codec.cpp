#include "proto/vless_codec.hpp"

#include "proto/address.hpp"

#include <stdexcept>

namespace clash::proto {

void append_vless_request(Bytes &out, const Key16 &uuid, VlessCmd cmd, std::string_view host, std::uint16_t port) {
    Bytes addr;
    append_vmess_addr(addr, host, port);  // the same form: port first, ATYP 1 / 2 / 3
    out.push_back(0);
    out.insert(out.end(), uuid.begin(), uuid.end());
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(cmd));
    out.insert(out.end(), addr.begin(), addr.end());
}

std::optional<std::size_t> vless_response_size(ByteView in) {
    if (in.empty()) return std::nullopt;
    if (in[0] != 0) throw std::invalid_argument("vless: response version " + std::to_string(in[0]));
    if (in.size() < 2) return std::nullopt;
    const std::size_t size = 2 + in[1];
    if (in.size() < size) return std::nullopt;
    return size;
}

}  // namespace clash::proto
