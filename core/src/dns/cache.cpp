#include "dns/cache.hpp"

#include <algorithm>

namespace clash::dns {
namespace {
std::string key_of(std::string_view name, std::uint16_t type) {
    return canonical_name(name) + "/" + std::to_string(type);
}
}  // namespace

std::uint32_t Cache::cache_ttl(const Message &m) {
    if (m.tc || (m.rcode != kNoError && m.rcode != kNxDomain)) return 0;
    std::uint32_t ttl = kMaxTtl;
    bool any = false;
    for (auto &r : m.answers) {
        ttl = std::min(ttl, r.ttl);
        any = true;
    }
    if (any) return ttl;
    for (auto &r : m.authority)
        if (r.type == kSOA) return std::min({r.ttl, r.soa_minimum, kMaxTtl});
    return kNegativeTtl;
}

std::vector<asio::ip::address> Cache::addresses_in(const Message &m) {
    std::vector<asio::ip::address> out;
    for (auto &r : m.answers) {
        if (r.type == kA && r.raw.size() == 4) {
            asio::ip::address_v4::bytes_type b;
            std::copy(r.raw.begin(), r.raw.end(), b.begin());
            out.emplace_back(asio::ip::address_v4(b));
        } else if (r.type == kAAAA && r.raw.size() == 16) {
            asio::ip::address_v6::bytes_type b;
            std::copy(r.raw.begin(), r.raw.end(), b.begin());
            out.emplace_back(asio::ip::address_v6(b));
        }
    }
    return out;
}

std::optional<std::vector<asio::ip::address>> Cache::addresses(std::string_view name, std::uint16_t type,
                                                               Clock::time_point now) {
    const auto key = key_of(name, type);
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto e = it->second;
    if (now >= e->expires) {
        lru_.erase(e);
        index_.erase(it);
        return std::nullopt;
    }
    lru_.splice(lru_.begin(), lru_, e);
    return e->addrs;
}

std::optional<Message> Cache::get(std::string_view name, std::uint16_t type, Clock::time_point now) {
    const auto key = key_of(name, type);
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto e = it->second;
    if (now >= e->expires) {
        lru_.erase(e);
        index_.erase(it);
        return std::nullopt;
    }
    lru_.splice(lru_.begin(), lru_, e);
    Message m = e->msg;
    const auto age =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - e->stored).count());
    for (auto *sec : {&m.answers, &m.authority, &m.additional})
        for (auto &r : *sec) r.ttl = r.ttl > age ? r.ttl - age : 0;
    return m;
}

void Cache::put(std::string_view name, std::uint16_t type, const Message &m, Clock::time_point now) {
    const auto ttl = cache_ttl(m);
    if (ttl == 0 || capacity_ == 0) return;
    auto key = key_of(name, type);
    std::lock_guard lk(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
        lru_.erase(it->second);
        index_.erase(it);
    }
    lru_.push_front(Entry{key, m, addresses_in(m), now, now + std::chrono::seconds(ttl)});
    index_.emplace(std::move(key), lru_.begin());
    while (lru_.size() > capacity_) {
        index_.erase(lru_.back().key);
        lru_.pop_back();
    }
}

std::size_t Cache::size() const {
    std::lock_guard lk(mu_);
    return lru_.size();
}

}  // namespace clash::dns
