#pragma once
// The one interface shared by outbound protocols and proxy groups: dial(metadata) -> stream.

#include "adapter/metadata.hpp"
#include "net/stream.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace clash {

// Raised when a profile entry is wrong; the message says what and where.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Raised by a factory for a proxy type or option this core does not speak; the profile still
// loads without that proxy.
struct UnsupportedProxy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a dial may use: the engine's executor, and how to reach a server (direct TCP, or through
// the previous hop of a relay chain).
struct DialContext {
    asio::any_io_executor executor;
    bool ipv6 = false;
    // Opens a transport to host:port. The engine supplies a direct connector; relay chains supply
    // one that tunnels through the previous hop.
    std::function<task<StreamPtr>(const std::string &host, std::uint16_t port)> connect;
};

class Outbound {
public:
    explicit Outbound(std::string name) : name_(std::move(name)) {}
    virtual ~Outbound() = default;
    const std::string &name() const { return name_; }
    // Clash's type name as the controller reports it: "Direct", "Reject", "Http", "Socks5",
    // "Shadowsocks", "Vmess", "Vless", "Trojan", "Selector", "URLTest", "Fallback", "LoadBalance", "Relay".
    virtual std::string_view type() const = 0;
    virtual task<StreamPtr> dial(const Metadata &target, DialContext &ctx) = 0;
    virtual bool supports_udp() const { return false; }

private:
    std::string name_;
};
using OutboundPtr = std::shared_ptr<Outbound>;

// A proxy protocol with a server: connecting to the server and speaking the protocol are two
// steps, so relay chains can run the handshake over a transport that is itself tunnelled.
class ProxyAdapter : public Outbound {
public:
    ProxyAdapter(std::string name, std::string server, std::uint16_t port)
        : Outbound(std::move(name)), server_(std::move(server)), port_(port) {}
    const std::string &server() const { return server_; }
    std::uint16_t port() const { return port_; }
    // Speaks the protocol over `transport` (connected to server():port()) to reach `target`.
    virtual task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) = 0;
    task<StreamPtr> dial(const Metadata &target, DialContext &ctx) override {
        auto transport = co_await connect_server(ctx);
        co_return co_await handshake(std::move(transport), target);
    }
    // The connection to the server: through the dialer proxy when one is set, else ctx.connect.
    task<StreamPtr> connect_server(DialContext &ctx);

    // `dialer-proxy`: the proxy or group that carries this one's connection to its server. The
    // profile names it; link_dialer_proxies (outbound/dialer.hpp) resolves it once all are built.
    const std::string &dialer_proxy() const { return dialer_name_; }
    void set_dialer_proxy(std::string name) { dialer_name_ = std::move(name); }
    void set_dialer(std::weak_ptr<Outbound> via) { dialer_ = std::move(via); }

private:
    std::string server_;
    std::uint16_t port_;
    std::string dialer_name_;
    // Weak: a group holding this proxy may be its dialer's member, and the profile owns them all.
    std::weak_ptr<Outbound> dialer_;
};

}  // namespace clash
