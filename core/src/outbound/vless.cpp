#include "outbound/vless.hpp"

namespace clash {

VlessOutbound::VlessOutbound(const VlessConfig &cfg)
    : ProxyAdapter(cfg.name, cfg.server, cfg.port), uuid_(cfg.uuid), transport_(cfg) {}

task<StreamPtr> VlessOutbound::handshake(StreamPtr transport, const Metadata &target) {
    StreamPtr s = co_await transport_.wrap(std::move(transport));
    co_return proto::make_vless_stream(std::move(s), uuid_, target.target_host(), target.dst_port);
}

}  // namespace clash
