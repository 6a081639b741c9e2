// The profile's dns: and hosts: sections through the real engine: IP rules see the address the
// configured nameserver (a loopback unbound) gives, DIRECT dials that address, fake addresses
// route as their domain, and the controller answers /dns/query. Routed traffic ends at a loopback
// upstream that records the destinations it was asked for and dials nothing.
#include "dns_peers.hpp"
#include "engine_fixture.hpp"

#include "dns/resolver.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <thread>

namespace {
using namespace testutil;
using nlohmann::json;

// CONNECT host:port through the engine's http listener; the reply's status line.
std::string connect_status(int proxy_port, const std::string &target, int *fd_out = nullptr) {
    int fd = connect_loopback(proxy_port);
    if (fd < 0) return "no listener";
    send_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096)
        if (!read_n(fd, head, 1)) break;
    if (fd_out) *fd_out = fd;
    else ::close(fd);
    return head.substr(0, head.find("\r\n"));
}

class EngineDns : public EngineTest {
protected:
    pm_test::TempDir dir;
    pm_test::TestCa ca{dir};
    pm_test::Unbound unbound{dir, "ns", ca, {"svc.test. 300 IN A 10.99.0.7", "direct.test. 300 IN A 127.0.0.1"}};
    RecordingUpstream up;
    const int hp = free_port();

    std::string profile(const std::string &dns) {
        return ports_yaml(hp, 0, 0) + "hosts:\n  h.test: 10.99.1.1\n" + dns +
               "proxies:\n  - {name: up, type: http, server: 127.0.0.1, port: " + std::to_string(up.port) +
               "}\nrules:\n  - DOMAIN,fake.test,up\n  - IP-CIDR,10.99.0.0/16,up\n  - MATCH,DIRECT\n";
    }
    std::string dns_on(const std::string &more = "") {
        return "dns:\n  enable: true\n  nameserver: [127.0.0.1:" + std::to_string(unbound.port) + "]\n" + more;
    }
};

TEST_F(EngineDns, IpRulesAndDirectDialsUseTheProfilesResolver) {
    LogTap log;
    load(profile(dns_on()));
    EXPECT_FALSE(log.contains("not supported")) << log.all();
    // The nameserver puts svc.test in 10.99/16 and hosts puts h.test there: both go to `up`, which is
    // asked for the name, as the client gave it.
    EXPECT_EQ(connect_status(hp, "svc.test:443"), "HTTP/1.1 200 Connection established");
    EXPECT_EQ(connect_status(hp, "h.test:443"), "HTTP/1.1 200 Connection established");
    EXPECT_EQ(up.targets(), (std::vector<std::string>{"svc.test:443", "h.test:443"}));

    // direct.test exists only on the nameserver: DIRECT reaches the origin through its answer.
    int fd = -1;
    EXPECT_EQ(connect_status(hp, "direct.test:" + std::to_string(origin.port), &fd),
              "HTTP/1.1 200 Connection established");
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /via-dns HTTP/1.1\r\nHost: direct.test\r\n\r\n");
    std::string reply;
    read_n(fd, reply, 1);
    while (reply.find("origin /via-dns") == std::string::npos && read_n(fd, reply, 1)) {}
    ::close(fd);
    EXPECT_NE(reply.find("origin /via-dns"), std::string::npos) << reply;
    EXPECT_EQ(up.targets().size(), 2u);
    // A second connection to svc.test is routed from the cache.
    const auto before = engine.resolver()->stats();
    EXPECT_EQ(connect_status(hp, "svc.test:80"), "HTTP/1.1 200 Connection established");
    EXPECT_EQ(engine.resolver()->stats().upstream_exchanges, before.upstream_exchanges);
    EXPECT_GT(engine.resolver()->stats().cache_hits, before.cache_hits);
}

TEST_F(EngineDns, WithDnsOffHostsStillAnswerAndTheControllerSaysSo) {
    load(profile(""));
    EXPECT_FALSE(engine.resolver()->enabled());
    EXPECT_EQ(connect_status(hp, "h.test:443"), "HTTP/1.1 200 Connection established");
    EXPECT_EQ(up.targets(), std::vector<std::string>{"h.test:443"});
    ASSERT_EQ(engine.start_controller("127.0.0.1", 0, "s3"), "");
    auto r = call("GET", "http://127.0.0.1:" + std::to_string(engine.controller_port()) + "/dns/query?name=svc.test",
                  "", "-H 'Authorization: Bearer s3'");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body).value("message", ""), "DNS section is disabled");
}

// With DNS off a DIRECT dial by name asks hosts first, then the system resolver once per name for
// a while: a repeated name is a cache hit, not another lookup.
TEST_F(EngineDns, WithDnsOffDirectDialsKeepHostsFirstAndAskTheSystemOnce) {
    load(ports_yaml(hp, 0, 0) + "hosts:\n  origin.test: 127.0.0.1\n  localhost: 127.0.0.2\nrules:\n  - MATCH,DIRECT\n");
    ASSERT_FALSE(engine.resolver()->enabled());
    const auto port = ":" + std::to_string(origin.port);
    const auto ok = "HTTP/1.1 200 Connection established";
    EXPECT_EQ(connect_status(hp, "origin.test" + port), ok);
    // hosts overrides the system for localhost: 127.0.0.2, where nobody listens.
    EXPECT_NE(connect_status(hp, "localhost" + port), ok);

    load(ports_yaml(hp, 0, 0) + "rules:\n  - MATCH,DIRECT\n");
    const auto s0 = engine.resolver()->stats();
    EXPECT_EQ(connect_status(hp, "localhost" + port), ok);
    const auto s1 = engine.resolver()->stats();
    EXPECT_EQ(s1.cache_misses, s0.cache_misses + 1);
    EXPECT_EQ(connect_status(hp, "LocalHost." + port), ok);
    const auto s2 = engine.resolver()->stats();
    EXPECT_EQ(s2.cache_misses, s1.cache_misses);
    EXPECT_EQ(s2.cache_hits, s1.cache_hits + 1);
}

TEST_F(EngineDns, ControllerAnswersDnsQueriesLikeClash) {
    load(profile(dns_on()));
    ASSERT_EQ(engine.start_controller("127.0.0.1", 0, "s3"), "");
    const std::string base = "http://127.0.0.1:" + std::to_string(engine.controller_port()) + "/dns/query";
    auto get = [&](const std::string &q) { return call("GET", base + q, "", "-H 'Authorization: Bearer s3'"); };

    auto a = get("?name=svc.test&type=A");
    ASSERT_EQ(a.status, 200) << a.body;
    auto j = json::parse(a.body);
    EXPECT_EQ(j["Status"], 0);
    EXPECT_EQ(j["RD"], true);
    EXPECT_EQ(j["Question"][0]["Name"], "svc.test.");
    EXPECT_EQ(j["Question"][0]["Qtype"], 1);
    ASSERT_EQ(j["Answer"].size(), 1u);
    EXPECT_EQ(j["Answer"][0]["name"], "svc.test.");
    EXPECT_EQ(j["Answer"][0]["type"], 1);
    EXPECT_EQ(j["Answer"][0]["data"], "10.99.0.7");
    EXPECT_LE(j["Answer"][0]["TTL"].get<int>(), 300);
    EXPECT_GT(j["Answer"][0]["TTL"].get<int>(), 200);

    auto h = json::parse(get("?name=h.test").body);  // type defaults to A; hosts answer
    EXPECT_EQ(h["Answer"][0]["data"], "10.99.1.1");
    auto nx = json::parse(get("?name=missing.test&type=A").body);
    EXPECT_EQ(nx["Status"], 3);
    EXPECT_FALSE(nx.contains("Answer"));
    auto v6 = json::parse(get("?name=svc.test&type=AAAA").body);  // ipv6 off: empty, as Clash answers
    EXPECT_EQ(v6["Status"], 0);
    EXPECT_FALSE(v6.contains("Answer"));

    auto bad_type = get("?name=svc.test&type=BOGUS");
    EXPECT_EQ(bad_type.status, 400);
    EXPECT_EQ(json::parse(bad_type.body)["message"], "invalid query type");
    EXPECT_EQ(get("").status, 400);
    EXPECT_EQ(call("GET", base + "?name=svc.test").status, 401);
}

TEST_F(EngineDns, AFakeAddressRoutesAsItsDomain) {
    load(profile(dns_on("  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n  fake-ip-filter: ['+.lan']\n")));
    auto *pool = engine.resolver()->fake_ip();
    ASSERT_NE(pool, nullptr);
    EXPECT_FALSE(pool->address_for("nas.lan"));
    auto fake = pool->address_for("fake.test");
    ASSERT_TRUE(fake);
    EXPECT_TRUE(pool->in_range(*fake));
    auto r = route_of(engine, *fake, 443);
    EXPECT_EQ(r.out->name(), "up");
    EXPECT_EQ(r.rule, "Domain");
    // Through the listener the upstream is asked for the domain, never for the fake address.
    EXPECT_EQ(connect_status(hp, fake->to_string() + ":443"), "HTTP/1.1 200 Connection established");
    EXPECT_EQ(up.targets(), std::vector<std::string>{"fake.test:443"});
    // An address of the range that was never handed out stays an address.
    EXPECT_EQ(route_of(engine, boost::asio::ip::make_address("198.18.200.1"), 443).out->name(), "DIRECT");
}

TEST_F(EngineDns, ProxyServersAreFoundThroughProxyServerNameserver) {
    // The main nameserver would send node.test to 127.0.0.2, where nothing listens; only the
    // proxy-server-nameserver's answer reaches the upstream.
    pm_test::Unbound proxy_ns{dir, "proxy-ns", ca, {"node.test. 300 IN A 127.0.0.1"}};
    pm_test::Unbound main_ns{dir, "main-ns", ca, {"node.test. 300 IN A 127.0.0.2"}};
    auto yaml = [&](bool with_proxy_ns) {
        std::string p = ports_yaml(hp, 0, 0) +
                        "dns:\n  enable: true\n  nameserver: [127.0.0.1:" + std::to_string(main_ns.port) + "]\n";
        if (with_proxy_ns) p += "  proxy-server-nameserver: [127.0.0.1:" + std::to_string(proxy_ns.port) + "]\n";
        return p + "proxies:\n  - {name: up, type: http, server: node.test, port: " + std::to_string(up.port) +
               "}\nrules:\n  - MATCH,up\n";
    };
    load(yaml(true));
    EXPECT_EQ(connect_status(hp, "svc.test:443"), "HTTP/1.1 200 Connection established");
    EXPECT_EQ(up.targets(), std::vector<std::string>{"svc.test:443"});
    load(yaml(false));
    EXPECT_NE(connect_status(hp, "svc.test:443"), "HTTP/1.1 200 Connection established");
    EXPECT_EQ(up.targets().size(), 1u);
}

// SOCKS5 UDP to a name: DIRECT sends the datagram to the address the profile's nameserver gives.
TEST_F(EngineDns, DirectUdpToANameUsesTheResolver) {
    pm_test::Unbound udp_ns{dir, "udp-ns", ca, {"echo.test. 300 IN A 127.0.0.1"}};
    // An echo on 127.0.0.1.
    int echo = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(echo, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    socklen_t alen = sizeof at;
    ::getsockname(echo, reinterpret_cast<sockaddr *>(&at), &alen);
    const int echo_port = ntohs(at.sin_port);
    std::atomic<bool> stop{false};
    std::thread echo_thread([&] {
        char buf[2048];
        while (!stop) {
            pollfd pf{echo, POLLIN, 0};
            if (::poll(&pf, 1, 100) != 1) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            auto n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0) ::sendto(echo, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
    });
    const int sp = free_port();
    load(ports_yaml(0, sp, 0) + "dns:\n  enable: true\n  nameserver: [127.0.0.1:" + std::to_string(udp_ns.port) +
         "]\nrules:\n  - MATCH,DIRECT\n");

    // Greeting, UDP ASSOCIATE, then one datagram addressed to echo.test.
    int tcp = connect_loopback(sp);
    ASSERT_GE(tcp, 0);
    std::string in;
    ASSERT_TRUE(send_all(tcp, std::string("\x05\x01\x00", 3)) && read_n(tcp, in, 2));
    ASSERT_TRUE(send_all(tcp, std::string("\x05\x03\x00\x01\0\0\0\0\0\0", 10)) && read_n(tcp, in, 10));
    ASSERT_EQ(in[3], '\x00');
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, in.data() + 6, 4);
    std::memcpy(&relay.sin_port, in.data() + 10, 2);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const std::string name = "echo.test";
    std::string pkt = std::string("\0\0\0\x03", 4) + static_cast<char>(name.size()) + name;
    pkt += static_cast<char>(echo_port >> 8);
    pkt += static_cast<char>(echo_port & 0xff);
    pkt += "ping";
    ::sendto(udp, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&relay), sizeof relay);
    char buf[2048];
    pollfd pf{udp, POLLIN, 0};
    std::string reply;
    if (::poll(&pf, 1, 5000) == 1) {
        auto n = ::recv(udp, buf, sizeof buf, 0);
        if (n > 10) reply.assign(buf + 10, static_cast<std::size_t>(n - 10));  // after the IPv4 SOCKS5 UDP header
    }
    EXPECT_EQ(reply, "ping");
    ::close(udp);
    ::close(tcp);
    stop = true;
    echo_thread.join();
    ::close(echo);
}

}  // namespace
