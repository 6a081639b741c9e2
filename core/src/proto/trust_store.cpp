#include "proto/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace clash::proto {

int load_trust_store(SSL_CTX *ctx) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) throw std::runtime_error("cannot load the system trust store");
    int added = 0;
#ifdef _WIN32
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) throw std::runtime_error("cannot open the Windows ROOT certificate store");
    X509_STORE *x509_store = SSL_CTX_get_cert_store(ctx);
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        const unsigned char *der = cert->pbCertEncoded;
        X509 *x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x) continue;  // a certificate OpenSSL cannot read cannot anchor a chain either
        if (X509_STORE_add_cert(x509_store, x) == 1) ++added;
        X509_free(x);
    }
    CertCloseStore(store, 0);
    ERR_clear_error();  // duplicates of roots already loaded leave errors behind
#endif
    return added;
}

}  // namespace clash::proto
