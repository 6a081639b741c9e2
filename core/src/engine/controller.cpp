// The Clash-compatible REST controller (loopback only, bearer secret, no cross-site callers).
#include "engine/engine.hpp"
#include "engine/controller_dns.hpp"
#include "engine/json_text.hpp"
#include "net/util.hpp"
#include "net/ip_literal.hpp"
#include "net/upath.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <deque>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <filesystem>

namespace clash {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

// Query values also turn '+' into a space; paths keep it.
std::string percent_decode(std::string_view s, bool plus_is_space = true) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string path_decode(std::string_view s) { return percent_decode(s, false); }

std::map<std::string, std::string> parse_query(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto part = q.substr(0, amp);
        auto eq = part.find('=');
        out[percent_decode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

bool loopback_host(std::string_view host) {
    // Strip the port.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host == "localhost") return true;
    error_code ec;
    auto ip = net::make_address(std::string(host), ec);
    return !ec && ip.is_loopback();
}

bool loopback_origin(std::string_view origin) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.substr(0, scheme.size()) == scheme) return loopback_host(origin.substr(scheme.size()));
    }
    return false;
}

// glibc keeps freed heap pages of its thread arenas; after the megabytes a profile upload used,
// hand them back rather than let RSS ratchet up with every upload.
void give_back_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

bool secret_matches(std::string_view given, const std::string &secret) {
    return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

using Response = http::response<http::string_body>;

// A page on a loopback origin (a local dashboard) may read every answer, feeds included; other
// origins are refused before any answer is built.
template <class Fields>
void allow_origin(const http::request<http::string_body> &req, Fields &res) {
    auto o = req[http::field::origin];
    if (o.empty() || !loopback_origin(std::string_view(o.data(), o.size()))) return;
    res.set(http::field::access_control_allow_origin, o);
    res.set(http::field::vary, "Origin");
}

Response reply(const http::request<http::string_body> &req, http::status st, const json &body) {
    Response res{st, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = json_text(body);
    allow_origin(req, res);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

Response no_content(const http::request<http::string_body> &req) {
    Response res{http::status::no_content, req.version()};
    allow_origin(req, res);
    res.keep_alive(req.keep_alive());
    return res;
}

Response message(const http::request<http::string_body> &req, http::status st, const std::string &msg) {
    return reply(req, st, json{{"message", msg}});
}

// A one-shot event a coroutine can wait on, set from any thread via its strand.
struct Event {
    explicit Event(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool set = false;
    int value = 0;
};

// State shared by a feed's writer and the reader that watches for the client leaving; both run on
// the session's strand.
struct Feed {
    explicit Feed(asio::any_io_executor ex)
        : wake(ex, asio::steady_timer::time_point::max()), reader_done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake, reader_done;
    std::deque<std::string> lines;
    bool gone = false;
    bool reading = false;

    task<void> sleep(long ms) {
        wake.expires_after(std::chrono::milliseconds(ms));
        error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
};

class FeedSink {
public:
    virtual ~FeedSink() = default;
    virtual task<void> open(http::request<http::string_body> &req) = 0;
    virtual task<void> send(const std::string &text) = 0;
    // Completes when the client closes or the reads are cancelled.
    virtual task<void> read_until_gone() = 0;
    virtual void cancel_reads() = 0;
};

// One JSON object per line in a chunked response, as curl and Clash's own tools read it.
class ChunkedSink final : public FeedSink {
public:
    explicit ChunkedSink(beast::tcp_stream &s) : s_(s) {}
    task<void> open(http::request<http::string_body> &req) override {
        http::response<http::empty_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        allow_origin(req, res);
        res.chunked(true);
        http::response_serializer<http::empty_body> sr{res};
        co_await http::async_write_header(s_, sr, asio::use_awaitable);
    }
    task<void> send(const std::string &text) override {
        line_ = text + "\n";
        s_.expires_after(std::chrono::seconds(30));
        co_await asio::async_write(s_, http::make_chunk(asio::buffer(line_)), asio::use_awaitable);
    }
    task<void> read_until_gone() override {
        // Straight on the socket, so the writes' timeout stays the writes' own.
        char scratch[512];
        for (;;) {
            error_code ec;
            co_await s_.socket().async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }
    void cancel_reads() override {
        error_code ec;
        s_.socket().cancel(ec);
    }

private:
    beast::tcp_stream &s_;
    std::string line_;
};

// One text message per object, for dashboards in a browser.
class WsSink final : public FeedSink {
public:
    explicit WsSink(beast::tcp_stream &s) : ws_(s) {}
    task<void> open(http::request<http::string_body> &req) override {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.text(true);
        ws_.read_message_max(64 * 1024);
        std::string origin(req[http::field::origin]);
        if (!origin.empty() && loopback_origin(origin))
            ws_.set_option(websocket::stream_base::decorator([origin](websocket::response_type &res) {
                res.set(http::field::access_control_allow_origin, origin);
                res.set(http::field::vary, "Origin");
            }));
        co_await ws_.async_accept(req, asio::use_awaitable);
    }
    task<void> send(const std::string &text) override { co_await ws_.async_write(asio::buffer(text), asio::use_awaitable); }
    task<void> read_until_gone() override {
        beast::flat_buffer in;
        for (;;) {
            error_code ec;
            co_await ws_.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            in.consume(in.size());
            if (in.capacity() > 64 * 1024) in.shrink_to_fit();
        }
    }
    void cancel_reads() override {
        error_code ec;
        beast::get_lowest_layer(ws_).socket().cancel(ec);
    }

private:
    websocket::stream<beast::tcp_stream &> ws_;
};

}  // namespace

class Controller : public std::enable_shared_from_this<Controller> {
public:
    Controller(Engine &e, tcp::acceptor acc, std::string secret) : e_(e), acc_(std::move(acc)), secret_(std::move(secret)) {}
    void start() { asio::co_spawn(acc_.get_executor(), accept_loop(shared_from_this()), asio::detached); }
    void stop() {
        stopped_ = true;
        asio::post(acc_.get_executor(), [self = shared_from_this()] {
            error_code ec;
            self->acc_.close(ec);
        });
    }
    const std::string &secret() const { return secret_; }
    std::uint16_t port() const { return port_; }
    std::uint16_t port_ = 0;

private:
    static task<void> accept_loop(std::shared_ptr<Controller> self) {
        auto &io = static_cast<asio::io_context &>(self->acc_.get_executor().context());
        for (;;) {
            error_code ec;
            tcp::socket s = co_await self->acc_.async_accept(asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !self->acc_.is_open()) co_return;
            if (ec) continue;
            auto ex = s.get_executor();
            asio::co_spawn(ex, self->session(self, std::move(s)), asio::detached);
        }
    }

    task<void> session(std::shared_ptr<Controller> self, tcp::socket sock) {
        no_inherit(sock);
        beast::tcp_stream stream(std::move(sock));
        beast::flat_buffer buffer;
        try {
            for (;;) {
                http::request_parser<http::string_body> parser;
                parser.header_limit(kMaxHead);
                parser.body_limit(kMaxBody);
                stream.expires_after(std::chrono::seconds(60));
                error_code ec;
                co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                if (ec == http::error::body_limit || ec == http::error::header_limit) {
                    co_await refuse_oversize(stream, parser.get(), ec == http::error::body_limit);
                    co_return;
                }
                if (ec) break;
                auto req = parser.release();
                stream.expires_never();
                bool keep = co_await handle(stream, req);
                if (!keep || stopped_) break;
                if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
            }
        } catch (const std::exception &) {
        }
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    static constexpr std::size_t kMaxHead = 16 * 1024;
    static constexpr std::uint64_t kMaxBody = 64u << 20;

    // 413 or 431, then the connection ends. What the client still sends is read and dropped for a
    // short while: closing with unread data would reset the connection and lose the answer.
    task<void> refuse_oversize(beast::tcp_stream &stream, const http::request<http::string_body> &head, bool body) {
        Response res = body ? message(head, http::status::payload_too_large, "Request Entity Too Large")
                            : message(head, http::status::request_header_fields_too_large,
                                      "Request Header Fields Too Large");
        res.keep_alive(false);
        error_code ec;
        stream.expires_after(std::chrono::seconds(10));
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(std::chrono::seconds(2));
        char scratch[16 * 1024];
        for (std::uint64_t drained = 0; drained < kMaxBody;) {
            std::size_t n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            drained += n;
        }
    }

    // Returns whether the connection stays open.
    task<bool> handle(beast::tcp_stream &stream, http::request<http::string_body> &req) {
        std::string target(req.target());
        auto qpos = target.find('?');
        std::string path = target.substr(0, qpos);
        auto query = parse_query(qpos == std::string::npos ? "" : std::string_view(target).substr(qpos + 1));

        // Web pages must not drive the core: loopback Host only, no foreign Origin.
        auto sv = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
        if (!loopback_host(sv(req[http::field::host]))) {
            Response r_ = message(req, http::status::forbidden, "Forbidden");
            co_return co_await write_res(stream, r_);
        }
        auto origin = sv(req[http::field::origin]);
        if (!origin.empty() && !loopback_origin(origin)) {
            Response r_ = message(req, http::status::forbidden, "Forbidden");
            co_return co_await write_res(stream, r_);
        }
        if (req.method() == http::verb::options) {
            Response res{http::status::no_content, req.version()};
            if (!origin.empty()) {
                allow_origin(req, res);
                res.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE");
                res.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
                res.set(http::field::access_control_max_age, "600");
            }
            res.keep_alive(req.keep_alive());
            {
                Response r_ = std::move(res);
                co_return co_await write_res(stream, r_);
            }
        }
        auto auth = sv(req[http::field::authorization]);
        std::string_view given;
        if (auth.substr(0, 7) == "Bearer ") given = auth.substr(7);
        else if (query.count("token")) given = query["token"];
        if (!secret_matches(given, secret_)) {
            Response r_ = message(req, http::status::unauthorized, "Unauthorized");
            co_return co_await write_res(stream, r_);
        }

        auto method = req.method();
        auto body_json = [&]() -> std::optional<json> {
            try {
                return json::parse(req.body().empty() ? std::string("{}") : req.body());
            } catch (const std::exception &) {
                return std::nullopt;
            }
        };
        auto bad = [&](const std::string &m) { return message(req, http::status::bad_request, m); };

        if (path == "/" && method == http::verb::get) {
            json j;
            j["hello"] = std::string("clash");
            {
                Response r_ = reply(req, http::status::ok, j);
                co_return co_await write_res(stream, r_);
            }
        }
        if (path == "/version" && method == http::verb::get) {
            json j;
            j["version"] = std::string("pellowmere-0.1.0");
            j["premium"] = true;
            {
                Response r_ = reply(req, http::status::ok, j);
                co_return co_await write_res(stream, r_);
            }
        }
        if (path == "/configs") {
            if (method == http::verb::get) {
                Response r_ = reply(req, http::status::ok, e_.configs());
                co_return co_await write_res(stream, r_);
            }
            auto body = body_json();
            if (!body || !body->is_object()) {
                Response r_ = bad("Body invalid");
                co_return co_await write_res(stream, r_);
            }
            if (method == http::verb::patch) {
                std::string error;
                try {
                    e_.patch(*body);
                } catch (const ConfigError &err) {
                    error = err.what();
                }
                {
                    Response r_ = error.empty() ? no_content(req) : bad(error);
                    co_return co_await write_res(stream, r_);
                }
            }
            if (method == http::verb::put) {
                bool force = query["force"] == "true";
                std::optional<std::string> error;
                // A dashboard may send a whole profile: the request text, its JSON and the YAML
                // each go as soon as the next step has what it needs.
                std::string().swap(req.body());
                std::string payload;
                if (auto it = body->find("payload"); it != body->end() && it->is_string())
                    payload = std::move(it->get_ref<std::string &>());
                else if (it != body->end() && !it->is_null())
                    error = "Body invalid";
                std::string file;
                if (auto it = body->find("path"); it != body->end() && it->is_string()) file = it->get<std::string>();
                else if (it != body->end() && !it->is_null()) error = "Body invalid";
                body.reset();
                try {
                    std::shared_ptr<Profile> p;
                    if (error) {
                    } else if (!payload.empty()) {
                        p = e_.read_profile_text(payload);
                        std::string().swap(payload);
                    } else {
                        if (file.empty()) file = e_.profile_path();
                        if (!u8path(file).is_absolute())
                            throw ConfigError("path is not a absolute path");
                        file = path_in_home(e_.home(), file);
                        p = e_.read_profile(file);
                        e_.set_profile_path(file);
                    }
                    if (p) e_.apply(p, force);
                } catch (const ConfigError &err) {
                    error = err.what();
                } catch (const nlohmann::json::exception &) {
                    error = "Body invalid";
                }
                give_back_memory();
                {
                    Response r_ = error ? bad(*error) : no_content(req);
                    co_return co_await write_res(stream, r_);
                }
            }
        }
        if (path == "/proxies" && method == http::verb::get) {
            Response r_ = reply(req, http::status::ok, e_.proxies());
            co_return co_await write_res(stream, r_);
        }
        if (path.rfind("/proxies/", 0) == 0) {
            std::string rest = path.substr(9);
            bool delay = rest.size() > 6 && rest.compare(rest.size() - 6, 6, "/delay") == 0;
            if (delay) rest.resize(rest.size() - 6);
            std::string name = path_decode(rest);
            if (delay && method == http::verb::get) {
                int timeout = 0;
                try {
                    std::size_t used = 0;
                    timeout = std::stoi(query["timeout"], &used);
                    if (used != query["timeout"].size() || timeout > 32767) timeout = 0;
                } catch (const std::exception &) {
                    timeout = 0;
                }
                if (timeout <= 0) {
                    Response r_ = bad("Body invalid");
                    co_return co_await write_res(stream, r_);
                }
                auto ex = co_await asio::this_coro::executor;
                auto ev = std::make_shared<Event>(ex);
                bool found = e_.test_delay(name, query["url"], timeout, [ev, ex](int d) {
                    asio::post(ex, [ev, d] {
                        ev->set = true;
                        ev->value = d;
                        ev->timer.cancel();
                    });
                });
                if (!found) {
                    Response r_ = message(req, http::status::not_found, "Resource not found");
                    co_return co_await write_res(stream, r_);
                }
                if (!ev->set) {
                    error_code ec;
                    co_await ev->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
                if (ev->value < 0) {
                    Response r_ =
                        message(req, http::status::service_unavailable, "An error occurred in the delay test");
                    co_return co_await write_res(stream, r_);
                }
                json j;
                j["delay"] = ev->value;
                {
                    Response r_ = reply(req, http::status::ok, j);
                    co_return co_await write_res(stream, r_);
                }
            }
            if (!delay && method == http::verb::get) {
                auto p = e_.proxy(name);
                if (!p) {
                    Response r_ = message(req, http::status::not_found, "Resource not found");
                    co_return co_await write_res(stream, r_);
                }
                {
                    Response r_ = reply(req, http::status::ok, *p);
                    co_return co_await write_res(stream, r_);
                }
            }
            if (!delay && method == http::verb::put) {
                auto body = body_json();
                if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
                    Response r_ = bad("Body invalid");
                    co_return co_await write_res(stream, r_);
                }
                auto r = e_.select(name, (*body)["name"].get<std::string>());
                Response res = r == Engine::SelectResult::Ok ? no_content(req)
                               : r == Engine::SelectResult::NoGroup
                                   ? message(req, http::status::not_found, "Resource not found")
                               : r == Engine::SelectResult::NotSelector ? bad("Must be a Selector")
                                                                        : bad("Selector update error: proxy not exist");
                {
                    Response r_ = std::move(res);
                    co_return co_await write_res(stream, r_);
                }
            }
        }
        if (path == "/dns/query" && method == http::verb::get) {
            auto d = co_await dns_query_reply(e_, query);
            Response r_ = reply(req, static_cast<http::status>(d.status), d.body);
            co_return co_await write_res(stream, r_);
        }
        if (path == "/rules" && method == http::verb::get) {
            Response r_ = reply(req, http::status::ok, e_.rules());
            co_return co_await write_res(stream, r_);
        }
        if (path == "/connections" && method == http::verb::get && websocket::is_upgrade(req)) {
            long every = 1000;
            if (query.count("interval")) {
                char *end = nullptr;
                every = std::strtol(query["interval"].c_str(), &end, 10);
                if (end == query["interval"].c_str() || *end || every < 100 || every > 3600000) {
                    Response r_ = bad("Body invalid");
                    co_return co_await write_res(stream, r_);
                }
            }
            co_await serve_feed(stream, req, FeedKind::Connections, LogLevel::Info, every);
            co_return false;
        }
        if (path == "/connections" && method == http::verb::get) {
            Response r_ = reply(req, http::status::ok, e_.connections());
            co_return co_await write_res(stream, r_);
        }
        if (path == "/connections" && method == http::verb::delete_) {
            e_.close_all_connections();
            {
                Response r_ = no_content(req);
                co_return co_await write_res(stream, r_);
            }
        }
        if (path.rfind("/connections/", 0) == 0 && method == http::verb::delete_) {
            e_.close_connection(path_decode(path.substr(13)));
            {
                Response r_ = no_content(req);
                co_return co_await write_res(stream, r_);
            }
        }
        if (path == "/traffic" && method == http::verb::get) {
            co_await serve_feed(stream, req, FeedKind::Traffic, LogLevel::Info, 1000);
            co_return false;
        }
        if (path == "/logs" && method == http::verb::get) {
            std::string level = query.count("level") ? query["level"] : "info";
            if (level != "debug" && level != "info" && level != "warning" && level != "error" && level != "silent") {
                Response r_ = bad("Body invalid");
                co_return co_await write_res(stream, r_);
            }
            LogLevel at = log_level_from(level);
            co_await serve_feed(stream, req, FeedKind::Logs, at, 0);
            co_return false;
        }
        {
            Response r_ = message(req, http::status::not_found, "Resource not found");
            co_return co_await write_res(stream, r_);
        }
    }

    // Responses are built into a named variable first: GCC 12 mishandles class prvalues passed
    // straight into a coroutine call.
    static task<bool> write_res(beast::tcp_stream &stream, Response &res) {
        bool keep = res.keep_alive();
        co_await http::async_write(stream, res, asio::use_awaitable);
        co_return keep;
    }

    enum class FeedKind { Traffic, Logs, Connections };

    // Serves a live feed over a chunked response or, when the client asks to upgrade, WebSocket
    // messages. A reader runs beside the writer so a client that leaves is noticed at once rather than
    // at the next write, which for a quiet log could be never.
    task<void> serve_feed(beast::tcp_stream &stream, http::request<http::string_body> &req, FeedKind kind, LogLevel level,
                          long every_ms) {
        auto ex = co_await asio::this_coro::executor;
        auto feed = std::make_shared<Feed>(ex);
        std::unique_ptr<FeedSink> sink;
        if (websocket::is_upgrade(req)) sink = std::make_unique<WsSink>(stream);
        else sink = std::make_unique<ChunkedSink>(stream);

        int sub = 0;
        if (kind == FeedKind::Logs) {
            sub = logger().subscribe([feed, ex, level](LogLevel l, const std::string &msg) {
                if (l < level || level == LogLevel::Silent) return;
                std::string line = json_text(json{{"type", std::string(log_level_name(l))}, {"payload", msg}});
                asio::post(ex, [feed, line = std::move(line)]() mutable {
                    if (feed->lines.size() < 1024) feed->lines.push_back(std::move(line));  // a slow reader drops lines
                    feed->wake.cancel();
                });
            });
        }
        struct Unsub {
            int id;
            ~Unsub() {
                if (id) logger().unsubscribe(id);
            }
        } unsub{sub};
        // Subscribed first: a line logged once the client has the headers reaches it.
        co_await sink->open(req);

        // Each traffic line covers exactly the bytes since the one before: sampling the engine's
        // per-second rate on a second clock would now and then count a second twice or skip one.
        std::uint64_t up = e_.total_up(), down = e_.total_down();
        feed->reading = true;
        asio::co_spawn(ex, watch_peer(sink.get(), feed), asio::detached);
        try {
            while (!stopped_ && !feed->gone) {
                std::string text;
                if (kind == FeedKind::Logs) {
                    if (feed->lines.empty()) {
                        co_await feed->sleep(5000);
                        continue;
                    }
                    text = std::move(feed->lines.front());
                    feed->lines.pop_front();
                } else {
                    co_await feed->sleep(every_ms);
                    if (stopped_ || feed->gone) break;
                    if (kind == FeedKind::Traffic) {
                        const std::uint64_t now_up = e_.total_up(), now_down = e_.total_down();
                        text = json_text(json{{"up", now_up - up}, {"down", now_down - down}});
                        up = now_up;
                        down = now_down;
                    } else {
                        text = json_text(e_.connections());
                    }
                }
                co_await sink->send(text);
            }
        } catch (const std::exception &) {
        }
        sink->cancel_reads();
        while (feed->reading) {
            feed->reader_done.expires_after(std::chrono::seconds(5));
            error_code ec;
            co_await feed->reader_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    static task<void> watch_peer(FeedSink *sink, std::shared_ptr<Feed> feed) {
        co_await sink->read_until_gone();
        feed->gone = true;
        feed->reading = false;
        feed->wake.cancel();
        feed->reader_done.cancel();
    }

    Engine &e_;
    tcp::acceptor acc_;
    std::string secret_;
    std::atomic<bool> stopped_{false};
};

std::string Engine::start_controller(const std::string &host, std::uint16_t port, std::string secret) {
    error_code ec;
    auto addr = net::make_address(host.empty() || host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec || !addr.is_loopback()) return "the controller listens on loopback addresses only";
    if (secret.empty()) {
        unsigned char b[16];
        RAND_bytes(b, sizeof b);
        static const char hex[] = "0123456789abcdef";
        for (auto c : b) secret += hex[c >> 4], secret += hex[c & 15];
    }
    stop_controller();
    tcp::acceptor acc(asio::make_strand(io_));
    tcp::endpoint ep(addr, port);
    acc.open(ep.protocol(), ec);
    if (!ec) no_inherit(acc);
    if (!ec) exclusive_listen_port(acc, ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "controller: cannot listen on " + addr.to_string() + ":" + std::to_string(port) + ": " + ec.message();
    auto bound = acc.local_endpoint(ec).port();
    auto c = std::make_shared<Controller>(*this, std::move(acc), std::move(secret));
    c->port_ = bound;
    c->start();
    {
        std::lock_guard lk(mu_);
        controller_ = c;
    }
    log_info("controller listening at " + addr.to_string() + ":" + std::to_string(bound));
    return {};
}

void Engine::stop_controller() {
    std::shared_ptr<Controller> c;
    {
        std::lock_guard lk(mu_);
        c.swap(controller_);
    }
    if (c) c->stop();
}

std::string Engine::controller_secret() const {
    std::lock_guard lk(mu_);
    return controller_ ? controller_->secret() : std::string();
}

std::uint16_t Engine::controller_port() const {
    std::lock_guard lk(mu_);
    return controller_ ? controller_->port() : 0;
}

}  // namespace clash
