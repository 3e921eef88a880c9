// Card objects by label: what the layer writes is what OpenSC's pkcs11-tool reads on a SoftHSM
// token, what pkcs11-tool writes the layer finds, and the exact templates and failure records
// seen through the fake module.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "softhsm/card_test.h"

using namespace varn;
using namespace varn::sctest;
using varn::testing::ConfigHome;
using varn::testing::der_of;
using varn::testing::SoftHsmToken;
namespace fake = varn::testing::fake_p11;
namespace pki = varn::testing;

namespace {

// Comparing hex instead of raw bytes keeps failure messages readable for DER data. The length
// comes from the string, so bytes after an embedded NUL are included.
std::string hex_of(const std::string &bytes) {
    return hex(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

// Gives the bytes of a CK_ULONG as they lie in memory, because PKCS#11 passes class and key type
// values in native width and byte order. With an 8-byte little-endian CK_ULONG, a value of 3
// becomes 0300000000000000.
std::string ulong_hex(CK_ULONG v) {
    return hex(reinterpret_cast<unsigned char *>(&v), sizeof v);
}

// Reads one attribute of an object through the module's function list.
std::string attribute_value(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_FUNCTION_LIST_PTR f = sc_get_function_list();
    CK_ATTRIBUTE a{type, nullptr, 0};
    // PKCS#11 reads a value of unknown size in two calls: with a null pValue the module only
    // reports the length in ulValueLen, and the second call fills a buffer of that size. A failure
    // of either call yields a marker text, so the caller's comparison fails and shows the cause.
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return "<unreadable>";
    std::string value(a.ulValueLen, '\0');
    a.pValue = value.data();
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return "<unreadable>";
    return value;
}

// Creates a certificate object under a label of the given bytes (which may include a NUL).
CK_RV create_cert_with_label(CK_SESSION_HANDLE s, const std::string &label, const X509 *cert) {
    // The template below holds pointers to these locals, not copies, so they have to stay alive
    // until C_CreateObject returns.
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::string der = der_of(cert);
    // Starting from a null pointer makes i2d_X509_NAME allocate the buffer itself. The template
    // borrows that buffer, which is why it is freed only after the create call.
    unsigned char *subject = nullptr;
    int subject_len = i2d_X509_NAME(X509_get_subject_name(cert), &subject);
    // The label is passed with its full size, so a trailing NUL in the string becomes part of the
    // stored label. The count given to C_CreateObject below must match the number of entries here.
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
        {CKA_SUBJECT, subject, static_cast<CK_ULONG>(subject_len)},
        {CKA_VALUE, der.data(), der.size()},
    };
    CK_OBJECT_HANDLE h;
    CK_RV rv = sc_get_function_list()->C_CreateObject(s, t, 6, &h);
    OPENSSL_free(subject);
    return rv;
}

// The object blocks of pkcs11-tool --list-objects: a heading line and its indented lines.
std::vector<std::string> object_blocks(const std::string &out) {
    std::vector<std::string> blocks;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        // Output without a final newline still yields its last line: end becomes the size, start
        // moves one past it and the loop stops.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        // Blank lines and the tool's slot notice belong to no object and would otherwise open a
        // block of their own.
        if (line.empty() || line.rfind("Using slot", 0) == 0) continue;
        // A line that doesn't begin with a space opens a new block. The empty check also lets an
        // indented first line open one, so back() is not called on an empty vector.
        if (line[0] != ' ' || blocks.empty())
            blocks.push_back(line);
        else
            blocks.back() += "\n" + line;
    }
    return blocks;
}

// The heading must be a prefix of the block and every wanted line must occur in that same block,
// so a label from one object and a subject from another can't add up to a match. With no lines
// given, the heading alone decides.
bool has_block(const std::vector<std::string> &blocks, const std::string &heading,
               const std::vector<std::string> &lines) {
    for (const std::string &b : blocks) {
        if (b.rfind(heading, 0) != 0) continue;
        bool all = true;
        for (const std::string &l : lines) all = all && b.find(l) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// Fixture for the tests on a real SoftHSM token. The credentials are built once and shared, since
// the tests only read them, while a new SoftHsmToken is constructed before each test so that
// searches by class or by an empty label meet only that test's objects.
class SoftHsmObjects : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ca_ = new pki::Credential(pki::make_ca("/O=Varn Test/CN=Card CA"));
        user_ = new pki::Credential(pki::make_user(*ca_, "/O=Varn Test/CN=Card User"));
        pki::CertSpec spec;
        spec.key_index = 1;
        other_ = new pki::Credential(
            pki::make_user(*ca_, "/O=Varn Test/CN=Other User", std::move(spec)));
    }
    static void TearDownTestSuite() {
        delete ca_;
        delete user_;
        delete other_;
    }
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the bodies may dereference
        // token_ without checking it.
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
        token_ = std::make_unique<SoftHsmToken>();
    }
    // Static because googletest creates a new fixture object per test, while SetUpTestSuite runs
    // once and has no object to store into.
    static pki::Credential *ca_, *user_, *other_;
    std::unique_ptr<SoftHsmToken> token_;
};
pki::Credential *SoftHsmObjects::ca_, *SoftHsmObjects::user_, *SoftHsmObjects::other_;

TEST_F(SoftHsmObjects, PkcsToolListsWhatTheLayerWrites) {
    // The body runs within in_card_process, and the text it returns must be empty. The same
    // pattern wraps the card work of the other tests.
    EXPECT_EQ(
        "", in_card_process([&] {
            CK_SESSION_HANDLE s = open_session(token_->pin().c_str());
            EXPECT_EQ(sc_create_data_obj(s, "Tolvex", "abc"), 0);
            EXPECT_EQ(sc_create_cert_obj(s, "Tolvex", user_->cert.get()), 0);
            EXPECT_EQ(sc_create_priv_key_obj(s, "Tolvex", user_->key.get()), 0);
            // Success must also leave the error queue empty, not merely return 0.
            EXPECT_EQ(records(), std::string());
            // The layer is shut down before pkcs11-tool opens the token, so what the tool lists
            // has outlived the session that wrote it.
            sc_final(s);

            // The login is needed for private objects, which a PKCS#11 module hides from a session
            // that hasn't logged in.
            auto listed = token_->pkcs11_tool("--list-objects --login --pin " + token_->pin());
            EXPECT_EQ(listed.status, 0);
            auto blocks = object_blocks(listed.out);
            EXPECT_TRUE(has_block(blocks, "Certificate Object; type = X.509 cert",
                                  {"label:      Tolvex", "CN=Card User"}));
            EXPECT_TRUE(
                has_block(blocks, "Private Key Object; RSA", {"label:      Tolvex", "sign"}));
            // The tool prints a data object's label in quotes and with other spacing than for
            // certificates and keys, hence the different search text.
            EXPECT_TRUE(has_block(blocks, "Data object", {"label:          'Tolvex'"}));
            // The full listing is added only once something has failed, to show what the tool
            // printed instead.
            if (::testing::Test::HasFailure()) ADD_FAILURE() << listed.out;

            // One temporary file serves both reads: the tool writes the data value into it first,
            // then replaces that with the certificate.
            std::string out = token_->write_temp("read.bin", "");
            EXPECT_EQ(token_
                          ->pkcs11_tool("--read-object --type data --label Tolvex -o " + out +
                                        " --login --pin " + token_->pin())
                          .status,
                      0);
            EXPECT_EQ(pki::read_file(out), std::string("abc"));
            // No login is passed here, unlike for the data object, so the certificate has to be
            // readable without the PIN.
            EXPECT_EQ(
                token_->pkcs11_tool("--read-object --type cert --label Tolvex -o " + out).status,
                0);
            EXPECT_EQ(hex_of(pki::read_file(out)), hex_of(der_of(user_->cert.get())));
        }));
}

TEST_F(SoftHsmObjects, TheLayerFindsWhatPkcsToolWrites) {
    std::string cert = token_->write_temp("cert.der", der_of(user_->cert.get()));
    std::string key = token_->write_temp("key.der", der_of(user_->key.get()));
    // Begins with a space because it is appended directly after the label in the commands below.
    std::string login = " --login --pin " + token_->pin();
    // ASSERT stops the test here, because the searches below have no meaning if the tool stored
    // nothing.
    ASSERT_EQ(
        0,
        token_->pkcs11_tool("--write-object " + cert + " --type cert --label me" + login).status);
    ASSERT_EQ(
        0,
        token_->pkcs11_tool("--write-object " + key + " --type privkey --label me" + login).status);
    EXPECT_EQ("", in_card_process([&] {
                  CK_SESSION_HANDLE s = open_session(token_->pin().c_str());
                  X509 *found = nullptr;
                  EXPECT_EQ(sc_get_cert_obj_by_label(s, "me", &found), 0);
                  // The null check comes first so that a failed lookup is reported as a failed
                  // expectation instead of crashing in X509_cmp. X509_free accepts null, so no
                  // guard is needed there.
                  EXPECT_TRUE(found != nullptr && X509_cmp(found, user_->cert.get()) == 0);
                  X509_free(found);
                  EVP_PKEY *card_key = nullptr;
                  EXPECT_EQ(sc_get_priv_key_obj_by_label(s, "me", &card_key), 0);
                  // EVP_PKEY_eq compares the public parts, which is enough to tie the card key to
                  // the certificate without its private numbers. It returns negative values for
                  // keys it can't compare, so the result is checked against 1 and not just for
                  // being non-zero.
                  EXPECT_TRUE(card_key != nullptr &&
                              EVP_PKEY_eq(card_key, X509_get0_pubkey(user_->cert.get())) == 1);
                  EVP_PKEY_free(card_key);
                  EXPECT_EQ(records(), std::string());
                  sc_final(s);
              }));
}

TEST_F(SoftHsmObjects, StoredObjectsKeepTheirExactValues) {
    EXPECT_EQ("", in_card_process([&] {
                  CK_SESSION_HANDLE s = open_session(token_->pin().c_str());
                  EXPECT_EQ(sc_create_data_obj(s, "d", "abc"), 0);
                  EXPECT_EQ(sc_create_cert_obj(s, "me", user_->cert.get()), 0);
                  // Searching by class alone is enough to find the object, as this test stores a
                  // single data object.
                  CK_OBJECT_CLASS cls = CKO_DATA;
                  CK_ATTRIBUTE data_t[] = {{CKA_CLASS, &cls, sizeof cls}};
                  CK_OBJECT_HANDLE data = 0, cert = 0;
                  EXPECT_EQ(sc_find_one_obj(s, data_t, 1, &data), 0);
                  EXPECT_EQ(attribute_value(s, data, CKA_VALUE), std::string("abc"));
                  EXPECT_EQ(sc_find_cert_obj_by_label(s, "me", &cert), 0);
                  std::string value = attribute_value(s, cert, CKA_VALUE);
                  // d2i_X509 advances the pointer it is given, so it gets a separate variable, and
                  // value must stay alive while it is decoded. An unreadable attribute arrives as
                  // marker text, fails to decode and is caught by the null check.
                  const auto *p = reinterpret_cast<const unsigned char *>(value.data());
                  pki::X509Ptr decoded(d2i_X509(nullptr, &p, static_cast<long>(value.size())));
                  EXPECT_TRUE(decoded != nullptr);
                  unsigned char *subject = nullptr;
                  // The expected subject is encoded again from the certificate read off the token,
                  // so CKA_SUBJECT is checked against the stored CKA_VALUE itself. If decoding
                  // failed, n is 0 and subject stays null.
                  int n =
                      decoded ? i2d_X509_NAME(X509_get_subject_name(decoded.get()), &subject) : 0;
                  EXPECT_EQ(hex_of(attribute_value(s, cert, CKA_SUBJECT)),
                            hex(subject, static_cast<std::size_t>(n)));
                  OPENSSL_free(subject);
                  sc_final(s);
              }));
}

// Labels as stored with and without their terminating NUL, an empty label, two objects under one
// label and a label that matches nothing.
TEST_F(SoftHsmObjects, FindingByLabel) {
    EXPECT_EQ(
        "", in_card_process([&] {
            CK_SESSION_HANDLE s = open_session(token_->pin().c_str());
            EXPECT_EQ(create_cert_with_label(s, "Tolvex", user_->cert.get()), CKR_OK);
            // The explicit length of 5 keeps the NUL in the label. Built from the literal alone,
            // the string would end after the 4 letters.
            EXPECT_EQ(create_cert_with_label(s, std::string("Zero\0", 5), other_->cert.get()),
                      CKR_OK);
            EXPECT_EQ(create_cert_with_label(s, "Tolvex", other_->cert.get()), CKR_OK);
            // SoftHSM returns objects in an order of its own: any match is right.
            static const struct {
                const char *label;
                // Subjects accepted as an answer. "Tolvex" is stored twice, once per user, so
                // either is right, and the empty label matches certificates under whatever label.
                std::vector<std::string> subjects;
            } found[] = {
                {"Tolvex", {"/O=Varn Test/CN=Card User", "/O=Varn Test/CN=Other User"}},
                {"Zero", {"/O=Varn Test/CN=Other User"}},
                {"", {"/O=Varn Test/CN=Card User", "/O=Varn Test/CN=Other User"}},
            };
            for (const auto &t : found) {
                X509 *cert = nullptr;
                EXPECT_EQ(sc_get_cert_obj_by_label(s, t.label, &cert), 0);
                // "none" is in no list of accepted subjects, so a missing certificate fails the
                // check below.
                std::string subject = cert ? pki::subject_of(cert) : "none";
                EXPECT_TRUE(std::find(t.subjects.begin(), t.subjects.end(), subject) !=
                            t.subjects.end());
                X509_free(cert);
            }
            // A label found on its second try leaves nothing of the first behind.
            EXPECT_EQ(records(), std::string());
            X509 *cert = nullptr;
            // Three records are expected: one from the try with the 6 bytes of "nobody", one from
            // the try with its NUL added, and the label search's own. The records() call before
            // this emptied the queue, so nothing older is mixed in.
            EXPECT_EQ(sc_get_cert_obj_by_label(s, "nobody", &cert), 1);
            EXPECT_TRUE(cert == nullptr);
            EXPECT_EQ(records(), records({sc_record("sc_find_one_obj", SCERR_R_NO_OBJ),
                                          sc_record("sc_find_one_obj", SCERR_R_NO_OBJ),
                                          sc_record("sc_find_cert_by_label", SCERR_R_NO_OBJ)}));
            EVP_PKEY *key = nullptr;
            // No private key was stored, so even the empty label finds nothing. Without a label
            // there is no second try with a NUL, which leaves one search record and the closing
            // one.
            EXPECT_EQ(sc_get_priv_key_obj_by_label(s, "", &key), 1);
            EXPECT_EQ(records(), records({sc_record("sc_find_one_obj", SCERR_R_NO_OBJ),
                                          sc_record("sc_get_priv_key_by_label", SCERR_R_NO_OBJ)}));
            sc_final(s);
        }));
}

// ---- templates and failures, through the fake module ----

struct FakeCard {
    // Kept as a member so that the configuration naming the fake module lives as long as the card
    // that uses it.
    ConfigHome home;
    CK_SESSION_HANDLE session = 0;
    // The options script the fake module, for instance "fail=C_FindObjects:0x30" to make that
    // function return 0x30. The default sets up no failure.
    FakeCard(const char *options = "") {
        // The order matters: the module path and its options have to be in place before
        // open_session loads and calls the module. The record is cleared last, so the calls made
        // while opening the session don't shift the indexes and counts the tests check.
        home.set("PKCS11.DLL", fake::module_path());
        fake::configure(options);
        session = open_session("1234");
        fake::clear_record();
    }
};

TEST(ObjectTemplates, LabelSearchesAskForOneHandleAndRetryWithTheNul) {
    // Expected searches for certificates and keys. "Tolvex" is sought with 6 bytes and then with
    // 7, counting the NUL. An empty label drops CKA_LABEL from the template, so its list of
    // lengths is empty although one search still takes place.
    static const struct {
        const char *label;
        bool key;
        std::vector<unsigned long> types;          // of the first search
        std::vector<unsigned long> label_lengths;  // of each search
    } cases[] = {
        {"Tolvex", false, {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_TOKEN, CKA_LABEL}, {6, 7}},
        {"Tolvex", true, {CKA_CLASS, CKA_TOKEN, CKA_LABEL}, {6, 7}},
        {"", false, {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_TOKEN}, {}},
        {"", true, {CKA_CLASS, CKA_TOKEN}, {}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::string(t.label) + (t.key ? " key" : " cert"));
        EXPECT_EQ("", in_card_process([&] {
                      FakeCard card;
                      CK_OBJECT_HANDLE h = 0;
                      // The fake card holds no objects here, so the search runs through its tries
                      // to the end and each of them can be inspected.
                      int rc = t.key ? sc_find_priv_key_obj_by_label(card.session, t.label, &h)
                                     : sc_find_cert_obj_by_label(card.session, t.label, &h);
                      EXPECT_EQ(rc, 1);
                      auto inits = fake::calls_named("C_FindObjectsInit");
                      // Two lengths mean two searches, while an empty list still means one, which
                      // is what the lower bound of 1 is for.
                      EXPECT_EQ(inits.size(), std::max<std::size_t>(1, t.label_lengths.size()));
                      auto attrs = fake::attributes(inits.at(0).field("attrs"));
                      std::vector<unsigned long> types;
                      for (const auto &a : attrs) types.push_back(a.type);
                      // Comparing the whole ordered list also catches an attribute that was added,
                      // dropped or moved.
                      EXPECT_EQ(types, t.types);
                      EXPECT_EQ(attrs.at(0).value_hex,
                                ulong_hex(t.key ? CKO_PRIVATE_KEY : CKO_CERTIFICATE));
                      // CK_TRUE is a single byte, 01, and restricts the search to objects stored
                      // on the token, leaving out session objects.
                      for (const auto &a : attrs)
                          if (a.type == CKA_TOKEN) EXPECT_EQ(a.value_hex, std::string("01"));
                      // The label is the last attribute of the template, hence back(). Twelve hex
                      // digits cover the 6 bytes of "Tolvex"; on the second try the length of 7
                      // shows the added byte.
                      for (std::size_t i = 0; i < t.label_lengths.size(); ++i) {
                          auto last = fake::attributes(inits.at(i).field("attrs")).back();
                          EXPECT_EQ(last.length, t.label_lengths[i]);
                          EXPECT_EQ(last.value_hex.substr(0, 12), hex_of("Tolvex"));
                      }
                      for (const auto &find : fake::calls_named("C_FindObjects"))
                          EXPECT_EQ(find.field("max"), std::string("1"));
                      // Each started search must be ended, because PKCS#11 allows one active
                      // search per session and refuses the next C_FindObjectsInit until then.
                      EXPECT_EQ(fake::calls_named("C_FindObjectsFinal").size(), inits.size());
                  }));
    }
}

// Creates a private-key object (class, token and label only) under a label of the given bytes.
CK_RV create_key_with_label(CK_SESSION_HANDLE s, const std::string &label) {
    // These three attributes are the ones a key search by label asks for, so the object can be
    // found although it carries no key material.
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
    };
    CK_OBJECT_HANDLE h;
    return sc_get_function_list()->C_CreateObject(s, t, 3, &h);
}

// A label search judges only what its own tries pushed: records queued before it stay, the
// failed first try of a label found with its NUL is taken back, and a search that finds nothing
// leaves its records after the earlier ones.
TEST(ObjectSearch, KeepsEarlierRecordsAndDropsOnlyItsOwnFailedTries) {
    pki::Credential ca = pki::make_ca("/CN=Search CA");
    pki::Credential user = pki::make_user(ca, "/CN=Search User");
    static const struct {
        // Describes the case in the trace output. The label looked up on the card is sought.
        const char *label;
        bool key;
        const char *sought;
        int rc;
        const char *final_func;  // the label search's own record when nothing is found
    } cases[] = {
        {"certificate found on the second try", false, "Zero", 0, nullptr},
        {"key found on the second try", true, "Zero", 0, nullptr},
        {"certificate found on the first try", false, "Plain", 0, nullptr},
        {"certificate not found", false, "nobody", 1, "sc_find_cert_by_label"},
        {"key not found", true, "nobody", 1, "sc_get_priv_key_by_label"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ(
            "", in_card_process([&] {
                FakeCard card;
                // "Zero" is stored with its NUL as 5 bytes, so the first try with 4 bytes misses
                // and the second one hits. "Plain" is stored without a NUL and is found at once.
                EXPECT_EQ(
                    create_cert_with_label(card.session, std::string("Zero\0", 5), user.cert.get()),
                    CKR_OK);
                EXPECT_EQ(create_cert_with_label(card.session, "Plain", user.cert.get()), CKR_OK);
                EXPECT_EQ(create_key_with_label(card.session, std::string("Zero\0", 5)), CKR_OK);
                // Stands for an error that was queued before the search. It comes from another
                // library and carries its own data, so it can't be confused with a record of the
                // layer.
                ERR_raise_data(ERR_LIB_PEM, PEM_R_NO_START_LINE, "earlier");
                CK_OBJECT_HANDLE h = 0;
                int rc = t.key ? sc_find_priv_key_obj_by_label(card.session, t.sought, &h)
                               : sc_find_cert_obj_by_label(card.session, t.sought, &h);
                EXPECT_EQ(rc, t.rc);
                std::vector<ErrorRecord> queue = varn::testing::drain_errors();
                // The queue is read oldest first, so the earlier record has to be at the front
                // with its data intact.
                EXPECT_TRUE(!queue.empty() && queue.front().lib == ERR_LIB_PEM &&
                            queue.front().reason == PEM_R_NO_START_LINE &&
                            queue.front().data == "earlier");
                // Stays empty for the cases that find their object: after the earlier record is
                // removed, nothing may be left in the queue.
                std::vector<ErrorRecord> own;
                if (t.final_func != nullptr)
                    own = {sc_record("sc_find_one_obj", SCERR_R_NO_OBJ),
                           sc_record("sc_find_one_obj", SCERR_R_NO_OBJ),
                           sc_record(t.final_func, SCERR_R_NO_OBJ)};
                // Erasing from an empty vector is undefined, and the expectation above doesn't
                // stop the body when it fails.
                if (!queue.empty()) queue.erase(queue.begin());
                EXPECT_EQ(records(queue), records(own));
            }));
    }
}

TEST(ObjectTemplates, TheFirstObjectTheModuleReturnsIsTaken) {
    pki::Credential ca = pki::make_ca("/CN=Order CA");
    pki::Credential first = pki::make_user(ca, "/CN=First");
    pki::Credential second = pki::make_user(ca, "/CN=Second");
    EXPECT_EQ("", in_card_process([&] {
                  FakeCard card;
                  EXPECT_EQ(sc_create_cert_obj(card.session, "same", first.cert.get()), 0);
                  EXPECT_EQ(sc_create_cert_obj(card.session, "same", second.cert.get()), 0);
                  // The empty label matches both certificates too, so both forms of the search
                  // must settle on the first object the fake module hands back.
                  for (const char *label : {"same", ""}) {
                      X509 *cert = nullptr;
                      EXPECT_EQ(sc_get_cert_obj_by_label(card.session, label, &cert), 0);
                      EXPECT_EQ(cert ? pki::subject_of(cert) : "none", std::string("/CN=First"));
                      X509_free(cert);
                  }
                  EXPECT_EQ(records(), std::string());
              }));
}

TEST(ObjectTemplates, CreatedObjectsCarryExactlyTheirAttributes) {
    pki::Credential ca = pki::make_ca("/CN=Template CA");
    pki::Credential user = pki::make_user(ca, "/CN=Template User");
    EXPECT_EQ(
        "", in_card_process([&] {
            FakeCard card;
            EXPECT_EQ(sc_create_data_obj(card.session, "lbl", "abc"), 0);
            EXPECT_EQ(sc_create_cert_obj(card.session, "lbl", user.cert.get()), 0);
            EXPECT_EQ(sc_create_priv_key_obj(card.session, "lbl", user.key.get()), 0);
            EXPECT_EQ(sc_create_pub_key_obj(card.session, "lbl", user.key.get()), 0);
            // The recorded calls follow the order of the calls above: 0 is the data object, 1 the
            // certificate, 2 the private key and 3 the public key.
            auto created = fake::calls_named("C_CreateObject");
            EXPECT_EQ(created.size(), 4UL);
            // One ID ties certificate and key objects together: the SHA-1 of the public
            // key, as OpenSSL computes it for a certificate's key identifier.
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int digest_length = 0;
            // Hashes the contents of the public key bit string, without the algorithm around it.
            // The three ID checks below compare with this one value, so the objects can be matched
            // to each other by CKA_ID.
            X509_pubkey_digest(user.cert.get(), EVP_sha1(), digest, &digest_length);
            const std::string id = hex(digest, digest_length);

            auto data = fake::attributes(created.at(0).field("attrs"));
            EXPECT_EQ(data.size(), 4UL);
            EXPECT_EQ(data.at(0).value_hex, ulong_hex(CKO_DATA));
            EXPECT_EQ(data.at(2).value_hex, hex_of("lbl"));
            EXPECT_EQ(data.at(3).type, CKA_VALUE);
            // The value is stored as the 3 bytes of "abc", without the terminating NUL.
            EXPECT_EQ(data.at(3).length, 3UL);
            EXPECT_EQ(data.at(3).value_hex, hex_of("abc"));

            auto cert = fake::attributes(created.at(1).field("attrs"));
            std::vector<unsigned long> cert_types;
            for (const auto &a : cert) cert_types.push_back(a.type);
            EXPECT_EQ(cert_types,
                      (std::vector<unsigned long>{CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_TOKEN,
                                                  CKA_LABEL, CKA_SUBJECT, CKA_VALUE, CKA_ID}));
            EXPECT_EQ(cert.at(5).value_hex, hex_of(der_of(user.cert.get())));
            EXPECT_EQ(cert.at(6).value_hex, id);

            auto key = fake::attributes(created.at(2).field("attrs"));
            std::vector<unsigned long> key_types;
            for (const auto &a : key) key_types.push_back(a.type);
            EXPECT_EQ(key_types, (std::vector<unsigned long>{
                                     CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_KEY_TYPE,
                                     CKA_SIGN, CKA_SENSITIVE, CKA_MODULUS, CKA_PUBLIC_EXPONENT,
                                     CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                     CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_ID}));
            // CKA_ID is the last of the 16 attributes, after the eight RSA numbers at positions 7
            // to 14.
            EXPECT_EQ(key.at(15).value_hex, id);
            // OpenSSL's parameter names in the order of the RSA attributes in the template. The
            // loop depends on this order: index 0, "n", is compared with attribute 7, CKA_MODULUS,
            // and index 7 with attribute 14, CKA_COEFFICIENT.
            static const char *params[] = {"n",
                                           "e",
                                           "d",
                                           "rsa-factor1",
                                           "rsa-factor2",
                                           "rsa-exponent1",
                                           "rsa-exponent2",
                                           "rsa-coefficient1"};
            for (int i = 0; i < 8; ++i) {
                // A null BIGNUM pointer makes EVP_PKEY_get_bn_param allocate a new number, which
                // has to be freed in each round.
                BIGNUM *bn = nullptr;
                EVP_PKEY_get_bn_param(user.key.get(), params[i], &bn);
                // BN_num_bytes gives the shortest length and BN_bn2bin writes big-endian, so the
                // attributes are expected in that form, without leading zero bytes.
                std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
                BN_bn2bin(bn, reinterpret_cast<unsigned char *>(bytes.data()));
                BN_free(bn);
                EXPECT_EQ(key.at(7 + i).value_hex, hex_of(bytes));
            }
            EXPECT_EQ(key.at(4).value_hex, ulong_hex(CKK_RSA));

            auto pub = fake::attributes(created.at(3).field("attrs"));
            std::vector<unsigned long> pub_types;
            for (const auto &a : pub) pub_types.push_back(a.type);
            EXPECT_EQ(pub_types, (std::vector<unsigned long>{
                                     CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_KEY_TYPE,
                                     CKA_VERIFY, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_ID}));
            EXPECT_EQ(pub.at(0).value_hex, ulong_hex(CKO_PUBLIC_KEY));
            EXPECT_EQ(pub.at(2).value_hex, "00");  // readable without a login
            EXPECT_EQ(pub.at(3).value_hex, hex_of("lbl"));
            // The public template has no CKA_SENSITIVE, so its modulus sits at 6 and not 7, and
            // its exponent at 7 and not 8. The private key's values were checked against the
            // OpenSSL key above and serve as the reference here.
            EXPECT_EQ(pub.at(6).value_hex, key.at(7).value_hex);
            EXPECT_EQ(pub.at(7).value_hex, key.at(8).value_hex);
            EXPECT_EQ(pub.at(8).value_hex, id);
        }));
}

TEST(ObjectTemplates, OnlyFullRsaKeysAreWritten) {
    pki::EvpPkeyPtr dsa = pki::dsa_key();
    pki::Credential ca = pki::make_ca("/CN=Public CA");
    EXPECT_EQ(
        "", in_card_process([&] {
            FakeCard card;
            // A DSA key is refused by its type, so the record names the general function and not
            // the RSA one.
            EXPECT_EQ(sc_create_priv_key_obj(card.session, "k", dsa.get()), 1);
            EXPECT_EQ(records(),
                      records({sc_record("sc_create_priv_key_obj", SCERR_R_UNSUPPORTED)}));
            EXPECT_EQ(sc_create_pub_key_obj(card.session, "k", dsa.get()), 1);
            EXPECT_EQ(records(),
                      records({sc_record("sc_create_pub_key_obj", SCERR_R_UNSUPPORTED)}));
            // A certificate's public key has no private numbers to write.
            std::string der = der_of(ca.cert.get());
            // Decoding the DER again gives a key built from the public bytes alone, whereas the
            // certificate in memory may still share the key object it was made with, private part
            // included.
            const auto *p = reinterpret_cast<const unsigned char *>(der.data());
            pki::X509Ptr decoded(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            EXPECT_EQ(sc_create_priv_key_obj(card.session, "k", X509_get0_pubkey(decoded.get())),
                      1);
            // The key type is accepted this time, so the refusal comes from the RSA function,
            // which misses the private numbers.
            EXPECT_EQ(records(),
                      records({sc_record("sc_create_rsa_priv_key_obj", SCERR_R_UNSUPPORTED)}));
            // The refusals must come before the module is asked to create anything, so that no
            // partial object ends up on the card.
            EXPECT_TRUE(fake::calls_named("C_CreateObject").empty());
        }));
}

TEST(ObjectFailures, EachLeavesItsRecord) {
    pki::Credential ca = pki::make_ca("/CN=Failure CA");
    using Op = int (*)(CK_SESSION_HANDLE, X509 *, EVP_PKEY *);
    static const struct {
        const char *label;
        const char *options;
        // The lambdas capture nothing and therefore convert to this plain function pointer. What
        // they need is passed in as session, certificate and key, and an operation may ignore some
        // of them.
        Op op;
        // sc_create_data_obj returns the reason code itself on failure, while the other operations
        // in the table return 1.
        int result;
        // Function and reason of each expected record, oldest first.
        std::vector<std::pair<const char *, int>> records;
        // The code the fake module is told to return, which must also show up in the text of the
        // records. It has to agree with the number in options.
        unsigned long rv;
    } cases[] = {
        {"find init",
         "fail=C_FindObjectsInit:0xb3",
         [](CK_SESSION_HANDLE s, X509 *, EVP_PKEY *) {
             // The label "x" isn't empty, so the search is tried twice. Both tries fail to start,
             // which gives two equal records before the closing one.
             CK_OBJECT_HANDLE h;
             return sc_find_cert_obj_by_label(s, "x", &h);
         },
         1,
         {{"sc_find_one_obj", SCERR_R_FINDOBJINIT},
          {"sc_find_one_obj", SCERR_R_FINDOBJINIT},
          {"sc_find_cert_by_label", SCERR_R_NO_OBJ}},
         0xb3},
        {"find",
         "fail=C_FindObjects:0x30",
         [](CK_SESSION_HANDLE s, X509 *, EVP_PKEY *) {
             // An empty label means a single try, so there is one search record here against two
             // in the case above.
             CK_OBJECT_HANDLE h;
             return sc_find_priv_key_obj_by_label(s, "", &h);
         },
         1,
         {{"sc_find_one_obj", SCERR_R_FINDOBJ}, {"sc_get_priv_key_by_label", SCERR_R_NO_OBJ}},
         0x30},
        {"certificate value",
         "fail=C_GetAttributeValue:0x11",
         [](CK_SESSION_HANDLE s, X509 *cert, EVP_PKEY *) {
             // Creating and finding the certificate don't read attributes back, so they succeed,
             // and the scripted failure strikes when its value is fetched.
             sc_create_cert_obj(s, "c", cert);
             X509 *got = nullptr;
             return sc_get_cert_obj_by_label(s, "c", &got);
         },
         1,
         {{"sc_get_cert_obj", SCERR_R_GETATTRIBUTE}},
         0x11},
        {"data object",
         "fail=C_CreateObject:0x6",
         [](CK_SESSION_HANDLE s, X509 *, EVP_PKEY *) { return sc_create_data_obj(s, "d", "v"); },
         SCERR_R_CREATE_OBJ,
         {{"sc_create_data_obj", SCERR_R_CREATE_OBJ}},
         0x6},
        {"certificate object",
         "fail=C_CreateObject:0x6",
         [](CK_SESSION_HANDLE s, X509 *cert, EVP_PKEY *) {
             return sc_create_cert_obj(s, "c", cert);
         },
         1,
         {{"sc_create_cert_obj", SCERR_R_CREATE_OBJ}},
         0x6},
        {"key object",
         "fail=C_CreateObject:0x6",
         [](CK_SESSION_HANDLE s, X509 *, EVP_PKEY *key) {
             return sc_create_priv_key_obj(s, "k", key);
         },
         1,
         {{"sc_create_rsa_priv_key_obj", SCERR_R_CREATE_OBJ}},
         0x6},
        {"public key object",
         "fail=C_CreateObject:0x6",
         [](CK_SESSION_HANDLE s, X509 *, EVP_PKEY *key) {
             return sc_create_pub_key_obj(s, "k", key);
         },
         1,
         {{"sc_create_pub_key_obj", SCERR_R_CREATE_OBJ}},
         0x6},
    };
    // The closing check compares the finished searches with the C_FindObjects calls and not with
    // C_FindObjectsInit, because an init that failed leaves no search to finish.
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ("", in_card_process([&] {
                      FakeCard card(t.options);
                      EXPECT_EQ(t.op(card.session, ca.cert.get(), ca.key.get()), t.result);
                      std::vector<ErrorRecord> want;
                      // SCERR_R_NO_OBJ is the layer's own conclusion that nothing was found, so
                      // its record carries no module return value. The other reasons must name the
                      // value the module returned.
                      for (const auto &r : t.records)
                          want.push_back(sc_record(
                              r.first, r.second, r.second == SCERR_R_NO_OBJ ? "" : rv_text(t.rv)));
                      EXPECT_EQ(records(), records(want));
                      // A search is finished whatever happened inside it.
                      EXPECT_EQ(fake::calls_named("C_FindObjectsFinal").size(),
                                fake::calls_named("C_FindObjects").size());
                  }));
    }
}

TEST(ObjectFailures, ACertificateObjectThatIsNoCertificate) {
    EXPECT_EQ("", in_card_process([&] {
                  FakeCard card;
                  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
                  CK_CERTIFICATE_TYPE type = CKC_X_509;
                  CK_BBOOL yes = CK_TRUE;
                  // One buffer serves as label and value. The label takes its first 3 bytes,
                  // "not", and the value all 18, counting the terminating NUL.
                  char junk[] = "not a certificate";
                  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_LABEL, junk, 3},
                                      {CKA_VALUE, junk, sizeof junk}};
                  CK_OBJECT_HANDLE h;
                  EXPECT_EQ(sc_get_function_list()->C_CreateObject(card.session, t, 5, &h), CKR_OK);
                  X509 *cert = nullptr;
                  // The label matches on the first try, so no failed search adds records and the
                  // error comes from decoding the value.
                  EXPECT_EQ(sc_get_cert_obj_by_label(card.session, "not", &cert), 1);
                  EXPECT_TRUE(cert == nullptr);
                  // OpenSSL's decoding records come first, the layer's last.
                  auto queue = pki::drain_errors();
                  EXPECT_TRUE(queue.size() > 1 && queue.front().lib == ERR_LIB_ASN1);
                  // Only the last record is compared exactly, since how many records the decoder
                  // queues is OpenSSL's affair.
                  EXPECT_EQ(records({queue.back()}),
                            records({sc_record("sc_get_cert_obj", SCERR_R_BAD_CERT_OBJ)}));
              }));
}

}  // namespace
