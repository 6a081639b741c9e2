// The relay between an inbound client and its dialed target, and the dial itself.
#include "engine/tunnel.hpp"

#include "net/ip_literal.hpp"
#include "outbound/dial_error.hpp"

#include <algorithm>
#include <vector>

namespace clash::tunnel {
namespace {

// `done`: the download pump has finished; `up_done`: the upload pump has.
struct Join {
    explicit Join(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool done = false, up_done = false;
};

// Copies from -> to until EOF, then half-closes `to`. Each direction owns a small buffer; while
// reads keep filling it, a large pooled one takes over, and goes back when the flow slows. An idle
// connection so holds no large buffer, and every wait is a real read (no lost readiness edge).

task<void> pump(Engine &e, Stream &from, Stream &to, std::atomic<std::uint64_t> &counter, bool upload,
                std::shared_ptr<const Join> join) {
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
    // Once the other direction has ended too, the relay closes both streams next: a half-close
    // first would only cost a shutdown call (and a FIN of its own) per connection.
    if (!(upload ? join->done : join->up_done)) co_await to.async_shutdown_write();
}

// Ends a relay that moved no byte for the engine's idle period. It samples the byte counters the
// pumps keep anyway, so traffic costs nothing extra; one coarse timer per connection. Runs on the
// relay's strand; `done` keeps it off the streams once the relay has finished.
struct IdleWatch {
    explicit IdleWatch(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool half = false, done = false;
    void wake(bool ended) {
        (ended ? done : half) = true;
        timer.cancel();
    }
};

task<void> watch_idle(Engine &e, std::shared_ptr<Connection> c, std::shared_ptr<IdleWatch> w, Stream *a, Stream *b) {
    auto moved = [&c] { return c->up.load(std::memory_order_relaxed) + c->down.load(std::memory_order_relaxed); };
    std::uint64_t seen = moved();
    auto since = std::chrono::steady_clock::now();
    while (!w->done) {
        const std::chrono::milliseconds limit(std::max(20, (w->half ? e.tcp_half_idle_ms : e.tcp_idle_ms).load()));
        w->timer.expires_after(limit / 4);
        error_code ec;
        co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (w->done) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (const auto m = moved(); m != seen) {
            seen = m;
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

}  // namespace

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
    asio::co_spawn(ex, pump(e, *pb, *pa, c->down, false, join), [join, idle, pa, pb](std::exception_ptr err) {
        if (err) pa->close(), pb->close();
        idle->wake(false);
        join->done = true;
        join->timer.cancel();
    });
    try {
        co_await pump(e, *pa, *pb, c->up, true, join);
    } catch (const std::exception &) {
        pa->close();
        pb->close();
    }
    join->up_done = true;
    idle->wake(false);
    if (!join->done) {
        error_code ec;
        co_await join->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    idle->wake(true);
    c->closer = nullptr;
    e.untrack(c->id);
}

// ---------------------------------------------------------------- dialing

task<Dialed> dial(Engine &e, Metadata &md) {
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await e.route(md);
    auto ctx = e.dial_context(ex);
    auto describe = [&] {
        std::string chain;
        for (auto it = r.chains.rbegin(); it != r.chains.rend(); ++it) chain += (chain.empty() ? "" : " -> ") + *it;
        return md.target_host() + ":" + std::to_string(md.dst_port) + " using " + chain;
    };
    try {
        const OutboundPtr via = r.leaf ? r.leaf : r.out;
        auto s = co_await via->dial(md, ctx);
        if (logger().wants(LogLevel::Info))
            log_info("[TCP] " + md.src_ip.to_string() + ":" + std::to_string(md.src_port) + " --> " + describe() +
                     " match " + (r.rule.empty() ? std::string("mode") : r.rule + "(" + r.payload + ")"));
        co_return Dialed{std::move(s), e.track(md, r, ex)};
    } catch (const std::exception &err) {
        if (logger().wants(LogLevel::Warning)) log_warn("[TCP] dial " + describe() + " failed: " + err.what());
        throw;  // the error code decides the inbound's reply
    }
}

task<std::optional<Dialed>> try_dial(Engine &e, Metadata &md, error_code *why) {
    std::optional<Dialed> out;
    try {
        Dialed d = co_await dial(e, md);
        out.emplace(std::move(d));
    } catch (const std::exception &) {
        if (why) *why = dial_error_of(std::current_exception());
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

task<void> read_more(Stream &s, std::string &buf, std::size_t limit) {
    if (buf.size() >= limit) throw boost::system::system_error(asio::error::message_size);
    char tmp[1024];
    std::size_t n = co_await s.read_some(asio::buffer(tmp, std::min(sizeof tmp, limit - buf.size())));
    if (n == 0) throw boost::system::system_error(asio::error::eof);
    buf.append(tmp, n);
}

}  // namespace clash::tunnel
