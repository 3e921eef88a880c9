#pragma once
// Internals of proxy chain verification shared with the process set-up.
#include "sslutils.h"

namespace varn::verify {

// Whether the certificate to verify has no more proxies above it, among the context's untrusted
// certificates, than the state record's settings allow; counted before the chain is built, as
// each proxy more costs a folder lookup, a search and a signature check. A longer path is refused
// with its records and the context's error set, unless the verification callback accepts it.
int proxy_path_within_limit(X509_STORE_CTX *ctx);
// -1 misnamed proxy, 0 not a proxy, 1 proxy, 2 limited proxy.
int proxy_classify_cert(X509 *cert);
// The store's issuer check: a user certificate may issue proxies named after it.
int proxy_check_issued(X509_STORE_CTX *ctx, X509 *cert, X509 *issuer);
// The store's issuer lookup: OpenSSL's, once the issuer's names in the trusted folder are
// known to be files that can be read.
int proxy_get_issuer(X509 **issuer, X509_STORE_CTX *ctx, X509 *cert);
// OpenSSL's verification of ctx, which counts as a success only when proxy_verify_callback,
// where it is the context's callback, accepted every certificate of the chain.
int verify_every_certificate(X509_STORE_CTX *ctx);

}  // namespace varn::verify
