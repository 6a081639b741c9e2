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
    } catch (const AuthError &) {
        return false;
    }
    return true;
}
