#include "proto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#ifndef _WIN32
#include <pthread.h>
#endif

#include <atomic>
#include <cstring>
#include <mutex>

namespace clash::proto {
namespace {

const EVP_CIPHER *aead_cipher(AeadKind kind) {
    // Explicit fetches once: an implicit fetch on every init would look the algorithm up each time.
    static const EVP_CIPHER *aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    static const EVP_CIPHER *aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
    static const EVP_CIPHER *aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    static const EVP_CIPHER *chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    switch (kind) {
    case AeadKind::Aes128Gcm: return aes128;
    case AeadKind::Aes192Gcm: return aes192;
    case AeadKind::Aes256Gcm: return aes256;
    case AeadKind::Chacha20Poly1305: return chacha;
    }
    return nullptr;
}

[[noreturn]] void fail(const char *what) { throw CryptoError(std::string("crypto: ") + what); }

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD *md, ByteView data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) || len != N) fail("digest");
    return out;
}

std::array<std::uint8_t, 16> aes128_ecb(ByteView key, ByteView block, bool enc) {
    if (key.size() != 16 || block.size() != 16) fail("aes-128-ecb sizes");
    std::array<std::uint8_t, 16> out{};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) && EVP_CipherUpdate(ctx, out.data(), &len, block.data(), 16) &&
              len == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) fail("aes-128-ecb");
    return out;
}

}  // namespace

std::size_t aead_key_size(AeadKind kind) {
    switch (kind) {
    case AeadKind::Aes128Gcm: return 16;
    case AeadKind::Aes192Gcm: return 24;
    case AeadKind::Aes256Gcm:
    case AeadKind::Chacha20Poly1305: return 32;
    }
    return 0;
}

Aead::Aead(AeadKind kind, ByteView key, bool encrypt) : encrypt_(encrypt) {
    if (key.size() != aead_key_size(kind)) fail("aead key size");
    const EVP_CIPHER *cipher = aead_cipher(kind);
    ctx_ = EVP_CIPHER_CTX_new();
    if (!cipher || !ctx_ || !EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0)) {
        EVP_CIPHER_CTX_free(ctx_);
        fail("aead init");
    }
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

Aead::Aead(Aead &&other) noexcept : ctx_(other.ctx_), encrypt_(other.encrypt_) { other.ctx_ = nullptr; }

Aead &Aead::operator=(Aead &&other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = other.ctx_;
        encrypt_ = other.encrypt_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Aead::seal(const std::uint8_t *nonce, const std::uint8_t *in, std::size_t n, std::uint8_t *out, ByteView aad) {
    int len = 0;
    if (!encrypt_ || !EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1)) fail("seal init");
    if (!aad.empty() && !EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())))
        fail("seal aad");
    if (n && !EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n))) fail("seal");
    if (!EVP_CipherFinal_ex(ctx_, out + n, &len)) fail("seal final");
    if (!EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTag, out + n)) fail("seal tag");
}

bool Aead::open(const std::uint8_t *nonce, const std::uint8_t *in, std::size_t n, std::uint8_t *out, ByteView aad) {
    if (encrypt_ || n < kAeadTag) return false;
    const std::size_t body = n - kAeadTag;
    int len = 0;
    std::uint8_t tag[kAeadTag];
    std::memcpy(tag, in + body, kAeadTag);  // in-place decryption may overwrite nothing past body, but be safe
    if (!EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0)) fail("open init");
    if (!aad.empty() && !EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size()))) return false;
    if (body && !EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(body))) return false;
    if (!EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTag, tag)) return false;
    return EVP_CipherFinal_ex(ctx_, out + body, &len) == 1;
}

namespace {
// A forked child must not hand out what its parent also holds; every thread's pool checks this.
std::atomic<unsigned> g_fork_generation{0};
[[maybe_unused]] void after_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Each RAND_bytes call costs a lock and a getpid() (OpenSSL's own fork check), and a connection
// draws several small values (keys, nonces, salts, WebSocket masks), so a thread refills a small
// pool in one call and serves them from it.
struct RandomPool {
    static constexpr std::size_t kSize = 512;
    std::uint8_t bytes[kSize];
    std::size_t left = 0;
    unsigned generation = 0;
    ~RandomPool() { OPENSSL_cleanse(bytes, sizeof bytes); }
};
}  // namespace

void random_bytes(std::uint8_t *out, std::size_t n) {
    if (n == 0) return;
    if (n > RandomPool::kSize / 4) {
        if (RAND_bytes(out, static_cast<int>(n)) != 1) fail("random");
        return;
    }
#ifndef _WIN32  // Windows has no fork
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
#endif
    thread_local RandomPool pool;
    const unsigned gen = g_fork_generation.load(std::memory_order_relaxed);
    if (pool.generation != gen || pool.left < n) {
        if (RAND_bytes(pool.bytes, RandomPool::kSize) != 1) fail("random");
        pool.left = RandomPool::kSize;
        pool.generation = gen;
    }
    // Served bytes are wiped so none is handed out twice or lingers after use.
    std::uint8_t *src = pool.bytes + (RandomPool::kSize - pool.left);
    std::memcpy(out, src, n);
    OPENSSL_cleanse(src, n);
    pool.left -= n;
}

std::array<std::uint8_t, 16> md5(ByteView data) { return digest<16>(EVP_md5(), data); }
std::array<std::uint8_t, 20> sha1(ByteView data) { return digest<20>(EVP_sha1(), data); }
std::array<std::uint8_t, 28> sha224(ByteView data) { return digest<28>(EVP_sha224(), data); }
std::array<std::uint8_t, 32> sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    static const std::uint8_t empty = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
              out.data(), &len))
        fail("hmac");
    return out;
}

namespace {

// HMAC-SHA1 with the MAC and its digest fetched once per thread. HKDF through EVP_KDF fetches
// both on every derivation, which cost about as much CPU as the rest of a Shadowsocks
// connection's setup.
class HmacSha1 {
public:
    static constexpr std::size_t kSize = 20;
    HmacSha1() {
        static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!mac) fail("hmac fetch");
        ctx_ = EVP_MAC_CTX_new(mac);
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (!ctx_ || EVP_MAC_CTX_set_params(ctx_, params) != 1) fail("hmac ctx");
    }
    HmacSha1(const HmacSha1 &) = delete;
    HmacSha1 &operator=(const HmacSha1 &) = delete;
    ~HmacSha1() { EVP_MAC_CTX_free(ctx_); }
    // A null key would keep the previous one, so an empty key is passed as HashLen zeros (as
    // HKDF defines an absent salt).
    void init(ByteView key) {
        static const std::uint8_t zeros[kSize] = {};
        const std::uint8_t *k = key.empty() ? zeros : key.data();
        if (EVP_MAC_init(ctx_, k, key.empty() ? kSize : key.size(), nullptr) != 1) fail("hmac init");
    }
    void update(ByteView d) {
        if (!d.empty() && EVP_MAC_update(ctx_, d.data(), d.size()) != 1) fail("hmac update");
    }
    void final(std::uint8_t (&out)[kSize]) {
        std::size_t n = 0;
        if (EVP_MAC_final(ctx_, out, &n, kSize) != 1 || n != kSize) fail("hmac final");
    }

private:
    EVP_MAC_CTX *ctx_ = nullptr;
};

}  // namespace

// RFC 5869 with SHA-1.
Bytes hkdf_sha1(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    if (length > 255 * HmacSha1::kSize) fail("hkdf length");
    thread_local HmacSha1 h;
    std::uint8_t prk[HmacSha1::kSize], t[HmacSha1::kSize];
    h.init(salt);
    h.update(ikm);
    h.final(prk);
    Bytes out;
    out.reserve(length);
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        h.init(ByteView(prk, sizeof prk));
        if (i > 1) h.update(ByteView(t, sizeof t));
        h.update(info);
        h.update(ByteView(&i, 1));
        h.final(t);
        out.insert(out.end(), t, t + std::min(sizeof t, length - out.size()));
    }
    OPENSSL_cleanse(prk, sizeof prk);
    OPENSSL_cleanse(t, sizeof t);
    return out;
}

Bytes evp_bytes_to_key(std::string_view password, std::size_t length) {
    Bytes out;
    Bytes block;
    while (out.size() < length) {
        Bytes in(block);
        in.insert(in.end(), password.begin(), password.end());
        auto d = md5(in);
        block.assign(d.begin(), d.end());
        out.insert(out.end(), d.begin(), d.end());
    }
    out.resize(length);
    return out;
}

std::array<std::uint8_t, 16> aes128_ecb_encrypt(ByteView key16, ByteView block16) {
    return aes128_ecb(key16, block16, true);
}
std::array<std::uint8_t, 16> aes128_ecb_decrypt(ByteView key16, ByteView block16) {
    return aes128_ecb(key16, block16, false);
}

std::uint32_t crc32_ieee(ByteView data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (auto b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t fnv1a32(ByteView data) {
    std::uint32_t h = 0x811C9DC5u;
    for (auto b : data) {
        h ^= b;
        h *= 0x01000193u;
    }
    return h;
}

std::string to_hex(ByteView data) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * 2);
    for (auto b : data) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

std::string base64(ByteView data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Bytes from_hex(std::string_view hex) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2) throw std::invalid_argument("odd hex length");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex digit");
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// ---- SHAKE128 ----
namespace {
constexpr std::size_t kShakeRate = 168;

void keccak_f1600(std::array<std::uint64_t, 25> &st) {
    static constexpr std::uint64_t rc[24] = {
        0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
        0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
        0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
        0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
        0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
        0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
    static constexpr int rotc[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                     27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
    static constexpr int piln[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                     15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};
    auto rotl = [](std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); };
    std::uint64_t bc[5];
    for (int round = 0; round < 24; ++round) {
        for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
        for (int i = 0; i < 5; ++i) {
            std::uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
            for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
        }
        std::uint64_t t = st[1];
        for (int i = 0; i < 24; ++i) {
            int j = piln[i];
            std::uint64_t tmp = st[j];
            st[j] = rotl(t, rotc[i]);
            t = tmp;
        }
        for (int j = 0; j < 25; j += 5) {
            for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
            for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
        }
        st[0] ^= rc[round];
    }
}

void xor_byte(std::array<std::uint64_t, 25> &st, std::size_t i, std::uint8_t b) {
    st[i / 8] ^= static_cast<std::uint64_t>(b) << (8 * (i % 8));
}
}  // namespace

Shake128Stream::Shake128Stream(ByteView seed) {
    std::size_t off = 0;
    for (auto b : seed) {
        xor_byte(state_, off++, b);
        if (off == kShakeRate) {
            keccak_f1600(state_);
            off = 0;
        }
    }
    xor_byte(state_, off, 0x1F);
    xor_byte(state_, kShakeRate - 1, 0x80);
    keccak_f1600(state_);
    pos_ = 0;
}

std::uint8_t Shake128Stream::next_byte() {
    if (pos_ == kShakeRate) {
        keccak_f1600(state_);
        pos_ = 0;
    }
    const std::size_t i = pos_++;
    return static_cast<std::uint8_t>(state_[i / 8] >> (8 * (i % 8)));
}

}  // namespace clash::proto
