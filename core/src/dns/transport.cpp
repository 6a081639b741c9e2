#include "dns/transport.hpp"
#include "net/deadline.hpp"

#include "net/ip_literal.hpp"
#include "net/text.hpp"
#include "net/util.hpp"
#include "proto/tls.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstring>

namespace clash::dns {
using boost::system::system_error;

// Lets the deadline close the transport under a TLS layer without outliving it.
struct detail::Cell {
    Stream *s = nullptr;
    bool expired = false;
};

namespace {
using detail::Cell;

constexpr std::size_t kMaxAnswer = 65535;
constexpr std::size_t kUdpBuffer = 4096;
constexpr auto kIdleFor = std::chrono::seconds(20);  // servers drop idle clients after 30 s or more
constexpr std::size_t kMaxIdle = 4;

class GuardedStream final : public Stream {
public:
    GuardedStream(StreamPtr inner, std::shared_ptr<Cell> cell) : inner_(std::move(inner)), cell_(std::move(cell)) {
        cell_->s = inner_.get();
    }
    ~GuardedStream() override { cell_->s = nullptr; }
    task<std::size_t> read_some(asio::mutable_buffer b) override { return inner_->read_some(b); }
    task<void> write(asio::const_buffer b) override { return inner_->write(b); }
    void shutdown_write() override { inner_->shutdown_write(); }
    void close() override { inner_->close(); }
    asio::any_io_executor executor() override { return inner_->executor(); }

private:
    StreamPtr inner_;
    std::shared_ptr<Cell> cell_;
};

std::uint16_t id_of(const Bytes &b) { return b.size() >= 2 ? static_cast<std::uint16_t>(b[0] << 8 | b[1]) : 0; }

bool is_answer_to(const Bytes &answer, const Bytes &query) {
    return answer.size() >= 12 && id_of(answer) == id_of(query) && (answer[2] & 0x80);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

HttpHead parse_http_head(std::string_view head) {
    HttpHead h;
    auto eol = head.find("\r\n");
    auto status_line = head.substr(0, eol);
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12 || status_line[8] != ' ')
        throw WireError("not an HTTP/1.x reply");
    auto code = status_line.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); }))
        throw WireError("bad HTTP status");
    h.status = std::stoi(std::string(code));
    std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        auto line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto name = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        if (iequals(name, "content-length")) {
            if (value.empty() || value.size() > 9 ||
                !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
                throw WireError("bad Content-Length");
            auto n = static_cast<std::size_t>(std::stoul(std::string(value)));
            if (h.content_length && *h.content_length != n) throw WireError("conflicting Content-Length");
            h.content_length = n;
        } else if (iequals(name, "connection")) {
            h.close = lower(value).find("close") != std::string::npos;
        } else if (iequals(name, "transfer-encoding")) {
            h.chunked = lower(value).find("chunked") != std::string::npos;
        }
    }
    if (h.chunked) h.content_length.reset();
    return h;
}

Upstream::Upstream(Server s, Bootstrap bootstrap) : server_(std::move(s)), bootstrap_(std::move(bootstrap)) {
    if (server_.kind == Server::Kind::Tls || server_.kind == Server::Kind::Https) {
        proto::TlsOptions o;
        o.server_name = server_.host;
        o.skip_verify = server_.skip_verify;
        if (server_.kind == Server::Kind::Https) o.alpn = {"http/1.1"};
        tls_ = std::make_unique<proto::TlsClient>(o);
    }
}

Upstream::~Upstream() = default;

task<asio::ip::address> Upstream::address() {
    if (auto ip = net::parse_ip(server_.host)) co_return *ip;
    if (!bootstrap_) throw std::runtime_error("nameserver " + server_.text + ": nothing can resolve its host");
    auto ips = co_await bootstrap_(server_.host);
    if (ips.empty()) throw std::runtime_error("nameserver " + server_.text + ": its host has no address");
    co_return ips.front();
}

task<Bytes> Upstream::exchange(const Bytes &query, std::chrono::milliseconds timeout) {
    ++exchanges_;
    // The deadline and the I/O it interrupts must not run at once: a strand, whichever executor
    // (and however many threads) the caller has.
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    co_return co_await asio::co_spawn(strand, run(query, timeout), asio::use_awaitable);
}

task<Bytes> Upstream::run(Bytes query, std::chrono::milliseconds timeout) {
    auto ip = co_await address();
    if (server_.kind == Server::Kind::Udp) {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::udp::socket sock(ex);
        std::optional<Bytes> answer;
        {
            Deadline d(ex, timeout, [&sock] {
                error_code ignored;
                sock.close(ignored);
            });
            sock.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
            no_inherit(sock);
            sock.connect({ip, server_.port});  // a connected socket drops datagrams from anyone else
            co_await sock.async_send(asio::buffer(query), asio::use_awaitable);
            // We offer 1232 bytes over EDNS; a larger answer comes truncated, and is asked again over TCP.
            Bytes buf(kUdpBuffer);
            for (int i = 0; i < 32; ++i) {
                error_code ec;
                auto n = co_await sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                if (ec == asio::error::connection_refused) throw system_error(ec, "nameserver " + server_.text);
                if (ec) throw system_error(sock.is_open() ? ec : asio::error::timed_out, "nameserver " + server_.text);
                buf.resize(n);
                if (is_answer_to(buf, query)) {
                    answer = std::move(buf);
                    break;
                }
                buf.resize(kUdpBuffer);
            }
        }
        if (!answer) throw std::runtime_error("nameserver " + server_.text + ": no matching answer");
        // Truncated: ask again over TCP (RFC 7766).
        if (((*answer)[2] & 0x02) == 0) co_return std::move(*answer);
        Server tcp = server_;
        tcp.kind = Server::Kind::Tcp;
        Upstream again(tcp, bootstrap_);
        co_return co_await again.run(query, timeout);
    }
    co_return co_await over_stream(query, ip, timeout);
}

// One connection to a TCP, TLS or HTTPS server; the cell lets a deadline close its transport.
using detail::Cell;

struct Upstream::Conn {
    StreamPtr s;
    std::shared_ptr<Cell> cell = std::make_shared<Cell>();
    std::chrono::steady_clock::time_point idle_since;
};

std::unique_ptr<Upstream::Conn> Upstream::take_idle() {
    std::lock_guard lk(pool_mu_);
    const auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (now - c->idle_since < kIdleFor) return c;
    }
    return nullptr;
}

void Upstream::put_idle(std::unique_ptr<Conn> c) {
    c->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lk(pool_mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

std::size_t Upstream::connections_opened() const { return opened_.load(); }

task<std::unique_ptr<Upstream::Conn>> Upstream::open(asio::ip::address ip, std::shared_ptr<Cell> cell) {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_unique<Conn>();
    c->cell = std::move(cell);
    auto sock = asio::ip::tcp::socket(ex);
    sock.open(ip.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
    no_inherit(sock);
    c->s = std::make_unique<GuardedStream>(std::make_unique<TcpStream>(std::move(sock)), c->cell);
    auto &tcp = *static_cast<TcpStream *>(c->cell->s);
    co_await tcp.socket().async_connect({ip, server_.port}, asio::use_awaitable);
    error_code ignored;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    if (tls_) c->s = co_await tls_->connect(std::move(c->s));
    ++opened_;
    co_return c;
}

// One question on an open connection; `reusable` says whether it can carry another.
task<Bytes> Upstream::ask_on(Stream &s, const Bytes &query, bool &reusable) {
    Bytes out;
    reusable = false;
    if (server_.kind == Server::Kind::Https) {
        const bool v6_literal = server_.host.find(':') != std::string::npos;
        std::string req = "POST " + server_.path +
                          " HTTP/1.1\r\nHost: " + (v6_literal ? "[" + server_.host + "]" : server_.host) +
                          (server_.port == 443 ? "" : ":" + std::to_string(server_.port)) +
                          "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\n"
                          "Content-Length: " +
                          std::to_string(query.size()) + "\r\n\r\n";
        req.append(query.begin(), query.end());
        co_await s.write(asio::buffer(req));
        std::string buf;
        auto head_len = co_await read_http_head(s, buf, 16 * 1024);
        auto head = parse_http_head(std::string_view(buf).substr(0, head_len - 2));
        if (head.status != 200)
            throw std::runtime_error("nameserver " + server_.text + ": HTTP status " + std::to_string(head.status));
        std::string body = buf.substr(head_len);
        auto more = [&]() -> task<bool> {
            if (body.size() > kMaxAnswer + 64)
                throw std::runtime_error("nameserver " + server_.text + ": answer too large");
            char tmp[4096];
            auto n = co_await s.read_some(asio::buffer(tmp));
            body.append(tmp, n);
            co_return n > 0;
        };
        auto cut = [&] { return std::runtime_error("nameserver " + server_.text + ": answer cut short"); };
        if (head.content_length) {
            if (*head.content_length > kMaxAnswer)
                throw std::runtime_error("nameserver " + server_.text + ": answer too large");
            while (body.size() < *head.content_length)
                if (!co_await more()) throw cut();
            reusable = body.size() == *head.content_length && !head.close;
            body.resize(*head.content_length);
            out.assign(body.begin(), body.end());
        } else if (head.chunked) {
            std::size_t at = 0;
            for (;;) {
                std::size_t eol;
                while ((eol = body.find("\r\n", at)) == std::string::npos)
                    if (!co_await more()) throw cut();
                const std::size_t len = std::strtoul(body.c_str() + at, nullptr, 16);
                if (len > kMaxAnswer || out.size() + len > kMaxAnswer)
                    throw std::runtime_error("nameserver " + server_.text + ": answer too large");
                at = eol + 2;
                if (len == 0) break;
                while (body.size() < at + len + 2)
                    if (!co_await more()) throw cut();
                out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                           body.begin() + static_cast<std::ptrdiff_t>(at + len));
                at += len + 2;
            }
            // Trailers are not expected; the connection is reused only when nothing else is left.
            reusable = !head.close && body.size() == at + 2 && body.compare(at, 2, "\r\n") == 0;
        } else {
            while (co_await more()) {}
            out.assign(body.begin(), body.end());
        }
        if (!is_answer_to(out, query))
            throw std::runtime_error("nameserver " + server_.text + ": reply is not an answer to the query");
        co_return out;
    }
    Bytes framed;
    framed.reserve(query.size() + 2);
    framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(query.size()));
    framed.insert(framed.end(), query.begin(), query.end());
    co_await s.write(asio::buffer(framed));
    for (int i = 0; i < 8; ++i) {  // skip answers to earlier questions that timed out
        std::uint8_t len[2];
        co_await read_exact(s, len, 2);
        out.resize(static_cast<std::size_t>(len[0] << 8 | len[1]));
        co_await read_exact(s, out.data(), out.size());
        if (is_answer_to(out, query)) {
            reusable = true;
            co_return out;
        }
    }
    throw std::runtime_error("nameserver " + server_.text + ": no matching answer");
}

task<Bytes> Upstream::over_stream(const Bytes &query, asio::ip::address ip, std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    // A kept connection the server has closed since fails at once: then one fresh try.
    for (int attempt = 0;; ++attempt) {
        auto conn = attempt == 0 ? take_idle() : nullptr;
        const bool reused = conn != nullptr;
        auto cell = conn ? conn->cell : std::make_shared<Cell>();
        cell->expired = false;
        Deadline d(ex, timeout, [cell] {
            cell->expired = true;
            if (cell->s) cell->s->close();
        });
        try {
            if (!conn) conn = co_await open(ip, cell);
            bool reusable = false;
            auto out = co_await ask_on(*conn->s, query, reusable);
            if (reusable) put_idle(std::move(conn));
            else conn->s->close();
            co_return out;
        } catch (const std::exception &) {
            if (cell->expired) throw system_error(asio::error::timed_out, "nameserver " + server_.text);
            if (!reused || attempt > 0) throw;
        }
    }
}

}  // namespace clash::dns
