#pragma once
// Which local program owns the client side of an accepted TCP connection, for PROCESS-NAME rules.

#include "net/asio.hpp"

#include <string>

namespace clash::rules {

// `local` and `remote` are the accepted socket's own endpoints (the listener side and the client).
// Returns the client program's executable name (the kernel's short name when the executable
// cannot be read), or "" when the client is not on this machine, the owner is not visible to us,
// or the platform is not Linux. Reads /proc: call it off the I/O threads' hot path.
std::string process_name_for_socket(const asio::ip::tcp::endpoint &local, const asio::ip::tcp::endpoint &remote);

}  // namespace clash::rules
