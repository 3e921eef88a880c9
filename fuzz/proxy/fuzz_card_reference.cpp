// Fuzzes the "SC:card:label" references of the certificate and key loaders against a card (the
// fake module) that holds a certificate and its key under the label "me". Whatever follows
// "SC:", the label is everything after the card name's ":", only "me" and the empty label (the
// first object of each kind) find the objects, a reference without a ":" never reaches the card,
// and every failure leaves the records that name it, with the reference or label as given.
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "card_refs.h"
#include "platform/settings.h"
#include "platform/ui_scripted.h"
#include "scratch_dir.h"
#include "scutils.h"
#include "sslutils.h"

namespace {

const char kPin[] = "1234";

void (*g_clear_record)() = nullptr;

// The last record on the queue and how many there were; the queue is emptied.
struct LastRecord {
    int count = 0;
    int lib = 0;
    int reason = 0;
    std::string data;
};
LastRecord drain() {
    LastRecord last;
    unsigned long e;
    const char *data = nullptr;
    int flags = 0;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        ++last.count;
        last.lib = ERR_GET_LIB(e);
        last.reason = ERR_GET_REASON(e);
        last.data = (flags & ERR_TXT_STRING) && data != nullptr ? data : "";
    }
    return last;
}

void put_objects_on_the_card() {
    EVP_PKEY *key = EVP_RSA_gen(1024);
    X509 *cert = X509_new();
    X509_NAME *name = X509_NAME_new();
    if (key == nullptr || cert == nullptr || name == nullptr ||
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>("Card Holder"), -1, -1,
                                    0) ||
        !X509_set_subject_name(cert, name) || !X509_set_issuer_name(cert, name) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), 3600) || !X509_set_pubkey(cert, key) ||
        !X509_sign(cert, key, EVP_sha256()))
        abort();
    CK_SESSION_HANDLE session = 0;
    if (sc_init(&session, "card", nullptr, kPin, CKU_USER, 0) != 0 ||
        sc_create_cert_obj(session, "me", cert) != 0 ||
        sc_create_priv_key_obj(session, "me", key) != 0)
        abort();
    sc_final(session);
    X509_NAME_free(name);
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("XDG_CONFIG_HOME", varn::fuzz::make_scratch_dir("card").c_str(), 1);
    auto key = varn::settings::Key::open(varn::settings::kVarnKey, true);
    if (!key || !key->set_value("PKCS11.DLL", VARN_FAKE_PKCS11)) abort();
    ERR_load_prxyerr_strings(0);
    put_objects_on_the_card();
    // The fake records every call; the record is emptied after each input.
    void *module = dlopen(VARN_FAKE_PKCS11, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) abort();
    g_clear_record = reinterpret_cast<void (*)()>(dlsym(module, "fake_p11_clear_record"));
    if (g_clear_record == nullptr) abort();
    ERR_clear_error();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The loaders take C strings: the reference ends at the first NUL.
    std::string tail(reinterpret_cast<const char *>(data), size);
    tail = tail.substr(0, tail.find('\0'));
    const std::string reference = "SC:" + tail;
    const char *ref = reference.c_str();

    const char *label = varn::card_refs::label_of(ref);
    const char *colon = strchr(ref + 3, ':');
    if ((label == nullptr) != (colon == nullptr)) abort();
    if (label != nullptr && (label != colon + 1 || strcmp(label, ref + (colon + 1 - ref)) != 0))
        abort();
    const bool found = label != nullptr && (strcmp(label, "me") == 0 || *label == '\0');

    varn::ui::ScopedScriptedUi ui;
    using varn::ui::DialogStep;
    if (label != nullptr)
        ui->push_dialog({DialogStep::type(3692, kPin), DialogStep::press(varn::ui::IDOK)});

    proxy_cred_desc *pcd = proxy_cred_desc_new();
    if (pcd == nullptr) abort();
    int rc = proxy_load_user_cert(pcd, ref, nullptr, nullptr);
    LastRecord cert_records = drain();
    if ((rc == 0) != found) abort();
    if (rc != 0) {
        std::string want =
            label == nullptr
                ? "\n        SmartCard reference=" + reference
                : "\n        Could not find certificate on smartcard, label=" + std::string(label);
        if (cert_records.lib != ERR_user_lib_prxyerr_num() ||
            cert_records.reason !=
                (label == nullptr ? PRXYERR_R_PROBLEM_NOCERT_FILE : PRXYERR_R_PROCESS_CERT) ||
            cert_records.data != want)
            abort();
        // Nothing but the reference's own record when it never reached the card.
        if (label == nullptr && cert_records.count != 1) abort();
    } else if (cert_records.count != 0 || pcd->user_cert == nullptr) {
        abort();
    }
    // One PIN entry: the key comes through the session the certificate opened.
    if ((label != nullptr) != (pcd->card_session != 0) || ui->dialogs().size() != (label ? 1 : 0))
        abort();

    rc = proxy_load_user_key(pcd, ref, nullptr, nullptr);
    LastRecord key_records = drain();
    if ((rc == 0) != found) abort();
    if (rc != 0) {
        std::string want = label == nullptr ? "\n        SmartCard reference=" + reference
                                            : "\n        Could not find key on smartcard, label=" +
                                                  std::string(label);
        if (key_records.lib != ERR_user_lib_prxyerr_num() ||
            key_records.reason !=
                (label == nullptr ? PRXYERR_R_PROBLEM_KEY_FILE : PRXYERR_R_PROCESS_KEY) ||
            key_records.data != want)
            abort();
    } else if (key_records.count != 0 || pcd->user_key == nullptr) {
        abort();
    }
    if (ui->dialogs().size() != (label ? 1 : 0)) abort();

    proxy_cred_desc_free(pcd);
    ERR_clear_error();
    g_clear_record();
    return 0;
}
