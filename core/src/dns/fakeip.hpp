#pragma once
// Fake IP: each domain gets an address of its own from a private range, and the engine maps the
// address back to the domain when a connection to it arrives (for a TUN inbound). Thread-safe.

#include "dns/config.hpp"

#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace clash::dns {

class FakeIpPool {
public:
    // The range's network address and its first host (the gateway) are never handed out, nor the
    // broadcast address. At most `max_live` domains hold an address at once (the least recently
    // used gives its address up first).
    FakeIpPool(Cidr range, const DomainTable<bool> *filter, std::size_t max_live = 65536);

    // The domain's fake address, the same one while the domain stays in the pool; nullopt when
    // fake-ip-filter exempts the domain (it gets real answers).
    std::optional<asio::ip::address_v4> address_for(std::string_view domain);
    // The domain an address was handed out for.
    std::optional<std::string> domain_of(const asio::ip::address &ip);
    bool in_range(const asio::ip::address &ip) const { return range_.contains(ip); }
    bool exempt(std::string_view domain) const;
    std::size_t capacity() const { return capacity_; }
    std::size_t live() const;

private:
    struct Slot {
        std::uint32_t ip;
        std::string domain;
    };
    Cidr range_;
    const DomainTable<bool> *filter_;
    std::uint32_t first_, count_;
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::uint32_t next_ = 0;  // addresses handed out so far, until the range is used up
    std::list<Slot> lru_;     // front = most recent
    std::unordered_map<std::string, std::list<Slot>::iterator> by_domain_;
    std::unordered_map<std::uint32_t, std::list<Slot>::iterator> by_ip_;
};

}  // namespace clash::dns
