#pragma once
// Trojan outbound (type "trojan"): TLS, then the password hash and target in front of the payload.

#include "adapter/outbound.hpp"
#include "proto/tls.hpp"

namespace clash {

struct TrojanConfig {
    std::string name, server;
    std::uint16_t port = 0;
    std::string password;
    proto::TlsOptions tls;
    bool udp = false;
};

class TrojanOutbound final : public ProxyAdapter {
public:
    explicit TrojanOutbound(const TrojanConfig &cfg);
    std::string_view type() const override { return "Trojan"; }
    bool supports_udp() const override { return udp_; }
    task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) override;
    // UDP ASSOCIATE: the returned stream carries trojan UDP frames (see proto/trojan_codec.hpp) both ways.
    task<StreamPtr> handshake_udp(StreamPtr transport, const Metadata &first_target);
    const std::string &password_hash() const { return hash_; }
    proto::TlsClient &tls() { return tls_; }

private:
    std::string hash_;
    proto::TlsClient tls_;
    bool udp_;
};

}  // namespace clash
