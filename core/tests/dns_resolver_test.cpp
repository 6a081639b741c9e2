// The resolver against real nameservers on loopback: unbound over UDP, TCP and DNS-over-TLS,
// dnsdist over DNS-over-HTTPS; two unbounds with different answers tell nameserver, fallback,
// policy and proxy-server-nameserver apart.
#include "dns_peers.hpp"
#include "test_util.hpp"

#include "adapter/outbound.hpp"
#include "dns/resolver.hpp"
#include "rules/rule_engine.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace {
using namespace pm_test;
namespace dns = clash::dns;
using Addrs = std::vector<boost::asio::ip::address>;

std::vector<std::string> texts(const Addrs &a) {
    std::vector<std::string> out;
    for (auto &ip : a) out.push_back(ip.to_string());
    std::sort(out.begin(), out.end());
    return out;
}

dns::Config config_of(const std::string &yaml) {
    auto root = YAML::Load(yaml);
    std::vector<std::string> notes;
    auto c = dns::parse_config(root["dns"], root["hosts"], notes);
    for (auto &n : notes) ADD_FAILURE() << "unexpected note: " << n;
    return c;
}

class DnsPeers : public ::testing::Test {
protected:
    TempDir dir;
    TestCa ca{dir};
    // What the primary and the secondary server say differs for every name they share.
    Unbound primary{
        dir,
        "primary",
        ca,
        {"a.test. 300 IN A 10.1.0.1", "a.test. 300 IN AAAA fd00::1", "zero.test. 0 IN A 10.1.0.9",
         "dns.test. 300 IN A 127.0.0.1", "cn.test. 300 IN A 223.5.5.5", "us.test. 300 IN A 8.8.8.8",
         "cidr.test. 300 IN A 240.0.0.1", "forced.test. 300 IN A 223.5.5.6", "x.corp.test. 300 IN A 10.1.0.5",
         "node.test. 300 IN A 10.1.0.6", "other.test. 300 IN A 127.0.0.1"}};
    Unbound secondary{
        dir,
        "secondary",
        ca,
        {"a.test. 300 IN A 10.2.0.1", "cn.test. 300 IN A 10.2.0.1", "us.test. 300 IN A 10.2.0.2",
         "cidr.test. 300 IN A 10.2.0.3", "forced.test. 300 IN A 10.2.0.4", "x.corp.test. 300 IN A 10.2.0.5",
         "node.test. 300 IN A 10.2.0.6", "fbonly.test. 300 IN A 10.2.0.7"}};
    IoThread io;

    Addrs resolve(dns::Resolver &r, const std::string &name,
                  dns::Resolver::Purpose p = dns::Resolver::Purpose::Connect) {
        return io.run(r.resolve(name, p));
    }
    std::string p(const Unbound &u) const { return "127.0.0.1:" + std::to_string(u.port); }
};

TEST_F(DnsPeers, EveryTransportAnswersFromTheRealServers) {
    Dnsdist doh(dir, ca, primary);
    TrustTestCa trust(ca);
    const std::string servers[] = {
        p(primary),
        "udp://" + p(primary),
        "tcp://" + p(primary),
        "tls://127.0.0.1:" + std::to_string(primary.tls_port),
        "https://127.0.0.1:" + std::to_string(doh.port) + "/dns-query",
        // By name: default-nameserver finds dns.test, and the certificate must carry that name.
        "tls://dns.test:" + std::to_string(primary.tls_port),
        "https://dns.test:" + std::to_string(doh.port) + "/dns-query",
    };
    for (auto &s : servers) {
        SCOPED_TRACE(s);
        auto r = dns::Resolver::create(config_of("dns:\n  enable: true\n  ipv6: true\n  default-nameserver: [" +
                                                 p(primary) + "]\n  nameserver: ['" + s + "']\n"),
                                       nullptr);
        EXPECT_EQ(texts(resolve(*r, "a.test")), (std::vector<std::string>{"10.1.0.1", "fd00::1"}));
        EXPECT_TRUE(resolve(*r, "missing.test").empty());
        auto m = io.run(r->query("missing.test", dns::kA));
        EXPECT_EQ(m.rcode, dns::kNxDomain);
        auto aaaa = io.run(r->query("A.Test.", dns::kAAAA));
        ASSERT_EQ(aaaa.answers.size(), 1u);
        EXPECT_EQ(aaaa.answers[0].data, "fd00::1");
        EXPECT_EQ(aaaa.answers[0].ttl, 300u);
        // Questions after the first ride the connection it opened.
        EXPECT_GE(r->stats().upstream_exchanges, 4u);
        EXPECT_EQ(r->stats().connections_opened,
                  s.find("://") == std::string::npos || s.rfind("udp", 0) == 0 ? 0u : 1u);
    }
}

TEST_F(DnsPeers, EncryptedTransportsRefuseAServerTheyCannotVerify) {
    Dnsdist doh(dir, ca, primary);
    // No TrustTestCa: the servers' certificate chains to nothing this process trusts.
    for (const std::string &s : {"tls://127.0.0.1:" + std::to_string(primary.tls_port),
                                 "https://127.0.0.1:" + std::to_string(doh.port) + "/dns-query"}) {
        SCOPED_TRACE(s);
        auto strict = dns::Resolver::create(config_of("dns:\n  enable: true\n  nameserver: ['" + s + "']\n"), nullptr);
        EXPECT_THROW(resolve(*strict, "a.test"), std::exception);
        auto lax = dns::Resolver::create(
            config_of("dns:\n  enable: true\n  nameserver: ['" + s + "#skip-cert-verify=true']\n"), nullptr);
        EXPECT_EQ(texts(resolve(*lax, "a.test")), std::vector<std::string>{"10.1.0.1"});
    }
    // Trusted, but the name asked for is not on the certificate.
    TrustTestCa trust(ca);
    auto wrong = dns::Resolver::create(
        config_of("dns:\n  enable: true\n  default-nameserver: [" + p(primary) +
                  "]\n  nameserver: ['tls://other.test:" + std::to_string(primary.tls_port) + "']\n"),
        nullptr);
    EXPECT_THROW(resolve(*wrong, "a.test"), std::exception);
}

TEST_F(DnsPeers, AnswersAreCachedForTheirTtlAndConcurrentMissesShareOneQuery) {
    auto r = dns::Resolver::create(config_of("dns:\n  enable: true\n  nameserver: [" + p(primary) + "]\n"), nullptr);
    // Twenty lookups of one name started together: one question goes out.
    auto many = [&]() -> clash::task<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<std::future<Addrs>> all;
        for (int i = 0; i < 20; ++i)
            all.push_back(boost::asio::co_spawn(ex, r->resolve("a.test"), boost::asio::use_future));
        co_return static_cast<int>(all.size());
    };
    io.run(many());
    for (int i = 0; i < 200 && r->cache().size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(texts(resolve(*r, "a.test")), std::vector<std::string>{"10.1.0.1"});
    EXPECT_EQ(r->stats().upstream_exchanges, 1u);
    auto cached = io.run(r->query("a.test", dns::kA));
    ASSERT_EQ(cached.answers.size(), 1u);
    EXPECT_LE(cached.answers[0].ttl, 300u);
    EXPECT_EQ(r->stats().upstream_exchanges, 1u);

    // A TTL of zero is never kept.
    EXPECT_EQ(texts(resolve(*r, "zero.test")), std::vector<std::string>{"10.1.0.9"});
    EXPECT_EQ(texts(resolve(*r, "zero.test")), std::vector<std::string>{"10.1.0.9"});
    EXPECT_EQ(r->stats().upstream_exchanges, 3u);
}

TEST_F(DnsPeers, ATruncatedUdpAnswerIsAskedAgainOverTcp) {
    std::vector<std::string> big;
    for (int i = 1; i <= 150; ++i) big.push_back("big.test. 300 IN AAAA fd00::" + std::to_string(i));
    Unbound u(dir, "big", ca, big);
    auto r =
        dns::Resolver::create(config_of("dns:\n  enable: true\n  ipv6: true\n  nameserver: [" + p(u) + "]\n"), nullptr);
    EXPECT_EQ(resolve(*r, "big.test").size(), 150u);
}

TEST_F(DnsPeers, FallbackFilterPolicyAndProxyServerNameserverPickTheServer) {
    auto geoip = clash::rules::open_geoip(PM_COUNTRY_MMDB);
    ASSERT_TRUE(geoip->has_database());
    const int dead = free_port_tcp_udp();
    auto r = dns::Resolver::create(
        config_of("dns:\n  enable: true\n"
                  "  nameserver: ['127.0.0.1:" +
                  std::to_string(dead) + "', " + p(primary) +
                  "]\n"
                  "  fallback: [" +
                  p(secondary) +
                  "]\n"
                  "  proxy-server-nameserver: [" +
                  p(secondary) +
                  "]\n"
                  "  nameserver-policy:\n    '+.corp.test': " +
                  p(secondary) +
                  "\n"
                  "  fallback-filter:\n    geoip: true\n    geoip-code: CN\n    ipcidr: [240.0.0.0/4]\n"
                  "    domain: ['+.forced.test']\n"),
        geoip);
    const struct {
        const char *name;
        const char *want;
        const char *why;
    } cases[] = {
        {"cn.test", "223.5.5.5", "a CN address from the nameserver stands"},
        {"us.test", "10.2.0.2", "an address outside CN sends the question to the fallback"},
        {"cidr.test", "10.2.0.3", "an address in fallback-filter ipcidr does too"},
        {"forced.test", "10.2.0.4", "fallback-filter domain goes to the fallback alone"},
        {"x.corp.test", "10.2.0.5", "nameserver-policy names its own server"},
        {"fbonly.test", "10.2.0.7", "an answer without an address yields to the fallback's"},
    };
    for (auto &c : cases) EXPECT_EQ(texts(resolve(*r, c.name)), std::vector<std::string>{c.want}) << c.why;
    EXPECT_EQ(texts(resolve(*r, "node.test", dns::Resolver::Purpose::ProxyServer)),
              std::vector<std::string>{"10.2.0.6"});
    // Each list keeps its own answers: the proxy-server-nameserver's does not stand in for the nameserver's.
    EXPECT_EQ(texts(resolve(*r, "node.test")), std::vector<std::string>{"10.1.0.6"});
    EXPECT_EQ(texts(resolve(*r, "node.test", dns::Resolver::Purpose::ProxyServer)),
              std::vector<std::string>{"10.2.0.6"});
    // geoip off: only ipcidr sends a question to the fallback.
    auto no_geo = dns::Resolver::create(
        config_of("dns:\n  enable: true\n  nameserver: [" + p(primary) + "]\n  fallback: [" + p(secondary) +
                  "]\n  fallback-filter:\n    geoip: false\n    ipcidr: [240.0.0.0/4]\n"),
        geoip);
    EXPECT_EQ(texts(resolve(*no_geo, "us.test")), std::vector<std::string>{"8.8.8.8"});
    EXPECT_EQ(texts(resolve(*no_geo, "cidr.test")), std::vector<std::string>{"10.2.0.3"});
}

TEST_F(DnsPeers, HostsAnswerBeforeTheServersUnlessUseHostsIsOff) {
    const std::string hosts =
        "hosts:\n  a.test: 10.9.0.1\n  '*.w.test': [10.9.0.2, 'fd00::9']\n  '+.p.test': 10.9.0.3\n";
    auto on =
        dns::Resolver::create(config_of(hosts + "dns:\n  enable: true\n  nameserver: [" + p(primary) + "]\n"), nullptr);
    EXPECT_EQ(texts(resolve(*on, "a.test")), std::vector<std::string>{"10.9.0.1"});
    EXPECT_EQ(texts(resolve(*on, "x.w.test")), (std::vector<std::string>{"10.9.0.2", "fd00::9"}));
    EXPECT_EQ(texts(resolve(*on, "p.test")), std::vector<std::string>{"10.9.0.3"});
    EXPECT_EQ(texts(resolve(*on, "deep.er.p.test")), std::vector<std::string>{"10.9.0.3"});
    EXPECT_TRUE(resolve(*on, "w.test").empty());  // '*' stands for exactly one label
    EXPECT_EQ(on->stats().upstream_exchanges, 1u);
    auto m = io.run(on->query("a.test", dns::kA));
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.answers[0].data, "10.9.0.1");

    auto off = dns::Resolver::create(
        config_of(hosts + "dns:\n  enable: true\n  use-hosts: false\n  nameserver: [" + p(primary) + "]\n"), nullptr);
    EXPECT_EQ(texts(resolve(*off, "a.test")), std::vector<std::string>{"10.1.0.1"});

    // DNS off: hosts still answer, and the system resolver the rest.
    auto system = dns::Resolver::create(config_of(hosts), nullptr);
    EXPECT_FALSE(system->enabled());
    EXPECT_EQ(texts(resolve(*system, "a.test")), std::vector<std::string>{"10.9.0.1"});
    EXPECT_THROW(io.run(system->query("a.test", dns::kA)), std::exception);
}

// A TCP nameserver of our own that answers one question per connection and then hangs up, as a
// server does that dropped an idle client: the kept connection fails and a fresh one is opened.
TEST(DnsPooling, AConnectionTheServerClosedIsReplacedOnce) {
    std::atomic<int> answered{0};
    testutil::LoopbackServer server([&](int fd, const std::atomic<bool> &) {
        std::string in;
        if (testutil::read_n(fd, in, 2)) {
            const std::size_t len = static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]);
            if (testutil::read_n(fd, in, len)) {
                auto q = dns::parse_message(reinterpret_cast<const std::uint8_t *>(in.data()) + 2, len);
                dns::Message a;
                a.id = q.id;
                a.qr = a.rd = a.ra = true;
                a.questions = q.questions;
                dns::Record r;
                r.name = q.questions.at(0).name;
                r.type = dns::kA;
                r.ttl = 0;  // not cached: every lookup asks
                r.raw = {10, 4, 0, static_cast<std::uint8_t>(++answered)};
                a.answers.push_back(r);
                auto wire = dns::encode_message(a);
                std::string out{static_cast<char>(wire.size() >> 8), static_cast<char>(wire.size() & 0xFF)};
                out.append(wire.begin(), wire.end());
                testutil::send_all(fd, out);
            }
        }
        ::close(fd);
    });
    IoThread io;
    auto r = dns::Resolver::create(
        config_of("dns:\n  enable: true\n  nameserver: ['tcp://127.0.0.1:" + std::to_string(server.port) + "']\n"),
        nullptr);
    EXPECT_EQ(texts(io.run(r->resolve("one.test"))), std::vector<std::string>{"10.4.0.1"});
    EXPECT_EQ(texts(io.run(r->resolve("two.test"))), std::vector<std::string>{"10.4.0.2"});
    EXPECT_EQ(r->stats().connections_opened, 2u);
}

}  // namespace
