#pragma once
// A proxy key made in a thread of its own while the user types a pass phrase or PIN. Once the
// signer's certificate is known, the same thread signs the key's request too: the proxy itself is
// still signed only after the user's key is loaded.
#include "ossl_ptr.h"
#include "sslutils.h"

namespace varn::keygen {

struct MadeAhead {
    EvpPkeyPtr key;
    X509ReqPtr request;  // the key's request, when it was signed ahead for the signer asked for
};

// The key of ahead when it is of bits bits, once made; nothing when it is of another size or its
// generation failed. With the key comes its request when the thread signed one for a subject
// equal, byte for byte, to signer's. While it waits, progress hears what the generation reports
// from then on. ahead stays the caller's to free.
MadeAhead take_key_ahead(proxy_key_ahead *ahead, int bits, proxy_keygen_cb progress = nullptr,
                         X509 *signer = nullptr);

// Has ahead's thread sign the key's request for proxies of signer once the key is made (the
// subject is copied now). Queues nothing: a request that cannot be made ahead is made, and any
// failure reported, by proxy_genreq.
void sign_request_ahead(proxy_key_ahead *ahead, X509 *signer);

// Whether ahead holds a request signed for signer's subject by now (it does not wait).
bool has_request_for(proxy_key_ahead *ahead, X509 *signer);

}  // namespace varn::keygen
