// Memory running out at each allocation of a card use in turn: loading the module named in the
// settings, a login, fetching the key by its label, a signature by the card and the end of the
// session, against the fake module holding a user's certificate and key. Every run ends in a
// failure with a record or in a signature the certificate verifies; nothing crashes or leaks,
// and no session or login is left open on the card.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "error_queue/error_queue.h"
#include "failing_alloc/sweep.h"
#include "fake_pkcs11/fake_pkcs11.h"
#include "fresh_process/fresh_process.h"
#include "pki/pki.h"
#include "scutils.h"
#include "softhsm/card_test.h"
#include "softhsm/softhsm.h"
#include "sslutils.h"

namespace {

namespace fa = varn::testing::failing_alloc;
namespace fake = varn::testing::fake_p11;
using namespace varn::testing;

constexpr unsigned long kCardStride = 1;

std::string first_record(const std::vector<ErrorRecord> &queue) {
    for (const ErrorRecord &r : queue)
        if (r.lib == ERR_user_lib_scerr_num() || r.lib == ERR_user_lib_prxyerr_num())
            return r.func + "/" + std::to_string(r.reason);
    return queue.empty() ? "no record" : "OpenSSL " + queue[0].func;
}

TEST(AllocFailure, CardLoginAndSignature) {
    ERR_load_prxyerr_strings(0);
    Credential user = make_user(test_pki().ca, "/C=XX/O=Example Org/CN=Card Holder");
    TempDir dir;
    ConfigHome home;
    home.set("PKCS11.DLL", fake::module_path());
    std::string objects = dir.file("objects");
    varn::sctest::write_card_objects(objects, user);
    // The parent holds the fake token with the objects; the smart-card layer has loaded nothing.
    fake::configure("objects=" + objects);
    const unsigned char digest[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    fa::SweepReport r = fa::sweep({"card login and signature", kCardStride}, [&](unsigned long n) {
        fa::Verdict v;
        unsigned char sig[512];
        size_t sig_len = sizeof sig;
        fa::arm(n);
        CK_SESSION_HANDLE s = 0;
        int rc = sc_init(&s, "card", nullptr, "1234", CKU_USER, 0);
        EVP_PKEY *key = nullptr;
        int rk = rc == 0 ? sc_get_priv_key_obj_by_label(s, "me", &key) : -2;
        int signed_ok = 0;
        if (rk == 0 && key != nullptr) {
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
            signed_ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                        EVP_PKEY_sign(ctx, sig, &sig_len, digest, sizeof digest) == 1;
            EVP_PKEY_CTX_free(ctx);
        }
        EVP_PKEY_free(key);
        // A failed login leaves its session open for the caller to end (it has the handle).
        if (s != 0) sc_final(s);
        fa::disarm();
        std::vector<ErrorRecord> queue = drain_errors();
        if (rc != 0) {
            v.outcome = "sc_init " + std::to_string(rc) + ", " + first_record(queue);
            if (first_record(queue).find('/') == std::string::npos)
                v.problems.push_back("sc_init failed without its record: " + describe(queue));
        } else if (rk != 0) {
            v.outcome =
                "sc_get_priv_key_obj_by_label " + std::to_string(rk) + ", " + first_record(queue);
            // Where OpenSSL cannot make the key's records, its own record says so.
            if (rk != 1 || queue.empty())
                v.problems.push_back("the key lookup failed with " + std::to_string(rk) + " and " +
                                     describe(queue));
        } else if (!signed_ok) {
            // The signature runs through OpenSSL's EVP and RSA layers to the card's method, which
            // records its failures; some of OpenSSL's own end without a record.
            v.outcome = "signature failed, " + first_record(queue);
        } else {
            v.outcome = "signed";
            EvpPkeyPtr pub(X509_get_pubkey(user.cert.get()));
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
            bool good = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                        EVP_PKEY_verify(ctx, sig, sig_len, digest, sizeof digest) == 1;
            EVP_PKEY_CTX_free(ctx);
            if (!good) v.problems.push_back("the card's signature does not verify");
        }
        if (fake::open_sessions() != 0)
            v.problems.push_back(std::to_string(fake::open_sessions()) + " session(s) left open");
        if (fake::logged_in()) v.problems.push_back("left logged in");
        if (!fa::injected() && v.outcome != "signed")
            v.problems.push_back("failed with no allocation failed: " + v.outcome);
        ERR_clear_error();
        return v;
    });
    EXPECT_GT(r.points, 0u);
}

}  // namespace
