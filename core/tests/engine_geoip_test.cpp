// GEOIP routing through the engine on the Country.mmdb this build writes from geoip-database: the
// database alone tells an address in China from one elsewhere. Nothing is dialled off loopback:
// the Chinese address is asked of the engine's router, the other one also goes through the
// listener to an upstream that records where it was sent.
#include "engine_fixture.hpp"

#include <boost/asio/co_spawn.hpp>

#include <future>
#include <mutex>

namespace {
using namespace testutil;

// An HTTP proxy that records each CONNECT target, answers 200 and dials nothing.
class RecordingUpstream {
public:
    std::vector<std::string> targets() const {
        std::lock_guard lk(mu_);
        return targets_;
    }

private:
    void session(int c, const std::atomic<bool> &stop) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 && !stop)
            if (!read_n(c, head, 1)) break;
        if (head.rfind("CONNECT ", 0) == 0) {
            {
                std::lock_guard lk(mu_);
                targets_.push_back(head.substr(8, head.find(' ', 8) - 8));
            }
            send_all(c, "HTTP/1.1 200 Connection established\r\n\r\n");
        }
        ::close(c);
    }
    mutable std::mutex mu_;
    std::vector<std::string> targets_;
    LoopbackServer server_{[this](int c, const std::atomic<bool> &stop) { session(c, stop); }};

public:
    const int port = server_.port;
};

// The engine's routing decision for a TCP connection to ip:port, as its tunnel would ask it.
clash::Engine::Route route_of(clash::Engine &engine, const std::string &ip, std::uint16_t port) {
    std::promise<clash::Engine::Route> done;
    auto ask = [&]() -> clash::task<clash::Engine::Route> {
        clash::Metadata md;
        md.dst_ip = boost::asio::ip::make_address(ip);
        md.dst_port = port;
        md.inbound = "http";
        co_return co_await engine.route(md);
    };
    boost::asio::co_spawn(engine.io(), ask(), [&](std::exception_ptr e, clash::Engine::Route r) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(r));
    });
    auto f = done.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("route timed out");
    return f.get();
}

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
    for (const auto &c : cases) EXPECT_EQ(route_of(engine, c.ip, 443).out->name(), "up") << c.ip;

    ASSERT_TRUE(std::filesystem::copy_file(PM_COUNTRY_MMDB, home / "Country.mmdb"));
    load(profile);
    for (const auto &c : cases) {
        auto r = route_of(engine, c.ip, 443);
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
