#pragma once
// How long an outbound's proxy handshake may take; the stream is closed by a Deadline after that.

#include "net/deadline.hpp"

#include <chrono>

namespace clash {

inline constexpr auto kProxyHandshakeTimeout = std::chrono::seconds(15);

}  // namespace clash
