#include "outbound/direct.hpp"

#include "net/ip_literal.hpp"
#include "outbound/dial_error.hpp"
#include "net/util.hpp"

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
        sock.open(ep.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        no_inherit(sock);
        sock.non_blocking(true, ec);  // one ioctl for both the connect and the stream after it
        asio::steady_timer timer(ex, kConnectTimeout);
        timer.async_wait([&sock](error_code e) {
            if (!e) {
                error_code ignored;
                sock.close(ignored);
            }
        });
        co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
        timer.cancel();
        if (!ec && sock.is_open()) {
            sock.set_option(tcp::no_delay(true), ec);
            co_return std::make_unique<TcpStream>(std::move(sock));
        }
        last = ec ? ec : asio::error::timed_out;
    }
    throw boost::system::system_error(last, "connect " + host + ":" + std::to_string(port));
}

OutboundPtr make_direct() { return std::make_shared<Direct>(); }
OutboundPtr make_reject() { return std::make_shared<Reject>(); }

}  // namespace clash
