#pragma once
// A byte stream the tunnel relays through: a TCP socket, or a protocol layered on another stream.

#include "net/asio.hpp"

#include <cstddef>
#include <memory>

namespace clash {

class Stream {
public:
    virtual ~Stream() = default;
    // Reads at least one byte; returns 0 at a clean end of stream; throws system_error otherwise.
    virtual task<std::size_t> read_some(asio::mutable_buffer buf) = 0;
    // Writes the whole buffer or throws.
    virtual task<void> write(asio::const_buffer buf) = 0;
    // Half-close: no more writes (EOF to the peer where the protocol can express it).
    virtual void shutdown_write() = 0;
    // Half-close for protocols that must write to express it (an end-of-stream chunk); the relay
    // uses this one.
    virtual task<void> async_shutdown_write() {
        shutdown_write();
        co_return;
    }
    // Ends the stream at once; pending operations complete with an error.
    virtual void close() = 0;
    virtual asio::any_io_executor executor() = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

class TcpStream final : public Stream {
public:
    // Puts the socket in non-blocking mode once, up front (see write()).
    explicit TcpStream(asio::ip::tcp::socket socket);
    task<std::size_t> read_some(asio::mutable_buffer buf) override;
    task<void> write(asio::const_buffer buf) override;
    void shutdown_write() override;
    void close() override;
    asio::any_io_executor executor() override { return socket_.get_executor(); }
    asio::ip::tcp::socket &socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
};

}  // namespace clash
