// Proxy requests and proxy certificates.
#include "proxy_sign.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <ctime>

#include "cred_desc.h"
#include "errors.h"
#include "key_ahead.h"
#include "ossl_ptr.h"
#include "random_pool.h"
#include "rsa_keygen.h"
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

// A fresh serial for an RFC 3820 proxy: 63 random bits, positive and not 0, so that the proxies
// of one signer do not repeat.
BignumPtr fresh_proxy_serial() {
    random_pool::ensure_seeded();
    BignumPtr serial(BN_new());
    if (!serial) return nullptr;
    do {
        if (!BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) return nullptr;
    } while (BN_is_zero(serial.get()));
    return serial;
}

int policy_language_nid(int language) {
    switch (language) {
        case PROXY_RFC3820_INHERIT_ALL:
            return NID_id_ppl_inheritAll;
        case PROXY_RFC3820_INDEPENDENT:
            return NID_Independent;
        default:
            return NID_undef;
    }
}

// The two extensions that make a certificate an RFC 3820 proxy here: a critical proxyCertInfo
// without a path-length limit, and a critical key usage for signing and key exchange.
bool add_rfc3820_extensions(X509 *cert, int language_nid) {
    using BitStringPtr =
        std::unique_ptr<ASN1_BIT_STRING, OsslDeleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
    ProxyCertInfoPtr info(PROXY_CERT_INFO_EXTENSION_new());
    if (!info || info->proxyPolicy == nullptr) return false;
    ASN1_OBJECT_free(info->proxyPolicy->policyLanguage);
    info->proxyPolicy->policyLanguage = OBJ_nid2obj(language_nid);
    BitStringPtr usage(ASN1_BIT_STRING_new());
    return usage && ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) &&  // digitalSignature
           ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) &&           // keyEncipherment
           X509_add1_ext_i2d(cert, NID_proxyCertInfo, info.get(), 1, X509V3_ADD_DEFAULT) == 1 &&
           X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

#define SIGN_FAIL(reason)                      \
    do {                                       \
        PRXYERR(PRXYERR_F_PROXY_SIGN, reason); \
        return 1;                              \
    } while (0)

extern "C" {

static int generate_request(X509 *ucert, X509_REQ **reqp, EVP_PKEY **pkeyp, int bits,
                            proxy_keygen_cb callback, proxy_cred_desc *pcd) {
    if (bits == 0 && ucert != nullptr) {
        EVP_PKEY *signer_key = X509_get0_pubkey(ucert);
        if (signer_key == nullptr || EVP_PKEY_get_base_id(signer_key) != EVP_PKEY_RSA) {
            PRXYERR(PRXYERR_F_PROXY_GENREQ, PRXYERR_R_PROCESS_PROXY_KEY);
            return 1;
        }
        bits = 8 * EVP_PKEY_get_size(signer_key);
    }
    varn::keygen::MadeAhead made;
    if (pcd != nullptr && pcd->key_ahead != nullptr) {
        // Used once: a key of another size, or one whose making failed, goes with it.
        made = varn::keygen::take_key_ahead(pcd->key_ahead, bits, callback, ucert);
        varn::replace_key_ahead(pcd, nullptr);
    }
    EvpPkeyPtr key = std::move(made.key);
    if (!key)
        key = varn::keygen::generate_rsa(bits, [callback](int stage, int n) {
            if (callback != nullptr) callback(stage, n, nullptr);
        });
    if (!key) {
        PRXYERR(PRXYERR_F_PROXY_GENREQ, PRXYERR_R_PROCESS_PROXY_KEY);
        return 1;
    }
    // The key's thread signed the request already when it knew the certificate's subject.
    X509ReqPtr req = std::move(made.request);
    int reason = 0;
    if (!req)
        req = varn::make_proxy_request(key.get(), ucert ? X509_get_subject_name(ucert) : nullptr,
                                       &reason);
    if (!req) {
        varn::err::push(varn::err::prxy, varn::err::PRXYERR_F_PROXY_GENREQ, reason, __LINE__);
        return 1;
    }
    *reqp = req.release();
    *pkeyp = key.release();
    return 0;
}

VARN_API int proxy_genreq(X509 *ucert, X509_REQ **reqp, EVP_PKEY **pkeyp, int bits,
                          proxy_keygen_cb callback, proxy_cred_desc *pcd) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_PROXY_GENREQ, 1, [&] {
        return generate_request(ucert, reqp, pkeyp, bits, callback, pcd);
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

VARN_API int proxy_sign_rfc3820(X509 *user_cert, EVP_PKEY *user_private_key, const EVP_MD *method,
                                X509_REQ *req, X509 **new_cert, long seconds, int language) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_PROXY_SIGN, 1, [&] {
        return varn::sign_rfc3820_proxy(user_cert, user_private_key, method, req, new_cert, seconds,
                                        language);
    });
}

}  // extern "C"

namespace varn {

namespace {

// The request's public key when the request carries one and is signed by it; nothing, with the
// reason queued, otherwise.
EvpPkeyPtr checked_request_key(X509_REQ *req) {
    auto fail = [](int reason) {
        err::push(err::prxy, err::PRXYERR_F_PROXY_SIGN, reason, __LINE__);
        return nullptr;
    };
    if (req == nullptr || !request_has_public_key(req)) return fail(PRXYERR_R_MALFORM_REQ);
    EvpPkeyPtr req_key(X509_REQ_get_pubkey(req));
    if (!req_key) return fail(PRXYERR_R_MALFORM_REQ);
    int verified = X509_REQ_verify(req, req_key.get());
    if (verified < 0) return fail(PRXYERR_R_SIG_VERIFY);
    if (verified == 0) return fail(PRXYERR_R_SIG_BAD);
    return req_key;
}

// Back-dated by 300 seconds against clock skew; seconds 0 ends with the signer. An end past
// latest_end is cut to it; an end that cannot be compared fails.
bool set_validity(X509 *cert, long seconds, X509 *user_cert, const ASN1_TIME *latest_end) {
    time_t now = time(nullptr);
    if (!X509_time_adj_ex(X509_getm_notBefore(cert), 0, -300, &now) ||
        !(seconds != 0 ? X509_time_adj_ex(X509_getm_notAfter(cert), 0, seconds, &now) != nullptr
                       : X509_set1_notAfter(cert, X509_get0_notAfter(user_cert)) == 1))
        return false;
    if (latest_end == nullptr) return true;
    int order = ASN1_TIME_compare(X509_get0_notAfter(cert), latest_end);
    if (order == -2) return false;
    return order <= 0 || X509_set1_notAfter(cert, latest_end) == 1;
}

}  // namespace

// With a provider's RSA key X509_sign decodes the algorithm identifier into the certificate's own
// embedded fields and, when memory runs out there, frees those fields, which it never allocated
// (the key's legacy form avoids that but leaks in its export then). Here the fields are set in
// place and the re-encoded TBSCertificate is signed; other keys go to X509_sign.
bool sign_certificate(X509 *cert, EVP_PKEY *key, const EVP_MD *md) {
    int sig_nid = NID_undef;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
        !OBJ_find_sigid_by_algs(&sig_nid, EVP_MD_get_type(md), EVP_PKEY_RSA))
        return X509_sign(cert, key, md) != 0;
    // The fields are the certificate's own; X509_get0_* only hands them out as const.
    auto *tbs_alg = const_cast<X509_ALGOR *>(X509_get0_tbs_sigalg(cert));
    const ASN1_BIT_STRING *sig_c = nullptr;
    const X509_ALGOR *outer_c = nullptr;
    X509_get0_signature(&sig_c, &outer_c, cert);
    auto *outer = const_cast<X509_ALGOR *>(outer_c);
    auto *sig = const_cast<ASN1_BIT_STRING *>(sig_c);
    if (!X509_ALGOR_set0(tbs_alg, OBJ_nid2obj(sig_nid), V_ASN1_NULL, nullptr) ||
        !X509_ALGOR_set0(outer, OBJ_nid2obj(sig_nid), V_ASN1_NULL, nullptr))
        return false;
    unsigned char *tbs = nullptr;
    int tbs_len = i2d_re_X509_tbs(cert, &tbs);
    OsslBytes tbs_held(tbs);
    if (tbs_len <= 0) return false;
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, tbs, static_cast<std::size_t>(tbs_len)) != 1)
        return false;
    OsslBytes out(static_cast<unsigned char *>(OPENSSL_malloc(len)));
    if (!out ||
        EVP_DigestSign(ctx.get(), out.get(), &len, tbs, static_cast<std::size_t>(tbs_len)) != 1 ||
        ASN1_BIT_STRING_set(sig, out.get(), static_cast<int>(len)) != 1)
        return false;
    // Whole bytes, none of whose trailing zero bits may be cut from the encoding.
    sig->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    sig->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return true;
}

X509ReqPtr make_proxy_request(EVP_PKEY *key, const X509_NAME *signer, int *reason) {
    *reason = PRXYERR_R_PROCESS_REQ;
    X509ReqPtr req(X509_REQ_new());
    if (!req || !X509_REQ_set_version(req.get(), 0)) return nullptr;
    X509NamePtr name(signer ? X509_NAME_dup(signer) : X509_NAME_new());
    // The request holds the public half only: whatever it is used for then never sees, or
    // copies, the private numbers.
    EvpPkeyPtr public_key = keygen::public_part(key);
    if (!name || !public_key || !append_cn(name.get(), "proxy") ||
        !X509_REQ_set_subject_name(req.get(), name.get()) ||
        !X509_REQ_set_pubkey(req.get(), public_key.get()))
        return nullptr;
    // SHA-256: an MD5 signature is forgeable and refused by current peers. The key signs through
    // its own RSA object, which keeps it in secure memory.
    *reason = PRXYERR_R_PROCESS_SIGN;
    if (!keygen::sign_request(req.get(), key)) return nullptr;
    *reason = 0;
    return req;
}

int sign_proxy(int function, X509 *user_cert, EVP_PKEY *user_private_key, const EVP_MD *method,
               X509_REQ *req, X509 **new_cert, long seconds, int limited_proxy, int serial_num,
               const char *newcn, STACK_OF(X509_EXTENSION) * extensions,
               const ASN1_TIME *latest_end) {
    EvpPkeyPtr req_key = checked_request_key(req);
    if (!req_key) return 1;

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

    if (!set_validity(cert.get(), seconds, user_cert, latest_end))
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

    if (!sign_certificate(cert.get(), user_private_key, method)) SIGN_FAIL(PRXYERR_R_PROCESS_SIGNC);
    *new_cert = cert.release();
    return 0;
}

int sign_rfc3820_proxy(X509 *user_cert, EVP_PKEY *user_private_key, const EVP_MD *method,
                       X509_REQ *req, X509 **new_cert, long seconds, int language,
                       const ASN1_TIME *latest_end) {
    int language_nid = policy_language_nid(language);
    if (language_nid == NID_undef) SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);
    EvpPkeyPtr req_key = checked_request_key(req);
    if (!req_key) return 1;
    if (user_cert == nullptr || user_private_key == nullptr) SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);

    // The request's subject is not used: the name is the signer's plus the new serial.
    BignumPtr serial = fresh_proxy_serial();
    OsslString serial_text(serial ? BN_bn2dec(serial.get()) : nullptr);
    Asn1IntegerPtr serial_number(serial ? BN_to_ASN1_INTEGER(serial.get(), nullptr) : nullptr);
    X509NamePtr name(X509_NAME_dup(X509_get_subject_name(user_cert)));
    if (!serial_text || !serial_number || !name || !append_cn(name.get(), serial_text.get()))
        SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);

    X509Ptr cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), 2) ||
        !X509_set_serialNumber(cert.get(), serial_number.get()) ||
        !X509_set_subject_name(cert.get(), name.get()) ||
        !X509_set_issuer_name(cert.get(), X509_get_subject_name(user_cert)) ||
        !set_validity(cert.get(), seconds, user_cert, latest_end) ||
        !X509_set_pubkey(cert.get(), req_key.get()) || !clear_request_public_key(req))
        SIGN_FAIL(PRXYERR_R_PROCESS_PROXY);
    if (!add_rfc3820_extensions(cert.get(), language_nid)) SIGN_FAIL(PRXYERR_R_EXT_ADD);
    if (!sign_certificate(cert.get(), user_private_key, method)) SIGN_FAIL(PRXYERR_R_PROCESS_SIGNC);
    *new_cert = cert.release();
    return 0;
}

}  // namespace varn
