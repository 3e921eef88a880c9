// The credential descriptor's life cycle.
#include "cred_desc.h"

#include <openssl/crypto.h>

#include "key_ahead.h"
#include "scutils.h"
#include "varn/export.h"

namespace varn {

void replace_user_cert(proxy_cred_desc *pcd, X509Ptr cert) {
    X509_free(pcd->user_cert);
    pcd->user_cert = cert.release();
    // The key made ahead gets its request signed while the key (its pass phrase) is loaded.
    keygen::sign_request_ahead(pcd->key_ahead, pcd->user_cert);
}

void replace_user_key(proxy_cred_desc *pcd, EvpPkeyPtr key) {
    EVP_PKEY_free(pcd->user_key);
    pcd->user_key = key.release();
}

void replace_key_ahead(proxy_cred_desc *pcd, proxy_key_ahead *ahead) {
    proxy_key_ahead_free(pcd->key_ahead);
    pcd->key_ahead = ahead;
    keygen::sign_request_ahead(pcd->key_ahead, pcd->user_cert);
}

}  // namespace varn

extern "C" {

// Cannot throw: OpenSSL's allocator.
VARN_API proxy_cred_desc *proxy_cred_desc_new(void) {
    return static_cast<proxy_cred_desc *>(OPENSSL_zalloc(sizeof(proxy_cred_desc)));
}

// Cannot throw: free functions, and the key ahead's destructor.
VARN_API int proxy_cred_desc_free(proxy_cred_desc *pcd) {
    if (pcd == nullptr) return 0;
    varn::replace_user_cert(pcd, nullptr);
    varn::replace_user_key(pcd, nullptr);
    varn::replace_key_ahead(pcd, nullptr);
    sk_X509_pop_free(pcd->chain, X509_free);
    pcd->chain = nullptr;
    SSL_CTX_free(pcd->ssl_ctx);
    pcd->ssl_ctx = nullptr;
    OPENSSL_free(pcd->cert_dir);
    pcd->cert_dir = nullptr;
    OPENSSL_free(pcd->cert_file);
    pcd->cert_file = nullptr;
    // Last, so that a card-resident key is gone before the session it signs through.
    if (pcd->card_session != 0) {
        sc_final(pcd->card_session);
        pcd->card_session = 0;
    }
    OPENSSL_free(pcd);
    return 0;
}

}  // extern "C"
