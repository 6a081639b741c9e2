#pragma once
// Closes a stream when a handshake runs too long; the pending I/O then fails.

#include "net/asio.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace clash {

// An expiry already queued when the deadline goes is ignored.
class Deadline {
public:
    Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration d, std::function<void()> on_expire)
        : timer_(ex, d) {
        timer_.async_wait([f = std::move(on_expire), live = live_](error_code ec) {
            if (!ec && *live) f();
        });
    }
    ~Deadline() {
        *live_ = false;
        timer_.cancel();
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

private:
    std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
    asio::steady_timer timer_;
};

inline constexpr auto kProxyHandshakeTimeout = std::chrono::seconds(15);

}  // namespace clash
