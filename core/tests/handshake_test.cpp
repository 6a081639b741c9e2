// Inbound handshake parsers on byte strings.
#include "inbound/handshake.hpp"

#include <gtest/gtest.h>

using namespace clash::inbound;
using namespace std::string_literals;

TEST(HttpHead, ParsesRequestLineAndHeaders) {
    HttpHead h;
    std::string req =
        "GET http://a.test:8080/x?y=1 HTTP/1.1\r\nHost: a.test:8080\r\nProxy-Connection: keep-alive\r\n"
        "Connection: Upgrade, close\r\n\r\nBODY";
    ASSERT_EQ(parse_http_head(req, h), Parse::Ok);
    EXPECT_EQ(h.method, "GET");
    EXPECT_EQ(h.target, "http://a.test:8080/x?y=1");
    EXPECT_EQ(h.version, "HTTP/1.1");
    EXPECT_EQ(h.size, req.size() - 4);
    ASSERT_NE(h.header("host"), nullptr);
    EXPECT_EQ(*h.header("HOST"), "a.test:8080");
    EXPECT_TRUE(h.has_token("connection", "close"));
    EXPECT_FALSE(h.has_token("connection", "keep-alive"));
}

TEST(HttpHead, IncompleteErrorAndLimits) {
    struct Case {
        std::string input;
        Parse want;
    } cases[] = {
        {"", Parse::Incomplete},
        {"GET / HTTP/1.1\r\nHost: x\r\n", Parse::Incomplete},
        {"GET / HTTP/1.1\n\n", Parse::Ok},
        {"GARBAGE\r\n\r\n", Parse::Error},
        {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", Parse::Error},
        {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", Parse::Error},
        {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", Parse::Error},
        {"GET /a\x01 HTTP/1.1\r\n\r\n", Parse::Error},
        {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", Parse::Error},
        {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a'), Parse::Error},
        {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a') + "\r\n\r\n", Parse::Error},
    };
    for (auto &c : cases) {
        HttpHead h;
        EXPECT_EQ(parse_http_head(c.input, h), c.want) << c.input.substr(0, 60);
    }
}

TEST(HttpHead, HostPortAndAbsoluteUri) {
    struct Case {
        std::string in;
        bool ok;
        std::string host;
        int port;
    } hp[] = {
        {"example.com:443", true, "example.com", 443},
        {"[::1]:8080", true, "::1", 8080},
        {"1.2.3.4:1", true, "1.2.3.4", 1},
        {"example.com", false, "", 0},
        {"example.com:0", false, "", 0},
        {"example.com:65536", false, "", 0},
        {"example.com:8a", false, "", 0},
        {"::1:80", false, "", 0},
        {"[zz]:80", false, "", 0},
        {":80", false, "", 0},
        {"a b:80", false, "", 0},
    };
    for (auto &c : hp) {
        auto r = split_host_port(c.in);
        ASSERT_EQ(r.has_value(), c.ok) << c.in;
        if (r) {
            EXPECT_EQ(r->host, c.host);
            EXPECT_EQ(r->port, c.port);
        }
    }
    auto u = parse_absolute_uri("http://Example.com/a/b?c#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->hp.host, "Example.com");
    EXPECT_EQ(u->hp.port, 80);
    EXPECT_EQ(u->path, "/a/b?c");
    u = parse_absolute_uri("HTTP://h:81");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->path, "/");
    EXPECT_EQ(u->hp.port, 81);
    EXPECT_FALSE(parse_absolute_uri("/relative"));
    EXPECT_FALSE(parse_absolute_uri("https://h/"));
    EXPECT_FALSE(parse_absolute_uri("http://user:pw@h/"));
}

TEST(Socks5, GreetingAuthRequest) {
    Socks5Greeting g;
    EXPECT_EQ(parse_socks5_greeting("\x05"s, g), Parse::Incomplete);
    EXPECT_EQ(parse_socks5_greeting("\x05\x02\x00"s, g), Parse::Incomplete);
    ASSERT_EQ(parse_socks5_greeting("\x05\x02\x00\x02XYZ"s, g), Parse::Ok);
    EXPECT_EQ(g.size, 4u);
    EXPECT_EQ(g.methods, (std::vector<std::uint8_t>{0, 2}));
    EXPECT_EQ(parse_socks5_greeting("\x04\x01\x00"s, g), Parse::Error);
    EXPECT_EQ(parse_socks5_greeting("\x05\x00"s, g), Parse::Error);

    Socks5Auth a;
    EXPECT_EQ(parse_socks5_auth("\x01\x03us"s, a), Parse::Incomplete);
    ASSERT_EQ(parse_socks5_auth("\x01\x03usr\x02pw"s, a), Parse::Ok);
    EXPECT_EQ(a.user, "usr");
    EXPECT_EQ(a.pass, "pw");
    EXPECT_EQ(parse_socks5_auth("\x02\x01u\x01p"s, a), Parse::Error);

    struct Case {
        std::string in;
        Parse want;
        std::string host;
        int port;
    } reqs[] = {
        {"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, Parse::Ok, "127.0.0.1", 80},
        {"\x05\x01\x00\x03\x06google\x01\xbb"s, Parse::Ok, "google", 443},
        {"\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x1f\x90"s, Parse::Ok, "::1", 8080},
        {"\x05\x01\x00\x03\x06goo"s, Parse::Incomplete, "", 0},
        {"\x05\x01\x00\x03\x00\x00\x50"s, Parse::Error, "", 0},
        {"\x05\x01\x00\x09\x00\x00"s, Parse::Error, "", 0},
        {"\x05\x01\x01\x01\x00\x00\x00\x00\x00\x00"s, Parse::Error, "", 0},
        {"\x04\x01"s, Parse::Error, "", 0},
        {"\x05\x01\x00\x03\x03"
         "a b\x00\x50"s,
         Parse::Error, "", 0},
    };
    for (auto &c : reqs) {
        Socks5Request r;
        ASSERT_EQ(parse_socks5_request(c.in, r), c.want) << c.host;
        if (c.want == Parse::Ok) {
            EXPECT_EQ(r.host, c.host);
            EXPECT_EQ(r.port, c.port);
            EXPECT_EQ(r.size, c.in.size());
        }
    }
}

TEST(Auth, Base64AndBasic) {
    for (std::string s : {""s, "f"s, "fo"s, "foo"s, "foob"s, "fooba"s, "foobar"s, "\xff\x00\x10"s}) {
        auto d = base64_decode(base64_encode(s));
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, s);
    }
    EXPECT_EQ(base64_encode("user:pass"), "dXNlcjpwYXNz");
    EXPECT_FALSE(base64_decode("ab$d"));
    std::vector<std::string> accounts{"alice:secret", "bob:pw:with:colons"};
    EXPECT_TRUE(check_basic_auth("Basic " + base64_encode("alice:secret"), accounts));
    EXPECT_TRUE(check_basic_auth("basic " + base64_encode("bob:pw:with:colons"), accounts));
    EXPECT_FALSE(check_basic_auth("Basic " + base64_encode("alice:wrong"), accounts));
    EXPECT_FALSE(check_basic_auth("Bearer " + base64_encode("alice:secret"), accounts));
    EXPECT_FALSE(check_basic_auth("Basic " + base64_encode("alicesecret"), accounts));
    EXPECT_TRUE(check_user_pass("alice", "secret", accounts));
    EXPECT_FALSE(check_user_pass("alice", "secre", accounts));
}
