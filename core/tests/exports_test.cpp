// The shared library through dlopen, as the desktop client uses it.
#include "clash/clash.h"

#include "test_util.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <string>

using json = nlohmann::json;
using namespace testutil;

namespace {

struct Lib {
    void *h = dlopen(PM_BIN_DIR "/libclash.so", RTLD_NOW | RTLD_LOCAL);
    template <class F>
    F *fn(const char *name) {
        return reinterpret_cast<F *>(dlsym(h, name));
    }
};

Lib &lib() {
    static Lib l;  // loaded once and never unloaded, as the client does
    return l;
}

struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<long long, std::string>> messages;
    static void post(void *ctx, std::int64_t port, const char *text) {
        auto *self = static_cast<Inbox *>(ctx);
        std::lock_guard lk(self->mu);
        self->messages.emplace_back(port, text);
        self->cv.notify_all();
    }
    // Waits (bounded) until `n` messages arrived; returns them.
    std::vector<std::pair<long long, std::string>> wait(std::size_t n) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(15), [&] { return messages.size() >= n; });
        return messages;
    }
};

}  // namespace

TEST(Exports, LibraryExposesEveryExport) {
    ASSERT_NE(lib().h, nullptr) << dlerror();
    for (const char *name :
         {"set_home_dir", "clash_init", "set_config", "set_ext_controller", "parse_options", "init_native_api_bridge",
          "get_traffic", "get_configs", "get_proxies", "change_config_field", "change_proxy", "is_config_valid",
          "async_test_delay", "get_controller_secret", "get_last_error"}) {
        EXPECT_NE(dlsym(lib().h, name), nullptr) << name;
    }
}

// One run in the client's calling order, then every export the screens use.
TEST(Exports, ClientCallingOrderAndEveryExport) {
    auto &L = lib();
    ASSERT_NE(L.h, nullptr);
    Origin origin{"origin"};
    static Inbox inbox;
    static clash_host_bridge bridge{&inbox, &Inbox::post};
    L.fn<decltype(::init_native_api_bridge)>("init_native_api_bridge")(&bridge);

    auto home = temp_dir("exports");
    int mixed = free_port(), cport = free_port();
    write_file(home / "Tessamund", "mixed-port: " + std::to_string(mixed) +
                                       "\nmode: rule\nproxies:\n  - {name: odd, type: snell, server: x, port: 1}\n"
                                       "proxy-groups: [{name: Sel, type: select, proxies: [odd, DIRECT, REJECT]}]\n"
                                       "rules: [\"MATCH,Sel\"]\n");
    write_file(home / "bad.yaml", "rules: [\"MATCH,Nowhere\"]\n");
    auto profile = (home / "Tessamund").string();
    EXPECT_EQ(L.fn<decltype(::set_home_dir)>("set_home_dir")(home.c_str()), 0);
    EXPECT_EQ(L.fn<decltype(::clash_init)>("clash_init")(home.c_str()), 0);
    EXPECT_EQ(L.fn<decltype(::set_config)>("set_config")(profile.c_str()), 0);
    EXPECT_EQ(L.fn<decltype(::set_ext_controller)>("set_ext_controller")(static_cast<unsigned long long>(cport)), 0);
    ASSERT_EQ(L.fn<decltype(::parse_options)>("parse_options")(), 0)
        << L.fn<decltype(::get_last_error)>("get_last_error")();

    std::string secret = L.fn<decltype(::get_controller_secret)>("get_controller_secret")();
    EXPECT_EQ(secret.size(), 32u);
    auto base = "http://127.0.0.1:" + std::to_string(cport);
    EXPECT_EQ(call("GET", base + "/configs").status, 401);
    EXPECT_EQ(call("GET", base + "/configs", "", "-H 'Authorization: Bearer " + secret + "'").status, 200);

    auto configs = json::parse(L.fn<decltype(::get_configs)>("get_configs")());
    EXPECT_EQ(configs["mixed-port"], mixed);
    EXPECT_EQ(configs["port"], 0);
    EXPECT_EQ(configs["mode"], "rule");
    for (auto key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "authentication", "allow-lan",
                     "bind-address", "mode", "log-level", "ipv6"})
        EXPECT_TRUE(configs.contains(key)) << key;

    auto proxies = json::parse(L.fn<decltype(::get_proxies)>("get_proxies")())["proxies"];
    EXPECT_EQ(proxies["Sel"]["type"], "Selector");
    EXPECT_EQ(proxies["Sel"]["now"], "DIRECT");  // the unsupported proxy was skipped
    EXPECT_EQ(proxies["Sel"]["all"], json::array({"DIRECT", "REJECT"}));
    EXPECT_EQ(proxies["GLOBAL"]["type"], "Selector");
    EXPECT_FALSE(proxies.contains("odd"));

    auto change_proxy = L.fn<decltype(::change_proxy)>("change_proxy");
    auto via = "-x http://127.0.0.1:" + std::to_string(mixed) + " ";
    EXPECT_EQ(curl(via + "http://127.0.0.1:" + std::to_string(origin.port) + "/a"), "origin /a");
    EXPECT_EQ(change_proxy("Sel", "REJECT"), 0);
    EXPECT_EQ(curl(via + "http://127.0.0.1:" + std::to_string(origin.port) + "/b"), "");
    EXPECT_NE(change_proxy("Sel", "nope"), 0);
    EXPECT_NE(change_proxy("Nope", "DIRECT"), 0);
    EXPECT_EQ(json::parse(L.fn<decltype(::get_proxies)>("get_proxies")())["proxies"]["Sel"]["now"], "REJECT");

    auto is_valid = L.fn<decltype(::is_config_valid)>("is_config_valid");
    EXPECT_EQ(is_valid(profile.c_str()), 0);
    EXPECT_NE(is_valid((home / "bad.yaml").c_str()), 0);
    EXPECT_NE(std::string(L.fn<decltype(::get_last_error)>("get_last_error")()).find("rules[0]"), std::string::npos);
    EXPECT_NE(is_valid((home / "missing.yaml").c_str()), 0);

    auto change = L.fn<decltype(::change_config_field)>("change_config_field");
    int http = free_port();
    EXPECT_EQ(change(("{\"port\":" + std::to_string(http) + "}").c_str()), 0);
    EXPECT_EQ(json::parse(L.fn<decltype(::get_configs)>("get_configs")())["port"], http);
    EXPECT_EQ(change("{\"mode\":\"Global\"}"), 0);
    EXPECT_EQ(json::parse(L.fn<decltype(::get_configs)>("get_configs")())["mode"], "global");
    EXPECT_EQ(change("{\"mixed-port\":0}"), 0);
    EXPECT_EQ(json::parse(L.fn<decltype(::get_configs)>("get_configs")())["mixed-port"], 0);
    EXPECT_NE(change("not json"), 0);
    EXPECT_NE(change("{\"mode\":\"sideways\"}"), 0);

    auto traffic = json::parse(L.fn<decltype(::get_traffic)>("get_traffic")());
    EXPECT_TRUE(traffic["Up"].is_number());
    EXPECT_TRUE(traffic["Down"].is_number());

    // Latency: one message per test, on the port given.
    auto test_delay = L.fn<decltype(::async_test_delay)>("async_test_delay");
    auto url = "http://127.0.0.1:" + std::to_string(origin.port) + "/probe";
    test_delay("DIRECT", url.c_str(), 5000, 41);
    test_delay("no such proxy", url.c_str(), 5000, 42);
    test_delay("REJECT", url.c_str(), 5000, 43);
    // Takes the connection and never answers.
    LoopbackServer mute([](int c, const std::atomic<bool> &stop) {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(c);
    });
    auto quiet = "http://127.0.0.1:" + std::to_string(mute.port) + "/";
    test_delay("DIRECT", quiet.c_str(), 300, 44);
    auto msgs = inbox.wait(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrong extra message
    ASSERT_EQ(inbox.wait(4).size(), 4u);
    std::map<long long, int> delay;
    for (auto &[port, text] : msgs) delay[port] = json::parse(text)["delay"].get<int>();
    EXPECT_GT(delay[41], 0);
    EXPECT_EQ(delay[42], -1);
    EXPECT_EQ(delay[43], -1);
    EXPECT_EQ(delay[44], -2);  // a timeout, told apart as the controller's 504 is
}

// Returned strings live in per-thread buffers: 100 000 calls leave memory where it was.
TEST(Exports, MemoryStaysFlatOverManyCalls) {
    auto &L = lib();
    ASSERT_NE(L.h, nullptr);
    auto get_proxies = L.fn<decltype(::get_proxies)>("get_proxies");
    auto get_configs = L.fn<decltype(::get_configs)>("get_configs");
    auto get_traffic = L.fn<decltype(::get_traffic)>("get_traffic");
    // A profile with some groups, so get_proxies returns a text of real size.
    auto home = temp_dir("exports-mem");
    std::string yaml = "proxies:\n";
    for (int i = 0; i < 30; ++i)
        yaml += "  - {name: p" + std::to_string(i) +
                ", type: socks5, server: 127.0.0.1, port: " + std::to_string(1000 + i) + "}\n";
    yaml += "proxy-groups: [{name: Sel, type: select, proxies: [p0, p1, p2, DIRECT]}]\nrules: [\"MATCH,Sel\"]\n";
    write_file(home / "mem.yaml", yaml);
    L.fn<decltype(::set_home_dir)>("set_home_dir")(home.c_str());
    L.fn<decltype(::set_config)>("set_config")((home / "mem.yaml").c_str());
    ASSERT_EQ(L.fn<decltype(::parse_options)>("parse_options")(), 0);
    ASSERT_GT(std::strlen(get_proxies()), 2000u);
    for (int i = 0; i < 1000; ++i) get_proxies(), get_configs(), get_traffic();
    long before = rss_kb();
    std::size_t total = 0;
    for (int i = 0; i < 100000; ++i) {
        total += std::strlen(get_proxies()) + std::strlen(get_configs()) + std::strlen(get_traffic());
    }
    long after = rss_kb();
    EXPECT_GT(total, 0u);
    EXPECT_LT(after - before, 2048) << "RSS grew from " << before << " to " << after << " KiB";
}
