#pragma once
// The transport VMess and VLESS share under their own headers: TLS or not, then a WebSocket, the
// HTTP/1.1 header obfuscation ("network: http"), one HTTP/2 stream over TLS ("network: h2") or
// plain TCP.

#include "adapter/outbound.hpp"
#include "proto/streams.hpp"
#include "proto/tls.hpp"

#include <memory>
#include <string>
#include <vector>

namespace clash {

struct V2rayTransportConfig {
    bool ws = false;
    proto::WsOptions ws_opts;
    bool http = false;
    proto::HttpObfsOptions http_opts;
    bool h2 = false;
    std::vector<std::string> h2_hosts;  // :authority, one picked per connection
    std::string h2_path = "/";
    bool tls = false;
    proto::TlsOptions tls_opts;
};

class V2rayTransport {
public:
    // Throws std::runtime_error on TLS options that cannot be set (an ALPN id out of range).
    explicit V2rayTransport(const V2rayTransportConfig &cfg);
    // The first hop to the server, wrapped in the configured layers.
    task<StreamPtr> wrap(StreamPtr transport);

private:
    V2rayTransportConfig cfg_;
    std::unique_ptr<proto::TlsClient> tls_;
};

}  // namespace clash
