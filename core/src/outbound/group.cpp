// Proxy groups (select, url-test, fallback, load-balance, relay) and the delay history they share.
#include "outbound/group.hpp"

#include "outbound/dial_error.hpp"

namespace clash {

// ---------------------------------------------------------------- delay history

void DelayHistory::record(const std::string &name, int delay_ms) {
    std::lock_guard lk(mu_);
    auto &h = map_[name];
    h.push_back({std::chrono::system_clock::now(), delay_ms < 0 ? 0 : delay_ms});
    while (h.size() > 10) h.pop_front();
}
std::deque<DelayHistory::Entry> DelayHistory::history(const std::string &name) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(name);
    return it == map_.end() ? std::deque<Entry>{} : it->second;
}
int DelayHistory::last(const std::string &name) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(name);
    return it == map_.end() || it->second.empty() ? -1 : it->second.back().delay;
}

// ---------------------------------------------------------------- groups

void Group::touch() {
    last_used =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

task<StreamPtr> Group::dial(const Metadata &target, DialContext &ctx) {
    touch();
    auto leaf = pick(target);
    if (!leaf) throw std::runtime_error("group " + name() + " has no usable member");
    co_return co_await leaf->dial(target, ctx);
}

namespace {

OutboundPtr resolve_leaf(const OutboundPtr &o, const Metadata &md) {
    auto g = std::dynamic_pointer_cast<Group>(o);
    // A relay dials its whole chain itself, so it is the leaf a selector hands out.
    if (!g || g->type() == "Relay") return o;
    return g->pick(md);
}

class Selector final : public Group {
public:
    using Group::Group;
    std::string_view type() const override { return "Selector"; }
    std::string now() const override {
        std::lock_guard lk(mu_);
        return members_.empty() ? "" : members_[index_]->name();
    }
    bool select(const std::string &m) override {
        for (std::size_t i = 0; i < members_.size(); ++i)
            if (members_[i]->name() == m) {
                std::lock_guard lk(mu_);
                index_ = i;
                return true;
            }
        return false;
    }
    OutboundPtr pick(const Metadata &md) override {
        OutboundPtr o;
        {
            std::lock_guard lk(mu_);
            if (members_.empty()) return nullptr;
            o = members_[index_];
        }
        return resolve_leaf(o, md);
    }

private:
    mutable std::mutex mu_;
    std::size_t index_ = 0;
};

class UrlTest final : public Group {
public:
    UrlTest(std::string name, std::vector<OutboundPtr> m, std::shared_ptr<DelayHistory> h, int tolerance)
        : Group(std::move(name), std::move(m)), history_(std::move(h)), tolerance_(tolerance) {}
    std::string_view type() const override { return "URLTest"; }
    std::string now() const override { return members_.empty() ? "" : current()->name(); }
    OutboundPtr pick(const Metadata &md) override { return members_.empty() ? nullptr : resolve_leaf(current(), md); }

private:
    OutboundPtr current() const {
        std::lock_guard lk(mu_);
        // Fastest tested member; keep the previous choice unless another beats it by the tolerance.
        std::size_t best = members_.size();
        int best_delay = 0;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            int d = history_->last(members_[i]->name());
            if (d > 0 && (best == members_.size() || d < best_delay)) best = i, best_delay = d;
        }
        if (best == members_.size()) return members_[chosen_];
        int cur = history_->last(members_[chosen_]->name());
        if (cur <= 0 || cur > best_delay + tolerance_) chosen_ = best;
        return members_[chosen_];
    }
    std::shared_ptr<DelayHistory> history_;
    int tolerance_;
    mutable std::mutex mu_;
    mutable std::size_t chosen_ = 0;
};

class Fallback final : public Group {
public:
    Fallback(std::string name, std::vector<OutboundPtr> m, std::shared_ptr<DelayHistory> h)
        : Group(std::move(name), std::move(m)), history_(std::move(h)) {}
    std::string_view type() const override { return "Fallback"; }
    std::string now() const override { return members_.empty() ? "" : current()->name(); }
    OutboundPtr pick(const Metadata &md) override { return members_.empty() ? nullptr : resolve_leaf(current(), md); }

private:
    OutboundPtr current() const {
        for (auto &m : members_)
            if (history_->last(m->name()) != 0) return m;  // untested counts as alive
        return members_.front();
    }
    std::shared_ptr<DelayHistory> history_;
};

class LoadBalance final : public Group {
public:
    LoadBalance(std::string name, std::vector<OutboundPtr> m, std::shared_ptr<DelayHistory> h, bool round_robin)
        : Group(std::move(name), std::move(m)), history_(std::move(h)), round_robin_(round_robin) {}
    std::string_view type() const override { return "LoadBalance"; }
    bool has_now() const override { return false; }
    OutboundPtr pick(const Metadata &md) override {
        std::vector<OutboundPtr> alive;
        for (auto &m : members_)
            if (history_->last(m->name()) != 0) alive.push_back(m);
        if (alive.empty()) alive = members_;
        if (alive.empty()) return nullptr;
        if (round_robin_) return resolve_leaf(alive[next_++ % alive.size()], md);
        // Rendezvous hashing on the destination's last two labels: one site sticks to one member,
        // and a member going down only moves its own sites.
        std::string key = md.host.empty() ? md.target_host() : md.host;
        if (!md.host.empty()) {
            auto last = key.rfind('.');
            if (last != std::string::npos && last > 0) {
                auto prev = key.rfind('.', last - 1);
                if (prev != std::string::npos) key = key.substr(prev + 1);
            }
        }
        std::size_t best = 0, best_score = 0;
        for (std::size_t i = 0; i < alive.size(); ++i) {
            std::size_t score = std::hash<std::string>{}(key + '\n' + alive[i]->name());
            if (i == 0 || score > best_score) best = i, best_score = score;
        }
        return resolve_leaf(alive[best], md);
    }

private:
    std::shared_ptr<DelayHistory> history_;
    bool round_robin_;
    std::atomic<std::size_t> next_{0};
};

class Relay final : public Group {
public:
    using Group::Group;
    std::string_view type() const override { return "Relay"; }
    bool has_now() const override { return false; }
    OutboundPtr pick(const Metadata &) override { return nullptr; }
    task<StreamPtr> dial(const Metadata &target, DialContext &ctx) override {
        std::vector<OutboundPtr> chain;
        for (auto &m : members_) {
            auto leaf = resolve_leaf(m, target);
            if (!leaf) throw std::runtime_error("relay " + name() + ": empty member group");
            if (leaf->type() == "Direct") continue;
            if (leaf->type() == "Reject") throw boost::system::system_error(DialErrc::rejected, "relay " + name());
            chain.push_back(leaf);
        }
        if (chain.empty()) co_return co_await ctx.connect(target.target_host(), target.dst_port);
        std::vector<ProxyAdapter *> hops;
        for (auto &c : chain) {
            auto *p = dynamic_cast<ProxyAdapter *>(c.get());
            if (!p) throw std::runtime_error("relay " + name() + ": '" + c->name() + "' cannot be chained");
            hops.push_back(p);
        }
        auto s = co_await hops[0]->connect_server(ctx);
        for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
            Metadata next;
            next.host = hops[i + 1]->server();
            next.dst_port = hops[i + 1]->port();
            s = co_await hops[i]->handshake(std::move(s), next);
        }
        co_return co_await hops.back()->handshake(std::move(s), target);
    }
};

}  // namespace

std::shared_ptr<Group> make_group(GroupOptions o) {
    std::shared_ptr<Group> g;
    if (o.type == "select") {
        g = std::make_shared<Selector>(o.name, std::move(o.members));
    } else if (o.type == "url-test") {
        g = std::make_shared<UrlTest>(o.name, std::move(o.members), o.history, o.tolerance);
    } else if (o.type == "fallback") {
        g = std::make_shared<Fallback>(o.name, std::move(o.members), o.history);
    } else if (o.type == "load-balance") {
        if (!o.strategy.empty() && o.strategy != "consistent-hashing" && o.strategy != "round-robin")
            throw ConfigError("unknown load-balance strategy '" + o.strategy + "'");
        g = std::make_shared<LoadBalance>(o.name, std::move(o.members), o.history, o.strategy == "round-robin");
    } else if (o.type == "relay") {
        g = std::make_shared<Relay>(o.name, std::move(o.members));
    } else {
        throw ConfigError("unknown group type '" + o.type + "'");
    }
    if (o.type == "url-test" || o.type == "fallback" || o.type == "load-balance") {
        g->url = o.url;
        g->interval = o.interval;
        g->lazy = o.lazy;
    }
    return g;
}

}  // namespace clash
