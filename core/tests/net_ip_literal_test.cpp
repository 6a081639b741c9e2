// One table of IP-literal text, read by the parser every rule, target and listener goes through,
// and by the places that build on it. Runs the same on Linux and Windows.
#include "net/ip_literal.hpp"
#include "proto/address.hpp"
#include "rules/rule_engine.hpp"

#include <gtest/gtest.h>

namespace clash {
namespace {

struct Case {
    const char *text;
    const char *canonical;  // nullptr: not an IP literal
};

const Case kCases[] = {
    {"10.0.0.1", "10.0.0.1"},
    {"0.0.0.0", "0.0.0.0"},
    {"255.255.255.255", "255.255.255.255"},
    {"127.0.0.1", "127.0.0.1"},
    {"::", "::"},
    {"::1", "::1"},
    {"2001:db8::1", "2001:db8::1"},
    {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
    {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
    {"1::", "1::"},
    {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
    {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
    // Windows' parser takes these as addresses; they are host names (or nothing) here.
    {"10.0.0", nullptr},
    {"1", nullptr},
    {"0x7f.1", nullptr},
    {"0x7f000001", nullptr},
    {"010.0.0.1", nullptr},
    {"10.0.0.01", nullptr},
    {"127.1", nullptr},
    {"4294967295", nullptr},
    {"256.0.0.1", nullptr},
    {"1.2.3.4.5", nullptr},
    {"1.2.3.", nullptr},
    {".1.2.3", nullptr},
    {"1..2.3", nullptr},
    {" 1.2.3.4", nullptr},
    {"1.2.3.4 ", nullptr},
    {"+1.2.3.4", nullptr},
    {"", nullptr},
    {"example.com", nullptr},
    {":::", nullptr},
    {"1:2:3:4:5:6:7:8:9", nullptr},
    {"1:2:3:4:5:6:7:8::", nullptr},
    {"1::2::3", nullptr},
    {"12345::1", nullptr},
    {":1::2", nullptr},
    {"1:", nullptr},
    {"::ffff:1.2.3", nullptr},
    {"::ffff:010.2.3.4", nullptr},
    {"::1%1", nullptr},
    {"[::1]", nullptr},
};

TEST(IpLiteral, AddressTable) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.text);
        auto ip = net::parse_ip(c.text);
        error_code ec;
        auto made = net::make_address(c.text, ec);
        if (c.canonical) {
            ASSERT_TRUE(ip.has_value());
            EXPECT_EQ(ip->to_string(), c.canonical);
            EXPECT_FALSE(ec);
            EXPECT_EQ(made, *ip);
        } else {
            EXPECT_FALSE(ip.has_value());
            EXPECT_TRUE(ec);
        }
        EXPECT_EQ(net::is_ip_literal(c.text), c.canonical != nullptr);
    }
}

TEST(IpLiteral, ZoneOnlyWhereAllowed) {
    EXPECT_FALSE(net::parse_ip("fe80::1%1"));
    EXPECT_TRUE(net::parse_ip("fe80::1%1", true));
    EXPECT_FALSE(net::parse_ip("10.0.0.1%1", true));
    EXPECT_FALSE(net::parse_ip("fe80::1%", true));
}

TEST(IpLiteral, RulesRejectShortForms) {
    const char *bad[] = {"IP-CIDR,10.0.0/8,DIRECT", "IP-CIDR,010.0.0.0/8,DIRECT", "SRC-IP-CIDR,1/8,DIRECT",
                         "IP-CIDR,0x7f.1/32,DIRECT"};
    for (const char *line : bad) {
        SCOPED_TRACE(line);
        EXPECT_THROW(rules::parse_rule(line), std::exception);
    }
    EXPECT_NO_THROW(rules::parse_rule("IP-CIDR,10.0.0.0/8,DIRECT"));
}

TEST(IpLiteral, TargetsWithShortFormsGoAsDomainNames) {
    // SOCKS5 address type: 3 (domain) for text that is not a strict literal, 1 for a dotted quad.
    const std::pair<const char *, std::uint8_t> cases[] = {
        {"10.0.0", 3}, {"0x7f.1", 3}, {"1", 3}, {"10.0.0.1", 1}, {"::1", 4}};
    for (auto [host, atyp] : cases) {
        SCOPED_TRACE(host);
        proto::Bytes out;
        proto::append_socks_addr(out, host, 80);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], atyp);
    }
}

}  // namespace
}  // namespace clash
