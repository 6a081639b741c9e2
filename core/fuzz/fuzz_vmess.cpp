// VMess response decoding (header and body chunks) for each body security, with and without
// length masking. As for Shadowsocks: raw bytes must not crash the reader, and a sealed response
// with one byte flipped must never yield a byte that was not sent.
#include "proto/vmess_codec.hpp"

#include "chunk_feed.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace clash::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FeedKnobs k;
    if (!read_knobs(data, size, k)) return 0;
    static const VmessSecurity kSec[] = {VmessSecurity::Aes128Gcm, VmessSecurity::Chacha20Poly1305,
                                         VmessSecurity::None};
    const VmessSecurity sec = kSec[(k.options & 3) % 3];
    const bool masking = k.options & 4;
    const bool raw = k.options & 8;
    const std::size_t slice = k.slice, cap = k.cap, flip_at = k.flip_at;
    const std::uint8_t flip = k.flip;
    const ByteView rest = k.rest;

    Key16 key{}, iv{};
    for (std::size_t i = 0; i < 16; ++i)
        key[i] = static_cast<std::uint8_t>(i), iv[i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::uint8_t resp_v = 0x5c;

    if (raw) {
        VmessResponseReader r(sec, key, iv, resp_v, masking);
        Bytes out;
        read_all<VmessAuthError>(r, rest, slice, cap, out);
        if (out.size() > rest.size()) std::abort();
        return 0;
    }

    Bytes wire = vmess_seal_response_header(key, iv, resp_v);
    VmessBodyWriter server(sec, vmess_response_key(key), vmess_response_key(iv), masking);
    const std::size_t half = rest.size() / 2;
    server.write(rest.data(), half, wire);
    server.write(rest.data() + half, rest.size() - half, wire);
    server.write_end(wire);
    const bool tampered = flip != 0 && flip_at < wire.size();
    if (tampered) wire[flip_at] ^= flip;

    VmessResponseReader r(sec, key, iv, resp_v, masking);
    Bytes out;
    const bool accepted = read_all<VmessAuthError>(r, wire, slice, cap, out);
    if (!tampered && (!accepted || !r.ended() || out != Bytes(rest.begin(), rest.end()))) std::abort();
    // Without a body cipher only the header is authenticated; with one, nothing forged gets through.
    if (tampered && sec != VmessSecurity::None) {
        if (out.size() > rest.size() || !std::equal(out.begin(), out.end(), rest.begin())) std::abort();
    }
    return 0;
}
