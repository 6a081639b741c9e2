#include "proto/outbounds.hpp"

#include "proto/trojan_codec.hpp"

namespace clash::proto {

SsOutbound::SsOutbound(const SsConfig &cfg)
    : ProxyAdapter(cfg.name, cfg.server, cfg.port), cipher_(*cfg.cipher),
      key_(evp_bytes_to_key(cfg.password, cfg.cipher->key_size)), udp_(cfg.udp) {}

task<StreamPtr> SsOutbound::handshake(StreamPtr transport, const Metadata &target) {
    co_return make_ss_stream(std::move(transport), cipher_, key_, target.target_host(), target.dst_port);
}

TrojanOutbound::TrojanOutbound(const TrojanConfig &cfg)
    : ProxyAdapter(cfg.name, cfg.server, cfg.port), hash_(trojan_password_hash(cfg.password)), tls_(cfg.tls),
      udp_(cfg.udp) {}

task<StreamPtr> TrojanOutbound::handshake(StreamPtr transport, const Metadata &target) {
    auto tls = co_await tls_.connect(std::move(transport));
    Bytes header;
    append_trojan_request(header, hash_, TrojanCmd::Connect, target.target_host(), target.dst_port);
    co_return make_prefixed_stream(std::move(tls), std::move(header));
}

task<StreamPtr> TrojanOutbound::handshake_udp(StreamPtr transport, const Metadata &first_target) {
    auto tls = co_await tls_.connect(std::move(transport));
    Bytes header;
    append_trojan_request(header, hash_, TrojanCmd::UdpAssociate, first_target.target_host(), first_target.dst_port);
    co_return make_prefixed_stream(std::move(tls), std::move(header));
}

VmessOutbound::VmessOutbound(const VmessConfig &cfg)
    : ProxyAdapter(cfg.name, cfg.server, cfg.port), cmd_key_(vmess_cmd_key(cfg.uuid)), security_(cfg.security),
      ws_(cfg.ws), ws_opts_(cfg.ws_opts) {
    if (cfg.tls) tls_ = std::make_unique<TlsClient>(cfg.tls_opts);
}

task<StreamPtr> VmessOutbound::handshake(StreamPtr transport, const Metadata &target) {
    StreamPtr s = std::move(transport);
    if (tls_) s = co_await tls_->connect(std::move(s));
    if (ws_) s = co_await ws_client_handshake(std::move(s), ws_opts_);
    co_return make_vmess_stream(std::move(s), cmd_key_, security_, target.target_host(), target.dst_port);
}

}  // namespace clash::proto
