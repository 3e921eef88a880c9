// "SC:card:label" references: the certificate and the key come from the card through one session
// per descriptor, opened on the first reference and closed when the descriptor is freed.
#include "card_refs.h"

#include <cstring>
#include <string>

#include "cred_desc.h"
#include "errors.h"
#include "scutils.h"

namespace varn::card_refs {
namespace {

// Opens the descriptor's session unless it has one. A failed login leaves a session open on the
// card; it is closed here, since the descriptor keeps no session after a failure and nobody else
// holds its handle.
bool ensure_session(proxy_cred_desc *pcd, const char *reference) {
    if (pcd->card_session != 0) return true;
    CK_SESSION_HANDLE session = 0;
    // The card name goes to sc_init together with the rest of the reference; it selects nothing.
    int rc = sc_init(&session, reference + 3, nullptr, nullptr, CKU_USER, 0);
    if (rc != 0) {
        if (session != 0) sc_final(session);
        return false;
    }
    pcd->card_session = session;
    return true;
}

}  // namespace

const char *label_of(const char *reference) {
    const char *colon = std::strchr(reference + 3, ':');
    return colon != nullptr ? colon + 1 : nullptr;
}

int load_cert(proxy_cred_desc *pcd, const char *reference) {
    const char *label = label_of(reference);
    if (label == nullptr) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROBLEM_NOCERT_FILE,
                "\n        SmartCard reference=", reference);
        return -1;
    }
    if (!ensure_session(pcd, reference)) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERT,
                "\n        Failed to open session to smartcard");
        return -1;
    }
    X509 *cert = nullptr;
    if (sc_get_cert_obj_by_label(pcd->card_session, label, &cert) != 0 || cert == nullptr) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERT,
                "\n        Could not find certificate on smartcard, label=", label);
        return -1;
    }
    replace_user_cert(pcd, X509Ptr(cert));
    return 0;
}

int load_key(proxy_cred_desc *pcd, const char *reference) {
    const char *label = label_of(reference);
    if (label == nullptr) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROBLEM_KEY_FILE,
                "\n        SmartCard reference=", reference);
        return -1;
    }
    if (!ensure_session(pcd, reference)) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_KEY,
                "\n        Failed to open session to smartcard");
        return -1;
    }
    EVP_PKEY *key = nullptr;
    if (sc_get_priv_key_obj_by_label(pcd->card_session, label, &key) != 0 || key == nullptr) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_KEY,
                "\n        Could not find key on smartcard, label=", label);
        return -1;
    }
    replace_user_key(pcd, EvpPkeyPtr(key));
    return 0;
}

}  // namespace varn::card_refs
