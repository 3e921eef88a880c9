#pragma once
// A proxy key made in a thread of its own while the user types a pass phrase or PIN.
#include "ossl_ptr.h"
#include "sslutils.h"

namespace varn::keygen {

// The key of ahead when it is of bits bits, once made; nothing when it is of another size or its
// generation failed. While it waits, progress hears what the generation reports from then on.
// ahead stays the caller's to free.
EvpPkeyPtr take_key_ahead(proxy_key_ahead *ahead, int bits, proxy_keygen_cb progress = nullptr);

}  // namespace varn::keygen
