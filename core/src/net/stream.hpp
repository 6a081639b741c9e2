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

// Reads and writes that can complete at once do so in the calling coroutine: going through the
// scheduler costs a queue round trip, often a wake-up of another thread, per operation. Every
// kInlineRun-th operation in a row takes the asynchronous path, so a busy connection still yields.
namespace net {
class SocketSlots;
// Counts a socket about to be opened or accepted on `ex`'s context (see stream.cpp), and one that
// goes without becoming a TcpStream. A TcpStream counts itself unless built with `counted`.
void socket_opening(const asio::any_io_executor &ex);
void socket_gone(const asio::any_io_executor &ex);
struct Counted {};
inline constexpr Counted counted{};
}  // namespace net

class TcpStream final : public Stream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket);
    TcpStream(asio::ip::tcp::socket socket, net::Counted);
    ~TcpStream() override;
    TcpStream(const TcpStream &) = delete;
    TcpStream &operator=(const TcpStream &) = delete;
    task<std::size_t> read_some(asio::mutable_buffer buf) override;
    task<void> write(asio::const_buffer buf) override;
    void shutdown_write() override;
    void close() override;
    asio::any_io_executor executor() override { return socket_.get_executor(); }
    asio::ip::tcp::socket &socket() { return socket_; }

private:
    static constexpr unsigned kInlineRun = 16;
    asio::ip::tcp::socket socket_;
    net::SocketSlots *slots_ = nullptr;
    unsigned inline_run_ = 0;
    bool read_filled_ = false;    // the last read filled its buffer: more is likely waiting
    bool write_blocked_ = false;  // the last write found the send buffer full
};

}  // namespace clash
