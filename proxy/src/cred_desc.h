#pragma once
// What the descriptor holds is changed in one place, so that nothing it held is lost or kept.
#include "ossl_ptr.h"
#include "sslutils.h"

namespace varn {

// The descriptor takes cert (or key) in place of what it held, which is freed.
void replace_user_cert(proxy_cred_desc *pcd, X509Ptr cert);
void replace_user_key(proxy_cred_desc *pcd, EvpPkeyPtr key);
// The descriptor takes the key being made ahead over, freeing the one it held.
void replace_key_ahead(proxy_cred_desc *pcd, proxy_key_ahead *ahead);

}  // namespace varn
