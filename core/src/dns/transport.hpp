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

namespace clash::proto {
class TlsClient;
}

namespace clash::dns {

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

private:
    task<Bytes> run(Bytes query, std::chrono::milliseconds timeout);
    task<Bytes> over_stream(const Bytes &query, asio::ip::address ip, std::chrono::milliseconds timeout);
    task<asio::ip::address> address();

    Server server_;
    Bootstrap bootstrap_;
    std::unique_ptr<proto::TlsClient> tls_;
    std::atomic<std::uint64_t> exchanges_{0};
};

// The head of a DNS-over-HTTPS reply: status and how the body is framed. Throws WireError.
struct HttpHead {
    int status = 0;
    std::optional<std::size_t> content_length;
    bool chunked = false;
};
HttpHead parse_http_head(std::string_view head);

}  // namespace clash::dns
