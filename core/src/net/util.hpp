#pragma once
// Small Stream helpers shared by inbounds and outbounds.

#include "net/stream.hpp"

#include <string>

#ifndef _WIN32
#include <fcntl.h>
#endif
#if defined(__linux__) && !defined(BOOST_ASIO_HAS_IOCP)
#include <sys/socket.h>
#include <unistd.h>
#define CLASH_FRESH_SOCKETS 1
#endif

namespace clash {

// Keeps a socket out of the processes the host app starts. A child holding a listener keeps its
// port taken after we close it (a listener moved to another address on the same port then
// fails); one holding a connection keeps it open after we close it.
template <class Socket>
void no_inherit(Socket &s) {
#ifdef _WIN32
    // Asio wraps the SOCKET in a class on Windows; it converts to the handle value.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s.native_handle())), HANDLE_FLAG_INHERIT, 0);
#else
    ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
}

#ifdef CLASH_FRESH_SOCKETS
namespace net {

// Hands Asio a TCP socket the system created non-blocking and close-on-exec (accept4, or socket
// with the type flags), telling it what it would otherwise find out or do itself: that it is
// already non-blocking (it would set that again with an ioctl, and TcpStream with another), and
// that the descriptor was never duplicated, so closing it also takes it out of epoll (it would
// remove it by hand first). Two to three system calls per socket on a short connection's path.
// The socket is counted for net::socket_opening: it becomes a TcpStream built with net::counted, or
// net::socket_gone is called for it.
inline void adopt_fresh_socket(asio::ip::tcp::socket &s, const asio::ip::tcp &protocol, int fd, error_code &ec) {
    struct Access : asio::ip::tcp::socket {
        static auto &state(asio::ip::tcp::socket &x) { return (x.*(&Access::impl_)).get_implementation().state_; }
    };
    net::socket_opening(s.get_executor());
    s.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        net::socket_gone(s.get_executor());
        return;
    }
    namespace ops = asio::detail::socket_ops;
    auto &st = Access::state(s);
    st = static_cast<ops::state_type>((st | ops::user_set_non_blocking | ops::internal_non_blocking) &
                                      ~ops::possible_dup);
}

// A new TCP socket for `protocol`, non-blocking and close-on-exec from the start.
inline void open_fresh_socket(asio::ip::tcp::socket &s, const asio::ip::tcp &protocol, error_code &ec) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        ec = error_code(errno, asio::error::get_system_category());
        return;
    }
    adopt_fresh_socket(s, protocol, fd, ec);
}

}  // namespace net
#endif

// A listener's port stays ours alone. POSIX: SO_REUSEADDR only lets us rebind past TIME_WAIT.
// Windows: SO_REUSEADDR would let us bind a port another program listens on (both then share it),
// so none is set there, as Go and libuv do.
template <class Acceptor>
void exclusive_listen_port([[maybe_unused]] Acceptor &a, error_code &ec) {
#ifdef _WIN32
    ec = {};
#else
    a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
}

// Reads exactly n bytes or throws (eof included).
task<void> read_exact(Stream &s, void *data, std::size_t n);
// Reads until "\r\n\r\n" into `buf` (which may already hold bytes); returns the head length.
// Throws when `limit` bytes pass without one.
task<std::size_t> read_http_head(Stream &s, std::string &buf, std::size_t limit);

// A stream that first hands out bytes already read from `inner` (a peeked or over-read prefix).
class PrefixedStream final : public Stream {
public:
    PrefixedStream(StreamPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
    task<std::size_t> read_some(asio::mutable_buffer buf) override;
    task<void> write(asio::const_buffer buf) override { return inner_->write(buf); }
    void shutdown_write() override { inner_->shutdown_write(); }
    void close() override { inner_->close(); }
    asio::any_io_executor executor() override { return inner_->executor(); }
    Stream &inner() { return *inner_; }

private:
    StreamPtr inner_;
    std::string prefix_;
    std::size_t off_ = 0;
};

// Wraps `s` with `prefix` only when there is one.
StreamPtr with_prefix(StreamPtr s, std::string prefix);

}  // namespace clash
