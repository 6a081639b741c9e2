// Trojan header and UDP frames, SOCKS-form addresses and WebSocket framing.
#include "proto/address.hpp"
#include "proto/h2_codec.hpp"
#include "proto/http_obfs.hpp"
#include "proto/vless_codec.hpp"
#include "proto/trojan_codec.hpp"
#include "proto/ws_codec.hpp"

#include <gtest/gtest.h>

using namespace clash::proto;

namespace {
std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }
}  // namespace

TEST(ProtoAddress, SocksFormForEachKind) {
    Bytes b;
    append_socks_addr(b, "10.1.2.3", 0x1F90);
    EXPECT_EQ(to_hex(b), "010a0102031f90");
    b.clear();
    append_socks_addr(b, "example.com", 443);
    EXPECT_EQ(to_hex(b), "030b" + to_hex(as_bytes("example.com")) + "01bb");
    b.clear();
    append_socks_addr(b, "::1", 80);
    EXPECT_EQ(to_hex(b), "04000000000000000000000000000000010050");
    b.clear();
    append_socks_addr(b, "[2001:db8::2]", 80);
    EXPECT_EQ(b[0], 0x04);
    EXPECT_THROW(append_socks_addr(b, std::string(256, 'a'), 1), std::invalid_argument);
    EXPECT_THROW(append_socks_addr(b, "", 1), std::invalid_argument);

    for (const char *host : {"10.1.2.3", "example.com", "2001:db8::2"}) {
        Bytes e;
        append_socks_addr(e, host, 8080);
        e.push_back(0xAA);  // trailing payload is not part of the address
        auto p = parse_socks_addr(e);
        ASSERT_TRUE(p) << host;
        EXPECT_EQ(p->first.host, host);
        EXPECT_EQ(p->first.port, 8080);
        EXPECT_EQ(p->second, e.size() - 1);
        EXPECT_FALSE(parse_socks_addr(ByteView(e).first(e.size() - 2))) << host;
    }
    const Bytes bad = {0x05, 1, 2, 3, 4, 0, 80};
    EXPECT_FALSE(parse_socks_addr(bad));
}

TEST(ProtoAddress, VmessFormPutsPortFirst) {
    Bytes b;
    append_vmess_addr(b, "10.1.2.3", 80);
    EXPECT_EQ(to_hex(b), "0050010a010203");
    b.clear();
    append_vmess_addr(b, "a.io", 443);
    EXPECT_EQ(to_hex(b), "01bb0204" + to_hex(as_bytes("a.io")));
    b.clear();
    append_vmess_addr(b, "::1", 1);
    EXPECT_EQ(to_hex(b),
              "000103000000000000000000000000000000"
              "01");
}

TEST(ProtoTrojan, RequestHeaderBytes) {
    const std::string hash = trojan_password_hash("password");
    EXPECT_EQ(hash, "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
    Bytes b;
    append_trojan_request(b, hash, TrojanCmd::Connect, "example.com", 80);
    using namespace std::string_literals;
    EXPECT_EQ(str(b), hash + "\r\n\x01\x03\x0b"s + "example.com\x00\x50\r\n"s);
    b.clear();
    append_trojan_request(b, hash, TrojanCmd::UdpAssociate, "127.0.0.1", 53);
    EXPECT_EQ(to_hex(b).substr(112), "0d0a03017f00000100350d0a");
}

TEST(ProtoTrojan, UdpFrames) {
    const std::string payload = "dns-query-bytes";
    Bytes b;
    append_trojan_udp_frame(b, "127.0.0.1", 5353, as_bytes(payload));
    append_trojan_udp_frame(b, "resolver.test", 53, as_bytes("x"));
    EXPECT_EQ(to_hex(ByteView(b).first(11)), "017f00000114e9000f0d0a");

    auto f1 = parse_trojan_udp_frame(b);
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->addr.host, "127.0.0.1");
    EXPECT_EQ(f1->addr.port, 5353);
    EXPECT_EQ(std::string(f1->payload.begin(), f1->payload.end()), payload);
    auto f2 = parse_trojan_udp_frame(ByteView(b).subspan(f1->size));
    ASSERT_TRUE(f2);
    EXPECT_EQ(f2->addr.host, "resolver.test");
    EXPECT_EQ(f1->size + f2->size, b.size());
    // Every strict prefix is incomplete, not an error.
    for (std::size_t n = 0; n < f1->size; ++n) EXPECT_FALSE(parse_trojan_udp_frame(ByteView(b).first(n))) << n;

    Bytes bad = b;
    bad[9] = 'X';  // CR of the first frame
    EXPECT_THROW(parse_trojan_udp_frame(bad), std::invalid_argument);
    bad = b;
    bad[0] = 0x07;
    EXPECT_THROW(parse_trojan_udp_frame(bad), std::invalid_argument);
}

TEST(ProtoWs, AcceptKeyFromRfcExample) {
    EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(ws_new_client_key().size(), 24u);
}

TEST(ProtoWs, UpgradeRequestAndResponse) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string req = ws_upgrade_request(
        "10.0.0.1:80", "/chat", {{"Host", "cdn.test"}, {"X-Bad", "a\r\nInjected: 1"}, {"User-Agent", "pm"}}, key);
    EXPECT_EQ(req.rfind("GET /chat HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(req.find("\r\nHost: cdn.test\r\n"), std::string::npos);
    EXPECT_EQ(req.find("10.0.0.1"), std::string::npos);
    EXPECT_NE(req.find("\r\nUser-Agent: pm\r\n"), std::string::npos);
    EXPECT_EQ(req.find("Injected"), std::string::npos);
    EXPECT_NE(req.find("Sec-WebSocket-Key: " + key + "\r\n"), std::string::npos);
    EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
    EXPECT_EQ(ws_upgrade_request("h:1", "", {}, key).rfind("GET / HTTP/1.1", 0), 0u);

    EXPECT_EQ(ws_check_upgrade_response("HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n"
                                        "sec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
                                        key),
              "");
    EXPECT_NE(ws_check_upgrade_response("HTTP/1.1 404 Not Found\r\n\r\n", key), "");
    EXPECT_NE(ws_check_upgrade_response("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: AAAA\r\n\r\n", key), "");
    EXPECT_NE(ws_check_upgrade_response("HTTP/1.1 101 OK\r\n\r\n", key), "");
}

TEST(ProtoWs, FramesRoundTripAtEachLengthForm) {
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    // RFC 6455 5.7: masked "Hello".
    Bytes hello;
    append_ws_frame(hello, WsOpcode::Text, as_bytes("Hello"), mask);
    EXPECT_EQ(to_hex(hello), "818537fa213d7f9f4d5158");

    for (std::size_t n : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
        Bytes payload(n);
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
        Bytes f;
        append_ws_frame(f, WsOpcode::Binary, payload, mask);
        auto h = parse_ws_frame_header(f);
        ASSERT_TRUE(h) << n;
        EXPECT_TRUE(h->masked);
        EXPECT_EQ(h->length, n);
        EXPECT_EQ(h->header_size + n, f.size());
        EXPECT_EQ(h->opcode, WsOpcode::Binary);
        Bytes body(f.begin() + h->header_size, f.end());
        // Unmask in two pieces to exercise the offset.
        ws_apply_mask(body.data(), body.size() / 2, h->mask, 0);
        ws_apply_mask(body.data() + body.size() / 2, body.size() - body.size() / 2, h->mask, body.size() / 2);
        EXPECT_EQ(body, payload) << n;
        for (std::size_t k = 0; k < h->header_size; ++k) EXPECT_FALSE(parse_ws_frame_header(ByteView(f).first(k)));
    }
    const Bytes reserved = {0xC2, 0x00};
    EXPECT_THROW(parse_ws_frame_header(reserved), std::invalid_argument);
    const Bytes long_ping = {0x89, 126, 0, 200};
    EXPECT_THROW(parse_ws_frame_header(long_ping), std::invalid_argument);
    const Bytes unmasked_server = {0x82, 0x03, 'a', 'b', 'c'};
    auto h = parse_ws_frame_header(unmasked_server);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->masked);
    EXPECT_EQ(h->header_size, 2u);
}

TEST(ProtoVless, RequestAndResponseHeaders) {
    const auto uuid = parse_uuid("b831381d-6324-4d53-ad4f-8cda48b30811");
    ASSERT_TRUE(uuid);
    Bytes b;
    append_vless_request(b, *uuid, VlessCmd::Tcp, "a.test", 443);
    // version, id, no addons, TCP, then the VMess address form: port first, ATYP 2 for a name.
    EXPECT_EQ(to_hex(b),
              "00"
              "b831381d63244d53ad4f8cda48b30811"
              "00"
              "01"
              "01bb"
              "02"
              "06" +
                  to_hex(as_bytes("a.test")));
    EXPECT_THROW(append_vless_request(b, *uuid, VlessCmd::Tcp, std::string(256, 'a'), 1), std::invalid_argument);

    const Bytes ok = {0, 2, 9, 9, 0x41};  // two bytes of addons, then reply data
    EXPECT_EQ(vless_response_size(ok), 4u);
    EXPECT_FALSE(vless_response_size(ByteView(ok).first(3)));
    EXPECT_FALSE(vless_response_size({}));
    const Bytes v1 = {1, 0};
    EXPECT_THROW(vless_response_size(v1), std::invalid_argument);
}

TEST(ProtoHttpObfs, RequestHeadAndResponseCheck) {
    HttpObfsOptions o;
    o.method = "POST";
    o.paths = {"/a", "/b"};
    o.headers = {{"User-Agent", {"x", "y"}}};
    o.default_host = "h.test:8080";
    auto last = [](std::size_t n) { return n - 1; };
    EXPECT_EQ(http_obfs_request(o, last), "POST /b HTTP/1.1\r\nUser-Agent: y\r\nHost: h.test:8080\r\n\r\n");
    o.headers.push_back({"host", {"cdn.test"}});  // a Host of the profile's own replaces the default
    EXPECT_EQ(http_obfs_request(o, [](std::size_t) { return 0; }),
              "POST /a HTTP/1.1\r\nUser-Agent: x\r\nhost: cdn.test\r\n\r\n");

    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nDATA";
    EXPECT_EQ(http_obfs_response_size(resp), resp.size() - 4);
    EXPECT_FALSE(http_obfs_response_size(resp.substr(0, 20)));
    EXPECT_FALSE(http_obfs_response_size("HTT"));
    EXPECT_THROW(http_obfs_response_size("HTTP/1.1 400 Bad Request\r\n\r\n"), std::invalid_argument);
    EXPECT_THROW(http_obfs_response_size("SSH-2.0"), std::invalid_argument);
    EXPECT_THROW(http_obfs_response_size("HTTP/1.1 200 OK\r\n" + std::string(9000, 'x')), std::invalid_argument);
}

TEST(ProtoH2, FramesHeadersAndStatus) {
    Bytes f;
    const Bytes payload = {1, 2, 3};
    append_h2_frame(f, H2Type::Data, kH2EndStream, 0x81234567, payload);  // the reserved top bit is not sent
    EXPECT_EQ(to_hex(f),
              "000003"
              "00"
              "01"
              "01234567"
              "010203");
    auto h = parse_h2_frame_header(f);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->length, 3u);
    EXPECT_EQ(h->type, 0);
    EXPECT_EQ(h->flags, kH2EndStream);
    EXPECT_EQ(h->stream, 0x01234567u);
    EXPECT_FALSE(parse_h2_frame_header(ByteView(f).first(8)));

    // Literals without indexing; a value of 127 bytes or more takes a multi-byte length (RFC 7541 5.1).
    const std::string path = "/" + std::string(199, 'p');  // 200 bytes: 0x7f then 200 - 127 = 73
    const Bytes block = h2_request_headers("PUT", "a.test", path);
    const std::string text(block.begin(), block.end());
    EXPECT_EQ(text.substr(0, 12), std::string("\x00\x07:method\x03PUT", 12));
    const auto at = text.find(":path");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(text[at + 5]), 0x7f);
    EXPECT_EQ(static_cast<unsigned char>(text[at + 6]), 73);
    EXPECT_EQ(text.substr(at + 7), path);

    struct Case {
        Bytes block;
        int status;
    } cases[] = {{{0x88}, 200}, {{0x8d, 0x0f}, 404}, {{0x8e}, 500}, {{0x48, 0x03}, 0}, {{0x82}, 0}, {{}, 0}};
    for (const auto &c : cases) EXPECT_EQ(h2_indexed_status(c.block), c.status) << to_hex(c.block);
}
