// Relayed TCP connections that go quiet are closed after the engine's idle periods; busy ones stay.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace clash;
using namespace testutil;

namespace {

// Echoes what it reads; at EOF it stops reading but keeps its side open and silent, the way a
// server that has nothing more to say leaves a half-closed connection.
class Echo {
public:
    std::atomic<int> ended{0};  // sessions whose reads ended (EOF or error)

private:
    void serve(int c, const std::atomic<bool> &stop) {
        char buf[4096];
        while (!stop) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (!send_all(c, std::string(buf, static_cast<std::size_t>(n)))) break;
        }
        ++ended;
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(c);
    }
    LoopbackServer server_{[this](int c, const std::atomic<bool> &stop) { serve(c, stop); }};

public:
    const int port = server_.port;
};

struct IdleCase {
    const char *name;
    int idle_ms, half_idle_ms;
    bool busy;        // bytes flow both ways for three idle periods before the connection goes quiet
    bool half_close;  // then the client finishes sending
};

class IdleTimeout : public EngineTest, public ::testing::WithParamInterface<IdleCase> {};

}  // namespace

TEST_P(IdleTimeout, BusyTunnelsStayQuietOnesClose) {
    const auto &c = GetParam();
    Echo echo;
    int hp = free_port();
    load(ports_yaml(hp, 0, 0) + "rules: [\"MATCH,DIRECT\"]\n");
    engine.tcp_idle_ms = c.idle_ms;
    engine.tcp_half_idle_ms = c.half_idle_ms;
    int fd = http_tunnel(hp, echo.port);
    ASSERT_GE(fd, 0);
    std::string got;
    ASSERT_TRUE(send_all(fd, "hello"));
    ASSERT_TRUE(read_n(fd, got, 5));
    ASSERT_EQ(engine.connections()["connections"].size(), 1u);

    if (c.busy) {
        // A few bytes every 100 ms: never a full idle period without traffic.
        for (int i = 0; i < 3 * c.idle_ms / 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(send_all(fd, "ping")) << "round " << i;
            ASSERT_TRUE(read_n(fd, got, 4)) << "round " << i;
        }
        EXPECT_EQ(engine.connections()["connections"].size(), 1u);
        EXPECT_EQ(echo.ended.load(), 0);
    }
    if (c.half_close) ::shutdown(fd, SHUT_WR);

    // Now quiet: the engine ends the tunnel on its own (the echo peer never closes).
    EXPECT_TRUE(sees_end(fd));
    for (int i = 0; i < 100 && !engine.connections()["connections"].empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(engine.connections()["connections"].empty());
    // The upstream side is released with it.
    for (int i = 0; i < 100 && echo.ended == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(echo.ended.load(), 1);
    ::close(fd);
}

// The other period is a minute in each case: were it the one applied, the wait for the close
// (10 s at most) would fail.
INSTANTIATE_TEST_SUITE_P(Tunnel, IdleTimeout,
                         ::testing::Values(IdleCase{"Quiet", 1000, 60000, false, false},
                                           IdleCase{"BusyThenQuiet", 1000, 60000, true, false},
                                           IdleCase{"HalfClosed", 60000, 1000, false, true}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });
