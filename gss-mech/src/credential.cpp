/*
 * Builds a credential either from the user's own proxy or from a delegated certificate, key and
 * chain, and can write one out again as a temporary proxy. Both ways of building fill a descriptor
 * through proxy_init_cred and end in finish_set_up, which prepares the SSL context and settles the
 * proxy kind, the subject and the expiry. The calls to proxy_init_cred and proxy_marshal_tmp share
 * one process-wide lock. The caller's out pointer is assigned only when every step has succeeded.
 */
#include "credential.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "context.h"

namespace varn::gss {
namespace {

bool self_signed(X509 *cert) {
    return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

// An ASN.1 string carries its own length and need not end in a zero, so lengths are compared
// before bytes.
bool value_is(const ASN1_STRING *value, const char *text) {
    std::size_t n = std::strlen(text);
    return static_cast<std::size_t>(ASN1_STRING_length(value)) == n &&
           std::memcmp(ASN1_STRING_get0_data(value), text, n) == 0;
}

}  // namespace

std::mutex &varnlib_lock() {
    static std::mutex lock;
    return lock;
}

// Takes varnlib_lock itself, and that mutex is not recursive, so callers must not already hold it.
// The error mark discards whatever loading the strings queues while keeping earlier errors.
void initialise_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard<std::mutex> hold(varnlib_lock());
        OPENSSL_init_ssl(0, nullptr);
        ERR_set_mark();
        ERR_load_prxyerr_strings(0);
        ERR_pop_to_mark();
    });
}

// Negative once t has passed; one day and 60 seconds ahead gives 86460. A missing or unreadable
// time yields LONG_MIN, which wins every std::min and so counts as expired.
long seconds_until(const ASN1_TIME *t) {
    int days = 0, secs = 0;
    if (t == nullptr || !ASN1_TIME_diff(&days, &secs, nullptr, t)) return LONG_MIN;
    return static_cast<long>(days) * 86400 + secs;
}

// Without the RFC 3820 extension, a proxy is recognised by its name: the issuer's name plus a last
// CN of "proxy" or "limited proxy". Subject /O=Grid/CN=user/CN=proxy issued by /O=Grid/CN=user is
// Own; under another issuer it is None. limited can become true only for Own.
ProxyKind proxy_kind(X509 *cert, bool *limited) {
    if (limited != nullptr) *limited = false;
    if (X509_get_extension_flags(cert) & EXFLAG_PROXY) return ProxyKind::Rfc3820;
    X509_NAME *subject = X509_get_subject_name(cert);
    int n = X509_NAME_entry_count(subject);
    if (n < 2) return ProxyKind::None;
    X509_NAME_ENTRY *last = X509_NAME_get_entry(subject, n - 1);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(last)) != NID_commonName) return ProxyKind::None;
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(last);
    bool is_limited = value_is(value, "limited proxy");
    if (!is_limited && !value_is(value, "proxy")) return ProxyKind::None;
    X509NamePtr base(X509_NAME_dup(subject));
    if (!base) throw std::bad_alloc();
    // Deleting detaches the entry and hands it to the caller, who must free it.
    X509_NAME_ENTRY_free(X509_NAME_delete_entry(base.get(), n - 1));
    if (name_entries_cmp(base.get(), X509_get_issuer_name(cert)) != 0) return ProxyKind::None;
    if (limited != nullptr) *limited = is_limited;
    return ProxyKind::Own;
}

Status Credential::acquire(gss_cred_usage_t usage, std::shared_ptr<Credential> &out) {
    initialise_once();
    CredDescPtr pcd(proxy_cred_desc_new());
    if (!pcd) throw std::bad_alloc();
    int rc;
    {
        std::lock_guard<std::mutex> hold(varnlib_lock());
        rc = proxy_init_cred(pcd.get(), proxy_password_callback_no_prompt, nullptr);
    }
    if (rc == PROXY_INIT_CRED_EXPIRED)
        return fail(GSS_S_CREDENTIALS_EXPIRED, VARN_GSS_MINOR_CRED_EXPIRED);
    if (rc != 0) {
        // No proxy file at all is no credential; one that is there but unusable is defective.
        CallRecords::collect();
        bool missing = CallRecords::has(ERR_LIB_SYS, ENOENT);
        return fail(missing ? GSS_S_NO_CRED : GSS_S_DEFECTIVE_CREDENTIAL, VARN_GSS_MINOR_NO_PROXY);
    }
    std::shared_ptr<Credential> made(new Credential(std::move(pcd), usage));
    Status s = made->finish_set_up();
    if (!s.failed()) out = std::move(made);
    return s;
}

Status Credential::from_delegation(X509Ptr cert, EvpPkeyPtr key, STACK_OF(X509) * chain,
                                   std::shared_ptr<Credential> &out) {
    initialise_once();
    CredDescPtr pcd(proxy_cred_desc_new());
    BioPtr further(BIO_new(BIO_s_mem()));
    if (!pcd || !further) throw std::bad_alloc();
    // Released only after the allocation check, so until then a throw still leaves the certificate
    // and key to their smart pointers.
    pcd->user_cert = cert.release();
    pcd->user_key = key.release();
    // The CA is the peer's own, from its trusted folder.
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        // The chain stays the caller's: its certificates are copied as PEM text into the memory
        // BIO that proxy_init_cred reads.
        X509 *c = sk_X509_value(chain, i);
        if (!self_signed(c) && !PEM_write_bio_X509(further.get(), c)) throw std::bad_alloc();
    }
    int rc;
    {
        std::lock_guard<std::mutex> hold(varnlib_lock());
        rc = proxy_init_cred(pcd.get(), proxy_password_callback_no_prompt, further.get());
    }
    if (rc == PROXY_INIT_CRED_EXPIRED)
        return fail(GSS_S_CREDENTIALS_EXPIRED, VARN_GSS_MINOR_CRED_EXPIRED);
    if (rc != 0) return fail(GSS_S_DEFECTIVE_CREDENTIAL, VARN_GSS_MINOR_DELEGATION);
    std::shared_ptr<Credential> made(new Credential(std::move(pcd), GSS_C_BOTH));
    Status s = made->finish_set_up();
    if (!s.failed()) out = std::move(made);
    return s;
}

Status Credential::finish_set_up() {
    if (!prepare_ssl_ctx(ssl_ctx())) return fail(GSS_S_FAILURE, VARN_GSS_MINOR_NO_MEMORY);
    kind_ = proxy_kind(cert(), &limited_);
    // The name is the user's: the first certificate from the leaf up that is no proxy.
    X509 *end_entity = kind_ == ProxyKind::None ? cert() : nullptr;
    // The credential lasts only as long as its shortest-lived certificate: a proxy with 43200
    // seconds left under a certificate with 3600 gives 3600.
    long left = seconds_until(X509_get0_notAfter(cert()));
    for (int i = 0; i < sk_X509_num(chain()); ++i) {
        X509 *c = sk_X509_value(chain(), i);
        if (end_entity == nullptr && proxy_kind(c) == ProxyKind::None) end_entity = c;
        left = std::min(left, seconds_until(X509_get0_notAfter(c)));
    }
    if (end_entity == nullptr) {
        CallRecords::note("the credential holds proxies but not the certificate that signed them");
        return fail(GSS_S_DEFECTIVE_CREDENTIAL, VARN_GSS_MINOR_NO_PROXY);
    }
    if (left <= 0) return fail(GSS_S_CREDENTIALS_EXPIRED, VARN_GSS_MINOR_CRED_EXPIRED);
    subject_ = one_line(X509_get_subject_name(end_entity));
    // Kept as an absolute time so that seconds_left can count down from it later.
    expires_ = time(nullptr) + left;
    return ok();
}

OM_uint32 Credential::seconds_left() const {
    time_t now = time(nullptr);
    if (now >= expires_) return 0;
    time_t left = expires_ - now;
    // GSS_C_INDEFINITE means no expiry at all, so a finite lifetime that large is reported as one
    // second less.
    return left >= static_cast<time_t>(GSS_C_INDEFINITE) ? GSS_C_INDEFINITE - 1
                                                         : static_cast<OM_uint32>(left);
}

// The first chain certificate is passed separately as the signer and the others as a stack; with
// an empty chain the signer stays null.
Status Credential::marshal_tmp(gss_buffer_t env_text) const {
    X509StackPtr rest(sk_X509_new_null());
    if (!rest) throw std::bad_alloc();
    X509 *signer = nullptr;
    for (int i = 0; i < sk_X509_num(chain()); ++i) {
        X509 *c = sk_X509_value(chain(), i);
        if (signer == nullptr) {
            signer = c;
            continue;
        }
        // The stack needs its own reference to each certificate, which is given back below if the
        // push fails.
        if (!X509_up_ref(c)) throw std::bad_alloc();
        if (!sk_X509_push(rest.get(), c)) {
            X509_free(c);
            throw std::bad_alloc();
        }
    }
    char *env = nullptr;
    int rc;
    {
        std::lock_guard<std::mutex> hold(varnlib_lock());
        rc = proxy_marshal_tmp(cert(), key(), signer, rest.get(),
                               env_text != GSS_C_NO_BUFFER ? &env : nullptr);
    }
    // Takes ownership before rc is tested, so the text is freed on the failure path too.
    OsslString owned(env);
    if (rc != 0) return fail(GSS_S_FAILURE, VARN_GSS_MINOR_NO_PROXY);
    if (env_text != GSS_C_NO_BUFFER) set_buffer(env_text, owned ? owned.get() : "");
    return ok();
}

}  // namespace varn::gss
