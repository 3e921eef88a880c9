#pragma once
// The check that a private key belongs to the descriptor's certificate, shared by the file and
// card branches of the key loader.
#include "sslutils.h"

namespace varn {

// Yes when key may be used with pcd->user_cert: there is no certificate, the types agree and
// either the type is not RSA or the RSA moduli are equal. A card key that did not reveal its
// modulus is completed with the certificate's modulus and public exponent and accepted.
// Unknown when the RSA numbers of either key cannot be had (memory ran out): no match either.
enum class KeyMatch { Yes, No, Unknown };
KeyMatch key_matches_cert(const proxy_cred_desc *pcd, EVP_PKEY *key);

}  // namespace varn
