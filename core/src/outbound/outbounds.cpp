// DIRECT, REJECT, http and socks5 outbounds, proxy groups, TLS client streams and the latency probe.
#include "outbound/outbounds.hpp"

#include "inbound/handshake.hpp"
#include "net/deadline.hpp"
#include "net/util.hpp"
#include "net/ip_literal.hpp"
#include "proto/trust_store.hpp"

#include <boost/asio/ssl.hpp>

#include <random>

namespace clash {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

class Direct final : public Outbound {
public:
    Direct() : Outbound("DIRECT") {}
    std::string_view type() const override { return "Direct"; }
    bool supports_udp() const override { return true; }
    task<StreamPtr> dial(const Metadata &md, DialContext &ctx) override {
        co_return co_await ctx.connect(md.target_host(), md.dst_port);
    }
};

class Reject final : public Outbound {
public:
    Reject() : Outbound("REJECT") {}
    std::string_view type() const override { return "Reject"; }
    task<StreamPtr> dial(const Metadata &, DialContext &) override {
        throw boost::system::system_error(asio::error::connection_refused, "rejected by rule");
        co_return nullptr;
    }
};

std::string str(const YAML::Node &n, const char *key, const std::string &def = {}) {
    auto v = n[key];
    return v && v.IsScalar() ? v.as<std::string>() : def;
}
bool boolean(const YAML::Node &n, const char *key, bool def = false) {
    auto v = n[key];
    if (!v) return def;
    try {
        return v.as<bool>();
    } catch (const YAML::Exception &) {
        throw ConfigError(std::string("'") + key + "' must be true or false");
    }
}

class HttpProxy final : public ProxyAdapter {
public:
    HttpProxy(std::string name, std::string server, std::uint16_t port, std::string user, std::string pass,
              bool tls, std::string sni, bool skip_verify)
        : ProxyAdapter(std::move(name), std::move(server), port), tls_(tls), skip_verify_(skip_verify),
          sni_(sni.empty() ? this->server() : std::move(sni)) {
        if (!user.empty() || !pass.empty()) auth_ = inbound::base64_encode(user + ":" + pass);
    }
    std::string_view type() const override { return "Http"; }
    task<StreamPtr> handshake(StreamPtr s, const Metadata &target) override {
        if (tls_) s = co_await tls_connect(std::move(s), sni_, skip_verify_);
        auto raw = s.get();
        Deadline dl(s->executor(), kHandshakeTimeout, [raw] { raw->close(); });
        std::string host = target.target_host();
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        host += ":" + std::to_string(target.dst_port);
        std::string req = "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!auth_.empty()) req += "Proxy-Authorization: Basic " + auth_ + "\r\n";
        req += "\r\n";
        co_await s->write(asio::buffer(req));
        std::string buf;
        std::size_t n = co_await read_http_head(*s, buf, inbound::kMaxHttpHead);
        inbound::HttpHead head;
        if (inbound::parse_http_head(std::string_view(buf).substr(0, n), head) != inbound::Parse::Ok ||
            head.target.size() != 3 || head.target[0] != '2')
            throw std::runtime_error("http proxy " + name() + " refused CONNECT: " +
                                     buf.substr(0, std::min(buf.find('\r'), buf.size())));
        co_return with_prefix(std::move(s), buf.substr(n));
    }

private:
    bool tls_, skip_verify_;
    std::string sni_, auth_;
};

class Socks5Proxy final : public ProxyAdapter {
public:
    Socks5Proxy(std::string name, std::string server, std::uint16_t port, std::string user, std::string pass,
                bool tls, bool skip_verify)
        : ProxyAdapter(std::move(name), std::move(server), port), user_(std::move(user)), pass_(std::move(pass)),
          tls_(tls), skip_verify_(skip_verify) {}
    std::string_view type() const override { return "Socks5"; }
    task<StreamPtr> handshake(StreamPtr s, const Metadata &target) override {
        if (tls_) s = co_await tls_connect(std::move(s), server(), skip_verify_);
        auto raw = s.get();
        Deadline dl(s->executor(), kHandshakeTimeout, [raw] { raw->close(); });
        const bool auth = !user_.empty() || !pass_.empty();
        std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
        co_await s->write(asio::buffer(hello));
        unsigned char reply[2];
        co_await read_exact(*s, reply, 2);
        if (reply[0] != 5) throw std::runtime_error("socks5 proxy " + name() + ": bad reply");
        if (reply[1] == 2 && auth) {
            std::string sub{char(1), char(std::min<std::size_t>(user_.size(), 255))};
            sub += user_.substr(0, 255);
            sub += char(std::min<std::size_t>(pass_.size(), 255));
            sub += pass_.substr(0, 255);
            co_await s->write(asio::buffer(sub));
            co_await read_exact(*s, reply, 2);
            if (reply[1] != 0) throw std::runtime_error("socks5 proxy " + name() + ": authentication failed");
        } else if (reply[1] != 0) {
            throw std::runtime_error("socks5 proxy " + name() + ": no acceptable method");
        }
        std::string req("\x05\x01\x00", 3);
        req += inbound::encode_socks5_address(target.target_host(), target.dst_port);
        co_await s->write(asio::buffer(req));
        unsigned char head[5];
        co_await read_exact(*s, head, 5);
        if (head[0] != 5 || head[1] != 0)
            throw std::runtime_error("socks5 proxy " + name() + ": connect failed, code " + std::to_string(head[1]));
        std::size_t rest = head[3] == 1 ? 4 + 2 - 1 : head[3] == 4 ? 16 + 2 - 1 : head[3] == 3 ? head[4] + 2 : 0;
        if (rest == 0) throw std::runtime_error("socks5 proxy " + name() + ": bad address type");
        std::string skip(rest, '\0');
        co_await read_exact(*s, skip.data(), rest);
        co_return s;
    }

private:
    std::string user_, pass_;
    bool tls_, skip_verify_;
};

// Makes a Stream usable where Asio expects an AsyncStream (for ssl::stream).
class AsioStreamAdapter {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = AsioStreamAdapter;
    explicit AsioStreamAdapter(StreamPtr s) : s_(std::move(s)) {}
    executor_type get_executor() { return s_->executor(); }
    lowest_layer_type &lowest_layer() { return *this; }
    Stream &stream() { return *s_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers &b, Token &&token) {
        asio::mutable_buffer buf = *asio::buffer_sequence_begin(b);
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer buf) {
                asio::co_spawn(s_->executor(), s_->read_some(buf),
                               [h = std::move(handler)](std::exception_ptr e, std::size_t n) mutable {
                                   error_code ec = to_ec(e);
                                   if (!ec && n == 0) ec = asio::error::eof;
                                   std::move(h)(ec, n);
                               });
            },
            token, buf);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers &b, Token &&token) {
        asio::const_buffer buf = *asio::buffer_sequence_begin(b);
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer buf) {
                asio::co_spawn(s_->executor(), s_->write(buf),
                               [h = std::move(handler), n = buf.size()](std::exception_ptr e) mutable {
                                   error_code ec = to_ec(e);
                                   std::move(h)(ec, ec ? 0 : n);
                               });
            },
            token, buf);
    }

private:
    static error_code to_ec(std::exception_ptr e) {
        if (!e) return {};
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error &se) {
            return se.code();
        } catch (...) {
            return asio::error::fault;
        }
    }
    StreamPtr s_;
};

asio::ssl::context &client_tls_context(bool verify) {
    static asio::ssl::context verified = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        proto::load_trust_store(c.native_handle());
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    static asio::ssl::context unverified = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_verify_mode(asio::ssl::verify_none);
        return c;
    }();
    return verify ? verified : unverified;
}

class TlsStream final : public Stream {
public:
    TlsStream(StreamPtr s, bool verify) : tls_(AsioStreamAdapter(std::move(s)), client_tls_context(verify)) {}
    asio::ssl::stream<AsioStreamAdapter> &tls() { return tls_; }
    task<std::size_t> read_some(asio::mutable_buffer buf) override {
        error_code ec;
        std::size_t n = co_await tls_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
        if (ec) throw boost::system::system_error(ec);
        co_return n;
    }
    task<void> write(asio::const_buffer buf) override {
        co_await asio::async_write(tls_, buf, asio::use_awaitable);
    }
    void shutdown_write() override { tls_.next_layer().stream().shutdown_write(); }
    void close() override { tls_.next_layer().stream().close(); }
    asio::any_io_executor executor() override { return tls_.next_layer().stream().executor(); }

private:
    asio::ssl::stream<AsioStreamAdapter> tls_;
};

}  // namespace

task<StreamPtr> tls_connect(StreamPtr s, std::string sni, bool skip_verify) {
    auto t = std::make_unique<TlsStream>(std::move(s), !skip_verify);
    auto &ssl = t->tls();
    boost::system::error_code ec;
    net::make_address(sni, ec);
    bool is_ip = !ec;
    if (!is_ip) SSL_set_tlsext_host_name(ssl.native_handle(), sni.c_str());
    if (!skip_verify) ssl.set_verify_callback(asio::ssl::host_name_verification(sni));
    auto raw = t.get();
    Deadline dl(t->executor(), kHandshakeTimeout, [raw] { raw->close(); });
    co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return t;
}

task<StreamPtr> direct_connect(asio::any_io_executor ex, std::string host, std::uint16_t port, bool ipv6) {
    std::vector<tcp::endpoint> eps;
    error_code ec0;
    auto literal = net::make_address(host, ec0);
    if (!ec0) {
        // No resolver round trip (a thread hop in Asio) for an address we already have.
        eps.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(ex);
        auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
        for (auto &entry : results) eps.push_back(entry.endpoint());
    }
    error_code last = asio::error::host_not_found;
    for (auto &ep : eps) {
        if (ec0 && ep.address().is_v6() && !ipv6) continue;
        tcp::socket sock(ex);
        error_code ec;
        sock.open(ep.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        no_inherit(sock);
        sock.non_blocking(true, ec);  // one ioctl for both the connect and the stream after it
        asio::steady_timer timer(ex, kConnectTimeout);
        timer.async_wait([&sock](error_code e) {
            if (!e) {
                error_code ignored;
                sock.close(ignored);
            }
        });
        co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
        timer.cancel();
        if (!ec && sock.is_open()) {
            sock.set_option(tcp::no_delay(true), ec);
            co_return std::make_unique<TcpStream>(std::move(sock));
        }
        last = ec ? ec : asio::error::timed_out;
    }
    throw boost::system::system_error(last, "connect " + host + ":" + std::to_string(port));
}

OutboundPtr make_direct() { return std::make_shared<Direct>(); }
OutboundPtr make_reject() { return std::make_shared<Reject>(); }

OutboundPtr make_builtin_outbound(const YAML::Node &p) {
    const std::string type = str(p, "type");
    if (type != "http" && type != "socks5") return nullptr;
    std::string name = str(p, "name"), server = str(p, "server");
    if (server.empty()) throw ConfigError("missing 'server'");
    int port = 0;
    try {
        port = p["port"] ? p["port"].as<int>() : 0;
    } catch (const YAML::Exception &) {
        throw ConfigError("'port' must be a number");
    }
    if (port <= 0 || port > 65535) throw ConfigError("missing or invalid 'port'");
    auto user = str(p, "username"), pass = str(p, "password");
    bool tls = boolean(p, "tls"), skip = boolean(p, "skip-cert-verify");
    if (type == "http")
        return std::make_shared<HttpProxy>(name, server, static_cast<std::uint16_t>(port), user, pass, tls,
                                           str(p, "sni"), skip);
    return std::make_shared<Socks5Proxy>(name, server, static_cast<std::uint16_t>(port), user, pass, tls, skip);
}

// ---------------------------------------------------------------- delay history

void DelayHistory::record(const std::string &name, int delay_ms) {
    std::lock_guard lk(mu_);
    auto &h = map_[name];
    h.push_back({std::chrono::system_clock::now(), delay_ms < 0 ? 0 : delay_ms});
    while (h.size() > 10) h.pop_front();
}
std::deque<DelayHistory::Entry> DelayHistory::history(const std::string &name) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(name);
    return it == map_.end() ? std::deque<Entry>{} : it->second;
}
int DelayHistory::last(const std::string &name) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(name);
    return it == map_.end() || it->second.empty() ? -1 : it->second.back().delay;
}

// ---------------------------------------------------------------- groups

void Group::touch() {
    last_used = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

task<StreamPtr> Group::dial(const Metadata &target, DialContext &ctx) {
    touch();
    auto leaf = pick(target);
    if (!leaf) throw std::runtime_error("group " + name() + " has no usable member");
    co_return co_await leaf->dial(target, ctx);
}

namespace {

OutboundPtr resolve_leaf(const OutboundPtr &o, const Metadata &md) {
    auto g = std::dynamic_pointer_cast<Group>(o);
    // A relay dials its whole chain itself, so it is the leaf a selector hands out.
    if (!g || g->type() == "Relay") return o;
    return g->pick(md);
}

class Selector final : public Group {
public:
    using Group::Group;
    std::string_view type() const override { return "Selector"; }
    std::string now() const override {
        std::lock_guard lk(mu_);
        return members_.empty() ? "" : members_[index_]->name();
    }
    bool select(const std::string &m) override {
        for (std::size_t i = 0; i < members_.size(); ++i)
            if (members_[i]->name() == m) {
                std::lock_guard lk(mu_);
                index_ = i;
                return true;
            }
        return false;
    }
    OutboundPtr pick(const Metadata &md) override {
        OutboundPtr o;
        {
            std::lock_guard lk(mu_);
            if (members_.empty()) return nullptr;
            o = members_[index_];
        }
        return resolve_leaf(o, md);
    }

private:
    mutable std::mutex mu_;
    std::size_t index_ = 0;
};

class UrlTest final : public Group {
public:
    UrlTest(std::string name, std::vector<OutboundPtr> m, std::shared_ptr<DelayHistory> h, int tolerance)
        : Group(std::move(name), std::move(m)), history_(std::move(h)), tolerance_(tolerance) {}
    std::string_view type() const override { return "URLTest"; }
    std::string now() const override { return members_.empty() ? "" : current()->name(); }
    OutboundPtr pick(const Metadata &md) override { return members_.empty() ? nullptr : resolve_leaf(current(), md); }

private:
    OutboundPtr current() const {
        std::lock_guard lk(mu_);
        // Fastest tested member; keep the previous choice unless another beats it by the tolerance.
        std::size_t best = members_.size();
        int best_delay = 0;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            int d = history_->last(members_[i]->name());
            if (d > 0 && (best == members_.size() || d < best_delay)) best = i, best_delay = d;
        }
        if (best == members_.size()) return members_[chosen_];
        int cur = history_->last(members_[chosen_]->name());
        if (cur <= 0 || cur > best_delay + tolerance_) chosen_ = best;
        return members_[chosen_];
    }
    std::shared_ptr<DelayHistory> history_;
    int tolerance_;
    mutable std::mutex mu_;
    mutable std::size_t chosen_ = 0;
};

class Fallback final : public Group {
public:
    Fallback(std::string name, std::vector<OutboundPtr> m, std::shared_ptr<DelayHistory> h)
        : Group(std::move(name), std::move(m)), history_(std::move(h)) {}
    std::string_view type() const override { return "Fallback"; }
    std::string now() const override { return members_.empty() ? "" : current()->name(); }
    OutboundPtr pick(const Metadata &md) override { return members_.empty() ? nullptr : resolve_leaf(current(), md); }

private:
    OutboundPtr current() const {
        for (auto &m : members_)
            if (history_->last(m->name()) != 0) return m;  // untested counts as alive
        return members_.front();
    }
    std::shared_ptr<DelayHistory> history_;
};

class LoadBalance final : public Group {
public:
    LoadBalance(std::string name, std::vector<OutboundPtr> m, std::shared_ptr<DelayHistory> h, bool round_robin)
        : Group(std::move(name), std::move(m)), history_(std::move(h)), round_robin_(round_robin) {}
    std::string_view type() const override { return "LoadBalance"; }
    bool has_now() const override { return false; }
    OutboundPtr pick(const Metadata &md) override {
        std::vector<OutboundPtr> alive;
        for (auto &m : members_)
            if (history_->last(m->name()) != 0) alive.push_back(m);
        if (alive.empty()) alive = members_;
        if (alive.empty()) return nullptr;
        if (round_robin_) return resolve_leaf(alive[next_++ % alive.size()], md);
        // Rendezvous hashing on the destination's last two labels: one site sticks to one member,
        // and a member going down only moves its own sites.
        std::string key = md.host.empty() ? md.target_host() : md.host;
        if (!md.host.empty()) {
            auto last = key.rfind('.');
            if (last != std::string::npos && last > 0) {
                auto prev = key.rfind('.', last - 1);
                if (prev != std::string::npos) key = key.substr(prev + 1);
            }
        }
        std::size_t best = 0, best_score = 0;
        for (std::size_t i = 0; i < alive.size(); ++i) {
            std::size_t score = std::hash<std::string>{}(key + '\n' + alive[i]->name());
            if (i == 0 || score > best_score) best = i, best_score = score;
        }
        return resolve_leaf(alive[best], md);
    }

private:
    std::shared_ptr<DelayHistory> history_;
    bool round_robin_;
    std::atomic<std::size_t> next_{0};
};

class Relay final : public Group {
public:
    using Group::Group;
    std::string_view type() const override { return "Relay"; }
    bool has_now() const override { return false; }
    OutboundPtr pick(const Metadata &) override { return nullptr; }
    task<StreamPtr> dial(const Metadata &target, DialContext &ctx) override {
        std::vector<OutboundPtr> chain;
        for (auto &m : members_) {
            auto leaf = resolve_leaf(m, target);
            if (!leaf) throw std::runtime_error("relay " + name() + ": empty member group");
            if (leaf->type() == "Direct") continue;
            if (leaf->type() == "Reject") throw boost::system::system_error(asio::error::connection_refused);
            chain.push_back(leaf);
        }
        if (chain.empty()) co_return co_await ctx.connect(target.target_host(), target.dst_port);
        std::vector<ProxyAdapter *> hops;
        for (auto &c : chain) {
            auto *p = dynamic_cast<ProxyAdapter *>(c.get());
            if (!p) throw std::runtime_error("relay " + name() + ": '" + c->name() + "' cannot be chained");
            hops.push_back(p);
        }
        auto s = co_await ctx.connect(hops[0]->server(), hops[0]->port());
        for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
            Metadata next;
            next.host = hops[i + 1]->server();
            next.dst_port = hops[i + 1]->port();
            s = co_await hops[i]->handshake(std::move(s), next);
        }
        co_return co_await hops.back()->handshake(std::move(s), target);
    }
};

}  // namespace

std::shared_ptr<Group> make_group(GroupOptions o) {
    std::shared_ptr<Group> g;
    if (o.type == "select") {
        g = std::make_shared<Selector>(o.name, std::move(o.members));
    } else if (o.type == "url-test") {
        g = std::make_shared<UrlTest>(o.name, std::move(o.members), o.history, o.tolerance);
    } else if (o.type == "fallback") {
        g = std::make_shared<Fallback>(o.name, std::move(o.members), o.history);
    } else if (o.type == "load-balance") {
        if (!o.strategy.empty() && o.strategy != "consistent-hashing" && o.strategy != "round-robin")
            throw ConfigError("unknown load-balance strategy '" + o.strategy + "'");
        g = std::make_shared<LoadBalance>(o.name, std::move(o.members), o.history, o.strategy == "round-robin");
    } else if (o.type == "relay") {
        g = std::make_shared<Relay>(o.name, std::move(o.members));
    } else {
        throw ConfigError("unknown group type '" + o.type + "'");
    }
    if (o.type == "url-test" || o.type == "fallback" || o.type == "load-balance") {
        g->url = o.url;
        g->interval = o.interval;
        g->lazy = o.lazy;
    }
    return g;
}

// ---------------------------------------------------------------- latency probe

namespace {

struct ProbeTarget {
    bool https = false;
    std::string host, path;
    std::uint16_t port = 0;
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
        if (t.https) s = co_await tls_connect(std::move(s), t.host, false);
        {
            std::lock_guard lk(st->mu);
            if (st->done) co_return;
            st->stream = s.get();
        }
        std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
        if ((t.https && t.port != 443) || (!t.https && t.port != 80)) host += ":" + std::to_string(t.port);
        std::string req = "GET " + t.path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUser-Agent: clash\r\nConnection: close\r\n\r\n";
        co_await s->write(asio::buffer(req));
        std::string buf;
        co_await read_http_head(*s, buf, inbound::kMaxHttpHead);
        {
            std::lock_guard lk(st->mu);
            st->stream = nullptr;
        }
        if (buf.rfind("HTTP/", 0) != 0) throw std::runtime_error("not an HTTP response");
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        st->finish(static_cast<int>(std::max<long long>(ms, 1)));
    } catch (...) {
        {
            std::lock_guard lk(st->mu);
            st->stream = nullptr;
        }
        st->finish(-1);
    }
}

}  // namespace

task<std::string> http_get(OutboundPtr via, std::string url, DialContext &ctx, std::size_t limit) {
    auto t = parse_url(url);
    if (!t) throw std::runtime_error("bad url " + url);
    Metadata md;
    md.host = t->host;
    md.dst_port = t->port;
    auto s = co_await via->dial(md, ctx);
    if (t->https) s = co_await tls_connect(std::move(s), t->host, false);
    auto raw = s.get();
    Deadline dl(s->executor(), std::chrono::seconds(60), [raw] { raw->close(); });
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
        } catch (const std::exception &) {
            throw std::runtime_error("GET " + url + ": bad Content-Length");
        }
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
                 std::function<void(int)> done) {
    auto t = parse_url(url);
    auto st = std::make_shared<ProbeState>();
    st->cb = std::move(done);
    if (!t || !via || timeout_ms <= 0) {
        asio::post(ctx->executor, [st] { st->finish(-1); });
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
        if (!ec) st->finish(-1);
    });
    asio::co_spawn(local->executor, run_probe(std::move(via), *t, local, st),
                   [st, timer](std::exception_ptr) { timer->cancel(); });
}

}  // namespace clash
