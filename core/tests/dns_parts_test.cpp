// The resolver's parts that need no server: the wire codec (on hand-built and hostile bytes),
// domain patterns, nameserver entries, the TTL cache and the fake-IP pool.
#include "adapter/outbound.hpp"
#include "dns/cache.hpp"
#include "dns/config.hpp"
#include "dns/fakeip.hpp"
#include "dns/transport.hpp"
#include "dns/wire.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace {
namespace dns = clash::dns;
using dns::Bytes;

Bytes hex(const std::string &h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return b;
}

// id 0x1234, QR RD RA, 1 question, 2 answers: www.example.com CNAME (compressed) -> example.com,
// example.com A 93.184.216.34.
const std::string kAnswer =
    "1234 8180 0001 0002 0000 0000"
    " 03777777 07657861 6d706c65 03636f6d 00 0001 0001"  // www.example.com A IN (offset 12)
    " c00c 0005 0001 00000e10 0002 c010"                 // CNAME -> pointer to example.com (offset 16)
    " c010 0001 0001 0000012c 0004 5db8d822";

TEST(DnsWire, ParsesACompressedAnswerAndEncodesQueries) {
    auto m = dns::parse_message(hex(kAnswer));
    EXPECT_EQ(m.id, 0x1234);
    EXPECT_TRUE(m.qr && m.rd && m.ra);
    EXPECT_FALSE(m.tc);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name, "www.example.com");
    ASSERT_EQ(m.answers.size(), 2u);
    EXPECT_EQ(m.answers[0].type, dns::kCNAME);
    EXPECT_EQ(m.answers[0].data, "example.com.");
    EXPECT_EQ(m.answers[0].ttl, 3600u);
    EXPECT_EQ(m.answers[1].name, "example.com");
    EXPECT_EQ(m.answers[1].data, "93.184.216.34");
    EXPECT_EQ(dns::Cache::cache_ttl(m), 300u);

    auto q = dns::parse_message(dns::encode_query(0xBEEF, "Mixed.Case.test.", dns::kAAAA));
    EXPECT_EQ(q.id, 0xBEEF);
    EXPECT_FALSE(q.qr);
    EXPECT_TRUE(q.rd);
    ASSERT_EQ(q.questions.size(), 1u);
    EXPECT_EQ(q.questions[0].name, "Mixed.Case.test");
    EXPECT_EQ(q.questions[0].type, dns::kAAAA);
    EXPECT_TRUE(q.additional.empty());  // the OPT record is read, not listed

    for (const std::string &bad : {std::string("a..b"), std::string(64, 'x') + ".test", std::string(300, 'a')})
        EXPECT_THROW(dns::encode_query(1, bad, dns::kA), dns::WireError) << bad;
}

TEST(DnsWire, RecordDataReadsInPresentationForm) {
    dns::Message m;
    m.qr = true;
    m.questions.push_back({"t.test", dns::kANY, 1});
    auto rec = [](std::uint16_t type, Bytes raw) {
        dns::Record r;
        r.name = "t.test";
        r.type = type;
        r.ttl = 60;
        r.raw = std::move(raw);
        return r;
    };
    m.answers.push_back(rec(dns::kAAAA, hex("20010db8 00000000 00000000 00000001")));
    m.answers.push_back(rec(dns::kAAAA, hex("fe800000 00000000 00010000 00000000")));
    m.answers.push_back(rec(dns::kTXT, hex("0568656c6c6f 02 2201")));
    m.answers.push_back(rec(99, hex("abcd")));
    auto back = dns::parse_message(dns::encode_message(m));
    ASSERT_EQ(back.answers.size(), 4u);
    EXPECT_EQ(back.answers[0].data, "2001:db8::1");
    EXPECT_EQ(back.answers[1].data, "fe80::1:0:0:0");
    EXPECT_EQ(back.answers[2].data, "\"hello\" \"\\\"\\001\"");
    EXPECT_EQ(back.answers[3].data, "\\# 2 abcd");
}

TEST(DnsWire, RefusesHostileMessages) {
    const std::string header = "1234 8180 0001 0001 0000 0000 ";
    const std::string question = "01 61 00 0001 0001 ";  // a. A IN at offset 12
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"short header", "1234 8180 0001"},
        {"counts beyond the message", "1234 8180 ffff ffff ffff ffff"},
        {"pointer to itself", header + "c00c 0001 0001 " + "c012 0001 0001 0000003c 0004 01020304"},
        {"pointer forwards", header + "c020 0001 0001 "},
        {"pointer loop through a label", "1234 8180 0001 0000 0000 0000 01 61 c00c 0001 0001"},
        {"label past the end", header + "3f 61 62"},
        {"A record of 3 bytes", header + question + "c00c 0001 0001 0000003c 0003 010203"},
        {"rdlength past the end", header + question + "c00c 0001 0001 0000003c 00ff 01020304"},
        {"CNAME shorter than its rdlength says", header + question + "c00c 0005 0001 0000003c 0004 c00c 0000"},
        {"reserved label type", header + "80 61 00 0001 0001"},
    };
    for (auto &c : cases) EXPECT_THROW(dns::parse_message(hex(c.bytes)), dns::WireError) << c.what;
    // A name of 128 one-byte labels is too long either way.
    std::string many = "1234 8180 0001 0000 0000 0000 ";
    for (int i = 0; i < 128; ++i) many += "01 61 ";
    EXPECT_THROW(dns::parse_message(hex(many + "00 0001 0001")), dns::WireError);
}

TEST(DnsWire, HttpHeadOfADohReply) {
    auto h = dns::parse_http_head("HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\ncontent-length: 45\r\n");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.content_length, 45u);
    auto c = dns::parse_http_head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n");
    EXPECT_TRUE(c.chunked);
    EXPECT_FALSE(c.content_length);
    EXPECT_EQ(dns::parse_http_head("HTTP/1.0 415 Unsupported Media Type\r\n").status, 415);
    for (const char *bad : {"SMTP 220 hi\r\n", "HTTP/1.1 2x0 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n",
                            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n"})
        EXPECT_THROW(dns::parse_http_head(bad), dns::WireError) << bad;
}

TEST(DnsPatterns, DomainTableFollowsClashPatterns) {
    dns::DomainTable<int> t;
    ASSERT_TRUE(t.insert("exact.test", 1));
    ASSERT_TRUE(t.insert("*.star.test", 2));
    ASSERT_TRUE(t.insert("+.plus.test", 3));
    ASSERT_TRUE(t.insert(".dot.test", 4));
    ASSERT_TRUE(t.insert("+.deep.plus.test", 5));
    ASSERT_TRUE(t.insert("a.*.mid.test", 6));
    ASSERT_TRUE(t.insert("x.star.test", 7));
    EXPECT_FALSE(t.insert("", 0));
    EXPECT_FALSE(t.insert("a..b", 0));
    EXPECT_FALSE(t.insert("+.", 0));
    const struct {
        const char *name;
        int want;  // 0 = no match
    } cases[] = {
        {"exact.test", 1},     {"sub.exact.test", 0},   {"a.star.test", 2},  {"star.test", 0},
        {"a.b.star.test", 0},  {"x.star.test", 7},      {"plus.test", 3},    {"a.b.plus.test", 3},
        {"deep.plus.test", 5}, {"x.deep.plus.test", 5}, {"dot.test", 0},     {"a.dot.test", 4},
        {"a.b.dot.test", 4},   {"a.q.mid.test", 6},     {"b.q.mid.test", 0}, {"test", 0},
    };
    for (auto &c : cases) {
        const int *v = t.find(c.name);
        EXPECT_EQ(v ? *v : 0, c.want) << c.name;
    }
    dns::DomainTable<int> upper;
    ASSERT_TRUE(upper.insert("+.Mixed.TEST.", 1));
    EXPECT_TRUE(upper.find("a.mixed.test"));
}

TEST(DnsPatterns, NameserverEntries) {
    using K = dns::Server::Kind;
    const struct {
        const char *text;
        K kind;
        const char *host;
        int port;
        const char *path;
        bool skip;
    } ok[] = {
        {"1.1.1.1", K::Udp, "1.1.1.1", 53, "/dns-query", false},
        {"udp://1.1.1.1:5353", K::Udp, "1.1.1.1", 5353, "/dns-query", false},
        {"tcp://[2001:db8::1]:54", K::Tcp, "2001:db8::1", 54, "/dns-query", false},
        {"2001:db8::2", K::Udp, "2001:db8::2", 53, "/dns-query", false},
        {"tls://dns.example", K::Tls, "dns.example", 853, "/dns-query", false},
        {"https://doh.example/q?x=1#skip-cert-verify=true", K::Https, "doh.example", 443, "/q?x=1", true},
        {"https://1.1.1.1:8443", K::Https, "1.1.1.1", 8443, "/dns-query", false},
        {"HTTPS://doh.example/dns-query#h3=false", K::Https, "doh.example", 443, "/dns-query", false},
    };
    for (auto &c : ok) {
        auto s = dns::parse_server(c.text);
        EXPECT_EQ(s.kind, c.kind) << c.text;
        EXPECT_EQ(s.host, c.host) << c.text;
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(s.path, c.path) << c.text;
        EXPECT_EQ(s.skip_verify, c.skip) << c.text;
    }
    for (const char *bad : {"quic://1.1.1.1", "tls://", "1.1.1.1:0", "1.1.1.1:99999", "tcp://1.1.1.1/x",
                            "https://doh.example#PROXY", "[::1", "tls://1.1.1.1#ecs=1.2.3.0/24"})
        EXPECT_THROW(dns::parse_server(bad), clash::ConfigError) << bad;
}

TEST(DnsPatterns, ProfileSectionsAndWhatTheyRefuse) {
    auto parse = [](const std::string &yaml, std::vector<std::string> &notes) {
        auto root = YAML::Load(yaml);
        return dns::parse_config(root["dns"], root["hosts"], notes);
    };
    std::vector<std::string> notes;
    auto c = parse(
        "dns:\n  enable: true\n  listen: 0.0.0.0:53\n  nameserver: [1.1.1.1, 'dhcp://en0', 'tls://dns.example']\n"
        "  nameserver-policy: {'a.test,+.b.test': 2.2.2.2, 'geosite:cn': 3.3.3.3}\n"
        "  enhanced-mode: fake-ip\n  fake-ip-range: 198.19.0.1/24\n  fake-ip-filter: ['*.lan']\n",
        notes);
    EXPECT_TRUE(c.enable);
    EXPECT_EQ(c.nameserver.size(), 2u);
    EXPECT_TRUE(c.policy.find("a.test") && c.policy.find("x.b.test"));
    EXPECT_TRUE(c.fake_ip);
    EXPECT_EQ(c.fake_ip_range.prefix, 24);
    EXPECT_TRUE(c.fake_ip_filter.find("nas.lan"));
    // Each thing skipped is named.
    for (const char *named : {"'listen'", "dhcp://en0", "geosite:cn", "dns.example"}) {
        bool seen = false;
        for (auto &n : notes) seen |= n.find(named) != std::string::npos;
        EXPECT_TRUE(seen) << named;
    }
    for (const char *bad : {"dns: {enable: true}", "dns: {enable: true, nameserver: ['quic://1.1.1.1']}",
                            "dns: {enable: true, nameserver: [1.1.1.1], default-nameserver: ['tls://dns.example']}",
                            "dns: {enable: maybe}", "dns: {fake-ip-range: 198.18.0.1/31}",
                            "dns: {fake-ip-range: 'fd00::/64'}", "dns: {enhanced-mode: turbo}",
                            "dns: {fallback-filter: {ipcidr: [10.0.0.0]}}", "hosts: {a.test: []}", "hosts: [a]"}) {
        std::vector<std::string> n;
        EXPECT_THROW(parse(bad, n), clash::ConfigError) << bad;
    }
}

// Everything this resolver serves, written as public profiles write it, loads without a note.
TEST(DnsPatterns, AFullSectionLoadsWithoutANote) {
    auto root = YAML::Load(R"(
hosts:
  'router.lan': 192.168.1.1
  '*.dev.test': [10.0.0.2, 'fd00::2']
dns:
  enable: true
  ipv6: true
  use-hosts: true
  default-nameserver: [223.5.5.5, 'tcp://119.29.29.29']
  nameserver: ['https://doh.pub/dns-query', 'tls://dns.alidns.com', 114.114.114.114]
  fallback: ['tls://8.8.4.4#skip-cert-verify=true', 'https://1.1.1.1/dns-query']
  proxy-server-nameserver: ['https://doh.pub/dns-query']
  nameserver-policy:
    '+.corp.example': 10.0.0.53
    'a.example,b.example': ['tcp://10.0.0.54:5353']
  fallback-filter:
    geoip: true
    geoip-code: CN
    ipcidr: [240.0.0.0/4, 0.0.0.0/32]
    domain: ['+.google.com', '+.youtube.com']
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter: ['*.lan', '+.msftconnecttest.com']
)");
    std::vector<std::string> notes;
    auto c = dns::parse_config(root["dns"], root["hosts"], notes);
    EXPECT_TRUE(notes.empty()) << notes.front();
    EXPECT_EQ(c.nameserver.size(), 3u);
    EXPECT_EQ(c.fallback.size(), 2u);
    EXPECT_EQ(c.default_nameserver.size(), 2u);
    EXPECT_TRUE(c.fallback_domain.find("www.google.com"));
    EXPECT_TRUE(c.hosts.find("x.dev.test"));
    EXPECT_TRUE(c.policy.find("b.example"));
}

TEST(DnsCache, KeepsAnswersForTheirTtlAndCountsThemDown) {
    dns::Cache cache(2);
    auto t0 = dns::Cache::Clock::time_point{} + std::chrono::hours(1);
    auto answer = [](std::uint32_t ttl1, std::uint32_t ttl2) {
        dns::Message m;
        m.qr = true;
        for (auto ttl : {ttl1, ttl2}) {
            dns::Record r;
            r.type = dns::kA;
            r.ttl = ttl;
            m.answers.push_back(r);
        }
        return m;
    };
    cache.put("A.test.", dns::kA, answer(100, 40), t0);
    auto hit = cache.get("a.test", dns::kA, t0 + std::chrono::seconds(15));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->answers[0].ttl, 85u);
    EXPECT_EQ(hit->answers[1].ttl, 25u);
    EXPECT_FALSE(cache.get("a.test", dns::kAAAA, t0));
    // The shortest TTL decides how long the whole answer stays.
    EXPECT_FALSE(cache.get("a.test", dns::kA, t0 + std::chrono::seconds(40)));
    EXPECT_EQ(cache.size(), 0u);

    // Negative answers: the SOA's minimum or its TTL, whichever is smaller; failures not at all.
    dns::Message nx;
    nx.rcode = dns::kNxDomain;
    dns::Record soa;
    soa.type = dns::kSOA;
    soa.ttl = 900;
    soa.soa_minimum = 60;
    nx.authority.push_back(soa);
    EXPECT_EQ(dns::Cache::cache_ttl(nx), 60u);
    nx.authority.clear();
    EXPECT_EQ(dns::Cache::cache_ttl(nx), dns::Cache::kNegativeTtl);
    dns::Message fail;
    fail.rcode = dns::kServFail;
    EXPECT_EQ(dns::Cache::cache_ttl(fail), 0u);
    cache.put("f.test", dns::kA, fail, t0);
    EXPECT_FALSE(cache.get("f.test", dns::kA, t0));

    // Full: the least recently used goes.
    cache.put("1.test", dns::kA, answer(50, 50), t0);
    cache.put("2.test", dns::kA, answer(50, 50), t0);
    EXPECT_TRUE(cache.get("1.test", dns::kA, t0));
    cache.put("3.test", dns::kA, answer(50, 50), t0);
    EXPECT_TRUE(cache.get("1.test", dns::kA, t0));
    EXPECT_FALSE(cache.get("2.test", dns::kA, t0));
    EXPECT_TRUE(cache.get("3.test", dns::kA, t0));
}

TEST(DnsFakeIp, PoolHandsOutStableAddressesAndMapsThemBack) {
    dns::DomainTable<bool> filter;
    filter.insert("+.lan", true);
    // 198.18.0.0/29: .0 is the network, .1 the gateway, .7 broadcast; .2 to .6 are handed out.
    dns::FakeIpPool pool(*dns::parse_cidr("198.18.0.1/29"), &filter);
    EXPECT_EQ(pool.capacity(), 5u);
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) got.push_back(pool.address_for("n" + std::to_string(i) + ".test")->to_string());
    EXPECT_EQ(got, (std::vector<std::string>{"198.18.0.2", "198.18.0.3", "198.18.0.4", "198.18.0.5", "198.18.0.6"}));
    EXPECT_EQ(pool.address_for("N1.Test.")->to_string(), "198.18.0.3");
    EXPECT_EQ(pool.domain_of(boost::asio::ip::make_address("198.18.0.4")), "n2.test");
    EXPECT_FALSE(pool.domain_of(boost::asio::ip::make_address("198.18.0.1")));
    EXPECT_FALSE(pool.domain_of(boost::asio::ip::make_address("10.0.0.1")));
    EXPECT_FALSE(pool.address_for("nas.lan"));
    EXPECT_TRUE(pool.exempt("lan"));

    // Full: the least recently used domain (n0, since n1 and n2 were used again) gives its address up.
    auto n5 = pool.address_for("n5.test");
    EXPECT_EQ(n5->to_string(), "198.18.0.2");
    EXPECT_EQ(pool.domain_of(*n5), "n5.test");
    EXPECT_EQ(pool.live(), 5u);
    EXPECT_EQ(pool.address_for("n0.test")->to_string(), "198.18.0.5");  // n3 was the oldest left
    EXPECT_EQ(pool.domain_of(boost::asio::ip::make_address("198.18.0.5")), "n0.test");
    EXPECT_EQ(pool.address_for("n3.test")->to_string(), "198.18.0.6");  // back, in n4's place
}

}  // namespace
