#pragma once
// Answers kept for as long as their TTLs allow, least recently used first out when full.
// Thread-safe; the clock is passed in so expiry can be tested without waiting.

#include "dns/wire.hpp"
#include "net/asio.hpp"

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace clash::dns {

class Cache {
public:
    using Clock = std::chrono::steady_clock;
    explicit Cache(std::size_t capacity = 4096) : capacity_(capacity) {}

    // The answer with its TTLs counted down by the time it has spent here; nullopt when absent or
    // expired (an expired entry is dropped).
    std::optional<Message> get(std::string_view name, std::uint16_t type, Clock::time_point now);
    // Only the A and AAAA addresses of a live answer: the hot path of routing and dialing, without
    // copying the whole message.
    std::optional<std::vector<asio::ip::address>> addresses(std::string_view name, std::uint16_t type,
                                                            Clock::time_point now);
    // Keeps `m` for its lifetime (cache_ttl): not at all when that is zero.
    void put(std::string_view name, std::uint16_t type, const Message &m, Clock::time_point now);
    std::size_t size() const;
    static std::vector<asio::ip::address> addresses_in(const Message &m);

    // How long an answer may be kept: the smallest TTL of its answers; for an answer without any
    // (NXDOMAIN, no data) the SOA's negative TTL (RFC 2308), else `kNegativeTtl`. Zero for failures.
    static std::uint32_t cache_ttl(const Message &m);
    static constexpr std::uint32_t kNegativeTtl = 30;
    static constexpr std::uint32_t kMaxTtl = 7 * 24 * 3600;

private:
    struct Entry {
        std::string key;
        Message msg;
        std::vector<asio::ip::address> addrs;
        Clock::time_point stored, expires;
    };
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<Entry> lru_;  // front = most recent
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace clash::dns
