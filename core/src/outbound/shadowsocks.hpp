#pragma once
// Shadowsocks AEAD outbound (type "ss").

#include "adapter/outbound.hpp"
#include "proto/ss_codec.hpp"

namespace clash {

struct SsConfig {
    std::string name, server;
    std::uint16_t port = 0;
    const proto::SsCipher *cipher = nullptr;
    std::string password;
    bool udp = false;
};

class SsOutbound final : public ProxyAdapter {
public:
    explicit SsOutbound(const SsConfig &cfg);
    std::string_view type() const override { return "Shadowsocks"; }
    // Its UDP goes straight to the server, which a dialer proxy cannot carry.
    bool supports_udp() const override { return udp_ && dialer_proxy().empty(); }
    task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) override;
    // For UDP: packets are sealed with proto::ss_udp_seal under these.
    const proto::SsCipher &cipher() const { return cipher_; }
    proto::ByteView master_key() const { return key_; }

private:
    const proto::SsCipher &cipher_;
    proto::Bytes key_;
    bool udp_;
};

}  // namespace clash
