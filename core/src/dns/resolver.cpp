#include "dns/resolver.hpp"

#include "dns/transport.hpp"
#include "net/ip_literal.hpp"
#include "net/text.hpp"
#include "rules/rule_engine.hpp"

#include <openssl/rand.h>

#include <functional>
#include <random>

namespace clash::dns {
namespace {

std::uint16_t random_id() {
    std::uint16_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&id), sizeof id) != 1) {
        thread_local std::mt19937 rng{std::random_device{}()};
        id = static_cast<std::uint16_t>(rng());
    }
    return id;
}

std::vector<asio::ip::address> addresses_in(const Message &m) { return Cache::addresses_in(m); }

// An answer made here (hosts, AAAA with ipv6 off), in the shape a server would send.
Message made_answer(const std::string &name, std::uint16_t type, const std::vector<asio::ip::address> &ips,
                    std::uint32_t ttl) {
    Message m;
    m.qr = m.rd = m.ra = true;
    m.questions.push_back({name, type, 1});
    for (auto &ip : ips) {
        if ((type == kA) != ip.is_v4()) continue;
        Record r;
        r.name = name;
        r.type = type;
        r.ttl = ttl;
        if (ip.is_v4()) {
            auto b = ip.to_v4().to_bytes();
            r.raw.assign(b.begin(), b.end());
        } else {
            auto b = ip.to_v6().to_bytes();
            r.raw.assign(b.begin(), b.end());
        }
        r.data = ip.to_string();
        m.answers.push_back(std::move(r));
    }
    return m;
}

}  // namespace

struct Resolver::Flight {
    std::mutex mu;
    bool done = false;
    std::optional<Message> result;
    std::exception_ptr error;
    std::vector<std::function<void()>> waiters;
};

namespace {
// Completes once the flight has landed, on the waiter's own executor.
template <class Flight, class Token>
auto wait_for(std::shared_ptr<Flight> f, Token &&token) {
    return asio::async_initiate<Token, void()>(
        [f](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [h, ex] { asio::post(ex, [h] { std::move (*h)(); }); };
            std::unique_lock lk(f->mu);
            if (f->done) {
                lk.unlock();
                resume();
                return;
            }
            f->waiters.push_back(std::move(resume));
        },
        token);
}
}  // namespace

Resolver::Resolver(Private, Config cfg, std::shared_ptr<const rules::GeoIp> geoip)
    : cfg_(std::move(cfg)), geoip_(std::move(geoip)) {
    if (cfg_.fake_ip) fake_ = std::make_unique<FakeIpPool>(cfg_.fake_ip_range, &cfg_.fake_ip_filter);
    if (!cfg_.enable) return;
    default_ = make_group(cfg_.default_nameserver);
    nameserver_ = make_group(cfg_.nameserver);
    fallback_ = make_group(cfg_.fallback);
    proxy_server_ = make_group(cfg_.proxy_server_nameserver);
    make_group(cfg_.policy_servers);
}

Resolver::~Resolver() = default;

Resolver::Group Resolver::make_group(const std::vector<Server> &servers) {
    Group g;
    for (auto &s : servers) {
        auto &u = by_text_[s.text];
        if (!u) u = std::make_shared<Upstream>(s, [this](std::string host) { return bootstrap(std::move(host)); });
        g.push_back(u);
    }
    return g;
}

Resolver::Stats Resolver::stats() const {
    Stats s;
    s.cache_hits = hits_.load();
    s.cache_misses = misses_.load();
    for (auto &[_, u] : by_text_) {
        s.upstream_exchanges += u->exchanges();
        s.connections_opened += u->connections_opened();
    }
    return s;
}

bool Resolver::in_hosts(std::string_view host) const {
    return (cfg_.use_hosts || !cfg_.enable) && cfg_.has_hosts && cfg_.hosts.find(canonical_name(host));
}

task<std::vector<asio::ip::address>> Resolver::system_resolve(std::string host) {
    // A hit costs no trip to Asio's resolver thread (two thread switches per name otherwise).
    auto name = canonical_name(host);
    {
        std::lock_guard lk(system_mu_);
        if (auto it = system_.find(name); it != system_.end()) {
            if (std::chrono::steady_clock::now() < it->second.expires) {
                ++hits_;
                co_return it->second.addrs;
            }
            system_.erase(it);
        }
    }
    ++misses_;
    asio::ip::tcp::resolver r(co_await asio::this_coro::executor);
    auto res = co_await r.async_resolve(host, "", asio::use_awaitable);
    std::vector<asio::ip::address> out;
    for (auto &e : res) out.push_back(e.endpoint().address());
    if (!out.empty()) {
        std::lock_guard lk(system_mu_);
        if (system_.size() >= kSystemEntries) {
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(system_, [now](const auto &kv) { return kv.second.expires <= now; });
            if (system_.size() >= kSystemEntries) system_.clear();
        }
        system_[name] = {out, std::chrono::steady_clock::now() + kSystemTtl};
    }
    co_return out;
}

task<std::vector<asio::ip::address>> Resolver::bootstrap(std::string host) {
    auto name = canonical_name(host);
    if (auto *ips = cfg_.hosts.find(name); ips && cfg_.has_hosts) co_return *ips;
    if (default_.empty()) {
        // No default-nameserver: the system finds the servers' own hosts.
        co_return co_await system_resolve(std::move(host));
    }
    if (auto hit = bootstrap_cache_.addresses(name, kA, Cache::Clock::now())) co_return std::move(*hit);
    auto m = co_await ask(default_, name, kA);
    bootstrap_cache_.put(name, kA, m, Cache::Clock::now());
    co_return addresses_in(m);
}

task<std::vector<asio::ip::address>> Resolver::resolve(std::string host, Purpose purpose) {
    if (auto ip = net::parse_ip(host)) co_return std::vector<asio::ip::address>{*ip};
    auto name = canonical_name(host);
    if (in_hosts(name)) co_return *cfg_.hosts.find(name);
    if (!cfg_.enable) co_return co_await system_resolve(std::move(host));
    // Cache hits answer here, without a lookup coroutine or a copy of the message.
    {
        const auto now = Cache::Clock::now();
        auto &cache = cache_for(purpose);
        auto v4 = cache.addresses(name, kA, now);
        if (v4 && !cfg_.ipv6) {
            ++hits_;
            co_return std::move(*v4);
        }
        if (v4) {
            if (auto v6 = cache.addresses(name, kAAAA, now)) {
                hits_ += 2;
                v4->insert(v4->end(), v6->begin(), v6->end());
                co_return std::move(*v4);
            }
        }
    }
    std::vector<asio::ip::address> out;
    std::exception_ptr first_error;
    try {
        out = addresses_in(co_await lookup(name, kA, purpose));
    } catch (...) { first_error = std::current_exception(); }
    if (cfg_.ipv6) {
        try {
            auto v6 = addresses_in(co_await lookup(name, kAAAA, purpose));
            out.insert(out.end(), v6.begin(), v6.end());
        } catch (...) {
            if (out.empty() && first_error) std::rethrow_exception(first_error);
        }
    } else if (first_error) {
        std::rethrow_exception(first_error);
    }
    co_return out;
}

task<Message> Resolver::query(std::string name, std::uint16_t type) {
    if (!cfg_.enable) throw std::runtime_error("DNS section is disabled");
    auto canon = canonical_name(name);
    if ((type == kA || type == kAAAA) && in_hosts(canon))
        co_return made_answer(canon, type, *cfg_.hosts.find(canon), 10);
    co_return co_await lookup(canon, type, Purpose::Connect);
}

task<Message> Resolver::lookup(std::string name, std::uint16_t type, Purpose purpose) {
    if (type == kAAAA && !cfg_.ipv6) co_return made_answer(name, type, {}, 0);
    auto &cache = cache_for(purpose);
    if (auto hit = cache.get(name, type, Cache::Clock::now())) {
        ++hits_;
        co_return std::move(*hit);
    }
    ++misses_;
    const std::string key = name + "/" + std::to_string(type) + (purpose == Purpose::ProxyServer ? "/p" : "");
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
        std::lock_guard lk(flights_mu_);
        auto &f = flights_[key];
        if (!f) {
            f = std::make_shared<Flight>();
            leader = true;
        }
        flight = f;
    }
    if (!leader) {
        co_await wait_for(flight, asio::use_awaitable);
        if (flight->error) std::rethrow_exception(flight->error);
        co_return *flight->result;
    }

    std::optional<Message> result;
    std::exception_ptr error;
    try {
        const Group *group = &nameserver_;
        bool with_fallback = !fallback_.empty();
        if (purpose == Purpose::ProxyServer && !proxy_server_.empty()) {
            group = &proxy_server_;
            with_fallback = false;
        } else if (auto *servers = cfg_.policy.find(name)) {
            // Policy entries share Upstreams with the main lists by their text.
            Group g;
            for (auto &sv : *servers) g.push_back(by_text_.at(sv.text));
            result = co_await ask(g, name, type);
            with_fallback = false;
        } else if (with_fallback && cfg_.fallback_domain.find(name)) {
            group = &fallback_;
            with_fallback = false;
        }
        if (!result && !with_fallback) result = co_await ask(*group, name, type);
        if (!result) {
            // Both lists at once: the fallback's answer is ready when the nameserver's is refused.
            auto ex = co_await asio::this_coro::executor;
            auto fallback = start(ex, fallback_, name, type);
            std::optional<Message> primary;
            std::exception_ptr primary_error;
            try {
                primary = co_await ask(nameserver_, name, type);
            } catch (...) { primary_error = std::current_exception(); }
            if (primary && !wants_fallback(*primary)) {
                result = std::move(primary);
            } else {
                try {
                    result = co_await finish(fallback, name);
                } catch (...) {
                    if (!primary) std::rethrow_exception(primary_error);
                    result = std::move(primary);
                }
            }
        }
        cache.put(name, type, *result, Cache::Clock::now());
    } catch (...) { error = std::current_exception(); }
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lk(flight->mu);
        flight->done = true;
        flight->result = result;
        flight->error = error;
        waiters.swap(flight->waiters);
    }
    {
        std::lock_guard lk(flights_mu_);
        flights_.erase(key);
    }
    for (auto &w : waiters) w();
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

// As Clash decides: an answer without an address (NXDOMAIN, no data: what a poisoner may send too)
// and one whose first address the filter names both yield to the fallback's answer.
bool Resolver::wants_fallback(const Message &m) const {
    auto ips = addresses_in(m);
    if (ips.empty()) return true;
    const auto &ip = ips.front();
    for (auto &c : cfg_.fallback_ipcidr)
        if (c.contains(ip)) return true;
    if (cfg_.fallback_geoip && geoip_) {
        const auto country = geoip_->country(ip);
        if (country != "LAN" && !iequals(country, cfg_.fallback_geoip_code)) return true;
    }
    return false;
}

task<Message> Resolver::ask_one(Upstream &u, const std::string &name, std::uint16_t type) {
    const auto id = random_id();
    auto raw = co_await u.exchange(encode_query(id, name, type), kTimeout);
    auto m = parse_message(raw);
    if (m.questions.size() != 1 || canonical_name(m.questions[0].name) != name || m.questions[0].type != type)
        throw WireError("the answer is for another question");
    if (m.rcode != kNoError && m.rcode != kNxDomain) throw std::runtime_error("rcode " + std::to_string(m.rcode));
    co_return m;
}

// Every server of the group is asked at once; the first usable answer wins, as Clash does, so a
// dead server costs nothing while another one answers.
struct Resolver::Race {
    std::mutex mu;
    bool done = false;
    std::size_t pending = 0;
    std::optional<Message> win;
    std::string last = "no nameserver";
    std::vector<std::function<void()>> waiters;
};

std::shared_ptr<Resolver::Race> Resolver::start(asio::any_io_executor ex, const Group &g, const std::string &name,
                                                std::uint16_t type) {
    auto race = std::make_shared<Race>();
    race->pending = g.size();
    race->done = g.empty();
    for (auto &u : g) {
        // The racers that lose run on after the winner returns: they keep the resolver alive.
        asio::co_spawn(
            ex,
            [self = shared_from_this(), race, u, name, type]() -> task<void> {
                std::optional<Message> m;
                std::string err;
                try {
                    m = co_await self->ask_one(*u, name, type);
                } catch (const std::exception &e) { err = u->server().text + ": " + e.what(); }
                std::vector<std::function<void()>> wake;
                {
                    std::lock_guard lk(race->mu);
                    if (m && !race->win) race->win = std::move(m);
                    else if (!m) race->last = err;
                    --race->pending;
                    if (!race->done && (race->win || race->pending == 0)) {
                        race->done = true;
                        wake.swap(race->waiters);
                    }
                }
                for (auto &w : wake) w();
            },
            asio::detached);
    }
    return race;
}

task<Message> Resolver::finish(std::shared_ptr<Race> race, const std::string &name) {
    co_await wait_for(race, asio::use_awaitable);
    std::lock_guard lk(race->mu);
    if (race->win) co_return *race->win;
    throw std::runtime_error("dns lookup of " + name + " failed: " + race->last);
}

task<Message> Resolver::ask(const Group &g, const std::string &name, std::uint16_t type) {
    co_return co_await finish(start(co_await asio::this_coro::executor, g, name, type), name);
}

}  // namespace clash::dns
