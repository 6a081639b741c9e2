#include "proto/vmess_codec.hpp"

#include "proto/address.hpp"

#include <cstring>
#include <memory>
#include <openssl/evp.h>

namespace clash::proto {
namespace {

constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kKdfRoot = "VMess AEAD KDF";
constexpr std::size_t kBlock = 64;
// Largest response chunk (or header) we accept: twice what we send, for servers with larger chunks.
constexpr std::size_t kMaxChunk = 2 * (kVmessMaxChunkData + kAeadTag);
// The response reader starts with room for one such chunk and grows to several once a socket read
// fills it.
constexpr std::size_t kSmallRead = 2 + kMaxChunk + 64;
constexpr std::size_t kLargeRead = 4 * kSmallRead;

using Digest = std::array<std::uint8_t, 32>;

// HMAC-SHA256 keyed with the KDF root, with the padded-key states absorbed once: each KDF runs
// dozens of these, and a connection runs several KDFs.
Digest root_hmac(ByteView msg) {
    struct States {
        EVP_MD_CTX *inner = EVP_MD_CTX_new();
        EVP_MD_CTX *outer = EVP_MD_CTX_new();
        States() {
            const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
            std::uint8_t ipad[kBlock], opad[kBlock];
            for (std::size_t i = 0; i < kBlock; ++i) {
                const std::uint8_t k = i < kKdfRoot.size() ? static_cast<std::uint8_t>(kKdfRoot[i]) : 0;
                ipad[i] = k ^ 0x36;
                opad[i] = k ^ 0x5c;
            }
            if (!md || !EVP_DigestInit_ex(inner, md, nullptr) || !EVP_DigestUpdate(inner, ipad, kBlock) ||
                !EVP_DigestInit_ex(outer, md, nullptr) || !EVP_DigestUpdate(outer, opad, kBlock))
                throw CryptoError("crypto: kdf init");
        }
    };
    static const States states;
    // Freed when its thread ends: the engine's threads come and go with each engine.
    thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> work_ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_MD_CTX *work = work_ctx.get();
    Digest ih, out;
    unsigned int len = 0;
    if (!work || !EVP_MD_CTX_copy_ex(work, states.inner) || !EVP_DigestUpdate(work, msg.data(), msg.size()) ||
        !EVP_DigestFinal_ex(work, ih.data(), &len) || !EVP_MD_CTX_copy_ex(work, states.outer) ||
        !EVP_DigestUpdate(work, ih.data(), ih.size()) || !EVP_DigestFinal_ex(work, out.data(), &len))
        throw CryptoError("crypto: kdf hmac");
    return out;
}

// Level 0 is the root HMAC; level i is an HMAC keyed with path[i-1] whose hash is level i-1.
Digest kdf_level(const ByteView *path, std::size_t level, ByteView msg) {
    if (level == 0) return root_hmac(msg);
    const ByteView key = path[level - 1];
    std::uint8_t k[kBlock] = {};
    if (key.size() > kBlock) {
        const Digest d = kdf_level(path, level - 1, key);
        std::memcpy(k, d.data(), d.size());
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }
    std::uint8_t small[kBlock + 64];
    Bytes big;
    std::uint8_t *inner = small;
    if (msg.size() > 64) {
        big.resize(kBlock + msg.size());
        inner = big.data();
    }
    for (std::size_t i = 0; i < kBlock; ++i) inner[i] = k[i] ^ 0x36;
    if (!msg.empty()) std::memcpy(inner + kBlock, msg.data(), msg.size());
    const Digest ih = kdf_level(path, level - 1, {inner, kBlock + msg.size()});
    std::uint8_t outer[kBlock + 32];
    for (std::size_t i = 0; i < kBlock; ++i) outer[i] = k[i] ^ 0x5c;
    std::memcpy(outer + kBlock, ih.data(), ih.size());
    return kdf_level(path, level - 1, {outer, sizeof outer});
}

Bytes chacha_body_key(const Key16 &key) {
    auto a = md5(key);
    auto b = md5(a);
    Bytes k(a.begin(), a.end());
    k.insert(k.end(), b.begin(), b.end());
    return k;
}

std::optional<Aead> body_aead(VmessSecurity sec, const Key16 &key, bool encrypt) {
    switch (sec) {
    case VmessSecurity::Aes128Gcm: return Aead(AeadKind::Aes128Gcm, key, encrypt);
    case VmessSecurity::Chacha20Poly1305: return Aead(AeadKind::Chacha20Poly1305, chacha_body_key(key), encrypt);
    case VmessSecurity::None: break;
    }
    return std::nullopt;
}

void body_nonce(std::uint8_t (&nonce)[kAeadNonce], std::uint16_t count, const Key16 &iv) {
    nonce[0] = static_cast<std::uint8_t>(count >> 8);
    nonce[1] = static_cast<std::uint8_t>(count);
    std::memcpy(nonce + 2, iv.data() + 2, kAeadNonce - 2);
}

template <std::size_t N>
std::array<std::uint8_t, N> take(const Digest &d) {
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), d.data(), N);
    return out;
}

}  // namespace

std::optional<Key16> parse_uuid(std::string_view text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex.push_back(c);
    if (hex.size() != 32) return std::nullopt;
    try {
        Bytes b = from_hex(hex);
        Key16 k;
        std::memcpy(k.data(), b.data(), 16);
        return k;
    } catch (const std::invalid_argument &) { return std::nullopt; }
}

Key16 vmess_cmd_key(const Key16 &uuid) {
    Bytes in(uuid.begin(), uuid.end());
    in.insert(in.end(), kCmdKeySalt.begin(), kCmdKeySalt.end());
    return md5(in);
}

std::array<std::uint8_t, 32> vmess_kdf(ByteView key, std::initializer_list<ByteView> path) {
    return kdf_level(path.begin(), path.size(), key);
}

void vmess_randomize(VmessRequest &req) {
    random_bytes(req.body_key.data(), 16);
    random_bytes(req.body_iv.data(), 16);
    std::uint8_t r[2];
    random_bytes(r, 2);
    req.resp_v = r[0];
    req.padding_len = r[1] & 0x0F;
}

Bytes vmess_command_header(const VmessRequest &req) {
    Bytes h;
    h.reserve(64 + req.host.size());
    h.push_back(1);
    h.insert(h.end(), req.body_iv.begin(), req.body_iv.end());
    h.insert(h.end(), req.body_key.begin(), req.body_key.end());
    h.push_back(req.resp_v);
    h.push_back(req.options);
    h.push_back(static_cast<std::uint8_t>((req.padding_len & 0x0F) << 4 | static_cast<std::uint8_t>(req.security)));
    h.push_back(0);
    h.push_back(req.command);
    append_vmess_addr(h, req.host, req.port);
    const std::size_t pad_at = h.size();
    h.resize(pad_at + (req.padding_len & 0x0F));
    random_bytes(h.data() + pad_at, req.padding_len & 0x0F);
    const std::uint32_t f = fnv1a32(h);
    for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<std::uint8_t>(f >> s));
    return h;
}

Key16 vmess_auth_id(const Key16 &cmd_key, std::uint64_t unix_time, const std::uint8_t random4[4]) {
    std::uint8_t block[16];
    for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(unix_time >> (56 - 8 * i));
    std::memcpy(block + 8, random4, 4);
    const std::uint32_t crc = crc32_ieee({block, 12});
    for (int i = 0; i < 4; ++i) block[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    const auto key = take<16>(vmess_kdf(cmd_key, {as_bytes("AES Auth ID Encryption")}));
    return aes128_ecb_encrypt(key, {block, 16});
}

Bytes vmess_seal_header(const Key16 &cmd_key, const Key16 &auth_id, ByteView header, const std::uint8_t *nonce8) {
    std::uint8_t nonce[8];
    if (nonce8) std::memcpy(nonce, nonce8, 8);
    else random_bytes(nonce, 8);
    const ByteView aid(auth_id), nv(nonce, 8);
    Bytes out(16 + 2 + kAeadTag + 8 + header.size() + kAeadTag);
    std::memcpy(out.data(), auth_id.data(), 16);

    const auto len_key = take<16>(vmess_kdf(cmd_key, {as_bytes("VMess Header AEAD Key_Length"), aid, nv}));
    const auto len_nonce = take<12>(vmess_kdf(cmd_key, {as_bytes("VMess Header AEAD Nonce_Length"), aid, nv}));
    const std::uint8_t be[2] = {static_cast<std::uint8_t>(header.size() >> 8),
                                static_cast<std::uint8_t>(header.size())};
    Aead(AeadKind::Aes128Gcm, len_key, true).seal(len_nonce.data(), be, 2, out.data() + 16, aid);

    std::memcpy(out.data() + 16 + 2 + kAeadTag, nonce, 8);

    const auto hdr_key = take<16>(vmess_kdf(cmd_key, {as_bytes("VMess Header AEAD Key"), aid, nv}));
    const auto hdr_nonce = take<12>(vmess_kdf(cmd_key, {as_bytes("VMess Header AEAD Nonce"), aid, nv}));
    Aead(AeadKind::Aes128Gcm, hdr_key, true)
        .seal(hdr_nonce.data(), header.data(), header.size(), out.data() + 16 + 2 + kAeadTag + 8, aid);
    return out;
}

Key16 vmess_response_key(const Key16 &request_key) { return take<16>(sha256(request_key)); }

Bytes vmess_seal_response_header(const Key16 &req_key, const Key16 &req_iv, std::uint8_t resp_v) {
    const Key16 rk = vmess_response_key(req_key), riv = vmess_response_key(req_iv);
    const std::uint8_t hdr[4] = {resp_v, 0, 0, 0};
    Bytes out(2 + kAeadTag + sizeof hdr + kAeadTag);
    const std::uint8_t be[2] = {0, sizeof hdr};
    Aead(AeadKind::Aes128Gcm, take<16>(vmess_kdf(rk, {as_bytes("AEAD Resp Header Len Key")})), true)
        .seal(take<12>(vmess_kdf(riv, {as_bytes("AEAD Resp Header Len IV")})).data(), be, 2, out.data());
    Aead(AeadKind::Aes128Gcm, take<16>(vmess_kdf(rk, {as_bytes("AEAD Resp Header Key")})), true)
        .seal(take<12>(vmess_kdf(riv, {as_bytes("AEAD Resp Header IV")})).data(), hdr, sizeof hdr,
              out.data() + 2 + kAeadTag);
    return out;
}

// ---- body writer ----
VmessBodyWriter::VmessBodyWriter(VmessSecurity sec, const Key16 &key, const Key16 &iv, bool masking)
    : aead_(body_aead(sec, key, true)), iv_(iv) {
    if (masking) mask_.emplace(iv);
}

void VmessBodyWriter::chunk(const std::uint8_t *p, std::size_t n, Bytes &out) {
    const std::size_t overhead = aead_ ? kAeadTag : 0;
    std::uint16_t len = static_cast<std::uint16_t>(n + overhead);
    const std::size_t pos = out.size();
    out.resize(pos + 2 + n + overhead);
    std::uint8_t *o = out.data() + pos;
    if (mask_) len ^= mask_->next_u16();
    o[0] = static_cast<std::uint8_t>(len >> 8);
    o[1] = static_cast<std::uint8_t>(len);
    if (aead_) {
        std::uint8_t nonce[kAeadNonce];
        body_nonce(nonce, count_++, iv_);
        aead_->seal(nonce, p, n, o + 2);
    } else if (n) {
        std::memcpy(o + 2, p, n);
    }
}

void VmessBodyWriter::write(const std::uint8_t *p, std::size_t n, Bytes &out) {
    while (n > 0) {
        const std::size_t len = n < kVmessMaxChunkData ? n : kVmessMaxChunkData;
        chunk(p, len, out);
        p += len;
        n -= len;
    }
}

void VmessBodyWriter::write_end(Bytes &out) { chunk(nullptr, 0, out); }

// ---- response reader ----
VmessResponseReader::VmessResponseReader(VmessSecurity sec, const Key16 &req_key, const Key16 &req_iv,
                                         std::uint8_t resp_v, bool masking)
    : ChunkReader(kSmallRead, kLargeRead),
      sec_(sec),
      resp_key_(vmess_response_key(req_key)),
      resp_iv_(vmess_response_key(req_iv)),
      resp_v_(resp_v),
      aead_(body_aead(sec, resp_key_, false)) {
    if (masking) mask_.emplace(resp_iv_);
}

// One step of the response: a header part or a body chunk. A body payload that fits in `room`
// is opened into `out` (`direct` = its size), a larger one in place. False when more input is needed.
bool VmessResponseReader::open_next(std::uint8_t *out, std::size_t room, std::size_t &direct) {
    if (ended_) return false;
    std::uint8_t *base = buf_.data();
    const std::size_t avail = w_ - r_;
    switch (state_) {
    case State::HeaderLen: {
        if (avail < 2 + kAeadTag) return false;
        std::uint8_t be[2];
        Aead a(AeadKind::Aes128Gcm, take<16>(vmess_kdf(resp_key_, {as_bytes("AEAD Resp Header Len Key")})), false);
        if (!a.open(take<12>(vmess_kdf(resp_iv_, {as_bytes("AEAD Resp Header Len IV")})).data(), base + r_,
                    2 + kAeadTag, be))
            throw VmessAuthError("vmess: response header length failed authentication (wrong uuid?)");
        pending_ = static_cast<std::size_t>(be[0]) << 8 | be[1];
        if (pending_ < 4) throw VmessAuthError("vmess: short response header");
        if (pending_ > kMaxChunk) throw VmessAuthError("vmess: response header larger than we accept");
        r_ += 2 + kAeadTag;
        state_ = State::Header;
        return true;
    }
    case State::Header: {
        if (avail < pending_ + kAeadTag) return false;
        Aead a(AeadKind::Aes128Gcm, take<16>(vmess_kdf(resp_key_, {as_bytes("AEAD Resp Header Key")})), false);
        if (!a.open(take<12>(vmess_kdf(resp_iv_, {as_bytes("AEAD Resp Header IV")})).data(), base + r_,
                    pending_ + kAeadTag, base + r_))
            throw VmessAuthError("vmess: response header failed authentication");
        if (base[r_] != resp_v_) throw VmessAuthError("vmess: response does not match the request");
        if (base[r_ + 2] != 0) throw VmessAuthError("vmess: server sent a command we do not support");
        r_ += pending_ + kAeadTag;
        state_ = State::ChunkLen;
        return true;
    }
    case State::ChunkLen: {
        if (avail < 2) return false;
        std::uint16_t len = static_cast<std::uint16_t>(base[r_] << 8 | base[r_ + 1]);
        if (mask_) len ^= mask_->next_u16();
        const std::size_t overhead = aead_ ? kAeadTag : 0;
        if (len < overhead) throw VmessAuthError("vmess: chunk shorter than its tag");
        if (len > kMaxChunk) throw VmessAuthError("vmess: chunk larger than we accept");
        pending_ = len;
        r_ += 2;
        if (len == overhead) {
            // The empty chunk ends the stream; for sealed bodies its tag still has to verify.
            if (aead_) {
                state_ = State::ChunkData;
                return true;
            }
            ended_ = true;
            return false;
        }
        state_ = State::ChunkData;
        return true;
    }
    case State::ChunkData: {
        if (avail < pending_) return false;
        const std::size_t n = aead_ ? pending_ - kAeadTag : pending_;
        std::uint8_t *to = n <= room ? out : base + r_;
        if (aead_) {
            std::uint8_t nonce[kAeadNonce];
            body_nonce(nonce, count_, resp_iv_);
            if (!aead_->open(nonce, base + r_, pending_, to))
                throw VmessAuthError("vmess: body chunk failed authentication");
            ++count_;
        } else if (to != base + r_) {
            std::memcpy(to, base + r_, n);
        }
        if (to == out) direct = n;
        else in_place(r_, n);
        r_ += pending_;
        state_ = State::ChunkLen;
        if (n == 0) {
            ended_ = true;
            return false;
        }
        return true;
    }
    }
    return false;
}

}  // namespace clash::proto
