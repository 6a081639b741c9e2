// The HTTP proxy session: CONNECT tunnels, and plain requests forwarded with keep-alive.
#include "engine/tunnel.hpp"

#include "inbound/handshake.hpp"
#include "net/text.hpp"
#include "net/util.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

namespace clash::tunnel {
namespace {

using namespace inbound;

const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kAuthRequired[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"clash\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

const char kHeadTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

template <std::size_t N>
task<void> send(Stream &s, const char (&text)[N]) {
    co_await s.write(asio::buffer(text, N - 1));
}

// After a refusal: what the client still sends is read and dropped (bounded; the deadline runs),
// so closing does not reset the connection before the client has read the answer.
task<void> linger(Stream &client) {
    client.shutdown_write();
    char scratch[4096];
    for (std::size_t drained = 0; drained < 256 * 1024;) {
        std::size_t n = co_await client.read_some(asio::buffer(scratch));
        if (n == 0) break;
        drained += n;
    }
}

// A request head, or nullopt once an oversized one has been answered with 431.
task<std::optional<std::size_t>> read_request_head(Stream &client, std::string &buf) {
    try {
        co_return co_await read_http_head(client, buf, kMaxHttpHead);
    } catch (const boost::system::system_error &err) {
        if (err.code() != asio::error::message_size) throw;
    }
    co_await send(client, kHeadTooLarge);
    try {
        co_await linger(client);
    } catch (const std::exception &) {}
    co_return std::nullopt;
}

// Parses a request head and checks the proxy credentials; answers the client and returns false
// when either fails.
task<bool> admit_request(Engine &e, Stream &client, std::string_view head, HttpHead &h) {
    if (parse_http_head(head, h) != Parse::Ok) {
        co_await send(client, kBadRequest);
        co_return false;
    }
    auto accounts = e.auth_accounts();
    if (!accounts.empty()) {
        auto *a = h.header("Proxy-Authorization");
        if (!a || !check_basic_auth(*a, accounts)) {
            co_await send(client, kAuthRequired);
            co_return false;
        }
    }
    co_return true;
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
task<void> copy_n(Stream &from, std::string &pending, Stream &to, std::uint64_t n,
                  std::function<void(std::size_t)> count) {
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
                    : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                : -1;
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

// Every Content-Length field must hold the same decimal number.
std::optional<std::uint64_t> content_length(const HttpHead &h) {
    std::optional<std::uint64_t> out;
    for (auto &[k, v] : h.headers) {
        if (!iequals(k, "Content-Length")) continue;
        std::uint64_t n = 0;
        if (v.empty() || v.size() > 18) throw std::runtime_error("bad Content-Length");
        for (char c : v) {
            if (!std::isdigit(static_cast<unsigned char>(c))) throw std::runtime_error("bad Content-Length");
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (out && *out != n) throw std::runtime_error("bad Content-Length");
        out = n;
    }
    return out;
}

bool valid_content_length(const HttpHead &h) {
    try {
        content_length(h);
        return true;
    } catch (const std::runtime_error &) { return false; }
}

bool hop_by_hop(std::string_view name) {
    static constexpr std::string_view drop[] = {"proxy-connection", "proxy-authorization", "keep-alive",
                                                "proxy-authenticate"};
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
        // A body whose length is unknown cannot be relayed; nothing goes upstream.
        if (!uri || !valid_content_length(h)) {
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
            } catch (const std::exception &) { failed = true; }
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
                co_await relay(e, with_prefix(std::move(client), std::move(buf)),
                               with_prefix(std::move(up), std::move(upbuf)), c);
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
                        std::size_t got = co_await up->read_some(asio::buffer(lb.data(), kRelayBuffer));
                        if (got == 0) break;
                        co_await client->write(asio::buffer(lb.data(), got));
                        cnt.down(got);
                    }
                    client->shutdown_write();
                    co_return;
                }
            }
            break;
        }
        // The origin's "Connection: close" reached the client with the response, so the client
        // waits for our end of the connection to close, not for a keep-alive.
        if (client_close || server_close) {
            client->shutdown_write();
            co_return;
        }
        // Idle keep-alive: wait for the next request, bounded in time.
        dl.arm(std::chrono::seconds(60));
        auto next_len = co_await read_request_head(*client, buf);
        if (!next_len) co_return;
        head_len = *next_len;
        dl.arm(std::chrono::seconds(kHandshakeSeconds));
        const std::string_view next_head(buf.data(), head_len);
        if (!co_await admit_request(e, *client, next_head, h)) co_return;
        if (h.method == "CONNECT") {
            co_await send(*client, kBadRequest);
            co_return;
        }
    }
}

}  // namespace

task<void> http_inbound(Engine &e, StreamPtr client, std::string buf, Metadata md, Deadline &dl) {
    auto first_len = co_await read_request_head(*client, buf);
    if (!first_len) co_return;
    const std::size_t head_len = *first_len;
    HttpHead h;
    const std::string_view head(buf.data(), head_len);
    if (!co_await admit_request(e, *client, head, h)) co_return;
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
    std::optional<Dialed> dialed = co_await try_dial(e, md);
    if (!dialed) {
        co_await send(*client, kBadGateway);
        co_return;
    }
    static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await send(*client, kEstablished);
    dl.cancel();
    co_await relay(e, with_prefix(std::move(client), buf.substr(head_len)), std::move(dialed->stream), dialed->conn);
}

}  // namespace clash::tunnel
