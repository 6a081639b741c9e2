// The only translation unit that includes asio::ssl.
#include "proto/tls.hpp"

#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <mutex>

namespace clash::proto {
namespace ssl = asio::ssl;
using boost::system::system_error;

namespace {

bool is_ip_literal(const std::string &s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Lets asio::ssl run over a Stream that is itself a tunnel (relay chains, WebSocket).
class StreamAdapter {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = StreamAdapter;

    explicit StreamAdapter(StreamPtr s) : s_(std::move(s)), ex_(s_->executor()) {}
    executor_type get_executor() { return ex_; }
    lowest_layer_type &lowest_layer() { return *this; }
    Stream &stream() { return *s_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers &bufs, Token &&token) {
        asio::mutable_buffer b = first(bufs);
        return run(std::forward<Token>(token), [s = s_.get(), b]() -> task<std::size_t> {
            const std::size_t n = co_await s->read_some(b);
            if (n == 0 && b.size() > 0) throw system_error(asio::error::eof);
            co_return n;
        });
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers &bufs, Token &&token) {
        asio::const_buffer b = first_const(bufs);
        return run(std::forward<Token>(token), [s = s_.get(), b]() -> task<std::size_t> {
            co_await s->write(b);
            co_return b.size();
        });
    }

private:
    template <class Buffers>
    static asio::mutable_buffer first(const Buffers &bufs) {
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
            if (asio::mutable_buffer(*it).size()) return *it;
        return {};
    }
    template <class Buffers>
    static asio::const_buffer first_const(const Buffers &bufs) {
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
            if (asio::const_buffer(*it).size()) return *it;
        return {};
    }

    template <class Token, class Fn>
    auto run(Token &&token, Fn fn) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [ex = ex_](auto handler, Fn f) {
                asio::co_spawn(ex, std::move(f),
                               [ex, handler = std::move(handler)](std::exception_ptr e, std::size_t n) mutable {
                                   error_code ec;
                                   if (e) {
                                       try {
                                           std::rethrow_exception(e);
                                       } catch (const system_error &se) {
                                           ec = se.code();
                                       } catch (...) {
                                           ec = asio::error::connection_aborted;
                                       }
                                       n = 0;
                                   }
                                   auto hex = asio::get_associated_executor(handler, ex);
                                   asio::dispatch(hex, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
                               });
            },
            token, std::move(fn));
    }

    StreamPtr s_;
    executor_type ex_;
};

template <class Next>
class TlsStream final : public Stream {
public:
    TlsStream(Next next, ssl::context &ctx, std::shared_ptr<void> owner)
        : owner_(std::move(owner)), ssl_(std::move(next), ctx) {}
    ssl::stream<Next> &ssl() { return ssl_; }

    task<std::size_t> read_some(asio::mutable_buffer buf) override {
        error_code ec;
        const std::size_t n = co_await ssl_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof && !shut_) {
            // Answer the server's close_notify: a server that sees the TCP connection end without
            // one drops the session from its cache, and the next handshake cannot resume.
            shut_ = true;
            error_code ignored;
            co_await ssl_.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
            co_return 0;
        }
        // Servers often drop TCP without close_notify; for a proxied byte stream that is an end.
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return 0;
        if (ec) throw system_error(ec);
        co_return n;
    }
    task<void> write(asio::const_buffer buf) override { co_await asio::async_write(ssl_, buf, asio::use_awaitable); }
    // TLS below 1.3 cannot half-close, and close_notify would end reading on many servers.
    void shutdown_write() override {}
    void close() override {
        if constexpr (std::is_same_v<Next, asio::ip::tcp::socket>) {
            error_code ec;
            ssl_.next_layer().close(ec);
        } else {
            ssl_.next_layer().stream().close();
        }
    }
    asio::any_io_executor executor() override { return ssl_.get_executor(); }

private:
    bool shut_ = false;
    std::shared_ptr<void> owner_;  // the context and session cache the SSL object calls back into
    ssl::stream<Next> ssl_;
};

}  // namespace

struct TlsClient::Impl : std::enable_shared_from_this<TlsClient::Impl> {
    explicit Impl(const TlsOptions &o) : opts(o), ctx(ssl::context::tls_client) {}
    ~Impl() {
        if (session) SSL_SESSION_free(session);
    }

    TlsOptions opts;
    ssl::context ctx;
    std::mutex mu;
    SSL_SESSION *session = nullptr;  // the newest session the server gave us
    std::atomic<std::uint64_t> resumed{0}, total{0};

    static int ex_index() {
        static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return idx;
    }

    static int on_new_session(SSL *s, SSL_SESSION *sess) {
        auto *self = static_cast<Impl *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), ex_index()));
        if (!self) return 0;
        std::lock_guard lock(self->mu);
        if (self->session) SSL_SESSION_free(self->session);
        self->session = sess;
        return 1;  // we keep the reference
    }

    void prepare(SSL *s) {
        if (!opts.server_name.empty()) {
            if (!is_ip_literal(opts.server_name)) SSL_set_tlsext_host_name(s, opts.server_name.c_str());
            if (!opts.skip_verify) {
                X509_VERIFY_PARAM *param = SSL_get0_param(s);
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                if (is_ip_literal(opts.server_name))
                    X509_VERIFY_PARAM_set1_ip_asc(param, opts.server_name.c_str());
                else
                    SSL_set1_host(s, opts.server_name.c_str());
            }
        }
        std::lock_guard lock(mu);
        if (session) SSL_set_session(s, session);
    }

    template <class Next>
    task<StreamPtr> handshake(Next next) {
        auto tls = std::make_unique<TlsStream<Next>>(std::move(next), ctx, shared_from_this());
        prepare(tls->ssl().native_handle());
        co_await tls->ssl().async_handshake(ssl::stream_base::client, asio::use_awaitable);
        ++total;
        if (SSL_session_reused(tls->ssl().native_handle())) ++resumed;
        co_return tls;
    }
};

TlsClient::TlsClient(const TlsOptions &opts) : impl_(std::make_shared<Impl>(opts)) {
    SSL_CTX *c = impl_->ctx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    if (opts.skip_verify) {
        impl_->ctx.set_verify_mode(ssl::verify_none);
    } else {
        impl_->ctx.set_default_verify_paths();
        impl_->ctx.set_verify_mode(ssl::verify_peer);
    }
    if (!opts.alpn.empty()) {
        std::string wire;
        for (const auto &p : opts.alpn) {
            if (p.empty() || p.size() > 255) throw std::runtime_error("alpn protocol id must be 1..255 bytes");
            wire.push_back(static_cast<char>(p.size()));
            wire += p;
        }
        if (SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char *>(wire.data()),
                                    static_cast<unsigned>(wire.size())) != 0)
            throw std::runtime_error("cannot set alpn");
    }
    SSL_CTX_set_ex_data(c, Impl::ex_index(), impl_.get());
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, &Impl::on_new_session);
}

TlsClient::~TlsClient() = default;

task<StreamPtr> TlsClient::connect(StreamPtr transport) {
    auto impl = impl_;  // keeps the context alive across the handshake
    if (auto *tcp = dynamic_cast<TcpStream *>(transport.get())) {
        // A direct socket: let asio::ssl drive it without the adapter's per-operation coroutine.
        co_return co_await impl->handshake(std::move(tcp->socket()));
    }
    co_return co_await impl->handshake(StreamAdapter(std::move(transport)));
}

std::uint64_t TlsClient::resumed_handshakes() const { return impl_->resumed; }
std::uint64_t TlsClient::handshakes() const { return impl_->total; }

}  // namespace clash::proto
