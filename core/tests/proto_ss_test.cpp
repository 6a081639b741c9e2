// Shadowsocks AEAD framing: structure, round trips across ciphers, tamper and truncation.
#include "proto/ss_codec.hpp"

#include "chunk_feed.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace clash::proto;

namespace {

const char *kCipherNames[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto &x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

Bytes decode_all(SsChunkReader &r, const Bytes &ct, unsigned seed) { return chunkfeed::decode_all(r, ct, seed, 20000); }

class SsCipherTest : public ::testing::TestWithParam<const char *> {
protected:
    const SsCipher &cipher() { return *find_ss_cipher(GetParam()); }
    Bytes key() { return evp_bytes_to_key("correct horse", cipher().key_size); }
};

}  // namespace

TEST(ProtoSs, CipherTable) {
    EXPECT_EQ(find_ss_cipher("aes-192-gcm")->salt_size, 24u);
    EXPECT_EQ(find_ss_cipher("chacha20-ietf-poly1305")->key_size, 32u);
    EXPECT_EQ(find_ss_cipher("aes-128-gcm")->salt_size, 16u);
    EXPECT_EQ(find_ss_cipher("rc4-md5"), nullptr);
    EXPECT_EQ(find_ss_cipher("AES-128-GCM"), nullptr);
}

TEST_P(SsCipherTest, WireLayoutUsesTwoNoncesPerChunk) {
    const Bytes salt = pattern(cipher().salt_size, 1);
    SsChunkWriter w(cipher(), key(), salt);
    const Bytes msg = pattern(kSsMaxPayload + 10, 2);  // two chunks: 0x3FFF and 10
    Bytes ct;
    w.write(msg.data(), msg.size(), ct);
    ASSERT_EQ(ct.size(), salt.size() + msg.size() + 2 * kSsChunkOverhead);
    EXPECT_EQ(Bytes(ct.begin(), ct.begin() + salt.size()), salt);

    // Decode by hand with the subkey and nonces 0,1,2,3.
    Aead dec(cipher().kind, hkdf_sha1(key(), salt, as_bytes("ss-subkey"), cipher().key_size), false);
    std::uint8_t nonce[12] = {};
    const std::uint8_t *p = ct.data() + salt.size();
    std::size_t expect_len[2] = {kSsMaxPayload, 10};
    std::size_t off = 0;
    for (int c = 0; c < 2; ++c) {
        std::uint8_t be[2];
        nonce[0] = static_cast<std::uint8_t>(2 * c);
        ASSERT_TRUE(dec.open(nonce, p, 18, be));
        const std::size_t len = be[0] << 8 | be[1];
        ASSERT_EQ(len, expect_len[c]);
        p += 18;
        Bytes pt(len);
        nonce[0] = static_cast<std::uint8_t>(2 * c + 1);
        ASSERT_TRUE(dec.open(nonce, p, len + 16, pt.data()));
        EXPECT_EQ(0, std::memcmp(pt.data(), msg.data() + off, len));
        p += len + 16;
        off += len;
    }
    // A second write continues the counter and sends no salt.
    Bytes more;
    w.write(msg.data(), 1, more);
    EXPECT_EQ(more.size(), 1 + kSsChunkOverhead);
    std::uint8_t be[2];
    nonce[0] = 4;
    EXPECT_TRUE(dec.open(nonce, more.data(), 18, be));
}

TEST_P(SsCipherTest, RoundTripManySizes) {
    unsigned seed = 10;
    for (std::size_t size : {std::size_t{1}, std::size_t{100}, kSsMaxPayload, kSsMaxPayload + 1, std::size_t{200000}}) {
        SsChunkWriter w(cipher(), key());
        SsChunkReader r(cipher(), key());
        const Bytes msg = pattern(size, ++seed);
        Bytes ct;
        // Several writes, as a relay would issue them.
        std::size_t pos = 0;
        std::mt19937 rng(seed);
        while (pos < msg.size()) {
            const std::size_t n = std::min<std::size_t>(msg.size() - pos, 1 + rng() % 40000);
            w.write(msg.data() + pos, n, ct);
            pos += n;
        }
        EXPECT_EQ(decode_all(r, ct, seed), msg) << size;
        EXPECT_TRUE(r.at_boundary());
    }
}

TEST_P(SsCipherTest, TamperAnywhereIsRejected) {
    const Bytes msg = pattern(300, 3);
    SsChunkWriter w(cipher(), key());
    Bytes ct;
    w.write(msg.data(), msg.size(), ct);
    const std::size_t s = cipher().salt_size;
    // salt, length, length tag, payload, payload tag
    for (std::size_t at : {std::size_t{0}, s, s + 2, s + 18 + 5, ct.size() - 1}) {
        Bytes bad = ct;
        bad[at] ^= 0x01;
        SsChunkReader r(cipher(), key());
        EXPECT_THROW(decode_all(r, bad, 1), SsAuthError) << "offset " << at;
    }
}

// A read hands out the chunks that verified and fails only on the next call, whether the good chunk
// fits the caller's buffer (opened straight into it) or is handed out in parts (opened in place).
TEST_P(SsCipherTest, GoodChunksComeOutBeforeATamperedOne) {
    const Bytes first = pattern(1000, 7), second = pattern(1000, 8);
    SsChunkWriter w(cipher(), key());
    Bytes ct;
    w.write(first.data(), first.size(), ct);
    w.write(second.data(), second.size(), ct);
    ct[ct.size() - 20] ^= 0x01;  // inside the second payload
    for (std::size_t cap : {std::size_t{300}, std::size_t{70000}}) {
        SsChunkReader r(cipher(), key());
        auto space = r.prepare();
        ASSERT_GE(space.size(), ct.size());
        std::memcpy(space.data(), ct.data(), ct.size());
        r.commit(ct.size());
        Bytes out(cap), got;
        for (int i = 0; i < 10 && got.size() < first.size(); ++i) {
            const std::size_t n = r.read(out.data(), cap);
            got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        }
        EXPECT_EQ(got, first) << "cap " << cap;
        EXPECT_THROW(r.read(out.data(), cap), SsAuthError) << "cap " << cap;
    }
}

TEST_P(SsCipherTest, WrongPasswordIsRejected) {
    SsChunkWriter w(cipher(), key());
    Bytes ct;
    w.write(reinterpret_cast<const std::uint8_t *>("hello"), 5, ct);
    SsChunkReader r(cipher(), evp_bytes_to_key("wrong horse", cipher().key_size));
    EXPECT_THROW(decode_all(r, ct, 2), SsAuthError);
}

TEST_P(SsCipherTest, TruncationLeavesAPartialChunk) {
    const Bytes msg = pattern(1000, 4);
    SsChunkWriter w(cipher(), key());
    Bytes ct;
    w.write(msg.data(), msg.size(), ct);
    ct.resize(ct.size() - 7);
    SsChunkReader r(cipher(), key());
    EXPECT_TRUE(decode_all(r, ct, 3).empty());
    EXPECT_FALSE(r.at_boundary());
}

TEST_P(SsCipherTest, LengthWithReservedBitsIsRejected) {
    const Bytes salt = pattern(cipher().salt_size, 5);
    Aead enc(cipher().kind, ss_session_subkey(cipher(), key(), salt), true);
    Bytes ct(salt);
    ct.resize(salt.size() + 18);
    const std::uint8_t be[2] = {0x40, 0x00};
    std::uint8_t nonce[12] = {};
    enc.seal(nonce, be, 2, ct.data() + salt.size());
    SsChunkReader r(cipher(), key());
    EXPECT_THROW(decode_all(r, ct, 4), SsAuthError);
}

TEST_P(SsCipherTest, UdpPacketRoundTripAndTamper) {
    const Bytes payload = pattern(512, 6);
    const Bytes pkt = ss_udp_seal(cipher(), key(), payload);
    EXPECT_EQ(pkt.size(), cipher().salt_size + payload.size() + kAeadTag);
    auto back = ss_udp_open(cipher(), key(), pkt);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, payload);
    // Fresh salt per packet.
    const Bytes again = ss_udp_seal(cipher(), key(), payload);
    EXPECT_NE(Bytes(pkt.begin(), pkt.begin() + cipher().salt_size),
              Bytes(again.begin(), again.begin() + cipher().salt_size));
    for (std::size_t at : {std::size_t{0}, cipher().salt_size + 3, pkt.size() - 1}) {
        Bytes bad = pkt;
        bad[at] ^= 0x80;
        EXPECT_FALSE(ss_udp_open(cipher(), key(), bad)) << at;
    }
    EXPECT_FALSE(ss_udp_open(cipher(), key(), ByteView(pkt).first(cipher().salt_size + 3)));
    // Zero nonce: decrypt by hand.
    Aead dec(cipher().kind, ss_session_subkey(cipher(), key(), ByteView(pkt).first(cipher().salt_size)), false);
    std::uint8_t zero[12] = {};
    Bytes pt(payload.size());
    EXPECT_TRUE(dec.open(zero, pkt.data() + cipher().salt_size, pkt.size() - cipher().salt_size, pt.data()));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SsCipherTest, ::testing::ValuesIn(kCipherNames), [](const auto &param_info) {
    std::string n = param_info.param;
    for (auto &c : n)
        if (c == '-') c = '_';
    return n;
});
