#pragma once
// VMess with the AEAD request header (alterId 0): key derivation, request header, response
// header and the chunked body with length masking.

#include "proto/chunk_reader.hpp"
#include "proto/crypto.hpp"

#include <cstdint>
#include <optional>

namespace clash::proto {

using Key16 = std::array<std::uint8_t, 16>;

enum class VmessSecurity : std::uint8_t { Aes128Gcm = 3, Chacha20Poly1305 = 4, None = 5 };

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (dashes optional); nullopt when malformed.
std::optional<Key16> parse_uuid(std::string_view text);
Key16 vmess_cmd_key(const Key16 &uuid);
// The nested-HMAC KDF keyed by "VMess AEAD KDF"; each path element wraps the previous HMAC.
std::array<std::uint8_t, 32> vmess_kdf(ByteView key, std::initializer_list<ByteView> path);

constexpr std::uint8_t kVmessOptChunkStream = 0x01;
constexpr std::uint8_t kVmessOptChunkMasking = 0x04;
constexpr std::uint8_t kVmessCmdTcp = 0x01;
constexpr std::uint8_t kVmessCmdUdp = 0x02;

struct VmessRequest {
    Key16 body_key{};
    Key16 body_iv{};
    std::uint8_t resp_v = 0;
    std::uint8_t options = kVmessOptChunkStream | kVmessOptChunkMasking;
    VmessSecurity security = VmessSecurity::Aes128Gcm;
    std::uint8_t command = kVmessCmdTcp;
    std::string host;
    std::uint16_t port = 0;
    std::uint8_t padding_len = 0;  // 0..15 random bytes before the checksum
};
// Fills keys, response byte and padding length with fresh randomness.
void vmess_randomize(VmessRequest &req);
// The command header in plaintext (ends with its FNV-1a checksum).
Bytes vmess_command_header(const VmessRequest &req);
// 16-byte auth id: AES-128-ECB of [time BE 8][random 4][CRC32 4].
Key16 vmess_auth_id(const Key16 &cmd_key, std::uint64_t unix_time, const std::uint8_t random4[4]);
// [auth id 16][sealed length 18][nonce 8][sealed header]; nonce8 may be null for a random one.
Bytes vmess_seal_header(const Key16 &cmd_key, const Key16 &auth_id, ByteView header,
                        const std::uint8_t *nonce8 = nullptr);

// Response keys are the first 16 bytes of SHA-256 of the request keys.
Key16 vmess_response_key(const Key16 &request_key);

struct VmessAuthError : CryptoError {
    using CryptoError::CryptoError;
};

constexpr std::size_t kVmessMaxChunkData = 16384 - kAeadTag;

// Writes body chunks: [masked length BE 2][data, sealed unless security is none].
class VmessBodyWriter {
public:
    VmessBodyWriter(VmessSecurity sec, const Key16 &key, const Key16 &iv, bool masking);
    void write(const std::uint8_t *p, std::size_t n, Bytes &out);
    // The empty chunk that ends this direction.
    void write_end(Bytes &out);

private:
    void chunk(const std::uint8_t *p, std::size_t n, Bytes &out);
    std::optional<Aead> aead_;  // none for security "none"
    Key16 iv_;
    std::optional<Shake128Stream> mask_;
    std::uint16_t count_ = 0;
};

// Reads the response: first the sealed response header (checked against resp_v), then body
// chunks; see ChunkReader for prepare(), commit() and read(). read() returns 0 after the end chunk.
class VmessResponseReader final : public ChunkReader<VmessResponseReader, VmessAuthError> {
public:
    VmessResponseReader(VmessSecurity sec, const Key16 &req_key, const Key16 &req_iv, std::uint8_t resp_v,
                        bool masking);
    bool ended() const { return ended_; }
    // The response header has arrived: the server accepted the request.
    bool answered() const { return state_ != State::HeaderLen && state_ != State::Header; }

private:
    friend class ChunkReader<VmessResponseReader, VmessAuthError>;
    bool open_next(std::uint8_t *out, std::size_t room, std::size_t &direct);
    enum class State { HeaderLen, Header, ChunkLen, ChunkData } state_ = State::HeaderLen;
    VmessSecurity sec_;
    Key16 resp_key_, resp_iv_;
    std::uint8_t resp_v_;
    std::optional<Aead> aead_;
    std::optional<Shake128Stream> mask_;
    std::uint16_t count_ = 0;
    std::size_t pending_ = 0;
    bool ended_ = false;
};

// Server side of the body and response header, for tests and fuzzing: the inverse of the above.
Bytes vmess_seal_response_header(const Key16 &req_key, const Key16 &req_iv, std::uint8_t resp_v);

}  // namespace clash::proto
