// C face of the engine for the desktop client. Returned strings live in thread-local buffers,
// valid until the next call of the same export on the same thread.
#include "clash/clash.h"

#include "engine/engine.hpp"
#include "engine/json_text.hpp"
#include "net/upath.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

namespace {
namespace asio = clash::asio;
using clash::global_engine;
using json = nlohmann::json;

thread_local std::string g_traffic, g_configs, g_proxies, g_secret, g_error, g_load;

// What the last parse_options or is_config_valid made of its profile, on any thread.
std::mutex g_load_mu;
json g_load_result = json{{"ok", false}, {"skipped", 0}, {"skippedLines", json::array()}, {"error", ""}};

void record_load(const clash::Profile *p, const std::string &error) {
    json j{{"ok", p != nullptr}, {"skipped", p ? p->skipped.size() : 0}, {"error", error}};
    json lines = json::array();
    if (p)
        for (auto &s : p->skipped) lines.push_back(s);
    j["skippedLines"] = std::move(lines);
    std::lock_guard lk(g_load_mu);
    g_load_result = std::move(j);
}

// Moving the new value into the slot may free or overwrite the old buffer, which is why an earlier
// pointer from the same slot must not be used again.
char *hold(std::string &slot, std::string value) {
    slot = std::move(value);
    return slot.data();
}

// Returns void so that callers can write `return fail(...), 1`, where the comma operator stores
// the message and yields 1. Successful calls do not clear the message, so it means something only
// after a reported failure.
void fail(std::string why) { g_error = std::move(why); }

// Guards g_bridge and g_have_bridge together.
std::mutex g_bridge_mu;
clash_host_bridge g_bridge{};
bool g_have_bridge = false;
std::atomic<bool> g_controller_set{false};

// Copies the bridge under the lock but calls post after releasing it, so a host callback that
// re-enters init_native_api_bridge does not deadlock on the non-recursive mutex. The text pointer
// lasts only for the duration of the call, as callers pass temporaries.
void post_to_host(std::int64_t port, const std::string &text) {
    clash_host_bridge b;
    {
        std::lock_guard lk(g_bridge_mu);
        if (!g_have_bridge || !g_bridge.post) return;
        b = g_bridge;
    }
    b.post(b.context, port, text.c_str());
}

// Building a std::string from a null pointer is undefined, so null becomes an empty string.
std::string arg(const char *s) { return s ? std::string(s) : std::string(); }

}  // namespace

extern "C" {

int64_t set_home_dir(const char *dir) {
    try {
        if (!dir || !*dir) return fail("empty home directory"), 1;
        std::error_code ec;
        std::filesystem::create_directories(clash::u8path(dir), ec);
        global_engine().set_home(dir);
        return 0;
    } catch (const std::exception &e) { return fail(e.what()), 1; }
}

int64_t clash_init(const char *home_dir) {
    if (home_dir && *home_dir) return set_home_dir(home_dir);
    try {
        global_engine();
        return 0;
    } catch (const std::exception &e) { return fail(e.what()), 1; }
}

int64_t set_config(const char *profile_path) {
    try {
        if (!profile_path || !*profile_path) return fail("empty profile path"), 1;
        global_engine().set_profile_path(profile_path);
        return 0;
    } catch (const std::exception &e) { return fail(e.what()), 1; }
}

int64_t set_ext_controller(uint64_t port) {
    try {
        if (port > 65535) return fail("not a port"), 1;
        auto err = global_engine().start_controller("127.0.0.1", static_cast<std::uint16_t>(port), {});
        if (!err.empty()) return fail(err), 1;
        g_controller_set = true;
        return 0;
    } catch (const std::exception &e) { return fail(e.what()), 1; }
}

uint8_t parse_options(void) {
    try {
        auto &e = global_engine();
        auto p = e.read_profile(e.profile_path());
        record_load(p.get(), "");
        e.apply(p, true);
        if (!g_controller_set && !p->general.external_controller.empty()) {
            // The profile's controller, still loopback only.
            auto ec = p->general.external_controller;
            auto colon = ec.rfind(':');
            int port = colon == std::string::npos ? 0 : std::atoi(ec.c_str() + colon + 1);
            auto host = colon == std::string::npos ? std::string() : ec.substr(0, colon);
            if (port > 0 && port < 65536) {
                auto err = e.start_controller(host, static_cast<std::uint16_t>(port), p->general.secret);
                if (!err.empty()) clash::log_error(err);
            }
        }
        return 0;
    } catch (const std::exception &e) {
        fail(e.what());
        record_load(nullptr, e.what());
        clash::log_error(std::string("profile: ") + e.what());
        return 1;
    }
}

void init_native_api_bridge(void *bridge) {
    std::lock_guard lk(g_bridge_mu);
    // The struct is copied, so the caller may release its own, but whatever post and context refer
    // to must stay usable. Passing null makes post_to_host drop messages.
    if (bridge) g_bridge = *static_cast<clash_host_bridge *>(bridge);
    g_have_bridge = bridge != nullptr;
}

char *get_traffic(void) {
    auto r = global_engine().rate();
    return hold(g_traffic, "{\"Up\":" + std::to_string(r.up) + ",\"Down\":" + std::to_string(r.down) + "}");
}

char *get_configs(void) {
    try {
        return hold(g_configs, clash::json_text(global_engine().configs()));
    } catch (const std::exception &e) {
        fail(e.what());
        // The caller still gets parseable JSON, so the failure shows only through get_last_error.
        return hold(g_configs, "{}");
    }
}

char *get_proxies(void) {
    try {
        return hold(g_proxies, clash::json_text(global_engine().proxies()));
    } catch (const std::exception &e) {
        fail(e.what());
        return hold(g_proxies, "{\"proxies\":{}}");
    }
}

int32_t change_config_field(const char *text) {
    try {
        auto body = json::parse(arg(text));
        if (!body.is_object() || body.empty()) return fail("expected a JSON object with one setting"), 1;
        global_engine().patch(body);
        return 0;
    } catch (const std::exception &e) { return fail(e.what()), 1; }
}

int32_t change_proxy(const char *group, const char *member) {
    try {
        auto r = global_engine().select(arg(group), arg(member));
        if (r == clash::Engine::SelectResult::Ok) return 0;
        fail(r == clash::Engine::SelectResult::NoGroup       ? "no such group"
             : r == clash::Engine::SelectResult::NotSelector ? "not a selector"
                                                             : "no such member in the group");
        return 1;
    } catch (const std::exception &e) { return fail(e.what()), 1; }
}

int64_t is_config_valid(const char *profile_path) {
    try {
        auto p = global_engine().read_profile(arg(profile_path));
        record_load(p.get(), "");
        return 0;
    } catch (const std::exception &e) {
        record_load(nullptr, e.what());
        return fail(e.what()), 1;
    }
}

void async_test_delay(const char *name, const char *url, int32_t timeout_ms, int32_t port) {
    long long p = port;
    try {
        // The port is captured by value because the callback can outlive this call; the host uses
        // it to receive the reply.
        bool found = global_engine().test_delay(arg(name), arg(url), static_cast<int>(timeout_ms), [p](int d) {
            // -1 a failure, -2 a timeout, as the controller's 503 and 504.
            post_to_host(p, "{\"delay\":" + std::to_string(d) + "}");
        });
        if (!found) {
            // Answer from an engine thread, as for a real test.
            asio::post(global_engine().io(), [p] { post_to_host(p, "{\"delay\":-1}"); });
        }
    } catch (const std::exception &e) {
        fail(e.what());
        // The return type is void, so an exception is also answered with a delay of -1, keeping
        // the host from waiting on its port.
        asio::post(global_engine().io(), [p] { post_to_host(p, "{\"delay\":-1}"); });
    }
}

char *get_controller_secret(void) { return hold(g_secret, global_engine().controller_secret()); }

char *get_last_error(void) { return g_error.data(); }

char *get_load_result(void) {
    std::lock_guard lk(g_load_mu);
    return hold(g_load, clash::json_text(g_load_result));
}
}
