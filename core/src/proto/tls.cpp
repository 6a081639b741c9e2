// TLS client over any Stream. OpenSSL talks to a BIO of ours that reads from and writes to plain
// buffers, so one socket read can feed every record it brought and one socket write carries every
// record a write produced (asio::ssl reads and writes one record per socket operation).
#include "proto/tls.hpp"

#include "net/ip_literal.hpp"
#include "proto/errors.hpp"
#include "proto/trust_store.hpp"

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

namespace clash::proto {
using boost::system::system_error;

namespace {

bool is_ip_literal(const std::string &s) { return net::is_ip_literal(s); }

// Ciphertext buffer: room for one record of the largest size TLS 1.2 allows, grown once a
// transport read fills it, so a bulk transfer takes several records per read (servers send 8 or
// 16 KiB records) and the relay's large buffer fills in one read.
constexpr std::size_t kSmallIn = 20 * 1024;
constexpr std::size_t kLargeIn = 128 * 1024;

class TlsStream final : public Stream {
public:
    TlsStream(StreamPtr inner, SSL_CTX *ctx, std::shared_ptr<void> owner)
        : owner_(std::move(owner)), inner_(std::move(inner)), ssl_(SSL_new(ctx)) {
        if (!ssl_) throw std::bad_alloc();
        BIO *bio = BIO_new(bio_method());
        if (!bio) {
            SSL_free(ssl_);
            throw std::bad_alloc();
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl_, bio, bio);  // one reference, owned by the SSL object
        SSL_set_connect_state(ssl_);
    }
    ~TlsStream() override { SSL_free(ssl_); }
    TlsStream(const TlsStream &) = delete;
    TlsStream &operator=(const TlsStream &) = delete;

    SSL *native_handle() { return ssl_; }

    task<void> handshake() {
        for (int guard = 0; guard < 1000; ++guard) {
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_);
            // Our Finished stays buffered: it goes out with the first write (or before the first
            // wait for data), which saves a segment and a server wake-up per connection.
            if (r == 1) co_return;
            const int err = SSL_get_error(ssl_, r);
            if (err != SSL_ERROR_WANT_READ) fail("tls handshake", err);
            co_await flush();
            if (!co_await fill()) throw system_error(asio::error::eof, "tls handshake: server closed the connection");
        }
        fail("tls handshake", SSL_ERROR_SSL);
    }

    task<std::size_t> read_some(asio::mutable_buffer buf) override {
        if (buf.size() == 0 || done_) co_return 0;
        auto *dst = static_cast<std::uint8_t *>(buf.data());
        std::size_t filled = 0;
        for (;;) {
            // Hand out every record already received, not only the first.
            while (filled < buf.size()) {
                std::size_t n = 0;
                ERR_clear_error();
                const int r = SSL_read_ex(ssl_, dst + filled, buf.size() - filled, &n);
                if (r == 1) {
                    filled += n;
                    continue;
                }
                const int err = SSL_get_error(ssl_, r);
                if (err == SSL_ERROR_WANT_READ) break;
                if (err == SSL_ERROR_ZERO_RETURN) {
                    if (filled) co_return filled;  // OpenSSL reports the close again next time
                    done_ = true;
                    co_await answer_close_notify();
                    co_return 0;
                }
                if (filled) co_return filled;  // the error shows on the next read
                fail("tls read", err);
            }
            // Records read may have produced output (a key update answer).
            if (!out_.empty()) co_await flush();
            if (filled) co_return filled;
            // Servers often drop TCP without close_notify; for a proxied byte stream that is an end.
            if (!co_await fill()) {
                done_ = true;
                co_return 0;
            }
        }
    }

    task<void> write(asio::const_buffer buf) override {
        const auto *p = static_cast<const std::uint8_t *>(buf.data());
        std::size_t left = buf.size();
        while (left > 0) {
            std::size_t n = 0;
            ERR_clear_error();
            const int r = SSL_write_ex(ssl_, p, left, &n);
            if (r != 1) fail("tls write", SSL_get_error(ssl_, r));
            p += n;
            left -= n;
        }
        co_await flush();
    }

    // TLS below 1.3 cannot half-close, and close_notify would end reading on many servers.
    void shutdown_write() override {}
    void close() override { inner_->close(); }
    asio::any_io_executor executor() override { return inner_->executor(); }

private:
    [[noreturn]] void fail(const char *what, int ssl_error) {
        const unsigned long e = ERR_get_error();
        ERR_clear_error();
        error_code ec;
        if (e) ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
        else if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN)
            ec = asio::ssl::error::stream_truncated;
        else ec = make_error_code(ProtoErrc::bad_response);
        std::string msg = what;
        // Only a handshake can fail verification (with skip-verify the result is kept but ignored).
        const long verify = SSL_get_verify_result(ssl_);
        if (!SSL_is_init_finished(ssl_) && verify != X509_V_OK)
            msg += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        throw system_error(ec, msg);
    }

    // A server that sees the TCP connection end without our close_notify drops the session from
    // its cache, and the next handshake cannot resume.
    task<void> answer_close_notify() {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        try {
            co_await flush();
        } catch (const std::exception &) {}
    }

    // Reads once from the transport; false at its end.
    task<bool> fill() {
        if (in_r_ == in_w_) {
            in_r_ = in_w_ = 0;
        } else if (in_r_ > 0) {
            std::memmove(in_.data(), in_.data() + in_r_, in_w_ - in_r_);
            in_w_ -= in_r_;
            in_r_ = 0;
        }
        const std::size_t want = in_full_ ? kLargeIn : kSmallIn;
        if (in_.size() < want) in_.resize(want);
        const std::size_t n = co_await inner_->read_some(asio::buffer(in_.data() + in_w_, in_.size() - in_w_));
        in_w_ += n;
        in_full_ = in_w_ == in_.size();
        co_return n > 0;
    }

    // Sends what OpenSSL produced. A read and a write may both flush; the one already sending
    // carries on until nothing is left, so the transport sees one write at a time.
    task<void> flush() {
        if (sending_) co_return;
        sending_ = true;
        std::exception_ptr err;
        try {
            while (!out_.empty()) {
                wire_.swap(out_);
                out_.clear();
                co_await inner_->write(asio::buffer(wire_));
                wire_.clear();
            }
        } catch (...) { err = std::current_exception(); }
        sending_ = false;
        if (err) std::rethrow_exception(err);
    }

    static TlsStream *self(BIO *b) { return static_cast<TlsStream *>(BIO_get_data(b)); }

    static int bio_read(BIO *b, char *out, std::size_t len, std::size_t *got) {
        TlsStream *s = self(b);
        BIO_clear_retry_flags(b);
        const std::size_t avail = s->in_w_ - s->in_r_;
        if (avail == 0) {
            BIO_set_retry_read(b);
            *got = 0;
            return 0;
        }
        const std::size_t n = std::min(avail, len);
        std::memcpy(out, s->in_.data() + s->in_r_, n);
        s->in_r_ += n;
        *got = n;
        return 1;
    }

    static int bio_write(BIO *b, const char *in, std::size_t len, std::size_t *put) {
        TlsStream *s = self(b);
        BIO_clear_retry_flags(b);
        s->out_.insert(s->out_.end(), reinterpret_cast<const std::uint8_t *>(in),
                       reinterpret_cast<const std::uint8_t *>(in) + len);
        *put = len;
        return 1;
    }

    // Flushing is ours, once OpenSSL returns; nothing else is supported.
    static long bio_ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

    static BIO_METHOD *bio_method() {
        static BIO_METHOD *m = [] {
            BIO_METHOD *meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pellowmere-tls");
            BIO_meth_set_read_ex(meth, &TlsStream::bio_read);
            BIO_meth_set_write_ex(meth, &TlsStream::bio_write);
            BIO_meth_set_ctrl(meth, &TlsStream::bio_ctrl);
            return meth;
        }();
        return m;
    }

    std::shared_ptr<void> owner_;  // the context and session cache the SSL object calls back into
    StreamPtr inner_;
    SSL *ssl_;
    std::vector<std::uint8_t> in_;
    std::size_t in_r_ = 0, in_w_ = 0;
    bool in_full_ = false;  // the last transport read filled the buffer
    std::vector<std::uint8_t> out_, wire_;
    bool sending_ = false;
    bool done_ = false;
};

struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

}  // namespace

struct TlsClient::Impl : std::enable_shared_from_this<TlsClient::Impl> {
    explicit Impl(const TlsOptions &o) : opts(o), ctx(SSL_CTX_new(TLS_client_method())) {
        if (!ctx) throw std::runtime_error("cannot create a TLS context");
    }
    ~Impl() {
        if (session) SSL_SESSION_free(session);
    }

    TlsOptions opts;
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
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
                if (is_ip_literal(opts.server_name)) X509_VERIFY_PARAM_set1_ip_asc(param, opts.server_name.c_str());
                else SSL_set1_host(s, opts.server_name.c_str());
            }
        }
        std::lock_guard lock(mu);
        if (session) SSL_set_session(s, session);
    }

    task<StreamPtr> handshake(StreamPtr transport) {
        auto tls = std::make_unique<TlsStream>(std::move(transport), ctx.get(), shared_from_this());
        prepare(tls->native_handle());
        co_await tls->handshake();
        ++total;
        if (SSL_session_reused(tls->native_handle())) ++resumed;
        co_return tls;
    }
};

TlsClient::TlsClient(const TlsOptions &opts) : impl_(std::make_shared<Impl>(opts)) {
    SSL_CTX *c = impl_->ctx.get();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    if (opts.skip_verify) {
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    } else {
        load_trust_store(c);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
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
    co_return co_await impl->handshake(std::move(transport));
}

std::uint64_t TlsClient::resumed_handshakes() const { return impl_->resumed; }
std::uint64_t TlsClient::handshakes() const { return impl_->total; }

}  // namespace clash::proto
