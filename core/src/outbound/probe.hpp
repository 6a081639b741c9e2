#pragma once
// Requests the core makes itself through an outbound: the latency probe and rule-provider fetches.

#include "adapter/outbound.hpp"

#include <functional>
#include <memory>

namespace clash {

// Fetches `url` (http or https, TLS verified against the system trust store) through `via` and
// reports the ms until the response headers, or -1 on failure or after `timeout_ms`. `done` is
// called exactly once, from an engine thread.
void probe_delay(OutboundPtr via, std::string url, int timeout_ms, std::shared_ptr<DialContext> ctx,
                 std::function<void(int)> done);

// GET `url` (http or https, verified) through `via`; the body of a 2xx reply, at most `limit` bytes.
// Throws on any failure. Runs on ctx.executor.
task<std::string> http_get(OutboundPtr via, std::string url, DialContext &ctx, std::size_t limit);

}  // namespace clash
