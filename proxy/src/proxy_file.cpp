// The proxy file: proxy certificate, its unencrypted key, the signer and the signer's chain.
#include <openssl/pem.h>

#include <string>

#include "errors.h"
#include "file_read.h"
#include "ossl_ptr.h"
#include "platform/atomic_file.h"
#include "proxy_sign.h"
#include "rsa_keygen.h"
#include "sslutils.h"

extern "C" {

// Cannot throw: OpenSSL's writers, and the key writer's arrays are from the secure heap.
VARN_API int proxy_marshal_bp(BIO *bp, X509 *ncert, EVP_PKEY *npkey, X509 *ucert,
                              STACK_OF(X509) * chain) {
    if (!PEM_write_bio_X509(bp, ncert)) return PROXY_MARSHAL_CERT_FAILED;
    // The kit's own keys are encoded in secure memory; OpenSSL's writer would copy them out.
    if (varn::keygen::is_own_rsa(npkey) ? !varn::keygen::write_private_key(bp, npkey)
                                        : !PEM_write_bio_PrivateKey_traditional(
                                              bp, npkey, nullptr, nullptr, 0, nullptr, nullptr))
        return PROXY_MARSHAL_KEY_FAILED;
    if (ucert != nullptr && !PEM_write_bio_X509(bp, ucert)) return PROXY_MARSHAL_SIGNER_FAILED;
    if (chain != nullptr) {
        X509_NAME *proxy_subject = X509_get_subject_name(ncert);
        X509_NAME *signer_subject = ucert ? X509_get_subject_name(ucert) : nullptr;
        for (int i = sk_X509_num(chain) - 1; i >= 0; --i) {
            X509 *c = sk_X509_value(chain, i);
            X509_NAME *subject = X509_get_subject_name(c);
            if (name_entries_cmp(subject, proxy_subject) == 0 ||
                (signer_subject && name_entries_cmp(subject, signer_subject) == 0) ||
                name_entries_cmp(subject, X509_get_issuer_name(c)) == 0)
                continue;
            if (!PEM_write_bio_X509(bp, c)) return PROXY_MARSHAL_CHAIN_FAILED;
        }
    }
    return 0;
}

}  // extern "C"

namespace {

// The earliest end among the signer and the chain it was loaded with: a proxy is worth no more
// than the shortest-lived certificate behind it. Fails (nullptr, with a record) when one has
// ended already or an end cannot be read.
const ASN1_TIME *chain_end(X509 *signer, STACK_OF(X509) * chain) {
    using namespace varn;
    X509 *earliest = signer;
    bool readable = true;
    for (int i = 0; readable && chain != nullptr && i < sk_X509_num(chain); ++i) {
        X509 *c = sk_X509_value(chain, i);
        int order = ASN1_TIME_compare(X509_get0_notAfter(c), X509_get0_notAfter(earliest));
        readable = order != -2;
        if (order < 0) earliest = c;
    }
    const ASN1_TIME *end = X509_get0_notAfter(earliest);
    time_t now = time(nullptr);
    // X509_cmp_time gives 0 for a time it cannot read (or compare, when memory runs out).
    int cmp = readable ? X509_cmp_time(end, &now) : 0;
    if (cmp > 0) return end;
    OsslString subject(X509_NAME_oneline(X509_get_subject_name(earliest), nullptr, 0));
    if (cmp == 0)
        PRXYERR(PRXYERR_F_LOCAL_CREATE, PRXYERR_R_PROCESS_CERT,
                "\n        Subject=", subject ? subject.get() : "UNKNOWN",
                "\n        Its end time could not be read");
    else
        PRXYERR(PRXYERR_F_LOCAL_CREATE, PRXYERR_R_USER_CERT_EXPIRED,
                "\n        Subject=", subject ? subject.get() : "UNKNOWN");
    return nullptr;
}

// Makes the key and request, lets issue sign the proxy certificate, and writes the proxy file.
template <typename Issue>
int create_local(proxy_cred_desc *pcd, const char *outfile, int hours, int bits,
                 proxy_keygen_cb callback, Issue &&issue) {
    using namespace varn;
    const std::string path = outfile ? outfile : "";
    // A proxy that is expired when written would replace a good one for nothing; 0 hours is the
    // signer's own end, as with the signing step.
    if (hours < 0) {
        PRXYERR(PRXYERR_F_LOCAL_CREATE, PRXYERR_R_PROBLEM_PROXY_FILE,
                "\n        Lifetime of " + std::to_string(hours) + " hours for File=", path);
        return -1;
    }
    // The proxy is written to an unnamed file beside the old one, which gets its name only when
    // whole: a failure or a kill leaves the old proxy as it was and no key anywhere else, and
    // nothing planted at the path (a link, a FIFO, a device) is written through or replaced.
    platform::AtomicFile file(path, 0600);
    if (!file.ok()) {
        files::push_system_error(file.error(), "open");
        PRXYERR(PRXYERR_F_LOCAL_CREATE, PRXYERR_R_PROBLEM_PROXY_FILE,
                "\n        Open failed for File=", path, files::kind_detail(file.error()));
        return -1;
    }
    if (pcd == nullptr || pcd->user_cert == nullptr) {
        PRXYERR(PRXYERR_F_PROXY_SIGN, PRXYERR_R_PROCESS_PROXY);
        return -1;
    }
    const ASN1_TIME *latest_end = chain_end(pcd->user_cert, pcd->chain);
    if (latest_end == nullptr) return -1;
    X509_REQ *raw_req = nullptr;
    EVP_PKEY *raw_key = nullptr;
    if (proxy_genreq(pcd->user_cert, &raw_req, &raw_key, bits, callback, pcd) != 0) return -1;
    X509ReqPtr req(raw_req);
    EvpPkeyPtr key(raw_key);

    X509 *raw_cert = nullptr;
    if (issue(req.get(), &raw_cert, latest_end) != 0) return -1;
    X509Ptr cert(raw_cert);

    // The whole file is made in memory that is wiped when freed, then written in one go.
    BioPtr text(BIO_new(BIO_s_secmem()));
    if (!text ||
        proxy_marshal_bp(text.get(), cert.get(), key.get(), pcd->user_cert, pcd->chain) != 0) {
        // Only memory can fail here; the old proxy stays.
        PRXYERR(PRXYERR_F_LOCAL_CREATE, PRXYERR_R_PROBLEM_PROXY_FILE,
                "\n        Write failed for File=", path);
        return -1;
    }
    char *data = nullptr;
    long size = BIO_get_mem_data(text.get(), &data);
    if (size <= 0 || !file.write(data, static_cast<std::size_t>(size))) {
        files::push_system_error(file.error(), "write");
        PRXYERR(PRXYERR_F_LOCAL_CREATE, PRXYERR_R_PROBLEM_PROXY_FILE,
                "\n        Write failed for File=", path);
        return -1;
    }
    if (!file.commit()) {
        files::push_system_error(file.error(), file.error_call());
        PRXYERR(PRXYERR_F_LOCAL_CREATE, PRXYERR_R_PROBLEM_PROXY_FILE,
                "\n        Write failed for File=", path, files::kind_detail(file.error()));
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

static int create_local_proxy(proxy_cred_desc *pcd, const char *outfile, int hours, int bits,
                              int limited_proxy, proxy_keygen_cb callback) {
    using namespace varn;
    return create_local(pcd, outfile, hours, bits, callback,
                        [&](X509_REQ *req, X509 **cert, const ASN1_TIME *latest_end) {
                            ExtStackPtr extensions(sk_X509_EXTENSION_new_null());
                            if (!extensions) {
                                PRXYERR(PRXYERR_F_PROXY_SIGN, PRXYERR_R_CLASS_ADD_EXT);
                                return 1;
                            }
                            // SHA-256 rather than MD5, which is forgeable and refused by current
                            // TLS peers.
                            return sign_proxy(0, pcd->user_cert, pcd->user_key, EVP_sha256(), req,
                                              cert, hours * 3600L, limited_proxy, 0, "proxy",
                                              extensions.get(), latest_end);
                        });
}

VARN_API int proxy_create_local(proxy_cred_desc *pcd, const char *outfile, int hours, int bits,
                                int limited_proxy, proxy_keygen_cb callback) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_LOCAL_CREATE, -1, [&] {
        return create_local_proxy(pcd, outfile, hours, bits, limited_proxy, callback);
    });
}

static int create_local_rfc3820_proxy(proxy_cred_desc *pcd, const char *outfile, int hours,
                                      int bits, int language, proxy_keygen_cb callback) {
    using namespace varn;
    return create_local(pcd, outfile, hours, bits, callback,
                        [&](X509_REQ *req, X509 **cert, const ASN1_TIME *latest_end) {
                            return sign_rfc3820_proxy(pcd->user_cert, pcd->user_key, EVP_sha256(),
                                                      req, cert, hours * 3600L, language,
                                                      latest_end);
                        });
}

VARN_API int proxy_create_local_rfc3820(proxy_cred_desc *pcd, const char *outfile, int hours,
                                        int bits, int language, proxy_keygen_cb callback) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_LOCAL_CREATE, -1, [&] {
        return create_local_rfc3820_proxy(pcd, outfile, hours, bits, language, callback);
    });
}

}  // extern "C"
