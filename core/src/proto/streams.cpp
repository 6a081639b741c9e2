// Stream layers for the protocols. Kept in one translation unit: coroutine code is slow to build.
#include "proto/streams.hpp"

#include "proto/address.hpp"
#include "proto/errors.hpp"
#include "proto/h2_codec.hpp"
#include "proto/http_obfs.hpp"
#include "proto/vless_codec.hpp"
#include "proto/ws_codec.hpp"

#include <chrono>
#include <cstring>
#include <ctime>

namespace clash::proto {
namespace {

using boost::system::system_error;

// How long a read waits for the first write before sending the header alone. Clients of
// request/response protocols write at once; this only delays protocols where the server speaks first.
constexpr auto kFirstWriteWait = std::chrono::milliseconds(30);

// Protocols whose header should travel with the first payload: the header is sent by the first
// write, or by a read that has waited briefly for one.
class DeferredHeaderStream : public Stream {
public:
    explicit DeferredHeaderStream(StreamPtr inner) : inner_(std::move(inner)), timer_(inner_->executor()) {}

    task<void> write(asio::const_buffer buf) final {
        co_await wait_while_flushing();
        const auto *p = static_cast<const std::uint8_t *>(buf.data());
        if (!pending_) {
            if (buf.size()) co_await send(p, buf.size(), false);
            co_return;
        }
        co_await send_first(p, buf.size());
    }

    task<std::size_t> read_some(asio::mutable_buffer buf) final {
        if (pending_) {
            if (!flushing_) {
                timer_.expires_after(kFirstWriteWait);
                error_code ec;
                co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            co_await wait_while_flushing();
            if (pending_) co_await send_first(nullptr, 0);
        }
        co_return co_await receive(buf);
    }

    void shutdown_write() override { inner_->shutdown_write(); }
    task<void> async_shutdown_write() final {
        co_await wait_while_flushing();
        // A request that never carried data still owes the server its header.
        if (pending_) co_await send_first(nullptr, 0);
        co_await end_write();
    }
    void close() override {
        inner_->close();
        timer_.cancel();
    }
    asio::any_io_executor executor() override { return inner_->executor(); }

protected:
    virtual task<void> send(const std::uint8_t *p, std::size_t n, bool first) = 0;
    virtual task<std::size_t> receive(asio::mutable_buffer buf) = 0;
    virtual task<void> end_write() { co_await inner_->async_shutdown_write(); }

    [[noreturn]] void fail(ProtoErrc code, const char *what) {
        inner_->close();
        throw system_error(make_error_code(code), what);
    }

    // Chunked protocols (ss, VMess): every chunk already received goes out in one read, decrypted
    // straight into the caller's buffer, so the relay writes once per socket read.
    template <class AuthError, class Reader>
    task<std::size_t> receive_chunks(Reader &reader, asio::mutable_buffer buf, const char *cut) {
        if (buf.size() == 0) co_return 0;
        auto *dst = static_cast<std::uint8_t *>(buf.data());
        for (;;) {
            std::size_t n = 0;
            try {
                n = reader.read(dst, buf.size());
            } catch (const AuthError &e) { fail(ProtoErrc::auth_failed, e.what()); }
            if (n) co_return n;
            if constexpr (requires { reader.ended(); }) {
                if (reader.ended()) co_return 0;
            }
            auto space = reader.prepare();
            const std::size_t got = co_await inner_->read_some(asio::buffer(space.data(), space.size()));
            if (got == 0) {
                // Servers that close without an end marker are common; only a cut chunk is an error.
                if (!reader.at_boundary()) fail(ProtoErrc::truncated, cut);
                if constexpr (requires { reader.answered(); }) {
                    // A VMess server ends its direction with an end chunk and keeps reading ours: that
                    // is a half-close. Closing the connection instead (a refusal, or a dropped tunnel)
                    // ends both directions, so the relay must not wait for ours.
                    if (!reader.answered()) fail(ProtoErrc::refused, "vmess: the server closed without answering");
                    if (!reader.ended())
                        fail(ProtoErrc::truncated, "vmess: the server closed without ending the stream");
                }
                co_return 0;
            }
            reader.commit(got);
        }
    }

    StreamPtr inner_;

private:
    task<void> send_first(const std::uint8_t *p, std::size_t n) {
        flushing_ = true;
        std::exception_ptr err;
        try {
            co_await send(p, n, true);
        } catch (...) { err = std::current_exception(); }
        flushing_ = false;
        if (!err) pending_ = false;
        timer_.cancel();
        if (err) std::rethrow_exception(err);
    }

    task<void> wait_while_flushing() {
        for (int guard = 0; flushing_ && guard < 1000; ++guard) {
            timer_.expires_at(asio::steady_timer::time_point::max());
            error_code ec;
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    bool pending_ = true;
    bool flushing_ = false;
    asio::steady_timer timer_;
};

// ---- raw prefix (Trojan) ----
class PrefixedStream final : public DeferredHeaderStream {
public:
    PrefixedStream(StreamPtr inner, Bytes prefix)
        : DeferredHeaderStream(std::move(inner)), prefix_(std::move(prefix)) {}

protected:
    task<void> send(const std::uint8_t *p, std::size_t n, bool first) override {
        if (!first) {
            co_await inner_->write(asio::buffer(p, n));
            co_return;
        }
        prefix_.insert(prefix_.end(), p, p + n);
        co_await inner_->write(asio::buffer(prefix_));
        Bytes().swap(prefix_);
    }
    task<std::size_t> receive(asio::mutable_buffer buf) override { co_return co_await inner_->read_some(buf); }

private:
    Bytes prefix_;
};

// ---- Shadowsocks ----
class SsStream final : public DeferredHeaderStream {
public:
    SsStream(StreamPtr inner, const SsCipher &cipher, ByteView key, Bytes addr)
        : DeferredHeaderStream(std::move(inner)), writer_(cipher, key), reader_(cipher, key), addr_(std::move(addr)) {}

protected:
    // Shadowsocks has no end-of-stream marker, and ss-server drops the whole tunnel (reply
    // included) on the client's FIN; the tunnel ends when the reply does.
    task<void> end_write() override { co_return; }
    task<void> send(const std::uint8_t *p, std::size_t n, bool first) override {
        out_.clear();
        if (first) {
            // The address and the first payload share one chunk.
            addr_.insert(addr_.end(), p, p + n);
            writer_.write(addr_.data(), addr_.size(), out_);
            Bytes().swap(addr_);
        } else {
            writer_.write(p, n, out_);
        }
        co_await inner_->write(asio::buffer(out_));
    }

    task<std::size_t> receive(asio::mutable_buffer buf) override {
        co_return co_await receive_chunks<SsAuthError>(reader_, buf, "shadowsocks: stream ended inside a chunk");
    }

private:
    SsChunkWriter writer_;
    SsChunkReader reader_;
    Bytes addr_;
    Bytes out_;
};

// ---- VMess ----
class VmessStream final : public DeferredHeaderStream {
public:
    VmessStream(StreamPtr inner, Bytes header, const VmessRequest &req)
        : DeferredHeaderStream(std::move(inner)),
          header_(std::move(header)),
          writer_(req.security, req.body_key, req.body_iv, req.options & kVmessOptChunkMasking),
          reader_(req.security, req.body_key, req.body_iv, req.resp_v, req.options & kVmessOptChunkMasking) {}

protected:
    task<void> send(const std::uint8_t *p, std::size_t n, bool first) override {
        out_.clear();
        if (first) {
            out_.swap(header_);
            Bytes().swap(header_);
        }
        writer_.write(p, n, out_);
        co_await inner_->write(asio::buffer(out_));
    }
    // The end chunk first: v2ray then half-closes towards the target and keeps the reply flowing,
    // where a FIN alone would end the whole tunnel. The FIN after it (where the transport has one)
    // ends a refusal: v2ray answers a header it cannot open by reading on until it has enough bytes
    // or the end of the stream, and only then closes.
    task<void> end_write() override {
        out_.clear();
        writer_.write_end(out_);
        co_await inner_->write(asio::buffer(out_));
        inner_->shutdown_write();
    }

    task<std::size_t> receive(asio::mutable_buffer buf) override {
        co_return co_await receive_chunks<VmessAuthError>(reader_, buf, "vmess: stream ended inside a chunk");
    }

private:
    Bytes header_;
    VmessBodyWriter writer_;
    VmessResponseReader reader_;
    Bytes out_;
};

// ---- VLESS ----
class VlessStream final : public DeferredHeaderStream {
public:
    VlessStream(StreamPtr inner, Bytes header) : DeferredHeaderStream(std::move(inner)), header_(std::move(header)) {}

protected:
    task<void> send(const std::uint8_t *p, std::size_t n, bool first) override {
        if (!first) {
            co_await inner_->write(asio::buffer(p, n));
            co_return;
        }
        header_.insert(header_.end(), p, p + n);
        co_await inner_->write(asio::buffer(header_));
        Bytes().swap(header_);
    }

    task<std::size_t> receive(asio::mutable_buffer buf) override {
        if (buf.size() == 0) co_return 0;
        while (!answered_) {
            std::optional<std::size_t> size;
            try {
                size = vless_response_size(head_);
            } catch (const std::invalid_argument &e) { fail(ProtoErrc::bad_response, e.what()); }
            if (size) {
                head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(*size));
                answered_ = true;
                break;
            }
            if (head_.size() > 2 + 255) fail(ProtoErrc::bad_response, "vless: response header too long");
            const std::size_t old = head_.size();
            head_.resize(old + 512);
            const std::size_t n = co_await inner_->read_some(asio::buffer(head_.data() + old, 512));
            head_.resize(old + n);
            // The server refuses a request (unknown id) by closing without a response header.
            if (n == 0) fail(ProtoErrc::refused, "vless: the server closed without answering");
        }
        if (!head_.empty()) {
            // Reply bytes that came with the response header.
            const std::size_t n = std::min(buf.size(), head_.size());
            std::memcpy(buf.data(), head_.data(), n);
            head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(n));
            if (head_.empty()) Bytes().swap(head_);
            co_return n;
        }
        co_return co_await inner_->read_some(buf);
    }

private:
    Bytes header_;
    Bytes head_;  // the response header as it arrives, then reply bytes that came with it
    bool answered_ = false;
};

// ---- HTTP header obfuscation ----
class HttpObfsStream final : public DeferredHeaderStream {
public:
    HttpObfsStream(StreamPtr inner, std::string head)
        : DeferredHeaderStream(std::move(inner)), head_(std::move(head)) {}

protected:
    task<void> send(const std::uint8_t *p, std::size_t n, bool first) override {
        if (!first) {
            co_await inner_->write(asio::buffer(p, n));
            co_return;
        }
        head_.append(reinterpret_cast<const char *>(p), n);
        co_await inner_->write(asio::buffer(head_));
        std::string().swap(head_);
    }

    task<std::size_t> receive(asio::mutable_buffer buf) override {
        if (buf.size() == 0) co_return 0;
        while (!answered_) {
            std::optional<std::size_t> size;
            try {
                size = http_obfs_response_size(in_);
            } catch (const std::invalid_argument &e) { fail(ProtoErrc::bad_response, e.what()); }
            if (size) {
                in_.erase(0, *size);
                answered_ = true;
                break;
            }
            const std::size_t old = in_.size();
            in_.resize(old + 2048);
            const std::size_t n = co_await inner_->read_some(asio::buffer(in_.data() + old, 2048));
            in_.resize(old + n);
            if (n == 0) fail(ProtoErrc::refused, "http obfs: the server closed without answering");
        }
        if (!in_.empty()) {
            const std::size_t n = std::min(buf.size(), in_.size());
            std::memcpy(buf.data(), in_.data(), n);
            in_.erase(0, n);
            if (in_.empty()) std::string().swap(in_);
            co_return n;
        }
        co_return co_await inner_->read_some(buf);
    }

private:
    std::string head_;
    std::string in_;  // the response head as it arrives, then server bytes that came with it
    bool answered_ = false;
};

// ---- HTTP/2 (one stream per connection, over TLS) ----
// Frames are read by whichever side needs them: the reader for data, the writer for the window
// updates it waits on (a caller may write a large request before it reads). One of them reads the
// transport at a time; the other waits for that pass to finish and looks again.
class H2Stream final : public DeferredHeaderStream {
public:
    H2Stream(StreamPtr inner, Bytes opening)
        : DeferredHeaderStream(std::move(inner)), opening_(std::move(opening)), wake_(inner_->executor()) {}

protected:
    task<void> send(const std::uint8_t *p, std::size_t n, bool first) override {
        Bytes out;
        if (first) out.swap(opening_);
        for (int guard = 0; guard < 1000000; ++guard) {
            // Data frames as far as the server's windows and the frame size every peer accepts allow.
            while (n > 0 && send_window_ > 0 && conn_window_ > 0) {
                const std::size_t k =
                    std::min({n, kMaxFrame, static_cast<std::size_t>(std::min(send_window_, conn_window_))});
                append_h2_frame(out, H2Type::Data, 0, 1, ByteView(p, k));
                send_window_ -= static_cast<std::int64_t>(k);
                conn_window_ -= static_cast<std::int64_t>(k);
                p += k;
                n -= k;
            }
            if (!out.empty()) co_await inner_->write(asio::buffer(out));
            out.clear();
            if (n == 0) co_return;
            if (ended_) throw system_error(make_error_code(ProtoErrc::truncated), "h2: stream ended");
            co_await pump();
        }
        throw system_error(make_error_code(ProtoErrc::bad_response), "h2: no window from the server");
    }
    task<void> end_write() override {
        Bytes out;
        append_h2_frame(out, H2Type::Data, kH2EndStream, 1, {});
        co_await inner_->write(asio::buffer(out));
    }

    task<std::size_t> receive(asio::mutable_buffer buf) override {
        if (buf.size() == 0) co_return 0;
        while (data_pos_ == data_.size()) {
            if (ended_) co_return 0;
            co_await pump();
        }
        const std::size_t k = std::min(buf.size(), data_.size() - data_pos_);
        std::memcpy(buf.data(), data_.data() + data_pos_, k);
        data_pos_ += k;
        if (data_pos_ == data_.size()) data_.clear(), data_pos_ = 0;
        co_await credit(k);
        co_return k;
    }

private:
    static constexpr std::size_t kMaxFrame = 16384;
    static constexpr std::size_t kMaxFrameIn = 1 << 20;  // larger than any server sends unasked
    static constexpr std::int64_t kOurWindow = 1 << 30;  // announced in the opening

    // One pass: reads the transport once and handles every whole frame; or, while the other side
    // runs a pass, waits for it to end.
    task<void> pump() {
        if (pumping_) {
            if (waiters_++ == 0) wake_.expires_at(asio::steady_timer::time_point::max());
            error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            --waiters_;
            co_return;
        }
        pumping_ = true;
        std::exception_ptr err;
        try {
            co_await pump_pass();
        } catch (...) { err = std::current_exception(); }
        pumping_ = false;
        wake_.cancel();
        if (err) std::rethrow_exception(err);
    }

    task<void> pump_pass() {
        if (!whole_frame()) {
            if (pos_ > 0) {
                in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
                pos_ = 0;
            }
            const std::size_t old = in_.size();
            in_.resize(old + 32768);
            const std::size_t n = co_await inner_->read_some(asio::buffer(in_.data() + old, 32768));
            in_.resize(old + n);
            if (n == 0) {
                if (!answered_) fail(ProtoErrc::refused, "h2: the server closed without answering");
                ended_ = true;
                co_return;
            }
        }
        while (whole_frame()) {
            const auto h = *parse_h2_frame_header(ByteView(in_).subspan(pos_));
            if (h.length > kMaxFrameIn) fail(ProtoErrc::bad_response, "h2: frame too large");
            const Bytes body(in_.begin() + static_cast<std::ptrdiff_t>(pos_ + kH2FrameHeader),
                             in_.begin() + static_cast<std::ptrdiff_t>(pos_ + kH2FrameHeader + h.length));
            pos_ += kH2FrameHeader + h.length;
            co_await on_frame(h, body);
        }
    }

    bool whole_frame() const {
        const auto h = parse_h2_frame_header(ByteView(in_).subspan(pos_));
        return h && in_.size() - pos_ >= kH2FrameHeader + h->length;
    }

    static std::uint32_t be32(const std::uint8_t *p) {
        return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    }

    // Padding and priority fields off a DATA or HEADERS payload.
    ByteView content(const H2FrameHeader &h, ByteView body) {
        std::size_t at = 0, pad = 0;
        if (h.flags & kH2Padded) {
            if (body.empty()) fail(ProtoErrc::bad_response, "h2: bad padding");
            at = 1, pad = body[0];
        }
        if (h.type == static_cast<std::uint8_t>(H2Type::Headers) && (h.flags & kH2Priority)) at += 5;
        if (at + pad > body.size()) fail(ProtoErrc::bad_response, "h2: bad padding");
        return body.subspan(at, body.size() - at - pad);
    }

    task<void> on_frame(const H2FrameHeader &h, ByteView body) {
        switch (static_cast<H2Type>(h.type)) {
        case H2Type::Data: {
            if (h.stream != 1) co_return;
            const ByteView d = content(h, body);
            data_.insert(data_.end(), d.begin(), d.end());
            if (h.flags & kH2EndStream) ended_ = true;
            co_await credit(body.size() - d.size());  // padding counts against the window too
            co_return;
        }
        case H2Type::Headers:
            if (h.stream != 1) co_return;
            if (!answered_) {
                // Go's HTTP/2 sends the status as an indexed entry; anything but 200 is a refusal.
                if (h2_indexed_status(content(h, body)) != 200)
                    fail(ProtoErrc::refused, "h2: the server refused the request");
                answered_ = true;
            }
            if (h.flags & kH2EndStream) ended_ = true;
            co_return;
        case H2Type::Settings: {
            if (h.flags & kH2Ack) co_return;
            for (std::size_t i = 0; i + 6 <= body.size(); i += 6) {
                // INITIAL_WINDOW_SIZE moves an open stream's window by the difference.
                if ((body[i] << 8 | body[i + 1]) != 4) continue;
                const std::int64_t v = be32(body.data() + i + 2);
                send_window_ += v - initial_window_;
                initial_window_ = v;
            }
            Bytes ack;
            append_h2_frame(ack, H2Type::Settings, kH2Ack, 0, {});
            co_await inner_->write(asio::buffer(ack));
            co_return;
        }
        case H2Type::Ping: {
            if (h.flags & kH2Ack) co_return;
            Bytes pong;
            append_h2_frame(pong, H2Type::Ping, kH2Ack, 0, body);
            co_await inner_->write(asio::buffer(pong));
            co_return;
        }
        case H2Type::WindowUpdate:
            if (body.size() < 4) fail(ProtoErrc::bad_response, "h2: bad window update");
            if (h.stream == 0) conn_window_ += be32(body.data()) & 0x7fffffff;
            else if (h.stream == 1) send_window_ += be32(body.data()) & 0x7fffffff;
            co_return;
        case H2Type::RstStream:
            if (h.stream != 1) co_return;
            // After its END_STREAM, or with NO_ERROR, a reset only says the server read enough of ours.
            if (ended_ || (body.size() >= 4 && be32(body.data()) == 0)) {
                ended_ = true;
                co_return;
            }
            fail(answered_ ? ProtoErrc::truncated : ProtoErrc::refused, "h2: the server reset the stream");
        case H2Type::GoAway:
            if (!answered_) fail(ProtoErrc::refused, "h2: the server went away");
            ended_ = true;
            co_return;
        default: co_return;  // PRIORITY, CONTINUATION of headers not read; push is disabled
        }
    }

    // Gives the server back window for bytes taken, in large steps.
    task<void> credit(std::size_t n) {
        taken_ += n;
        if (taken_ < static_cast<std::size_t>(kOurWindow / 2)) co_return;
        const auto inc = static_cast<std::uint32_t>(taken_);
        taken_ = 0;
        const std::uint8_t v[4] = {static_cast<std::uint8_t>(inc >> 24), static_cast<std::uint8_t>(inc >> 16),
                                   static_cast<std::uint8_t>(inc >> 8), static_cast<std::uint8_t>(inc)};
        Bytes out;
        append_h2_frame(out, H2Type::WindowUpdate, 0, 0, ByteView(v, 4));
        append_h2_frame(out, H2Type::WindowUpdate, 0, 1, ByteView(v, 4));
        co_await inner_->write(asio::buffer(out));
    }

    Bytes opening_;
    asio::steady_timer wake_;
    int waiters_ = 0;
    bool pumping_ = false;
    std::int64_t send_window_ = 65535, conn_window_ = 65535, initial_window_ = 65535;
    Bytes in_, data_;
    std::size_t pos_ = 0, data_pos_ = 0, taken_ = 0;
    bool answered_ = false, ended_ = false;
};

// ---- WebSocket ----
class WsStream final : public Stream {
public:
    WsStream(StreamPtr inner, Bytes leftover) : inner_(std::move(inner)), buf_(std::move(leftover)) {}

    task<std::size_t> read_some(asio::mutable_buffer out) override {
        if (out.size() == 0) co_return 0;
        for (int guard = 0; guard < 100000; ++guard) {
            if (closed_) co_return 0;
            if (remaining_ > 0) {
                std::size_t n;
                auto *dst = static_cast<std::uint8_t *>(out.data());
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
                if (pos_ < buf_.size()) {
                    n = std::min(want, buf_.size() - pos_);
                    std::memcpy(dst, buf_.data() + pos_, n);
                    pos_ += n;
                } else {
                    // Nothing buffered: read the payload straight into the caller's buffer.
                    n = co_await inner_->read_some(asio::buffer(dst, want));
                    if (n == 0) throw system_error(make_error_code(ProtoErrc::truncated), "websocket: cut frame");
                }
                if (masked_) ws_apply_mask(dst, n, mask_, offset_);
                offset_ += n;
                remaining_ -= n;
                if (control_) {
                    control_payload_.insert(control_payload_.end(), dst, dst + n);
                    if (remaining_ == 0) finish_control();
                    continue;
                }
                co_return n;
            }
            // Need a frame header.
            std::optional<WsFrameHeader> h;
            try {
                h = parse_ws_frame_header(ByteView(buf_).subspan(pos_));
            } catch (const std::invalid_argument &e) {
                inner_->close();
                throw system_error(make_error_code(ProtoErrc::bad_response), e.what());
            }
            if (!h) {
                if (pos_ > 0) {
                    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
                    pos_ = 0;
                }
                const std::size_t old = buf_.size();
                buf_.resize(old + 4096);
                const std::size_t n = co_await inner_->read_some(asio::buffer(buf_.data() + old, 4096));
                buf_.resize(old + n);
                if (n == 0) {
                    if (buf_.empty()) co_return 0;
                    throw system_error(make_error_code(ProtoErrc::truncated), "websocket: cut frame header");
                }
                continue;
            }
            pos_ += h->header_size;
            remaining_ = h->length;
            masked_ = h->masked;
            std::memcpy(mask_, h->mask, 4);
            offset_ = 0;
            control_ = static_cast<std::uint8_t>(h->opcode) >= 8;
            control_op_ = h->opcode;
            control_payload_.clear();
            if (control_ && remaining_ == 0) finish_control();
        }
        throw system_error(make_error_code(ProtoErrc::bad_response), "websocket: too many empty frames");
    }

    task<void> write(asio::const_buffer buf) override {
        out_.clear();
        // A pong owed to the server rides in front of the next data frame.
        if (!pong_.empty()) {
            frame(WsOpcode::Pong, pong_);
            pong_.clear();
        }
        frame(WsOpcode::Binary, ByteView(static_cast<const std::uint8_t *>(buf.data()), buf.size()));
        co_await inner_->write(asio::buffer(out_));
    }

    // WebSocket has no half-close; the tunnel ends when either side closes.
    void shutdown_write() override {}
    void close() override { inner_->close(); }
    asio::any_io_executor executor() override { return inner_->executor(); }

private:
    void frame(WsOpcode op, ByteView payload) {
        std::uint8_t mask[4];
        random_bytes(mask, 4);
        append_ws_frame(out_, op, payload, mask);
    }
    void finish_control() {
        control_ = false;
        if (control_op_ == WsOpcode::Close) closed_ = true;
        if (control_op_ == WsOpcode::Ping) pong_ = control_payload_;
    }

    StreamPtr inner_;
    Bytes buf_;
    std::size_t pos_ = 0;
    std::uint64_t remaining_ = 0;
    bool masked_ = false;
    std::uint8_t mask_[4] = {};
    std::size_t offset_ = 0;
    bool control_ = false;
    WsOpcode control_op_ = WsOpcode::Binary;
    Bytes control_payload_;
    Bytes pong_;
    bool closed_ = false;
    Bytes out_;
};

}  // namespace

const boost::system::error_category &proto_category() {
    struct Category : boost::system::error_category {
        const char *name() const noexcept override { return "proxy-protocol"; }
        std::string message(int ev) const override {
            switch (static_cast<ProtoErrc>(ev)) {
            case ProtoErrc::auth_failed: return "authentication failed (wrong password or key, or tampered data)";
            case ProtoErrc::truncated: return "stream truncated";
            case ProtoErrc::bad_response: return "unexpected response from the server";
            case ProtoErrc::handshake_failed: return "handshake refused by the server";
            case ProtoErrc::refused: return "the server closed without answering";
            }
            return "protocol error";
        }
    };
    static const Category cat;
    return cat;
}

StreamPtr make_prefixed_stream(StreamPtr inner, Bytes prefix) {
    return std::make_unique<PrefixedStream>(std::move(inner), std::move(prefix));
}

StreamPtr make_ss_stream(StreamPtr inner, const SsCipher &cipher, ByteView master_key, const std::string &host,
                         std::uint16_t port) {
    Bytes addr;
    append_socks_addr(addr, host, port);
    return std::make_unique<SsStream>(std::move(inner), cipher, master_key, std::move(addr));
}

StreamPtr make_vmess_stream(StreamPtr inner, const Key16 &cmd_key, VmessSecurity security, const std::string &host,
                            std::uint16_t port) {
    VmessRequest req;
    vmess_randomize(req);
    req.security = security;
    req.host = host;
    req.port = port;
    std::uint8_t rnd[4];
    random_bytes(rnd, 4);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    Bytes header = vmess_seal_header(cmd_key, vmess_auth_id(cmd_key, now, rnd), vmess_command_header(req));
    return std::make_unique<VmessStream>(std::move(inner), std::move(header), req);
}

StreamPtr make_vless_stream(StreamPtr inner, const Key16 &uuid, const std::string &host, std::uint16_t port) {
    Bytes header;
    append_vless_request(header, uuid, VlessCmd::Tcp, host, port);
    return std::make_unique<VlessStream>(std::move(inner), std::move(header));
}

StreamPtr make_http_obfs_stream(StreamPtr inner, const HttpObfsOptions &opts) {
    auto pick = [](std::size_t n) {
        std::uint32_t r = 0;
        random_bytes(reinterpret_cast<std::uint8_t *>(&r), sizeof r);
        return static_cast<std::size_t>(r % n);
    };
    return std::make_unique<HttpObfsStream>(std::move(inner), http_obfs_request(opts, pick));
}

StreamPtr make_h2_stream(StreamPtr inner, const std::string &authority, const std::string &path) {
    Bytes opening(kH2Preface.begin(), kH2Preface.end());
    // No server push; a window of 1 GiB for the stream (and below, for the connection).
    const std::uint8_t settings[] = {0, 2, 0, 0, 0, 0, 0, 4, 0x40, 0, 0, 0};
    append_h2_frame(opening, H2Type::Settings, 0, 0, ByteView(settings, sizeof settings));
    const std::uint8_t inc[] = {0x3f, 0xff, 0, 0};  // + (1 << 30) - 65536
    append_h2_frame(opening, H2Type::WindowUpdate, 0, 0, ByteView(inc, 4));
    append_h2_frame(opening, H2Type::Headers, kH2EndHeaders, 1, h2_request_headers("PUT", authority, path));
    return std::make_unique<H2Stream>(std::move(inner), std::move(opening));
}

task<StreamPtr> ws_client_handshake(StreamPtr inner, const WsOptions &opts) {
    const std::string key = ws_new_client_key();
    const std::string req = ws_upgrade_request(opts.default_host, opts.path, opts.headers, key);
    co_await inner->write(asio::buffer(req));
    Bytes buf;
    std::size_t scanned = 0;
    for (;;) {
        if (buf.size() > 16384)
            throw system_error(make_error_code(ProtoErrc::bad_response), "websocket: response head too large");
        const std::size_t old = buf.size();
        buf.resize(old + 2048);
        const std::size_t n = co_await inner->read_some(asio::buffer(buf.data() + old, 2048));
        buf.resize(old + n);
        if (n == 0)
            throw system_error(make_error_code(ProtoErrc::handshake_failed), "websocket: server closed during upgrade");
        const std::string_view text(reinterpret_cast<const char *>(buf.data()), buf.size());
        const auto end = text.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
        scanned = buf.size();
        if (end == std::string_view::npos) continue;
        const std::string why = ws_check_upgrade_response(text.substr(0, end + 4), key);
        if (!why.empty()) throw system_error(make_error_code(ProtoErrc::handshake_failed), why);
        Bytes leftover(buf.begin() + static_cast<std::ptrdiff_t>(end + 4), buf.end());
        co_return std::make_unique<WsStream>(std::move(inner), std::move(leftover));
    }
}

}  // namespace clash::proto
