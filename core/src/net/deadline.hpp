#pragma once
// A deadline on a stream's pending I/O: when it passes, `on_expire` runs (typically closing the
// stream, so the pending operations fail). Re-armable; an expiry already queued when the deadline
// is re-armed, cancelled or destroyed is ignored.

#include "net/asio.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace clash {

class Deadline {
public:
    Deadline(asio::any_io_executor ex, std::function<void()> on_expire)
        : timer_(std::move(ex)), on_expire_(std::make_shared<std::function<void()>>(std::move(on_expire))) {}
    Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration d, std::function<void()> on_expire)
        : Deadline(std::move(ex), std::move(on_expire)) {
        arm(d);
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;
    ~Deadline() { cancel(); }

    void arm(std::chrono::steady_clock::duration d) {
        *live_ = false;
        live_ = std::make_shared<bool>(true);
        timer_.expires_after(d);
        timer_.async_wait([f = on_expire_, live = live_](error_code ec) {
            if (!ec && *live) (*f)();
        });
    }
    void cancel() {
        if (!*live_) return;
        *live_ = false;
        timer_.cancel();
    }

private:
    asio::steady_timer timer_;
    std::shared_ptr<std::function<void()>> on_expire_;
    std::shared_ptr<bool> live_ = std::make_shared<bool>(false);
};

}  // namespace clash
