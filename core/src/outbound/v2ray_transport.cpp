#include "outbound/v2ray_transport.hpp"

#include "proto/crypto.hpp"

namespace clash {

V2rayTransport::V2rayTransport(const V2rayTransportConfig &cfg) : cfg_(cfg) {
    if (cfg.tls) tls_ = std::make_unique<proto::TlsClient>(cfg.tls_opts);
}

task<StreamPtr> V2rayTransport::wrap(StreamPtr transport) {
    StreamPtr s = std::move(transport);
    if (tls_) s = co_await tls_->connect(std::move(s));
    if (cfg_.ws) s = co_await proto::ws_client_handshake(std::move(s), cfg_.ws_opts);
    if (cfg_.http) s = proto::make_http_obfs_stream(std::move(s), cfg_.http_opts);
    if (cfg_.h2) {
        std::uint32_t r = 0;
        proto::random_bytes(reinterpret_cast<std::uint8_t *>(&r), sizeof r);
        s = proto::make_h2_stream(std::move(s), cfg_.h2_hosts[r % cfg_.h2_hosts.size()], cfg_.h2_path);
    }
    co_return s;
}

}  // namespace clash
