// The Clash-compatible REST controller (loopback only, bearer secret, no cross-site callers).
#include "engine/controller_api.hpp"
#include "engine/controller_dns.hpp"
#include "engine/engine.hpp"
#include "engine/json_text.hpp"
#include "net/util.hpp"
#include "net/ip_literal.hpp"
#include "net/upath.hpp"
#include "outbound/probe.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <deque>
#include <set>
#include <fstream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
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
        out[percent_decode(part.substr(0, eq))] =
            eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1));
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

// Resident memory of this process in bytes, as /memory reports it (0 where unknown).
std::uint64_t memory_in_use() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS pmc{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return pmc.WorkingSetSize;
    return 0;
#else
    std::ifstream in("/proc/self/statm");
    std::uint64_t total = 0, resident = 0;
    if (!(in >> total >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
#endif
}

bool secret_matches(std::string_view given, const std::string &secret) {
    return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

using api::Call;
using api::FeedKind;
using api::FeedSpec;
using api::Reply;
using api::Request;
using api::Response;

// A page on a loopback origin (a local dashboard) may read every answer, feeds included; other
// origins are refused before any answer is built.
template <class Fields>
void allow_origin(const http::request<http::string_body> &req, Fields &res) {
    auto o = req[http::field::origin];
    if (o.empty() || !loopback_origin(std::string_view(o.data(), o.size()))) return;
    res.set(http::field::access_control_allow_origin, o);
    res.set(http::field::vary, "Origin");
}

Response json_response(const Request &req, http::status st, const json &body) {
    Response res{st, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = json_text(body);
    allow_origin(req, res);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

Response empty_response(const Request &req) {
    Response res{http::status::no_content, req.version()};
    allow_origin(req, res);
    res.keep_alive(req.keep_alive());
    return res;
}

Response message_response(const Request &req, http::status st, const std::string &msg) {
    return json_response(req, st, json{{"message", msg}});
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
    task<void> send(const std::string &text) override {
        co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
    }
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

namespace api {

Reply json_reply(const Request &req, http::status st, const json &body) { return Reply{json_response(req, st, body)}; }
Reply message(const Request &req, http::status st, const std::string &msg) {
    return Reply{message_response(req, st, msg)};
}
Reply no_content(const Request &req) { return Reply{empty_response(req)}; }

}  // namespace api

namespace {

using api::json_reply;
using api::message;
using api::no_content;

Reply bad(const Call &c, const std::string &msg = "Body invalid") {
    return message(c.req, http::status::bad_request, msg);
}
Reply not_found(const Call &c) { return message(c.req, http::status::not_found, "Resource not found"); }
Reply ok(const Call &c, const json &body) { return json_reply(c.req, http::status::ok, body); }

std::optional<json> body_json(const Request &req) {
    try {
        return json::parse(req.body().empty() ? std::string("{}") : req.body());
    } catch (const std::exception &) { return std::nullopt; }
}

task<Reply> hello(Engine &, Call &c) { co_return ok(c, json{{"hello", "clash"}}); }

task<Reply> version(Engine &, Call &c) { co_return ok(c, json{{"version", "pellowmere-0.1.0"}, {"premium", true}}); }

task<Reply> get_configs(Engine &e, Call &c) { co_return ok(c, e.configs()); }

task<Reply> patch_configs(Engine &e, Call &c) {
    auto body = body_json(c.req);
    if (!body || !body->is_object()) co_return bad(c);
    std::string error;
    try {
        e.patch(*body);
    } catch (const ConfigError &err) { error = err.what(); }
    co_return error.empty() ? no_content(c.req) : bad(c, error);
}

task<Reply> put_configs(Engine &e, Call &c) {
    auto body = body_json(c.req);
    if (!body || !body->is_object()) co_return bad(c);
    bool force = c.query["force"] == "true";
    std::optional<std::string> error;
    // A dashboard may send a whole profile: the request text, its JSON and the YAML each go as
    // soon as the next step has what it needs.
    std::string().swap(c.req.body());
    std::string payload;
    if (auto it = body->find("payload"); it != body->end() && it->is_string())
        payload = std::move(it->get_ref<std::string &>());
    else if (it != body->end() && !it->is_null()) error = "Body invalid";
    std::string file;
    if (auto it = body->find("path"); it != body->end() && it->is_string()) file = it->get<std::string>();
    else if (it != body->end() && !it->is_null()) error = "Body invalid";
    body.reset();
    try {
        std::shared_ptr<Profile> p;
        if (error) {
        } else if (!payload.empty()) {
            p = e.read_profile_text(payload);
            std::string().swap(payload);
        } else {
            if (file.empty()) file = e.profile_path();
            if (!u8path(file).is_absolute()) throw ConfigError("path is not a absolute path");
            file = path_in_home(e.home(), file);
            p = e.read_profile(file);
            e.set_profile_path(file);
        }
        if (p) e.apply(p, force);
    } catch (const ConfigError &err) { error = err.what(); } catch (const nlohmann::json::exception &) {
        error = "Body invalid";
    }
    give_back_memory();
    co_return error ? bad(c, *error) : no_content(c.req);
}

task<Reply> get_proxies(Engine &e, Call &c) { co_return ok(c, e.proxies()); }

task<Reply> get_proxy(Engine &e, Call &c) {
    auto p = e.proxy(c.param);
    if (!p) co_return not_found(c);
    co_return ok(c, *p);
}

task<Reply> select_proxy(Engine &e, Call &c) {
    auto body = body_json(c.req);
    if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) co_return bad(c);
    switch (e.select(c.param, (*body)["name"].get<std::string>())) {
    case Engine::SelectResult::Ok: co_return no_content(c.req);
    case Engine::SelectResult::NoGroup: co_return not_found(c);
    case Engine::SelectResult::NotSelector: co_return bad(c, "Must be a Selector");
    case Engine::SelectResult::NoMember: break;
    }
    co_return bad(c, "Selector update error: proxy not exist");
}

// A timeout in ms within (0, limit]; 0 when missing or malformed.
long parse_timeout(const std::string &text, long limit) {
    try {
        std::size_t used = 0;
        long v = std::stol(text, &used);
        return used == text.size() && v > 0 && v <= limit ? v : 0;
    } catch (const std::exception &) { return 0; }
}

// A test that ran out of its timeout is told apart from one that failed.
Reply delay_failed(const Call &c, bool timed_out) {
    if (timed_out) return message(c.req, http::status::gateway_timeout, "Timeout");
    return message(c.req, http::status::service_unavailable, "An error occurred in the delay test");
}

task<Reply> proxy_delay(Engine &e, Call &c) {
    int timeout = static_cast<int>(parse_timeout(c.query["timeout"], 32767));
    auto expected = StatusSet::parse(c.query["expected"]);
    if (timeout <= 0 || c.query["url"].empty() || !expected) co_return bad(c);
    auto ex = co_await asio::this_coro::executor;
    auto ev = std::make_shared<Event>(ex);
    bool found = e.test_delay(
        c.param, c.query["url"], timeout,
        [ev, ex](int d) {
            asio::post(ex, [ev, d] {
                ev->set = true;
                ev->value = d;
                ev->timer.cancel();
            });
        },
        *expected);
    if (!found) co_return not_found(c);
    if (!ev->set) {
        error_code ec;
        co_await ev->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ev->value > 0) co_return ok(c, json{{"delay", ev->value}});
    co_return delay_failed(c, ev->value == kProbeTimedOut);
}

// Tests each of `names` at once; the delays in the same order, kProbeFailed / kProbeTimedOut
// for a failure.
task<std::vector<int>> delays_of(Engine &e, const std::vector<std::string> &names, const std::string &url, int timeout,
                                 StatusSet expected = {}) {
    struct Pending {
        explicit Pending(asio::any_io_executor ex, std::size_t n)
            : timer(ex, asio::steady_timer::time_point::max()), got(n, kProbeFailed), left(n) {}
        asio::steady_timer timer;
        std::vector<int> got;
        std::size_t left;
    };
    auto ex = co_await asio::this_coro::executor;
    auto p = std::make_shared<Pending>(ex, names.size());
    auto arrived = [p](std::size_t i, int d) {
        p->got[i] = d;
        if (--p->left == 0) p->timer.cancel();
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        bool found = e.test_delay(
            names[i], url, timeout, [ex, arrived, i](int d) { asio::post(ex, [arrived, i, d] { arrived(i, d); }); },
            expected);
        if (!found) asio::post(ex, [arrived, i] { arrived(i, kProbeFailed); });
    }
    if (p->left > 0) {
        error_code ec;
        co_await p->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return p->got;
}

std::vector<std::string> members_of(const json &group) {
    std::vector<std::string> out;
    if (auto it = group.find("all"); it != group.end() && it->is_array())
        for (auto &m : *it) out.push_back(m.get<std::string>());
    return out;
}

// Tests every member of a group; answers the delays of those that passed. Only when none passed
// is it a failure: a timeout when any member ran out of time, else an error.
task<Reply> group_delay(Engine &e, Call &c) {
    auto g = e.proxy(c.param);
    if (!g || !g->contains("all")) co_return not_found(c);
    int timeout = static_cast<int>(parse_timeout(c.query["timeout"], 2147483647L));
    auto expected = StatusSet::parse(c.query["expected"]);
    if (timeout <= 0 || c.query["url"].empty() || !expected) co_return bad(c);
    const auto names = members_of(*g);
    auto got = co_await delays_of(e, names, c.query["url"], timeout, *expected);
    json out = json::object();
    bool timed_out = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (got[i] > 0) out[names[i]] = got[i];
        timed_out = timed_out || got[i] == kProbeTimedOut;
    }
    if (out.empty() && !names.empty()) co_return delay_failed(c, timed_out);
    co_return ok(c, out);
}

// A proxy provider as the controller serves it.
struct ProxyProvider {
    std::string name, vehicle, test_url;
    std::vector<std::string> members;
    std::optional<std::chrono::system_clock::time_point> updated_at;
};

constexpr const char *kDefaultTestUrl = "https://www.gstatic.com/generate_204";

// Every proxy provider, "default" first. Clash always lists "default": the profile's own proxies
// and groups, what GLOBAL offers less what other providers hold; its checks use the first group
// test URL among them.
std::vector<ProxyProvider> proxy_providers(Engine &e) {
    std::vector<ProxyProvider> out(1);
    for (auto &pp : e.proxy_providers()) out.push_back({pp.name, pp.vehicle, "", pp.proxies, pp.updated_at});

    std::set<std::string> elsewhere;
    for (std::size_t i = 1; i < out.size(); ++i) elsewhere.insert(out[i].members.begin(), out[i].members.end());
    auto &def = out.front();
    def.name = "default";
    def.vehicle = "Compatible";
    if (auto global = e.proxy("GLOBAL"))
        for (auto &m : members_of(*global))
            if (!elsewhere.count(m)) def.members.push_back(m);
    for (const auto &m : def.members) {
        auto p = e.proxy(m);
        if (def.test_url.empty() && p && p->contains("testUrl")) def.test_url = (*p)["testUrl"].get<std::string>();
    }
    for (auto &p : out)
        if (p.test_url.empty()) p.test_url = kDefaultTestUrl;
    return out;
}

std::optional<ProxyProvider> proxy_provider(Engine &e, const std::string &name) {
    for (auto &p : proxy_providers(e))
        if (p.name == name) return std::move(p);
    return std::nullopt;
}

json provider_json(Engine &e, const ProxyProvider &p) {
    json proxies = json::array();
    for (const auto &m : p.members)
        if (auto j = e.proxy(m)) proxies.push_back(std::move(*j));
    json j{
        {"name", p.name}, {"type", "Proxy"}, {"vehicleType", p.vehicle}, {"testUrl", p.test_url}, {"proxies", proxies}};
    if (p.updated_at) j["updatedAt"] = iso_time(*p.updated_at);
    return j;
}

task<Reply> get_proxy_providers(Engine &e, Call &c) {
    json all = json::object();
    for (const auto &p : proxy_providers(e)) all[p.name] = provider_json(e, p);
    co_return ok(c, json{{"providers", all}});
}

task<Reply> get_proxy_provider(Engine &e, Call &c) {
    auto p = proxy_provider(e, c.param);
    if (!p) co_return not_found(c);
    co_return ok(c, provider_json(e, *p));
}

// Waits for `start(done)` to report ""/an error on an engine thread: 204, or 503 with the error.
template <class Start>
task<Reply> refresh_reply(Call &c, Start start) {
    auto ex = co_await asio::this_coro::executor;
    struct Done {
        explicit Done(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        bool set = false;
        std::string error;
    };
    auto done = std::make_shared<Done>(ex);
    bool found = start([ex, done](std::string error) {
        asio::post(ex, [done, error = std::move(error)]() mutable {
            done->set = true;
            done->error = std::move(error);
            done->timer.cancel();
        });
    });
    if (!found) co_return not_found(c);
    if (!done->set) {
        error_code ec;
        co_await done->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!done->error.empty()) co_return message(c.req, http::status::service_unavailable, done->error);
    co_return no_content(c.req);
}

// "default" is the profile's own proxies: nothing to fetch.
task<Reply> update_proxy_provider(Engine &e, Call &c) {
    if (c.param == "default") co_return no_content(c.req);
    co_return co_await refresh_reply(
        c, [&](std::function<void(std::string)> done) { return e.update_proxy_provider(c.param, std::move(done)); });
}

// Answers once every member was tested; the delays land in each one's history.
task<Reply> proxy_provider_healthcheck(Engine &e, Call &c) {
    auto p = proxy_provider(e, c.param);
    if (!p) co_return not_found(c);
    if (p->name != "default") {
        // The provider's own health-check url, this one where it has none.
        auto ex = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        auto finished = std::make_shared<bool>(false);
        const bool started = e.health_check_provider(p->name, p->test_url, 5000, [ex, timer, finished] {
            asio::post(ex, [timer, finished] {
                *finished = true;
                timer->cancel();
            });
        });
        if (started && !*finished) {
            error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return no_content(c.req);
    }
    std::vector<std::string> names;
    for (const auto &m : p->members)
        if (auto j = e.proxy(m); j && (*j)["type"] != "Reject") names.push_back(m);
    co_await delays_of(e, names, p->test_url, 5000);
    co_return no_content(c.req);
}

task<Reply> get_rule_providers(Engine &e, Call &c) { co_return ok(c, json{{"providers", e.rule_providers()}}); }

task<Reply> update_rule_provider(Engine &e, Call &c) {
    co_return co_await refresh_reply(
        c, [&](std::function<void(std::string)> done) { return e.update_rule_provider(c.param, std::move(done)); });
}

// Built and sent a slice at a time: a 100,000-rule list as one JSON value costs hundreds of MB.
task<Reply> get_rules(Engine &e, Call &c) {
    Reply r{json_response(c.req, http::status::ok, json::object())};
    r.res.body().clear();
    r.slices = e.rules_text(2000);
    co_return r;
}

task<Reply> get_connections(Engine &e, Call &c) {
    if (!websocket::is_upgrade(c.req)) co_return ok(c, e.connections());
    long every = 1000;
    if (c.query.count("interval")) {
        const auto &text = c.query["interval"];
        char *end = nullptr;
        every = std::strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || *end || every < 100 || every > 3600000) co_return bad(c);
    }
    Reply r;
    r.feed = FeedSpec{FeedKind::Connections, LogLevel::Info, every};
    co_return r;
}

task<Reply> close_connections(Engine &e, Call &c) {
    e.close_all_connections();
    co_return no_content(c.req);
}

task<Reply> close_connection(Engine &e, Call &c) {
    e.close_connection(c.param);
    co_return no_content(c.req);
}

task<Reply> traffic(Engine &, Call &) {
    Reply r;
    r.feed = FeedSpec{FeedKind::Traffic, LogLevel::Info, 1000};
    co_return r;
}

task<Reply> logs(Engine &, Call &c) {
    std::string level = c.query.count("level") ? c.query["level"] : "info";
    if (level != "debug" && level != "info" && level != "warning" && level != "error" && level != "silent")
        co_return bad(c);
    Reply r;
    r.feed = FeedSpec{FeedKind::Logs, log_level_from(level), 0};
    co_return r;
}

task<Reply> memory(Engine &, Call &) {
    Reply r;
    r.feed = FeedSpec{FeedKind::Memory, LogLevel::Info, 1000};
    co_return r;
}

struct Route {
    http::verb verb;
    std::string_view pattern;  // at most one ":name", which takes everything between the literal parts
    api::Handler handler;
};

// First match wins, so a longer pattern goes before the shorter one it ends like.
constexpr Route kRoutes[] = {
    {http::verb::get, "/", hello},
    {http::verb::get, "/version", version},
    {http::verb::get, "/configs", get_configs},
    {http::verb::patch, "/configs", patch_configs},
    {http::verb::put, "/configs", put_configs},
    {http::verb::get, "/proxies", get_proxies},
    {http::verb::get, "/proxies/:name/delay", proxy_delay},
    {http::verb::get, "/proxies/:name", get_proxy},
    {http::verb::put, "/proxies/:name", select_proxy},
    {http::verb::get, "/rules", get_rules},
    {http::verb::get, "/connections", get_connections},
    {http::verb::delete_, "/connections", close_connections},
    {http::verb::delete_, "/connections/:id", close_connection},
    {http::verb::get, "/traffic", traffic},
    {http::verb::get, "/logs", logs},
    {http::verb::get, "/memory", memory},
    {http::verb::get, "/group/:name/delay", group_delay},
    {http::verb::get, "/providers/proxies", get_proxy_providers},
    {http::verb::get, "/providers/proxies/:name/healthcheck", proxy_provider_healthcheck},
    {http::verb::get, "/providers/proxies/:name", get_proxy_provider},
    {http::verb::put, "/providers/proxies/:name", update_proxy_provider},
    {http::verb::get, "/providers/rules", get_rule_providers},
    {http::verb::put, "/providers/rules/:name", update_rule_provider},
    {http::verb::get, "/dns/query", dns_query_route},
};

// The decoded :name when `path` fits `pattern` ("" without one); a name may hold '/' (proxies named
// "HK/01" reach us unescaped from some clients).
std::optional<std::string> match(std::string_view pattern, std::string_view path) {
    auto colon = pattern.find(':');
    if (colon == std::string_view::npos) return pattern == path ? std::optional<std::string>("") : std::nullopt;
    auto prefix = pattern.substr(0, colon);
    auto slash = pattern.find('/', colon);
    auto suffix = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
    if (path.size() <= prefix.size() + suffix.size() || path.substr(0, prefix.size()) != prefix ||
        path.substr(path.size() - suffix.size()) != suffix)
        return std::nullopt;
    return path_decode(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

}  // namespace

class Controller : public std::enable_shared_from_this<Controller> {
public:
    Controller(Engine &e, tcp::acceptor acc, std::string secret)
        : e_(e), acc_(std::move(acc)), secret_(std::move(secret)) {}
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
            tcp::socket s =
                co_await self->acc_.async_accept(asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !self->acc_.is_open()) co_return;
            if (ec) continue;
            auto ex = s.get_executor();
            asio::co_spawn(ex, self->session(self, std::move(s)), asio::detached);
        }
    }

    // `self` lives in the coroutine frame: the controller outlives every session.
    task<void> session([[maybe_unused]] std::shared_ptr<Controller> self, tcp::socket sock) {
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
                co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                if (!ec && !parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                    // A refusal goes before the body is sent; otherwise the client need not wait
                    // (curl would for a second) to send it.
                    if (auto early = gate(parser.get(), query_of(parser.get()))) {
                        co_await refuse_and_close(stream, *early);
                        co_return;
                    }
                    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
                    co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
                }
                if (!ec && !parser.is_done())
                    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                if (ec == http::error::body_limit || ec == http::error::header_limit) {
                    Response res = ec == http::error::body_limit
                                       ? message_response(parser.get(), http::status::payload_too_large,
                                                          "Request Entity Too Large")
                                       : message_response(parser.get(), http::status::request_header_fields_too_large,
                                                          "Request Header Fields Too Large");
                    co_await refuse_and_close(stream, res);
                    co_return;
                }
                if (ec) break;
                auto req = parser.release();
                stream.expires_never();
                Reply r = co_await route(req);
                // The one place answers are written.
                bool keep = false;
                if (r.feed) co_await serve_feed(stream, req, *r.feed);
                else if (r.slices) keep = co_await write_slices(stream, r);
                else keep = co_await write_res(stream, r.res);
                if (!keep || stopped_) break;
                if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
            }
        } catch (const std::exception &) {}
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    static constexpr std::size_t kMaxHead = 16 * 1024;
    static constexpr std::uint64_t kMaxBody = 64u << 20;

    // Answers `res`, then the connection ends. What the client still sends is read and dropped for
    // a short while: closing with unread data would reset the connection and lose the answer.
    task<void> refuse_and_close(beast::tcp_stream &stream, Response &res) {
        res.keep_alive(false);
        error_code ec;
        stream.expires_after(std::chrono::seconds(10));
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(std::chrono::seconds(2));
        char scratch[16 * 1024];
        for (std::uint64_t drained = 0; drained < kMaxBody;) {
            std::size_t n =
                co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            drained += n;
        }
    }

    // What is answered before any route is looked at: web pages must not drive the core (loopback
    // Host only, no foreign Origin), a loopback page's preflight, and callers without the secret.
    std::optional<Response> gate(const Request &req, const std::map<std::string, std::string> &query) const {
        auto sv = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
        if (!loopback_host(sv(req[http::field::host])))
            return message_response(req, http::status::forbidden, "Forbidden");
        auto origin = sv(req[http::field::origin]);
        if (!origin.empty() && !loopback_origin(origin))
            return message_response(req, http::status::forbidden, "Forbidden");
        if (req.method() == http::verb::options) {
            Response res{http::status::no_content, req.version()};
            if (!origin.empty()) {
                allow_origin(req, res);
                res.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE");
                res.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
                res.set(http::field::access_control_max_age, "600");
            }
            res.keep_alive(req.keep_alive());
            return res;
        }
        auto auth = sv(req[http::field::authorization]);
        std::string_view given;
        if (auth.substr(0, 7) == "Bearer ") given = auth.substr(7);
        else if (auto it = query.find("token"); it != query.end()) given = it->second;
        if (!secret_matches(given, secret_)) return message_response(req, http::status::unauthorized, "Unauthorized");
        return std::nullopt;
    }

    static std::map<std::string, std::string> query_of(const Request &req) {
        std::string_view target(req.target().data(), req.target().size());
        auto qpos = target.find('?');
        return parse_query(qpos == std::string_view::npos ? "" : target.substr(qpos + 1));
    }

    task<Reply> route(Request &req) {
        Call call{req, query_of(req), {}};
        if (auto early = gate(req, call.query)) co_return Reply{std::move(*early)};
        std::string_view target(req.target().data(), req.target().size());
        auto path = target.substr(0, target.find('?'));
        for (const auto &row : kRoutes) {
            if (row.verb != req.method()) continue;
            auto param = match(row.pattern, path);
            if (!param) continue;
            call.param = std::move(*param);
            co_return co_await row.handler(e_, call);
        }
        co_return not_found(call);
    }

    // Responses are built into a named variable first: GCC 12 mishandles class prvalues passed
    // straight into a coroutine call.
    static task<bool> write_res(beast::tcp_stream &stream, Response &res) {
        bool keep = res.keep_alive();
        co_await http::async_write(stream, res, asio::use_awaitable);
        co_return keep;
    }

    // `r.res`'s head, then its body a slice per chunk; an HTTP/1.0 client, which cannot read
    // chunks, gets it whole.
    static task<bool> write_slices(beast::tcp_stream &stream, Reply &r) {
        if (r.res.version() < 11) {
            for (std::string s; !(s = r.slices()).empty();) r.res.body() += s;
            r.res.prepare_payload();
            co_return co_await write_res(stream, r.res);
        }
        bool keep = r.res.keep_alive();
        http::response<http::empty_body> head{std::move(r.res.base())};
        head.chunked(true);
        http::response_serializer<http::empty_body> sr{head};
        co_await http::async_write_header(stream, sr, asio::use_awaitable);
        for (std::string s; !(s = r.slices()).empty();)
            co_await asio::async_write(stream, http::make_chunk(asio::buffer(s)), asio::use_awaitable);
        co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
        co_return keep;
    }

    // Serves a live feed over a chunked response or, when the client asks to upgrade, WebSocket
    // messages. A reader runs beside the writer so a client that leaves is noticed at once rather than
    // at the next write, which for a quiet log could be never.
    task<void> serve_feed(beast::tcp_stream &stream, Request &req, const FeedSpec &spec) {
        const FeedKind kind = spec.kind;
        const LogLevel level = spec.level;
        const long every_ms = spec.every_ms;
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
        bool first = true;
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
                    // Memory reads at once: a dashboard shows its first figure without waiting.
                    if (kind != FeedKind::Memory || !first) co_await feed->sleep(every_ms);
                    first = false;
                    if (stopped_ || feed->gone) break;
                    if (kind == FeedKind::Memory) {
                        text = json_text(json{{"inuse", memory_in_use()}, {"oslimit", 0}});
                    } else if (kind == FeedKind::Traffic) {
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
        } catch (const std::exception &) {}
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
    if (ec)
        return "controller: cannot listen on " + addr.to_string() + ":" + std::to_string(port) + ": " + ec.message();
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
