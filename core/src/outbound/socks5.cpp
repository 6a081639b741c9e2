#include "outbound/socks5.hpp"

#include "net/util.hpp"
#include "outbound/deadline.hpp"
#include "outbound/dial_error.hpp"
#include "proto/address.hpp"

namespace clash {

Socks5Proxy::Socks5Proxy(const Socks5ProxyConfig &cfg)
    : ProxyAdapter(cfg.name, cfg.server, cfg.port), user_(cfg.username), pass_(cfg.password) {
    // RFC 1929 carries each in one length byte.
    if (user_.size() > 255 || pass_.size() > 255) throw ConfigError("username and password must be at most 255 bytes");
    if (cfg.tls) {
        proto::TlsOptions o = cfg.tls_opts;
        if (o.server_name.empty()) o.server_name = cfg.server;
        tls_ = std::make_unique<proto::TlsClient>(o);
    }
}

task<StreamPtr> Socks5Proxy::handshake(StreamPtr s, const Metadata &target) {
    // Encoded first: a target the wire cannot carry fails before any byte is sent.
    proto::Bytes req{5, 1, 0};
    proto::append_socks_addr(req, target.target_host(), target.dst_port);
    Stream *raw = s.get();
    Deadline dl(s->executor(), kProxyHandshakeTimeout, [raw] { raw->close(); });
    if (tls_) s = co_await tls_->connect(std::move(s));
    const bool auth = !user_.empty() || !pass_.empty();
    std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    co_await s->write(asio::buffer(hello));
    unsigned char reply[2];
    co_await read_exact(*s, reply, 2);
    if (reply[0] != 5) throw std::runtime_error("socks5 proxy " + name() + ": bad reply");
    if (reply[1] == 2 && auth) {
        std::string sub{char(1), char(user_.size())};
        sub += user_;
        sub += char(pass_.size());
        sub += pass_;
        co_await s->write(asio::buffer(sub));
        co_await read_exact(*s, reply, 2);
        if (reply[1] != 0) throw std::runtime_error("socks5 proxy " + name() + ": authentication failed");
    } else if (reply[1] != 0) {
        throw std::runtime_error("socks5 proxy " + name() + ": no acceptable method");
    }
    co_await s->write(asio::buffer(req));
    // VER REP RSV, then the bound address: its first two bytes tell its length.
    proto::Bytes head(5);
    co_await read_exact(*s, head.data(), head.size());
    if (head[0] != 5) throw std::runtime_error("socks5 proxy " + name() + ": bad reply");
    if (head[1] != 0) {
        // The upstream's reason travels on to our own client's reply.
        const std::string what = "socks5 proxy " + name() + ": connect failed, code " + std::to_string(head[1]);
        switch (head[1]) {
        case 2: throw boost::system::system_error(DialErrc::rejected, what);
        case 3: throw boost::system::system_error(asio::error::network_unreachable, what);
        case 4: throw boost::system::system_error(asio::error::host_unreachable, what);
        case 5: throw boost::system::system_error(asio::error::connection_refused, what);
        default: throw std::runtime_error(what);
        }
    }
    const std::size_t addr_len = head[3] == 1 ? 4 : head[3] == 4 ? 16 : head[3] == 3 ? 1 + head[4] : 0;
    if (addr_len == 0) throw std::runtime_error("socks5 proxy " + name() + ": bad address type");
    head.resize(3 + 1 + addr_len + 2);
    co_await read_exact(*s, head.data() + 5, head.size() - 5);
    if (!proto::parse_socks_addr(proto::ByteView(head).subspan(3)))
        throw std::runtime_error("socks5 proxy " + name() + ": bad bound address");
    co_return s;
}

}  // namespace clash
