#pragma once
// The roots every verifying TLS client trusts: OpenSSL's default locations (SSL_CERT_FILE and
// SSL_CERT_DIR name a CA file or folder of one's own, which tests use) and, on Windows, where
// OpenSSL has no system store, the certificates of the system's "ROOT" store.

#include <openssl/ssl.h>

namespace clash::proto {

// Throws std::runtime_error when the store cannot be loaded. Returns how many certificates came
// from the Windows store (0 elsewhere).
int load_trust_store(SSL_CTX *ctx);

}  // namespace clash::proto
