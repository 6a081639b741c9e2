// Primitives under the proxy protocols, checked against vectors computed outside this code.
#include "proto/crypto.hpp"
#include "proto/vmess_codec.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <set>

using namespace clash::proto;

namespace {
std::string hex(ByteView b) { return to_hex(b); }
}  // namespace

TEST(ProtoCrypto, PasswordKeyFollowsBytesToKey) {
    // Computed with Python hashlib (MD5 chain, no salt, one round).
    EXPECT_EQ(hex(evp_bytes_to_key("password", 16)), "5f4dcc3b5aa765d61d8327deb882cf99");
    EXPECT_EQ(hex(evp_bytes_to_key("password", 32)),
              "5f4dcc3b5aa765d61d8327deb882cf992b95990a9151374abd8ff8c5a7a0fe08");
    // 24 bytes is a prefix of the 32-byte chain.
    EXPECT_EQ(hex(evp_bytes_to_key("password", 24)), hex(evp_bytes_to_key("password", 32)).substr(0, 48));
}

TEST(ProtoCrypto, HkdfSha1) {
    // RFC 5869 test case 4 (SHA-1).
    const Bytes ikm(11, 0x0b);
    const Bytes salt = from_hex("000102030405060708090a0b0c");
    const Bytes info = from_hex("f0f1f2f3f4f5f6f7f8f9");
    EXPECT_EQ(hex(hkdf_sha1(ikm, salt, info, 42)),
              "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
    // Shadowsocks subkey with a zero salt, computed with Python hmac.
    const Bytes zero_salt(16, 0);
    EXPECT_EQ(hex(hkdf_sha1(evp_bytes_to_key("password", 16), zero_salt, as_bytes("ss-subkey"), 16)),
              "501ffe6120d190cf3d925631a9e704e2");
    // RFC 5869 test case 7: no salt (HashLen zeros) and no info, after a keyed derivation on the same thread.
    EXPECT_EQ(hex(hkdf_sha1(Bytes(22, 0x0c), {}, {}, 42)),
              "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48");
}

TEST(ProtoCrypto, Digests) {
    EXPECT_EQ(hex(sha224(as_bytes("password"))), "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
    EXPECT_EQ(crc32_ieee(as_bytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(fnv1a32(as_bytes("")), 0x811C9DC5u);
    EXPECT_EQ(fnv1a32(as_bytes("a")), 0xE40C292Cu);
    EXPECT_EQ(base64(as_bytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64(as_bytes("fo")), "Zm8=");
}

TEST(ProtoCrypto, ShakeStreamMatchesOpenSslOneShot) {
    for (std::size_t seed_len : {0u, 16u, 167u, 168u, 169u, 400u}) {
        Bytes seed(seed_len);
        for (std::size_t i = 0; i < seed_len; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const std::size_t n = 1000;  // spans several squeezed blocks
        Bytes want(n);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        ASSERT_TRUE(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr));
        ASSERT_TRUE(EVP_DigestUpdate(ctx, seed.data(), seed.size()));
        ASSERT_TRUE(EVP_DigestFinalXOF(ctx, want.data(), n));
        EVP_MD_CTX_free(ctx);
        Shake128Stream s(seed);
        Bytes got(n);
        for (auto &b : got) b = s.next_byte();
        EXPECT_EQ(hex(got), hex(want)) << "seed length " << seed_len;
    }
}

TEST(ProtoCrypto, AeadRoundTripAndTamperAcrossKinds) {
    for (AeadKind kind : {AeadKind::Aes128Gcm, AeadKind::Aes192Gcm, AeadKind::Aes256Gcm, AeadKind::Chacha20Poly1305}) {
        Bytes key(aead_key_size(kind));
        random_bytes(key.data(), key.size());
        Aead enc(kind, key, true), dec(kind, key, false);
        std::uint8_t nonce[12] = {1, 2, 3};
        const std::string msg = "attack at dawn, twice";
        Bytes ct(msg.size() + kAeadTag);
        enc.seal(nonce, as_bytes(msg).data(), msg.size(), ct.data(), as_bytes("aad"));
        Bytes pt(msg.size());
        ASSERT_TRUE(dec.open(nonce, ct.data(), ct.size(), pt.data(), as_bytes("aad")));
        EXPECT_EQ(std::string(pt.begin(), pt.end()), msg);
        EXPECT_FALSE(dec.open(nonce, ct.data(), ct.size(), pt.data(), as_bytes("aaD")));
        nonce[0] ^= 1;
        EXPECT_FALSE(dec.open(nonce, ct.data(), ct.size(), pt.data(), as_bytes("aad")));
        nonce[0] ^= 1;
        for (std::size_t i : {std::size_t{0}, msg.size(), ct.size() - 1}) {
            ct[i] ^= 0x40;
            EXPECT_FALSE(dec.open(nonce, ct.data(), ct.size(), pt.data(), as_bytes("aad"))) << i;
            ct[i] ^= 0x40;
        }
        EXPECT_THROW(Aead(kind, Bytes(key.size() + 1), true), CryptoError);
    }
}

TEST(ProtoCrypto, LittleEndianCounterCarries) {
    std::uint8_t n[12] = {0xff, 0xff, 0x00};
    increment_le(n, 12);
    EXPECT_EQ(n[0], 0);
    EXPECT_EQ(n[1], 0);
    EXPECT_EQ(n[2], 1);
}

TEST(ProtoCrypto, VmessKeyDerivation) {
    // Vectors computed independently with Python and with Go's crypto/hmac.
    auto uuid = parse_uuid("b831381d-6324-4d53-ad4f-8cda48b30811");
    ASSERT_TRUE(uuid);
    const Key16 cmd = vmess_cmd_key(*uuid);
    EXPECT_EQ(hex(cmd), "b50d916ac0cec067981af8e5f38a758f");
    EXPECT_EQ(hex(vmess_kdf(cmd, {as_bytes("AES Auth ID Encryption")})).substr(0, 32),
              "1415ba74ca8b3d041a8f583fb4116315");
    const Bytes zero16(16, 0), zero8(8, 0);
    EXPECT_EQ(hex(vmess_kdf(cmd, {as_bytes("VMess Header AEAD Key_Length"), zero16, zero8})).substr(0, 32),
              "60fe0654e79362debf4fc8b54b6e49c7");
    EXPECT_FALSE(parse_uuid("b831381d-6324-4d53-ad4f-8cda48b3081"));
    EXPECT_FALSE(parse_uuid("z831381d-6324-4d53-ad4f-8cda48b30811"));
}

// Random values come from a per-thread pool: a forked child must not repeat what its parent hands out
// next (same salts and keys on two connections), and a thread's draws must not repeat each other.
TEST(ProtoCrypto, RandomBytesNeverRepeatAcrossDrawsOrFork) {
    std::uint8_t warm[8];
    random_bytes(warm, sizeof warm);  // the pool now holds unread bytes that fork would copy

#ifndef _WIN32  // no fork on Windows
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::uint8_t b[16];
        random_bytes(b, sizeof b);
        const bool ok = write(fds[1], b, sizeof b) == static_cast<ssize_t>(sizeof b);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    std::uint8_t parent[16], child[16];
    random_bytes(parent, sizeof parent);
    ASSERT_EQ(read(fds[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_NE(hex({parent, 16}), hex({child, 16}));
#endif

    // Draws of every size through several pool refills, including ones too large for the pool.
    std::set<std::string> seen;
    for (int i = 0; i < 400; ++i) {
        Bytes b(8 + (i * 37) % 300);
        random_bytes(b.data(), b.size());
        EXPECT_TRUE(seen.insert(hex({b.data(), 8})).second) << "draw " << i;
    }
}
