#include "outbound/vmess.hpp"

namespace clash {

VmessOutbound::VmessOutbound(const VmessConfig &cfg)
    : ProxyAdapter(cfg.name, cfg.server, cfg.port),
      cmd_key_(proto::vmess_cmd_key(cfg.uuid)),
      security_(cfg.security),
      transport_(cfg) {}

task<StreamPtr> VmessOutbound::handshake(StreamPtr transport, const Metadata &target) {
    StreamPtr s = co_await transport_.wrap(std::move(transport));
    co_return proto::make_vmess_stream(std::move(s), cmd_key_, security_, target.target_host(), target.dst_port);
}

}  // namespace clash
