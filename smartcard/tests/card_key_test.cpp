// Card-resident RSA keys: what OpenSSL's private operations send to the card, the paddings it
// refuses, keys that hide their public parts, the method's lifetime, and signing on SoftHSM.
// The tests call RSA's private operations directly, as only the deprecated interface can.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sc_internal.h"
#include "softhsm/card_test.h"

using namespace varn;
using namespace varn::sctest;
using varn::testing::ConfigHome;
using varn::testing::SoftHsmToken;
namespace fake = varn::testing::fake_p11;
namespace pki = varn::testing;

namespace {

// The DER prefix of a SHA-256 DigestInfo.
const char kSha256DigestInfo[] = "3031300d060960864801650304020105000420";

// The order of the two members matters: they are initialised from top to bottom, and the user's
// certificate is issued by the CA built just before it.
struct Keys {
    pki::Credential ca = pki::make_ca("/CN=Card Key CA");
    pki::Credential user = pki::make_user(ca, "/CN=Card Key User");
};

// The CA and the user are built on the first call and kept until the process ends, so the pointer
// is deliberately never deleted. Each test that needs the pair calls this before in_card_process,
// so the keys already exist when the card code starts and the test body and its helpers see the
// same ones.
Keys &keys() {
    static Keys *k = new Keys;
    return *k;
}

// A fake card holding the user's key under "me", logged in.
struct FakeCard {
    // There is no destructor that closes the session: the handle is a plain number, and a test
    // that needs the session ended calls sc_final itself.
    ConfigHome home;
    CK_SESSION_HANDLE session = 0;
    FakeCard(const char *options = "") {
        // The setting must be in place before open_session, because the layer finds the module
        // through it. The options also go in first, so that one such as hide_public already holds
        // when the key is stored.
        home.set("PKCS11.DLL", fake::module_path());
        fake::configure(options);
        session = open_session("1234");
        EXPECT_EQ(sc_create_priv_key_obj(session, "me", keys().user.key.get()), 0);
        // Login and key creation have called the module by now. Dropping those calls lets a test
        // compare the whole list of calls with what its own operation sent.
        fake::clear_record();
    }
    // Looks the key up afresh on every call and gives the caller a reference to free, usually by
    // putting it in an EvpPkeyPtr. The calls of the lookup are dropped from the record too, so the
    // next recorded call belongs to the operation under test. If the lookup fails, the expectation
    // is reported and the result is null.
    EVP_PKEY *key() {
        EVP_PKEY *k = nullptr;
        EXPECT_EQ(sc_get_priv_key_obj_by_label(session, "me", &k), 0);
        fake::clear_record();
        return k;
    }
};

// A fresh certificate to be signed: the user's own, re-signed by whichever key the test holds.
pki::X509Ptr unsigned_copy() {
    return pki::X509Ptr(X509_dup(keys().user.cert.get()));
}

// Builds what the card should have been asked to sign: the 19-byte prefix and the 32-byte SHA-256
// of the certificate body, 51 bytes in all, as hex. The body is encoded anew rather than taken
// from a cached encoding, so call this after X509_sign has set the signature algorithm. OpenSSL
// allocates the buffer because tbs starts as null, hence the OPENSSL_free.
std::string tbs_digest_info(X509 *cert) {
    unsigned char *tbs = nullptr;
    int n = i2d_re_X509_tbs(cert, &tbs);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(tbs, static_cast<std::size_t>(n), md);
    OPENSSL_free(tbs);
    return kSha256DigestInfo + hex(md, sizeof md);
}

// X509_sign hashes on the host and passes a DigestInfo to the key's private operation. With
// mechanism 0x1, which is CKM_RSA_PKCS, the card adds the padding itself, so the data it receives
// must be the bare 51 bytes and not a padded 256-byte block.
TEST(CardKey, CertificateSignatureSendsTheDigestInfoWithPkcs1) {
    keys();
    EXPECT_EQ("", in_card_process([] {
                  FakeCard card;
                  pki::EvpPkeyPtr key(card.key());
                  pki::X509Ptr cert = unsigned_copy();
                  EXPECT_TRUE(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0);
                  // Reading the records also empties OpenSSL's error queue, so a later check sees
                  // only newer errors.
                  EXPECT_EQ(records(), std::string());
                  EXPECT_EQ(fake::call_names(), (std::vector<std::string>{"C_SignInit", "C_Sign"}));
                  auto init = fake::calls_named("C_SignInit").at(0);
                  EXPECT_EQ(init.field("mechanism"), std::string("0x1"));
                  EXPECT_EQ(init.field("param_len"), std::string("0"));
                  EXPECT_EQ(init.number("session"), card.session);
                  auto sign = fake::calls_named("C_Sign").at(0);
                  EXPECT_EQ(sign.field("data"), tbs_digest_info(cert.get()));
                  // The key has 2048 bits, so a signature takes 256 bytes. The layer has to
                  // announce that much room, and the module answers with the same length.
                  EXPECT_EQ(sign.field("out_len_in"), std::string("256"));
                  EXPECT_EQ(sign.field("out_len"), std::string("256"));
                  // The public key comes from the user's own certificate and not from the card,
                  // which shows that the card signed with the very key that was stored on it.
                  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(keys().user.cert.get())), 1);
              }));
}

// The OpenSSL padding decides the PKCS#11 mechanism: none gives 0x3 (CKM_RSA_X_509) and PKCS#1
// gives 0x1 (CKM_RSA_PKCS). Encryption and decryption with the private key differ in the calls
// they use, C_Sign for the one and C_SignRecover for the other.
TEST(CardKey, PaddingChoosesTheMechanism) {
    keys();
    EXPECT_EQ("", in_card_process([] {
                  FakeCard card;
                  pki::EvpPkeyPtr key(card.key());
                  RSA *rsa = const_cast<RSA *>(EVP_PKEY_get0_RSA(key.get()));
                  // A raw RSA input must be smaller than the modulus. The leading zero byte
                  // guarantees that for a 256-byte block, whatever the modulus is.
                  unsigned char block[256] = {0, 1, 2, 3}, out[256];
                  EXPECT_EQ(RSA_private_encrypt(256, block, out, rsa, RSA_NO_PADDING), 256);
                  EXPECT_EQ(fake::calls_named("C_SignInit").at(0).field("mechanism"),
                            std::string("0x3"));
                  // Raw decryption is a signature with recovery on the raw mechanism.
                  unsigned char plain[256], sealed[256];
                  std::memset(plain, 0x5a, sizeof plain);
                  // Again the top byte is zero, so the value stays below the modulus and the round
                  // trip can give back exactly the same 256 bytes.
                  plain[0] = 0;
                  EXPECT_EQ(RSA_public_encrypt(256, plain, sealed, rsa, RSA_NO_PADDING), 256);
                  // Only the calls of the decryption that follows are to be compared, so whatever
                  // came before it is dropped.
                  fake::clear_record();
                  EXPECT_EQ(RSA_private_decrypt(256, sealed, out, rsa, RSA_NO_PADDING), 256);
                  EXPECT_TRUE(std::memcmp(out, plain, sizeof plain) == 0);
                  EXPECT_EQ(fake::call_names(),
                            (std::vector<std::string>{"C_SignRecoverInit", "C_SignRecover"}));
                  EXPECT_EQ(fake::calls_named("C_SignRecoverInit").at(0).field("mechanism"),
                            std::string("0x3"));
                  EXPECT_EQ(fake::calls_named("C_SignRecover").at(0).field("out_len_in"),
                            std::string("256"));
                  fake::clear_record();
                  // With PKCS#1 the card formats the input as a signature block first.
                  RSA_private_decrypt(200, sealed, out, rsa, RSA_PKCS1_PADDING);
                  // Only the mechanism is checked here, not the result of the decryption. The 200
                  // bytes of input fit a signature block, which holds up to 256 - 11 = 245 bytes
                  // of data.
                  EXPECT_EQ(fake::calls_named("C_SignRecoverInit").at(0).field("mechanism"),
                            std::string("0x1"));
                  // Called for its side effect: it empties the error queue of anything the
                  // unchecked decryption left there.
                  records();
              }));
}

// The refusal has to come before the first module call, and it must look like OpenSSL's own: a
// single error of the RSA library, with the reason for an unknown padding and the function name
// given in the table, and no record of the card layer.
TEST(CardKey, UnknownPaddingsAreRefusedWithoutTouchingTheCard) {
    keys();
    static const struct {
        const char *label;
        bool decrypt;
        int padding;
        const char *func;
    } cases[] = {
        {"OAEP decrypt", true, RSA_PKCS1_OAEP_PADDING, "RSA_EAY_PRIVATE_DECRYPT"},
        {"X9.31 sign", false, RSA_X931_PADDING, "RSA_EAY_PRIVATE_ENCRYPT"},
        {"OAEP encrypt", false, RSA_PKCS1_OAEP_PADDING, "RSA_EAY_PRIVATE_ENCRYPT"},
    };
    // Each case gets a card process of its own, so neither recorded calls nor queued errors pass
    // from one case to the next.
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ("", in_card_process([&] {
                      FakeCard card;
                      pki::EvpPkeyPtr key(card.key());
                      RSA *rsa = const_cast<RSA *>(EVP_PKEY_get0_RSA(key.get()));
                      unsigned char in[256] = {0}, out[256];
                      int n = t.decrypt ? RSA_private_decrypt(256, in, out, rsa, t.padding)
                                        : RSA_private_encrypt(20, in, out, rsa, t.padding);
                      EXPECT_TRUE(n <= 0);
                      // FakeCard::key() has emptied the record, so a single call made by the
                      // refused operation would show here.
                      EXPECT_TRUE(fake::calls().empty());
                      auto queue = pki::drain_errors();
                      EXPECT_EQ(queue.size(), 1UL);
                      // EXPECT_EQ does not stop the test when the count is wrong, so the first
                      // entry is read only if there is one.
                      if (!queue.empty()) {
                          EXPECT_EQ(queue[0].lib, ERR_LIB_RSA);
                          EXPECT_EQ(queue[0].reason, RSA_R_UNKNOWN_PADDING_TYPE);
                          EXPECT_EQ(queue[0].func, std::string(t.func));
                      }
                  }));
    }
}

// Each private operation takes two module calls, one to start and one to finish, and either can
// fail. All four cases must give a result of zero or less and exactly one record, whose reason
// tells which of the two calls failed and whose text carries the module's code.
TEST(CardKey, CardFailuresOfThePrivateOperations) {
    keys();
    static const struct {
        const char *label;
        const char *options;
        bool decrypt;
        const char *func;
        int reason;
    } cases[] = {
        {"sign init", "fail=C_SignInit:0x6", false, "sc_RSA_private_encrypt", SCERR_R_SIGNINIT},
        {"sign", "fail=C_Sign:0x6", false, "sc_RSA_private_encrypt", SCERR_R_SIGN},
        {"recover init", "fail=C_SignRecoverInit:0x6", true, "sc_RSA_private_decrypt",
         SCERR_R_SIGNRECINIT},
        {"recover", "fail=C_SignRecover:0x6", true, "sc_RSA_private_decrypt", SCERR_R_SIGNREC},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ("", in_card_process([&] {
                      FakeCard card;
                      pki::EvpPkeyPtr key(card.key());
                      // The fault is set only after the key has been stored and found, so it meets
                      // the private operation and not the preparation.
                      fake::configure(t.options);
                      RSA *rsa = const_cast<RSA *>(EVP_PKEY_get0_RSA(key.get()));
                      unsigned char in[256] = {0}, out[256];
                      // No padding with a full 256-byte block is accepted in both directions, so
                      // the only thing that can fail is the module call named in the options.
                      int n = t.decrypt ? RSA_private_decrypt(256, in, out, rsa, RSA_NO_PADDING)
                                        : RSA_private_encrypt(256, in, out, rsa, RSA_NO_PADDING);
                      EXPECT_TRUE(n <= 0);
                      EXPECT_EQ(records(), records({sc_record(t.func, t.reason, rv_text(0x6))}));
                  }));
    }
}

// The key remembers the number of its session and does not keep that session open. After sc_final
// the number is stale, the module rejects it in C_SignInit, and the signature fails with an error
// instead of being made elsewhere.
TEST(CardKey, AKeyUsedAfterItsSessionEndedFailsAtSignInit) {
    keys();
    EXPECT_EQ("", in_card_process([] {
                  FakeCard card;
                  pki::EvpPkeyPtr key(card.key());
                  sc_final(card.session);
                  pki::X509Ptr cert = unsigned_copy();
                  EXPECT_TRUE(X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0);
                  auto queue = pki::drain_errors();
                  EXPECT_TRUE(!queue.empty());
                  // Only the oldest record is compared. It comes from the card layer, and
                  // OpenSSL's signing code above it may add errors of its own as the failure
                  // passes upwards.
                  if (!queue.empty())
                      EXPECT_EQ(records({queue[0]}),
                                records({sc_record("sc_RSA_private_encrypt", SCERR_R_SIGNINIT,
                                                   rv_text(CKR_SESSION_HANDLE_INVALID))}));
              }));
}

// Uses the lower-level call that takes an object handle and gives a bare RSA, to look at what the
// layer attaches to it: session and object handle in application-data slots, the public modulus,
// and a method other than OpenSSL's default.
TEST(CardKey, TheKeyKnowsItsSessionObjectAndPublicParts) {
    keys();
    EXPECT_EQ("", in_card_process([] {
                  FakeCard card;
                  CK_OBJECT_HANDLE object = 0;
                  EXPECT_EQ(sc_find_priv_key_obj_by_label(card.session, "me", &object), 0);
                  RSA *rsa = nullptr;
                  EXPECT_EQ(sc_get_rsa_priv_key_obj(card.session, object, &rsa), 0);
                  // The slot holds the handle itself, cast to a pointer, and not the address of
                  // one. It must therefore never be dereferenced or freed, and it is compared as
                  // an integer.
                  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(
                                RSA_get_ex_data(rsa, varn::sc::card_session_index())),
                            std::uintptr_t{card.session});
                  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(
                                RSA_get_ex_data(rsa, varn::sc::card_object_index())),
                            std::uintptr_t{object});
                  // OpenSSL allocates this number because n is null, so the test frees it below.
                  // It comes from the original key and serves as the value that the card's modulus
                  // must equal.
                  BIGNUM *n = nullptr;
                  EVP_PKEY_get_bn_param(keys().user.key.get(), "n", &n);
                  EXPECT_TRUE(RSA_get0_n(rsa) != nullptr && BN_cmp(RSA_get0_n(rsa), n) == 0);
                  // The private exponent and the primes stay on the card. Without them OpenSSL
                  // could not compute a private operation itself, which is why the key needs a
                  // method of its own.
                  EXPECT_TRUE(RSA_get0_d(rsa) == nullptr && RSA_get0_p(rsa) == nullptr);
                  EXPECT_TRUE(RSA_get_method(rsa) != RSA_get_default_method());
                  BN_free(n);
                  RSA_free(rsa);
                  EXPECT_EQ(records(), std::string());
              }));
}

// Other code in the process that took application-data indexes of RSA keys before the layer did
// (it may get 3 and 4) sees nothing of the card in its slots, and its free functions are
// handed only what it stored itself.
std::vector<void *> g_freed_values;
// OpenSSL runs this for its index whenever an RSA key is freed, even if nothing was stored in the
// slot. It only notes the value, for the test to examine afterwards.
void note_free(void *, void *value, CRYPTO_EX_DATA *, int, long, void *) {
    g_freed_values.push_back(value);
}

TEST(CardKey, OtherUsersOfTheKeysSlotsAreNotHandedCardHandles) {
    keys();
    EXPECT_EQ(
        "", in_card_process([] {
            // The six indexes are taken before the card is used, so that the layer has to ask for
            // its own after them. The next two checks confirm that 3 and 4 are really among them,
            // since otherwise the test would prove nothing about those slots.
            std::vector<int> others;
            for (int i = 0; i < 6; ++i)
                others.push_back(RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, note_free));
            EXPECT_TRUE(std::find(others.begin(), others.end(), 3) != others.end());
            EXPECT_TRUE(std::find(others.begin(), others.end(), 4) != others.end());
            FakeCard card;
            EVP_PKEY *key = card.key();
            // This takes a reference of its own, so the RSA and the EVP_PKEY are both released at
            // the end.
            RSA *rsa = EVP_PKEY_get1_RSA(key);
            for (int index : others) EXPECT_TRUE(RSA_get_ex_data(rsa, index) == nullptr);
            for (int index : {varn::sc::card_session_index(), varn::sc::card_object_index()})
                EXPECT_TRUE(std::find(others.begin(), others.end(), index) == others.end());
            // The card key still signs through its own slots.
            unsigned char in[256] = {0}, out[256];
            EXPECT_EQ(RSA_private_encrypt(256, in, out, rsa, RSA_NO_PADDING), 256);
            EXPECT_EQ(fake::calls_named("C_Sign").at(0).number("session"), card.session);
            // Both references have to go before the noted values are read, because the free
            // functions run only with the last one. At least six notes are then expected, one for
            // each index, and all of them null.
            RSA_free(rsa);
            EVP_PKEY_free(key);
            EXPECT_TRUE(g_freed_values.size() >= others.size());
            for (void *value : g_freed_values) EXPECT_TRUE(value == nullptr);
            EXPECT_EQ(records(), std::string());
        }));
}

// The key's method lives as long as the last reference to the key, and no longer (the child's
// leak check sees a method that is never freed).
TEST(CardKey, TheMethodOutlivesEveryReference) {
    keys();
    EXPECT_EQ("", in_card_process([] {
                  FakeCard card;
                  EVP_PKEY *key = card.key();
                  // From here the RSA has two owners. Freeing the EVP_PKEY leaves this reference
                  // as the last, and the signature below must still find the key's method intact.
                  RSA *rsa = EVP_PKEY_get1_RSA(key);
                  EVP_PKEY_free(key);
                  unsigned char in[256] = {0}, out[256];
                  EXPECT_EQ(RSA_private_encrypt(256, in, out, rsa, RSA_NO_PADDING), 256);
                  EXPECT_EQ(fake::calls_named("C_Sign").size(), 1UL);
                  RSA_free(rsa);
                  // Takes and drops the key three more times, so a method left behind by any round
                  // would show in the leak check.
                  for (int i = 0; i < 3; ++i) EVP_PKEY_free(card.key());
              }));
}

// Turning an object into a key reads its attributes in three steps: the key type, then the lengths
// of the public parts, then their values. The suffixes @2 and @3 make the second and third read
// fail, and the function named in the record shows how far the layer came.
TEST(CardKey, KeyObjectsThatCannotBecomeKeys) {
    static const struct {
        const char *label;
        const char *options;
        CK_KEY_TYPE type;
        const char *func;
        int reason;
        // Zero means that no module call failed, as with the DSA key, and the record then carries
        // no return code.
        unsigned long rv;
    } cases[] = {
        {"DSA key", "", CKK_DSA, "sc_get_priv_key_obj", SCERR_R_UNSUPPORTED, 0},
        {"key type unreadable", "fail=C_GetAttributeValue:0x5", CKK_RSA, "sc_get_priv_key_obj",
         SCERR_R_GETATTRIBUTE, 0x5},
        {"public lengths unreadable", "fail=C_GetAttributeValue:0x5@2", CKK_RSA,
         "sc_get_rsa_priv_key_obj", SCERR_R_GETATTRIBUTE, 0x5},
        {"public values unreadable", "fail=C_GetAttributeValue:0x30@3", CKK_RSA,
         "sc_get_rsa_priv_key_obj", SCERR_R_GETATTRIBUTE, 0x30},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ("", in_card_process([&] {
                      ConfigHome home;
                      home.set("PKCS11.DLL", fake::module_path());
                      CK_SESSION_HANDLE s = open_session("1234");
                      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
                      CK_KEY_TYPE type = t.type;
                      CK_BBOOL yes = CK_TRUE;
                      // A two-byte modulus and the exponent 65537 are enough, since no case gets
                      // as far as computing with the key.
                      unsigned char n[] = {0xc3, 0x01}, e[] = {0x01, 0x00, 0x01};
                      CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                                              {CKA_KEY_TYPE, &type, sizeof type},
                                              {CKA_TOKEN, &yes, sizeof yes},
                                              {CKA_MODULUS, n, sizeof n},
                                              {CKA_PUBLIC_EXPONENT, e, sizeof e}};
                      CK_OBJECT_HANDLE h = 0;
                      // The object is created through the module's own function list, because
                      // sc_create_priv_key_obj stores a real key and could not make these broken
                      // ones.
                      EXPECT_EQ(sc_get_function_list()->C_CreateObject(s, templ, 5, &h), CKR_OK);
                      // Set only now, so that login and object creation are not disturbed by the
                      // fault.
                      fake::configure(t.options);
                      EVP_PKEY *key = nullptr;
                      // On failure the result is 1 and the caller's pointer stays null, so there
                      // is nothing to free.
                      EXPECT_EQ(sc_get_priv_key_obj(s, h, &key), 1);
                      EXPECT_TRUE(key == nullptr);
                      EXPECT_EQ(records(),
                                records({sc_record(t.func, t.reason, t.rv ? rv_text(t.rv) : "")}));
                  }));
    }
}

// A card that will not reveal modulus and exponent is no error, unlike a failed read in the test
// above: the caller gets a key whose public parts are null, and nothing is recorded. Code using
// such a key has to check both before relying on them.
TEST(CardKey, ACardThatHidesThePublicPartsGivesAKeyWithoutThem) {
    keys();
    EXPECT_EQ(
        "", in_card_process([] {
            FakeCard card("hide_public");
            pki::EvpPkeyPtr key(card.key());
            EXPECT_TRUE(key != nullptr);
            const RSA *rsa = key ? EVP_PKEY_get0_RSA(key.get()) : nullptr;
            EXPECT_TRUE(rsa != nullptr && RSA_get0_n(rsa) == nullptr && RSA_get0_e(rsa) == nullptr);
            EXPECT_EQ(records(), std::string());
        }));
}

// ---- SoftHSM ----

TEST(SoftHsmCardKey, SignsWithTheTokenAndFailsOnceTheSessionIsClosed) {
    // The skip comes first, so a machine without SoftHSM neither generates keys nor sets up a
    // token.
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    keys();
    SoftHsmToken token;
    EXPECT_EQ("", in_card_process([&] {
                  CK_SESSION_HANDLE s = open_session(token.pin().c_str());
                  EXPECT_EQ(sc_create_priv_key_obj(s, "me", keys().user.key.get()), 0);
                  EVP_PKEY *raw = nullptr;
                  EXPECT_EQ(sc_get_priv_key_obj_by_label(s, "me", &raw), 0);
                  // Takes over the reference, so the key is freed at the end of the body, after
                  // its session has been closed.
                  pki::EvpPkeyPtr key(raw);
                  pki::X509Ptr cert = unsigned_copy();
                  EXPECT_TRUE(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0);
                  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(keys().user.cert.get())), 1);
                  EXPECT_EQ(records(), std::string());
                  // The same key and certificate are used again after this, so the closed session
                  // is all that differs between the signature that works and the one that fails.
                  sc_final(s);
                  EXPECT_TRUE(X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0);
                  auto queue = pki::drain_errors();
                  EXPECT_TRUE(!queue.empty());
                  if (!queue.empty())
                      EXPECT_EQ(records({queue[0]}),
                                records({sc_record("sc_RSA_private_encrypt", SCERR_R_SIGNINIT,
                                                   rv_text(CKR_SESSION_HANDLE_INVALID))}));
              }));
}

}  // namespace
