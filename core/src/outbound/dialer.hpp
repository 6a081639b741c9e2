#pragma once
// `dialer-proxy`: a proxy's own connection to its server goes through another proxy or group.

#include "adapter/outbound.hpp"

#include <map>

namespace clash {

// Resolves every proxy's dialer-proxy name among `by_name` (proxies and groups). Throws
// ConfigError for a name not found, and for a loop (a proxy whose dialer can reach back to it
// through dialers or group members).
void link_dialer_proxies(const std::map<std::string, OutboundPtr> &by_name);

}  // namespace clash
