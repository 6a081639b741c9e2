#include "outbound/vmess.hpp"

namespace clash {

VmessOutbound::VmessOutbound(const VmessConfig &cfg)
    : ProxyAdapter(cfg.name, cfg.server, cfg.port), cmd_key_(proto::vmess_cmd_key(cfg.uuid)), security_(cfg.security),
      ws_(cfg.ws), ws_opts_(cfg.ws_opts) {
    if (cfg.tls) tls_ = std::make_unique<proto::TlsClient>(cfg.tls_opts);
}

task<StreamPtr> VmessOutbound::handshake(StreamPtr transport, const Metadata &target) {
    StreamPtr s = std::move(transport);
    if (tls_) s = co_await tls_->connect(std::move(s));
    if (ws_) s = co_await proto::ws_client_handshake(std::move(s), ws_opts_);
    co_return proto::make_vmess_stream(std::move(s), cmd_key_, security_, target.target_host(), target.dst_port);
}

}  // namespace clash
