#pragma once
// Feeds a chunked AEAD reader (Shadowsocks, VMess) in slices of up to `slice` bytes and hands
// plaintext out `cap` bytes at a time (small caps open chunks in place, large ones straight into
// the caller's buffer). False when the reader refused the data.
#include "proto/crypto.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

template <class AuthError, class Reader>
bool read_all(Reader &r, clash::proto::ByteView in, std::size_t slice, std::size_t cap, clash::proto::Bytes &out) {
    static std::uint8_t plain[65536];
    cap = std::min(cap, sizeof plain);
    std::size_t pos = 0;
    try {
        for (int guard = 0; guard < 1 << 20; ++guard) {
            if (const std::size_t got = r.read(plain, cap)) {
                out.insert(out.end(), plain, plain + got);
                continue;
            }
            if constexpr (requires { r.ended(); }) {
                if (r.ended()) break;
            }
            if (pos == in.size()) break;
            auto space = r.prepare();
            if (space.empty()) std::abort();  // nothing pending, so there must be room
            const std::size_t n = std::min({space.size(), in.size() - pos, slice});
            std::memcpy(space.data(), in.data() + pos, n);
            r.commit(n);
            pos += n;
        }
    } catch (const AuthError &) { return false; }
    return true;
}

// The first five input bytes steer a run: byte 0 picks the target's options (its top two bits the
// output cap), byte 1 the input slice, bytes 2-3 where one byte of the sealed stream is flipped and
// byte 4 with what; the rest is the payload.
struct FeedKnobs {
    std::uint8_t options = 0;
    std::size_t slice = 1, cap = 1, flip_at = 0;
    std::uint8_t flip = 0;
    clash::proto::ByteView rest;
};

inline bool read_knobs(const std::uint8_t *data, std::size_t size, FeedKnobs &k) {
    if (size < 5) return false;
    static const std::size_t kCaps[] = {1, 100, 16384, 65536};
    k.options = data[0];
    k.slice = 1 + data[1] * 67u;
    k.cap = kCaps[data[0] >> 6];
    k.flip_at = static_cast<std::size_t>(data[2]) << 8 | data[3];
    k.flip = data[4];
    k.rest = clash::proto::ByteView(data + 5, size - 5);
    return true;
}
