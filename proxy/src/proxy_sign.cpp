// Proxy requests and proxy certificates.
#include "proxy_sign.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <ctime>

#include "errors.h"
#include "ossl_ptr.h"
#include "sslutils.h"

namespace {

using namespace varn;

// Appends one commonName entry as a new last RDN. The string type is chosen from the characters,
// so the texts used here become PrintableString.
bool append_cn(X509_NAME *name, const char *cn) {
    X509NameEntryPtr entry(
        X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_APP_CHOOSE,
                                      reinterpret_cast<const unsigned char *>(cn), -1));
    return entry && X509_NAME_add_entry(name, entry.get(), -1, 0);
}

struct KeygenProgress {
    proxy_keygen_cb callback;
};

int keygen_progress(EVP_PKEY_CTX *ctx) {
    auto *progress = static_cast<KeygenProgress *>(EVP_PKEY_CTX_get_app_data(ctx));
    if (progress && progress->callback)
        progress->callback(EVP_PKEY_CTX_get_keygen_info(ctx, 0),
                           EVP_PKEY_CTX_get_keygen_info(ctx, 1), nullptr);
    return 1;
}

EvpPkeyPtr generate_rsa(int bits, proxy_keygen_cb callback) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    KeygenProgress progress{callback};
    BignumPtr e(BN_new());
    EVP_PKEY *key = nullptr;
    if (!ctx || !e || !BN_set_word(e.get(), RSA_F4) || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0)
        return nullptr;
    EVP_PKEY_CTX_set_app_data(ctx.get(), &progress);
    EVP_PKEY_CTX_set_cb(ctx.get(), keygen_progress);
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return nullptr;
    return EvpPkeyPtr(key);
}

// A request's public key as it stands in the request: present when its bit string holds data.
bool request_has_public_key(X509_REQ *req) {
    X509_PUBKEY *pub = X509_REQ_get_X509_PUBKEY(req);
    const unsigned char *data = nullptr;
    int len = 0;
    return pub != nullptr && X509_PUBKEY_get0_param(nullptr, &data, &len, nullptr, pub) &&
           data != nullptr && len > 0;
}

// The certificate takes the request's key over; the request keeps no public key, so it cannot be
// signed a second time.
bool clear_request_public_key(X509_REQ *req) {
    X509_PUBKEY *pub = X509_REQ_get_X509_PUBKEY(req);
    ASN1_OBJECT *alg = nullptr;
    if (!X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub)) return false;
    auto *empty = static_cast<unsigned char *>(OPENSSL_malloc(1));
    ASN1_OBJECT *alg_copy = OBJ_dup(alg);
    if (empty == nullptr || alg_copy == nullptr ||
        !X509_PUBKEY_set0_param(pub, alg_copy, V_ASN1_UNDEF, nullptr, empty, 0)) {
        OPENSSL_free(empty);
        ASN1_OBJECT_free(alg_copy);
        return false;
    }
    return true;
}

}  // namespace

#define SIGN_FAIL(reason)                      \
    do {                                       \
        PRXYERR(PRXYERR_F_PROXY_SIGN, reason); \
        return 1;                              \
    } while (0)

extern "C" {

static int proxy_genreq_unguarded(X509 *ucert, X509_REQ **reqp, EVP_PKEY **pkeyp, int bits,
                                  proxy_keygen_cb callback, proxy_cred_desc *) {
    if (bits == 0 && ucert != nullptr) {
        EVP_PKEY *signer_key = X509_get0_pubkey(ucert);
        if (signer_key == nullptr || EVP_PKEY_get_base_id(signer_key) != EVP_PKEY_RSA) {
            PRXYERR(PRXYERR_F_PROXY_GENREQ, PRXYERR_R_PROCESS_PROXY_KEY);
            return 1;
        }
        bits = 8 * EVP_PKEY_get_size(signer_key);
    }
    EvpPkeyPtr key = generate_rsa(bits, callback);
    if (!key) {
        PRXYERR(PRXYERR_F_PROXY_GENREQ, PRXYERR_R_PROCESS_PROXY_KEY);
        return 1;
    }
    X509ReqPtr req(X509_REQ_new());
    if (!req || !X509_REQ_set_version(req.get(), 0)) {
        PRXYERR(PRXYERR_F_PROXY_GENREQ, PRXYERR_R_PROCESS_REQ);
        return 1;
    }
    X509NamePtr name(ucert ? X509_NAME_dup(X509_get_subject_name(ucert)) : X509_NAME_new());
    if (!name || !append_cn(name.get(), "proxy") ||
        !X509_REQ_set_subject_name(req.get(), name.get()) ||
        !X509_REQ_set_pubkey(req.get(), key.get())) {
        PRXYERR(PRXYERR_F_PROXY_GENREQ, PRXYERR_R_PROCESS_REQ);
        return 1;
    }
    // SHA-256: an MD5 signature is forgeable and refused by current peers.
    if (!X509_REQ_sign(req.get(), key.get(), EVP_sha256())) {
        PRXYERR(PRXYERR_F_PROXY_GENREQ, PRXYERR_R_PROCESS_SIGN);
        return 1;
    }
    *reqp = req.release();
    *pkeyp = key.release();
    return 0;
}

VARN_API int proxy_genreq(X509 *ucert, X509_REQ **reqp, EVP_PKEY **pkeyp, int bits,
                          proxy_keygen_cb callback, proxy_cred_desc *pcd) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_PROXY_GENREQ, 1, [&] {
        return proxy_genreq_unguarded(ucert, reqp, pkeyp, bits, callback, pcd);
    });
}

VARN_API int proxy_sign(X509 *user_cert, EVP_PKEY *user_private_key, const EVP_MD *method,
                        X509_REQ *req, X509 **new_cert, int hours, int limited_proxy) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_PROXY_SIGN, 1, [&] {
        return varn::sign_proxy(0, user_cert, user_private_key, method, req, new_cert,
                                hours * 3600L, limited_proxy, 0, "proxy", nullptr);
    });
}

VARN_API int proxy_sign_ext(int function, X509 *user_cert, EVP_PKEY *user_private_key,
                            const EVP_MD *method, X509_REQ *req, X509 **new_cert, int seconds,
                            int limited_proxy, int serial_num, const char *newcn,
                            STACK_OF(X509_EXTENSION) * extensions) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_PROXY_SIGN, 1, [&] {
        return varn::sign_proxy(function, user_cert, user_private_key, method, req, new_cert,
                                seconds, limited_proxy, serial_num, newcn, extensions);
    });
}

}  // extern "C"

namespace varn {

int sign_proxy(int function, X509 *user_cert, EVP_PKEY *user_private_key, const EVP_MD *method,
               X509_REQ *req, X509 **new_cert, long seconds, int limited_proxy, int serial_num,
               const char *newcn, STACK_OF(X509_EXTENSION) * extensions) {
    if (req == nullptr || !request_has_public_key(req)) SIGN_FAIL(PRXYERR_R_MALFORM_REQ);
    EvpPkeyPtr req_key(X509_REQ_get_pubkey(req));
    if (!req_key) SIGN_FAIL(PRXYERR_R_MALFORM_REQ);
    int verified = X509_REQ_verify(req, req_key.get());
    if (verified < 0) SIGN_FAIL(PRXYERR_R_SIG_VERIFY);
    if (verified == 0) SIGN_FAIL(PRXYERR_R_SIG_BAD);

    if (user_cert == nullptr || user_private_key == nullptr) SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);
    X509NamePtr name(X509_NAME_dup(X509_get_subject_name(user_cert)));
    if (!name || !append_cn(name.get(), newcn ? newcn : "proxy"))
        SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);
    if (function == 0) {
        if (name_entries_cmp(name.get(), X509_REQ_get_subject_name(req)) != 0)
            SIGN_FAIL(PRXYERR_R_BAD_PROXY_ISSUER);
        if (limited_proxy) {
            X509NameEntryPtr last(
                X509_NAME_delete_entry(name.get(), X509_NAME_entry_count(name.get()) - 1));
            if (!last || !append_cn(name.get(), "limited proxy"))
                SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);
        }
    }

    X509Ptr cert(X509_new());
    if (!cert || !X509_set_subject_name(cert.get(), name.get())) SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);
    // Serial 0 takes the signer's whole serial number: serials beyond 32 bits are common.
    Asn1IntegerPtr serial(serial_num != 0 ? ASN1_INTEGER_new()
                                          : ASN1_INTEGER_dup(X509_get0_serialNumber(user_cert)));
    if (!serial || (serial_num != 0 && !ASN1_INTEGER_set(serial.get(), serial_num)) ||
        !X509_set_serialNumber(cert.get(), serial.get()))
        SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);
    X509_NAME *issuer =
        function == 0 ? X509_get_subject_name(user_cert) : X509_get_issuer_name(user_cert);
    if (!X509_set_issuer_name(cert.get(), issuer)) SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);

    time_t now = time(nullptr);
    if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -300, &now))
        SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);
    if (seconds != 0 ? !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, seconds, &now)
                     : !X509_set1_notAfter(cert.get(), X509_get0_notAfter(user_cert)))
        SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);

    if (!X509_set_pubkey(cert.get(), req_key.get()) || !clear_request_public_key(req))
        SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);
    if (!X509_set_version(cert.get(), 2)) SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);

    if (extensions != nullptr) {
        for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i)
            if (!X509_add_ext(cert.get(), sk_X509_EXTENSION_value(extensions, i), -1))
                SIGN_FAIL(PRXYERR_R_DELEGATE_COPY);
    }

    EVP_PKEY *cert_key = X509_get0_pubkey(cert.get());
    if (cert_key && EVP_PKEY_missing_parameters(cert_key) &&
        !EVP_PKEY_missing_parameters(user_private_key))
        EVP_PKEY_copy_parameters(cert_key, user_private_key);

    if (!X509_sign(cert.get(), user_private_key, method)) SIGN_FAIL(PRXYERR_R_PROCESS_SIGNC);
    *new_cert = cert.release();
    return 0;
}

}  // namespace varn
