// Loading the user's certificate and key: sources, bad input, the pass-phrase conditions with real
// encrypted keys in both PEM forms, and the key/certificate match.
#include "load_user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "error_queue/error_queue.h"
#include "fresh_process/fresh_process.h"
#include "pki/pki.h"
#include "platform/ui_scripted.h"
#include "pty/pty_session.h"
#include "sslutils.h"

namespace varn::testing {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// KeyForm. Without it a failing parameter would be shown as raw bytes or a number.
void PrintTo(KeyForm form, std::ostream *os) {
    *os << (form == KeyForm::Traditional ? "traditional PEM"
            : form == KeyForm::Pkcs8     ? "PKCS#8"
                                         : "plain");
}
}  // namespace varn::testing

using namespace varn::testing;
using varn::ui::DialogStep;
using varn::ui::IDCANCEL;
using varn::ui::IDOK;

namespace {

// The field that the scripted dialog answers type into.
constexpr int kEditId = 3692;
constexpr const char *kPassphrase = "correct horse";
constexpr const char *kWrongPassphrase = "battery staple";
constexpr int kFuncInitCred = 105;

// Asks the library for its number in OpenSSL's error queue, so that the comparisons here do not
// depend on a fixed value.
int prxy_lib() {
    return ERR_user_lib_prxyerr_num();
}

// Builds the record expected from either loader. Both the certificate and the key loader report
// under the function name "proxy_init_cred", so a test tells them apart by reason and text.
ErrorRecord prxy(int reason, const std::string &data = "") {
    return ErrorRecord{prxy_lib(), "proxy_init_cred", reason, data, ""};
}

// Looks through the whole queue, for records whose place is not fixed or that must be absent.
// Library and reason have to match together, because libraries use the same reason numbers for
// different things.
bool has_reason(const std::vector<ErrorRecord> &q, int lib, int reason) {
    for (const ErrorRecord &r : q)
        if (r.lib == lib && r.reason == reason) return true;
    return false;
}

// Owns one credential descriptor and frees it on leaving the scope, also when a failed ASSERT
// returns from a test early.
struct Descriptor {
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    ~Descriptor() { proxy_cred_desc_free(pcd); }
    Descriptor() = default;
    Descriptor(const Descriptor &) = delete;  // frees once
    Descriptor &operator=(const Descriptor &) = delete;
    proxy_cred_desc *operator->() const { return pcd; }
};

// Gives each test an empty descriptor, a file with the user's certificate and a scripted user
// interface without any script. A dialog that a test did not expect therefore shows up in
// ui->dialogs() instead of waiting for a person.
class LoadUserTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ERR_load_prxyerr_strings(0); }
    void SetUp() override {
        ERR_clear_error();
        cert_path = dir.file("usercert.pem");
        write_file(cert_path, pem_of(test_pki().user.cert.get()));
    }
    // Records left by a test would otherwise be on the thread's queue when the next one starts.
    void TearDown() override { ERR_clear_error(); }

    // Loads the fixture's certificate. Key tests call it first, since a key is checked against a
    // certificate only if one is loaded.
    bool load_cert() {
        return proxy_load_user_cert(desc.pcd, cert_path.c_str(), nullptr, nullptr) == 0;
    }

    TempDir dir;
    std::string cert_path;
    Descriptor desc;
    varn::ui::ScopedScriptedUi ui;
};

// ---- the certificate ----

TEST_F(LoadUserTest, CertificateFromFileSkipsWhatComesFirst) {
    std::string path = dir.file("mixed.pem");
    write_file(path, "some words\n" + pem_of(test_pki().user.key.get()) +
                         pem_of(test_pki().user.cert.get()) + pem_of(test_pki().ca.cert.get()));
    // The reader has to pass over the words and the key, then stop at the first certificate. The
    // CA's, which comes later, would show in the subject. The empty queue below shows that
    // skipping leaves no records.
    ASSERT_EQ(proxy_load_user_cert(desc.pcd, path.c_str(), nullptr, nullptr), 0)
        << describe(drain_errors());
    EXPECT_EQ(subject_of(desc->user_cert), "/C=XX/O=Example Org/CN=Jane Roe");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(LoadUserTest, CertificateFromBioIgnoresTheName) {
    std::string pem = pem_of(test_pki().ca.cert.get());
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // The name leads nowhere, so success proves that a given BIO takes precedence over it.
    ASSERT_EQ(proxy_load_user_cert(desc.pcd, "/nonexistent/cert.pem", nullptr, bio.get()), 0);
    EXPECT_EQ(subject_of(desc->user_cert), test_pki().ca.subject());
}

TEST_F(LoadUserTest, ReloadingReplacesTheCertificate) {
    ASSERT_TRUE(load_cert());
    std::string other = dir.file("ca.pem");
    write_file(other, pem_of(test_pki().ca.cert.get()));
    // Loads into a descriptor that already has a certificate; the later one must be the one it
    // holds.
    ASSERT_EQ(proxy_load_user_cert(desc.pcd, other.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(subject_of(desc->user_cert), test_pki().ca.subject());
}

// Files that cannot be read, each with the system's reason before the library's record.
struct UnreadableFiles {
    // Builds all the paths first and then creates what belongs at them; missing stays absent on
    // purpose. The 300-letter name exceeds the 255 bytes that common file systems allow, so
    // opening it fails with ENAMETOOLONG.
    explicit UnreadableFiles(const TempDir &dir)
        : missing(dir.file("missing.pem")),
          folder(dir.file("folder")),
          fifo(dir.file("fifo")),
          loop(dir.file("loop")),
          large(dir.file("large.pem")),
          long_name(dir.file(std::string(300, 'n'))) {
        mkdir(folder.c_str(), 0700);
        mkfifo(fifo.c_str(), 0600);
        // A link that points at itself cannot be resolved, and opening it gives ELOOP.
        symlink(loop.c_str(), loop.c_str());
        // Sparse: beyond any credential file's bound without filling the disk.
        int fd = open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            // 2 << 20 is 2,097,152 bytes, or 2 MiB.
            if (ftruncate(fd, 2 << 20) != 0) perror("ftruncate");
            close(fd);
        }
    }
    std::string missing, folder, fifo, loop, large, long_name;
    // Reading this device never reaches an end, so a loader that reads until end of file would not
    // return.
    std::string device = "/dev/zero";
};

struct FailureCase {
    const char *label;
    // Points at a string owned by the test, which has to outlive the cases; that is why the tests
    // keep their paths in named variables.
    const std::string *name;  // nullptr: no name
    bool bio;
    int reason;
    std::string data;
    ErrorRecord system;  // the record before the library's; lib 0: none
};

// Runs a loader over the cases; every one fails at once, with exactly the records expected.
template <typename Load>
void expect_failures(const std::vector<FailureCase> &cases, Load load) {
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.label);
        ERR_clear_error();
        // Reading uses a BIO up, so each round makes its own. Without one the loader gets null and
        // goes by the name.
        BioPtr bio(c.bio ? BIO_new_mem_buf("junk\n", 5) : nullptr);
        EXPECT_EQ(load(c.name ? c.name->c_str() : nullptr, bio.get()), -1);
        std::vector<ErrorRecord> q = drain_errors();
        // A failed ASSERT leaves this helper, skipping the cases that remain, but the calling test
        // goes on.
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(q.back(), prxy(c.reason, c.data)) << describe(q);
        // Checked apart from the record above, for which prxy() gives no file name.
        EXPECT_EQ(q.back().file, "sslutils");
        if (c.system.lib != 0) {
            ASSERT_GE(q.size(), 2u) << describe(q);
            // The system's reason stands directly before the library's record, so that both can be
            // reported together.
            EXPECT_EQ(q[q.size() - 2], c.system) << describe(q);
        } else {
            // Library 2 is OpenSSL's number for system errors. Where the loader itself found the
            // fault, no system error may appear that would mislead the user.
            for (const ErrorRecord &r : q) EXPECT_NE(r.lib, 2) << describe(q);
        }
    }
}

TEST_F(LoadUserTest, CertificateFailures) {
    write_file(dir.file("garbage.pem"), "not a certificate\n");
    write_file(dir.file("empty.pem"), "");
    UnreadableFiles u(dir);
    std::string garbage = dir.file("garbage.pem"), empty = dir.file("empty.pem"),
                lower = dir.file("sc:card:label");
    const std::string not_regular = "\n        Not a regular file";
    // The reasons separate two stages: 118 for no name or a file that could not be opened, 114 for
    // one that was opened but gave no certificate. A directory is in the second group because it
    // opens and then fails on reading with EISDIR. The BIO case also passes a name, and its empty
    // text shows that the name is not blamed.
    const std::vector<FailureCase> cases = {
        {"no name", nullptr, false, 118, "\n        No certificate file found", {}},
        {"missing file", &u.missing, false, 118, "\n        File=" + u.missing,
         system_record("open", ENOENT)},
        {"link loop", &u.loop, false, 118, "\n        File=" + u.loop,
         system_record("open", ELOOP)},
        {"name too long", &u.long_name, false, 118, "\n        File=" + u.long_name,
         system_record("open", ENAMETOOLONG)},
        {"not PEM", &garbage, false, 114, "\n        File=" + garbage, {}},
        {"empty file", &empty, false, 114, "\n        File=" + empty, {}},
        {"a directory", &u.folder, false, 114, "\n        File=" + u.folder,
         system_record("read", EISDIR)},
        {"a FIFO", &u.fifo, false, 114, "\n        File=" + u.fifo + not_regular, {}},
        {"an endless device",
         &u.device,
         false,
         114,
         "\n        File=" + u.device + not_regular,
         {}},
        {"beyond the bound", &u.large, false, 114, "\n        File=" + u.large,
         system_record("read", EFBIG)},
        {"lower-case card prefix is a file", &lower, false, 118, "\n        File=" + lower,
         system_record("open", ENOENT)},
        {"BIO without a certificate", &garbage, true, 114, "", {}},
    };
    expect_failures(cases, [&](const char *name, BIO *bio) {
        return proxy_load_user_cert(desc.pcd, name, nullptr, bio);
    });
    // The cases share one descriptor, so this shows that none of the failures left a certificate
    // in it.
    EXPECT_EQ(desc->user_cert, nullptr);
}

// A certificate block that says it is encrypted is refused, never asked for at the terminal
// (OpenSSL's own callback would prompt there and wait): the user's certificate from a file and
// from a BIO, and the chain of a proxy file. Each in a child whose controlling terminal is a pty.
TEST_F(LoadUserTest, NoCertificateReaderAsksAtTheTerminal) {
    const TestPki &pki = test_pki();
    const std::string encrypted = pem_of(pki.user.cert.get(), "secret");
    const std::string cert_file = dir.file("encrypted.pem"), proxy_file = dir.file("proxy.pem");
    write_file(cert_file, encrypted);
    // The first certificate and the key are readable; the encrypted block comes where the chain is
    // read. The load has to fail there rather than return the part it could read.
    write_file(proxy_file, pem_of(pki.user.cert.get()) + pem_of(pki.user.key.get()) + encrypted);
    const struct {
        const char *label;
        std::function<int()> read;
    } cases[] = {
        {"the user's certificate from a file",
         [&] { return proxy_load_user_cert(desc.pcd, cert_file.c_str(), nullptr, nullptr); }},
        {"the user's certificate from a BIO",
         [&] {
             BioPtr bio(BIO_new_mem_buf(encrypted.data(), static_cast<int>(encrypted.size())));
             return proxy_load_user_cert(desc.pcd, nullptr, nullptr, bio.get());
         }},
        {"the chain of a proxy file",
         [&] {
             X509StackPtr chain(sk_X509_new_null());
             return proxy_load_user_proxy(chain.get(), proxy_file.c_str(), nullptr);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The child turns the expected refusal, -1, into exit status 0 and any other result into
        // 1.
        varn::test::PtySession s =
            varn::test::PtySession::spawn([&] { return c.read() == -1 ? 0 : 1; });
        ASSERT_TRUE(s.ok());
        // A prompt would wait for input that never comes; the limit of ten seconds turns that into
        // a failure. The output checked next must be empty, since even a prompt that did not wait
        // would show there.
        EXPECT_EQ(s.wait(std::chrono::seconds(10)), 0) << s.output();
        EXPECT_EQ(s.output(), "");
    }
}

// A card reference goes to the card layer and never opens the file of the same name.
TEST_F(LoadUserTest, CardReferenceIsNotAFile) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The reference has no directory part, so it could only match a file in the working directory.
    // The file put there holds a good certificate and key: if either loader opened it, the load
    // would succeed.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    write_file("SC:nolabel",
               pem_of(test_pki().user.cert.get()) + pem_of(test_pki().user.key.get()));
    int cert_rc = proxy_load_user_cert(desc.pcd, "SC:nolabel", nullptr, nullptr);
    std::vector<ErrorRecord> cert_q = drain_errors();
    int key_rc = proxy_load_user_key(desc.pcd, "SC:nolabel", nullptr, nullptr);
    std::vector<ErrorRecord> key_q = drain_errors();
    // Goes back before any result is checked. A failed ASSERT further down would otherwise leave
    // the process in a directory that is about to be removed.
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(cert_rc, -1);
    ASSERT_EQ(cert_q.size(), 1u) << describe(cert_q);
    // The text calls the name a card reference, not a file, and no system record comes with it.
    // Certificate and key differ in the reason: 118 here, 117 for the key.
    EXPECT_EQ(cert_q[0], prxy(118, "\n        SmartCard reference=SC:nolabel"));
    EXPECT_EQ(key_rc, -1);
    ASSERT_EQ(key_q.size(), 1u) << describe(key_q);
    EXPECT_EQ(key_q[0], prxy(117, "\n        SmartCard reference=SC:nolabel"));
    EXPECT_EQ(desc->user_cert, nullptr);
    EXPECT_EQ(desc->user_key, nullptr);
    // No PIN was asked for, as neither load got that far.
    EXPECT_TRUE(ui->dialogs().empty());
}

// ---- the key: sources and bad input ----

TEST_F(LoadUserTest, PlainKeyFromFileAndFromProxyFile) {
    ASSERT_TRUE(load_cert());
    std::string key_path = dir.file("userkey.pem");
    write_file(key_path, pem_of(test_pki().user.key.get()));
    // The certificate is already loaded, so success also means that the key was found to match it.
    ASSERT_EQ(proxy_load_user_key(desc.pcd, key_path.c_str(), nullptr, nullptr), 0)
        << describe(drain_errors());
    EXPECT_EQ(EVP_PKEY_eq(desc->user_key, test_pki().user.key.get()), 1);

    // A file holding the certificate first and the key after it, as a proxy file does.
    std::string both = dir.file("both.pem");
    write_file(both, pem_of(test_pki().user.cert.get()) + pem_of(test_pki().user.key.get()));
    ASSERT_EQ(proxy_load_user_key(desc.pcd, both.c_str(), nullptr, nullptr), 0)
        << describe(drain_errors());
    EXPECT_EQ(EVP_PKEY_eq(desc->user_key, test_pki().user.key.get()), 1);
    // A key that is not encrypted must not bring up a dialog.
    EXPECT_TRUE(ui->dialogs().empty());
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(LoadUserTest, KeyFromBioIgnoresTheName) {
    ASSERT_TRUE(load_cert());
    std::string pem = pem_of(test_pki().user.key.get());
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ASSERT_EQ(proxy_load_user_key(desc.pcd, "/nonexistent/key.pem", nullptr, bio.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(desc->user_key, test_pki().user.key.get()), 1);
}

TEST_F(LoadUserTest, KeyFailures) {
    ASSERT_TRUE(load_cert());
    std::string empty = dir.file("empty.pem"), garbage = dir.file("garbage.pem");
    write_file(empty, "");
    // A well-formed PEM block of an unknown type, so the reader gets past the framing and still
    // finds no key.
    write_file(garbage, "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n");
    UnreadableFiles u(dir);
    const std::string not_regular = "\n        Not a regular file";
    // Keys use three reasons: 119 for no name or a file that could not be opened, 117 with a note
    // for an empty file, and 113 for one that was opened but gave no key. An empty certificate
    // file has no such case of its own; it is reported like other bad input.
    const std::vector<FailureCase> cases = {
        {"no name", nullptr, false, 119, "\n        No key file found", {}},
        {"missing file", &u.missing, false, 119, "\n        File=" + u.missing,
         system_record("open", ENOENT)},
        {"link loop", &u.loop, false, 119, "\n        File=" + u.loop,
         system_record("open", ELOOP)},
        {"empty file",
         &empty,
         false,
         117,
         "\n        File=" + empty + "\n        The file is empty",
         {}},
        {"not PEM", &garbage, false, 113, "\n        File=" + garbage, {}},
        {"a directory", &u.folder, false, 113, "\n        File=" + u.folder,
         system_record("read", EISDIR)},
        {"a FIFO", &u.fifo, false, 113, "\n        File=" + u.fifo + not_regular, {}},
        {"an endless device",
         &u.device,
         false,
         113,
         "\n        File=" + u.device + not_regular,
         {}},
        {"beyond the bound", &u.large, false, 113, "\n        File=" + u.large,
         system_record("read", EFBIG)},
        {"BIO without a key", &garbage, true, 113, "", {}},
    };
    expect_failures(cases, [&](const char *name, BIO *bio) {
        return proxy_load_user_key(desc.pcd, name, nullptr, bio);
    });
    EXPECT_EQ(desc->user_key, nullptr);
    // None of them got as far as asking for a pass phrase.
    EXPECT_TRUE(ui->dialogs().empty());
}

// ---- the key: pass-phrase conditions ----

enum class Answer { Right, Wrong, Cancel, EmptyOk, NotShown };

struct PassphraseCase {
    const char *label;
    Answer answer;
    int rc;
};

// Runs each of its tests for both encrypted PEM forms, since OpenSSL decrypts them by different
// routes and reports failures differently. SetUp() encrypts the user's key in the form of the
// parameter and loads the certificate it must match.
class PassphraseTest : public LoadUserTest, public ::testing::WithParamInterface<KeyForm> {
  protected:
    void SetUp() override {
        // Has to come first: it clears the queue and writes the certificate file that load_cert()
        // reads below.
        LoadUserTest::SetUp();
        key_path = dir.file("userkey.pem");
        write_file(key_path, encrypted_key(test_pki().user.key.get(), GetParam(), kPassphrase,
                                           kWrongPassphrase));
        ASSERT_TRUE(load_cert());
    }
    // Queues the script for one dialog, so it must be called before the load that opens it.
    void answer_with(Answer a) {
        switch (a) {
            case Answer::Right:
                ui->push_dialog({DialogStep::type(kEditId, kPassphrase), DialogStep::press(IDOK)});
                break;
            case Answer::Wrong:
                ui->push_dialog(
                    {DialogStep::type(kEditId, kWrongPassphrase), DialogStep::press(IDOK)});
                break;
            case Answer::Cancel:
                // Text is typed before the cancelling, to show that a half-entered pass phrase is
                // dropped and not tried.
                ui->push_dialog(
                    {DialogStep::type(kEditId, "half typed"), DialogStep::press(IDCANCEL)});
                break;
            case Answer::EmptyOk:
                ui->push_dialog({DialogStep::press(IDOK)});
                break;
            case Answer::NotShown:
                break;  // no script: the dialog cannot be shown
        }
    }
    // Without a callback the loader asks through the dialog.
    int load_key(proxy_pw_cb cb = nullptr) {
        return proxy_load_user_key(desc.pcd, key_path.c_str(), cb, nullptr);
    }
    std::string key_path;
};

TEST_P(PassphraseTest, RightPassphraseInTheDialog) {
    answer_with(Answer::Right);
    ASSERT_EQ(load_key(), 0) << describe(drain_errors());
    EXPECT_EQ(EVP_PKEY_eq(desc->user_key, test_pki().user.key.get()), 1);
    EXPECT_EQ(ERR_peek_error(), 0u);
    // One dialog for one load: the key is not read in a way that asks twice.
    ASSERT_EQ(ui->dialogs().size(), 1u);
    EXPECT_EQ(ui->dialogs()[0].tmpl.caption, "Varn PassPhrase or PIN");
}

TEST_P(PassphraseTest, WrongPassphraseLeavesExactlyOneRecord) {
    answer_with(Answer::Wrong);
    EXPECT_EQ(load_key(), -1);
    std::vector<ErrorRecord> q = drain_errors();
    ASSERT_EQ(q.size(), 1u) << describe(q);
    // OpenSSL reports a failed decryption with records of its own. The loader replaces them with
    // the single reason 129, which is what the user can act on.
    EXPECT_EQ(q[0], prxy(129));
    EXPECT_EQ(desc->user_key, nullptr);
    // A wrong answer ends the load; there is no second attempt.
    EXPECT_EQ(ui->dialogs().size(), 1u);
}

// A dialog that gives nothing is a refusal: the user is asked once, no empty pass phrase is
// tried (so there is no bad decrypt and no "Wrong pass phrase"), and the key is reported as
// not processed.
TEST_P(PassphraseTest, NothingFromTheDialogIsARefusal) {
    static const PassphraseCase cases[] = {
        {"cancelled", Answer::Cancel, -1},
        {"OK on an empty field", Answer::EmptyOk, -1},
        {"dialog could not be shown", Answer::NotShown, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Drops the dialogs counted in the previous case, so that the count of 1 below holds for
        // each case alone.
        ui->clear();
        ERR_clear_error();
        answer_with(c.answer);
        EXPECT_EQ(load_key(), c.rc);
        std::vector<ErrorRecord> q = drain_errors();
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(q.back(), prxy(113, "\n        File=" + key_path)) << describe(q);
        EXPECT_FALSE(has_reason(q, prxy_lib(), 129)) << describe(q);
        EXPECT_FALSE(has_reason(q, ERR_LIB_PROV, PROV_R_BAD_DECRYPT)) << describe(q);
        // This record means that OpenSSL got no pass phrase from the callback. Together with the
        // two absences above it shows that the load stopped before any decryption was tried.
        EXPECT_TRUE(has_reason(q, ERR_LIB_PEM, PEM_R_BAD_PASSWORD_READ)) << describe(q);
        // A dialog that could not be shown still counts as one, so a failure to show it is not
        // followed by another try.
        EXPECT_EQ(ui->dialogs().size(), 1u);
        EXPECT_EQ(desc->user_key, nullptr);
    }
}

// An OpenSSL pass-phrase callback returns the length it wrote, or -1 for failure, and needs no
// final zero byte. Here that is 13 for "correct horse". A buffer of 13 bytes or fewer is refused
// rather than filled in part.
int give_right(char *buf, int size, int, void *userdata) {
    if (userdata != nullptr) return -1;  // the loader passes no user data
    int n = static_cast<int>(std::strlen(kPassphrase));
    if (n >= size) return -1;
    std::memcpy(buf, kPassphrase, static_cast<std::size_t>(n));
    return n;
}
int give_wrong(char *buf, int size, int, void *) {
    int n = static_cast<int>(std::strlen(kWrongPassphrase));
    if (n >= size) return -1;
    std::memcpy(buf, kWrongPassphrase, static_cast<std::size_t>(n));
    return n;
}
// Length 0 is an empty pass phrase in form, but the loader has to treat it as a refusal, as it
// does for an empty dialog.
int give_nothing(char *, int, int, void *) {
    return 0;
}

TEST_P(PassphraseTest, CallersCallbackIsUsedInsteadOfTheDialog) {
    ASSERT_EQ(load_key(give_right), 0) << describe(drain_errors());
    EXPECT_EQ(EVP_PKEY_eq(desc->user_key, test_pki().user.key.get()), 1);

    ERR_clear_error();
    // The key from the first load is still in the descriptor at this point, so the result and the
    // queue are what is checked.
    EXPECT_EQ(load_key(give_wrong), -1);
    std::vector<ErrorRecord> q = drain_errors();
    ASSERT_EQ(q.size(), 1u) << describe(q);
    EXPECT_EQ(q[0], prxy(129));

    EXPECT_EQ(load_key(give_nothing), -1);
    q = drain_errors();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.back(), prxy(113, "\n        File=" + key_path)) << describe(q);
    EXPECT_FALSE(has_reason(q, prxy_lib(), 129));
    // None of the three loads fell back to the dialog, not even when the callback gave nothing.
    EXPECT_TRUE(ui->dialogs().empty());
}

TEST_P(PassphraseTest, NoPromptCallbackTellsTheUserWhatToRun) {
    EXPECT_EQ(load_key(proxy_password_callback_no_prompt), -1);
    std::vector<ErrorRecord> q = drain_errors();
    int asked = 0;
    for (const ErrorRecord &r : q)
        if (r.lib == prxy_lib() && r.func == "proxy_pw_cb" && r.reason == 134) ++asked;
    // The callback leaves one record each time it is called, so a count of 1 also shows that the
    // loader asked once. The key is then reported as not processed, like after a cancelled dialog.
    EXPECT_EQ(asked, 1) << describe(q);
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.back(), prxy(113, "\n        File=" + key_path)) << describe(q);
    EXPECT_TRUE(ui->dialogs().empty());
}

// OpenSSL's own console reader with no terminal cannot get a pass phrase: that case is silent.
TEST_P(PassphraseTest, PassphraseThatCouldNotBeObtainedLeavesTheQueueEmpty) {
    // Detaching from the terminal and replacing the standard streams would harm the tests that
    // follow, so this runs in another process. The call returns the failures found there as text,
    // and an empty text means none.
    EXPECT_EQ(in_fresh_process([this] {
                  setsid();  // no controlling terminal
                  // OpenSSL's reader falls back to standard input and standard error when there is
                  // no terminal. Both lead to /dev/null, where a read ends at once.
                  int null_fd = open("/dev/null", O_RDWR);
                  dup2(null_fd, 0);
                  dup2(null_fd, 2);
                  ERR_clear_error();
                  int rc = load_key(PEM_def_callback);
                  std::vector<ErrorRecord> q = drain_errors();
                  EXPECT_EQ(rc, -1);
                  // The result -1 is all the caller gets here, unlike a refusal in the dialog,
                  // which leaves records.
                  EXPECT_TRUE(q.empty()) << "queue not empty:\n" << describe(q);
              }),
              "");
}

// Records the caller left on the queue (a failed handshake before a retry, say) change no result,
// and they are still there afterwards, ahead of the loader's own.
TEST_P(PassphraseTest, EarlierRecordsOnTheQueueChangeNothing) {
    const std::string not_a_key = dir.file("not-a-key.pem");
    write_file(not_a_key, "not a key\n");
    static const struct {
        const char *label;
        int lib, reason;
    } earlier[] = {
        {"a bad decrypt", ERR_LIB_PROV, PROV_R_BAD_DECRYPT},
        {"a pass phrase that could not be had", ERR_LIB_PEM, PEM_R_PROBLEMS_GETTING_PASSWORD},
        {"an unrelated record", ERR_LIB_SSL, 1},
    };
    enum class Load { Right, Wrong, NotAKey };
    static const struct {
        const char *label;
        Load load;
    } loads[] = {{"right pass phrase", Load::Right},
                 {"wrong pass phrase", Load::Wrong},
                 {"not a key", Load::NotAKey}};
    for (const auto &e : earlier) {
        for (const auto &l : loads) {
            SCOPED_TRACE(std::string(e.label) + ", " + l.label);
            ui->clear();
            ERR_clear_error();
            // A key from a previous round must not pass for this round's. The pointer is cleared
            // as well, because the descriptor would otherwise free the same key again.
            EVP_PKEY_free(desc->user_key);
            desc->user_key = nullptr;
            if (l.load != Load::NotAKey)
                answer_with(l.load == Load::Right ? Answer::Right : Answer::Wrong);
            // Raised last, after the clearing and the scripting, so that it is the first record
            // when the loader starts.
            ERR_raise_data(e.lib, e.reason, "earlier");
            int rc = proxy_load_user_key(desc.pcd,
                                         (l.load == Load::NotAKey ? not_a_key : key_path).c_str(),
                                         nullptr, nullptr);
            std::vector<ErrorRecord> q = drain_errors();
            ASSERT_FALSE(q.empty());
            EXPECT_EQ(q[0].lib, e.lib) << describe(q);
            EXPECT_EQ(q[0].reason, e.reason) << describe(q);
            EXPECT_EQ(q[0].data, "earlier") << describe(q);
            std::vector<ErrorRecord> own(q.begin() + 1, q.end());
            switch (l.load) {
                case Load::Right:
                    EXPECT_EQ(rc, 0);
                    EXPECT_TRUE(own.empty()) << describe(q);
                    break;
                case Load::Wrong:
                    EXPECT_EQ(rc, -1);
                    // Compared as a whole: the record 129 is the single one of the loader's own,
                    // as on an empty queue.
                    EXPECT_EQ(own, std::vector<ErrorRecord>{prxy(129)}) << describe(q);
                    break;
                case Load::NotAKey:
                    EXPECT_EQ(rc, -1);
                    ASSERT_FALSE(own.empty()) << describe(q);
                    EXPECT_EQ(own.back(), prxy(113, "\n        File=" + not_a_key)) << describe(q);
                    // Shows that an earlier bad decrypt does not turn unreadable input into a
                    // wrong pass phrase.
                    EXPECT_FALSE(has_reason(own, prxy_lib(), 129)) << describe(q);
                    break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothPemForms, PassphraseTest,
                         ::testing::Values(KeyForm::Traditional, KeyForm::Pkcs8),
                         [](const ::testing::TestParamInfo<KeyForm> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // text of PrintTo(), with its spaces and "#", cannot be used here.
                             return info.param == KeyForm::Traditional ? std::string("Traditional")
                                                                       : std::string("Pkcs8");
                         });

// ---- the key/certificate match ----

// The user's key with its public exponent replaced.
EvpPkeyPtr with_exponent(const EVP_PKEY *key, unsigned long e) {
    // The parts of an RSA key other than the public exponent, which is added separately with its
    // new value.
    static const char *names[] = {OSSL_PKEY_PARAM_RSA_N,           OSSL_PKEY_PARAM_RSA_D,
                                  OSSL_PKEY_PARAM_RSA_FACTOR1,     OSSL_PKEY_PARAM_RSA_FACTOR2,
                                  OSSL_PKEY_PARAM_RSA_EXPONENT1,   OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                  OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM *> bns;
    for (const char *n : names) {
        BIGNUM *bn = nullptr;
        // With a null pointer going in, the call allocates the number, which this function then
        // owns.
        EVP_PKEY_get_bn_param(key, n, &bn);
        // The builder keeps pointers to the numbers until the parameters are made from it, so they
        // are collected here and freed at the end, not inside the loop.
        bns.push_back(bn);
        OSSL_PARAM_BLD_push_BN(bld, n, bn);
    }
    BIGNUM *bn_e = BN_new();
    BN_set_word(bn_e, e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *out = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // The import does not check that the exponents belong together, which is what makes such a key
    // possible. If it fails, out stays null, and the caller checks for that.
    EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *bn : bns) BN_free(bn);
    BN_free(bn_e);
    return EvpPkeyPtr(out);
}

TEST_F(LoadUserTest, KeyAndCertificateMatch) {
    EvpPkeyPtr other_exponent = with_exponent(test_pki().user.key.get(), 3);
    ASSERT_NE(other_exponent, nullptr);
    CertSpec other_spec;
    // Another key index gives this user another RSA key, so its modulus differs from that in the
    // loaded certificate.
    other_spec.key_index = 1;
    Credential other_user =
        make_user(test_pki().ca, "/C=XX/O=Example Org/CN=Other", std::move(other_spec));
    EvpPkeyPtr dsa = dsa_key();
    // The keys are borrowed from the objects above, which must live until the loop ends. The last
    // case shows the rule of the match: for RSA the modulus decides, and a different public
    // exponent is accepted.
    const struct {
        const char *label;
        bool with_cert;
        const EVP_PKEY *key;
        int rc;
    } cases[] = {
        {"the user's own key", true, test_pki().user.key.get(), 0},
        {"no certificate loaded: not checked", false, other_user.key.get(), 0},
        {"another RSA key", true, other_user.key.get(), -1},
        {"a DSA key for an RSA certificate", true, dsa.get(), -1},
        {"same modulus, other exponent", true, other_exponent.get(), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ERR_clear_error();
        // A new descriptor for each case, so that the one without a certificate does not inherit
        // one from the case before.
        Descriptor d;
        if (c.with_cert) {
            ASSERT_EQ(proxy_load_user_cert(d.pcd, cert_path.c_str(), nullptr, nullptr), 0);
        }
        std::string pem = pem_of(c.key);
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        EXPECT_EQ(proxy_load_user_key(d.pcd, nullptr, nullptr, bio.get()), c.rc);
        std::vector<ErrorRecord> q = drain_errors();
        if (c.rc == 0) {
            EXPECT_TRUE(q.empty()) << describe(q);
        } else {
            ASSERT_EQ(q.size(), 1u) << describe(q);
            // A mismatch leaves this record alone, with no text, since the key came from a BIO
            // without a file name.
            EXPECT_EQ(q[0], prxy(128));
        }
        // A key that was read stays in the descriptor even when it was refused.
        EXPECT_EQ(EVP_PKEY_eq(d->user_key, c.key), 1);
    }
}

// A card key that does not reveal its modulus is completed from the certificate.
TEST_F(LoadUserTest, KeyWithoutModulusTakesTheCertificates) {
    ASSERT_TRUE(load_cert());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RSA *rsa = RSA_new();
    EvpPkeyPtr key(EVP_PKEY_new());
    // The key takes ownership of rsa, so rsa is not freed separately. It has no numbers set yet,
    // which stands in for a card that withholds them.
    ASSERT_EQ(EVP_PKEY_assign_RSA(key.get(), rsa), 1);
    // This call does more than compare: finding no modulus, it answers Yes and copies modulus and
    // exponent from the certificate into the key. The rest of the test reads them back.
    EXPECT_EQ(varn::key_matches_cert(desc.pcd, key.get()), varn::KeyMatch::Yes);
    const BIGNUM *n = nullptr, *e = nullptr;
    // These two pointers are borrowed from the key and not freed, unlike the certificate's numbers
    // below, which are copies.
    RSA_get0_key(EVP_PKEY_get0_RSA(key.get()), &n, &e, nullptr);
#pragma GCC diagnostic pop
    BIGNUM *cert_n = nullptr, *cert_e = nullptr;
    EVP_PKEY_get_bn_param(X509_get0_pubkey(desc->user_cert), OSSL_PKEY_PARAM_RSA_N, &cert_n);
    EVP_PKEY_get_bn_param(X509_get0_pubkey(desc->user_cert), OSSL_PKEY_PARAM_RSA_E, &cert_e);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(BN_cmp(n, cert_n), 0);
    EXPECT_EQ(BN_cmp(e, cert_e), 0);
    BN_free(cert_n);
    BN_free(cert_e);
}

}  // namespace

// A record's text longer than OpenSSL's formatting buffer (1024 bytes) reaches the queue whole:
// a long file name or card label is what the user needs to see.
TEST(LoadUserRecords, LongTextsAreNotCut) {
    // The path has 13 + 1500 + 13 = 1526 characters, beyond the 1024 of the buffer. Its middle
    // part is also longer than a file name may be, so the load fails on any common file system.
    const std::string path = "/nonexistent/" + std::string(1500, 'x') + "/usercert.pem";
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    ASSERT_NE(pcd, nullptr);
    ERR_clear_error();
    EXPECT_NE(proxy_load_user_cert(pcd, path.c_str(), nullptr, nullptr), 0);
    bool whole = false;
    // The path may be in any of the records, so all of them are searched for the complete text; a
    // cut one would not contain it.
    for (const ErrorRecord &r : drain_errors())
        if (r.data.find(path) != std::string::npos) whole = true;
    EXPECT_TRUE(whole);
    proxy_cred_desc_free(pcd);
}
