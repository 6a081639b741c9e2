#pragma once
// One upstream nameserver over UDP (falling back to TCP for truncated answers), TCP,
// DNS-over-TLS or DNS-over-HTTPS (HTTP/1.1 POST, RFC 8484), on the caller's executor.

#include "dns/config.hpp"
#include "dns/wire.hpp"
#include "net/stream.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace clash::proto {
class TlsClient;
}

namespace clash::dns {

namespace detail {
struct Cell;
}

// Finds the addresses of a nameserver given by name (the default-nameserver servers do).
using Bootstrap = std::function<task<std::vector<asio::ip::address>>(std::string host)>;

class Upstream {
public:
    Upstream(Server s, Bootstrap bootstrap);
    ~Upstream();
    Upstream(const Upstream &) = delete;
    Upstream &operator=(const Upstream &) = delete;

    // Sends `query` and returns the raw answer whose id matches; throws on a timeout, a transport
    // error or an HTTP error status.
    task<Bytes> exchange(const Bytes &query, std::chrono::milliseconds timeout);
    const Server &server() const { return server_; }
    std::uint64_t exchanges() const { return exchanges_.load(); }
    // TCP, TLS and HTTPS connections opened so far (answered questions keep them for the next).
    std::size_t connections_opened() const;

private:
    struct Conn;
    std::unique_ptr<Conn> take_idle();
    void put_idle(std::unique_ptr<Conn> c);
    task<std::unique_ptr<Conn>> open(asio::ip::address ip, std::shared_ptr<detail::Cell> cell);
    task<Bytes> ask_on(Stream &s, const Bytes &query, bool &reusable);
    task<Bytes> run(Bytes query, std::chrono::milliseconds timeout);
    task<Bytes> over_stream(const Bytes &query, asio::ip::address ip, std::chrono::milliseconds timeout);
    task<asio::ip::address> address();

    Server server_;
    Bootstrap bootstrap_;
    std::unique_ptr<proto::TlsClient> tls_;
    std::atomic<std::uint64_t> exchanges_{0};
    std::atomic<std::size_t> opened_{0};
    std::mutex pool_mu_;
    std::vector<std::unique_ptr<Conn>> idle_;
};

// The head of a DNS-over-HTTPS reply: status and how the body is framed. Throws WireError.
struct HttpHead {
    int status = 0;
    std::optional<std::size_t> content_length;
    bool chunked = false;
    bool close = false;  // "Connection: close"
};
HttpHead parse_http_head(std::string_view head);

}  // namespace clash::dns
