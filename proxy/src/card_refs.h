#pragma once
// The "SC:card:label" branch of the certificate and key loaders: the descriptor's card session is
// opened on the first reference it meets and shared by the certificate and the key.
#include "sslutils.h"

namespace varn::card_refs {

inline bool is_card_reference(const char *name) {
    return name != nullptr && name[0] == 'S' && name[1] == 'C' && name[2] == ':';
}

// The label of a card reference: everything after the ":" that ends the card name (it may hold
// more ":" and may be empty). nullptr when the reference has no ":" after its prefix.
const char *label_of(const char *reference);

// Loads pcd->user_cert from the card. 0, or -1 with the records queued.
int load_cert(proxy_cred_desc *pcd, const char *reference);
// Loads pcd->user_key from the card; the caller then runs the key/certificate match. 0, or -1.
int load_key(proxy_cred_desc *pcd, const char *reference);

}  // namespace varn::card_refs
