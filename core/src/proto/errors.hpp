#pragma once
// Error codes the protocol streams raise, so logs and delay tests can say what went wrong.

#include <boost/system/error_code.hpp>

#include <string>

namespace clash::proto {

enum class ProtoErrc {
    auth_failed = 1,   // a chunk or header failed authentication (wrong key, tampering)
    truncated,         // the peer ended the stream inside a chunk
    bad_response,      // the server answered something this protocol cannot accept
    handshake_failed,  // WebSocket upgrade refused
    refused,           // the server closed without answering the request (VMess: bad or replayed header)
};

const boost::system::error_category &proto_category();
inline boost::system::error_code make_error_code(ProtoErrc e) { return {static_cast<int>(e), proto_category()}; }

}  // namespace clash::proto

namespace boost::system {
template <>
struct is_error_code_enum<clash::proto::ProtoErrc> : std::true_type {};
}  // namespace boost::system
