#pragma once
// The engine: a control io_context (controller, delay tests, providers) and one io_context per
// worker thread for proxied connections, the active profile, listeners, statistics and the
// controller. The C exports and the controller are thin faces of it.

#include "engine/log.hpp"
#include "engine/profile.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace clash {
namespace dns {
class Resolver;
}

class Controller;
class Listener;
namespace rules {
class ProcessLookup;
}

// One proxied connection as /connections reports it.
struct Connection {
    std::string id;
    Metadata md;
    std::vector<std::string> chains;
    std::string rule, rule_payload;
    std::chrono::system_clock::time_point start;
    std::atomic<std::uint64_t> up{0}, down{0};
    // The connection's executor (one thread); `closer` is set while the relay runs and is called there.
    asio::any_io_executor strand;
    std::function<void()> closer;
};

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    asio::io_context &io() { return io_; }
    // A worker context for a new connection (round-robin). Each is run by one thread, so a
    // connection's handlers never change threads and need no strand.
    asio::io_context &next_worker();
    std::size_t worker_count() const { return workers_.size(); }
    asio::io_context &worker(std::size_t i) { return *workers_[i % workers_.size()]; }
    void set_home(std::string dir);
    std::string home() const;
    void set_profile_path(std::string path);
    std::string profile_path() const;

    // Parses a profile file without applying it; throws ConfigError.
    std::shared_ptr<Profile> read_profile(const std::string &path) const;
    std::shared_ptr<Profile> read_profile_text(const std::string &yaml) const;
    // Makes `p` the running profile. Listener settings (ports, allow-lan, bind-address,
    // authentication) are applied when `force` or when nothing ran before.
    void apply(std::shared_ptr<Profile> p, bool force);
    bool has_profile() const;

    // General settings as GET /configs reports them.
    nlohmann::json configs() const;
    // Applies a PATCH /configs body (or one change_config_field key). Throws ConfigError for a bad
    // value or a port that cannot be opened; the previous listener then keeps running.
    void patch(const nlohmann::json &body);

    // A UDP session (one outbound of one SOCKS5 association) closes after this long without
    // datagrams either way.
    std::atomic<int> udp_idle_ms{60000};
    // A relayed TCP connection closes after this long without a byte either way; once one side has
    // finished sending, after the shorter half-closed period.
    std::atomic<int> tcp_idle_ms{300000};
    std::atomic<int> tcp_half_idle_ms{60000};

    nlohmann::json proxies() const;
    std::optional<nlohmann::json> proxy(const std::string &name) const;
    enum class SelectResult { Ok, NoGroup, NotSelector, NoMember };
    SelectResult select(const std::string &group, const std::string &member);
    // Latency of proxy or group `name` (ms, or kProbeFailed / kProbeTimedOut; a status outside
    // `expected` fails); false when unknown. `done` runs once on an engine thread.
    bool test_delay(const std::string &name, const std::string &url, int timeout_ms, std::function<void(int)> done,
                    StatusSet expected = {});

    // Proxy providers of the running profile, for /providers/proxies. Each proxy a provider holds
    // is an ordinary proxy too: proxy(name) describes it, test_delay(name, ...) probes it.
    struct ProxyProviderInfo {
        std::string name;
        std::string vehicle;               // "HTTP" or "File"
        std::vector<std::string> proxies;  // in the provider's order, after its filter and override
        std::optional<std::chrono::system_clock::time_point> updated_at;  // of the content in use
    };
    std::vector<ProxyProviderInfo> proxy_providers() const;
    std::optional<ProxyProviderInfo> proxy_provider(const std::string &name) const;
    // Probes every proxy of provider `name` with its health-check url (`url` when it has none),
    // recording the delays; `done` runs once on an engine thread after the last probe. False when
    // there is no such provider or no url to probe with.
    bool health_check_provider(const std::string &name, const std::string &url, int timeout_ms,
                               std::function<void()> done);
    // Fetches (http) or rereads (file) proxy provider `name` and, when its list changed, reads the
    // profile again so the groups hold the new one; a failure keeps the list in use. `done` gets ""
    // or the error, once, on an engine thread. False when there is no such provider.
    bool update_proxy_provider(const std::string &name, std::function<void(std::string)> done);
    // The running profile's resolver (the system one behind hosts when its DNS is off).
    std::shared_ptr<dns::Resolver> resolver() const;

    nlohmann::json rules() const;
    // The same list as JSON text in slices of `per_slice` rules, one per call, "" once all are out;
    // it keeps the rules it started with, so a big list never sits in memory whole.
    std::function<std::string()> rules_text(std::size_t per_slice) const;
    // Rule providers as GET /providers/rules lists them: {"<name>": {...}}.
    nlohmann::json rule_providers() const;
    // Fetches (http) or rereads (file) rule provider `name` and swaps its rules in; `done` gets ""
    // or the error, once, on an engine thread. False when there is no such provider.
    bool update_rule_provider(const std::string &name, std::function<void(std::string)> done);
    nlohmann::json connections() const;
    void close_connection(const std::string &id);
    void close_all_connections();

    struct Rate {
        std::uint64_t up = 0, down = 0;
    };
    Rate rate() const { return {rate_up_.load(), rate_down_.load()}; }
    std::uint64_t total_up() const { return total_up_.load(); }
    std::uint64_t total_down() const { return total_down_.load(); }

    // Controller on host:port with `secret` (random when empty). Returns "" or the error.
    std::string start_controller(const std::string &host, std::uint16_t port, std::string secret);
    void stop_controller();
    std::string controller_secret() const;
    std::uint16_t controller_port() const;
    // Listener port now open for "port" | "socks-port" | "mixed-port" (0 = closed).
    int listener_port(const std::string &key) const;

    void stop();

    // ---- used by the listeners and the tunnel (engine/tunnel.cpp)
    struct Route {
        OutboundPtr out;
        // The member a group picked for this connection (null when `out` is no group): dial this,
        // not `out`, or a round-robin group advances twice and the chains name the wrong member.
        OutboundPtr leaf;
        std::string rule, payload;
        std::vector<std::string> chains;
    };
    task<Route> route(Metadata &md);
    DialContext dial_context(asio::any_io_executor strand) const;
    std::shared_ptr<Connection> track(const Metadata &md, const Route &r, asio::any_io_executor strand);
    void untrack(const std::string &id);
    void count(std::uint64_t up, std::uint64_t down) {
        if (up) total_up_.fetch_add(up, std::memory_order_relaxed);
        if (down) total_down_.fetch_add(down, std::memory_order_relaxed);
    }
    std::vector<std::string> auth_accounts() const;

private:
    friend class Listener;
    struct State;
    struct Refresh;
    std::shared_ptr<const State> state() const;
    std::shared_ptr<Profile> running_profile() const;
    std::uint64_t running_generation() const;
    std::string open_listener(const std::string &key, int port, const General &g);
    void apply_listeners(const General &g);
    static void close_listeners(std::map<std::string, std::shared_ptr<Listener>> &ls);
    void start_health_checks(std::shared_ptr<Profile> p, std::uint64_t generation);
    void fetch_providers(std::shared_ptr<Profile> p, std::uint64_t generation);
    task<void> load_rule_provider(ProviderDef d, std::uint64_t generation);
    void rebuild_rules(std::uint64_t generation, const ProviderDef &d, rules::RuleSet set);
    // engine/providers.cpp: http proxy providers fetched, then the profile read again.
    void fetch_proxy_providers(std::shared_ptr<Profile> p, std::uint64_t generation);
    task<void> refresh_proxy_provider(ProxyProviderDef d, std::uint64_t generation);
    // Runs `job` after `first`, then every `every` (once when zero), until `r` is cancelled.
    void schedule_refresh(std::shared_ptr<Refresh> r, std::chrono::steady_clock::duration first,
                          std::chrono::seconds every, std::function<task<void>()> job);
    static void cancel_refresh(std::shared_ptr<Refresh> r);
    void start_provider_health_checks(std::shared_ptr<Profile> p, std::uint64_t generation);
    void tick();
    rules::ProcessLookup &process_lookup();
    void schedule_trim();

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::unique_ptr<asio::io_context>> workers_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> worker_work_;
    std::atomic<unsigned> next_worker_{0};
    std::vector<std::thread> threads_;
    std::shared_ptr<DelayHistory> history_ = std::make_shared<DelayHistory>();
    std::shared_ptr<const rules::GeoIp> geoip_;

    mutable std::mutex mu_;
    std::string home_ = ".", profile_path_;
    std::shared_ptr<const State> state_;
    std::uint64_t generation_ = 0;
    std::map<std::string, std::shared_ptr<Listener>> listeners_;
    std::shared_ptr<Controller> controller_;
    std::map<std::string, std::shared_ptr<Connection>> conns_;
    // The running profile's provider refresh timers.
    std::shared_ptr<Refresh> refresh_;
    // Rule providers being fetched for the profile (name, url, path): a profile applied meanwhile
    // with the same provider takes that fetch's result instead of starting another.
    std::set<std::string> rule_fetches_;
    // Memory goes back once the connections fall to an eighth of a peak of at least kTrimPeak.
    static constexpr std::size_t kTrimPeak = 64;
    std::size_t conn_peak_ = 0;
    bool trim_pending_ = false;

    std::atomic<std::uint64_t> total_up_{0}, total_down_{0}, rate_up_{0}, rate_down_{0};
    std::uint64_t last_up_ = 0, last_down_ = 0;
    std::unique_ptr<asio::steady_timer> ticker_;
    std::once_flag lookup_once_;
    std::unique_ptr<rules::ProcessLookup> lookup_;
};

// How long until a provider's content, cached at `path`, is due again (zero: now); nullopt when
// cached and it has no interval.
std::optional<std::chrono::steady_clock::duration> provider_due_in(bool cached, int interval, const std::string &path);

// The engine behind the C exports (created on first use).
Engine &global_engine();

}  // namespace clash
