#include "outbound/vmess.hpp"

namespace clash {

VmessOutbound::VmessOutbound(const VmessConfig &cfg)
    : ProxyAdapter(cfg.name, cfg.server, cfg.port),
      cmd_key_(proto::vmess_cmd_key(cfg.uuid)),
      security_(cfg.security),
      ws_(cfg.ws),
      ws_opts_(cfg.ws_opts),
      http_(cfg.http),
      http_opts_(cfg.http_opts),
      h2_(cfg.h2),
      h2_hosts_(cfg.h2_hosts),
      h2_path_(cfg.h2_path) {
    if (cfg.tls) tls_ = std::make_unique<proto::TlsClient>(cfg.tls_opts);
}

task<StreamPtr> VmessOutbound::handshake(StreamPtr transport, const Metadata &target) {
    StreamPtr s = std::move(transport);
    if (tls_) s = co_await tls_->connect(std::move(s));
    if (ws_) s = co_await proto::ws_client_handshake(std::move(s), ws_opts_);
    if (http_) s = proto::make_http_obfs_stream(std::move(s), http_opts_);
    if (h2_) {
        std::uint32_t r = 0;
        proto::random_bytes(reinterpret_cast<std::uint8_t *>(&r), sizeof r);
        s = proto::make_h2_stream(std::move(s), h2_hosts_[r % h2_hosts_.size()], h2_path_);
    }
    co_return proto::make_vmess_stream(std::move(s), cmd_key_, security_, target.target_host(), target.dst_port);
}

}  // namespace clash
