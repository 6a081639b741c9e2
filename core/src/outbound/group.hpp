#pragma once
// Proxy groups and the latency results they choose by.

#include "adapter/outbound.hpp"
#include "outbound/probe.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace clash {

// Latency results per proxy name, shared by groups (url-test, fallback) and the controller.
class DelayHistory {
public:
    struct Entry {
        std::chrono::system_clock::time_point time;
        int delay;  // ms; 0 = failed, as Clash reports it
    };
    void record(const std::string &name, int delay_ms);  // delay_ms < 0 = failed
    std::deque<Entry> history(const std::string &name) const;
    // Last delay; -1 untested, 0 failed.
    int last(const std::string &name) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::deque<Entry>> map_;
};

class Group : public Outbound {
public:
    Group(std::string name, std::vector<OutboundPtr> members)
        : Outbound(std::move(name)), members_(std::move(members)) {}
    const std::vector<OutboundPtr> &members() const { return members_; }
    // The member the next dial uses ("" for groups without one: load-balance, relay).
    virtual std::string now() const { return {}; }
    virtual bool has_now() const { return true; }
    // Selector only; false when `member` is not in the group.
    virtual bool select(const std::string &) { return false; }
    // Health-check settings; url empty = none.
    std::string url;
    int interval = 0;
    bool lazy = true;
    StatusSet expected;                      // what its checks count as a pass
    std::atomic<std::int64_t> last_used{0};  // steady seconds; drives lazy checks
    void touch();

    // The leaf that `dial` would use now (resolving nested groups).
    virtual OutboundPtr pick(const Metadata &md) = 0;
    task<StreamPtr> dial(const Metadata &target, DialContext &ctx) override;

protected:
    std::vector<OutboundPtr> members_;
};

struct GroupOptions {
    std::string name, type, url, strategy;
    int interval = 0, tolerance = 0;
    bool lazy = true;
    std::vector<OutboundPtr> members;
    std::shared_ptr<DelayHistory> history;
};
// type: select | url-test | fallback | load-balance | relay. Throws ConfigError.
std::shared_ptr<Group> make_group(GroupOptions opts);

}  // namespace clash
