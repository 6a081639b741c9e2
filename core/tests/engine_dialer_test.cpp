// dialer-proxy: a proxy's own connection to its server goes through the named proxy or group.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

using namespace testutil;

namespace {

// A SOCKS5 proxy on loopback that records the target it is asked for and never dials it: it plays
// the requested server itself, so a chained proxy's own handshake (SOCKS5 or HTTP CONNECT) arrives
// here too and is recorded, and the final request is answered with "chained <path>".
struct ChainRecorder {
    std::mutex mu;
    std::vector<std::string> asked;
    void record(std::string s) {
        std::lock_guard lk(mu);
        asked.push_back(std::move(s));
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return asked;
    }

    static bool need(int c, std::string &buf, std::size_t n) {
        return buf.size() >= n || read_n(c, buf, n - buf.size());
    }
    static std::size_t head_end(int c, std::string &buf) {
        while (buf.find("\r\n\r\n") == std::string::npos && buf.size() < 8192)
            if (!read_n(c, buf, 1)) return std::string::npos;
        return buf.find("\r\n\r\n") + 4;
    }
    // One SOCKS5 CONNECT (no auth) from the front of `buf`; consumes it.
    bool socks(int c, std::string &buf) {
        if (!need(c, buf, 3) || !send_all(c, std::string("\x05\x00", 2))) return false;
        buf.erase(0, 2 + static_cast<unsigned char>(buf[1]));
        if (!need(c, buf, 5)) return false;
        std::string host;
        std::size_t at = 4;
        if (buf[3] == 1) {
            if (!need(c, buf, 10)) return false;
            host = std::to_string(static_cast<unsigned char>(buf[4])) + "." +
                   std::to_string(static_cast<unsigned char>(buf[5])) + "." +
                   std::to_string(static_cast<unsigned char>(buf[6])) + "." +
                   std::to_string(static_cast<unsigned char>(buf[7]));
            at = 8;
        } else if (buf[3] == 3) {
            const std::size_t len = static_cast<unsigned char>(buf[4]);
            if (!need(c, buf, 5 + len + 2)) return false;
            host = buf.substr(5, len);
            at = 5 + len;
        } else {
            return false;
        }
        record(host + ":" +
               std::to_string(static_cast<unsigned char>(buf[at]) << 8 | static_cast<unsigned char>(buf[at + 1])));
        buf.erase(0, at + 2);
        return send_all(c, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    }
    void session(int c) {
        serve(c);
        ::close(c);
    }
    void serve(int c) {
        std::string buf;
        if (!socks(c, buf) || !need(c, buf, 1)) return;
        if (buf[0] == 5) {
            if (!socks(c, buf)) return;
        } else if (need(c, buf, 8) && buf.rfind("CONNECT ", 0) == 0) {
            auto end = head_end(c, buf);
            if (end == std::string::npos) return;
            record(buf.substr(8, buf.find(' ', 8) - 8));
            buf.erase(0, end);
            if (!send_all(c, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
        }
        auto end = head_end(c, buf);
        if (end == std::string::npos) return;
        const auto sp = buf.find(' ');
        const std::string body = "chained " + buf.substr(sp + 1, buf.find(' ', sp + 1) - sp - 1);
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
    }
    LoopbackServer server{[this](int c, const std::atomic<bool> &) { session(c); }};
};

}  // namespace

TEST_F(EngineTest, DialerProxyCarriesTheConnectionToTheServer) {
    struct Case {
        std::string type, via;
    } cases[] = {{"socks5", "hop"}, {"http", "hop"}, {"socks5", "Hops"}};
    for (const auto &c : cases) {
        ChainRecorder rec;
        const int sp = free_port();
        // Nothing listens on the inner proxy's own address: only the chain can reach it.
        const int unreachable = free_port();
        load(ports_yaml(0, sp, 0) + "proxies:\n  - {name: hop, type: socks5, server: 127.0.0.1, port: " +
             std::to_string(rec.server.port) + "}\n  - {name: inner, type: " + c.type +
             ", server: 127.0.0.1, port: " + std::to_string(unreachable) + ", dialer-proxy: " + c.via +
             "}\nproxy-groups:\n  - {name: Hops, type: select, proxies: [hop]}\nrules: [\"MATCH,inner\"]\n");
        EXPECT_EQ(curl("--socks5-hostname 127.0.0.1:" + std::to_string(sp) + " http://origin.test/x"), "chained /x")
            << c.type << " via " << c.via;
        const std::vector<std::string> want = {"127.0.0.1:" + std::to_string(unreachable), "origin.test:80"};
        EXPECT_EQ(rec.seen(), want) << c.type << " via " << c.via;
    }
}

TEST_F(EngineTest, DialerProxyOfProxiesFetchedByAProviderIsLinked) {
    // The entry names its dialer, or the provider's override gives it one.
    struct Case {
        std::string entry_extra, provider_extra;
    } cases[] = {{", dialer-proxy: hop", ""}, {"", ", override: {dialer-proxy: hop}"}};
    for (const auto &c : cases) {
        ChainRecorder rec;
        const int sp = free_port();
        const int unreachable = free_port();
        // The origin answers "<body> <path>": a trailing comment keeps the path out of the YAML.
        Origin list{"proxies:\n  - {name: far, type: socks5, server: 127.0.0.1, port: " + std::to_string(unreachable) +
                    c.entry_extra + "}\n#"};
        load(ports_yaml(0, sp, 0) +
             "proxies:\n  - {name: hop, type: socks5, server: 127.0.0.1, port: " + std::to_string(rec.server.port) +
             "}\nproxy-providers:\n  remote: {type: http, url: 'http://127.0.0.1:" + std::to_string(list.port) +
             "/l', path: pp/remote.yaml" + c.provider_extra +
             "}\nproxy-groups:\n  - {name: G, type: select, use: [remote]}\nrules: [\"MATCH,G\"]\n");
        bool fetched = false;
        for (int i = 0; i < 100 && !fetched; ++i) {
            auto g = engine.proxy("G");
            fetched = g && (*g)["all"] == nlohmann::json({"far"});
            if (!fetched) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(fetched) << c.provider_extra;
        EXPECT_EQ(curl("--socks5-hostname 127.0.0.1:" + std::to_string(sp) + " http://origin.test/x"), "chained /x")
            << c.entry_extra << c.provider_extra;
        const std::vector<std::string> want = {"127.0.0.1:" + std::to_string(unreachable), "origin.test:80"};
        EXPECT_EQ(rec.seen(), want) << c.entry_extra << c.provider_extra;
        std::filesystem::remove_all(home / "pp");
    }
}

TEST(DialerProxy, UnknownNamesAndLoopsRefuseTheProfile) {
    auto error_of = [](const std::string &yaml) -> std::string {
        try {
            clash::parse_profile(yaml, ".", std::make_shared<clash::DelayHistory>());
        } catch (const clash::ConfigError &e) { return e.what(); }
        return "<loaded>";
    };
    struct Case {
        std::string proxies, expect;
    } cases[] = {
        {"[{name: a, type: socks5, server: h, port: 1, dialer-proxy: nope}]",
         "proxy 'a': dialer-proxy 'nope' not found"},
        {"[{name: a, type: socks5, server: h, port: 1, dialer-proxy: a}]", "leads back to it"},
        {"[{name: a, type: socks5, server: h, port: 1, dialer-proxy: b}, "
         "{name: b, type: http, server: h, port: 1, dialer-proxy: G}]",
         "leads back to it"},
        {"[{name: a, type: socks5, server: h, port: 1, dialer-proxy: b}, {name: b, type: http, server: h, port: 1}]",
         "<loaded>"},
    };
    for (const auto &c : cases) {
        auto err =
            error_of("proxies: " + c.proxies + "\nproxy-groups: [{name: G, type: select, proxies: [a, DIRECT]}]\n");
        EXPECT_NE(err.find(c.expect), std::string::npos) << c.proxies << "\n" << err;
    }
}

// A provider's list is someone else's: an entry whose dialer is unknown, or leads back to it,
// costs that entry (and what it strands), never the profile nor the entries that are sound.
TEST_F(EngineTest, AProviderEntryWithABadDialerCostsOnlyThatEntry) {
    auto entry = [](const std::string &name, const std::string &dialer) {
        return "  - {name: " + name + ", type: socks5, server: h, port: 1, dialer-proxy: " + dialer + "}\n";
    };
    struct Case {
        std::string entries;
        std::vector<std::string> notes;  // "<proxy>: dialer-proxy '<via>' <why>"
    } cases[] = {
        {entry("lost", "nope"), {"'lost': dialer-proxy 'nope' not found"}},
        // Its dialer is the group that holds it.
        {entry("ring", "U"), {"'ring': dialer-proxy 'U' leads back to it"}},
        // Each other's dialer: the second is stranded once the first goes.
        {entry("x", "y") + entry("y", "x"),
         {"'x': dialer-proxy 'y' leads back to it", "'y': dialer-proxy 'x' not found"}},
        // Back through one of the profile's own proxies.
        {entry("far", "own"), {"'far': dialer-proxy 'own' leads back to it"}},
    };
    for (const auto &c : cases) {
        write_file(home / "list.yaml", "proxies:\n" + c.entries + entry("kept", "G"));
        LogTap log;
        load(
            "proxies:\n  - {name: own, type: socks5, server: h, port: 1, dialer-proxy: U}\n"
            "proxy-providers:\n  l: {type: file, path: list.yaml}\n"
            "proxy-groups:\n"
            "  - {name: G, type: select, proxies: [DIRECT]}\n"
            "  - {name: U, type: select, use: [l]}\n"
            "rules: [\"MATCH,U\"]\n");
        auto u = engine.proxy("U");
        ASSERT_TRUE(u) << c.entries;
        EXPECT_EQ((*u)["all"], nlohmann::json::array({"kept"})) << c.entries;
        auto providers = engine.proxy_providers();
        ASSERT_EQ(providers.size(), 1u);
        EXPECT_EQ(providers[0].proxies, std::vector<std::string>{"kept"}) << c.entries;
        for (const auto &n : c.notes) {
            EXPECT_TRUE(log.contains("proxy-providers 'l' proxy " + n + "; skipped")) << n << "\n" << log.all();
            EXPECT_FALSE(engine.proxy(n.substr(1, n.find('\'', 1) - 1))) << n;
        }
    }
}
