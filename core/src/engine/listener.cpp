// Listeners (http, socks5, mixed): accepting, and the first bytes of a connection that pick its session.
#include "engine/tunnel.hpp"

#include "inbound/handshake.hpp"
#include "net/ip_literal.hpp"
#include "net/util.hpp"

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace clash {
namespace tunnel {
namespace {

using inbound::kHandshakeSeconds;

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
#ifdef CLASH_FRESH_SOCKETS
    auto client = std::make_unique<TcpStream>(std::move(sock), net::counted);  // accept4 set close-on-exec
#else
    no_inherit(sock);
    auto client = std::make_unique<TcpStream>(std::move(sock));
#endif
    Deadline dl(client->executor(), [s = client.get()] { s->close(); });
    dl.arm(std::chrono::seconds(kHandshakeSeconds));
    try {
        std::string buf;
        if (kind == "mixed") {
            co_await read_more(*client, buf, 1024);
            kind = buf[0] == 5 ? "socks" : "http";
        }
        if (kind == "socks") co_await socks5_inbound(e, std::move(client), std::move(buf), md, dl);
        else co_await http_inbound(e, std::move(client), std::move(buf), md, dl);
    } catch (const std::exception &err) {
        log_debug("[" + md.inbound + "] " + md.src_ip.to_string() + ":" + std::to_string(md.src_port) + ": " +
                  err.what());
    }
    dl.cancel();
}

}  // namespace
}  // namespace tunnel

using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- listeners

namespace {
// Ports our own listeners gave up lately: a bind that finds one of them busy waits a moment for
// our close to finish rather than failing a port the user (or the client) just handed back.
std::mutex given_up_mu;
std::map<int, std::chrono::steady_clock::time_point> given_up;
void note_given_up(int port) {
    std::lock_guard lk(given_up_mu);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(given_up, [&](const auto &kv) { return now - kv.second > std::chrono::seconds(10); });
    given_up[port] = now;
}
bool lately_given_up(int port) {
    std::lock_guard lk(given_up_mu);
    auto it = given_up.find(port);
    return it != given_up.end() && std::chrono::steady_clock::now() - it->second < std::chrono::seconds(10);
}
}  // namespace

// One acceptor per worker where the system spreads a port's connections over several listening
// sockets (SO_REUSEPORT): a connection then lives on the worker that accepted it, without a hop
// to another thread; with a single acceptor they are dealt round-robin.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(Engine &e, std::string kind, std::vector<tcp::acceptor> accs, int listen_port, std::string bind_address)
        : port(listen_port), bind(std::move(bind_address)), e_(e), kind_(std::move(kind)), accs_(std::move(accs)) {
        error_code ec;
        local_ = accs_.front().local_endpoint(ec);
    }
    void start() {
        for (auto &acc : accs_)
            asio::co_spawn(acc.get_executor(), accept_loop(shared_from_this(), acc), asio::detached);
    }
    // Returns once the sockets are closed: the caller (a PATCH, a new profile, the client putting
    // its own port back) goes on as if the address were free and no longer served. Each acceptor
    // is closed on its own worker.
    void close() {
        std::vector<std::future<void>> closed;
        for (auto &acc : accs_) {
            const auto ex = acc.get_executor();
            const auto *own = ex.target<asio::io_context::executor_type>();
            if (own && own->running_in_this_thread()) {
                error_code ec;
                acc.close(ec);
                continue;
            }
            auto done = std::make_shared<std::promise<void>>();
            closed.push_back(done->get_future());
            asio::post(acc.get_executor(), [self = shared_from_this(), a = &acc, done] {
                error_code ec;
                a->close(ec);
                done->set_value();
            });
        }
        // Bounded, should a worker never get to it.
        bool late = false;
        for (auto &f : closed) late |= f.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
        if (late) log_info("listener on port " + std::to_string(port) + ": a worker did not close its socket in 5 s");
        note_given_up(port);
    }
    const int port;
    const std::string bind;

private:
    static task<void> accept_loop(std::shared_ptr<Listener> self, tcp::acceptor &acc) {
        const bool spread = self->accs_.size() == 1;
#ifdef CLASH_FRESH_SOCKETS
        {
            error_code ec;
            acc.non_blocking(true, ec);  // accept4 below must not block the worker
        }
        const tcp local_proto = self->local_.protocol();
        unsigned run = 0;
#endif
        for (;;) {
            error_code ec;
            tcp::endpoint peer;
            // (No co_await inside ?: here: GCC mishandles the socket it yields.)
            tcp::socket s(acc.get_executor());
#ifdef CLASH_FRESH_SOCKETS
            // accept4 makes the socket non-blocking and close-on-exec in the same call; Asio's
            // accept would need an fcntl and an ioctl after it. The listener is only waited on
            // once the backlog is empty; a long run of accepts yields now and then.
            if (spread) s = tcp::socket(self->e_.next_worker());
            auto len = static_cast<socklen_t>(peer.capacity());
            const int fd = ::accept4(acc.native_handle(), static_cast<sockaddr *>(peer.data()), &len,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                peer.resize(len);
                net::adopt_fresh_socket(s, local_proto, fd, ec);
                if (++run % 16 == 0) co_await asio::post(acc.get_executor(), asio::use_awaitable);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                run = 0;
                co_await acc.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
                if (!ec) continue;
            } else if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            } else {
                ec = error_code(errno, asio::error::get_system_category());
            }
#else
            if (spread)
                s = co_await acc.async_accept(self->e_.next_worker(), peer,
                                              asio::redirect_error(asio::use_awaitable, ec));
            else s = co_await acc.async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
#endif
            if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
            if (ec) {
                // Out of descriptors and the like: back off instead of spinning.
                asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(100));
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            // A wildcard listener does not know which of its addresses the client reached.
            tcp::endpoint local(self->local_.address().is_unspecified() ? asio::ip::address() : self->local_.address(),
                                self->local_.port());
            auto ex = s.get_executor();
            asio::co_spawn(ex, tunnel::serve(self->e_, self->kind_, std::move(s), peer, local), asio::detached);
        }
    }
    Engine &e_;
    std::string kind_;
    std::vector<tcp::acceptor> accs_;
    tcp::endpoint local_;
};

namespace {
#ifdef SO_REUSEPORT
// Listening sockets for `ep`, one per worker, once `first` (bound without SO_REUSEPORT) has shown
// that nobody holds the port: a socket joining with SO_REUSEPORT would share it silently with
// another listener that set it too. Later binds without the option still find the port busy.
// Empty with `ec` set when the port was taken in between (`first` is closed then).
std::vector<tcp::acceptor> reuseport_group(Engine &e, tcp::acceptor &first, const tcp::endpoint &ep, error_code &ec) {
    std::vector<tcp::acceptor> out;
    if (e.worker_count() < 2) return out;
    first.close(ec);
    using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    for (std::size_t i = 0; i < e.worker_count(); ++i) {
        tcp::acceptor acc(e.worker(i));
        acc.open(ep.protocol(), ec);
        if (!ec) {
            no_inherit(acc);
            exclusive_listen_port(acc, ec);
            acc.set_option(reuse_port(true), ec);
        }
        if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
        if (!ec) acc.set_option(tcp::no_delay(true), ec);
        if (!ec) acc.bind(ep, ec);
        if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return {};
        out.push_back(std::move(acc));
    }
    return out;
}
#endif
}  // namespace

std::string Engine::open_listener(const std::string &key, int port, const General &g) {
    // One change at a time: exports and the controller may both move ports.
    static std::mutex serial;
    std::lock_guard one(serial);
    const std::string kind = key == "port" ? "http" : key == "socks-port" ? "socks" : "mixed";
    std::string bind = !g.allow_lan                                        ? "127.0.0.1"
                       : (g.bind_address.empty() || g.bind_address == "*") ? "*"
                                                                           : g.bind_address;
    std::shared_ptr<Listener> cur;
    {
        std::lock_guard lk(mu_);
        if (auto it = listeners_.find(key); it != listeners_.end()) cur = it->second;
    }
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
        addrs = {asio::ip::address_v6::any(), asio::ip::address_v4::any()};
    } else {
        auto a = net::make_address(bind, ec);
        if (ec) return "bad bind-address '" + bind + "'";
        addrs = {a};
    }
    // The accept loop runs on a worker too: the connections it keeps there start without a hop.
    auto ex = next_worker().get_executor();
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
    // The port alone, then (where the system offers it) one socket per worker.
    auto bind_all = [&](int attempts) {
        std::vector<tcp::acceptor> accs;
        for (int i = 0; i < attempts && accs.empty(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto acc = try_bind(1);
            if (!acc) continue;
#ifdef SO_REUSEPORT
            if (auto at = acc->local_endpoint(ec); !ec) {
                accs = reuseport_group(*this, *acc, at, ec);
                if (accs.empty() && !acc->is_open()) {
                    // A plain bind may take what a group may not (a TIME_WAIT of an outbound
                    // socket on the port): one acceptor then, as without SO_REUSEPORT. The port
                    // was ours a moment ago, but the closed socket can hold it for a while yet.
                    log_info("one acceptor on " + at.address().to_string() + ":" + std::to_string(at.port()) + ": " +
                             ec.message());
                    acc = try_bind(50);
                    if (!acc) continue;
                }
            }
#endif
            if (accs.empty()) accs.push_back(std::move(*acc));
        }
        return accs;
    };
    auto accs = bind_all(1);
    if (accs.empty() && ec == asio::error::address_in_use && lately_given_up(port) && !(cur && cur->port == port))
        accs = bind_all(50);
    if (accs.empty() && cur && cur->port == port) {
        // Same port on another address: the old listener must let go first.
        cur->close();
        accs = bind_all(50);
        if (accs.empty()) {
            std::lock_guard lk(mu_);
            listeners_.erase(key);
        }
    }
    if (accs.empty()) return "cannot listen on " + bind + ":" + std::to_string(port) + ": " + ec.message();
    auto l = std::make_shared<Listener>(*this, kind, std::move(accs), port, bind);
    l->start();
    {
        std::lock_guard lk(mu_);
        listeners_[key] = l;
    }
    if (cur && cur != l) cur->close();
    log_info(kind + " proxy listening at " + bind + ":" + std::to_string(port));
    return {};
}

void Engine::close_listeners(std::map<std::string, std::shared_ptr<Listener>> &ls) {
    for (auto &[_, l] : ls) l->close();
    ls.clear();
}

int Engine::listener_port(const std::string &key) const {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(key);
    return it == listeners_.end() ? 0 : it->second->port;
}

}  // namespace clash
