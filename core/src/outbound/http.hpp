#pragma once
// HTTP CONNECT proxy outbound (type "http"), optionally over TLS.

#include "adapter/outbound.hpp"
#include "proto/tls.hpp"

#include <memory>

namespace clash {

struct HttpProxyConfig {
    std::string name, server;
    std::uint16_t port = 0;
    std::string username, password;
    bool tls = false;
    proto::TlsOptions tls_opts;  // server_name defaults to the server
};

class HttpProxy final : public ProxyAdapter {
public:
    explicit HttpProxy(const HttpProxyConfig &cfg);
    std::string_view type() const override { return "Http"; }
    task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) override;

private:
    std::string auth_;  // base64 user:pass, empty for none
    std::unique_ptr<proto::TlsClient> tls_;
};

}  // namespace clash
