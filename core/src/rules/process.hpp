#pragma once
// Which local program owns the client side of an accepted TCP connection, for PROCESS-NAME rules.

#include "net/asio.hpp"

#include <string>

namespace clash::rules {

// `local` and `remote` are the accepted socket's own endpoints (the listener side and the client).
// Cost: one netlink query, then a scan of /proc/*/fd (a few ms on a host where some process holds
// tens of thousands of sockets); the tunnel asks only when a PROCESS-NAME rule could decide.
// Returns the client program's executable name (the kernel's short name when the executable
// cannot be read), or "" when the client is not on this machine, the owner is not visible to us,
// or the platform is not Linux. Reads /proc: call it off the I/O threads' hot path.
std::string process_name_for_socket(const asio::ip::tcp::endpoint &local, const asio::ip::tcp::endpoint &remote);

// Where the client's socket is looked up. The two-argument form uses sock_diag and falls back to
// /proc/net/tcp{,6} when netlink cannot answer; choosing one lets tests cover both.
enum class SocketTable { Netlink, ProcNet };
std::string process_name_for_socket(const asio::ip::tcp::endpoint &local, const asio::ip::tcp::endpoint &remote,
                                    SocketTable table);

}  // namespace clash::rules
