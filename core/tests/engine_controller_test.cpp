// The controller against live traffic: the /traffic and /logs streams, listeners moved by
// PATCH /configs, and live transfers cut through /connections.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

using namespace clash;
using namespace testutil;
using json = nlohmann::json;

namespace {

class ControllerTest : public EngineTest {
protected:
    void start(const std::string &secret = "") {
        ASSERT_EQ(engine.start_controller("127.0.0.1", 0, secret), "");
        base = "http://127.0.0.1:" + std::to_string(engine.controller_port());
        auth = "-H 'Authorization: Bearer " + engine.controller_secret() + "'";
    }
    HttpResult api(const std::string &method, const std::string &path, const std::string &body = "") {
        return call(method, base + path, body, auth);
    }
    json connections() { return json::parse(api("GET", "/connections").body)["connections"]; }
    std::string base, auth;
};

}  // namespace

TEST_F(ControllerTest, TrafficStreamAddsUpToTheBytesRelayedEachWay) {
    int hp = free_port();
    load(ports_yaml(hp, 0, 0) + "rules: [\"MATCH,DIRECT\"]\n");
    start();
    const int cp = engine.controller_port();
    EXPECT_EQ(ControllerStream(cp, "/traffic", "").status, 401);
    EXPECT_EQ(ControllerStream(cp, "/traffic", "wrong").status, 401);
    ControllerStream traffic(cp, "/traffic", engine.controller_secret());
    ASSERT_EQ(traffic.status, 200);

    // Different sizes each way, so swapped fields show.
    const std::size_t up = 1536 * 1024 + 7, down = 3 * 1024 * 1024 + 11;
    int lfd = listen_loopback(0);
    int fd = http_tunnel(hp, port_of(lfd));
    ASSERT_GE(fd, 0);
    int peer = ::accept(lfd, nullptr, nullptr);
    std::thread remote([&] {
        std::string got;
        if (read_n(peer, got, up)) send_all(peer, std::string(down, 'd'));
    });
    EXPECT_TRUE(send_all(fd, std::string(up, 'u')));
    std::string got;
    EXPECT_TRUE(read_n(fd, got, down));
    remote.join();
    ::close(fd);
    ::close(peer);
    ::close(lfd);

    // One {"up","down"} object a line; the lines since the stream opened add up to the transfer.
    std::uint64_t sum_up = 0, sum_down = 0;
    for (int i = 0; i < 30 && (sum_up < up || sum_down < down); ++i) {
        auto l = traffic.line();
        ASSERT_TRUE(l) << "stream ended after " << i << " lines";
        auto j = json::parse(*l);
        ASSERT_EQ(j.size(), 2u) << *l;
        sum_up += j.at("up").get<std::uint64_t>();
        sum_down += j.at("down").get<std::uint64_t>();
    }
    EXPECT_EQ(sum_up, up);
    EXPECT_EQ(sum_down, down);
    auto quiet = traffic.line();
    ASSERT_TRUE(quiet);
    EXPECT_EQ(json::parse(*quiet), json({{"up", 0}, {"down", 0}}));
}

TEST_F(ControllerTest, LogsStreamSendsOnlyLinesAtOrAboveTheAskedLevel) {
    int hp = free_port(), closed = free_port();
    load(ports_yaml(hp, 0, 0) + "rules: [\"MATCH,DIRECT\"]\n");
    start("s3cret");
    const int cp = engine.controller_port();
    EXPECT_EQ(ControllerStream(cp, "/logs", "").status, 401);
    EXPECT_EQ(ControllerStream(cp, "/logs?level=verbose", "s3cret").status, 400);

    struct Case {
        const char *query;
        std::vector<std::string> types;  // what the client may receive, lowest first
    };
    const std::vector<Case> cases = {{"?level=debug", {"debug", "info", "warning", "error"}},
                                     {"", {"info", "warning", "error"}},  // info by default
                                     {"?level=info", {"info", "warning", "error"}},
                                     {"?level=warning", {"warning", "error"}},
                                     {"?level=error", {"error"}}};
    std::vector<std::unique_ptr<ControllerStream>> streams;
    for (auto &c : cases) {
        streams.push_back(std::make_unique<ControllerStream>(cp, std::string("/logs") + c.query, "s3cret"));
        ASSERT_EQ(streams.back()->status, 200) << c.query;
    }
    // Real events first: a relayed request logs at info, a failed dial at warning.
    auto via = "-x http://127.0.0.1:" + std::to_string(hp) + " ";
    EXPECT_EQ(curl(via + origin_url("/seen")), "origin /seen");
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + via + origin_url("/", closed)), "502");
    const auto relayed = "--> 127.0.0.1:" + std::to_string(origin.port);
    const auto failed = "127.0.0.1:" + std::to_string(closed);
    // Then one line per level; error, which every client takes, comes last.
    const std::string tag = "level-mark-" + std::to_string(::getpid());
    log_debug(tag + " debug");
    log_info(tag + " info");
    log_warn(tag + " warning");
    log_error(tag + " error");

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(std::string("/logs") + c.query);
        auto allowed = [&](const std::string &t) {
            return std::find(c.types.begin(), c.types.end(), t) != c.types.end();
        };
        std::vector<std::string> marks;
        bool saw_relay = false, saw_failure = false;
        for (int n = 0; n < 500 && (marks.empty() || marks.back() != "error"); ++n) {
            auto l = streams[i]->line();
            ASSERT_TRUE(l) << "no error line; marks so far: " << marks.size();
            auto j = json::parse(*l);
            const auto type = j.at("type").get<std::string>(), payload = j.at("payload").get<std::string>();
            EXPECT_TRUE(allowed(type)) << *l;
            if (payload.rfind(tag, 0) == 0) {
                EXPECT_EQ(payload, tag + " " + type);
                marks.push_back(type);
            }
            if (payload.find(relayed) != std::string::npos) {
                saw_relay = true;
                EXPECT_EQ(type, "info") << payload;
            }
            if (payload.find(failed) != std::string::npos) {
                saw_failure = true;
                EXPECT_EQ(type, "warning") << payload;
            }
        }
        EXPECT_EQ(marks, c.types);
        EXPECT_EQ(saw_relay, allowed("info"));
        EXPECT_EQ(saw_failure, allowed("warning"));
    }
}

namespace {

// Listeners carry a proxied request at exactly the addresses of each step's list.
struct BindStep {
    json patch;  // null: the profile as loaded
    bool allow_lan;
    std::vector<std::string> serving, refusing;
};

class BindTest : public ControllerTest {
protected:
    void load_listeners(const std::string &bind_address) {
        // A released port may be taken again (a client's ephemeral port) before the engine binds
        // it; then the listener stays closed and we try other ports.
        for (int attempt = 0; attempt < 3; ++attempt) {
            hp = free_port(), sp = free_port(), mp = free_port();
            load(ports_yaml(hp, sp, mp) + "bind-address: '" + bind_address +
                 "'\nauthentication: [\"u:p\"]\nrules: [\"MATCH,DIRECT\"]\n");
            if (engine.listener_port("port") == hp && engine.listener_port("socks-port") == sp &&
                engine.listener_port("mixed-port") == mp)
                break;
        }
        start();
    }
    void run(const std::vector<BindStep> &steps) {
        for (std::size_t s = 0; s < steps.size(); ++s) {
            const auto &step = steps[s];
            SCOPED_TRACE("step " + std::to_string(s) + " " + step.patch.dump());
            if (!step.patch.is_null()) {
                auto r = api("PATCH", "/configs", step.patch.dump());
                ASSERT_EQ(r.status, 204) << r.body;
            }
            auto cfg = json::parse(api("GET", "/configs").body);
            EXPECT_EQ(cfg["allow-lan"], step.allow_lan);
            // The ports survive the move.
            EXPECT_EQ(cfg["port"], hp);
            EXPECT_EQ(cfg["socks-port"], sp);
            EXPECT_EQ(cfg["mixed-port"], mp);
            for (auto &ip : step.serving) {
                for (auto &proxy : proxies(ip))
                    EXPECT_EQ(curl("-x " + proxy + " " + origin_url("/at-" + ip)), "origin /at-" + ip) << proxy;
            }
            for (auto &ip : step.refusing) {
                for (auto &proxy : proxies(ip))
                    EXPECT_EQ(curl("-x " + proxy + " " + origin_url("/not-at-" + ip)), "") << proxy;
            }
        }
    }
    std::vector<std::string> proxies(const std::string &ip) {
        auto at = [&](int port) { return "u:p@" + ip + ":" + std::to_string(port); };
        return {"http://" + at(hp), "socks5h://" + at(sp), "http://" + at(mp), "socks5h://" + at(mp)};
    }
    int hp = 0, sp = 0, mp = 0;
};

}  // namespace

// 127.0.0.2 and .3 are loopback too, yet distinct bind addresses: the move is observable without
// leaving loopback.
TEST_F(BindTest, AllowLanMovesListenersToTheBindAddressAndBack) {
    load_listeners("127.0.0.2");
    run({{nullptr, false, {"127.0.0.1"}, {"127.0.0.2"}},
         {{{"allow-lan", true}}, true, {"127.0.0.2"}, {"127.0.0.1"}},
         {{{"bind-address", "127.0.0.3"}}, true, {"127.0.0.3"}, {"127.0.0.1", "127.0.0.2"}},
         {{{"allow-lan", false}}, false, {"127.0.0.1"}, {"127.0.0.2", "127.0.0.3"}},
         {{{"allow-lan", true}, {"bind-address", "127.0.0.2"}}, true, {"127.0.0.2"}, {"127.0.0.1", "127.0.0.3"}},
         {{{"allow-lan", false}}, false, {"127.0.0.1"}, {"127.0.0.2"}}});
}

namespace {

// Serves an endless download per connection: headers promising a large body, then 1 kB every
// 20 ms until the client goes (bounded). Counts the downloads that ended because the client went.
class Trickle {
public:
    std::atomic<int> cut{0};

private:
    void serve(int c, const std::atomic<bool> &stop) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192)
            if (!read_n(c, head, 1)) break;
        bool ok = send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
        for (int i = 0; ok && !stop && i < 3000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ok = send_all(c, std::string(1024, 'x'));
        }
        if (!ok) ++cut;
        ::close(c);
    }
    LoopbackServer server_{[this](int c, const std::atomic<bool> &stop) { serve(c, stop); }};

public:
    const int port = server_.port;
};

}  // namespace

TEST_F(ControllerTest, DeleteConnectionsCutsLiveCurlTransfers) {
    Trickle slow;
    int hp = free_port();
    load(ports_yaml(hp, 0, 0) + "rules: [\"MATCH,DIRECT\"]\n");
    start();
    auto proxy = "http://127.0.0.1:" + std::to_string(hp);
    auto port = std::to_string(slow.port);
    // One plain forwarded request, one through a CONNECT tunnel: two ways the engine holds a transfer.
    Child forwarded(
        {"curl", "-s", "-o", "/dev/null", "--max-time", "60", "-x", proxy, "http://127.0.0.1:" + port + "/a"});
    Child tunnelled(
        {"curl", "-s", "-o", "/dev/null", "--max-time", "60", "-p", "-x", proxy, "http://localhost:" + port + "/b"});

    // Ids by host, once both are listed and downloading.
    std::string fwd_id, tun_id;
    for (int i = 0; i < 100 && (fwd_id.empty() || tun_id.empty()); ++i) {
        fwd_id.clear(), tun_id.clear();
        for (auto &c : connections()) {
            if (c["download"].get<std::uint64_t>() == 0) continue;
            (c["metadata"]["host"] == "localhost" ? tun_id : fwd_id) = c["id"].get<std::string>();
        }
        if (fwd_id.empty() || tun_id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(fwd_id.empty());
    ASSERT_FALSE(tun_id.empty());
    auto listed = [&](const std::string &id) {
        auto all = connections();
        return std::any_of(all.begin(), all.end(), [&](const json &c) { return c["id"] == id; });
    };

    EXPECT_EQ(api("DELETE", "/connections/no-such-id").status, 204);
    EXPECT_EQ(api("DELETE", "/connections/" + fwd_id).status, 204);
    auto code = forwarded.wait(10000);
    ASSERT_TRUE(code) << "the forwarded transfer went on";
    EXPECT_TRUE(*code == 18 || *code == 56) << "curl exit " << *code;  // partial body / connection lost
    EXPECT_FALSE(tunnelled.wait(0)) << "the other transfer ended too";
    EXPECT_TRUE(listed(tun_id));
    for (int i = 0; i < 50 && listed(fwd_id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(listed(fwd_id));

    EXPECT_EQ(api("DELETE", "/connections").status, 204);
    code = tunnelled.wait(10000);
    ASSERT_TRUE(code) << "the tunnelled transfer went on";
    EXPECT_TRUE(*code == 18 || *code == 56) << "curl exit " << *code;
    for (int i = 0; i < 50 && !connections().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(connections().empty());
    // The upstream side of both went too.
    for (int i = 0; i < 100 && slow.cut < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slow.cut.load(), 2);
}
