// Profile entries for ss / trojan / vmess: which build, which are malformed, which unsupported.
#include "outbound/factory.hpp"
#include "outbound/shadowsocks.hpp"
#include "outbound/trojan.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

using namespace clash;

namespace {
OutboundPtr make(const std::string &yaml) { return make_outbound(YAML::Load(yaml)); }

template <class E>
std::string error_of(const std::string &yaml) {
    try {
        make(yaml);
    } catch (const E &e) { return e.what(); }
    return "<no error>";
}
}  // namespace

TEST(ProtoFactory, OneFactoryForEveryTypeItSpeaks) {
    auto s5 = make("{name: a, type: socks5, server: h, port: 1}");
    ASSERT_NE(s5, nullptr);
    EXPECT_EQ(s5->type(), "Socks5");
    auto http = make("{name: a, type: http, server: h, port: 1, tls: true, sni: x.test}");
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->type(), "Http");
    EXPECT_EQ(make("{name: a, type: snell, server: h, port: 1}"), nullptr);
    EXPECT_EQ(make("{name: a}"), nullptr);
    // RFC 1929 has one length byte for each.
    EXPECT_THROW(make("{name: a, type: socks5, server: h, port: 1, username: " + std::string(256, 'u') + "}"),
                 ConfigError);
}

TEST(ProtoFactory, BuildsEachProtocol) {
    auto ss = make(
        "{name: s, type: ss, server: 1.2.3.4, port: 8388, cipher: chacha20-ietf-poly1305, password: pw, udp: true}");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->name(), "s");
    EXPECT_EQ(ss->type(), "Shadowsocks");
    EXPECT_TRUE(ss->supports_udp());
    auto &sso = static_cast<SsOutbound &>(*ss);
    EXPECT_EQ(sso.server(), "1.2.3.4");
    EXPECT_EQ(sso.port(), 8388);
    EXPECT_EQ(sso.cipher().name, "chacha20-ietf-poly1305");
    EXPECT_EQ(proto::to_hex(sso.master_key()), proto::to_hex(proto::evp_bytes_to_key("pw", 32)));

    auto tj = make("{name: t, type: trojan, server: example.com, port: 443, password: password, alpn: [h2, http/1.1]}");
    ASSERT_NE(tj, nullptr);
    EXPECT_EQ(tj->type(), "Trojan");
    EXPECT_FALSE(tj->supports_udp());
    EXPECT_EQ(static_cast<TrojanOutbound &>(*tj).password_hash(),
              "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");

    auto vm = make(
        "{name: v, type: vmess, server: example.com, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
        "alterId: 0, cipher: auto, network: ws, tls: true, servername: cdn.example.com, "
        "ws-opts: {path: /ray, headers: {Host: cdn.example.com}}}");
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->type(), "Vmess");
    // Port given as a quoted string, as some subscription converters emit it.
    EXPECT_NE(make("{name: v2, type: vmess, server: h, port: '80', uuid: b831381d-6324-4d53-ad4f-8cda48b30811}"),
              nullptr);
    // Older profiles' ws-path.
    EXPECT_NE(make("{name: v3, type: vmess, server: h, port: 80, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                   "network: ws, ws-path: /old}"),
              nullptr);
}

TEST(ProtoFactory, MalformedEntriesNameProxyAndField) {
    struct Case {
        const char *yaml;
        const char *field;
    };
    const Case cases[] = {
        {"{name: bad1, type: ss, port: 1, cipher: aes-128-gcm, password: p}", "'server'"},
        {"{name: bad2, type: ss, server: h, cipher: aes-128-gcm, password: p}", "'port'"},
        {"{name: bad3, type: ss, server: h, port: 70000, cipher: aes-128-gcm, password: p}", "'port'"},
        {"{name: bad4, type: ss, server: h, port: x, cipher: aes-128-gcm, password: p}", "'port'"},
        {"{name: bad5, type: ss, server: h, port: 1, password: p}", "'cipher'"},
        {"{name: bad6, type: ss, server: h, port: 1, cipher: aes-128-gcm}", "'password'"},
        {"{name: bad7, type: trojan, server: h, port: 1}", "'password'"},
        {"{name: bad8, type: trojan, server: h, port: 1, password: p, skip-cert-verify: maybe}", "'skip-cert-verify'"},
        {"{name: bad9, type: vmess, server: h, port: 1, uuid: not-a-uuid}", "'uuid'"},
        {"{name: bad10, type: vmess, server: h, port: 1}", "'uuid'"},
        {"{name: bad11, type: vmess, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: ws, "
         "ws-opts: {path: nopath}}",
         "'ws-opts.path'"},
        {"{name: bad12, type: ss, server: [h], port: 1, cipher: aes-128-gcm, password: p}", "'server'"},
        {"{name: bad13, type: vless, server: h, port: 1}", "'uuid'"},
        {"{name: bad14, type: vmess, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: http, "
         "http-opts: {path: [x]}}",
         "'http-opts.path'"},
        {"{name: bad15, type: vless, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: http, "
         "http-opts: {headers: [Host]}}",
         "'http-opts.headers'"},
        {"{name: bad16, type: vmess, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: h2}",
         "'tls'"},
    };
    for (const auto &c : cases) {
        const std::string msg = error_of<ConfigError>(c.yaml);
        const std::string name = YAML::Load(c.yaml)["name"].Scalar();
        EXPECT_NE(msg.find("'" + name + "'"), std::string::npos) << c.yaml << " -> " << msg;
        EXPECT_NE(msg.find(c.field), std::string::npos) << c.yaml << " -> " << msg;
    }
    EXPECT_NE(error_of<ConfigError>("{type: ss, server: h, port: 1}"), "<no error>");
}

TEST(ProtoFactory, UnsupportedOptionsAreReportedAsSuch) {
    const char *cases[] = {
        "{name: u1, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p, plugin: obfs, plugin-opts: {mode: "
        "tls}}",
        "{name: u2, type: ss, server: h, port: 1, cipher: rc4-md5, password: p}",
        "{name: u3, type: ss, server: h, port: 1, cipher: 2022-blake3-aes-128-gcm, password: p}",
        "{name: u4, type: vmess, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 64}",
        "{name: u5, type: vmess, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, cipher: zero}",
        "{name: u6, type: vmess, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: grpc}",
        "{name: u7, type: trojan, server: h, port: 1, password: p, network: grpc}",
        "{name: u8, type: vless, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, flow: "
        "xtls-rprx-vision}",
        "{name: u9, type: vless, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: grpc}",
    };
    for (const char *yaml : cases) {
        const std::string msg = error_of<UnsupportedProxy>(yaml);
        const std::string name = YAML::Load(yaml)["name"].Scalar();
        EXPECT_NE(msg.find("'" + name + "'"), std::string::npos) << yaml << " -> " << msg;
    }
    // Early data is an optimisation the server does not require: such nodes still load.
    EXPECT_NE(
        make("{name: e, type: vmess, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: ws, "
             "ws-opts: {path: /a, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}}"),
        nullptr);
    // An empty plugin field is not a plugin.
    EXPECT_NE(make("{name: ok, type: ss, server: h, port: 1, cipher: aes-256-gcm, password: p, plugin: ''}"), nullptr);
}
