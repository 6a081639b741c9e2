// REJECT-DROP, COMPATIBLE and sticky sessions.
#include "outbound/policies.hpp"

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace clash {

namespace {

// REJECT-DROP: the client hears nothing; the attempt ends only after a while.
class RejectDrop final : public Outbound {
public:
    RejectDrop() : Outbound("REJECT-DROP") {}
    std::string_view type() const override { return "RejectDrop"; }
    task<StreamPtr> dial(const Metadata &, DialContext &ctx) override {
        asio::steady_timer t(ctx.executor, std::chrono::seconds(30));
        error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        throw boost::system::system_error(asio::error::timed_out, "dropped by rule");
    }
};

// COMPATIBLE: DIRECT under the name profiles use for it.
class Compatible final : public Outbound {
public:
    explicit Compatible(OutboundPtr direct) : Outbound("COMPATIBLE"), direct_(std::move(direct)) {}
    std::string_view type() const override { return "Compatible"; }
    task<StreamPtr> dial(const Metadata &md, DialContext &ctx) override { co_return co_await direct_->dial(md, ctx); }
    bool supports_udp() const override { return direct_->supports_udp(); }

private:
    OutboundPtr direct_;
};

// load-balance with `strategy: sticky-sessions`: one source talking to one destination keeps its
// member for ten minutes, as long as that member is alive.
class StickySessions final : public Group {
public:
    StickySessions(std::string name, std::vector<OutboundPtr> m, std::shared_ptr<DelayHistory> h)
        : Group(std::move(name), std::move(m)), history_(std::move(h)) {}
    std::string_view type() const override { return "LoadBalance"; }
    bool has_now() const override { return false; }
    OutboundPtr pick(const Metadata &md) override {
        auto alive = [&](const OutboundPtr &o) { return history_->last(o->name()) != 0; };
        const std::string key = md.src_ip.to_string() + '\n' + md.target_host();
        const auto now = std::chrono::steady_clock::now();
        OutboundPtr chosen;
        {
            std::lock_guard lk(mu_);
            if (auto it = sessions_.find(key);
                it != sessions_.end() && it->second.until > now && alive(it->second.member))
                chosen = it->second.member;
        }
        if (!chosen) {
            std::vector<OutboundPtr> up;
            for (auto &m : members_)
                if (alive(m)) up.push_back(m);
            if (up.empty()) up = members_;
            if (up.empty()) return nullptr;
            chosen = up[std::hash<std::string>{}(key) % up.size()];
        }
        {
            std::lock_guard lk(mu_);
            if (sessions_.size() > 65536) sessions_.clear();  // bounded; sessions just start over
            sessions_[key] = {chosen, now + std::chrono::minutes(10)};
        }
        auto g = std::dynamic_pointer_cast<Group>(chosen);
        if (!g || g->type() == "Relay") return chosen;
        return g->pick(md);
    }

private:
    struct Session {
        OutboundPtr member;
        std::chrono::steady_clock::time_point until;
    };
    std::shared_ptr<DelayHistory> history_;
    std::mutex mu_;
    std::unordered_map<std::string, Session> sessions_;
};

}  // namespace

OutboundPtr make_reject_drop() { return std::make_shared<RejectDrop>(); }
OutboundPtr make_compatible(OutboundPtr direct) { return std::make_shared<Compatible>(std::move(direct)); }
std::shared_ptr<Group> make_sticky_sessions(std::string name, std::vector<OutboundPtr> members,
                                            std::shared_ptr<DelayHistory> history) {
    return std::make_shared<StickySessions>(std::move(name), std::move(members), std::move(history));
}

}  // namespace clash
