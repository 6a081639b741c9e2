#pragma once
// Small wrappers over OpenSSL for the proxy protocols. No Asio here so the codecs stay cheap to build.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace clash::proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()}; }

struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class AeadKind : std::uint8_t { Aes128Gcm, Aes192Gcm, Aes256Gcm, Chacha20Poly1305 };

constexpr std::size_t kAeadTag = 16;
constexpr std::size_t kAeadNonce = 12;
std::size_t aead_key_size(AeadKind kind);

// One direction of an AEAD with a fixed key. The EVP context is kept for the object's lifetime and
// only the nonce changes per operation, so sealing a chunk allocates nothing.
class Aead {
public:
    Aead(AeadKind kind, ByteView key, bool encrypt);
    ~Aead();
    Aead(Aead &&other) noexcept;
    Aead &operator=(Aead &&other) noexcept;
    Aead(const Aead &) = delete;
    Aead &operator=(const Aead &) = delete;

    // out receives n bytes of ciphertext followed by the tag; in and out may be the same pointer.
    void seal(const std::uint8_t *nonce, const std::uint8_t *in, std::size_t n, std::uint8_t *out, ByteView aad = {});
    // in holds n bytes of ciphertext followed by the tag; false when the tag does not verify.
    [[nodiscard]] bool open(const std::uint8_t *nonce, const std::uint8_t *in, std::size_t n, std::uint8_t *out,
                            ByteView aad = {});

private:
    EVP_CIPHER_CTX *ctx_ = nullptr;
    bool encrypt_ = true;
};

// Increments a little-endian counter of any width (Shadowsocks nonces).
inline void increment_le(std::uint8_t *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (++p[i] != 0) break;
}

void random_bytes(std::uint8_t *out, std::size_t n);

std::array<std::uint8_t, 16> md5(ByteView data);
std::array<std::uint8_t, 20> sha1(ByteView data);
std::array<std::uint8_t, 28> sha224(ByteView data);
std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
Bytes hkdf_sha1(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
// OpenSSL's EVP_BytesToKey with MD5, no salt and one round: the Shadowsocks password key.
Bytes evp_bytes_to_key(std::string_view password, std::size_t length);
// AES-128 on exactly one block, no padding.
std::array<std::uint8_t, 16> aes128_ecb_encrypt(ByteView key16, ByteView block16);
std::array<std::uint8_t, 16> aes128_ecb_decrypt(ByteView key16, ByteView block16);

std::uint32_t crc32_ieee(ByteView data);
std::uint32_t fnv1a32(ByteView data);

std::string to_hex(ByteView data);
std::string base64(ByteView data);
Bytes from_hex(std::string_view hex);

// SHAKE128 read as an endless stream. OpenSSL 3.0 can only squeeze once, and VMess length masks
// need an unbounded stream, so the sponge is done here.
class Shake128Stream {
public:
    explicit Shake128Stream(ByteView seed);
    std::uint8_t next_byte();
    std::uint16_t next_u16() {
        std::uint16_t hi = next_byte();
        return static_cast<std::uint16_t>(hi << 8 | next_byte());
    }

private:
    std::array<std::uint64_t, 25> state_{};
    std::size_t pos_ = 0;  // bytes already squeezed from the current block
};

}  // namespace clash::proto
