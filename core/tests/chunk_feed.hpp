#pragma once
// Drives a chunked AEAD reader (Shadowsocks, VMess) the way a stream does, with uneven input slices
// and output buffers both smaller than a chunk (opened in place, handed out in parts) and larger
// (opened straight into them).
#include "proto/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace chunkfeed {

template <class Reader>
clash::proto::Bytes decode_all(Reader &r, const clash::proto::Bytes &in, unsigned seed, std::size_t max_slice) {
    std::mt19937 rng(seed);
    clash::proto::Bytes out, dst(70000);
    std::size_t pos = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        const std::size_t cap = rng() % 2 ? 1 + rng() % 5000 : 1 + rng() % dst.size();
        const std::size_t got = r.read(dst.data(), cap);
        if (got) {
            EXPECT_LE(got, cap);
            out.insert(out.end(), dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(got));
            continue;
        }
        if constexpr (requires { r.ended(); }) {
            if (r.ended()) break;
        }
        if (pos == in.size()) break;
        auto space = r.prepare();
        const std::size_t n =
            std::min({space.size(), in.size() - pos, static_cast<std::size_t>(1 + rng() % max_slice)});
        std::memcpy(space.data(), in.data() + pos, n);
        r.commit(n);
        pos += n;
    }
    return out;
}

}  // namespace chunkfeed
