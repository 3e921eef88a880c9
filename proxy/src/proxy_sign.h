#pragma once
// Issuing a proxy certificate with a lifetime in seconds as a long: hours * 3600 of the longest
// lifetime a user may ask for does not fit an int. A latest_end, when given, is the last moment
// the proxy may be valid: a later end is cut to it.
#include "ossl_ptr.h"
#include "sslutils.h"

namespace varn {

int sign_proxy(int function, X509 *user_cert, EVP_PKEY *user_private_key, const EVP_MD *method,
               X509_REQ *req, X509 **new_cert, long seconds, int limited_proxy, int serial_num,
               const char *newcn, STACK_OF(X509_EXTENSION) * extensions,
               const ASN1_TIME *latest_end = nullptr);
// Signs cert as X509_sign does; with an RSA key the algorithm fields (the digest's RSA
// signature, NULL parameters) are set in place and the re-encoded TBSCertificate is signed.
bool sign_certificate(X509 *cert, EVP_PKEY *key, const EVP_MD *md);
// A request for key (one of keygen::generate_rsa's) named after the signer's subject (none: an
// empty name) plus CN=proxy, holding the public key only, signed by key with SHA-256. Nothing on
// failure, with the reason to report (request or signature) in *reason; no record of its own.
X509ReqPtr make_proxy_request(EVP_PKEY *key, const X509_NAME *signer, int *reason);
// An RFC 3820 proxy in the policy language given (PROXY_RFC3820_*).
int sign_rfc3820_proxy(X509 *user_cert, EVP_PKEY *user_private_key, const EVP_MD *method,
                       X509_REQ *req, X509 **new_cert, long seconds, int language,
                       const ASN1_TIME *latest_end = nullptr);

}  // namespace varn
