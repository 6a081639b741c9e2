// GEOIP routing through the engine on the Country.mmdb this build writes from geoip-database: the
// database alone tells an address in China from one elsewhere. Nothing is dialled off loopback:
// the Chinese address is asked of the engine's router, the other one also goes through the
// listener to an upstream that records where it was sent.
#include "engine_fixture.hpp"

namespace {
using namespace testutil;

TEST_F(EngineTest, GeoIpCnGoesDirectAndEverythingElseThroughTheProxy) {
    RecordingUpstream up;
    const int hp = free_port();
    const std::string profile =
        ports_yaml(hp, 0, 0) +
        "proxies:\n  - {name: up, type: http, server: 127.0.0.1, port: " + std::to_string(up.port) +
        "}\nrules:\n  - GEOIP,CN,DIRECT\n  - MATCH,up\n";
    const struct {
        const char *ip;
        bool in_china;
    } cases[] = {
        {"223.5.5.5", true}, {"114.114.114.114", true}, {"2400:3200::1", true},
        {"8.8.8.8", false},  {"193.0.6.139", false},    {"2001:4860:4860::8888", false},
    };

    // Without the database nothing is placed in China: the same profile sends all to the proxy.
    load(profile);
    for (const auto &c : cases)
        EXPECT_EQ(route_of(engine, boost::asio::ip::make_address(c.ip), 443).out->name(), "up") << c.ip;

    ASSERT_TRUE(std::filesystem::copy_file(PM_COUNTRY_MMDB, home / "Country.mmdb"));
    load(profile);
    for (const auto &c : cases) {
        auto r = route_of(engine, boost::asio::ip::make_address(c.ip), 443);
        EXPECT_EQ(r.out->name(), c.in_china ? "DIRECT" : "up") << c.ip;
        EXPECT_EQ(r.rule, c.in_china ? "GeoIP" : "Match") << c.ip;
    }

    // Through the listener: the address outside China reaches the upstream, named as it was asked.
    int fd = connect_loopback(hp);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "CONNECT 8.8.8.8:443 HTTP/1.1\r\nHost: 8.8.8.8:443\r\n\r\n"));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096)
        if (!read_n(fd, head, 1)) break;
    ::close(fd);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(up.targets(), std::vector<std::string>{"8.8.8.8:443"});
}

}  // namespace
