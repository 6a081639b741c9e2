#include "outbound/dialer.hpp"

#include "net/ip_literal.hpp"
#include "outbound/group.hpp"

#include <functional>
#include <set>

namespace clash {

task<StreamPtr> ProxyAdapter::connect_server(DialContext &ctx) {
    if (dialer_name_.empty()) co_return co_await ctx.connect(server_, port_);
    auto via = dialer_.lock();
    // Never fall back to a direct connection: the user asked for this one to be chained.
    if (!via) throw std::runtime_error("proxy " + name() + ": dialer-proxy '" + dialer_name_ + "' is not available");
    Metadata md;
    if (auto ip = net::parse_ip(server_)) md.dst_ip = *ip;
    else md.host = server_;
    md.dst_port = port_;
    co_return co_await via->dial(md, ctx);
}

void link_dialer_proxies(const std::map<std::string, OutboundPtr> &by_name) {
    // What dialing `o` may use: its dialer, or a group's members.
    auto next = [&](const Outbound &o) {
        std::vector<const Outbound *> out;
        if (auto *p = dynamic_cast<const ProxyAdapter *>(&o); p && !p->dialer_proxy().empty()) {
            auto it = by_name.find(p->dialer_proxy());
            if (it != by_name.end()) out.push_back(it->second.get());
        }
        if (auto *g = dynamic_cast<const Group *>(&o))
            for (auto &m : g->members()) out.push_back(m.get());
        return out;
    };
    for (auto &[name, o] : by_name) {
        auto *p = dynamic_cast<ProxyAdapter *>(o.get());
        if (!p || p->dialer_proxy().empty()) continue;
        auto it = by_name.find(p->dialer_proxy());
        if (it == by_name.end())
            throw ConfigError("proxy '" + name + "': dialer-proxy '" + p->dialer_proxy() + "' not found");
        std::set<const Outbound *> seen;
        const Outbound *self = o.get();  // clang 14 cannot capture a structured binding
        std::function<bool(const Outbound *)> reaches = [&](const Outbound *x) {
            if (x == self) return true;
            if (!seen.insert(x).second) return false;
            for (auto *n : next(*x))
                if (reaches(n)) return true;
            return false;
        };
        if (reaches(it->second.get()))
            throw ConfigError("proxy '" + name + "': dialer-proxy '" + p->dialer_proxy() + "' leads back to it");
        p->set_dialer(it->second);
    }
}

}  // namespace clash
