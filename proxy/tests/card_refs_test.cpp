// "SC:card:label" in place of the certificate and key names: the loaders open one card session
// per descriptor, fetch both objects through it, and the proxy is then signed by the card; the
// descriptor closes the session after its key is gone. On SoftHSM end to end, and on the fake
// module where the calls that reach the card must be seen.
#define OPENSSL_SUPPRESS_DEPRECATED  // an RSA ex-data slot tells the test when the key is freed
#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

#include "softhsm/card_test.h"

using namespace varn;
using namespace varn::sctest;
using varn::testing::ConfigHome;
using varn::testing::der_of;
using varn::testing::EnvGuard;
using varn::testing::SoftHsmToken;
namespace fake = varn::testing::fake_p11;
namespace pki = varn::testing;

namespace {

// The user is issued by the CA, so `ca` has to stay declared before `user`: members are
// initialised in declaration order and the second initialiser reads the first.
struct Creds {
    pki::Credential ca = pki::make_ca("/O=Varn Test/CN=Card Refs CA");
    pki::Credential user = pki::make_user(ca, "/O=Varn Test/CN=Card Holder");
};

// Builds the pair on the first call and returns that same pair afterwards, so the certificate
// written to a card and the one a check compares with are identical. It is never deleted, so the
// references stay valid until the process ends. Tests call it once before in_card_process so that
// the keys already exist when the body runs.
Creds &creds() {
    static Creds *c = new Creds;
    return *c;
}

// Notes, from inside RSA_free, whether the card session was closed before the key was freed.
struct KeyWatch {
    // Has to be checked along with the flag below: a key that is never freed would also leave
    // session_closed_first false.
    bool freed = false;
    bool session_closed_first = false;
};
// Global because the free callback writes here directly instead of going through the pointers it
// is handed.
KeyWatch g_watch;

// Has the signature OpenSSL requires of an ex-data free callback. The order is read from the fake
// module's call record: a C_CloseSession already recorded at this moment means the session went
// first. That holds only if the record was cleared of earlier closes before the key is released.
void watch_free(void *, void *, CRYPTO_EX_DATA *, int, long, void *) {
    g_watch.freed = true;
    g_watch.session_closed_first = !fake::calls_named("C_CloseSession").empty();
}

// Attaches the watch without changing who owns the key. EVP_PKEY_get1_RSA takes an extra reference
// and RSA_free gives it back, so the callback waits until the real owner drops the last one.
void watch_key(EVP_PKEY *key) {
    // Static, so that repeated calls share one registered slot instead of adding another callback
    // to the RSA class.
    static int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, watch_free);
    RSA *rsa = EVP_PKEY_get1_RSA(key);
    RSA_set_ex_data(rsa, index, &g_watch);
    RSA_free(rsa);
}

// The proxy file's first certificate.
pki::X509Ptr first_cert(const std::string &path) {
    auto certs = pki::read_certs(pki::read_file(path));
    // An empty file gives null, which callers test before using the result. The move takes
    // ownership out of the vector, which dies on return.
    return certs.empty() ? nullptr : std::move(certs.front());
}

// A fake card holding the user's certificate and key under "me", written through the layer in
// a session that is closed again, so the loaders open their own.
struct FakeCard {
    // A member, so the settings last as long as the card object and are still there when the
    // loaders run.
    ConfigHome home;
    explicit FakeCard(const char *options = "") {
        // The module path and the fake's options are set before the first session is opened,
        // because opening it is what brings the module into use.
        home.set("PKCS11.DLL", fake::module_path());
        fake::configure(options);
        // The same PIN the tests later script as the right answer; "9876" is the wrong one.
        CK_SESSION_HANDLE s = open_session("1234");
        // Certificate and key share one label, so a single reference such as "SC:c:me" serves both
        // loaders.
        EXPECT_EQ(sc_create_cert_obj(s, "me", creds().user.cert.get()), 0);
        EXPECT_EQ(sc_create_priv_key_obj(s, "me", creds().user.key.get()), 0);
        sc_final(s);
        // Drops the calls made by this setup. Without it the setup's own session and login would
        // be counted by the tests that expect exactly one C_OpenSession or C_Login, and its
        // searches could be mistaken for a loader's.
        fake::clear_record();
    }
};

// Both references lack the second ':' that ends the card name, so there is no label to look for.
// Each loader must refuse them with its own reason code, before any PIN is asked for and without
// leaving a session in the descriptor.
TEST(CardReferences, MalformedReferencesNeverReachTheCard) {
    static const struct { const char *reference; } cases[] = {{"SC:"}, {"SC:card-without-label"}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.reference);
        // The body reports back as text, and an empty string means that its checks held.
        EXPECT_EQ(
            "", in_card_process([&] {
                ConfigHome home;
                home.set("PKCS11.DLL", fake::module_path());
                ui::ScopedScriptedUi ui;
                proxy_cred_desc *pcd = proxy_cred_desc_new();
                std::string data = std::string("\n        SmartCard reference=") + t.reference;
                EXPECT_EQ(proxy_load_user_cert(pcd, t.reference, nullptr, nullptr), -1);
                EXPECT_EQ(
                    records(),
                    records({prxy_record("proxy_init_cred", PRXYERR_R_PROBLEM_NOCERT_FILE, data)}));
                // The same descriptor is used again, so this also shows that the first refusal
                // left it usable. The expected text holds a single record because the earlier
                // records() call emptied the queue.
                EXPECT_EQ(proxy_load_user_key(pcd, t.reference, nullptr, nullptr), -1);
                EXPECT_EQ(
                    records(),
                    records({prxy_record("proxy_init_cred", PRXYERR_R_PROBLEM_KEY_FILE, data)}));
                EXPECT_EQ(pcd->card_session, 0UL);
                EXPECT_TRUE(ui->dialogs().empty());
                proxy_cred_desc_free(pcd);
            }));
    }
}

// The card name ends at the first ':' after the prefix; the label is all the rest.
TEST(CardReferences, TheLabelIsEverythingAfterTheCardName) {
    creds();
    // Traced for "SC:r:a:b": after the prefix the name is "r", ending at the first ':', and the
    // label is "a:b" with its own ':' kept. In "SC::mykey" the name is empty, which is accepted,
    // unlike a missing label.
    static const struct {
        const char *reference;
        const char *label;
    } cases[] = {{"SC:card1:me", "me"}, {"SC::mykey", "mykey"}, {"SC:r:a:b", "a:b"}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.reference);
        EXPECT_EQ(
            "", in_card_process([&] {
                FakeCard card;
                ui::ScopedScriptedUi ui;
                answer_pin(ui, "1234");
                proxy_cred_desc *pcd = proxy_cred_desc_new();
                // FakeCard stores objects under "me" alone, so the other two labels are parsed and
                // searched for but not found. Their failure is expected; what matters is which
                // label reached the card.
                bool exists = std::strcmp(t.label, "me") == 0;
                EXPECT_EQ(proxy_load_user_cert(pcd, t.reference, nullptr, nullptr),
                          exists ? 0 : -1);
                // Drained once into a list, because the failing case needs just the last record.
                // The loader adds its own record after those of the card layer, so it is at the
                // back.
                auto queue = pki::drain_errors();
                if (!exists) {
                    std::string data = std::string(
                                           "\n        Could not find certificate on smartcard, "
                                           "label=") +
                                       t.label;
                    EXPECT_TRUE(!queue.empty());
                    if (!queue.empty())
                        EXPECT_EQ(records({queue.back()}),
                                  records({prxy_record("proxy_init_cred", PRXYERR_R_PROCESS_CERT,
                                                       data)}));
                }
                // The record was cleared when the card was set up, so the first search belongs to
                // the loader. The label is the last attribute of its template and is compared as
                // hex: "a:b" must arrive as 613a62.
                auto search = fake::calls_named("C_FindObjectsInit").at(0);
                auto label = fake::attributes(search.field("attrs")).back();
                EXPECT_EQ(label.value_hex, hex(reinterpret_cast<const unsigned char *>(t.label),
                                               std::strlen(t.label)));
                // The session stays with the descriptor although nothing was found.
                EXPECT_TRUE(pcd->card_session != 0);
                proxy_cred_desc_free(pcd);
            }));
    }
}

// Follows one descriptor through its whole life: loading both objects, signing a proxy, and being
// freed. The call record is cleared between the stages, so the counts in each stage cover that
// stage alone.
TEST(CardReferences, OneSessionAndOnePinForCertificateAndKey) {
    creds();
    EXPECT_EQ(
        "", in_card_process([] {
            FakeCard card;
            ui::ScopedScriptedUi ui;
            answer_pin(ui, "1234");
            proxy_cred_desc *pcd = proxy_cred_desc_new();
            EXPECT_EQ(proxy_load_user_cert(pcd, "SC:card1:me", nullptr, nullptr), 0);
            // No second answer is needed: the key loader finds the session already in the
            // descriptor, and the counts below stay at one dialog, one session and one login.
            EXPECT_EQ(proxy_load_user_key(pcd, "SC:card1:me", nullptr, nullptr), 0);
            EXPECT_EQ(records(), std::string());
            EXPECT_EQ(ui->dialogs().size(), 1UL);
            EXPECT_EQ(ui->dialogs().at(0).texts_after_init.at(3691),
                      std::string("Smart Card User PIN:"));
            EXPECT_EQ(fake::calls_named("C_OpenSession").size(), 1UL);
            EXPECT_EQ(fake::calls_named("C_Login").size(), 1UL);
            EXPECT_TRUE(pcd->user_cert && X509_cmp(pcd->user_cert, creds().user.cert.get()) == 0);
            // The private part stays on the card, so this compares public parts: the key object
            // must belong to the certificate loaded before it.
            EXPECT_TRUE(pcd->user_key &&
                        EVP_PKEY_eq(pcd->user_key, X509_get0_pubkey(pcd->user_cert)) == 1);

            // The proxy is signed by the card: the DigestInfo of its body goes to C_Sign.
            pki::TempDir dir;
            std::string out = dir.file("x509up");
            fake::clear_record();
            EXPECT_EQ(proxy_create_local(pcd, out.c_str(), 12, 1024, 0, nullptr), 0);
            EXPECT_EQ(records(), std::string());
            pki::X509Ptr proxy = first_cert(out);
            EXPECT_TRUE(proxy != nullptr);
            if (proxy) {
                EXPECT_EQ(X509_verify(proxy.get(), X509_get0_pubkey(creds().user.cert.get())), 1);
                unsigned char *tbs = nullptr;
                // Encodes the signed body of the certificate afresh. Because `tbs` starts as null,
                // OpenSSL allocates the buffer, and it has to be released with OPENSSL_free.
                int n = i2d_re_X509_tbs(proxy.get(), &tbs);
                unsigned char md[SHA256_DIGEST_LENGTH];
                SHA256(tbs, static_cast<std::size_t>(n), md);
                OPENSSL_free(tbs);
                auto signs = fake::calls_named("C_Sign");
                EXPECT_EQ(signs.size(), 1UL);
                // Mechanism 0x1 is CKM_RSA_PKCS: the card pads and signs but does not hash. The
                // hash and its DigestInfo header must therefore be made by the caller.
                EXPECT_EQ(fake::calls_named("C_SignInit").at(0).field("mechanism"),
                          std::string("0x1"));
                // The header is 19 bytes and the SHA-256 digest 32, so the card is given 51 bytes.
                // A bare digest would give a signature that fails X509_verify.
                EXPECT_EQ(signs.at(0).field("data"),
                          "3031300d060960864801650304020105000420" + hex(md, sizeof md));
            }

            // Freeing the descriptor: the key first, then one sc_final with its session.
            CK_SESSION_HANDLE session = pcd->card_session;
            watch_key(pcd->user_key);
            // Must come before the free: the callback looks for C_CloseSession in this record, and
            // the full list of calls is compared afterwards.
            fake::clear_record();
            proxy_cred_desc_free(pcd);
            EXPECT_TRUE(g_watch.freed);
            EXPECT_TRUE(!g_watch.session_closed_first);
            // Comparing the whole list, not just looking for the close, also catches a second
            // logout or close, or a call made through the key while it is being freed.
            EXPECT_EQ(fake::call_names(), (std::vector<std::string>{"C_Logout", "C_CloseSession"}));
            EXPECT_EQ(fake::calls_named("C_CloseSession").at(0).number("session"), session);
        }));
}

TEST(CardReferences, WrongPinLeavesNoSessionSoTheNextReferenceAsksAgain) {
    creds();
    // Either loader may be the first to need the card, so both are tried. The card layer's record
    // is the same for both; the loader's reason code differs.
    static const struct {
        const char *label;
        bool key_first;
        int reason;
    } cases[] = {{"certificate", false, PRXYERR_R_PROCESS_CERT},
                 {"key", true, PRXYERR_R_PROCESS_KEY}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ("", in_card_process([&] {
                      FakeCard card;
                      ui::ScopedScriptedUi ui;
                      answer_pin(ui, "9876");
                      proxy_cred_desc *pcd = proxy_cred_desc_new();
                      int rc = t.key_first ? proxy_load_user_key(pcd, "SC:c:me", nullptr, nullptr)
                                           : proxy_load_user_cert(pcd, "SC:c:me", nullptr, nullptr);
                      EXPECT_EQ(rc, -1);
                      // Kept in a variable because reading the records empties the queue, and two
                      // checks need the text.
                      std::string queue = records();
                      EXPECT_EQ(
                          queue,
                          records({sc_record("sc_init", SCERR_R_LOGIN, rv_text(CKR_PIN_INCORRECT)),
                                   prxy_record("proxy_init_cred", t.reason,
                                               "\n        Failed to open session to smartcard")}));
                      // The PIN that was typed must not leak into the error text, which may be
                      // shown or logged.
                      EXPECT_TRUE(queue.find("9876") == std::string::npos);
                      EXPECT_EQ(pcd->card_session, 0UL);
                      // The session the failed login opened is not left behind on the card.
                      EXPECT_EQ(fake::calls_named("C_CloseSession").size(), 1UL);

                      answer_pin(ui, "1234");
                      // With no session stored, the loader has to open a new one and ask again.
                      // That makes two dialogs in all: one for the wrong PIN and one for the right
                      // one.
                      EXPECT_EQ(proxy_load_user_cert(pcd, "SC:c:me", nullptr, nullptr), 0);
                      EXPECT_EQ(ui->dialogs().size(), 2UL);
                      EXPECT_TRUE(pcd->card_session != 0);
                      EXPECT_EQ(records(), std::string());
                      proxy_cred_desc_free(pcd);
                  }));
    }
}

// No PIN from the dialog (Cancel, or a process with no way to show it) fails the reference
// without a login: every such attempt would otherwise spend one of the card's PIN tries.
TEST(CardReferences, NoPinFromTheDialogSendsNoLogin) {
    creds();
    static const struct {
        const char *label;
        bool key_first;
        bool cancel;  // false: no dialog can be shown
        int reason;
        // Detail expected on the sc_init record. It separates a user who cancelled from a dialog
        // that never appeared, while the loader's own record reads the same in both cases.
        const char *data;
    } cases[] = {
        {"certificate, cancelled", false, true, PRXYERR_R_PROCESS_CERT,
         "\n        PIN entry cancelled"},
        {"key, cancelled", true, true, PRXYERR_R_PROCESS_KEY, "\n        PIN entry cancelled"},
        {"certificate, no dialog", false, false, PRXYERR_R_PROCESS_CERT,
         "\n        PIN dialog could not be shown"},
        {"key, no dialog", true, false, PRXYERR_R_PROCESS_KEY,
         "\n        PIN dialog could not be shown"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ(
            "", in_card_process([&] {
                FakeCard card;
                ui::ScopedScriptedUi ui;
                // When nothing is pushed the script has no dialog to answer with, which stands for
                // a process that cannot show one.
                if (t.cancel) ui->push_dialog({ui::DialogStep::press(ui::IDCANCEL)});
                proxy_cred_desc *pcd = proxy_cred_desc_new();
                // Repeated on one descriptor, since a single attempt would not show that a failure
                // leaves nothing behind for the next.
                for (int attempt = 0; attempt < 3; ++attempt) {
                    int rc = t.key_first ? proxy_load_user_key(pcd, "SC:c:me", nullptr, nullptr)
                                         : proxy_load_user_cert(pcd, "SC:c:me", nullptr, nullptr);
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(records(), records({sc_record("sc_init", SCERR_R_LOGIN, t.data),
                                                  prxy_record("proxy_init_cred", t.reason,
                                                              "\n        Failed to open session to "
                                                              "smartcard")}));
                    EXPECT_EQ(pcd->card_session, 0UL);
                    // A scripted answer serves one dialog, so Cancel is queued again for the next
                    // attempt. The one queued after the last attempt is not used.
                    if (t.cancel) ui->push_dialog({ui::DialogStep::press(ui::IDCANCEL)});
                }
                EXPECT_TRUE(fake::calls_named("C_Login").empty());
                // The session is opened before the PIN is asked for, so three attempts without a
                // login still have three sessions to close.
                EXPECT_EQ(fake::calls_named("C_CloseSession").size(), 3UL);
                proxy_cred_desc_free(pcd);
            }));
    }
}

// Unlike a failed login, a failed search does not cost the session: the PIN was right, and closing
// it would make the user enter the PIN again for the next reference.
TEST(CardReferences, MissingObjectsKeepTheSessionForTheNextReference) {
    creds();
    EXPECT_EQ("", in_card_process([] {
                  FakeCard card;
                  ui::ScopedScriptedUi ui;
                  answer_pin(ui, "1234");
                  proxy_cred_desc *pcd = proxy_cred_desc_new();
                  EXPECT_EQ(proxy_load_user_key(pcd, "SC:c:nokey", nullptr, nullptr), -1);
                  // Records run from the innermost call outwards: two searches that found nothing,
                  // the key lookup built on them, then the loader, which adds the label.
                  EXPECT_EQ(records(),
                            records({sc_record("sc_find_one_obj", SCERR_R_NO_OBJ),
                                     sc_record("sc_find_one_obj", SCERR_R_NO_OBJ),
                                     sc_record("sc_get_priv_key_by_label", SCERR_R_NO_OBJ),
                                     prxy_record("proxy_init_cred", PRXYERR_R_PROCESS_KEY,
                                                 "\n        Could not find key on smartcard, "
                                                 "label=nokey")}));
                  CK_SESSION_HANDLE session = pcd->card_session;
                  EXPECT_TRUE(session != 0);
                  // The other loader succeeds with the handle left by the failed one, so there is
                  // still one dialog and one C_OpenSession.
                  EXPECT_EQ(proxy_load_user_cert(pcd, "SC:c:me", nullptr, nullptr), 0);
                  EXPECT_EQ(pcd->card_session, session);
                  EXPECT_EQ(ui->dialogs().size(), 1UL);
                  EXPECT_EQ(fake::calls_named("C_OpenSession").size(), 1UL);
                  proxy_cred_desc_free(pcd);
              }));
}

// A card that does not reveal the key's modulus: the key is accepted and carries the
// certificate's modulus and exponent afterwards.
TEST(CardReferences, AKeyWithoutPublicPartsTakesThemFromTheCertificate) {
    creds();
    EXPECT_EQ("", in_card_process([] {
                  FakeCard card("hide_public");
                  ui::ScopedScriptedUi ui;
                  answer_pin(ui, "1234");
                  proxy_cred_desc *pcd = proxy_cred_desc_new();
                  // The certificate is loaded first here because the key takes its missing public
                  // parts from it.
                  EXPECT_EQ(proxy_load_user_cert(pcd, "SC:c:me", nullptr, nullptr), 0);
                  EXPECT_EQ(proxy_load_user_key(pcd, "SC:c:me", nullptr, nullptr), 0);
                  EXPECT_EQ(records(), std::string());
                  // Both get0 calls return borrowed pointers, so nothing is freed here; they are
                  // valid while the descriptor and the shared credentials live.
                  const RSA *rsa = pcd->user_key ? EVP_PKEY_get0_RSA(pcd->user_key) : nullptr;
                  const RSA *cert_rsa =
                      EVP_PKEY_get0_RSA(X509_get0_pubkey(creds().user.cert.get()));
                  EXPECT_TRUE(rsa != nullptr && RSA_get0_n(rsa) != nullptr &&
                              BN_cmp(RSA_get0_n(rsa), RSA_get0_n(cert_rsa)) == 0 &&
                              BN_cmp(RSA_get0_e(rsa), RSA_get0_e(cert_rsa)) == 0);
                  pki::TempDir dir;
                  std::string out = dir.file("x509up");
                  // Equal numbers alone do not prove the key usable, so a proxy is signed with it
                  // and checked against the user's certificate.
                  EXPECT_EQ(proxy_create_local(pcd, out.c_str(), 1, 1024, 0, nullptr), 0);
                  pki::X509Ptr proxy = first_cert(out);
                  EXPECT_TRUE(proxy && X509_verify(proxy.get(),
                                                   X509_get0_pubkey(creds().user.cert.get())) == 1);
                  proxy_cred_desc_free(pcd);
              }));
}

// ---- SoftHSM end to end ----

TEST(SoftHsmCardReferences, SettingsNameTheCardAndTheProxyIsSignedOnIt) {
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    creds();
    SoftHsmToken token;
    std::string login = " --login --pin " + token.pin();
    std::string cert = token.write_temp("cert.der", der_of(creds().user.cert.get()));
    std::string key = token.write_temp("key.der", der_of(creds().user.key.get()));
    // A failed import ends the test at once, because each later check depends on both objects
    // being on the token.
    ASSERT_EQ(
        0, token.pkcs11_tool("--write-object " + cert + " --type cert --label me" + login).status);
    ASSERT_EQ(
        0,
        token.pkcs11_tool("--write-object " + key + " --type privkey --label me" + login).status);
    // The reference comes from the settings this time, not from an argument, so the path from
    // configuration through proxy_get_filenames to the loaders is covered too.
    token.config().set("x509_user_cert", "SC:softhsm:me");
    token.config().set("x509_user_key", "SC:softhsm:me");
    // An empty directory of the test's own, so the lookup does not depend on certificates
    // installed on the machine. The two variables are unset so that values from the calling shell
    // cannot stand in for the settings.
    pki::TempDir trusted;
    EnvGuard cert_dir("X509_CERT_DIR", trusted.path());
    unsetenv("X509_USER_CERT");
    unsetenv("X509_USER_KEY");

    EXPECT_EQ(
        "", in_card_process([&] {
            // Both names come back as strings the caller owns, released with OPENSSL_free at the
            // end of the body.
            char *cert_name = nullptr, *key_name = nullptr;
            EXPECT_EQ(proxy_get_filenames(0, nullptr, nullptr, nullptr, &cert_name, &key_name), 0);
            EXPECT_EQ(std::string(cert_name ? cert_name : ""), std::string("SC:softhsm:me"));
            EXPECT_EQ(std::string(key_name ? key_name : ""), std::string("SC:softhsm:me"));
            // Discards whatever the name lookup left in the error queue, so the exact comparison
            // after the wrong PIN starts from an empty one.
            records();

            ui::ScopedScriptedUi ui;
            answer_pin(ui, "0000");
            proxy_cred_desc *pcd = proxy_cred_desc_new();
            EXPECT_EQ(proxy_load_user_cert(pcd, cert_name, nullptr, nullptr), -1);
            EXPECT_EQ(records(),
                      records({sc_record("sc_init", SCERR_R_LOGIN, rv_text(CKR_PIN_INCORRECT)),
                               prxy_record("proxy_init_cred", PRXYERR_R_PROCESS_CERT,
                                           "\n        Failed to open session to smartcard")}));
            EXPECT_EQ(pcd->card_session, 0UL);

            // The retry uses the same descriptor. One right answer covers both loads, so with the
            // wrong PIN before it the total is two dialogs.
            answer_pin(ui, token.pin());
            EXPECT_EQ(proxy_load_user_cert(pcd, cert_name, nullptr, nullptr), 0);
            EXPECT_EQ(proxy_load_user_key(pcd, key_name, nullptr, nullptr), 0);
            EXPECT_EQ(ui->dialogs().size(), 2UL);
            EXPECT_EQ(records(), std::string());

            pki::TempDir dir;
            std::string out = dir.file("x509up");
            EXPECT_EQ(proxy_create_local(pcd, out.c_str(), 12, 2048, 0, nullptr), 0);
            EXPECT_EQ(records(), std::string());
            pki::X509Ptr proxy = first_cert(out);
            EXPECT_TRUE(proxy != nullptr);
            EXPECT_TRUE(proxy &&
                        X509_verify(proxy.get(), X509_get0_pubkey(creds().user.cert.get())) == 1);
            // A proxy is issued by the user's certificate, not by the CA, so its issuer name must
            // equal the user's subject name.
            EXPECT_TRUE(proxy &&
                        X509_NAME_cmp(X509_get_issuer_name(proxy.get()),
                                      X509_get_subject_name(creds().user.cert.get())) == 0);
            proxy_cred_desc_free(pcd);
            OPENSSL_free(cert_name);
            OPENSSL_free(key_name);
        }));
}

}  // namespace
