#pragma once
// VLESS outbound (type "vless", no flow) over the shared V2Ray transports.

#include "outbound/v2ray_transport.hpp"

namespace clash {

struct VlessConfig : V2rayTransportConfig {
    std::string name, server;
    std::uint16_t port = 0;
    proto::Key16 uuid{};
};

class VlessOutbound final : public ProxyAdapter {
public:
    explicit VlessOutbound(const VlessConfig &cfg);
    std::string_view type() const override { return "Vless"; }
    task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) override;

private:
    proto::Key16 uuid_;
    V2rayTransport transport_;
};

}  // namespace clash
