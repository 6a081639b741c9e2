// Engine state: profiles, settings, groups, delay tests, statistics, rule providers.
#include "engine/engine.hpp"
#include "dns/resolver.hpp"
#include "engine/json_text.hpp"
#include "engine/relay_buffer.hpp"
#include "net/cpus.hpp"
#include "rules/rule_text.hpp"
#include "net/ip_literal.hpp"
#include "net/upath.hpp"
#include "rules/process.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <set>
#include <sstream>

namespace clash {
using json = nlohmann::json;
namespace fs = std::filesystem;

struct Engine::State {
    std::shared_ptr<Profile> profile;
    General general;
    std::shared_ptr<const rules::RuleEngine> rules;
    std::map<std::string, rules::RuleSet> sets;
    std::uint64_t generation = 0;
    std::shared_ptr<dns::Resolver> resolver;
    // Hosts of proxy servers: proxy-server-nameserver resolves these.
    std::shared_ptr<const std::set<std::string>> proxy_hosts = std::make_shared<std::set<std::string>>();
};

struct Engine::Refresh {
    explicit Refresh(asio::io_context &io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;
    // Both only on `strand`.
    std::vector<std::shared_ptr<asio::steady_timer>> timers;
    bool cancelled = false;
};

namespace {

std::string uuid() {
    // Connection ids only need to be unique and unguessable enough for a local list.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t a = rng(), b = rng();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-a%03x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>((b >> 48) & 0xfff), static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return buf;
}

std::int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Engine::Engine() {
    work_.emplace(io_.get_executor());
    const unsigned n = std::clamp(net::usable_cpus(), 1u, 4u);
    for (unsigned i = 0; i < std::min(n, 2u); ++i) threads_.emplace_back([this] { io_.run(); });
    for (unsigned i = 0; i < n; ++i) {
        workers_.push_back(std::make_unique<asio::io_context>(1));
        worker_work_.push_back(asio::make_work_guard(*workers_.back()));
    }
    for (auto &w : workers_) threads_.emplace_back([ctx = w.get()] { ctx->run(); });
    geoip_ = rules::open_geoip("Country.mmdb");
    auto st = std::make_shared<State>();
    st->profile = std::make_shared<Profile>();
    st->profile->by_name["DIRECT"] = make_direct();
    st->profile->by_name["REJECT"] = make_reject();
    GroupOptions g;
    g.name = "GLOBAL";
    g.type = "select";
    g.members = {st->profile->by_name["DIRECT"], st->profile->by_name["REJECT"]};
    auto global = make_group(std::move(g));
    st->profile->by_name["GLOBAL"] = global;
    st->profile->groups.push_back(global);
    st->rules = std::make_shared<rules::RuleEngine>(std::vector<rules::Rule>{}, std::map<std::string, rules::RuleSet>{},
                                                    geoip_);
    st->resolver = dns::Resolver::create(dns::Config{}, geoip_);
    state_ = st;
    ticker_ = std::make_unique<asio::steady_timer>(io_);
    tick();
}

Engine::~Engine() { stop(); }

void Engine::stop() {
    std::map<std::string, std::shared_ptr<Listener>> ls;
    {
        std::lock_guard lk(mu_);
        ls.swap(listeners_);
        ++generation_;
        cancel_refresh(std::exchange(refresh_, nullptr));
    }
    stop_controller();
    close_listeners(ls);
    close_all_connections();
    work_.reset();
    // Lookups still running hand their result to the workers, so they end first.
    if (lookup_) lookup_->stop();
    worker_work_.clear();
    io_.stop();
    for (auto &w : workers_) w->stop();
    bool on_engine_thread = false;
    for (auto &t : threads_) {
        if (t.get_id() == std::this_thread::get_id()) on_engine_thread = true;
        else if (t.joinable()) t.join();
    }
    threads_.clear();
    if (on_engine_thread) return;
    // Aborted operations still queued (an accept into a socket of another worker, say) would
    // otherwise be destroyed by their context's destructor after that other context is gone.
    for (auto &w : workers_) {
        w->restart();
        w->poll();
    }
    io_.restart();
    io_.poll();
}

rules::ProcessLookup &Engine::process_lookup() {
    // Its threads start with the first PROCESS rule that needs an owner.
    std::call_once(lookup_once_, [this] { lookup_ = std::make_unique<rules::ProcessLookup>(); });
    return *lookup_;
}

asio::io_context &Engine::next_worker() {
    return *workers_[next_worker_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
}

void Engine::tick() {
    auto up = total_up_.load(), down = total_down_.load();
    rate_up_ = up - last_up_;
    rate_down_ = down - last_down_;
    last_up_ = up;
    last_down_ = down;
    ticker_->expires_after(std::chrono::seconds(1));
    ticker_->async_wait([this](error_code ec) {
        if (!ec) tick();
    });
}

void Engine::set_home(std::string dir) {
    {
        std::lock_guard lk(mu_);
        home_ = std::move(dir);
    }
    geoip_ = rules::open_geoip(path_utf8(u8path(home()) / "Country.mmdb"));
}
std::string Engine::home() const {
    std::lock_guard lk(mu_);
    return home_;
}
void Engine::set_profile_path(std::string path) {
    std::lock_guard lk(mu_);
    profile_path_ = std::move(path);
}
std::string Engine::profile_path() const {
    std::lock_guard lk(mu_);
    return profile_path_;
}

std::shared_ptr<const Engine::State> Engine::state() const {
    std::lock_guard lk(mu_);
    return state_;
}

bool Engine::has_profile() const { return state()->generation != 0; }
std::shared_ptr<Profile> Engine::running_profile() const { return state()->profile; }
std::uint64_t Engine::running_generation() const { return state()->generation; }

std::shared_ptr<Profile> Engine::read_profile(const std::string &path) const {
    return load_profile_file(path, home(), history_);
}
std::shared_ptr<Profile> Engine::read_profile_text(const std::string &yaml) const {
    return parse_profile(yaml, home(), history_);
}

void Engine::apply(std::shared_ptr<Profile> p, bool force) {
    auto st = std::make_shared<State>();
    st->profile = p;
    st->sets = p->provider_sets;
    // An http provider not fetched yet matches nothing until its content arrives.
    for (auto &d : p->providers) st->sets.try_emplace(d.name, rules::RuleSet{d.behavior, {}});
    st->rules = std::make_shared<rules::RuleEngine>(p->rules, st->sets, geoip_, p->rule_sources);
    st->resolver = dns::Resolver::create(p->dns, geoip_);
    {
        auto hosts = std::make_shared<std::set<std::string>>();
        for (auto &[_, o] : p->by_name)
            if (auto pa = std::dynamic_pointer_cast<ProxyAdapter>(o)) hosts->insert(dns::canonical_name(pa->server()));
        st->proxy_hosts = hosts;
    }
    bool listeners;
    std::shared_ptr<const State> old;
    {
        std::lock_guard lk(mu_);
        old = state_;
        listeners = force || old->generation == 0;
        st->general = p->general;
        if (!listeners) {
            // Clash keeps listeners unless forced; ports report what is open.
            auto &g = st->general;
            const auto &o = old->general;
            g.port = o.port, g.socks_port = o.socks_port, g.mixed_port = o.mixed_port;
            g.redir_port = o.redir_port, g.tproxy_port = o.tproxy_port;
            g.allow_lan = o.allow_lan, g.bind_address = o.bind_address;
        }
        st->generation = ++generation_;
        state_ = st;
        cancel_refresh(std::exchange(refresh_, std::make_shared<Refresh>(io_)));
    }
    // Keep what the user picked in groups of the same name.
    for (auto &g : p->groups) {
        auto it = old->profile->by_name.find(g->name());
        if (it == old->profile->by_name.end()) continue;
        if (auto og = std::dynamic_pointer_cast<Group>(it->second);
            og && og->type() == "Selector" && g->type() == "Selector")
            g->select(og->now());
    }
    logger().set_level(log_level_from(st->general.log_level));
    for (auto &n : p->notes) log_warn(n);
    if (listeners) apply_listeners(st->general);
    log_info("profile loaded: " + std::to_string(p->order.size()) + " proxies and groups, " +
             std::to_string(p->rules.size()) + " rules, mode " + st->general.mode);
    start_health_checks(p, st->generation);
    start_provider_health_checks(p, st->generation);
    fetch_providers(p, st->generation);
    fetch_proxy_providers(p, st->generation);
}

void Engine::apply_listeners(const General &g) {
    for (auto [key, port] :
         {std::pair<const char *, int>{"port", g.port}, {"socks-port", g.socks_port}, {"mixed-port", g.mixed_port}}) {
        auto err = open_listener(key, port, g);
        if (!err.empty()) log_error(std::string("listener ") + key + ": " + err);
    }
    if (g.redir_port || g.tproxy_port) log_warn("redir-port and tproxy-port are not served by this core");
}

// ---------------------------------------------------------------- settings

json Engine::configs() const {
    auto st = state();
    const auto &g = st->general;
    return json{{"port", listener_port("port")},
                {"socks-port", listener_port("socks-port")},
                {"redir-port", 0},
                {"tproxy-port", 0},
                {"mixed-port", listener_port("mixed-port")},
                {"authentication", g.authentication},
                {"allow-lan", g.allow_lan},
                {"bind-address", g.bind_address},
                {"mode", g.mode},
                {"log-level", g.log_level},
                {"ipv6", g.ipv6}};
}

std::vector<std::string> Engine::auth_accounts() const { return state()->general.authentication; }

void Engine::patch(const json &body) {
    if (!body.is_object()) throw ConfigError("Body invalid");
    auto st = std::make_shared<State>(*state());
    auto &g = st->general;
    auto port_of = [&](const char *key) -> int {
        const auto &v = body.at(key);
        if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 65535)
            throw ConfigError(std::string(key) + ": not a port");
        return v.get<int>();
    };
    auto str_of = [&](const char *key) {
        if (!body.at(key).is_string()) throw ConfigError(std::string(key) + ": expected a string");
        return body.at(key).get<std::string>();
    };
    auto bool_of = [&](const char *key) {
        if (!body.at(key).is_boolean()) throw ConfigError(std::string(key) + ": expected true or false");
        return body.at(key).get<bool>();
    };
    // Validate everything before touching anything.
    bool rebind = false;
    if (body.contains("mode")) g.mode = parse_mode(str_of("mode"));
    if (body.contains("log-level")) g.log_level = parse_log_level(str_of("log-level"));
    if (body.contains("ipv6")) g.ipv6 = bool_of("ipv6");
    if (body.contains("allow-lan")) {
        bool v = bool_of("allow-lan");
        rebind |= v != g.allow_lan;
        g.allow_lan = v;
    }
    if (body.contains("bind-address")) {
        auto v = str_of("bind-address");
        rebind |= v != g.bind_address;
        g.bind_address = v;
    }
    if (body.contains("authentication")) {
        if (!body["authentication"].is_array()) throw ConfigError("authentication: expected a list");
        g.authentication.clear();
        for (auto &a : body["authentication"]) {
            if (!a.is_string() || a.get<std::string>().find(':') == std::string::npos)
                throw ConfigError("authentication: expected \"user:pass\" entries");
            g.authentication.push_back(a.get<std::string>());
        }
    }
    for (const char *k : {"redir-port", "tproxy-port"})
        if (body.contains(k) && port_of(k) != 0) throw ConfigError(std::string(k) + ": not served by this core");
    std::vector<std::pair<const char *, int>> ports;
    for (const char *k : {"port", "socks-port", "mixed-port"})
        if (body.contains(k)) ports.emplace_back(k, port_of(k));
    for (auto &[k, v] : ports) {
        if (std::string_view(k) == "port") g.port = v;
        else if (std::string_view(k) == "socks-port") g.socks_port = v;
        else g.mixed_port = v;
    }
    if (rebind) {
        for (const char *k : {"port", "socks-port", "mixed-port"}) {
            int cur = listener_port(k);
            bool listed =
                std::any_of(ports.begin(), ports.end(), [&](auto &p) { return std::string_view(p.first) == k; });
            if (cur && !listed) ports.emplace_back(k, cur);
        }
    }
    {
        std::lock_guard lk(mu_);
        state_ = st;
    }
    logger().set_level(log_level_from(g.log_level));
    std::string errors;
    for (auto &[k, v] : ports) {
        auto err = open_listener(k, v, g);
        if (!err.empty()) errors += (errors.empty() ? "" : "; ") + std::string(k) + ": " + err;
    }
    if (!errors.empty()) throw ConfigError(errors);
}

// ---------------------------------------------------------------- proxies

namespace {
json proxy_json(const Outbound &o, const DelayHistory &h) {
    json hist = json::array();
    for (auto &e : h.history(o.name())) hist.push_back({{"time", iso_time(e.time)}, {"delay", e.delay}});
    json j{{"name", o.name()}, {"type", std::string(o.type())}, {"udp", o.supports_udp()}, {"history", hist}};
    if (auto g = dynamic_cast<const Group *>(&o)) {
        json all = json::array();
        for (auto &m : g->members()) all.push_back(m->name());
        j["all"] = all;
        if (g->has_now()) j["now"] = g->now();
        if (!g->url.empty()) j["testUrl"] = g->url;
    }
    return j;
}
}  // namespace

json Engine::proxies() const {
    auto st = state();
    json out = json::object();
    for (auto &[name, o] : st->profile->by_name) out[name] = proxy_json(*o, *history_);
    return json{{"proxies", out}};
}

std::optional<json> Engine::proxy(const std::string &name) const {
    auto st = state();
    auto it = st->profile->by_name.find(name);
    if (it == st->profile->by_name.end()) return std::nullopt;
    return proxy_json(*it->second, *history_);
}

Engine::SelectResult Engine::select(const std::string &group, const std::string &member) {
    auto st = state();
    auto it = st->profile->by_name.find(group);
    if (it == st->profile->by_name.end()) return SelectResult::NoGroup;
    auto g = std::dynamic_pointer_cast<Group>(it->second);
    if (!g || g->type() != "Selector") return SelectResult::NotSelector;
    if (!g->select(member)) return SelectResult::NoMember;
    log_info("selected " + member + " in " + group);
    return SelectResult::Ok;
}

namespace {
// A direct dial through the profile's resolver: hosts, then the `dns:` servers or (DNS off) the
// system resolver behind a short cache pick the addresses.
task<StreamPtr> resolved_connect(asio::any_io_executor ex, std::shared_ptr<dns::Resolver> res, bool proxy_server,
                                 std::string host, std::uint16_t port, bool ipv6) {
    if (net::is_ip_literal(host)) co_return co_await direct_connect(ex, std::move(host), port, ipv6);
    auto ips = co_await res->resolve(
        host, proxy_server ? dns::Resolver::Purpose::ProxyServer : dns::Resolver::Purpose::Connect);
    co_return co_await direct_connect_to(ex, std::move(ips), std::move(host), port, ipv6);
}
}  // namespace

DialContext Engine::dial_context(asio::any_io_executor strand) const {
    auto st = state();
    DialContext ctx;
    ctx.executor = strand;
    ctx.ipv6 = st->general.ipv6;
    ctx.connect = [strand, v6 = ctx.ipv6, res = st->resolver, proxies = st->proxy_hosts](const std::string &h,
                                                                                         std::uint16_t p) {
        return resolved_connect(strand, res, proxies->count(dns::canonical_name(h)) > 0, h, p, v6);
    };
    return ctx;
}

std::shared_ptr<dns::Resolver> Engine::resolver() const { return state()->resolver; }

bool Engine::test_delay(const std::string &name, const std::string &url, int timeout_ms, std::function<void(int)> done,
                        StatusSet expected) {
    auto st = state();
    auto it = st->profile->by_name.find(name);
    if (it == st->profile->by_name.end()) return false;
    auto ctx = std::make_shared<DialContext>(dial_context(asio::make_strand(io_)));
    probe_delay(
        it->second, url, timeout_ms, ctx,
        [h = history_, name, done = std::move(done)](int d) {
            h->record(name, d);
            done(d);
        },
        std::move(expected));
    return true;
}

void Engine::start_health_checks(std::shared_ptr<Profile> p, std::uint64_t generation) {
    for (auto &g : p->groups) {
        if (g->url.empty()) continue;
        auto interval = std::chrono::seconds(g->interval > 0 ? g->interval : 300);
        auto timer = std::make_shared<asio::steady_timer>(io_);
        auto first = std::make_shared<bool>(true);
        auto loop = std::make_shared<std::function<void()>>();
        std::weak_ptr<Group> wg = g;
        *loop = [this, wg, timer, interval, generation, first, wloop = std::weak_ptr<std::function<void()>>(loop)] {
            auto live = wg.lock();
            if (!live || state()->generation != generation) return;
            bool used = steady_seconds() - live->last_used.load() < interval.count() * 2;
            if (*first || !live->lazy || used) {
                for (auto &m : live->members()) {
                    auto ctx = std::make_shared<DialContext>(dial_context(asio::make_strand(io_)));
                    probe_delay(
                        m, live->url, 5000, ctx, [h = history_, n = m->name()](int d) { h->record(n, d); },
                        live->expected);
                }
            }
            *first = false;
            timer->expires_after(interval);
            // The loop owns itself through the timer's handler until the profile changes.
            timer->async_wait([l = wloop.lock(), timer](error_code ec) {
                if (!ec && l) (*l)();
            });
        };
        asio::post(io_, [loop] { (*loop)(); });
    }
}

// ---------------------------------------------------------------- rules

namespace {
// Appends the names from `from` down to `leaf`, leaf first. pick() jumps straight to the leaf, so
// the groups between are found again: each group's current member first, the one pick() followed.
bool hops_to(const OutboundPtr &from, const OutboundPtr &leaf, std::vector<std::string> &out, int depth) {
    if (from == leaf) {
        out.push_back(from->name());
        return true;
    }
    auto g = std::dynamic_pointer_cast<Group>(from);
    if (!g || g->type() == "Relay" || depth > 64) return false;
    const std::string now = g->has_now() ? g->now() : std::string();
    for (int pass = 0; pass < 2; ++pass)
        for (const auto &m : g->members()) {
            if ((m->name() == now) != (pass == 0)) continue;
            if (hops_to(m, leaf, out, depth + 1)) {
                out.push_back(g->name());
                return true;
            }
        }
    return false;
}

// Every hop of a connection, as /connections lists them: ["s1", "Inner", "Outer"].
std::vector<std::string> hop_names(const OutboundPtr &from, const OutboundPtr &leaf) {
    std::vector<std::string> out;
    if (hops_to(from, leaf, out, 0)) return out;
    return {leaf->name(), from->name()};  // the group changed its pick meanwhile
}
}  // namespace

void Engine::schedule_refresh(std::shared_ptr<Refresh> r, std::chrono::steady_clock::duration first,
                              std::chrono::seconds every, std::function<task<void>()> job) {
    asio::dispatch(r->strand, [this, r, first, every, job = std::move(job)]() mutable {
        if (r->cancelled) return;
        auto t = std::make_shared<asio::steady_timer>(r->strand, first);
        r->timers.push_back(t);
        t->async_wait([this, r, t, every, job = std::move(job)](error_code ec) mutable {
            std::erase(r->timers, t);
            if (ec || r->cancelled) return;
            asio::co_spawn(
                asio::make_strand(io_),
                [this, r, every, job = std::move(job)]() -> task<void> {
                    co_await job();
                    if (every.count() > 0) schedule_refresh(r, every, every, std::move(job));
                },
                asio::detached);
        });
    });
}

void Engine::cancel_refresh(std::shared_ptr<Refresh> r) {
    if (!r) return;
    asio::dispatch(r->strand, [r] {
        r->cancelled = true;
        for (auto &t : r->timers) t->cancel();
    });
}

namespace {
std::string fetch_key(const ProviderDef &d) { return d.name + '\n' + d.url + '\n' + d.path; }
}  // namespace

std::optional<std::chrono::steady_clock::duration> provider_due_in(bool cached, int interval, const std::string &path) {
    if (!cached) return std::chrono::steady_clock::duration::zero();
    if (interval <= 0) return std::nullopt;
    std::error_code ec;
    auto age = std::chrono::file_clock::now() - fs::last_write_time(u8path(path), ec);
    if (ec) return std::chrono::steady_clock::duration::zero();
    auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(interval) - age);
    return std::max(left, std::chrono::steady_clock::duration::zero());
}

void Engine::fetch_providers(std::shared_ptr<Profile> p, std::uint64_t generation) {
    std::shared_ptr<Refresh> r;
    {
        std::lock_guard lk(mu_);
        if (generation != generation_) return;
        r = refresh_;
    }
    for (auto &d : p->providers) {
        if (d.type != "http") continue;
        auto first = provider_due_in(p->provider_sets.count(d.name) > 0, d.interval, d.path);
        if (!first) continue;
        schedule_refresh(r, *first, std::chrono::seconds(std::max(d.interval, 0)),
                         [this, d, generation]() -> task<void> {
                             {
                                 std::lock_guard lk(mu_);
                                 if (!rule_fetches_.insert(fetch_key(d)).second)
                                     co_return;  // its result lands here too
                             }
                             try {
                                 co_await load_rule_provider(d, generation);
                             } catch (const std::exception &e) {
                                 log_error("rule provider " + d.name + ": " + e.what() + "; the rules in use stay");
                             }
                             std::lock_guard lk(mu_);
                             rule_fetches_.erase(fetch_key(d));
                         });
    }
}

task<void> Engine::load_rule_provider(ProviderDef d, std::uint64_t generation) {
    std::string body;
    auto profile = running_profile();
    if (d.type == "inline") co_return;  // its entries are the profile's own: nothing to fetch
    if (d.type == "http") {
        auto ctx = dial_context(co_await asio::this_coro::executor);
        // `proxy:` names a proxy or group the profile checked; through it, never around it.
        OutboundPtr via = make_direct();
        if (!d.proxy.empty()) {
            auto it = profile->by_name.find(d.proxy);
            if (it == profile->by_name.end()) throw std::runtime_error("proxy '" + d.proxy + "' is gone");
            via = it->second;
        }
        body = co_await http_get(via, d.url, ctx, 64u << 20);
    } else {
        std::ifstream in(u8path(d.path), std::ios::binary);
        if (!in) throw std::runtime_error("cannot read '" + d.path + "'");
        std::ostringstream ss;
        ss << in.rdbuf();
        body = ss.str();
    }
    auto set = rules::parse_rule_set(body, d.behavior);
    for (std::size_t i = 0; i < set.rejected.size(); ++i)
        log_warn("rule provider " + d.name + ": entry '" + set.rejected[i] +
                 "' skipped: " + (i < set.rejected_why.size() ? set.rejected_why[i] : std::string("unreadable")));
    // GEOSITE entries whose category the profile did not load match nothing: say so.
    if (set.behavior == rules::Behavior::Classical)
        for (auto &e : set.entries)
            if (e.size() > 8 && rules::detail::upper_ascii(e.substr(0, 8)) == "GEOSITE,") {
                auto cat =
                    rules::detail::lower_ascii(rules::detail::trim(std::string_view(e).substr(8, e.find(',', 8) - 8)));
                if (!profile->rule_sources || !profile->rule_sources->geosite.count(cat))
                    log_warn("rule provider " + d.name + ": entry '" + e + "' skipped: geosite category '" + cat +
                             "' not loaded");
            }
    if (d.type == "http") {
        std::error_code ec;
        fs::create_directories(u8path(d.path).parent_path(), ec);
        std::ofstream(u8path(d.path), std::ios::binary | std::ios::trunc) << body;
    }
    rebuild_rules(generation, d, std::move(set));
    log_info("rule provider " + d.name + " updated");
}

bool Engine::update_rule_provider(const std::string &name, std::function<void(std::string)> done) {
    auto st = state();
    const auto &defs = st->profile->providers;
    auto it = std::find_if(defs.begin(), defs.end(), [&](const ProviderDef &d) { return d.name == name; });
    if (it == defs.end()) return false;
    asio::co_spawn(
        asio::make_strand(io_),
        [this, d = *it, generation = st->generation, done]() -> task<void> {
            std::string error;
            try {
                co_await load_rule_provider(d, generation);
            } catch (const std::exception &e) {
                error = e.what();
                log_error("rule provider " + d.name + ": " + error);
            }
            done(error);
        },
        asio::detached);
    return true;
}

json Engine::rule_providers() const {
    auto st = state();
    json out = json::object();
    for (const auto &d : st->profile->providers) {
        auto set = st->sets.find(d.name);
        std::error_code ec;
        auto stamp = fs::last_write_time(u8path(d.path), ec);
        // Never fetched: Go's zero time, which dashboards already read as "not yet".
        std::string updated = ec ? "0001-01-01T00:00:00Z"
                                 : iso_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                       std::chrono::system_clock::now() + (stamp - fs::file_time_type::clock::now())));
        out[d.name] = {{"name", d.name},
                       {"type", "Rule"},
                       {"vehicleType", d.type == "http" ? "HTTP" : "File"},
                       {"behavior", d.behavior == rules::Behavior::Domain   ? "Domain"
                                    : d.behavior == rules::Behavior::IpCidr ? "IPCIDR"
                                                                            : "Classical"},
                       {"ruleCount", set == st->sets.end() ? 0 : set->second.entries.size()},
                       {"updatedAt", updated}};
    }
    return out;
}

void Engine::rebuild_rules(std::uint64_t generation, const ProviderDef &d, rules::RuleSet set) {
    std::lock_guard lk(mu_);
    // A profile applied since then takes the content when it has the same provider.
    if (state_->generation != generation &&
        std::none_of(state_->profile->providers.begin(), state_->profile->providers.end(), [&](const ProviderDef &o) {
            return fetch_key(o) == fetch_key(d) && o.type == d.type && o.behavior == d.behavior;
        }))
        return;
    auto st = std::make_shared<State>(*state_);
    st->sets[d.name] = std::move(set);
    st->rules = std::make_shared<rules::RuleEngine>(st->profile->rules, st->sets, geoip_, st->profile->rule_sources);
    state_ = st;
}

namespace {
json rule_json(const rules::Rule &r) {
    return {{"type", std::string(rules::type_name(r.type))}, {"payload", r.payload}, {"proxy", r.policy}};
}
}  // namespace

json Engine::rules() const {
    auto st = state();
    json arr = json::array();
    for (auto &r : st->rules->rules()) arr.push_back(rule_json(r));
    return json{{"rules", arr}};
}

std::function<std::string()> Engine::rules_text(std::size_t per_slice) const {
    std::shared_ptr<const rules::RuleEngine> set = state()->rules;
    std::size_t next = 0;
    bool done = false;
    return [set, next, done, per_slice = std::max<std::size_t>(per_slice, 1)]() mutable {
        std::string out;
        if (done) return out;
        const auto &all = set->rules();
        if (next == 0) out = "{\"rules\":[";
        for (const std::size_t end = std::min(all.size(), next + per_slice); next < end; ++next) {
            if (next) out += ',';
            out += json_text(rule_json(all[next]));
        }
        if (next == all.size()) {
            out += "]}";
            done = true;
        }
        return out;
    };
}

task<Engine::Route> Engine::route(Metadata &md) {
    auto st = state();
    auto &by = st->profile->by_name;
    Route r;
    if (st->general.mode == "direct") {
        r.out = by.at("DIRECT");
    } else if (st->general.mode == "global") {
        r.out = by.at("GLOBAL");
    } else {
        // A fake address stands for the domain it was handed out for.
        if (auto *fake = st->resolver->fake_ip(); fake && md.host.empty() && md.has_ip()) {
            if (auto domain = fake->domain_of(md.dst_ip)) {
                md.host = *domain;
                md.dst_ip = asio::ip::address();
            }
        }
        bool ip_done = md.host.empty(), proc_done = false;
        for (int round = 0; round < 3; ++round) {
            auto m = st->rules->match(md, ip_done, proc_done);
            if (m.need_ip && !ip_done) {
                ip_done = true;
                try {
                    for (auto &ip : co_await st->resolver->resolve(md.host)) {
                        if (ip.is_v6() && !st->general.ipv6) continue;
                        md.dst_ip = ip;
                        break;
                    }
                } catch (const std::exception &e) {
                    // IP rules then see no address and fall through to the rules after them.
                    log_warn("[DNS] resolve " + md.host + " failed: " + e.what());
                }
                continue;
            }
            if (m.need_process && !proc_done) {
                proc_done = true;
                auto owner = co_await process_lookup().async_find(asio::ip::tcp::endpoint(md.in_ip, md.in_port),
                                                                  asio::ip::tcp::endpoint(md.src_ip, md.src_port),
                                                                  asio::use_awaitable);
                md.process = std::move(owner.name);
                md.process_path = std::move(owner.path);
                continue;
            }
            if (m.index != rules::MatchResult::npos) {
                const auto &rule = st->rules->rules()[m.index];
                r.rule = std::string(rules::type_name(rule.type));
                r.payload = rule.payload;
                auto it = by.find(m.decided ? m.decided->policy : rule.policy);
                r.out = it == by.end() ? by.at("DIRECT") : it->second;
            }
            break;
        }
        if (!r.out) r.out = by.at("DIRECT");
    }
    r.chains = {r.out->name()};
    if (auto g = std::dynamic_pointer_cast<Group>(r.out)) {
        g->touch();
        // pick() already resolves nested groups to a leaf.
        if (auto next = g->pick(md); next && next != r.out) {
            r.leaf = next;
            r.chains = hop_names(r.out, next);
        }
    }
    co_return r;
}

// ---------------------------------------------------------------- connections

std::shared_ptr<Connection> Engine::track(const Metadata &md, const Route &r, asio::any_io_executor strand) {
    auto c = std::make_shared<Connection>();
    c->id = uuid();
    c->md = md;
    c->chains = r.chains;
    c->rule = r.rule.empty() ? (state()->general.mode == "rule" ? "Match" : "") : r.rule;
    c->rule_payload = r.payload;
    c->start = std::chrono::system_clock::now();
    c->strand = strand;
    std::lock_guard lk(mu_);
    conns_[c->id] = c;
    conn_peak_ = std::max(conn_peak_, conns_.size());
    return c;
}

void Engine::untrack(const std::string &id) {
    std::lock_guard lk(mu_);
    conns_.erase(id);
    if (!trim_pending_ && conn_peak_ >= kTrimPeak && conns_.size() <= conn_peak_ / 8) {
        trim_pending_ = true;
        asio::post(io_, [this] { schedule_trim(); });
    }
}

// After a burst the freed coroutine frames, stream states and relay buffers sit in glibc's thread
// arenas and the buffer pools. Once the connections have fallen to an eighth of their peak and
// stopped falling for a second, the workers drop their spare buffers and the pages go back.
void Engine::schedule_trim() {
    std::size_t seen;
    {
        std::lock_guard lk(mu_);
        seen = conns_.size();
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(1));
    timer->async_wait([this, timer, seen](error_code ec) {
        if (ec) return;
        {
            std::lock_guard lk(mu_);
            if (conns_.size() > conn_peak_ / 8) {  // the load came back
                trim_pending_ = false;
                return;
            }
            if (conns_.size() < seen) {  // still draining
                asio::post(io_, [this] { schedule_trim(); });
                return;
            }
            trim_pending_ = false;
            conn_peak_ = conns_.size();
        }
        auto left = std::make_shared<std::atomic<std::size_t>>(workers_.size());
        for (auto &w : workers_)
            asio::post(*w, [left] {
                drop_pooled_buffers();
                if (left->fetch_sub(1) == 1) give_back_memory();
            });
    });
}

json Engine::connections() const {
    json arr = json::array();
    std::lock_guard lk(mu_);
    for (auto &[id, c] : conns_) {
        const auto &md = c->md;
        arr.push_back({{"id", id},
                       {"metadata",
                        {{"network", md.network == Network::Udp ? "udp" : "tcp"},
                         {"type", md.inbound == "socks"  ? "Socks5"
                                  : md.inbound == "http" ? "HTTP"
                                                         : "Mixed"},
                         {"sourceIP", md.src_ip.to_string()},
                         {"destinationIP", md.has_ip() ? md.dst_ip.to_string() : ""},
                         {"sourcePort", std::to_string(md.src_port)},
                         {"destinationPort", std::to_string(md.dst_port)},
                         {"host", md.host},
                         {"process", md.process},
                         {"processPath", md.process_path}}},
                       {"upload", c->up.load()},
                       {"download", c->down.load()},
                       {"start", iso_time(c->start)},
                       {"chains", c->chains},
                       {"rule", c->rule},
                       {"rulePayload", c->rule_payload}});
    }
    return json{{"downloadTotal", total_down_.load()}, {"uploadTotal", total_up_.load()}, {"connections", arr}};
}

void Engine::close_connection(const std::string &id) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lk(mu_);
        auto it = conns_.find(id);
        if (it == conns_.end()) return;
        c = it->second;
    }
    asio::post(c->strand, [c] {
        if (c->closer) c->closer();
    });
}

void Engine::close_all_connections() {
    std::vector<std::string> ids;
    {
        std::lock_guard lk(mu_);
        for (auto &[id, _] : conns_) ids.push_back(id);
    }
    for (auto &id : ids) close_connection(id);
}

Engine &global_engine() {
    static Engine *e = new Engine();  // never destroyed: exports may run during process exit
    return *e;
}

}  // namespace clash
