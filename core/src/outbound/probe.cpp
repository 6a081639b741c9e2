// The latency probe and small GETs through an outbound (rule providers), over http or https.
#include "outbound/probe.hpp"

#include "inbound/handshake.hpp"
#include "net/ip_literal.hpp"
#include "net/util.hpp"
#include "outbound/deadline.hpp"
#include "outbound/direct.hpp"
#include "proto/tls.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

namespace clash {
namespace {

// One TLS client per host the core fetches from, so repeated probes resume their sessions.
task<StreamPtr> https_connect(StreamPtr s, const std::string &host) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<proto::TlsClient>> clients;
    std::shared_ptr<proto::TlsClient> c;
    {
        std::lock_guard lk(mu);
        // Probe URLs are few; this bounds a profile that keeps changing them.
        if (clients.size() >= 256 && !clients.count(host)) clients.clear();
        auto &slot = clients[host];
        if (!slot) {
            proto::TlsOptions o;
            o.server_name = host;
            slot = std::make_shared<proto::TlsClient>(o);
        }
        c = slot;
    }
    co_return co_await c->connect(std::move(s));
}

struct ProbeTarget {
    bool https = false;
    std::string host, path;
    std::uint16_t port = 0;
    StatusSet expected;
};

std::optional<ProbeTarget> parse_url(std::string_view url) {
    ProbeTarget t;
    if (url.rfind("https://", 0) == 0) {
        t.https = true;
        url.remove_prefix(8);
    } else if (url.rfind("http://", 0) == 0) {
        url.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    auto slash = url.find_first_of("/?#");
    auto hp = inbound::split_host_port(url.substr(0, slash), t.https ? 443 : 80);
    if (!hp) return std::nullopt;
    t.host = hp->host;
    t.port = hp->port;
    t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (t.path[0] != '/') t.path.insert(0, "/");
    if (auto h = t.path.find('#'); h != std::string::npos) t.path.resize(h);
    return t;
}

struct ProbeState {
    std::mutex mu;
    bool done = false;
    Stream *stream = nullptr;  // the live stream, closed on timeout
    std::function<void(int)> cb;
    void finish(int v) {
        std::function<void(int)> f;
        {
            std::lock_guard lk(mu);
            if (done) return;
            done = true;
            f = std::move(cb);
            if (stream) stream->close();
        }
        f(v);
    }
};

task<void> run_probe(OutboundPtr via, ProbeTarget t, std::shared_ptr<DialContext> ctx, std::shared_ptr<ProbeState> st) {
    auto start = std::chrono::steady_clock::now();
    try {
        Metadata md;
        md.host = t.host;
        md.dst_port = t.port;
        boost::system::error_code ec;
        auto ip = net::make_address(t.host, ec);
        if (!ec) md.host.clear(), md.dst_ip = ip;
        auto s = co_await via->dial(md, *ctx);
        if (t.https) s = co_await https_connect(std::move(s), t.host);
        {
            std::lock_guard lk(st->mu);
            if (st->done) co_return;
            st->stream = s.get();
        }
        std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
        if ((t.https && t.port != 443) || (!t.https && t.port != 80)) host += ":" + std::to_string(t.port);
        std::string req =
            "GET " + t.path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: clash\r\nConnection: close\r\n\r\n";
        co_await s->write(asio::buffer(req));
        std::string buf;
        co_await read_http_head(*s, buf, inbound::kMaxHttpHead);
        {
            std::lock_guard lk(st->mu);
            st->stream = nullptr;
        }
        if (buf.rfind("HTTP/", 0) != 0) throw std::runtime_error("not an HTTP response");
        if (!t.expected.any()) {
            // "HTTP/1.1 204 No Content": the three digits after the first space.
            auto sp = buf.find(' ');
            auto code = sp == std::string::npos ? std::string_view{} : std::string_view(buf).substr(sp + 1, 3);
            const bool digits = code.size() == 3 && std::all_of(code.begin(), code.end(),
                                                                [](unsigned char ch) { return std::isdigit(ch); });
            if (!digits || !t.expected.accepts(std::stoi(std::string(code))))
                throw std::runtime_error("unexpected status");
        }
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        st->finish(static_cast<int>(std::max<long long>(ms, 1)));
    } catch (...) {
        {
            std::lock_guard lk(st->mu);
            st->stream = nullptr;
        }
        st->finish(kProbeFailed);
    }
}

}  // namespace

std::optional<StatusSet> StatusSet::parse(std::string_view text) {
    StatusSet s;
    auto trim = [](std::string_view v) {
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        return v;
    };
    text = trim(text);
    if (text.empty() || text == "*") return s;
    auto number = [](std::string_view v) -> std::optional<int> {
        if (v.size() != 3 || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        return (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
    };
    while (!text.empty()) {
        auto slash = text.find('/');
        auto part = trim(text.substr(0, slash));
        text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
        auto dash = part.find('-');
        auto lo = number(trim(part.substr(0, dash)));
        auto hi = dash == std::string_view::npos ? lo : number(trim(part.substr(dash + 1)));
        if (!lo || !hi || *lo > *hi) return std::nullopt;
        s.ranges_.emplace_back(*lo, *hi);
        if (slash != std::string_view::npos && text.empty()) return std::nullopt;
    }
    return s;
}

bool StatusSet::accepts(int status) const {
    if (ranges_.empty()) return true;
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](auto &r) { return r.first <= status && status <= r.second; });
}

task<std::string> http_get(OutboundPtr via, std::string url, DialContext &ctx, std::size_t limit) {
    auto t = parse_url(url);
    if (!t) throw std::runtime_error("bad url " + url);
    Metadata md;
    md.host = t->host;
    md.dst_port = t->port;
    auto s = co_await via->dial(md, ctx);
    auto raw = s.get();
    Deadline dl(s->executor(), std::chrono::seconds(60), [raw] { raw->close(); });
    if (t->https) s = co_await https_connect(std::move(s), t->host);
    // HTTP/1.0 so the body ends at EOF and is never chunked.
    std::string req = "GET " + t->path + " HTTP/1.0\r\nHost: " + t->host + "\r\nUser-Agent: clash\r\n\r\n";
    co_await s->write(asio::buffer(req));
    std::string buf;
    std::size_t head = co_await read_http_head(*s, buf, inbound::kMaxHttpHead);
    inbound::HttpHead h;
    if (inbound::parse_http_head(std::string_view(buf).substr(0, head), h) != inbound::Parse::Ok ||
        h.target.size() != 3 || h.target[0] != '2')
        throw std::runtime_error("GET " + url + ": " + buf.substr(0, std::min(buf.find('\r'), buf.size())));
    std::string body = buf.substr(head);
    // Content-Length when given (servers may keep the connection open anyway), else up to EOF.
    std::optional<std::size_t> length;
    if (auto *cl = h.header("Content-Length")) {
        try {
            length = static_cast<std::size_t>(std::stoull(*cl));
        } catch (const std::exception &) { throw std::runtime_error("GET " + url + ": bad Content-Length"); }
        if (*length > limit) throw std::runtime_error("GET " + url + ": body over the size limit");
    }
    char tmp[16384];
    while (!length || body.size() < *length) {
        std::size_t n = co_await s->read_some(asio::buffer(tmp));
        if (n == 0) {
            if (length) throw std::runtime_error("GET " + url + ": body cut short");
            break;
        }
        body.append(tmp, n);
        if (body.size() > limit) throw std::runtime_error("GET " + url + ": body over the size limit");
    }
    if (length) body.resize(*length);
    co_return body;
}

void probe_delay(OutboundPtr via, std::string url, int timeout_ms, std::shared_ptr<DialContext> ctx,
                 std::function<void(int)> done, StatusSet expected) {
    auto t = parse_url(url);
    if (t) t->expected = std::move(expected);
    auto st = std::make_shared<ProbeState>();
    st->cb = std::move(done);
    if (!t || !via || timeout_ms <= 0) {
        asio::post(ctx->executor, [st] { st->finish(kProbeFailed); });
        return;
    }
    // Timer, dial and I/O share one strand, so the timeout can close the stream safely.
    auto local = std::make_shared<DialContext>(*ctx);
    local->executor = asio::make_strand(ctx->executor);
    local->connect = [ex = local->executor, v6 = local->ipv6](const std::string &h, std::uint16_t p) {
        return direct_connect(ex, h, p, v6);
    };
    auto timer = std::make_shared<asio::steady_timer>(local->executor, std::chrono::milliseconds(timeout_ms));
    timer->async_wait([st, timer](error_code ec) {
        if (!ec) st->finish(kProbeTimedOut);
    });
    asio::co_spawn(local->executor, run_probe(std::move(via), *t, local, st),
                   [st, timer](std::exception_ptr) { timer->cancel(); });
}

}  // namespace clash
