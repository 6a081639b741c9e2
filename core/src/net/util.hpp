#pragma once
// Small Stream helpers shared by inbounds and outbounds.

#include "net/stream.hpp"

#include <string>

#ifndef _WIN32
#include <fcntl.h>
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
