#include "outbound/trojan.hpp"

#include "proto/streams.hpp"
#include "proto/trojan_codec.hpp"

namespace clash {

TrojanOutbound::TrojanOutbound(const TrojanConfig &cfg)
    : ProxyAdapter(cfg.name, cfg.server, cfg.port),
      hash_(proto::trojan_password_hash(cfg.password)),
      tls_(cfg.tls),
      udp_(cfg.udp) {}

task<StreamPtr> TrojanOutbound::handshake(StreamPtr transport, const Metadata &target) {
    proto::Bytes header;
    proto::append_trojan_request(header, hash_, proto::TrojanCmd::Connect, target.target_host(), target.dst_port);
    auto tls = co_await tls_.connect(std::move(transport));
    co_return proto::make_prefixed_stream(std::move(tls), std::move(header));
}

task<StreamPtr> TrojanOutbound::handshake_udp(StreamPtr transport, const Metadata &first_target) {
    proto::Bytes header;
    proto::append_trojan_request(header, hash_, proto::TrojanCmd::UdpAssociate, first_target.target_host(),
                                 first_target.dst_port);
    auto tls = co_await tls_.connect(std::move(transport));
    co_return proto::make_prefixed_stream(std::move(tls), std::move(header));
}

}  // namespace clash
