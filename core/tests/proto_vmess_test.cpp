// VMess AEAD header and body: opened here as a server would, and tampering is caught.
#include "proto/address.hpp"
#include "proto/vmess_codec.hpp"

#include "chunk_feed.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace clash::proto;

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> first(const std::array<std::uint8_t, 32> &d) {
    std::array<std::uint8_t, N> a;
    std::memcpy(a.data(), d.data(), N);
    return a;
}

Key16 test_cmd_key() { return vmess_cmd_key(*parse_uuid("5b0a2f5e-8c1d-4f3e-9a6b-2c7d1e0f4a10")); }

// Server side of the request header, written from the key schedule alone.
Bytes open_request(const Key16 &cmd, const Bytes &wire, std::uint64_t *time_out) {
    const ByteView aid(wire.data(), 16);
    const auto aid_key = first<16>(vmess_kdf(cmd, {as_bytes("AES Auth ID Encryption")}));
    const auto plain = aes128_ecb_decrypt(aid_key, aid);
    std::uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = t << 8 | plain[i];
    *time_out = t;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(plain[12]) << 24 | plain[13] << 16 | plain[14] << 8 | plain[15];
    EXPECT_EQ(crc, crc32_ieee({plain.data(), 12}));
    const ByteView nonce(wire.data() + 34, 8);
    Aead len_dec(AeadKind::Aes128Gcm, first<16>(vmess_kdf(cmd, {as_bytes("VMess Header AEAD Key_Length"), aid, nonce})),
                 false);
    std::uint8_t be[2];
    EXPECT_TRUE(len_dec.open(first<12>(vmess_kdf(cmd, {as_bytes("VMess Header AEAD Nonce_Length"), aid, nonce})).data(),
                             wire.data() + 16, 18, be, aid));
    const std::size_t len = be[0] << 8 | be[1];
    EXPECT_EQ(wire.size(), 16 + 18 + 8 + len + 16);
    Bytes hdr(len);
    Aead hdr_dec(AeadKind::Aes128Gcm, first<16>(vmess_kdf(cmd, {as_bytes("VMess Header AEAD Key"), aid, nonce})),
                 false);
    EXPECT_TRUE(hdr_dec.open(first<12>(vmess_kdf(cmd, {as_bytes("VMess Header AEAD Nonce"), aid, nonce})).data(),
                             wire.data() + 42, len + 16, hdr.data(), aid));
    return hdr;
}

Bytes feed_all(VmessResponseReader &r, const Bytes &wire, unsigned seed) {
    return chunkfeed::decode_all(r, wire, seed, 9000);
}

}  // namespace

TEST(ProtoVmess, RequestHeaderOpensOnTheServerSide) {
    const Key16 cmd = test_cmd_key();
    VmessRequest req;
    vmess_randomize(req);
    req.host = "origin.test";
    req.port = 8080;
    req.security = VmessSecurity::Chacha20Poly1305;
    const Bytes hdr = vmess_command_header(req);
    const std::uint8_t rnd[4] = {9, 8, 7, 6};
    const std::uint64_t now = 1765784000;
    const Bytes wire = vmess_seal_header(cmd, vmess_auth_id(cmd, now, rnd), hdr);
    std::uint64_t t = 0;
    const Bytes opened = open_request(cmd, wire, &t);
    EXPECT_EQ(t, now);
    ASSERT_EQ(opened, hdr);

    // Field layout of the command header.
    ASSERT_GE(hdr.size(), 38u + 15 + 4);
    EXPECT_EQ(hdr[0], 1);
    EXPECT_EQ(0, std::memcmp(hdr.data() + 1, req.body_iv.data(), 16));
    EXPECT_EQ(0, std::memcmp(hdr.data() + 17, req.body_key.data(), 16));
    EXPECT_EQ(hdr[33], req.resp_v);
    EXPECT_EQ(hdr[34], kVmessOptChunkStream | kVmessOptChunkMasking);
    EXPECT_EQ(hdr[35], (req.padding_len << 4) | 4);
    EXPECT_EQ(hdr[36], 0);
    EXPECT_EQ(hdr[37], kVmessCmdTcp);
    Bytes addr;
    append_vmess_addr(addr, "origin.test", 8080);
    EXPECT_EQ(Bytes(hdr.begin() + 38, hdr.begin() + 38 + addr.size()), addr);
    EXPECT_EQ(hdr.size(), 38 + addr.size() + req.padding_len + 4);
    const std::uint32_t f = fnv1a32({hdr.data(), hdr.size() - 4});
    EXPECT_EQ(hdr[hdr.size() - 4], f >> 24);
    EXPECT_EQ(hdr[hdr.size() - 1], f & 0xFF);

    // A different user cannot open it.
    const Key16 other = vmess_cmd_key(*parse_uuid("00000000-0000-0000-0000-000000000001"));
    const auto aid_key = first<16>(vmess_kdf(other, {as_bytes("AES Auth ID Encryption")}));
    const auto plain = aes128_ecb_decrypt(aid_key, ByteView(wire.data(), 16));
    const std::uint32_t crc =
        static_cast<std::uint32_t>(plain[12]) << 24 | plain[13] << 16 | plain[14] << 8 | plain[15];
    EXPECT_NE(crc, crc32_ieee({plain.data(), 12}));
}

struct BodyCase {
    VmessSecurity sec;
    bool masking;
};

class VmessBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(VmessBodyTest, ServerResponseRoundTrip) {
    const auto [sec, masking] = GetParam();
    VmessRequest req;
    vmess_randomize(req);
    Bytes payload(100000);
    std::mt19937 rng(7);
    for (auto &b : payload) b = static_cast<std::uint8_t>(rng());

    // What the server sends: sealed response header, then body chunks under the response keys.
    Bytes wire = vmess_seal_response_header(req.body_key, req.body_iv, req.resp_v);
    VmessBodyWriter server(sec, vmess_response_key(req.body_key), vmess_response_key(req.body_iv), masking);
    server.write(payload.data(), 5000, wire);
    server.write(payload.data() + 5000, payload.size() - 5000, wire);
    server.write_end(wire);

    VmessResponseReader r(sec, req.body_key, req.body_iv, req.resp_v, masking);
    EXPECT_EQ(feed_all(r, wire, 3), payload);
    EXPECT_TRUE(r.ended());

    // Masking changes the length bytes on the wire; without it the first body length is plain.
    const std::size_t first_len_at = 18 + 4 + 16;
    const std::size_t plain_len = 5000 + (sec == VmessSecurity::None ? 0 : 16);
    const std::size_t wire_len = wire[first_len_at] << 8 | wire[first_len_at + 1];
    if (masking) EXPECT_NE(wire_len, plain_len);
    else EXPECT_EQ(wire_len, plain_len);
}

TEST_P(VmessBodyTest, TamperedBodyOrWrongKeysAreRejected) {
    const auto [sec, masking] = GetParam();
    VmessRequest req;
    vmess_randomize(req);
    Bytes wire = vmess_seal_response_header(req.body_key, req.body_iv, req.resp_v);
    const std::size_t hdr_size = wire.size();
    VmessBodyWriter server(sec, vmess_response_key(req.body_key), vmess_response_key(req.body_iv), masking);
    Bytes data(300, 0x5a);
    server.write(data.data(), data.size(), wire);

    // Header tamper, and a header sealed for another request.
    for (std::size_t at : {std::size_t{0}, std::size_t{19}, hdr_size - 1}) {
        Bytes bad = wire;
        bad[at] ^= 1;
        VmessResponseReader r(sec, req.body_key, req.body_iv, req.resp_v, masking);
        EXPECT_THROW(feed_all(r, bad, 1), VmessAuthError) << at;
    }
    VmessResponseReader wrong_v(sec, req.body_key, req.body_iv, static_cast<std::uint8_t>(req.resp_v + 1), masking);
    EXPECT_THROW(feed_all(wrong_v, wire, 1), VmessAuthError);

    if (sec != VmessSecurity::None) {
        Bytes bad = wire;
        bad[hdr_size + 2 + 10] ^= 1;
        VmessResponseReader r(sec, req.body_key, req.body_iv, req.resp_v, masking);
        EXPECT_THROW(feed_all(r, bad, 1), VmessAuthError);
    }
    // Truncated: nothing delivered past the last whole chunk, and no end seen.
    Bytes cut(wire.begin(), wire.end() - 3);
    VmessResponseReader r(sec, req.body_key, req.body_iv, req.resp_v, masking);
    EXPECT_TRUE(feed_all(r, cut, 1).empty());
    EXPECT_FALSE(r.ended());
    EXPECT_FALSE(r.at_boundary());
}

TEST(ProtoVmess, RequestBodyNoncesAndMaskFollowTheKeys) {
    VmessRequest req;
    vmess_randomize(req);
    VmessBodyWriter w(VmessSecurity::Aes128Gcm, req.body_key, req.body_iv, true);
    Bytes wire;
    const std::string a = "first", b = "second";
    w.write(as_bytes(a).data(), a.size(), wire);
    w.write(as_bytes(b).data(), b.size(), wire);
    Shake128Stream mask(req.body_iv);
    Aead dec(AeadKind::Aes128Gcm, req.body_key, false);
    std::size_t pos = 0;
    for (std::uint16_t count = 0; count < 2; ++count) {
        const std::uint16_t len = static_cast<std::uint16_t>((wire[pos] << 8 | wire[pos + 1]) ^ mask.next_u16());
        const std::string &want = count == 0 ? a : b;
        ASSERT_EQ(len, want.size() + 16);
        std::uint8_t nonce[12];
        nonce[0] = 0;
        nonce[1] = static_cast<std::uint8_t>(count);
        std::memcpy(nonce + 2, req.body_iv.data() + 2, 10);
        Bytes pt(want.size());
        ASSERT_TRUE(dec.open(nonce, wire.data() + pos + 2, len, pt.data()));
        EXPECT_EQ(std::string(pt.begin(), pt.end()), want);
        pos += 2 + len;
    }
    EXPECT_EQ(pos, wire.size());
}

INSTANTIATE_TEST_SUITE_P(Securities, VmessBodyTest,
                         ::testing::Values(BodyCase{VmessSecurity::Aes128Gcm, true},
                                           BodyCase{VmessSecurity::Chacha20Poly1305, true},
                                           BodyCase{VmessSecurity::None, true},
                                           BodyCase{VmessSecurity::Aes128Gcm, false}),
                         [](const auto &param_info) {
                             const char *n = param_info.param.sec == VmessSecurity::Aes128Gcm ? "aes"
                                             : param_info.param.sec == VmessSecurity::None    ? "none"
                                                                                              : "chacha";
                             return std::string(n) + (param_info.param.masking ? "_masked" : "_plain");
                         });
