#include "outbound/http.hpp"

#include "inbound/handshake.hpp"
#include "net/util.hpp"
#include "outbound/deadline.hpp"

namespace clash {

HttpProxy::HttpProxy(const HttpProxyConfig &cfg) : ProxyAdapter(cfg.name, cfg.server, cfg.port) {
    if (!cfg.username.empty() || !cfg.password.empty())
        auth_ = inbound::base64_encode(cfg.username + ":" + cfg.password);
    if (cfg.tls) {
        proto::TlsOptions o = cfg.tls_opts;
        if (o.server_name.empty()) o.server_name = cfg.server;
        tls_ = std::make_unique<proto::TlsClient>(o);
    }
}

task<StreamPtr> HttpProxy::handshake(StreamPtr s, const Metadata &target) {
    Stream *raw = s.get();  // the transport: closing it ends the TLS layer's I/O too
    Deadline dl(s->executor(), kProxyHandshakeTimeout, [raw] { raw->close(); });
    if (tls_) s = co_await tls_->connect(std::move(s));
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
        throw std::runtime_error("http proxy " + name() +
                                 " refused CONNECT: " + buf.substr(0, std::min(buf.find('\r'), buf.size())));
    co_return with_prefix(std::move(s), buf.substr(n));
}

}  // namespace clash
