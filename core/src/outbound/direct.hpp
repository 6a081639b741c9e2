#pragma once
// DIRECT and REJECT, and the plain TCP connect every outbound's first hop uses.

#include "adapter/outbound.hpp"

namespace clash {

// Direct TCP connect with the system resolver; IPv6 addresses only when `ipv6`; bounded in time.
task<StreamPtr> direct_connect(asio::any_io_executor ex, std::string host, std::uint16_t port, bool ipv6);
// The same to addresses already known for `host` (named in the error), tried in order.
task<StreamPtr> direct_connect_to(asio::any_io_executor ex, std::vector<asio::ip::address> ips, std::string host,
                                  std::uint16_t port, bool ipv6);

OutboundPtr make_direct();
OutboundPtr make_reject();

}  // namespace clash
