#pragma once
// TLS client over any Stream, with verification against the system trust store by default and
// session resumption across connections to the same server.

#include "net/stream.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace clash::proto {

struct TlsOptions {
    std::string server_name;  // SNI and the name the certificate must carry
    std::vector<std::string> alpn;
    bool skip_verify = false;
};

class TlsClient {
public:
    // Throws std::runtime_error when the options cannot be applied (e.g. an ALPN id over 255 bytes).
    explicit TlsClient(const TlsOptions &opts);
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // Handshakes over `transport`; throws system_error on failure (including verification).
    task<StreamPtr> connect(StreamPtr transport);
    // Handshakes that resumed a cached session; for tests and stats.
    std::uint64_t resumed_handshakes() const;
    std::uint64_t handshakes() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace clash::proto
