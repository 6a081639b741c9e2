// Listeners (http, socks5, mixed), inbound handshakes, the tunnel and the relay.
#include "engine/engine.hpp"

#include "inbound/handshake.hpp"
#include "net/util.hpp"

#include <cstring>

namespace clash {
namespace {

using tcp = asio::ip::tcp;
using namespace inbound;

// ---------------------------------------------------------------- relay buffers

constexpr std::size_t kRelayBuffer = 128 * 1024;

// Per-thread free list: a relay holds a buffer only while data flows.
struct BufferPool {
    std::vector<char *> free;
    ~BufferPool() {
        for (auto *p : free) delete[] p;
    }
    static BufferPool &local() {
        thread_local BufferPool pool;
        return pool;
    }
};

class Lease {
public:
    Lease() = default;
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    ~Lease() { release(); }
    explicit operator bool() const { return p_ != nullptr; }
    char *data() { return p_; }
    void acquire() {
        auto &pool = BufferPool::local();
        if (pool.free.empty()) {
            p_ = new char[kRelayBuffer];
        } else {
            p_ = pool.free.back();
            pool.free.pop_back();
        }
    }
    void release() {
        if (!p_) return;
        auto &pool = BufferPool::local();
        if (pool.free.size() < 64) pool.free.push_back(p_);
        else delete[] p_;
        p_ = nullptr;
    }

private:
    char *p_ = nullptr;
};

// Copies from -> to until EOF, then half-closes `to`. Each direction owns a small buffer; while
// reads keep filling it, a large pooled one takes over, and goes back when the flow slows. An idle
// connection so holds no large buffer, and every wait is a real read (no lost readiness edge).
constexpr std::size_t kSmallBuffer = 16 * 1024;

task<void> pump(Engine &e, Stream &from, Stream &to, std::atomic<std::uint64_t> &counter, bool upload) {
    std::unique_ptr<char[]> small(new char[kSmallBuffer]);
    Lease big;
    for (;;) {
        char *p = big ? big.data() : small.get();
        std::size_t cap = big ? kRelayBuffer : kSmallBuffer;
        std::size_t n = co_await from.read_some(asio::buffer(p, cap));
        if (n == 0) break;
        counter.fetch_add(n, std::memory_order_relaxed);
        upload ? e.count(n, 0) : e.count(0, n);
        co_await to.write(asio::buffer(p, n));
        if (n == cap) {
            if (!big) big.acquire();
        } else if (big && n < kSmallBuffer) {
            big.release();
        }
    }
    to.shutdown_write();
}

struct Join {
    explicit Join(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool done = false;
};

task<void> relay(Engine &e, StreamPtr client, StreamPtr remote, std::shared_ptr<Connection> c) {
    auto ex = co_await asio::this_coro::executor;
    Stream *pa = client.get(), *pb = remote.get();
    c->closer = [pa, pb] {
        pa->close();
        pb->close();
    };
    auto join = std::make_shared<Join>(ex);
    asio::co_spawn(ex, pump(e, *pb, *pa, c->down, false), [join, pa, pb](std::exception_ptr err) {
        if (err) pa->close(), pb->close();
        join->done = true;
        join->timer.cancel();
    });
    try {
        co_await pump(e, *pa, *pb, c->up, true);
    } catch (const std::exception &) {
        pa->close();
        pb->close();
    }
    if (!join->done) {
        error_code ec;
        co_await join->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    c->closer = nullptr;
    e.untrack(c->id);
}

// ---------------------------------------------------------------- dialing

struct Dialed {
    StreamPtr stream;
    std::shared_ptr<Connection> conn;
};

task<Dialed> dial(Engine &e, Metadata &md) {
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await e.route(md);
    auto ctx = e.dial_context(ex);
    auto describe = [&] {
        std::string chain;
        for (auto it = r.chains.rbegin(); it != r.chains.rend(); ++it) chain += (chain.empty() ? "" : " -> ") + *it;
        return md.target_host() + ":" + std::to_string(md.dst_port) + " using " + chain;
    };
    std::string failure;
    try {
        auto s = co_await r.out->dial(md, ctx);
        if (logger().wants(LogLevel::Info))
            log_info("[TCP] " + md.src_ip.to_string() + ":" + std::to_string(md.src_port) + " --> " + describe() +
                     " match " + (r.rule.empty() ? std::string("mode") : r.rule + "(" + r.payload + ")"));
        co_return Dialed{std::move(s), e.track(md, r, ex)};
    } catch (const std::exception &err) {
        failure = err.what();
    }
    if (logger().wants(LogLevel::Warning)) log_warn("[TCP] dial " + describe() + " failed: " + failure);
    throw std::runtime_error(failure);
}

void set_target(Metadata &md, const std::string &host, std::uint16_t port) {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    md.host.clear();
    md.dst_ip = asio::ip::address();
    if (!ec) md.dst_ip = ip;
    else md.host = host;
    md.dst_port = port;
}

// Closes the client if the handshake (or an idle keep-alive wait) takes too long. The flag stops
// an expiry that is already queued from touching a stream that has gone since.
class Deadline {
public:
    Deadline(asio::any_io_executor ex, Stream *s) : timer_(ex), s_(s) {}
    ~Deadline() { cancel(); }
    void arm(std::chrono::seconds d) {
        *live_ = false;
        live_ = std::make_shared<bool>(true);
        timer_.expires_after(d);
        timer_.async_wait([s = s_, live = live_](error_code ec) {
            if (!ec && *live) s->close();
        });
    }
    void cancel() {
        *live_ = false;
        timer_.cancel();
    }

private:
    asio::steady_timer timer_;
    Stream *s_;
    std::shared_ptr<bool> live_ = std::make_shared<bool>(false);
};

task<void> read_more(Stream &s, std::string &buf, std::size_t limit) {
    if (buf.size() >= limit) throw boost::system::system_error(asio::error::message_size);
    char tmp[1024];
    std::size_t n = co_await s.read_some(asio::buffer(tmp, std::min(sizeof tmp, limit - buf.size())));
    if (n == 0) throw boost::system::system_error(asio::error::eof);
    buf.append(tmp, n);
}

// ---------------------------------------------------------------- socks5

task<void> socks5_inbound(Engine &e, StreamPtr client, std::string buf, Metadata md, Deadline &dl) {
    constexpr std::size_t kLimit = 1024;
    Socks5Greeting greet;
    Parse p;
    while ((p = parse_socks5_greeting(buf, greet)) == Parse::Incomplete) co_await read_more(*client, buf, kLimit);
    if (p == Parse::Error) co_return;
    buf.erase(0, greet.size);
    auto accounts = e.auth_accounts();
    const std::uint8_t method = accounts.empty() ? 0 : 2;
    if (std::find(greet.methods.begin(), greet.methods.end(), method) == greet.methods.end()) {
        co_await client->write(asio::buffer("\x05\xff", 2));
        co_return;
    }
    char reply[2] = {5, static_cast<char>(method)};
    co_await client->write(asio::buffer(reply, 2));
    if (method == 2) {
        Socks5Auth auth;
        while ((p = parse_socks5_auth(buf, auth)) == Parse::Incomplete) co_await read_more(*client, buf, kLimit);
        if (p == Parse::Error) co_return;
        buf.erase(0, auth.size);
        bool ok = check_user_pass(auth.user, auth.pass, accounts);
        co_await client->write(asio::buffer(ok ? "\x01\x00" : "\x01\x01", 2));
        if (!ok) {
            log_warn("[SOCKS5] " + md.src_ip.to_string() + ": authentication failed");
            co_return;
        }
    }
    Socks5Request req;
    while ((p = parse_socks5_request(buf, req)) == Parse::Incomplete) co_await read_more(*client, buf, kLimit);
    if (p == Parse::Error) co_return;
    buf.erase(0, req.size);
    if (req.command != 1) {
        // UDP ASSOCIATE (3) would be answered here once UDP relaying exists.
        co_await client->write(asio::buffer("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        co_return;
    }
    set_target(md, req.host, req.port);
    Dialed d;
    bool failed = false;
    try {
        d = co_await dial(e, md);
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed) {
        co_await client->write(asio::buffer("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        co_return;
    }
    co_await client->write(asio::buffer("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    dl.cancel();
    co_await relay(e, with_prefix(std::move(client), std::move(buf)), std::move(d.stream), d.conn);
}

// ---------------------------------------------------------------- http

const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kAuthRequired[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"clash\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

template <std::size_t N>
task<void> send(Stream &s, const char (&text)[N]) {
    co_await s.write(asio::buffer(text, N - 1));
}

struct Counted {
    Engine &e;
    std::shared_ptr<Connection> conn;
    void up(std::size_t n) {
        if (conn) conn->up += n;
        e.count(n, 0);
    }
    void down(std::size_t n) {
        if (conn) conn->down += n;
        e.count(0, n);
    }
};

// Copies exactly n bytes, first from `pending` (already read from `from`).
task<void> copy_n(Stream &from, std::string &pending, Stream &to, std::uint64_t n, std::function<void(std::size_t)> count) {
    std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(n, pending.size()));
    if (first) {
        co_await to.write(asio::buffer(pending.data(), first));
        pending.erase(0, first);
        n -= first;
        count(first);
    }
    Lease buf;
    while (n > 0) {
        if (!buf) buf.acquire();
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, kRelayBuffer));
        std::size_t got = co_await from.read_some(asio::buffer(buf.data(), want));
        if (got == 0) throw boost::system::system_error(asio::error::eof);
        co_await to.write(asio::buffer(buf.data(), got));
        n -= got;
        count(got);
    }
}

task<std::size_t> read_line(Stream &from, std::string &pending) {
    for (;;) {
        auto nl = pending.find('\n');
        if (nl != std::string::npos) co_return nl + 1;
        co_await read_more(from, pending, 8192);
    }
}

task<void> copy_chunked(Stream &from, std::string &pending, Stream &to, std::function<void(std::size_t)> count) {
    for (;;) {
        std::size_t len = co_await read_line(from, pending);
        std::string line = pending.substr(0, len);
        std::uint64_t size = 0;
        std::size_t digits = 0;
        for (char c : line) {
            int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (v < 0) break;
            if (++digits > 15) throw std::runtime_error("chunk size too large");
            size = size * 16 + static_cast<unsigned>(v);
        }
        if (digits == 0) throw std::runtime_error("bad chunk");
        co_await to.write(asio::buffer(line));
        pending.erase(0, len);
        count(len);
        if (size == 0) {
            for (int i = 0; i < 64; ++i) {  // trailers end with an empty line
                len = co_await read_line(from, pending);
                line = pending.substr(0, len);
                co_await to.write(asio::buffer(line));
                pending.erase(0, len);
                count(len);
                if (line == "\r\n" || line == "\n") co_return;
            }
            throw std::runtime_error("too many trailers");
        }
        co_await copy_n(from, pending, to, size + 2, count);
    }
}

std::optional<std::uint64_t> content_length(const HttpHead &h) {
    auto *v = h.header("Content-Length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    if (v->empty() || v->size() > 18) throw std::runtime_error("bad Content-Length");
    for (char c : *v) {
        if (!std::isdigit(static_cast<unsigned char>(c))) throw std::runtime_error("bad Content-Length");
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

bool hop_by_hop(std::string_view name) {
    static constexpr std::string_view drop[] = {"proxy-connection", "proxy-authorization", "keep-alive", "proxy-authenticate"};
    std::string l(name);
    for (auto &c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(std::begin(drop), std::end(drop), l) != std::end(drop);
}

task<void> http_forward(Engine &e, StreamPtr client, std::string buf, std::size_t head_len, HttpHead h, Metadata md,
                        Deadline &dl) {
    StreamPtr up;
    std::string up_key, upbuf;
    std::shared_ptr<Connection> conn;
    auto finish_conn = [&] {
        if (conn) {
            conn->closer = nullptr;  // its streams are about to go
            e.untrack(conn->id);
        }
        conn.reset();
    };
    struct Guard {
        std::function<void()> f;
        ~Guard() { f(); }
    } guard{finish_conn};
    for (;;) {
        auto uri = parse_absolute_uri(h.target);
        if (!uri) {
            co_await send(*client, kBadRequest);
            co_return;
        }
        std::string key = uri->hp.host + ":" + std::to_string(uri->hp.port);
        if (!up || key != up_key) {
            finish_conn();
            up.reset();
            upbuf.clear();
            set_target(md, uri->hp.host, uri->hp.port);
            bool failed = false;
            try {
                auto d = co_await dial(e, md);
                up = std::move(d.stream);
                conn = d.conn;
                Stream *pa = client.get(), *pb = up.get();
                conn->closer = [pa, pb] {
                    pa->close();
                    pb->close();
                };
            } catch (const std::exception &) {
                failed = true;
            }
            if (failed) {
                co_await send(*client, kBadGateway);
                co_return;
            }
            up_key = key;
        }
        dl.cancel();
        Counted cnt{e, conn};
        auto count_up = [&cnt](std::size_t n) { cnt.up(n); };
        auto count_down = [&cnt](std::size_t n) { cnt.down(n); };
        const std::string version = h.version.empty() ? "HTTP/1.0" : h.version;
        bool client_close = h.has_token("Connection", "close") || h.has_token("Proxy-Connection", "close") ||
                            (version == "HTTP/1.0" && !h.has_token("Connection", "keep-alive") &&
                             !h.has_token("Proxy-Connection", "keep-alive"));
        std::string out = h.method + " " + uri->path + " " + version + "\r\n";
        bool has_host = false;
        for (auto &[k, v] : h.headers) {
            if (hop_by_hop(k)) continue;
            has_host |= k.size() == 4 && (k[0] == 'H' || k[0] == 'h') && (k == "Host" || k == "host" || k == "HOST");
            out += k + ": " + v + "\r\n";
        }
        if (!has_host) out += "Host: " + (uri->hp.port == 80 ? uri->hp.host : key) + "\r\n";
        out += "\r\n";
        co_await up->write(asio::buffer(out));
        cnt.up(out.size());
        buf.erase(0, head_len);
        if (h.has_token("Transfer-Encoding", "chunked")) {
            co_await copy_chunked(*client, buf, *up, count_up);
        } else if (auto n = content_length(h)) {
            co_await copy_n(*client, buf, *up, *n, count_up);
        }
        bool server_close = false;
        for (;;) {
            std::size_t rl = co_await read_http_head(*up, upbuf, kMaxHttpHead);
            HttpHead resp;
            if (parse_http_head(std::string_view(upbuf).substr(0, rl), resp) != Parse::Ok) co_return;
            int code = std::atoi(resp.target.c_str());
            co_await client->write(asio::buffer(upbuf.data(), rl));
            cnt.down(rl);
            upbuf.erase(0, rl);
            if (code == 101) {
                auto c = conn;
                conn.reset();
                co_await relay(e, with_prefix(std::move(client), std::move(buf)), with_prefix(std::move(up), std::move(upbuf)), c);
                co_return;
            }
            if (code >= 100 && code < 200) continue;
            server_close = resp.has_token("Connection", "close") ||
                           (resp.method == "HTTP/1.0" && !resp.has_token("Connection", "keep-alive"));
            bool no_body = h.method == "HEAD" || code == 204 || code == 304;
            if (!no_body) {
                if (resp.has_token("Transfer-Encoding", "chunked")) {
                    co_await copy_chunked(*up, upbuf, *client, count_down);
                } else if (auto n = content_length(resp)) {
                    co_await copy_n(*up, upbuf, *client, *n, count_down);
                } else {
                    // Body ends with the connection.
                    Lease lb;
                    lb.acquire();
                    if (!upbuf.empty()) {
                        co_await client->write(asio::buffer(upbuf));
                        cnt.down(upbuf.size());
                    }
                    for (;;) {
                        std::size_t n = co_await up->read_some(asio::buffer(lb.data(), kRelayBuffer));
                        if (n == 0) break;
                        co_await client->write(asio::buffer(lb.data(), n));
                        cnt.down(n);
                    }
                    client->shutdown_write();
                    co_return;
                }
            }
            break;
        }
        if (client_close) {
            client->shutdown_write();
            co_return;
        }
        if (server_close) {
            finish_conn();
            up.reset();
            up_key.clear();
        }
        // Idle keep-alive: wait for the next request, bounded in time.
        dl.arm(std::chrono::seconds(60));
        head_len = co_await read_http_head(*client, buf, kMaxHttpHead);
        dl.arm(std::chrono::seconds(kHandshakeSeconds));
        if (parse_http_head(std::string_view(buf).substr(0, head_len), h) != Parse::Ok) {
            co_await send(*client, kBadRequest);
            co_return;
        }
        auto accounts = e.auth_accounts();
        if (!accounts.empty()) {
            auto *a = h.header("Proxy-Authorization");
            if (!a || !check_basic_auth(*a, accounts)) {
                co_await send(*client, kAuthRequired);
                co_return;
            }
        }
        if (h.method == "CONNECT") {
            co_await send(*client, kBadRequest);
            co_return;
        }
    }
}

task<void> http_inbound(Engine &e, StreamPtr client, std::string buf, Metadata md, Deadline &dl) {
    std::size_t head_len = co_await read_http_head(*client, buf, kMaxHttpHead);
    HttpHead h;
    if (parse_http_head(std::string_view(buf).substr(0, head_len), h) != Parse::Ok) {
        co_await send(*client, kBadRequest);
        co_return;
    }
    auto accounts = e.auth_accounts();
    if (!accounts.empty()) {
        auto *a = h.header("Proxy-Authorization");
        if (!a || !check_basic_auth(*a, accounts)) {
            co_await send(*client, kAuthRequired);
            co_return;
        }
    }
    if (h.method != "CONNECT") {
        co_await http_forward(e, std::move(client), std::move(buf), head_len, std::move(h), std::move(md), dl);
        co_return;
    }
    auto hp = split_host_port(h.target);
    if (!hp) {
        co_await send(*client, kBadRequest);
        co_return;
    }
    set_target(md, hp->host, hp->port);
    Dialed d;
    bool failed = false;
    try {
        d = co_await dial(e, md);
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed) {
        co_await send(*client, kBadGateway);
        co_return;
    }
    static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await send(*client, kEstablished);
    dl.cancel();
    co_await relay(e, with_prefix(std::move(client), buf.substr(head_len)), std::move(d.stream), d.conn);
}

task<void> serve(Engine &e, std::string kind, tcp::socket sock) {
    Metadata md;
    md.inbound = kind;
    error_code ec;
    auto remote = sock.remote_endpoint(ec);
    if (ec) co_return;
    auto local = sock.local_endpoint(ec);
    md.src_ip = remote.address();
    md.src_port = remote.port();
    md.in_ip = local.address();
    md.in_port = local.port();
    sock.set_option(tcp::no_delay(true), ec);
    auto client = std::make_unique<TcpStream>(std::move(sock));
    Deadline dl(client->executor(), client.get());
    dl.arm(std::chrono::seconds(kHandshakeSeconds));
    try {
        std::string buf;
        if (kind == "mixed") {
            co_await read_more(*client, buf, 1024);
            kind = buf[0] == 5 ? "socks" : "http";
        }
        if (kind == "socks") co_await socks5_inbound(e, std::move(client), std::move(buf), md, dl);
        else co_await http_inbound(e, std::move(client), std::move(buf), md, dl);
    } catch (const std::exception &err) {
        log_debug("[" + md.inbound + "] " + md.src_ip.to_string() + ":" + std::to_string(md.src_port) + ": " + err.what());
    }
    dl.cancel();
}

}  // namespace

// ---------------------------------------------------------------- listeners

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(Engine &e, std::string kind, tcp::acceptor acc, int port, std::string bind)
        : e_(e), kind_(std::move(kind)), acc_(std::move(acc)), port(port), bind(std::move(bind)) {}
    void start() {
        asio::co_spawn(acc_.get_executor(), accept_loop(shared_from_this()), asio::detached);
    }
    void close() {
        asio::post(acc_.get_executor(), [self = shared_from_this()] {
            error_code ec;
            self->acc_.close(ec);
        });
    }
    const int port;
    const std::string bind;

private:
    static task<void> accept_loop(std::shared_ptr<Listener> self) {
        auto &io = static_cast<asio::io_context &>(self->acc_.get_executor().context());
        for (;;) {
            error_code ec;
            tcp::socket s = co_await self->acc_.async_accept(asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !self->acc_.is_open()) co_return;
            if (ec) {
                // Out of descriptors and the like: back off instead of spinning.
                asio::steady_timer t(self->acc_.get_executor(), std::chrono::milliseconds(100));
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            auto ex = s.get_executor();
            asio::co_spawn(ex, serve(self->e_, self->kind_, std::move(s)), asio::detached);
        }
    }
    Engine &e_;
    std::string kind_;
    tcp::acceptor acc_;
};

std::string Engine::open_listener(const std::string &key, int port, const General &g) {
    // One change at a time: exports and the controller may both move ports.
    static std::mutex serial;
    std::lock_guard one(serial);
    const std::string kind = key == "port" ? "http" : key == "socks-port" ? "socks" : "mixed";
    std::string bind = !g.allow_lan ? "127.0.0.1" : (g.bind_address.empty() || g.bind_address == "*") ? "*" : g.bind_address;
    std::shared_ptr<Listener> cur;
    {
        std::lock_guard lk(mu_);
        if (auto it = listeners_.find(key); it != listeners_.end()) cur = it->second;
    }
    if (cur && cur->port == port && cur->bind == bind) return {};
    if (port == 0) {
        if (cur) cur->close();
        std::lock_guard lk(mu_);
        listeners_.erase(key);
        log_info(key + " listener closed");
        return {};
    }
    std::vector<asio::ip::address> addrs;
    error_code ec;
    if (bind == "*") {
        addrs = {asio::ip::address_v6::any(), asio::ip::address_v4::any()};
    } else {
        auto a = asio::ip::make_address(bind, ec);
        if (ec) return "bad bind-address '" + bind + "'";
        addrs = {a};
    }
    auto strand = asio::make_strand(io_);
    auto try_bind = [&](int attempts) -> std::optional<tcp::acceptor> {
        for (int i = 0; i < attempts; ++i) {
            for (auto &a : addrs) {
                tcp::acceptor acc(strand);
                tcp::endpoint ep(a, static_cast<std::uint16_t>(port));
                acc.open(ep.protocol(), ec);
                if (ec) continue;
                acc.set_option(tcp::acceptor::reuse_address(true), ec);
                if (a.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
                acc.bind(ep, ec);
                if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
                if (!ec) return acc;
            }
            if (i + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    };
    auto acc = try_bind(1);
    if (!acc && cur && cur->port == port) {
        // Same port on another address: the old listener must let go first.
        cur->close();
        acc = try_bind(50);
        if (!acc) {
            std::lock_guard lk(mu_);
            listeners_.erase(key);
        }
    }
    if (!acc) return "cannot listen on " + bind + ":" + std::to_string(port) + ": " + ec.message();
    auto l = std::make_shared<Listener>(*this, kind, std::move(*acc), port, bind);
    l->start();
    {
        std::lock_guard lk(mu_);
        listeners_[key] = l;
    }
    if (cur && cur != l) cur->close();
    log_info(kind + " proxy listening at " + bind + ":" + std::to_string(port));
    return {};
}

void Engine::close_listeners(std::map<std::string, std::shared_ptr<Listener>> &ls) {
    for (auto &[_, l] : ls) l->close();
    ls.clear();
}

int Engine::listener_port(const std::string &key) const {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(key);
    return it == listeners_.end() ? 0 : it->second->port;
}

}  // namespace clash
