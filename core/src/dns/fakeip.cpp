#include "dns/fakeip.hpp"

#include "dns/wire.hpp"

namespace clash::dns {

FakeIpPool::FakeIpPool(Cidr range, const DomainTable<bool> *filter, std::size_t max_live)
    : range_(range), filter_(filter) {
    if (!range.net.is_v4() || range.prefix > 30)
        throw std::invalid_argument("fake-ip range must be IPv4, /30 or wider");
    const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
    const std::uint32_t network = range.net.to_v4().to_uint() & mask;
    const std::uint64_t size = std::uint64_t{1} << (32 - range.prefix);
    first_ = network + 2;
    count_ = static_cast<std::uint32_t>(size - 3);
    capacity_ = std::min<std::size_t>(count_, max_live);
    range_.net = asio::ip::address_v4(network);
}

bool FakeIpPool::exempt(std::string_view domain) const { return filter_ && filter_->find(canonical_name(domain)); }

std::optional<asio::ip::address_v4> FakeIpPool::address_for(std::string_view domain) {
    auto name = canonical_name(domain);
    if (name.empty() || exempt(name)) return std::nullopt;
    std::lock_guard lk(mu_);
    if (auto it = by_domain_.find(name); it != by_domain_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return asio::ip::address_v4(it->second->ip);
    }
    std::uint32_t ip;
    if (next_ < capacity_) {
        ip = first_ + next_++;
    } else {
        // Full: the least recently used domain gives its address up.
        auto &old = lru_.back();
        ip = old.ip;
        by_domain_.erase(old.domain);
        by_ip_.erase(old.ip);
        lru_.pop_back();
    }
    lru_.push_front(Slot{ip, name});
    by_domain_.emplace(name, lru_.begin());
    by_ip_.emplace(ip, lru_.begin());
    return asio::ip::address_v4(ip);
}

std::optional<std::string> FakeIpPool::domain_of(const asio::ip::address &ip) {
    if (!ip.is_v4() || !in_range(ip)) return std::nullopt;
    std::lock_guard lk(mu_);
    auto it = by_ip_.find(ip.to_v4().to_uint());
    if (it == by_ip_.end()) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->domain;
}

std::size_t FakeIpPool::live() const {
    std::lock_guard lk(mu_);
    return lru_.size();
}

}  // namespace clash::dns
