// The controller's live feeds (/traffic, /logs, /connections) over chunked HTTP and WebSocket.
#include "engine/engine.hpp"

#include "test_util.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/time.h>

using namespace clash;
using namespace testutil;
using json = nlohmann::json;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr const char *kSecret = "t0ken";

class FeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        engine.set_home(home.string());
        engine.apply(engine.read_profile_text("port: 0\nrules: [\"MATCH,DIRECT\"]\n"), true);
        ASSERT_EQ(engine.start_controller("127.0.0.1", 0, kSecret), "");
        port = engine.controller_port();
    }
    void TearDown() override {
        engine.stop();
        std::filesystem::remove_all(home);
    }

    // A synchronous WebSocket client whose reads give up after a few seconds instead of hanging.
    struct Ws {
        asio::io_context io;
        websocket::stream<tcp::socket> ws{io};
        websocket::response_type res;
        beast::flat_buffer buf;
        error_code ec;
        Ws(int port, const std::string &target, const std::string &origin = "") {
            ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
            timeval tv{5, 0};
            ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (!origin.empty())
                ws.set_option(websocket::stream_base::decorator(
                    [origin](websocket::request_type &r) { r.set(beast::http::field::origin, origin); }));
            ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
        }
        json next() {
            buf.clear();
            ws.read(buf);
            return json::parse(beast::buffers_to_string(buf.data()));
        }
    };

    // The status line a bare upgrade request gets (the WebSocket client hides refused replies).
    unsigned upgrade_status(const std::string &target, const std::string &origin) {
        int fd = connect_loopback(port);
        if (fd < 0) return 0;
        std::string req = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                          (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[256] = {};
        pollfd p{fd, POLLIN, 0};
        long n = ::poll(&p, 1, 5000) == 1 ? ::recv(fd, buf, sizeof buf - 1, 0) : 0;
        ::close(fd);
        unsigned status = 0;
        if (n > 12) std::sscanf(buf, "HTTP/1.1 %u", &status);
        return status;
    }

    bool wait_for(const std::function<bool()> &cond) {
        for (int i = 0; i < 250; ++i) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return cond();
    }

    std::filesystem::path home;
    Engine engine;
    int port = 0;
};

}  // namespace

TEST_F(FeedTest, WebSocketFeedsSendJsonMessages) {
    {
        Ws c(port, std::string("/traffic?token=") + kSecret);
        ASSERT_FALSE(c.ec) << c.ec.message();
        for (int i = 0; i < 2; ++i) {
            json m = c.next();
            EXPECT_TRUE(m.contains("up") && m.contains("down")) << m.dump();
        }
    }
    {
        Ws c(port, std::string("/connections?interval=200&token=") + kSecret);
        ASSERT_FALSE(c.ec) << c.ec.message();
        json m = c.next();
        EXPECT_TRUE(m["connections"].is_array()) << m.dump();
        EXPECT_TRUE(m.contains("downloadTotal")) << m.dump();
    }
    {
        Ws c(port, std::string("/logs?level=warning&token=") + kSecret);
        ASSERT_FALSE(c.ec) << c.ec.message();
        ASSERT_TRUE(wait_for([] { return logger().subscriber_count() > 0; }));
        log_info("feed test: below the asked level");
        log_warn("feed test: at the asked level");
        json m = c.next();
        EXPECT_EQ(m["type"], "warning");
        EXPECT_EQ(m["payload"], "feed test: at the asked level");
    }
}

TEST_F(FeedTest, WebSocketUpgradesAreCheckedLikeRequests) {
    struct Case {
        const char *what, *target, *origin;
        unsigned status;
    } cases[] = {
        {"no token", "/traffic", "", 401},
        {"wrong token", "/traffic?token=nope", "", 401},
        {"a web page's origin", "/traffic?token=t0ken", "https://example.com", 403},
        {"a bad interval", "/connections?interval=5&token=t0ken", "", 400},
    };
    for (const auto &c : cases) {
        Ws ws(port, c.target, c.origin);
        EXPECT_EQ(ws.ec, websocket::error::upgrade_declined) << c.what << ": " << ws.ec.message();
        EXPECT_EQ(upgrade_status(c.target, c.origin), c.status) << c.what;
    }
}

// A client that leaves a quiet feed must not leave its subscription and coroutine behind.
TEST_F(FeedTest, AClientThatLeavesIsReleasedWithoutWaitingForData) {
    const int before = logger().subscriber_count();
    {
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        std::string req = std::string("GET /logs?level=error HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") +
                          kSecret + "\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(wait_for([&] { return logger().subscriber_count() == before + 1; }));
        ::close(fd);
        EXPECT_TRUE(wait_for([&] { return logger().subscriber_count() == before; })) << "chunked /logs";
    }
    {
        auto c = std::make_unique<Ws>(port, std::string("/logs?level=error&token=") + kSecret);
        ASSERT_FALSE(c->ec) << c->ec.message();
        ASSERT_TRUE(wait_for([&] { return logger().subscriber_count() == before + 1; }));
        c.reset();  // drops the TCP connection without a close frame
        EXPECT_TRUE(wait_for([&] { return logger().subscriber_count() == before; })) << "WebSocket /logs";
    }
}
