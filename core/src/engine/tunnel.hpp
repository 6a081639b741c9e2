#pragma once
// What the inbound sessions (SOCKS5, HTTP) share: dialing the target, the relay and its pooled
// buffers, and handshake reads.
#include "engine/engine.hpp"
#include "engine/relay_buffer.hpp"
#include "net/deadline.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace clash::tunnel {

using tcp = asio::ip::tcp;

// Moves bytes both ways until both directions end (or the connection idles out), then untracks `c`.
task<void> relay(Engine &e, StreamPtr client, StreamPtr remote, std::shared_ptr<Connection> c);

struct Dialed {
    StreamPtr stream;
    std::shared_ptr<Connection> conn;
};

// Routes and dials md's target; logs and throws on failure.
task<Dialed> dial(Engine &e, Metadata &md);
// Empty when the dial failed (already logged; `why` says why); the inbound answers its client in
// its own protocol.
task<std::optional<Dialed>> try_dial(Engine &e, Metadata &md, error_code *why = nullptr);
void set_target(Metadata &md, const std::string &host, std::uint16_t port);

// Appends what one read gives to `buf`; throws at EOF or once `buf` holds `limit` bytes.
task<void> read_more(Stream &s, std::string &buf, std::size_t limit);

// Answers UDP ASSOCIATE and keeps the association while the control connection stays open.
task<void> udp_associate(Engine &e, StreamPtr client, Metadata md);

// The sessions after the first bytes (already in `buf`); `dl` closes the client when the
// handshake takes too long, and each session cancels it once it relays.
task<void> socks5_inbound(Engine &e, StreamPtr client, std::string buf, Metadata md, Deadline &dl);
task<void> http_inbound(Engine &e, StreamPtr client, std::string buf, Metadata md, Deadline &dl);

}  // namespace clash::tunnel
