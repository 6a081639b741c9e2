#pragma once
// VMess outbound (type "vmess", AEAD header, alterId 0) over TCP, TLS and/or WebSocket.

#include "adapter/outbound.hpp"
#include "proto/streams.hpp"
#include "proto/tls.hpp"
#include "proto/vmess_codec.hpp"

#include <memory>

namespace clash {

struct VmessConfig {
    std::string name, server;
    std::uint16_t port = 0;
    proto::Key16 uuid{};
    proto::VmessSecurity security = proto::VmessSecurity::Aes128Gcm;
    bool ws = false;
    proto::WsOptions ws_opts;
    bool tls = false;
    proto::TlsOptions tls_opts;
};

class VmessOutbound final : public ProxyAdapter {
public:
    explicit VmessOutbound(const VmessConfig &cfg);
    std::string_view type() const override { return "Vmess"; }
    task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) override;

private:
    proto::Key16 cmd_key_;
    proto::VmessSecurity security_;
    bool ws_;
    proto::WsOptions ws_opts_;
    std::unique_ptr<proto::TlsClient> tls_;
};

}  // namespace clash
