#include "outbound/direct.hpp"

#include "net/ip_literal.hpp"
#include "outbound/dial_error.hpp"
#include "net/util.hpp"

#include <cerrno>
#include <vector>

namespace clash {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kConnectTimeout = std::chrono::seconds(10);

class Direct final : public Outbound {
public:
    Direct() : Outbound("DIRECT") {}
    std::string_view type() const override { return "Direct"; }
    bool supports_udp() const override { return true; }
    task<StreamPtr> dial(const Metadata &md, DialContext &ctx) override {
        co_return co_await ctx.connect(md.target_host(), md.dst_port);
    }
};

class Reject final : public Outbound {
public:
    Reject() : Outbound("REJECT") {}
    std::string_view type() const override { return "Reject"; }
    task<StreamPtr> dial(const Metadata &, DialContext &) override {
        throw boost::system::system_error(DialErrc::rejected);
        co_return nullptr;
    }
};

#ifdef CLASH_FRESH_SOCKETS
// Asio's connect asks poll() again whether the socket is writable once epoll has said so; the
// socket's error state alone tells how the connect ended.
task<void> connect_fresh(tcp::socket &sock, const tcp::endpoint &ep, error_code &ec) {
    if (::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return;
    if (errno != EINPROGRESS) {
        ec = error_code(errno, asio::error::get_system_category());
        co_return;
    }
    co_await sock.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !sock.is_open()) co_return;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err) ec = error_code(err, asio::error::get_system_category());
}
#endif

}  // namespace

task<StreamPtr> direct_connect(asio::any_io_executor ex, std::string host, std::uint16_t port, bool ipv6) {
    std::vector<asio::ip::address> ips;
    error_code ec0;
    auto literal = net::make_address(host, ec0);
    if (!ec0) {
        // No resolver round trip (a thread hop in Asio) for an address we already have.
        ips.push_back(literal);
        ipv6 = true;
    } else {
        tcp::resolver resolver(ex);
        auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
        for (auto &entry : results) ips.push_back(entry.endpoint().address());
    }
    co_return co_await direct_connect_to(ex, std::move(ips), std::move(host), port, ipv6);
}

task<StreamPtr> direct_connect_to(asio::any_io_executor ex, std::vector<asio::ip::address> ips, std::string host,
                                  std::uint16_t port, bool ipv6) {
    error_code last = asio::error::host_not_found;
    for (auto &ip : ips) {
        if (ip.is_v6() && !ipv6) continue;
        tcp::endpoint ep(ip, port);
        tcp::socket sock(ex);
        error_code ec;
#ifdef CLASH_FRESH_SOCKETS
        net::open_fresh_socket(sock, ep.protocol(), ec);
#else
        sock.open(ep.protocol(), ec);
#endif
        if (ec) {
            last = ec;
            continue;
        }
#ifndef CLASH_FRESH_SOCKETS
        no_inherit(sock);
        sock.non_blocking(true, ec);  // one ioctl for both the connect and the stream after it
#endif
        asio::steady_timer timer(ex, kConnectTimeout);
        timer.async_wait([&sock](error_code e) {
            if (!e) {
                error_code ignored;
                sock.close(ignored);
            }
        });
#ifdef CLASH_FRESH_SOCKETS
        co_await connect_fresh(sock, ep, ec);
#else
        co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
#endif
        timer.cancel();
        if (!ec && sock.is_open()) {
            sock.set_option(tcp::no_delay(true), ec);
#ifdef CLASH_FRESH_SOCKETS
            co_return std::make_unique<TcpStream>(std::move(sock), net::counted);
#else
            co_return std::make_unique<TcpStream>(std::move(sock));
#endif
        }
#ifdef CLASH_FRESH_SOCKETS
        net::socket_gone(ex);
#endif
        last = ec ? ec : asio::error::timed_out;
    }
    throw boost::system::system_error(last, "connect " + host + ":" + std::to_string(port));
}

OutboundPtr make_direct() { return std::make_shared<Direct>(); }
OutboundPtr make_reject() { return std::make_shared<Reject>(); }

}  // namespace clash
