// SOCKS5 UDP ASSOCIATE: the association on the client's side and one session per outbound used
// (DIRECT, Shadowsocks, Trojan).
#include "engine/tunnel.hpp"

#include "dns/resolver.hpp"
#include "inbound/handshake.hpp"
#include "net/util.hpp"
#include "net/ip_literal.hpp"
#include "outbound/shadowsocks.hpp"
#include "outbound/trojan.hpp"
#include "proto/address.hpp"
#include "proto/trojan_codec.hpp"

#include <functional>
#include <map>
#include <optional>

namespace clash::tunnel {
namespace {

using namespace inbound;
using net::unmapped;
using udp = asio::ip::udp;
using proto::Bytes;
using proto::ByteView;

constexpr std::size_t kMaxDatagram = 65535;
constexpr std::size_t kMaxUdpSessions = 64;  // per association: one per outbound used
constexpr std::size_t kMaxResolved = 256;    // per direct session

// RSV RSV FRAG then a SOCKS address; fragmented datagrams are dropped (clients rarely send them).
struct UdpRequest {
    proto::WireAddr to;
    ByteView payload;
};
std::optional<UdpRequest> parse_socks5_udp(ByteView in) {
    if (in.size() < 4 || in[0] || in[1] || in[2]) return std::nullopt;
    auto a = proto::parse_socks_addr(in.subspan(3));
    if (!a) return std::nullopt;
    return UdpRequest{a->first, in.subspan(3 + a->second)};
}

class UdpAssociation;

// One outbound's side of an association.
class UdpSession : public std::enable_shared_from_this<UdpSession> {
public:
    virtual ~UdpSession() = default;
    // Starts the reply loop; it holds the session until close().
    virtual void start() {}
    virtual task<void> send(const Metadata &to, ByteView payload) = 0;
    virtual void close() = 0;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::shared_ptr<Connection> conn;
};

class UdpAssociation : public std::enable_shared_from_this<UdpAssociation> {
public:
    UdpAssociation(Engine &e, udp::socket s, Metadata md)
        : e_(e), in_(std::move(s)), sweep_(in_.get_executor()), base_(std::move(md)) {}
    asio::any_io_executor executor() { return in_.get_executor(); }
    Engine &engine() { return e_; }
    bool closed() const { return closed_; }

    void start() {
        asio::co_spawn(executor(), receive_loop(shared_from_this()), asio::detached);
        asio::co_spawn(executor(), sweep_loop(shared_from_this()), asio::detached);
    }
    void close() {
        if (closed_) return;
        closed_ = true;
        error_code ec;
        in_.close(ec);
        sweep_.cancel();
        for (auto &[_, s] : sessions_) end(*s);
        sessions_.clear();
    }
    // A reply from `from` (SOCKS address + payload, already encoded) back to the client.
    task<void> to_client(ByteView socks_addr_and_payload, UdpSession &via) {
        if (closed_ || !client_) co_return;
        via.last = std::chrono::steady_clock::now();
        Bytes out{0, 0, 0};
        out.insert(out.end(), socks_addr_and_payload.begin(), socks_addr_and_payload.end());
        if (out.size() > kMaxDatagram) co_return;
        if (via.conn) via.conn->down.fetch_add(out.size(), std::memory_order_relaxed);
        e_.count(0, out.size());
        error_code ec;
        co_await in_.async_send_to(asio::buffer(out), *client_, asio::redirect_error(asio::use_awaitable, ec));
    }

private:
    void end(UdpSession &s) {
        s.close();
        if (s.conn) {
            s.conn->closer = nullptr;
            e_.untrack(s.conn->id);
        }
    }
    static task<void> receive_loop(std::shared_ptr<UdpAssociation> self) {
        std::vector<std::uint8_t> buf(kMaxDatagram);
        const auto src = unmapped(self->base_.src_ip);
        while (!self->closed_) {
            udp::endpoint from;
            error_code ec;
            const std::size_t n = co_await self->in_.async_receive_from(asio::buffer(buf), from,
                                                                        asio::redirect_error(asio::use_awaitable, ec));
            if (self->closed_) co_return;
            if (ec) continue;
            // Only the host that opened the association may use it; its first datagram fixes the port.
            if (unmapped(from.address()) != src) continue;
            if (!self->client_) self->client_ = from;
            else if (*self->client_ != from) continue;
            auto req = parse_socks5_udp(ByteView(buf.data(), n));
            if (!req) continue;
            try {
                co_await self->forward(*req);
            } catch (const std::exception &err) {
                log_debug("[UDP] " + req->to.host + ":" + std::to_string(req->to.port) + ": " + err.what());
            }
        }
    }
    static task<void> sweep_loop(std::shared_ptr<UdpAssociation> self) {
        auto &t = self->sweep_;
        while (!self->closed_) {
            const auto idle = std::chrono::milliseconds(std::max(50, self->e_.udp_idle_ms.load()));
            t.expires_after(std::max<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(25)));
            error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            const auto now = std::chrono::steady_clock::now();
            for (auto it = self->sessions_.begin(); it != self->sessions_.end();) {
                if (now - it->second->last >= idle) {
                    log_debug("[UDP] session via " + it->first + " expired");
                    self->end(*it->second);
                    it = self->sessions_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    task<void> forward(const UdpRequest &req);
    task<std::shared_ptr<UdpSession>> open(const OutboundPtr &leaf, const Metadata &md);

    Engine &e_;
    udp::socket in_;
    asio::steady_timer sweep_;
    Metadata base_;
    std::optional<udp::endpoint> client_;
    std::map<std::string, std::shared_ptr<UdpSession>> sessions_;
    bool closed_ = false;
};

// Turns a datagram from the outbound side into the SOCKS5-addressed reply for the client, or nothing.
using DatagramDecoder = std::function<std::optional<Bytes>(ByteView, const udp::endpoint &)>;

// Relays every datagram an outbound socket receives back to the client, until the association or
// the socket closes.
task<void> datagrams_to_client(std::shared_ptr<UdpAssociation> a, udp::socket &s, DatagramDecoder decode,
                               std::shared_ptr<UdpSession> self) {
    std::vector<std::uint8_t> buf(kMaxDatagram);
    for (;;) {
        udp::endpoint from;
        error_code ec;
        const std::size_t n =
            co_await s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || a->closed() || !s.is_open())
            co_return;
        if (ec) continue;
        auto out = decode(ByteView(buf.data(), n), from);
        if (out) co_await a->to_client(*out, *self);
    }
}

// DIRECT UDP: one socket per address family, resolving names as datagrams arrive.
class DirectUdp final : public UdpSession {
public:
    DirectUdp(std::shared_ptr<UdpAssociation> a) : a_(std::move(a)) {}
    task<void> send(const Metadata &to, ByteView payload) override {
        asio::ip::address ip = to.dst_ip;
        if (!to.has_ip()) {
            auto it = resolved_.find(to.host);
            if (it == resolved_.end()) {
                // The profile's hosts and dns: servers, as for TCP.
                auto res = co_await a_->engine().resolver()->resolve(to.host);
                if (res.empty()) co_return;
                if (resolved_.size() >= kMaxResolved) resolved_.clear();
                it = resolved_.emplace(to.host, res.front()).first;
            }
            ip = it->second;
        }
        ip = unmapped(ip);
        auto &sock = socket_for(ip.is_v6());
        co_await sock.async_send_to(asio::buffer(payload.data(), payload.size()), udp::endpoint(ip, to.dst_port),
                                    asio::use_awaitable);
    }
    void close() override {
        error_code ec;
        for (auto &s : socks_)
            if (s) s->close(ec);
    }

private:
    udp::socket &socket_for(bool v6) {
        auto &s = socks_[v6 ? 1 : 0];
        if (!s) {
            s.emplace(a_->executor(), v6 ? udp::v6() : udp::v4());
            // Replies come back addressed by the host that sent them.
            DatagramDecoder decode = [](ByteView data, const udp::endpoint &from) -> std::optional<Bytes> {
                Bytes out;
                proto::append_socks_addr(out, unmapped(from.address()).to_string(), from.port());
                out.insert(out.end(), data.begin(), data.end());
                return out;
            };
            asio::co_spawn(a_->executor(), datagrams_to_client(a_, *s, std::move(decode), shared_from_this()),
                           asio::detached);
        }
        return *s;
    }
    std::shared_ptr<UdpAssociation> a_;
    std::map<std::string, asio::ip::address> resolved_;
    std::optional<udp::socket> socks_[2];
};

// Shadowsocks UDP: every datagram sealed on its own, addressed like the client's request.
class SsUdp final : public UdpSession {
public:
    SsUdp(std::shared_ptr<UdpAssociation> a, std::shared_ptr<SsOutbound> out, udp::endpoint server)
        : a_(std::move(a)), out_(std::move(out)), sock_(a_->executor(), server.protocol()), server_(server) {}
    void start() override {
        // Forged or damaged datagrams are dropped.
        DatagramDecoder decode = [out = out_](ByteView data, const udp::endpoint &) -> std::optional<Bytes> {
            auto plain = proto::ss_udp_open(out->cipher(), out->master_key(), data);
            if (!plain || !proto::parse_socks_addr(*plain)) return std::nullopt;
            return plain;
        };
        asio::co_spawn(a_->executor(), datagrams_to_client(a_, sock_, std::move(decode), shared_from_this()),
                       asio::detached);
    }
    task<void> send(const Metadata &to, ByteView payload) override {
        Bytes plain;
        proto::append_socks_addr(plain, to.target_host(), to.dst_port);
        plain.insert(plain.end(), payload.begin(), payload.end());
        const Bytes pkt = proto::ss_udp_seal(out_->cipher(), out_->master_key(), plain);
        co_await sock_.async_send_to(asio::buffer(pkt), server_, asio::use_awaitable);
    }
    void close() override {
        error_code ec;
        sock_.close(ec);
    }

private:
    std::shared_ptr<UdpAssociation> a_;
    std::shared_ptr<SsOutbound> out_;
    udp::socket sock_;
    udp::endpoint server_;
};

// Trojan UDP: framed datagrams over one TLS stream.
class TrojanUdp final : public UdpSession {
public:
    TrojanUdp(std::shared_ptr<UdpAssociation> a, StreamPtr s) : a_(std::move(a)), s_(std::move(s)) {}
    void start() override { asio::co_spawn(a_->executor(), read_loop(a_, s_, shared_from_this()), asio::detached); }
    task<void> send(const Metadata &to, ByteView payload) override {
        Bytes frame;
        proto::append_trojan_udp_frame(frame, to.target_host(), to.dst_port, payload);
        co_await s_->write(asio::buffer(frame));
    }
    void close() override { s_->close(); }

private:
    static task<void> read_loop(std::shared_ptr<UdpAssociation> a, std::shared_ptr<Stream> s,
                                std::shared_ptr<UdpSession> self) {
        Bytes buf;
        std::vector<std::uint8_t> tmp(16384);
        try {
            for (;;) {
                const std::size_t n = co_await s->read_some(asio::buffer(tmp));
                if (n == 0 || a->closed()) co_return;
                buf.insert(buf.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(n));
                std::size_t used = 0;
                while (auto f = proto::parse_trojan_udp_frame(ByteView(buf).subspan(used))) {
                    Bytes out;
                    proto::append_socks_addr(out, f->addr.host, f->addr.port);
                    out.insert(out.end(), f->payload.begin(), f->payload.end());
                    used += f->size;
                    co_await a->to_client(out, *self);
                    if (a->closed()) co_return;
                }
                buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
                if (buf.size() > kMaxDatagram + 300) co_return;  // no frame is that long
            }
        } catch (const std::exception &err) { log_debug(std::string("[UDP] trojan stream ended: ") + err.what()); }
    }
    std::shared_ptr<UdpAssociation> a_;
    std::shared_ptr<Stream> s_;
};

task<std::shared_ptr<UdpSession>> UdpAssociation::open(const OutboundPtr &leaf, const Metadata &md) {
    auto self = shared_from_this();
    if (leaf->type() == "Direct") co_return std::make_shared<DirectUdp>(self);
    if (!leaf->supports_udp()) co_return nullptr;
    if (auto ss = std::dynamic_pointer_cast<SsOutbound>(leaf)) {
        udp::resolver r(executor());
        auto res = co_await r.async_resolve(ss->server(), std::to_string(ss->port()), asio::use_awaitable);
        if (res.empty()) co_return nullptr;
        co_return std::make_shared<SsUdp>(self, ss, *res.begin());
    }
    if (auto tj = std::dynamic_pointer_cast<TrojanOutbound>(leaf)) {
        auto ctx = e_.dial_context(executor());
        auto transport = co_await tj->connect_server(ctx);
        auto s = co_await tj->handshake_udp(std::move(transport), md);
        co_return std::make_shared<TrojanUdp>(self, std::move(s));
    }
    co_return nullptr;
}

task<void> UdpAssociation::forward(const UdpRequest &req) {
    Metadata md = base_;
    md.network = Network::Udp;
    set_target(md, req.to.host, req.to.port);
    auto r = co_await e_.route(md);
    if (closed_) co_return;
    const OutboundPtr leaf = r.leaf ? r.leaf : r.out;
    auto it = sessions_.find(leaf->name());
    if (it == sessions_.end()) {
        if (sessions_.size() >= kMaxUdpSessions) co_return;
        auto s = co_await open(leaf, md);
        if (closed_) {
            if (s) s->close();
            co_return;
        }
        if (!s) {
            if (logger().wants(LogLevel::Warning))
                log_warn("[UDP] " + md.target_host() + ":" + std::to_string(md.dst_port) + " using " + leaf->name() +
                         ": UDP not supported");
            co_return;
        }
        if (logger().wants(LogLevel::Info))
            log_info("[UDP] " + md.src_ip.to_string() + ":" + std::to_string(md.src_port) + " --> " + md.target_host() +
                     ":" + std::to_string(md.dst_port) + " using " + leaf->name() + " match " +
                     (r.rule.empty() ? std::string("mode") : r.rule + "(" + r.payload + ")"));
        s->conn = e_.track(md, r, executor());
        s->conn->closer = [w = weak_from_this()] {
            if (auto a = w.lock()) a->close();
        };
        s->start();
        it = sessions_.emplace(leaf->name(), std::move(s)).first;
    }
    auto keep = it->second;  // the sweep may drop it while the send waits
    UdpSession &s = *keep;
    s.last = std::chrono::steady_clock::now();
    s.conn->up.fetch_add(req.payload.size(), std::memory_order_relaxed);
    e_.count(req.payload.size(), 0);
    co_await s.send(md, req.payload);
}

}  // namespace

// Answers UDP ASSOCIATE and keeps the association while the control connection stays open.
task<void> udp_associate(Engine &e, StreamPtr client, Metadata md) {
    auto ex = co_await asio::this_coro::executor;
    if (md.in_ip.is_unspecified()) {
        // A wildcard listener: answer from the address the client reached.
        if (auto *t = dynamic_cast<TcpStream *>(client.get())) {
            error_code ec;
            auto ep = t->socket().local_endpoint(ec);
            if (!ec) md.in_ip = ep.address();
        }
    }
    const auto local = unmapped(md.in_ip);
    udp::socket sock(ex, udp::endpoint(local, 0));
    const auto bound = sock.local_endpoint();
    auto a = std::make_shared<UdpAssociation>(e, std::move(sock), md);
    a->start();
    proto::Bytes reply{5, 0, 0};
    proto::append_socks_addr(reply, bound.address().to_string(), bound.port());
    try {
        co_await client->write(asio::buffer(reply));
        char tmp[512];
        while (co_await client->read_some(asio::buffer(tmp)) > 0) {}
    } catch (const std::exception &) {}
    a->close();
}

}  // namespace clash::tunnel
