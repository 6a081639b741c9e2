#include "proto/ss_codec.hpp"

#include <cstring>

namespace clash::proto {
namespace {
constexpr SsCipher kCiphers[] = {
    {"aes-128-gcm", AeadKind::Aes128Gcm, 16, 16},
    {"aes-192-gcm", AeadKind::Aes192Gcm, 24, 24},
    {"aes-256-gcm", AeadKind::Aes256Gcm, 32, 32},
    {"chacha20-ietf-poly1305", AeadKind::Chacha20Poly1305, 32, 32},
};
constexpr std::string_view kSubkeyInfo = "ss-subkey";
// The reader starts with room for one maximal chunk (an idle connection stays small) and grows to
// several once a socket read fills it.
constexpr std::size_t kSmallRead = kSsMaxPayload + kSsChunkOverhead + 64;
constexpr std::size_t kLargeRead = 8 * (kSsMaxPayload + kSsChunkOverhead) + 64;

Bytes random_salt(std::size_t n) {
    Bytes s(n);
    random_bytes(s.data(), n);
    return s;
}
}  // namespace

const SsCipher *find_ss_cipher(std::string_view name) {
    for (const auto &c : kCiphers)
        if (c.name == name) return &c;
    return nullptr;
}

Bytes ss_session_subkey(const SsCipher &cipher, ByteView master_key, ByteView salt) {
    return hkdf_sha1(master_key, salt, as_bytes(kSubkeyInfo), cipher.key_size);
}

SsChunkWriter::SsChunkWriter(const SsCipher &cipher, ByteView master_key)
    : SsChunkWriter(cipher, master_key, random_salt(cipher.salt_size)) {}

SsChunkWriter::SsChunkWriter(const SsCipher &cipher, ByteView master_key, ByteView salt)
    : salt_(salt.begin(), salt.end()), aead_(cipher.kind, ss_session_subkey(cipher, master_key, salt), true) {}

void SsChunkWriter::write(const std::uint8_t *p, std::size_t n, Bytes &out) {
    std::size_t pos = out.size();
    out.resize(pos + (salt_sent_ ? 0 : salt_.size()) + sealed_size(n));
    std::uint8_t *o = out.data() + pos;
    if (!salt_sent_) {
        std::memcpy(o, salt_.data(), salt_.size());
        o += salt_.size();
        salt_sent_ = true;
    }
    while (n > 0) {
        const std::size_t len = n < kSsMaxPayload ? n : kSsMaxPayload;
        const std::uint8_t be[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
        aead_.seal(nonce_, be, 2, o);
        increment_le(nonce_, kAeadNonce);
        o += 2 + kAeadTag;
        aead_.seal(nonce_, p, len, o);
        increment_le(nonce_, kAeadNonce);
        o += len + kAeadTag;
        p += len;
        n -= len;
    }
}

SsChunkReader::SsChunkReader(const SsCipher &cipher, ByteView master_key)
    : ChunkReader(kSmallRead, kLargeRead), cipher_(cipher), master_key_(master_key.begin(), master_key.end()) {}

bool SsChunkReader::open_next(std::uint8_t *out, std::size_t room, std::size_t &direct) {
    std::uint8_t *base = buf_.data();
    if (!aead_) {
        if (w_ - r_ < cipher_.salt_size) return false;
        aead_.emplace(cipher_.kind, ss_session_subkey(cipher_, master_key_, {base + r_, cipher_.salt_size}), false);
        r_ += cipher_.salt_size;
    }
    if (pending_len_ == 0) {
        if (w_ - r_ < 2 + kAeadTag) return false;
        std::uint8_t be[2];
        if (!aead_->open(nonce_, base + r_, 2 + kAeadTag, be))
            throw SsAuthError("shadowsocks: length chunk failed authentication");
        const std::size_t len = static_cast<std::size_t>(be[0]) << 8 | be[1];
        if (len > kSsMaxPayload || len == 0) throw SsAuthError("shadowsocks: invalid chunk length");
        increment_le(nonce_, kAeadNonce);
        pending_len_ = len;
        r_ += 2 + kAeadTag;
    }
    if (w_ - r_ < pending_len_ + kAeadTag) return false;
    const bool fits = pending_len_ <= room;
    if (!aead_->open(nonce_, base + r_, pending_len_ + kAeadTag, fits ? out : base + r_))
        throw SsAuthError("shadowsocks: payload chunk failed authentication");
    increment_le(nonce_, kAeadNonce);
    if (fits) direct = pending_len_;
    else in_place(r_, pending_len_);
    r_ += pending_len_ + kAeadTag;
    pending_len_ = 0;
    return true;
}

Bytes ss_udp_seal(const SsCipher &cipher, ByteView master_key, ByteView plaintext) {
    const Bytes salt = random_salt(cipher.salt_size);
    return ss_udp_seal(cipher, master_key, plaintext, salt);
}

Bytes ss_udp_seal(const SsCipher &cipher, ByteView master_key, ByteView plaintext, ByteView salt) {
    Aead aead(cipher.kind, ss_session_subkey(cipher, master_key, salt), true);
    Bytes out(salt.size() + plaintext.size() + kAeadTag);
    std::memcpy(out.data(), salt.data(), salt.size());
    const std::uint8_t zero[kAeadNonce] = {};
    aead.seal(zero, plaintext.data(), plaintext.size(), out.data() + salt.size());
    return out;
}

std::optional<Bytes> ss_udp_open(const SsCipher &cipher, ByteView master_key, ByteView packet) {
    if (packet.size() < cipher.salt_size + kAeadTag) return std::nullopt;
    Aead aead(cipher.kind, ss_session_subkey(cipher, master_key, packet.first(cipher.salt_size)), false);
    Bytes out(packet.size() - cipher.salt_size - kAeadTag);
    const std::uint8_t zero[kAeadNonce] = {};
    if (!aead.open(zero, packet.data() + cipher.salt_size, packet.size() - cipher.salt_size, out.data()))
        return std::nullopt;
    return out;
}

}  // namespace clash::proto
