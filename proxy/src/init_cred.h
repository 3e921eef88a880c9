#pragma once
// Temporary delegated-proxy files, with the base name given so that its sequence can be tested.
#include <string>

#include "sslutils.h"

namespace varn::proxy_tmp {

// Writes /tmp/x509up_p<uid>.<base>.<n> for the first free n; as proxy_marshal_tmp.
int marshal_with_base(const std::string &base, X509 *ncert, EVP_PKEY *npkey, X509 *ucert,
                      STACK_OF(X509) * chain, char **out_env);
// A fresh random base name.
std::string fresh_base();

}  // namespace varn::proxy_tmp
