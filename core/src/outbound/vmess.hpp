#pragma once
// VMess outbound (type "vmess", AEAD header, alterId 0) over TCP, TLS, WebSocket, HTTP header
// obfuscation or h2.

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
    bool http = false;  // HTTP/1.1 header obfuscation ("network: http")
    proto::HttpObfsOptions http_opts;
    bool h2 = false;                    // one HTTP/2 stream over TLS ("network: h2")
    std::vector<std::string> h2_hosts;  // :authority, one picked per connection
    std::string h2_path = "/";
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
    bool http_;
    proto::HttpObfsOptions http_opts_;
    bool h2_;
    std::vector<std::string> h2_hosts_;
    std::string h2_path_;
    std::unique_ptr<proto::TlsClient> tls_;
};

}  // namespace clash
