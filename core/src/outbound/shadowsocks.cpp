#include "outbound/shadowsocks.hpp"

#include "proto/streams.hpp"

namespace clash {

SsOutbound::SsOutbound(const SsConfig &cfg)
    : ProxyAdapter(cfg.name, cfg.server, cfg.port),
      cipher_(*cfg.cipher),
      key_(proto::evp_bytes_to_key(cfg.password, cfg.cipher->key_size)),
      udp_(cfg.udp) {}

task<StreamPtr> SsOutbound::handshake(StreamPtr transport, const Metadata &target) {
    co_return proto::make_ss_stream(std::move(transport), cipher_, key_, target.target_host(), target.dst_port);
}

}  // namespace clash
