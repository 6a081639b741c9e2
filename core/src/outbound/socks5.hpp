#pragma once
// SOCKS5 proxy outbound (type "socks5"), optionally over TLS.

#include "adapter/outbound.hpp"
#include "proto/tls.hpp"

#include <memory>

namespace clash {

struct Socks5ProxyConfig {
    std::string name, server;
    std::uint16_t port = 0;
    std::string username, password;
    bool tls = false;
    proto::TlsOptions tls_opts;  // server_name defaults to the server
};

class Socks5Proxy final : public ProxyAdapter {
public:
    explicit Socks5Proxy(const Socks5ProxyConfig &cfg);
    std::string_view type() const override { return "Socks5"; }
    task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) override;

private:
    std::string user_, pass_;
    std::unique_ptr<proto::TlsClient> tls_;
};

}  // namespace clash
