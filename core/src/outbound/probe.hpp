#pragma once
// Requests the core makes itself through an outbound: the latency probe and rule-provider fetches.

#include "adapter/outbound.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace clash {

// The HTTP statuses a probe counts as a pass, written as `expected-status` is: "*" (any, also
// the empty set), "204", "200/302/400-503".
class StatusSet {
public:
    static std::optional<StatusSet> parse(std::string_view text);  // nullopt when malformed
    bool accepts(int status) const;
    bool any() const { return ranges_.empty(); }

private:
    std::vector<std::pair<int, int>> ranges_;
};

// What probe_delay reports instead of a delay (ms > 0).
constexpr int kProbeFailed = -1;    // refused, TLS or HTTP error, bad URL
constexpr int kProbeTimedOut = -2;  // no response headers within the timeout

// Fetches `url` (http or https, TLS verified against the system trust store) through `via` and
// reports the ms until the response headers, or kProbeFailed / kProbeTimedOut; a status outside
// `expected` is a failure. `done` is called exactly once, from an engine thread.
void probe_delay(OutboundPtr via, std::string url, int timeout_ms, std::shared_ptr<DialContext> ctx,
                 std::function<void(int)> done, StatusSet expected = {});

// GET `url` (http or https, verified) through `via`; the body of a 2xx reply, at most `limit` bytes.
// Throws on any failure. Runs on ctx.executor.
task<std::string> http_get(OutboundPtr via, std::string url, DialContext &ctx, std::size_t limit);

}  // namespace clash
