#pragma once
// Shadowsocks AEAD framing: per-session salt and subkey, length-prefixed chunks, UDP packets.

#include "proto/chunk_reader.hpp"
#include "proto/crypto.hpp"

#include <optional>

namespace clash::proto {

struct SsCipher {
    std::string_view name;
    AeadKind kind;
    std::size_t key_size;
    std::size_t salt_size;
};
// nullptr for names that are not one of the AEAD ciphers we speak.
const SsCipher *find_ss_cipher(std::string_view name);

constexpr std::size_t kSsMaxPayload = 0x3FFF;
constexpr std::size_t kSsChunkOverhead = 2 + kAeadTag + kAeadTag;

// Raised when a chunk fails authentication or carries a length with the reserved bits set.
struct SsAuthError : CryptoError {
    using CryptoError::CryptoError;
};

Bytes ss_session_subkey(const SsCipher &cipher, ByteView master_key, ByteView salt);

class SsChunkWriter {
public:
    SsChunkWriter(const SsCipher &cipher, ByteView master_key);                 // random salt
    SsChunkWriter(const SsCipher &cipher, ByteView master_key, ByteView salt);  // given salt
    // Appends the ciphertext of p[0..n) to out, led by the salt on the first call. Appending into
    // a reused vector keeps the hot path free of allocations.
    void write(const std::uint8_t *p, std::size_t n, Bytes &out);
    static std::size_t sealed_size(std::size_t n) {
        return n + (n + kSsMaxPayload - 1) / kSsMaxPayload * kSsChunkOverhead;
    }

private:
    Bytes salt_;
    Aead aead_;
    bool salt_sent_ = false;
    std::uint8_t nonce_[kAeadNonce] = {};
};

// Incremental decoder; see ChunkReader for prepare(), commit() and read().
class SsChunkReader final : public ChunkReader<SsChunkReader, SsAuthError> {
public:
    SsChunkReader(const SsCipher &cipher, ByteView master_key);

private:
    friend class ChunkReader<SsChunkReader, SsAuthError>;
    bool open_next(std::uint8_t *out, std::size_t room, std::size_t &direct);

    const SsCipher &cipher_;
    Bytes master_key_;
    std::optional<Aead> aead_;
    std::size_t pending_len_ = 0;  // payload length once the length block is open
    std::uint8_t nonce_[kAeadNonce] = {};
};

// UDP: [salt][sealed plaintext] with a fresh salt per packet and an all-zero nonce.
Bytes ss_udp_seal(const SsCipher &cipher, ByteView master_key, ByteView plaintext);
Bytes ss_udp_seal(const SsCipher &cipher, ByteView master_key, ByteView plaintext, ByteView salt);
std::optional<Bytes> ss_udp_open(const SsCipher &cipher, ByteView master_key, ByteView packet);

}  // namespace clash::proto
