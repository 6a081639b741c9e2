#pragma once
// The profile's resolver: hosts, a TTL cache, nameserver-policy, nameserver with fallback and its
// filter, proxy-server-nameserver for the hosts of proxy servers, and the fake-IP pool. With
// `enable: false` names go to the system resolver (after hosts). Lookups are coroutines on the
// caller's executor; one Resolver serves every engine thread.

#include "dns/cache.hpp"
#include "dns/config.hpp"
#include "dns/fakeip.hpp"
#include "dns/wire.hpp"
#include "net/asio.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace clash::rules {
class GeoIp;
}

namespace clash::dns {

class Upstream;

class Resolver : public std::enable_shared_from_this<Resolver> {
    struct Private {};

public:
    // Lookups still in flight hold on to the resolver, so it only lives in a shared_ptr.
    static std::shared_ptr<Resolver> create(Config cfg, std::shared_ptr<const rules::GeoIp> geoip) {
        return std::make_shared<Resolver>(Private{}, std::move(cfg), std::move(geoip));
    }
    Resolver(Private, Config cfg, std::shared_ptr<const rules::GeoIp> geoip);
    ~Resolver();
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    bool enabled() const { return cfg_.enable; }
    const Config &config() const { return cfg_; }

    enum class Purpose { Connect, ProxyServer };
    // Addresses of `host` (an IP literal stands for itself): hosts, then the cache, then the
    // servers (A, and AAAA when ipv6 is on). Empty when the name has no address; throws when no
    // server answered.
    task<std::vector<asio::ip::address>> resolve(std::string host, Purpose purpose = Purpose::Connect);
    // Whether hosts answers for this name (the engine then dials its address even with DNS off).
    bool in_hosts(std::string_view host) const;
    // With DNS off: the system resolver's addresses for `host`, in its order, kept for kSystemTtl
    // (getaddrinfo tells no TTL). Failures are not kept; they throw as the system resolver's do.
    task<std::vector<asio::ip::address>> system_resolve(std::string host);
    static constexpr std::chrono::seconds kSystemTtl{60};
    static constexpr std::size_t kSystemEntries = 1024;
    // One question as the configured servers answer it, through the cache; hosts answer A and AAAA.
    // Throws when DNS is off or no server answered.
    task<Message> query(std::string name, std::uint16_t type);

    // Null unless enhanced-mode is fake-ip.
    FakeIpPool *fake_ip() { return fake_.get(); }

    struct Stats {
        std::uint64_t cache_hits = 0, cache_misses = 0, upstream_exchanges = 0;
        std::uint64_t connections_opened = 0;  // TCP, TLS and HTTPS
    };
    Stats stats() const;
    Cache &cache() { return cache_; }

    static constexpr std::chrono::milliseconds kTimeout{5000};

private:
    using Group = std::vector<std::shared_ptr<Upstream>>;
    Group make_group(const std::vector<Server> &servers);
    task<Message> lookup(std::string name, std::uint16_t type, Purpose purpose);
    struct Race;
    std::shared_ptr<Race> start(asio::any_io_executor ex, const Group &g, const std::string &name, std::uint16_t type);
    task<Message> finish(std::shared_ptr<Race> race, const std::string &name);
    task<Message> ask(const Group &g, const std::string &name, std::uint16_t type);
    task<Message> ask_one(Upstream &u, const std::string &name, std::uint16_t type);
    bool wants_fallback(const Message &m) const;
    task<std::vector<asio::ip::address>> bootstrap(std::string host);

    Config cfg_;
    std::shared_ptr<const rules::GeoIp> geoip_;
    // The main lists' answers; proxy-server-nameserver's and default-nameserver's are kept apart,
    // so one list's answer never stands in for another's.
    Cache cache_, proxy_cache_{1024}, bootstrap_cache_{256};
    Cache &cache_for(Purpose p) { return p == Purpose::ProxyServer && !proxy_server_.empty() ? proxy_cache_ : cache_; }
    std::unique_ptr<FakeIpPool> fake_;
    std::unordered_map<std::string, std::shared_ptr<Upstream>> by_text_;  // one Upstream per entry text
    Group nameserver_, fallback_, default_, proxy_server_;
    std::atomic<std::uint64_t> hits_{0}, misses_{0};
    // Lookups of the same question already on their way: later askers wait for the first one.
    struct Flight;
    std::mutex flights_mu_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
    struct SystemAnswer {
        std::vector<asio::ip::address> addrs;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex system_mu_;
    std::unordered_map<std::string, SystemAnswer> system_;
};

}  // namespace clash::dns
