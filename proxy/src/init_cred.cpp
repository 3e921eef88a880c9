// Setting up a process's credential: the user's proxy and an SSL context that accepts proxies.
#include "init_cred.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "errors.h"
#include "file_read.h"
#include "no_pass_phrase.h"
#include "ossl_ptr.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/regular_file.h"
#include "random_pool.h"
#include "sslutils.h"
#include "verify.h"

namespace {

using namespace varn;

std::string or_none(const char *s) {
    return s ? s : "NONE";
}

int proxy_ssl_verify_callback(X509_STORE_CTX *ctx, void *) {
    // The issuer check that lets user certificates issue proxies sits on the context's store,
    // from which OpenSSL copies it into this context.
    return prxy::guarded(err::PRXYERR_F_VERIFY_CB, 0, [&] {
        if (!verify::proxy_path_within_limit(ctx)) return 0;
        return verify::verify_every_certificate(ctx);
    });
}

// The store the chain this side sends is built from: the trusted folder and file, and the
// certificates of the proxy file. Those certificates are only sent: a peer's chain is verified
// against the context's own store, which holds none of them, so a CA carried in a proxy file
// (one a delegated proxy made by someone else may hold) never anchors a peer.
bool set_sending_store(SSL_CTX *ctx, const char *file, const char *dir, STACK_OF(X509) * chain) {
    X509StorePtr store(X509_STORE_new());
    if (!store) return false;
    X509_STORE_set_check_issued(store.get(), verify::proxy_check_issued);
    X509_STORE_set_get_issuer(store.get(), verify::proxy_get_issuer);
    X509_STORE_set_flags(store.get(), X509_V_FLAG_ALLOW_PROXY_CERTS);
    bool ok = (file == nullptr && dir == nullptr) ||
              X509_STORE_load_locations(store.get(), file, dir) == 1;
    for (int i = 0; ok && i < sk_X509_num(chain); ++i)
        ok = X509_STORE_add_cert(store.get(), sk_X509_value(chain, i)) == 1;
    return ok && SSL_CTX_set0_chain_cert_store(ctx, store.release()) == 1;
}

// OpenSSL sends the chain it finds in the sending store for the certificate, the self-signed CA
// at its top included. A peer anchors only at a CA of its own trusted folder, so that root is one
// more certificate it reads and decodes for nothing: each handshake builds the same chain without
// it. A chain the caller gave, for the context or the connection, is sent as given. Where the
// chain cannot be built so, the handshake builds it as before, and fails as before.
int send_chain_without_root(SSL *ssl, void *) noexcept {
    STACK_OF(X509) *given = nullptr, *extra = nullptr;
    SSL_get0_chain_certs(ssl, &given);
    SSL_CTX_get_extra_chain_certs_only(SSL_get_SSL_CTX(ssl), &extra);
    if (given == nullptr && sk_X509_num(extra) <= 0 &&
        !(SSL_get_mode(ssl) & SSL_MODE_NO_AUTO_CHAIN)) {
        ERR_set_mark();
        SSL_build_cert_chain(ssl, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_NO_ROOT);
        ERR_pop_to_mark();
    }
    return 1;
}

// The proxy file holds an unencrypted key: a file someone else owns or may read or write (one
// planted in the temporary folder before its owner made theirs, say) is refused.
bool proxy_file_is_private(const char *path) {
    std::optional<std::string> problem = paths::private_file_problem(path);
    if (!problem) return true;
    PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROBLEM_KEY_FILE, "\n        File=", path, "\n        ",
            *problem);
    return false;
}

}  // namespace

namespace varn::proxy_tmp {

int marshal_with_base(const std::string &base, X509 *ncert, EVP_PKEY *npkey, X509 *ucert,
                      STACK_OF(X509) * chain, char **out_env) {
    // The first free sequence number, taken by creating the file exclusively: a name that
    // appears between a test and the open is never written through.
    std::string path;
    int fd = -1;
    for (int n = 0; fd < 0; ++n) {
        path = paths::temp_dir() + "/x509up_p" + std::to_string(getuid()) + "." + base + "." +
               std::to_string(n);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        PRXYERR(PRXYERR_F_PROXY_MARSHAL_TMP, PRXYERR_R_PROBLEM_PROXY_FILE);
        return 1;
    }
    fchmod(fd, 0600);
    std::string env = "X509_USER_DELEG_PROXY=" + path;
    if (out_env != nullptr) {
        *out_env = OPENSSL_strdup(env.c_str());
        if (*out_env == nullptr) {
            PRXYERR(PRXYERR_F_PROXY_MARSHAL_TMP, err::kReasonOutOfMemory);
            close(fd);
            return 1;
        }
    } else {
        setenv("X509_USER_DELEG_PROXY", path.c_str(), 1);
    }
    BioPtr bio(BIO_new_fd(fd, BIO_CLOSE));
    if (!bio) {
        close(fd);
        return 1;
    }
    return proxy_marshal_bp(bio.get(), ncert, npkey, ucert, chain);
}

std::string fresh_base() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    random_pool::ensure_seeded();
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::to_string(getpid());
    std::string base;
    for (unsigned char b : bytes) base += kChars[b % (sizeof kChars - 1)];
    return base;
}

}  // namespace varn::proxy_tmp

extern "C" {

static int load_proxy_chain(STACK_OF(X509) * cert_chain, const char *file, BIO *bp) {
    files::FileBytes bytes;
    BioPtr owned;
    BIO *in = bp;
    if (in == nullptr) {
        if (file == nullptr) return 1;
        if (!bytes.read(file, platform::kCredentialFileLimit) || !(owned = bytes.bio())) {
            files::push_read_error(bytes.error());
            err::push_under(ERR_LIB_X509, "proxy_load_user_proxy", ERR_R_SYS_LIB, "sslutils",
                            __LINE__, {files::kind_detail(bytes.error())});
            return -1;
        }
        in = owned.get();
    }
    int count = 0;
    bool skip_first = bp == nullptr;
    // The reader's record at the end of the input is judged and cleared; the caller's stay.
    ERR_set_mark();
    while (X509Ptr cert{PEM_read_bio_X509(in, nullptr, refuse_pass_phrase, nullptr)}) {
        ++count;
        if (skip_first && count == 1) continue;
        if (!sk_X509_push(cert_chain, cert.get())) {
            ERR_clear_last_mark();
            return -1;
        }
        cert.release();  // the chain holds it now
    }
    unsigned long e = ERR_peek_last_error();
    if (count > 0 && ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_pop_to_mark();
        return count;
    }
    ERR_clear_last_mark();
    err::push_under(ERR_LIB_X509, "proxy_load_user_proxy", ERR_R_PEM_LIB, "sslutils", __LINE__);
    return -1;
}

VARN_API int proxy_load_user_proxy(STACK_OF(X509) * cert_chain, const char *file, BIO *bp) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_INIT_CRED, -1,
                               [&] { return load_proxy_chain(cert_chain, file, bp); });
}

static int marshal_to_temporary(X509 *ncert, EVP_PKEY *npkey, X509 *ucert, STACK_OF(X509) * chain,
                                char **filename) {
    return proxy_tmp::marshal_with_base(proxy_tmp::fresh_base(), ncert, npkey, ucert, chain,
                                        filename);
}

VARN_API int proxy_marshal_tmp(X509 *ncert, EVP_PKEY *npkey, X509 *ucert, STACK_OF(X509) * chain,
                               char **filename) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_PROXY_MARSHAL_TMP, 1, [&] {
        return marshal_to_temporary(ncert, npkey, ucert, chain, filename);
    });
}

// The locations proxy_get_filenames gives for what the descriptor still lacks: the proxy file
// when it holds neither certificate nor key, else the certificate's and the key's.
struct CredentialLocations {
    OsslString trusted_file, trusted_dir, proxy, cert, key;
    bool want_proxy = false;
};

static bool find_locations(const proxy_cred_desc *pcd, CredentialLocations &l) {
    char *cert_file = nullptr, *cert_dir = nullptr, *proxy = nullptr, *cert = nullptr,
         *key = nullptr;
    l.want_proxy = pcd->user_cert == nullptr && pcd->user_key == nullptr;
    int rc = proxy_get_filenames(1, &cert_file, &cert_dir, l.want_proxy ? &proxy : nullptr,
                                 pcd->user_cert == nullptr ? &cert : nullptr,
                                 pcd->user_key == nullptr ? &key : nullptr);
    l.trusted_file.reset(cert_file);
    l.trusted_dir.reset(cert_dir);
    l.proxy.reset(proxy);
    l.cert.reset(cert);
    l.key.reset(key);
    return rc == 0;
}

static bool keep_trusted_locations(proxy_cred_desc *pcd, const CredentialLocations &l) {
    // A copy that cannot be made would leave a descriptor set up without its trusted folder.
    if (l.trusted_dir) {
        OPENSSL_free(pcd->cert_dir);
        pcd->cert_dir = OPENSSL_strdup(l.trusted_dir.get());
        if (pcd->cert_dir == nullptr) {
            PRXYERR(PRXYERR_F_INIT_CRED, err::kReasonOutOfMemory);
            return false;
        }
    }
    if (l.trusted_file) {
        OPENSSL_free(pcd->cert_file);
        pcd->cert_file = OPENSSL_strdup(l.trusted_file.get());
        if (pcd->cert_file == nullptr) {
            PRXYERR(PRXYERR_F_INIT_CRED, err::kReasonOutOfMemory);
            return false;
        }
    }
    return true;
}

// A new context in the descriptor, whose verification accepts proxies.
static SSL_CTX *make_proxy_context(proxy_cred_desc *pcd) {
    OPENSSL_init_ssl(0, nullptr);
    random_pool::ensure_seeded();  // every handshake draws from the pool
    SSL_CTX_free(pcd->ssl_ctx);
    // TLS_method: the protocol version the kit first asked for no longer exists.
    pcd->ssl_ctx = SSL_CTX_new(TLS_method());
    if (pcd->ssl_ctx == nullptr) {
        // OpenSSL fails here without a word when its first allocation fails.
        PRXYERR(PRXYERR_F_INIT_CRED, err::kReasonOutOfMemory);
        return nullptr;
    }
    SSL_CTX *ctx = pcd->ssl_ctx;
    SSL_CTX_set_cert_verify_callback(ctx, proxy_ssl_verify_callback, nullptr);
    SSL_CTX_set_cert_cb(ctx, send_chain_without_root, nullptr);
    X509_STORE_set_check_issued(SSL_CTX_get_cert_store(ctx), verify::proxy_check_issued);
    X509_STORE_set_get_issuer(SSL_CTX_get_cert_store(ctx), verify::proxy_get_issuer);
    // RFC 3820 proxies, for the peer's chain and for the chain this side sends.
    X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx), X509_V_FLAG_ALLOW_PROXY_CERTS);
    SSL_CTX_sess_set_cache_size(ctx, 5);
    return ctx;
}

// The trusted file and folder, and the trusted file's names as the CAs a server asks clients
// for. False with a record.
static bool load_trusted(SSL_CTX *ctx, const char *file, const char *dir) {
    // OpenSSL opens the trusted file itself, and would block on a FIFO in its place.
    int trusted_error = 0;
    if (file != nullptr) {
        int fd = platform::open_regular(file, &trusted_error);
        if (fd >= 0) close(fd);
        files::push_read_error(trusted_error);
    }
    if (trusted_error != 0 || !SSL_CTX_load_verify_locations(ctx, file, dir)) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERTS,
                "\n        x509_cert_file=", or_none(file),
                "\n        x509_cert_dir=", or_none(dir), files::kind_detail(trusted_error));
        return false;
    }
    if (file != nullptr) {
        SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(file));
        if (SSL_CTX_get_client_CA_list(ctx) == nullptr) {
            PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROBLEM_CLIENT_CA, "\n        File=", file);
            return false;
        }
    }
    return true;
}

// The certificate and key the descriptor lacks, from a proxy file only when it is private.
static bool load_missing(proxy_cred_desc *pcd, const CredentialLocations &l, proxy_pw_cb pw_cb) {
    // In proxy mode every location asked for is the proxy file.
    const char *proxy_file = l.proxy ? l.proxy.get() : l.cert ? l.cert.get() : l.key.get();
    if (proxy_file != nullptr && !proxy_file_is_private(proxy_file)) return false;
    if (pcd->user_cert == nullptr && proxy_load_user_cert(pcd, l.cert.get(), pw_cb, nullptr) != 0)
        return false;
    return pcd->user_key != nullptr || proxy_load_user_key(pcd, l.key.get(), pw_cb, nullptr) == 0;
}

// The descriptor's certificate and key as the context's own: 0, -1, or PROXY_INIT_CRED_EXPIRED.
static int use_credential(SSL_CTX *ctx, proxy_cred_desc *pcd, const CredentialLocations &l) {
    auto location = [](const OsslString &s) { return std::string(s ? s.get() : ""); };
    if (!SSL_CTX_use_certificate(ctx, pcd->user_cert)) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERT, "\n        File=", location(l.cert));
        return -1;
    }
    // 0: the end time could not be compared (memory ran out), which says nothing of expiry.
    int end = X509_cmp_current_time(X509_get0_notAfter(pcd->user_cert));
    if (end == 0) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERT, "\n        File=", location(l.cert),
                "\n        Its end time could not be read");
        return -1;
    }
    if (end < 0) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_USER_CERT_EXPIRED,
                "\n        File=", location(l.cert));
        return PROXY_INIT_CRED_EXPIRED;
    }
    if (!SSL_CTX_use_PrivateKey(ctx, pcd->user_key)) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_KEY, "\n        File=", location(l.key));
        return -1;
    }
    return 0;
}

// The further certificates of the proxy file (or of bp) into the descriptor's chain.
static bool load_chain(proxy_cred_desc *pcd, const CredentialLocations &l, BIO *bp) {
    if (bp == nullptr && !l.want_proxy) return true;
    if (pcd->chain == nullptr) pcd->chain = sk_X509_new_null();
    if (pcd->chain != nullptr && proxy_load_user_proxy(pcd->chain, l.proxy.get(), bp) >= 0)
        return true;
    if (l.proxy)
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_PROXY,
                "\n        x509_user_proxy=", l.proxy.get());
    else
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_PROXY, "\n        x509_user_proxy=");
    return false;
}

static int init_process_credential(proxy_cred_desc *pcd, proxy_pw_cb pw_cb, BIO *bp) {
    CredentialLocations l;
    if (!find_locations(pcd, l)) return -1;
    if (!keep_trusted_locations(pcd, l)) return -1;
    SSL_CTX *ctx = make_proxy_context(pcd);
    if (ctx == nullptr || !load_trusted(ctx, l.trusted_file.get(), l.trusted_dir.get()) ||
        !load_missing(pcd, l, pw_cb))
        return -1;
    if (int rc = use_credential(ctx, pcd, l)) return rc;
    if (!load_chain(pcd, l, bp)) return -1;
    if (!set_sending_store(ctx, l.trusted_file.get(), l.trusted_dir.get(), pcd->chain)) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERTS,
                "\n        x509_cert_file=", or_none(l.trusted_file.get()),
                "\n        x509_cert_dir=", or_none(l.trusted_dir.get()));
        return -1;
    }
    return 0;
}

VARN_API int proxy_init_cred(proxy_cred_desc *pcd, proxy_pw_cb pw_cb, BIO *bp) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_INIT_CRED, -1,
                               [&] { return init_process_credential(pcd, pw_cb, bp); });
}

}  // extern "C"
