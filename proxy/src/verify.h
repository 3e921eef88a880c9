#pragma once
// Internals of proxy chain verification shared with the process set-up.
#include "sslutils.h"

namespace varn::verify {

// Whether the certificate to verify has no more proxies above it, among the context's untrusted
// certificates, than the state record's settings allow; counted before the chain is built, as
// each proxy more costs a folder lookup, a search and a signature check. A longer path is refused
// with its records and the context's error set, unless the verification callback accepts it.
int proxy_path_within_limit(X509_STORE_CTX *ctx);
// What a certificate is to the verification. The kit's own proxies are named after their
// signer plus CN=proxy or CN=limited proxy; RFC 3820 proxies carry proxyCertInfo, and OpenSSL
// checks their names itself.
enum class CertKind {
    MisnamedProxy,  // a proxy's last name entry, on a name that is not its issuer's plus it
    NoProxy,
    Proxy,
    LimitedProxy,
    Rfc3820Proxy,
};
// The kind by the name alone (never Rfc3820Proxy).
CertKind kind_by_name(X509 *cert);
// The kind, RFC 3820 proxies first.
CertKind cert_kind(X509 *cert);
inline bool is_named_proxy(CertKind kind) {
    return kind == CertKind::Proxy || kind == CertKind::LimitedProxy;
}
inline bool is_proxy(CertKind kind) {
    return is_named_proxy(kind) || kind == CertKind::Rfc3820Proxy;
}
// The store's issuer check: a user certificate may issue proxies named after it.
int proxy_check_issued(X509_STORE_CTX *ctx, X509 *cert, X509 *issuer);
// The store's issuer lookup: OpenSSL's, once the issuer's names in the trusted folder are
// known to be files that can be read.
int proxy_get_issuer(X509 **issuer, X509_STORE_CTX *ctx, X509 *cert);
// OpenSSL's verification of ctx, which counts as a success only when proxy_verify_callback,
// where it is the context's callback, accepted every certificate of the chain.
int verify_every_certificate(X509_STORE_CTX *ctx);

}  // namespace varn::verify
