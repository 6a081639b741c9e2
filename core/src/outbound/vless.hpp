#pragma once
// VLESS outbound (type "vless", no flow) over TCP, TLS and/or WebSocket.

#include "adapter/outbound.hpp"
#include "proto/streams.hpp"
#include "proto/tls.hpp"

#include <memory>

namespace clash {

struct VlessConfig {
    std::string name, server;
    std::uint16_t port = 0;
    proto::Key16 uuid{};
    bool ws = false;
    proto::WsOptions ws_opts;
    bool tls = false;
    proto::TlsOptions tls_opts;
};

class VlessOutbound final : public ProxyAdapter {
public:
    explicit VlessOutbound(const VlessConfig &cfg);
    std::string_view type() const override { return "Vless"; }
    task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) override;

private:
    proto::Key16 uuid_;
    bool ws_;
    proto::WsOptions ws_opts_;
    std::unique_ptr<proto::TlsClient> tls_;
};

}  // namespace clash
