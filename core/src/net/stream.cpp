#include "net/stream.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace clash {
namespace net {

// Asio's epoll reactor gives every socket a small state object from a per-context pool that only
// grows: a freed state waits on the pool's list for the next socket and is never handed back. When
// a burst of connections makes the pool grow one socket at a time, each new state lands among the
// connections' other allocations, and after the burst the states left on the list pin those pages
// (malloc_trim returns only whole free pages): about 5 MiB per worker after 1,000 connections each.
// So the pool is grown ahead of the sockets, in blocks made back to back: a block of placeholder
// descriptors is registered and closed at once, and its states sit together on the free list.
// Counted are the sockets opened through socket_opening (the dialer's and the listeners'), which
// hold a state while they connect, and TcpStreams.
class SocketSlots final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;  // looked up by address, not by type name
    explicit SocketSlots(asio::execution_context &ctx) : service(ctx) {}

    void opened(const asio::any_io_executor &ex) {
#if defined(BOOST_ASIO_HAS_EPOLL)
        std::lock_guard lk(mu_);
        ++live_;
        if (live_ + kAhead <= reserved_) return;
        // Growing by a quarter keeps the spare states under a quarter of the peak.
        const std::size_t n = std::max(kMinBlock, reserved_ / 4);
        std::vector<asio::posix::stream_descriptor> block;
        block.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (fd < 0) break;  // near the descriptor limit: the pool grows the usual way
            error_code ec;
            block.emplace_back(ex).assign(fd, ec);
            if (ec) {
                ::close(fd);
                block.pop_back();
                break;
            }
        }
        for (auto &d : block) {
            error_code ec;
            d.close(ec);
        }
        // A block cut short still counts whole, so a full descriptor table is not retried per stream.
        reserved_ += n;
#else
        (void)ex;
#endif
    }
    void closed() {
        std::lock_guard lk(mu_);
        if (live_ > 0) --live_;
    }

private:
    void shutdown() override {}
    static constexpr std::size_t kMinBlock = 64, kAhead = 32;
    std::mutex mu_;
    std::size_t live_ = 0, reserved_ = 0;
};

namespace {
SocketSlots &slots_of(const asio::any_io_executor &ex) {
    return asio::use_service<SocketSlots>(asio::query(ex, asio::execution::context));
}
}  // namespace

void socket_opening(const asio::any_io_executor &ex) { slots_of(ex).opened(ex); }
void socket_gone(const asio::any_io_executor &ex) { slots_of(ex).closed(); }

}  // namespace net

TcpStream::~TcpStream() {
    if (slots_) slots_->closed();
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : TcpStream(std::move(socket), net::counted) {
    slots_->opened(socket_.get_executor());
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, net::Counted)
    : socket_(std::move(socket)), slots_(&net::slots_of(socket_.get_executor())) {
    // Lets the synchronous attempts below return would_block instead of blocking; asynchronous
    // operations are unaffected. A dialer that already set it saves the ioctl.
    if (!socket_.non_blocking()) {
        error_code ec;
        socket_.non_blocking(true, ec);
    }
}

task<std::size_t> TcpStream::read_some(asio::mutable_buffer buf) {
    error_code ec;
    // Only after a read that filled its buffer: otherwise the data is rarely there yet, and the
    // asynchronous read tries once before it waits anyway.
    if (read_filled_ && buf.size() > 0 && inline_run_ < kInlineRun) {
        const std::size_t n = socket_.read_some(buf, ec);
        if (!ec) {
            ++inline_run_;
            read_filled_ = n == buf.size();
            co_return n;
        }
        if (ec == asio::error::eof) co_return 0;
        if (ec != asio::error::would_block && ec != asio::error::try_again) throw boost::system::system_error(ec);
        ec.clear();
    }
    inline_run_ = 0;
    std::size_t n = co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    read_filled_ = n == buf.size();
    co_return n;
}

task<void> TcpStream::write(asio::const_buffer buf) {
    // After a write that found the send buffer full, the next one waits for room first.
    const bool try_inline = !write_blocked_ && buf.size() > 0 && inline_run_ < kInlineRun;
    write_blocked_ = false;
    if (try_inline) {
        error_code ec;
        const std::size_t n = socket_.write_some(buf, ec);
        if (!ec && n == buf.size()) {
            ++inline_run_;
            co_return;
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) throw boost::system::system_error(ec);
        if (!ec) buf += n;
        write_blocked_ = true;
    }
    inline_run_ = 0;
    co_await asio::async_write(socket_, buf, asio::use_awaitable);
}

void TcpStream::shutdown_write() {
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void TcpStream::close() {
    error_code ec;
    socket_.close(ec);
}

}  // namespace clash

// Helpers of net/util.hpp live here so the stream code stays in one translation unit.
#include "net/util.hpp"

namespace clash {

task<void> read_exact(Stream &s, void *data, std::size_t n) {
    auto *p = static_cast<char *>(data);
    while (n > 0) {
        std::size_t got = co_await s.read_some(asio::buffer(p, n));
        if (got == 0) throw boost::system::system_error(asio::error::eof);
        p += got;
        n -= got;
    }
}

task<std::size_t> read_http_head(Stream &s, std::string &buf, std::size_t limit) {
    std::size_t scanned = 0;
    for (;;) {
        auto pos = buf.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
        if (pos != std::string::npos) co_return pos + 4;
        scanned = buf.size();
        if (buf.size() >= limit) throw boost::system::system_error(asio::error::message_size);
        std::size_t old = buf.size();
        buf.resize(std::min(limit, old + 4096));
        std::size_t got = co_await s.read_some(asio::buffer(buf.data() + old, buf.size() - old));
        buf.resize(old + got);
        if (got == 0) throw boost::system::system_error(asio::error::eof);
    }
}

task<std::size_t> PrefixedStream::read_some(asio::mutable_buffer buf) {
    if (off_ < prefix_.size()) {
        std::size_t n = std::min(buf.size(), prefix_.size() - off_);
        std::memcpy(buf.data(), prefix_.data() + off_, n);
        off_ += n;
        if (off_ == prefix_.size()) std::string().swap(prefix_), off_ = 0;
        co_return n;
    }
    co_return co_await inner_->read_some(buf);
}

StreamPtr with_prefix(StreamPtr s, std::string prefix) {
    if (prefix.empty()) return s;
    return std::make_unique<PrefixedStream>(std::move(s), std::move(prefix));
}

}  // namespace clash
