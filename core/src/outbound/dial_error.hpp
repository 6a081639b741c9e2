#pragma once
// Why a dial failed, kept as an error code up to the inbound's reply.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <exception>

namespace clash {

enum class DialErrc {
    rejected = 1,  // a REJECT rule or group member
};

const boost::system::error_category &dial_category();
inline boost::system::error_code make_error_code(DialErrc e) { return {static_cast<int>(e), dial_category()}; }

// The error code a dial's exception carries; a failure without one (a proxy's own refusal, a
// malformed reply) is a general failure.
boost::system::error_code dial_error_of(std::exception_ptr e);

// RFC 1928 reply code for a failed dial: 2 not allowed by ruleset, 3 network unreachable, 4 host
// unreachable, 5 connection refused, 1 general failure.
std::uint8_t socks5_reply_code(const boost::system::error_code &ec);

}  // namespace clash

namespace boost::system {
template <>
struct is_error_code_enum<clash::DialErrc> : std::true_type {};
}  // namespace boost::system
