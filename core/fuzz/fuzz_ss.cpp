// Shadowsocks AEAD decoding. The input picks a cipher and either feeds raw bytes to the stream and
// UDP decoders, or seals its own payload, flips one byte and reads it back in uneven slices: the
// reader must never hand out a byte that differs from what was sealed.
#include "proto/ss_codec.hpp"

#include "chunk_feed.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace clash::proto;

namespace {

const char *kCiphers[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FeedKnobs k;
    if (!read_knobs(data, size, k)) return 0;
    const SsCipher &cipher = *find_ss_cipher(kCiphers[k.options & 3]);
    const bool raw = k.options & 4;
    const std::size_t slice = k.slice, cap = k.cap, flip_at = k.flip_at;
    const std::uint8_t flip = k.flip;
    const ByteView rest = k.rest;
    const Bytes key = evp_bytes_to_key("fuzz", cipher.key_size);

    if (raw) {
        SsChunkReader r(cipher, key);
        Bytes out;
        read_all<SsAuthError>(r, rest, slice, cap, out);
        if (out.size() > rest.size()) std::abort();
        if (auto p = ss_udp_open(cipher, key, rest); p && p->size() > rest.size()) std::abort();
        return 0;
    }

    const Bytes salt(cipher.salt_size, 0x42);
    SsChunkWriter w(cipher, key, salt);
    Bytes wire;
    // Two writes so chunk boundaries fall inside the payload too.
    const std::size_t half = rest.size() / 2;
    w.write(rest.data(), half, wire);
    w.write(rest.data() + half, rest.size() - half, wire);
    const bool tampered = flip != 0 && flip_at < wire.size();
    if (tampered) wire[flip_at] ^= flip;

    SsChunkReader r(cipher, key);
    Bytes out;
    const bool accepted = read_all<SsAuthError>(r, wire, slice, cap, out);
    if (out.size() > rest.size() || !std::equal(out.begin(), out.end(), rest.begin())) std::abort();
    if (!tampered && (!accepted || out.size() != rest.size() || !r.at_boundary())) std::abort();
    if (tampered && accepted && r.at_boundary() && out.size() == rest.size() && !rest.empty()) std::abort();

    Bytes packet = ss_udp_seal(cipher, key, rest, salt);
    if (tampered) packet[flip_at % packet.size()] ^= flip;
    auto opened = ss_udp_open(cipher, key, packet);
    if (!tampered && (!opened || *opened != Bytes(rest.begin(), rest.end()))) std::abort();
    if (tampered && opened) std::abort();
    return 0;
}
