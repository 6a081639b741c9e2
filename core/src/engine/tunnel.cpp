// Listeners (http, socks5, mixed), inbound handshakes, the tunnel and the relay.
#include "engine/engine.hpp"
#include "engine/relay_buffer.hpp"

#include "inbound/handshake.hpp"
#include "net/text.hpp"
#include "net/util.hpp"
#include "net/ip_literal.hpp"
#include "outbound/outbounds.hpp"
#include "proto/outbounds.hpp"
#include "proto/trojan_codec.hpp"

#include <cstring>
#include <functional>
#include <map>
#include <optional>

namespace clash {
namespace {

using tcp = asio::ip::tcp;
using namespace inbound;

// Copies from -> to until EOF, then half-closes `to`. Each direction owns a small buffer; while
// reads keep filling it, a large pooled one takes over, and goes back when the flow slows. An idle
// connection so holds no large buffer, and every wait is a real read (no lost readiness edge).
task<void> pump(Engine &e, Stream &from, Stream &to, std::atomic<std::uint64_t> &counter, bool upload) {
    SmallBuffer small;
    Lease big;
    for (;;) {
        char *p = big ? big.data() : small.data();
        std::size_t cap = big ? kRelayBuffer : kSmallBuffer;
        std::size_t n = co_await from.read_some(asio::buffer(p, cap));
        if (n == 0) break;
        counter.fetch_add(n, std::memory_order_relaxed);
        upload ? e.count(n, 0) : e.count(0, n);
        co_await to.write(asio::buffer(p, n));
        if (n == cap) {
            if (!big) big.acquire();
        } else if (big && n < kSmallBuffer) {
            big.release();
        }
    }
    co_await to.async_shutdown_write();
}

// A one-shot event made from a timer that never expires: the finishing side sets `done` and
// cancels the timer, which wakes the waiter. The flag is needed as well, because a cancel that
// comes before the wait starts would wake nobody.
struct Join {
    explicit Join(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool done = false;
};

// Ends a relay that moved no byte for the engine's idle period. It samples the byte counters the
// pumps keep anyway, so traffic costs nothing extra; one coarse timer per connection. Runs on the
// relay's strand; `done` keeps it off the streams once the relay has finished.
struct IdleWatch {
    explicit IdleWatch(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool half = false, done = false;
    // Called with false when one direction has ended and with true when the relay is over.
    // Cancelling the timer makes the watch loop read the flags at once instead of after the rest
    // of its wait.
    void wake(bool ended) {
        (ended ? done : half) = true;
        timer.cancel();
    }
};

// The two streams are raw pointers owned by relay(), which sets `done` before it lets them go;
// hence the check of the flag after the wait and before any use of them. The connection and the
// watch are shared, so they may outlive the relay.
task<void> watch_idle(Engine &e, std::shared_ptr<Connection> c, std::shared_ptr<IdleWatch> w, Stream *a, Stream *b) {
    auto moved = [&c] { return c->up.load(std::memory_order_relaxed) + c->down.load(std::memory_order_relaxed); };
    std::uint64_t seen = moved();
    auto since = std::chrono::steady_clock::now();
    while (!w->done) {
        // Read anew on each pass, so a changed setting or a half-closed relay takes effect from
        // the next wait. The floor of 20 ms keeps the sampling step of a quarter at 5 ms or more,
        // never zero.
        const std::chrono::milliseconds limit(std::max(20, (w->half ? e.tcp_half_idle_ms : e.tcp_idle_ms).load()));
        w->timer.expires_after(limit / 4);
        error_code ec;
        co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (w->done) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (const auto m = moved(); m != seen) {
            seen = m;
            // Quiet time starts at the sample that last saw movement, not at the byte itself. With
            // a limit of 100 s the samples are 25 s apart, so the close comes about 100 to 125 s
            // after the last byte.
            since = now;
        } else if (now - since >= limit) {
            if (logger().wants(LogLevel::Debug))
                log_debug("[TCP] " + c->md.target_host() + ":" + std::to_string(c->md.dst_port) + " closed after " +
                          std::to_string(limit.count()) + " ms idle" + (w->half ? " (half-closed)" : ""));
            a->close();
            b->close();
            co_return;
        }
    }
}

// Runs the download as a coroutine of its own and the upload inline, and returns only when both
// have ended. That wait is what keeps the raw pointers in the closer, the pumps and the idle watch
// valid, since the streams belong to this frame.
task<void> relay(Engine &e, StreamPtr client, StreamPtr remote, std::shared_ptr<Connection> c) {
    auto ex = co_await asio::this_coro::executor;
    Stream *pa = client.get(), *pb = remote.get();
    c->closer = [pa, pb] {
        pa->close();
        pb->close();
    };
    auto join = std::make_shared<Join>(ex);
    auto idle = std::make_shared<IdleWatch>(ex);
    asio::co_spawn(ex, watch_idle(e, c, idle, pa, pb), asio::detached);
    // If the download fails, both streams are closed so that the upload, perhaps waiting in a
    // read, ends too. A clean end closes nothing here, because the client may still be sending.
    asio::co_spawn(ex, pump(e, *pb, *pa, c->down, false), [join, idle, pa, pb](std::exception_ptr err) {
        if (err) pa->close(), pb->close();
        idle->wake(false);
        join->done = true;
        join->timer.cancel();
    });
    try {
        co_await pump(e, *pa, *pb, c->up, true);
    } catch (const std::exception &) {
        pa->close();
        pb->close();
    }
    idle->wake(false);
    // The download may have finished during the upload; its cancel has then already happened, and
    // waiting on the timer now would never end.
    if (!join->done) {
        error_code ec;
        co_await join->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The order matters: first the watch is kept off the streams, then the closer that points at
    // them is dropped, and only then does the connection leave the engine's list. The streams go
    // when this frame does.
    idle->wake(true);
    c->closer = nullptr;
    e.untrack(c->id);
}

// ---------------------------------------------------------------- dialing

struct Dialed {
    StreamPtr stream;
    std::shared_ptr<Connection> conn;
};

// Routes the target, connects through the chosen outbound and registers the connection with the
// engine. A failure is logged with its route and thrown again as a plain runtime_error with the
// same text, so callers cannot tell failures apart by type.
task<Dialed> dial(Engine &e, Metadata &md) {
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await e.route(md);
    auto ctx = e.dial_context(ex);
    auto describe = [&] {
        std::string chain;
        // The chain is stored from the leaf outwards and printed the other way round: {"HK",
        // "Auto"} reads "Auto -> HK".
        for (auto it = r.chains.rbegin(); it != r.chains.rend(); ++it) chain += (chain.empty() ? "" : " -> ") + *it;
        return md.target_host() + ":" + std::to_string(md.dst_port) + " using " + chain;
    };
    std::string failure;
    try {
        // The leaf is the outbound that really connects when the route went through groups;
        // without one the routed outbound is used itself.
        const OutboundPtr via = r.leaf ? r.leaf : r.out;
        auto s = co_await via->dial(md, ctx);
        if (logger().wants(LogLevel::Info))
            log_info("[TCP] " + md.src_ip.to_string() + ":" + std::to_string(md.src_port) + " --> " + describe() +
                     " match " + (r.rule.empty() ? std::string("mode") : r.rule + "(" + r.payload + ")"));
        co_return Dialed{std::move(s), e.track(md, r, ex)};
    } catch (const std::exception &err) {
        failure = err.what();
    }
    if (logger().wants(LogLevel::Warning)) log_warn("[TCP] dial " + describe() + " failed: " + failure);
    throw std::runtime_error(failure);
}

// Empty when the dial failed (already logged); the inbound answers its client in its own protocol.
task<std::optional<Dialed>> try_dial(Engine &e, Metadata &md) {
    std::optional<Dialed> out;
    try {
        Dialed d = co_await dial(e, md);
        out.emplace(std::move(d));
    } catch (const std::exception &) {
    }
    co_return out;
}

void set_target(Metadata &md, const std::string &host, std::uint16_t port) {
    error_code ec;
    auto ip = net::make_address(host, ec);
    md.host.clear();
    md.dst_ip = asio::ip::address();
    if (!ec) md.dst_ip = ip;
    else md.host = host;
    md.dst_port = port;
}

// Closes the client if the handshake (or an idle keep-alive wait) takes too long. The flag stops
// an expiry that is already queued from touching a stream that has gone since.
class Deadline {
public:
    Deadline(asio::any_io_executor ex, Stream *s) : timer_(ex), s_(s) {}
    ~Deadline() { cancel(); }
    // May be called again to restart the clock. Each call gets a flag of its own, so the handler
    // of an earlier wait finds its flag false even if it was already queued with success when the
    // timer was set anew.
    void arm(std::chrono::seconds d) {
        *live_ = false;
        live_ = std::make_shared<bool>(true);
        timer_.expires_after(d);
        timer_.async_wait([s = s_, live = live_](error_code ec) {
            if (!ec && *live) s->close();
        });
    }
    void cancel() {
        *live_ = false;
        timer_.cancel();
    }

private:
    asio::steady_timer timer_;
    Stream *s_;
    std::shared_ptr<bool> live_ = std::make_shared<bool>(false);
};

// Appends one read to `buf` and never lets it grow past `limit`: with 1000 bytes held and a limit
// of 1024, at most 24 are read. A full buffer throws message_size and a closed peer throws eof, so
// the parse loops that call this end either with progress or with an exception.
task<void> read_more(Stream &s, std::string &buf, std::size_t limit) {
    if (buf.size() >= limit) throw boost::system::system_error(asio::error::message_size);
    char tmp[1024];
    std::size_t n = co_await s.read_some(asio::buffer(tmp, std::min(sizeof tmp, limit - buf.size())));
    if (n == 0) throw boost::system::system_error(asio::error::eof);
    buf.append(tmp, n);
}


// ---------------------------------------------------------------- SOCKS5 UDP ASSOCIATE

using udp = asio::ip::udp;
using proto::Bytes;
using proto::ByteView;

constexpr std::size_t kMaxDatagram = 65535;
constexpr std::size_t kMaxUdpSessions = 64;   // per association: one per outbound used
constexpr std::size_t kMaxResolved = 256;     // per direct session

// Dual-stack sockets report an IPv4 peer as ::ffff:a.b.c.d. Without this step the same host would
// compare unequal to its plain IPv4 form, and an IPv4 target would go out through the IPv6 socket.
asio::ip::address unmapped(const asio::ip::address &a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// RSV RSV FRAG then a SOCKS address; fragmented datagrams are dropped (clients rarely send them).
struct UdpRequest {
    proto::WireAddr to;
    // A view into the receive buffer, valid until the next datagram is read. receive_loop
    // therefore waits for forward() to finish before it receives again.
    ByteView payload;
};
// The address starts at offset 3, and the parser also returns its length. An IPv4 address takes 1
// + 4 + 2 = 7 bytes, so the payload then begins at offset 10. An empty payload is accepted.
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
    // Time of the last datagram in either direction: forward() and to_client() refresh it, and the
    // sweep compares it with the idle limit.
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    // Set by forward() before start(), so the replies find a connection to count on. It is null
    // until then.
    std::shared_ptr<Connection> conn;
};

// One client's UDP relay. Datagrams from the client go through receive_loop and forward() to the
// session of the outbound that the rules pick; replies come back from the sessions through
// to_client(). Sessions are opened on first use and dropped by the sweep when idle. close() must
// be called in the end, since the running loops and the open sessions hold the association alive.
class UdpAssociation : public std::enable_shared_from_this<UdpAssociation> {
public:
    UdpAssociation(Engine &e, udp::socket s, Metadata md)
        : e_(e), in_(std::move(s)), sweep_(in_.get_executor()), base_(std::move(md)) {}
    asio::any_io_executor executor() { return in_.get_executor(); }
    Engine &engine() { return e_; }
    bool closed() const { return closed_; }

    // Needs an object already owned by a shared_ptr. Both loops keep a reference, so the
    // association lives until close() makes them return.
    void start() {
        asio::co_spawn(executor(), receive_loop(shared_from_this()), asio::detached);
        asio::co_spawn(executor(), sweep_loop(shared_from_this()), asio::detached);
    }
    void close() {
        // Reached from the end of the control connection and from the closer of any session, so a
        // second call must do nothing. The flag is set first because the coroutines woken by the
        // closed socket and the cancelled timer test it.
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
        // Until the client's first datagram there is no endpoint to answer. A reply also refreshes
        // the session, so a flow that only receives is not swept away.
        if (closed_ || !client_) co_return;
        via.last = std::chrono::steady_clock::now();
        // The three zero bytes are RSV, RSV and FRAG, the same header that parse_socks5_udp
        // expects on the way in. The size is checked after they are added, since they count
        // towards the datagram.
        Bytes out{0, 0, 0};
        out.insert(out.end(), socks_addr_and_payload.begin(), socks_addr_and_payload.end());
        if (out.size() > kMaxDatagram) co_return;
        if (via.conn) via.conn->down.fetch_add(out.size(), std::memory_order_relaxed);
        e_.count(0, out.size());
        // The error is dropped on purpose of the protocol: UDP promises no delivery, and an
        // exception here would end the reply loop of the whole session.
        error_code ec;
        co_await in_.async_send_to(asio::buffer(out), *client_, asio::redirect_error(asio::use_awaitable, ec));
    }

private:
    void end(UdpSession &s) {
        s.close();
        if (s.conn) {
            // The closer is cleared before the connection is untracked, so a finished session can
            // no longer close the association that its siblings still use.
            s.conn->closer = nullptr;
            e_.untrack(s.conn->id);
        }
    }
    // Handles one datagram at a time, including the dial it may cause. So forward() never runs
    // twice at once for an association, and two datagrams cannot open the same session twice.
    static task<void> receive_loop(std::shared_ptr<UdpAssociation> self) {
        std::vector<std::uint8_t> buf(kMaxDatagram);
        const auto src = unmapped(self->base_.src_ip);
        while (!self->closed_) {
            udp::endpoint from;
            error_code ec;
            const std::size_t n =
                co_await self->in_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
            if (self->closed_) co_return;
            if (ec) continue;
            // Only the host that opened the association may use it; its first datagram fixes the port.
            if (unmapped(from.address()) != src) continue;
            // The port is learnt rather than taken from the request. If the first datagram comes
            // from port 5000, one from port 5001 of the same host is ignored for the rest of the
            // association.
            if (!self->client_) self->client_ = from;
            else if (*self->client_ != from) continue;
            auto req = parse_socks5_udp(ByteView(buf.data(), n));
            if (!req) continue;
            // A failure concerns this one datagram, such as a name that does not resolve; the
            // association goes on with the next.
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
            // Sweeping four times per idle period ends a session between 1 and about 1.25 periods
            // after its last datagram: 60 s gives a sweep every 15 s. The smallest period of 50 ms
            // would give 12 ms, which is raised to 25.
            t.expires_after(std::max<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(25)));
            error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            const auto now = std::chrono::steady_clock::now();
            // After a close() the wait ends early and the map is already empty, so this loop does
            // nothing and the outer condition ends the coroutine.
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
    // Keyed by the name of the leaf outbound, so all targets that the rules send to one outbound
    // share a session. The sessions point back at the association; clearing the map in close()
    // breaks that cycle.
    std::map<std::string, std::shared_ptr<UdpSession>> sessions_;
    bool closed_ = false;
};

// Turns a datagram from the outbound side into the SOCKS5-addressed reply for the client, or nothing.
using DatagramDecoder = std::function<std::optional<Bytes>(ByteView, const udp::endpoint &)>;

// Relays every datagram an outbound socket receives back to the client, until the association or
// the socket closes.
task<void> datagrams_to_client(std::shared_ptr<UdpAssociation> a, udp::socket &s, DatagramDecoder decode,
                               std::shared_ptr<UdpSession> self) {
    // `s` is a reference into the session, and `self` keeps that session alive while a receive is
    // pending, even after the association has dropped it from its map.
    std::vector<std::uint8_t> buf(kMaxDatagram);
    for (;;) {
        udp::endpoint from;
        error_code ec;
        const std::size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || a->closed() || !s.is_open()) co_return;
        if (ec) continue;
        auto out = decode(ByteView(buf.data(), n), from);
        // A decoder that returns nothing drops the datagram, and the loop goes on with the next
        // one.
        if (out) co_await a->to_client(*out, *self);
    }
}

// DIRECT UDP: one socket per address family, resolving names as datagrams arrive.
class DirectUdp final : public UdpSession {
public:
    // The start() of the base class is left as it is, because no socket exists yet: socket_for()
    // starts a reply loop when it opens one.
    DirectUdp(std::shared_ptr<UdpAssociation> a) : a_(std::move(a)), resolver_(a_->executor()) {}
    task<void> send(const Metadata &to, ByteView payload) override {
        asio::ip::address ip = to.dst_ip;
        if (!to.has_ip()) {
            auto it = resolved_.find(to.host);
            if (it == resolved_.end()) {
                auto res = co_await resolver_.async_resolve(to.host, "", asio::use_awaitable);
                if (res.empty()) co_return;
                // The cache is emptied as a whole at 256 names instead of tracking their age;
                // names still in use are simply resolved again. Only the first address of a result
                // is kept, so a name stays with one address while it is cached.
                if (resolved_.size() >= kMaxResolved) resolved_.clear();
                it = resolved_.emplace(to.host, res.begin()->endpoint().address()).first;
            }
            ip = it->second;
        }
        ip = unmapped(ip);
        auto &sock = socket_for(ip.is_v6());
        co_await sock.async_send_to(asio::buffer(payload.data(), payload.size()), udp::endpoint(ip, to.dst_port),
                                    asio::use_awaitable);
    }
    // The sockets are closed but not destroyed, because the reply loops still hold references to
    // them. The pending receives then fail and the loops return.
    void close() override {
        error_code ec;
        for (auto &s : socks_)
            if (s) s->close(ec);
    }

private:
    // Opens the socket of a family on first use and starts its reply loop exactly once. The
    // optional must not be reset while the session lives, since the loop refers to the socket
    // inside it.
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
            asio::co_spawn(a_->executor(), datagrams_to_client(a_, *s, std::move(decode), shared_from_this()), asio::detached);
        }
        return *s;
    }
    std::shared_ptr<UdpAssociation> a_;
    udp::resolver resolver_;
    std::map<std::string, asio::ip::address> resolved_;
    std::optional<udp::socket> socks_[2];
};

// Shadowsocks UDP: every datagram sealed on its own, addressed like the client's request.
class SsUdp final : public UdpSession {
public:
    // The server address was resolved when the session was opened and stays fixed for its life.
    // The socket takes its family from that address, so an IPv6 server gets an IPv6 socket.
    SsUdp(std::shared_ptr<UdpAssociation> a, std::shared_ptr<proto::SsOutbound> out, udp::endpoint server)
        : a_(std::move(a)), out_(std::move(out)), sock_(a_->executor(), server.protocol()), server_(server) {}
    void start() override {
        // Forged or damaged datagrams are dropped.
        DatagramDecoder decode = [out = out_](ByteView data, const udp::endpoint &) -> std::optional<Bytes> {
            auto plain = proto::ss_udp_open(out->cipher(), out->master_key(), data);
            // The opened text already begins with a SOCKS address, which is just what to_client()
            // wants, so it is passed on unchanged once that address parses.
            if (!plain || !proto::parse_socks_addr(*plain)) return std::nullopt;
            return plain;
        };
        asio::co_spawn(a_->executor(), datagrams_to_client(a_, sock_, std::move(decode), shared_from_this()), asio::detached);
    }
    task<void> send(const Metadata &to, ByteView payload) override {
        // What gets sealed is the target address followed by the payload, the client's request
        // without its three leading bytes. The name goes along unresolved, so the server looks it
        // up.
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
    std::shared_ptr<proto::SsOutbound> out_;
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
        // The frame goes out in a single write, and forward() calls never overlap within an
        // association, so frames cannot mix on the stream.
        co_await s_->write(asio::buffer(frame));
    }
    void close() override { s_->close(); }

private:
    // A stream keeps no datagram borders, so one read may hold several frames or part of one.
    // Bytes gather in `buf`, whole frames are taken from the front, and the rest waits for the
    // next read.
    static task<void> read_loop(std::shared_ptr<UdpAssociation> a, std::shared_ptr<Stream> s, std::shared_ptr<UdpSession> self) {
        Bytes buf;
        std::vector<std::uint8_t> tmp(16384);
        try {
            for (;;) {
                const std::size_t n = co_await s->read_some(asio::buffer(tmp));
                if (n == 0 || a->closed()) co_return;
                buf.insert(buf.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(n));
                std::size_t used = 0;
                // `used` moves forward by whole frames, and `buf` is cut only after the loop. The
                // payload is a view into `buf`, so erasing inside the loop would pull it away
                // while to_client() still needs it.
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
        } catch (const std::exception &err) {
            log_debug(std::string("[UDP] trojan stream ended: ") + err.what());
        }
    }
    std::shared_ptr<UdpAssociation> a_;
    std::shared_ptr<Stream> s_;
};

// Chooses the kind of session for an outbound and does the network work it needs first. A null
// result means no session could be made; failures to resolve, connect or shake hands may also
// leave as exceptions, which receive_loop logs.
task<std::shared_ptr<UdpSession>> UdpAssociation::open(const OutboundPtr &leaf, const Metadata &md) {
    auto self = shared_from_this();
    if (leaf->type() == "Direct") co_return std::make_shared<DirectUdp>(self);
    if (!leaf->supports_udp()) co_return nullptr;
    if (auto ss = std::dynamic_pointer_cast<proto::SsOutbound>(leaf)) {
        udp::resolver r(executor());
        auto res = co_await r.async_resolve(ss->server(), std::to_string(ss->port()), asio::use_awaitable);
        if (res.empty()) co_return nullptr;
        co_return std::make_shared<SsUdp>(self, ss, *res.begin());
    }
    if (auto tj = std::dynamic_pointer_cast<proto::TrojanOutbound>(leaf)) {
        auto ctx = e_.dial_context(executor());
        // The plain connection is made first and handed to the handshake, which returns the stream
        // that carries the frames. Until the session exists, nothing but this coroutine owns
        // either of them.
        auto transport = co_await ctx.connect(tj->server(), tj->port());
        auto s = co_await tj->handshake_udp(std::move(transport), md);
        co_return std::make_shared<TrojanUdp>(self, std::move(s));
    }
    co_return nullptr;
}

// Routes every datagram by its own target, so one association may use several outbounds. Each wait
// may let close() run, so `closed_` is tested again after the route and after the open.
task<void> UdpAssociation::forward(const UdpRequest &req) {
    // Starts from a copy of the association's metadata, so the target of one datagram does not
    // leak into the next.
    Metadata md = base_;
    md.network = Network::Udp;
    set_target(md, req.to.host, req.to.port);
    auto r = co_await e_.route(md);
    if (closed_) co_return;
    const OutboundPtr leaf = r.leaf ? r.leaf : r.out;
    auto it = sessions_.find(leaf->name());
    if (it == sessions_.end()) {
        // At the limit only datagrams that need a new outbound are dropped; sessions already open
        // go on working.
        if (sessions_.size() >= kMaxUdpSessions) co_return;
        auto s = co_await open(leaf, md);
        if (closed_) {
            // close() has already walked the map and cannot have seen this session, so it is
            // closed here or not at all.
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
            log_info("[UDP] " + md.src_ip.to_string() + ":" + std::to_string(md.src_port) + " --> " + md.target_host() + ":" +
                     std::to_string(md.dst_port) + " using " + leaf->name() + " match " +
                     (r.rule.empty() ? std::string("mode") : r.rule + "(" + r.payload + ")"));
        s->conn = e_.track(md, r, executor());
        // The closer holds a weak reference, so a tracked connection does not keep the association
        // alive. It closes the whole association, not just this outbound's session.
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
    // Port 0 lets the system pick a free one; the reply tells the client which. Binding to the
    // address the client reached, not to the wildcard, gives an address that the client can send
    // to.
    udp::socket sock(ex, udp::endpoint(local, 0));
    const auto bound = sock.local_endpoint();
    auto a = std::make_shared<UdpAssociation>(e, std::move(sock), md);
    a->start();
    // The length is given because the text holds zero bytes, at which a plain C string would end.
    // It reads version 5, success, reserved; the bound address follows.
    std::string reply("\x05\x00\x00", 3);
    reply += encode_socks5_address(bound.address().to_string(), bound.port());
    try {
        co_await client->write(asio::buffer(reply));
        char tmp[512];
        // Whatever the client sends here is thrown away. The read serves only to notice EOF or an
        // error, which ends the association.
        while (co_await client->read_some(asio::buffer(tmp)) > 0) {
        }
    } catch (const std::exception &) {
    }
    a->close();
}

// ---------------------------------------------------------------- socks5

task<void> socks5_inbound(Engine &e, StreamPtr client, std::string buf, Metadata md, Deadline &dl) {
    // Every step parses from the front of `buf` and erases just what it used, so a client that
    // sends greeting, credentials and request in one go loses nothing. The limit holds for the
    // bytes buffered at one time, not for the whole handshake.
    constexpr std::size_t kLimit = 1024;
    Socks5Greeting greet;
    Parse p;
    while ((p = parse_socks5_greeting(buf, greet)) == Parse::Incomplete) co_await read_more(*client, buf, kLimit);
    if (p == Parse::Error) co_return;
    buf.erase(0, greet.size);
    auto accounts = e.auth_accounts();
    // Method 0 is no authentication and 2 is user and password. With accounts set only 2 is
    // accepted, so a client that offers only 0 is refused with 0xFF.
    const std::uint8_t method = accounts.empty() ? 0 : 2;
    if (std::find(greet.methods.begin(), greet.methods.end(), method) == greet.methods.end()) {
        co_await client->write(asio::buffer("\x05\xff", 2));
        co_return;
    }
    char reply[2] = {5, static_cast<char>(method)};
    co_await client->write(asio::buffer(reply, 2));
    if (method == 2) {
        Socks5Auth auth;
        while ((p = parse_socks5_auth(buf, auth)) == Parse::Incomplete) co_await read_more(*client, buf, kLimit);
        if (p == Parse::Error) co_return;
        buf.erase(0, auth.size);
        bool ok = check_user_pass(auth.user, auth.pass, accounts);
        // This reply carries version 1, that of the password exchange, not 5. The second byte is
        // zero for success.
        co_await client->write(asio::buffer(ok ? "\x01\x00" : "\x01\x01", 2));
        if (!ok) {
            log_warn("[SOCKS5] " + md.src_ip.to_string() + ": authentication failed");
            co_return;
        }
    }
    Socks5Request req;
    while ((p = parse_socks5_request(buf, req)) == Parse::Incomplete) co_await read_more(*client, buf, kLimit);
    if (p == Parse::Error) {
        // The parser supplies a reply code when the request was readable enough to refuse
        // properly; with code zero the connection closes without an answer.
        if (req.reply) {
            const char refusal[10] = {5, static_cast<char>(req.reply), 0, 1, 0, 0, 0, 0, 0, 0};
            co_await client->write(asio::buffer(refusal, sizeof refusal));
        }
        co_return;
    }
    buf.erase(0, req.size);
    if (req.command == 3) {
        // An association lasts as long as its control connection, which is silent by design, so
        // the handshake deadline has to stop here.
        dl.cancel();
        co_await udp_associate(e, std::move(client), md);
        co_return;
    }
    // Command 1 is CONNECT. Others, such as BIND (2), get reply 7, command not supported.
    if (req.command != 1) {
        co_await client->write(asio::buffer("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        co_return;
    }
    set_target(md, req.host, req.port);
    std::optional<Dialed> dialed = co_await try_dial(e, md);
    if (!dialed) {
        // Reply 5 is connection refused. It is sent for every failed dial; the real cause is only
        // in the log.
        co_await client->write(asio::buffer("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        co_return;
    }
    co_await client->write(asio::buffer("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    dl.cancel();
    // `buf` may already hold the first bytes of the tunnelled traffic, sent without waiting for
    // the reply. They go along with the stream so that the remote gets them first.
    co_await relay(e, with_prefix(std::move(client), std::move(buf)), std::move(dialed->stream), dialed->conn);
}

// ---------------------------------------------------------------- http

const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kAuthRequired[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"clash\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

const char kHeadTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

template <std::size_t N>
task<void> send(Stream &s, const char (&text)[N]) {
    // N counts the closing zero byte of the literal, which must not go on the wire.
    co_await s.write(asio::buffer(text, N - 1));
}

// After a refusal: what the client still sends is read and dropped (bounded; the deadline runs),
// so closing does not reset the connection before the client has read the answer.
task<void> linger(Stream &client) {
    client.shutdown_write();
    char scratch[4096];
    for (std::size_t drained = 0; drained < 256 * 1024;) {
        std::size_t n = co_await client.read_some(asio::buffer(scratch));
        if (n == 0) break;
        drained += n;
    }
}

// A request head, or nullopt once an oversized one has been answered with 431.
task<std::optional<std::size_t>> read_request_head(Stream &client, std::string &buf) {
    try {
        co_return co_await read_http_head(client, buf, kMaxHttpHead);
    } catch (const boost::system::system_error &err) {
        // Only an oversized head gets an answer; a disconnect or another error goes on to the
        // caller. The answer is sent after the handler because C++ allows no co_await inside a
        // catch block.
        if (err.code() != asio::error::message_size) throw;
    }
    co_await send(client, kHeadTooLarge);
    try {
        co_await linger(client);
    } catch (const std::exception &) {
    }
    co_return std::nullopt;
}

// Parses a request head and checks the proxy credentials; answers the client and returns false
// when either fails.
task<bool> admit_request(Engine &e, Stream &client, std::string_view head, HttpHead &h) {
    if (parse_http_head(head, h) != Parse::Ok) {
        co_await send(client, kBadRequest);
        co_return false;
    }
    auto accounts = e.auth_accounts();
    if (!accounts.empty()) {
        auto *a = h.header("Proxy-Authorization");
        if (!a || !check_basic_auth(*a, accounts)) {
            co_await send(client, kAuthRequired);
            co_return false;
        }
    }
    co_return true;
}

// Adds bytes both to the connection and to the engine's totals. It holds its own reference to the
// connection, so counting still works after http_forward has given up its own.
struct Counted {
    Engine &e;
    std::shared_ptr<Connection> conn;
    void up(std::size_t n) {
        if (conn) conn->up += n;
        e.count(n, 0);
    }
    void down(std::size_t n) {
        if (conn) conn->down += n;
        e.count(0, n);
    }
};

// Copies exactly n bytes, first from `pending` (already read from `from`).
task<void> copy_n(Stream &from, std::string &pending, Stream &to, std::uint64_t n, std::function<void(std::size_t)> count) {
    std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(n, pending.size()));
    if (first) {
        co_await to.write(asio::buffer(pending.data(), first));
        pending.erase(0, first);
        n -= first;
        count(first);
    }
    Lease buf;
    while (n > 0) {
        if (!buf) buf.acquire();
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, kRelayBuffer));
        std::size_t got = co_await from.read_some(asio::buffer(buf.data(), want));
        if (got == 0) throw boost::system::system_error(asio::error::eof);
        co_await to.write(asio::buffer(buf.data(), got));
        n -= got;
        count(got);
    }
}

// Returns the length of the first line including its newline and leaves the line in `pending`; the
// caller erases it. A line still without a newline at 8192 bytes throws through read_more.
task<std::size_t> read_line(Stream &from, std::string &pending) {
    for (;;) {
        auto nl = pending.find('\n');
        if (nl != std::string::npos) co_return nl + 1;
        co_await read_more(from, pending, 8192);
    }
}

// Passes a chunked body on byte for byte and decodes only the sizes, to know where the body ends.
// What follows the last trailer stays in `pending`.
task<void> copy_chunked(Stream &from, std::string &pending, Stream &to, std::function<void(std::size_t)> count) {
    for (;;) {
        std::size_t len = co_await read_line(from, pending);
        std::string line = pending.substr(0, len);
        std::uint64_t size = 0;
        std::size_t digits = 0;
        for (char c : line) {
            int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (v < 0) break;
            // Fifteen hex digits give at most 2^60 - 1, so neither the shift in the next step nor
            // the later size + 2 can overflow. The loop ends at the first character that is not a
            // hex digit: "1a;x=1" gives 26 and the extension is passed on unread.
            if (++digits > 15) throw std::runtime_error("chunk size too large");
            size = size * 16 + static_cast<unsigned>(v);
        }
        if (digits == 0) throw std::runtime_error("bad chunk");
        co_await to.write(asio::buffer(line));
        pending.erase(0, len);
        count(len);
        if (size == 0) {
            // The 64 lines include the closing empty one, so a peer cannot keep the copy here with
            // endless trailers.
            for (int i = 0; i < 64; ++i) {  // trailers end with an empty line
                len = co_await read_line(from, pending);
                line = pending.substr(0, len);
                co_await to.write(asio::buffer(line));
                pending.erase(0, len);
                count(len);
                if (line == "\r\n" || line == "\n") co_return;
            }
            throw std::runtime_error("too many trailers");
        }
        // The two extra bytes are the CRLF after the chunk's data: a chunk of 26 bytes copies 28,
        // and the next size line follows directly.
        co_await copy_n(from, pending, to, size + 2, count);
    }
}

// Every Content-Length field must hold the same decimal number.
std::optional<std::uint64_t> content_length(const HttpHead &h) {
    std::optional<std::uint64_t> out;
    for (auto &[k, v] : h.headers) {
        if (!iequals(k, "Content-Length")) continue;
        std::uint64_t n = 0;
        if (v.empty() || v.size() > 18) throw std::runtime_error("bad Content-Length");
        for (char c : v) {
            if (!std::isdigit(static_cast<unsigned char>(c))) throw std::runtime_error("bad Content-Length");
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (out && *out != n) throw std::runtime_error("bad Content-Length");
        out = n;
    }
    return out;
}

bool valid_content_length(const HttpHead &h) {
    try {
        content_length(h);
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

// Fields meant for the proxy itself, above all the client's proxy credentials, do not go to the
// origin. Connection is not among them and is passed on. The name is compared in lower case.
bool hop_by_hop(std::string_view name) {
    static constexpr std::string_view drop[] = {"proxy-connection", "proxy-authorization", "keep-alive", "proxy-authenticate"};
    std::string l(name);
    for (auto &c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(std::begin(drop), std::end(drop), l) != std::end(drop);
}

// Serves plain HTTP requests one after another on a client connection: send the request upstream,
// copy its body, copy the response, then wait for the next head. At the top of each round `h` is
// the parsed request and the first `head_len` bytes of `buf` are its raw head. The upstream
// connection is kept while the target stays the same.
task<void> http_forward(Engine &e, StreamPtr client, std::string buf, std::size_t head_len, HttpHead h, Metadata md,
                        Deadline &dl) {
    StreamPtr up;
    std::string up_key, upbuf;
    std::shared_ptr<Connection> conn;
    auto finish_conn = [&] {
        if (conn) {
            conn->closer = nullptr;  // its streams are about to go
            e.untrack(conn->id);
        }
        conn.reset();
    };
    // Declared after `up`, so it is destroyed first: on every way out the closer is cleared and
    // the connection untracked while the streams it points at still exist.
    struct Guard {
        std::function<void()> f;
        ~Guard() { f(); }
    } guard{finish_conn};
    for (;;) {
        auto uri = parse_absolute_uri(h.target);
        // A body whose length is unknown cannot be relayed; nothing goes upstream.
        if (!uri || !valid_content_length(h)) {
            co_await send(*client, kBadRequest);
            co_return;
        }
        std::string key = uri->hp.host + ":" + std::to_string(uri->hp.port);
        // A request for another host or port needs a new upstream. The old connection is finished
        // before its stream is released, and leftover bytes in `upbuf` are dropped, as they belong
        // to the old one.
        if (!up || key != up_key) {
            finish_conn();
            up.reset();
            upbuf.clear();
            set_target(md, uri->hp.host, uri->hp.port);
            // The flag carries the failure out of the handler, where the 502 could not be sent
            // with co_await.
            bool failed = false;
            try {
                auto d = co_await dial(e, md);
                up = std::move(d.stream);
                conn = d.conn;
                Stream *pa = client.get(), *pb = up.get();
                conn->closer = [pa, pb] {
                    pa->close();
                    pb->close();
                };
            } catch (const std::exception &) {
                failed = true;
            }
            if (failed) {
                co_await send(*client, kBadGateway);
                co_return;
            }
            up_key = key;
        }
        // From here on the transfer may take as long as it needs; the deadline covered reading the
        // request and the dial.
        dl.cancel();
        Counted cnt{e, conn};
        auto count_up = [&cnt](std::size_t n) { cnt.up(n); };
        auto count_down = [&cnt](std::size_t n) { cnt.down(n); };
        const std::string version = h.version.empty() ? "HTTP/1.0" : h.version;
        // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes unless one of the
        // two fields asks for keep-alive.
        bool client_close = h.has_token("Connection", "close") || h.has_token("Proxy-Connection", "close") ||
                            (version == "HTTP/1.0" && !h.has_token("Connection", "keep-alive") &&
                             !h.has_token("Proxy-Connection", "keep-alive"));
        // The client sent an absolute URI, as one does to a proxy; the origin gets just the path.
        std::string out = h.method + " " + uri->path + " " + version + "\r\n";
        bool has_host = false;
        for (auto &[k, v] : h.headers) {
            if (hop_by_hop(k)) continue;
            has_host |= k.size() == 4 && (k[0] == 'H' || k[0] == 'h') && (k == "Host" || k == "host" || k == "HOST");
            out += k + ": " + v + "\r\n";
        }
        // The port is left out when it is 80, the default: port 8080 gives "host:8080", port 80
        // just "host".
        if (!has_host) out += "Host: " + (uri->hp.port == 80 ? uri->hp.host : key) + "\r\n";
        out += "\r\n";
        co_await up->write(asio::buffer(out));
        cnt.up(out.size());
        // What stays in `buf` is the start of the body and perhaps of the next request, and the
        // body copy below takes its part from there.
        buf.erase(0, head_len);
        if (h.has_token("Transfer-Encoding", "chunked")) {
            co_await copy_chunked(*client, buf, *up, count_up);
        } else if (auto n = content_length(h)) {
            co_await copy_n(*client, buf, *up, *n, count_up);
        }
        bool server_close = false;
        // Runs more than once only for interim 1xx answers such as 100, which are passed on before
        // the final one. 101 leaves through the relay instead.
        for (;;) {
            std::size_t rl = co_await read_http_head(*up, upbuf, kMaxHttpHead);
            HttpHead resp;
            if (parse_http_head(std::string_view(upbuf).substr(0, rl), resp) != Parse::Ok) co_return;
            // The response goes through the parser for request heads, so "HTTP/1.1 200 OK" puts
            // the version into `method` and the status into `target`. That is why the version is
            // tested through resp.method below.
            int code = std::atoi(resp.target.c_str());
            co_await client->write(asio::buffer(upbuf.data(), rl));
            cnt.down(rl);
            upbuf.erase(0, rl);
            if (code == 101) {
                auto c = conn;
                // relay() untracks the connection itself, so this reference is dropped to keep the
                // guard from doing it a second time. Bytes read beyond either head go along with
                // the streams.
                conn.reset();
                co_await relay(e, with_prefix(std::move(client), std::move(buf)), with_prefix(std::move(up), std::move(upbuf)), c);
                co_return;
            }
            if (code >= 100 && code < 200) continue;
            server_close = resp.has_token("Connection", "close") ||
                           (resp.method == "HTTP/1.0" && !resp.has_token("Connection", "keep-alive"));
            // These responses end with their head even if they carry a Content-Length; waiting for
            // a body would hang.
            bool no_body = h.method == "HEAD" || code == 204 || code == 304;
            if (!no_body) {
                if (resp.has_token("Transfer-Encoding", "chunked")) {
                    co_await copy_chunked(*up, upbuf, *client, count_down);
                } else if (auto n = content_length(resp)) {
                    co_await copy_n(*up, upbuf, *client, *n, count_down);
                } else {
                    // Body ends with the connection.
                    Lease lb;
                    lb.acquire();
                    // Body bytes that arrived together with the head go out first, before anything
                    // is read from the stream.
                    if (!upbuf.empty()) {
                        co_await client->write(asio::buffer(upbuf));
                        cnt.down(upbuf.size());
                    }
                    for (;;) {
                        std::size_t n = co_await up->read_some(asio::buffer(lb.data(), kRelayBuffer));
                        if (n == 0) break;
                        co_await client->write(asio::buffer(lb.data(), n));
                        cnt.down(n);
                    }
                    // The client, too, learns the end of this body only from the close, so the
                    // connection cannot serve another request.
                    client->shutdown_write();
                    co_return;
                }
            }
            break;
        }
        // The origin's "Connection: close" reached the client with the response, so the client
        // waits for our end of the connection to close, not for a keep-alive.
        if (client_close || server_close) {
            client->shutdown_write();
            co_return;
        }
        // Idle keep-alive: wait for the next request, bounded in time.
        dl.arm(std::chrono::seconds(60));
        // `buf` may already hold the next request if the client sent it early; the loop continues
        // from those bytes.
        auto next_len = co_await read_request_head(*client, buf);
        if (!next_len) co_return;
        head_len = *next_len;
        // Restarted for the new request: it covers the check below and a possible dial, and is
        // cancelled before the transfer.
        dl.arm(std::chrono::seconds(kHandshakeSeconds));
        const std::string_view next_head(buf.data(), head_len);
        if (!co_await admit_request(e, *client, next_head, h)) co_return;
        // A tunnel can be opened only by the first request of a connection, in http_inbound; here
        // the client and its upstream are already bound to plain forwarding.
        if (h.method == "CONNECT") {
            co_await send(*client, kBadRequest);
            co_return;
        }
    }
}

// Reads the first request and splits the ways: CONNECT dials the named host and becomes a raw
// tunnel, every other method goes to http_forward along with its parsed head.
task<void> http_inbound(Engine &e, StreamPtr client, std::string buf, Metadata md, Deadline &dl) {
    auto first_len = co_await read_request_head(*client, buf);
    if (!first_len) co_return;
    const std::size_t head_len = *first_len;
    HttpHead h;
    const std::string_view head(buf.data(), head_len);
    if (!co_await admit_request(e, *client, head, h)) co_return;
    if (h.method != "CONNECT") {
        co_await http_forward(e, std::move(client), std::move(buf), head_len, std::move(h), std::move(md), dl);
        co_return;
    }
    auto hp = split_host_port(h.target);
    if (!hp) {
        co_await send(*client, kBadRequest);
        co_return;
    }
    set_target(md, hp->host, hp->port);
    std::optional<Dialed> dialed = co_await try_dial(e, md);
    if (!dialed) {
        co_await send(*client, kBadGateway);
        co_return;
    }
    static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Sent after the dial has succeeded, so a failure can still be answered with 502; after this
    // line the connection carries tunnel bytes only.
    co_await send(*client, kEstablished);
    dl.cancel();
    // What followed the head, often the start of a TLS handshake sent early, belongs to the
    // tunnel.
    co_await relay(e, with_prefix(std::move(client), buf.substr(head_len)), std::move(dialed->stream), dialed->conn);
}

// `peer` comes from accept and `local` from the listener (TCP_NODELAY too), so a connection costs
// no getpeername, getsockname or setsockopt. A wildcard listener leaves in_ip unspecified: only
// UDP ASSOCIATE and a PROCESS-NAME lookup need it, and they find it themselves.
task<void> serve(Engine &e, std::string kind, tcp::socket sock, tcp::endpoint peer, tcp::endpoint local) {
    Metadata md;
    md.inbound = kind;
    md.src_ip = peer.address();
    md.src_port = peer.port();
    md.in_ip = local.address();
    md.in_port = local.port();
#ifndef __linux__
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
#endif
    no_inherit(sock);
    auto client = std::make_unique<TcpStream>(std::move(sock));
    // The raw pointer stays valid when `client` is moved into the handlers, since moving a
    // unique_ptr does not move the stream itself.
    Deadline dl(client->executor(), client.get());
    dl.arm(std::chrono::seconds(kHandshakeSeconds));
    try {
        std::string buf;
        if (kind == "mixed") {
            co_await read_more(*client, buf, 1024);
            // A SOCKS5 greeting starts with the version byte 5, while an HTTP method starts with a
            // letter. read_more throws on EOF, so there is a first byte to look at, and it stays
            // in `buf` for the chosen parser. md.inbound still says "mixed".
            kind = buf[0] == 5 ? "socks" : "http";
        }
        if (kind == "socks") co_await socks5_inbound(e, std::move(client), std::move(buf), md, dl);
        else co_await http_inbound(e, std::move(client), std::move(buf), md, dl);
    } catch (const std::exception &err) {
        log_debug("[" + md.inbound + "] " + md.src_ip.to_string() + ":" + std::to_string(md.src_port) + ": " + err.what());
    }
    dl.cancel();
}

}  // namespace

// ---------------------------------------------------------------- listeners

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // The local endpoint is read once here, so accepting a connection needs no system call for it.
    Listener(Engine &e, std::string kind, tcp::acceptor acc, int port, std::string bind)
        : e_(e), kind_(std::move(kind)), acc_(std::move(acc)), port(port), bind(std::move(bind)) {
        error_code ec;
        local_ = acc_.local_endpoint(ec);
    }
    void start() {
        asio::co_spawn(acc_.get_executor(), accept_loop(shared_from_this()), asio::detached);
    }
    void close() {
        // The acceptor is used by the accept loop on its own executor, so the close is posted
        // there rather than done from the caller's thread. The port is therefore still taken for a
        // moment after this returns; open_listener allows for that by retrying.
        asio::post(acc_.get_executor(), [self = shared_from_this()] {
            error_code ec;
            self->acc_.close(ec);
        });
    }
    const int port;
    const std::string bind;

private:
    // The socket is accepted straight onto the context of the next worker, and its whole session
    // runs there. The loop holds the listener alive until close() aborts the pending accept.
    static task<void> accept_loop(std::shared_ptr<Listener> self) {
        for (;;) {
            error_code ec;
            tcp::endpoint peer;
            auto &worker = self->e_.next_worker();
            tcp::socket s = co_await self->acc_.async_accept(worker, peer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !self->acc_.is_open()) co_return;
            if (ec) {
                // Out of descriptors and the like: back off instead of spinning.
                asio::steady_timer t(self->acc_.get_executor(), std::chrono::milliseconds(100));
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            // A wildcard listener does not know which of its addresses the client reached.
            tcp::endpoint local(self->local_.address().is_unspecified() ? asio::ip::address() : self->local_.address(),
                                self->local_.port());
            auto ex = s.get_executor();
            asio::co_spawn(ex, serve(self->e_, self->kind_, std::move(s), peer, local), asio::detached);
        }
    }
    Engine &e_;
    std::string kind_;
    tcp::acceptor acc_;
    tcp::endpoint local_;
};

// Brings the listener named by `key` to the wanted port and address and returns an empty string,
// or a message on failure. `serial` is held throughout, but `mu_` only around the map, because
// binding may sleep and must not hold up other users of the map.
std::string Engine::open_listener(const std::string &key, int port, const General &g) {
    // One change at a time: exports and the controller may both move ports.
    static std::mutex serial;
    std::lock_guard one(serial);
    const std::string kind = key == "port" ? "http" : key == "socks-port" ? "socks" : "mixed";
    // Without allow_lan the listener stays on loopback whatever bind_address says. With it, an
    // empty address and "*" both mean every interface.
    std::string bind = !g.allow_lan ? "127.0.0.1" : (g.bind_address.empty() || g.bind_address == "*") ? "*" : g.bind_address;
    std::shared_ptr<Listener> cur;
    {
        std::lock_guard lk(mu_);
        if (auto it = listeners_.find(key); it != listeners_.end()) cur = it->second;
    }
    // Nothing to change, so existing listeners are not disturbed when settings are applied again.
    if (cur && cur->port == port && cur->bind == bind) return {};
    if (port == 0) {
        if (cur) cur->close();
        std::lock_guard lk(mu_);
        listeners_.erase(key);
        log_info(key + " listener closed");
        return {};
    }
    std::vector<asio::ip::address> addrs;
    error_code ec;
    if (bind == "*") {
        // IPv6 comes first because it is opened dual-stack and then serves IPv4 as well.
        addrs = {asio::ip::address_v6::any(), asio::ip::address_v4::any()};
    } else {
        auto a = net::make_address(bind, ec);
        if (ec) return "bad bind-address '" + bind + "'";
        addrs = {a};
    }
    // The accept loop runs on a worker too: the connections it keeps there start without a hop.
    auto ex = next_worker().get_executor();
    // Tries every address per attempt and pauses 20 ms between attempts: 50 attempts wait 49
    // times, just under a second. `ec` keeps the last error for the message below.
    auto try_bind = [&](int attempts) -> std::optional<tcp::acceptor> {
        for (int i = 0; i < attempts; ++i) {
            for (auto &a : addrs) {
                tcp::acceptor acc(ex);
                tcp::endpoint ep(a, static_cast<std::uint16_t>(port));
                acc.open(ep.protocol(), ec);
                if (ec) continue;
                no_inherit(acc);
                exclusive_listen_port(acc, ec);
                if (a.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
                acc.set_option(tcp::no_delay(true), ec);  // accepted sockets inherit it (Linux)
                acc.bind(ep, ec);
                if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
                if (!ec) return acc;
                // The IPv4 wildcard is only for hosts without IPv6. A dual-stack port that is busy
                // (the old loopback listener not yet gone) is busy for IPv4 too: trying it would,
                // in a race with that close, leave this listener IPv4-only unlike the others.
                if (a.is_v6() && addrs.size() > 1 && ec != asio::error::address_family_not_supported &&
                    ec != std::errc::address_not_available)
                    break;
            }
            if (i + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    };
    // The first try leaves the old listener running, so when a move to another port fails, the old
    // port goes on serving.
    auto acc = try_bind(1);
    if (!acc && cur && cur->port == port) {
        // Same port on another address: the old listener must let go first.
        cur->close();
        acc = try_bind(50);
        if (!acc) {
            // The old listener is already closed and the new one could not open, so the entry is
            // removed and listener_port() reports 0.
            std::lock_guard lk(mu_);
            listeners_.erase(key);
        }
    }
    if (!acc) return "cannot listen on " + bind + ":" + std::to_string(port) + ": " + ec.message();
    auto l = std::make_shared<Listener>(*this, kind, std::move(*acc), port, bind);
    l->start();
    {
        std::lock_guard lk(mu_);
        listeners_[key] = l;
    }
    // On a change of port the old listener closes only now, when the new one is in place, so there
    // is no gap in service.
    if (cur && cur != l) cur->close();
    log_info(kind + " proxy listening at " + bind + ":" + std::to_string(port));
    return {};
}

// Closing is only posted to each listener's executor, so the ports may still be taken for a moment
// after the map is empty.
void Engine::close_listeners(std::map<std::string, std::shared_ptr<Listener>> &ls) {
    for (auto &[_, l] : ls) l->close();
    ls.clear();
}

// Returns 0 when no listener is open under the key, matching the setting that turns one off.
int Engine::listener_port(const std::string &key) const {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(key);
    return it == listeners_.end() ? 0 : it->second->port;
}

}  // namespace clash
