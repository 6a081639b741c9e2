// A failed dial answers the client with the reason it failed: SOCKS5 reply codes from REJECT,
// refused ports and an upstream's own reply, through the real engine.
#include "engine_fixture.hpp"
#include "outbound/dial_error.hpp"
#include "outbound/factory.hpp"
#include "outbound/direct.hpp"

#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <mutex>

using namespace testutil;

namespace {

// SOCKS5 CONNECT through the engine; the reply code, or -1 when no reply came.
int socks5_reply(int socks_port, const std::string &host, int port) {
    int fd = connect_loopback(socks_port);
    if (fd < 0) return -1;
    std::string req("\x05\x01\x00\x05\x01\x00\x03", 7);
    req += static_cast<char>(host.size());
    req += host;
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    std::string got;
    int code = -1;
    if (send_all(fd, req) && read_n(fd, got, 2 + 10) && got[0] == 5 && got[2] == 5)
        code = static_cast<unsigned char>(got[3]);
    ::close(fd);
    return code;
}

// A SOCKS5 upstream that records the targets it is asked for and refuses each with the code given
// as the target's port.
struct RefusingSocks5 {
    std::mutex mu;
    std::vector<std::string> asked;
    LoopbackServer server{[this](int c, const std::atomic<bool> &) {
        std::string in;
        if (read_n(c, in, 3) && send_all(c, std::string("\x05\x00", 2)) && read_n(c, in, 5)) {
            const std::size_t len = static_cast<unsigned char>(in[7]);
            if (read_n(c, in, len + 2)) {
                const int port = static_cast<unsigned char>(in[8 + len]) << 8 | static_cast<unsigned char>(in[9 + len]);
                {
                    std::lock_guard lk(mu);
                    asked.push_back(in.substr(8, len) + ":" + std::to_string(port));
                }
                send_all(c, std::string("\x05") + static_cast<char>(port) + std::string("\x00\x01\0\0\0\0\0\0", 8));
            }
        }
        ::close(c);
    }};
};

}  // namespace

TEST_F(EngineTest, SocksRepliesSayWhyTheDialFailed) {
    RefusingSocks5 up;
    const int sp = free_port();
    const int closed = free_port();
    load(ports_yaml(0, sp, 0) +
         "proxies:\n  - {name: up, type: socks5, server: 127.0.0.1, port: " + std::to_string(up.server.port) +
         "}\n"
         "proxy-groups:\n  - {name: G, type: select, proxies: [REJECT, DIRECT]}\n"
         "  - {name: Chain, type: relay, proxies: [up, REJECT]}\n"
         "rules: [\"DOMAIN,blocked.test,REJECT\", \"DOMAIN,group.test,G\", \"DOMAIN,chain.test,Chain\", "
         "\"DOMAIN-SUFFIX,up.test,up\", \"MATCH,DIRECT\"]\n");
    struct Case {
        std::string host;
        int port, code;
    } cases[] = {
        {"blocked.test", 80, 2},   // REJECT rule
        {"group.test", 80, 2},     // a group whose choice is REJECT
        {"chain.test", 80, 2},     // a relay with REJECT in it
        {"127.0.0.1", closed, 5},  // nobody listens there
        {"localhost", closed, 5},  // the same, by a name the system resolves
        {"a..b", 80, 4},           // a name the system resolver refuses
        {"a..b", 80, 4},           // ... again: failures are not kept as answers
        {"net.up.test", 3, 3},     // the upstream's own reasons pass through
        {"host.up.test", 4, 4},   {"refused.up.test", 5, 5}, {"ruleset.up.test", 2, 2}, {"general.up.test", 1, 1},
    };
    for (const auto &c : cases) EXPECT_EQ(socks5_reply(sp, c.host, c.port), c.code) << c.host << ":" << c.port;
    std::lock_guard lk(up.mu);
    EXPECT_EQ(up.asked.size(), 5u);  // REJECT in the relay is refused before any hop is dialled
}

// The socks5 outbound cannot carry a name over 255 bytes (no inbound accepts one, so it is driven
// directly): the dial fails before anything is sent, rather than asking for a cut name.
TEST(Socks5Outbound, NameOver255BytesIsRefusedNotCut) {
    RefusingSocks5 up;
    auto out = clash::make_outbound(
        YAML::Load("{name: up, type: socks5, server: 127.0.0.1, port: " + std::to_string(up.server.port) + "}"));
    ASSERT_NE(out, nullptr);
    auto dial = [&](const std::string &host) {
        clash::asio::io_context io;
        clash::DialContext ctx;
        ctx.executor = io.get_executor();
        ctx.connect = [ex = ctx.executor](const std::string &h, std::uint16_t p) {
            return clash::direct_connect(ex, h, p, false);
        };
        clash::Metadata md;
        md.host = host;
        md.dst_port = 4;  // the upstream answers "host unreachable"
        std::exception_ptr err;
        clash::asio::co_spawn(io, out->dial(md, ctx), [&](std::exception_ptr e, clash::StreamPtr) { err = e; });
        io.run();
        return err;
    };
    const std::string longest(255, 'a'), over(256, 'a');
    auto err = dial(over);
    ASSERT_TRUE(err);
    EXPECT_THROW(std::rethrow_exception(err), std::invalid_argument);
    {
        std::lock_guard lk(up.mu);
        EXPECT_TRUE(up.asked.empty());
    }
    err = dial(longest);
    ASSERT_TRUE(err);
    EXPECT_EQ(clash::socks5_reply_code(clash::dial_error_of(err)), 4);
    std::lock_guard lk(up.mu);
    ASSERT_EQ(up.asked.size(), 1u);
    EXPECT_EQ(up.asked[0], longest + ":4");
}
