#include "net/stream.hpp"

namespace clash {

task<std::size_t> TcpStream::read_some(asio::mutable_buffer buf) {
    error_code ec;
    std::size_t n = co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
}

task<void> TcpStream::write(asio::const_buffer buf) {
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
