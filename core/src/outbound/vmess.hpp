#pragma once
// VMess outbound (type "vmess", AEAD header, alterId 0) over the shared V2Ray transports.

#include "outbound/v2ray_transport.hpp"
#include "proto/vmess_codec.hpp"

namespace clash {

struct VmessConfig : V2rayTransportConfig {
    std::string name, server;
    std::uint16_t port = 0;
    proto::Key16 uuid{};
    proto::VmessSecurity security = proto::VmessSecurity::Aes128Gcm;
};

class VmessOutbound final : public ProxyAdapter {
public:
    explicit VmessOutbound(const VmessConfig &cfg);
    std::string_view type() const override { return "Vmess"; }
    task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) override;

private:
    proto::Key16 cmd_key_;
    proto::VmessSecurity security_;
    V2rayTransport transport_;
};

}  // namespace clash
