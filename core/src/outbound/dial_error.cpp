#include "outbound/dial_error.hpp"

#include "net/asio.hpp"

#include <string>

namespace clash {
namespace {

class DialCategory final : public boost::system::error_category {
public:
    const char *name() const noexcept override { return "dial"; }
    std::string message(int ev) const override {
        switch (static_cast<DialErrc>(ev)) {
        case DialErrc::rejected: return "rejected by rule";
        }
        return "dial error " + std::to_string(ev);
    }
};

}  // namespace

const boost::system::error_category &dial_category() {
    static const DialCategory c;
    return c;
}

boost::system::error_code dial_error_of(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error &se) { return se.code(); } catch (...) {
    }
    return asio::error::fault;
}

std::uint8_t socks5_reply_code(const boost::system::error_code &ec) {
    namespace ae = asio::error;
    if (ec == DialErrc::rejected) return 2;
    if (ec == ae::network_unreachable || ec == ae::network_down) return 3;
    if (ec == ae::host_unreachable || ec == ae::host_not_found || ec == ae::host_not_found_try_again ||
        ec == ae::no_data || ec == ae::timed_out)
        return 4;
    if (ec == ae::connection_refused) return 5;
    return 1;
}

}  // namespace clash
