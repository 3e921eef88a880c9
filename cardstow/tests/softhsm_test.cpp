// cardstow against a real token (SoftHSM2), the way an administrator prepares a card: run as a
// process, with PINs on the command line or typed in a terminal, checked afterwards with OpenSC's
// pkcs11-tool, and finally used by the proxy library through "SC:" references.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "cardstow_support.h"
#include "error_queue/error_queue.h"
#include "fresh_process/fresh_process.h"
#include "hex.h"
#include "platform/ui_scripted.h"
#include "pty/pty_session.h"
#include "sslutils.h"

namespace cardstow_test {
namespace {

using varn::test::PtySession;
using varn::testing::read_file;
using Objects = std::vector<std::pair<std::string, std::string>>;

const std::string kSoftHsmInfo = " Manufacturer:" + padded("SoftHSM project", 32) +
                                 "\n Model:       " + padded("SoftHSM v2", 16) + "\n";

std::string info_block(const std::string &label, const std::string &serial) {
    return "Smart Card Info:\n Label:       " + padded(label, 32) + "\n" + kSoftHsmInfo +
           " SerialNumber:" + padded(serial, 16) + "\n";
}

// The serial number pkcs11-tool shows for the first slot's token.
template <typename Token>
std::string serial_of(const Token &token) {
    std::string list = token.pkcs11_tool("-L").out;
    const std::string marker = "serial num         : ";
    std::size_t at = list.find(marker);
    return at == std::string::npos
               ? std::string()
               : list.substr(at + marker.size(), list.find('\n', at) - at - marker.size());
}

// The objects pkcs11-tool lists after logging in, sorted (the token lists them in no set order).
template <typename Token>
Objects objects_seen_with_pin(const Token &token, const std::string &pin) {
    Objects seen = listed_objects(token.pkcs11_tool("--list-objects --login --pin " + pin).out);
    std::sort(seen.begin(), seen.end());
    return seen;
}

template <typename Token>
bool user_pin_works(const Token &token, const std::string &pin) {
    return token.pkcs11_tool("--list-objects --login --pin " + pin).status == 0;
}

// The SO logs in only to a read-write session.
template <typename Token>
bool so_pin_works(const Token &token, const std::string &so_pin) {
    return token.pkcs11_tool("--session-rw --login --login-type so --so-pin " + so_pin + " -O")
               .status == 0;
}

// Waits for the next text in the terminal's output after pos, and moves pos past it. Prompts
// may arrive together in one read, so each is looked for after the one before.
bool next_text(PtySession &s, const std::string &text, std::size_t &pos) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::size_t at = s.output().find(text, pos);
        if (at != std::string::npos) {
            pos = at + text.size();
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        s.read_until("\x01 (never shown)", std::chrono::milliseconds(50));
    }
}

const Objects kLoaded = {{"cert", "me"}, {"data", "me"}, {"key", "me"}, {"public key", "me"}};

class SoftHsm : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
        if (access("/usr/bin/pkcs11-tool", X_OK) != 0) GTEST_SKIP() << "OpenSC is not installed";
    }
    UserFiles files;
};

TEST_F(SoftHsm, InfoPrintsTheTokenLabel) {
    SoftHsmToken token("Jane Roe card");
    ToolResult r = run_tool({"-info"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, padded("Jane Roe card", 32) + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(SoftHsm, ABlankTokenIsInitialisedAndLoadedInOneRun) {
    BlankSoftHsm blank;
    ToolResult r = run_tool({"-init", "-card", "Fresh Card", "-sopin", "87654321", "-userpin",
                             "1111", "-cert", files.cert, "-key", files.key, "-data", "note",
                             "-label", "me", "-log", files.log});
    EXPECT_EQ(r.status, 0);
    // A blank token has no label or serial yet; no old SO PIN is asked for.
    EXPECT_EQ(r.out, info_block("", "") +
                         "Initalizing Token...\nReseting User PIN...\n"
                         "Logging on with New User PIN...\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(files.log), "Label:" + padded("Fresh Card", 32) +
                                        " Serial:" + padded("", 16) +
                                        " SOpin:********\nCERT:" + kUserSubject + "\n");
    EXPECT_EQ(first_token_label(blank.pkcs11_tool("-L").out), "Fresh Card");
    EXPECT_EQ(objects_seen_with_pin(blank, "1111"), kLoaded);
    EXPECT_TRUE(so_pin_works(blank, "87654321"));
}

TEST_F(SoftHsm, AnInitialisedTokenIsInitialisedAgainWithItsSoPinChecked) {
    static const struct {
        const char *label;
        const char *new_so_pin;
    } cases[] = {
        {"a new SO PIN", "13572468"},
        {"the same SO PIN", "5678"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        SoftHsmToken token("varn", "1234", "5678");
        ASSERT_EQ(run_tool({"-cert", files.cert, "-label", "old", "-userpin", "1234"}).status, 0);
        std::string serial = serial_of(token);
        ToolResult r = run_tool({"-init", "-card", "Reissued", "-oldsopin", "5678", "-sopin",
                                 c.new_so_pin, "-userpin", "2468", "-log", files.log});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  info_block("varn", serial) + "Initalizing Token...\nReseting User PIN...\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(first_token_label(token.pkcs11_tool("-L").out), "Reissued");
        EXPECT_EQ(objects_seen_with_pin(token, "2468"), Objects{});  // the old object is gone
        EXPECT_FALSE(user_pin_works(token, "1234"));
        EXPECT_TRUE(so_pin_works(token, c.new_so_pin));
        if (std::string(c.new_so_pin) != "5678") {
            EXPECT_FALSE(so_pin_works(token, "5678"));
        }
        std::string log = read_file(files.log);
        EXPECT_EQ(log,
                  "Label:" + padded("Reissued", 32) + " Serial:" + serial + " SOpin:********\n");
        EXPECT_EQ(log.find(c.new_so_pin), std::string::npos);
        varn::testing::write_file(files.log, "");
    }
}

TEST_F(SoftHsm, AWrongOldSoPinLeavesTheTokenAsItWas) {
    SoftHsmToken token("varn", "1234", "5678");
    ASSERT_EQ(run_tool({"-cert", files.cert, "-label", "old", "-userpin", "1234"}).status, 0);
    ToolResult r = run_tool({"-init", "-card", "Reissued", "-oldsopin", "0000", "-sopin",
                             "13572468", "-userpin", "2468", "-log", files.log});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, info_block("varn", serial_of(token)));
    EXPECT_EQ(
        stable_errors(r.err),
        "Open/login failed\n"
        "error:4080006D:smartcard library:sc_init:C_Login:scutils:N:PKCS#11 return=0x000000a0\n"
        "Failed to initialize card rc = 4\n");
    EXPECT_EQ(first_token_label(token.pkcs11_tool("-L").out), "varn");
    EXPECT_EQ(objects_seen_with_pin(token, "1234"), (Objects{{"cert", "old"}}));
    EXPECT_TRUE(so_pin_works(token, "5678"));
    EXPECT_EQ(read_file(files.log), "");
}

// Everything typed at the prompts of a terminal: the old SO PIN, a new SO PIN whose confirmation
// does not match at first, and a new user PIN that the loading then uses without asking again.
// The confirmation and its failure are the console reader's and show on the terminal; the tool's
// own message goes to the error stream (here a file).
TEST_F(SoftHsm, PinsTypedInATerminal) {
    SoftHsmToken token("varn", "1234", "5678");
    const std::string errors = files.dir.file("stderr");
    PtySession s = PtySession::spawn_program(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$CARDSTOW_ERRORS\"", tool_path(), "-init",
         "-card", "Typed", "-cert", files.cert, "-key", files.key, "-data", "note", "-label", "me",
         "-log", files.log},
        {{"CARDSTOW_ERRORS", errors}});
    ASSERT_TRUE(s.ok());
    const struct {
        const char *prompt;
        const char *typed;
    } steps[] = {
        {"Old SO PIN:", "5678"},
        {"New SO PIN:", "11111111"},
        {"Verifying - New SO PIN:", "22222222"},
        {"Verify failure", nullptr},
        {"New SO PIN:", "33333333"},
        {"Verifying - New SO PIN:", "33333333"},
        {"New User PIN:", "4444"},
        {"Verifying - New User PIN:", "4444"},
    };
    std::size_t pos = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.prompt);
        ASSERT_TRUE(next_text(s, step.prompt, pos)) << s.output();
        if (step.typed != nullptr) s.write(std::string(step.typed) + "\r");
    }
    ASSERT_TRUE(next_text(s, "Logging on with New User PIN...", pos)) << s.output();
    EXPECT_EQ(s.wait(std::chrono::seconds(20)), 0) << s.output();
    // Nothing typed was shown, and the loading did not ask for the user PIN again.
    for (const char *typed : {"5678", "1111", "2222", "3333", "4444"})
        EXPECT_EQ(s.output().find(typed), std::string::npos) << typed << "\n" << s.output();
    EXPECT_EQ(s.output().find("Smart Card User PIN:"), std::string::npos);
    EXPECT_EQ(s.output().find("PIN read failed"), std::string::npos) << s.output();
    EXPECT_EQ(read_file(errors), "PIN read failed\n");
    EXPECT_EQ(first_token_label(token.pkcs11_tool("-L").out), "Typed");
    EXPECT_EQ(objects_seen_with_pin(token, "4444"), kLoaded);
    EXPECT_TRUE(so_pin_works(token, "33333333"));
    EXPECT_EQ(read_file(files.log).find("33333333"), std::string::npos);
}

TEST_F(SoftHsm, LoadingWithoutAPinAsksForItInThePinDialog) {
    SoftHsmToken token("varn", "1234", "5678");
    PtySession s = PtySession::spawn_program(
        {tool_path(), "-cert", files.cert, "-key", files.encrypted_key, "-label", "me"});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.read_until("Smart Card User PIN:")) << s.output();
    s.write("1234\r");
    // OpenSSL asks for the pass phrase of the encrypted key on the console.
    ASSERT_TRUE(s.read_until("Enter PEM pass phrase:")) << s.output();
    s.write(std::string(UserFiles::kPassphrase) + "\r");
    EXPECT_EQ(s.wait(std::chrono::seconds(20)), 0) << s.output();
    EXPECT_EQ(s.output().find("1234"), std::string::npos);
    EXPECT_EQ(objects_seen_with_pin(token, "1234"),
              (Objects{{"cert", "me"}, {"key", "me"}, {"public key", "me"}}));
}

// The road from a card loaded with cardstow to a proxy made by the library from "SC:" references.
TEST_F(SoftHsm, AProxyIsMadeFromTheLoadedCard) {
    SoftHsmToken token("varn", "1234", "5678");
    ToolResult r = run_tool({"-cert", files.cert, "-key", files.key, "-data", "Jane Roe's card",
                             "-label", "jane", "-userpin", "1234"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(
        objects_seen_with_pin(token, "1234"),
        (Objects{{"cert", "jane"}, {"data", "jane"}, {"key", "jane"}, {"public key", "jane"}}));

    std::string proxy_file = files.dir.file("x509up_test");
    // The smart-card layer keeps its module for the life of a process: a child of its own.
    ASSERT_EQ(varn::testing::in_fresh_process([&] {
                  ERR_load_prxyerr_strings(0);
                  varn::ui::ScopedScriptedUi ui;
                  ui->push_dialog({varn::ui::DialogStep::type(3692, "1234"),
                                   varn::ui::DialogStep::press(varn::ui::IDOK)});
                  proxy_cred_desc *pcd = proxy_cred_desc_new();
                  bool made = false;
                  if (proxy_load_user_cert(pcd, "SC:card:jane", nullptr, nullptr) != 0)
                      ADD_FAILURE() << "certificate not loaded";
                  else if (proxy_load_user_key(pcd, "SC:card:jane", nullptr, nullptr) != 0)
                      ADD_FAILURE() << "key not loaded";
                  else if (proxy_create_local(pcd, proxy_file.c_str(), 12, 2048, 0, nullptr) != 0)
                      ADD_FAILURE() << "proxy not made";
                  else
                      made = true;
                  EXPECT_EQ(ui->dialogs().size(), 1u) << "PIN dialogs shown";
                  proxy_cred_desc_free(pcd);
                  auto queue = varn::testing::drain_errors();
                  EXPECT_TRUE(made && queue.empty()) << varn::testing::describe(queue);
              }),
              "");
    ASSERT_FALSE(HasFailure());

    auto certs = varn::testing::read_certs(read_file(proxy_file));
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(varn::testing::subject_of(certs[0].get()), kUserSubject + "/CN=proxy");
    EXPECT_EQ(varn::testing::issuer_of(certs[0].get()), kUserSubject);
    EXPECT_EQ(X509_cmp(certs[1].get(), test_user().cert.get()), 0);
    // Signed by the key on the card, which is the user's key.
    EXPECT_EQ(X509_verify(certs[0].get(), X509_get0_pubkey(test_user().cert.get())), 1);
}

// The IDs pkcs11-tool (lower-case hex) or p11tool (colon-separated) shows after "ID:", by the
// kind of object whose block they are in.
std::map<std::string, std::string> ids_listed(const std::string &text) {
    static const std::pair<const char *, const char *> kinds[] = {
        {"Certificate Object", "Certificate"},
        {"Type: X.509 Certificate", "Certificate"},
        {"Public Key Object", "Public"},
        {"Type: Public key", "Public"},
        {"Private Key Object", "Private"},
        {"Type: Private key", "Private"},
        {"Data object", "Data"},
        {"Type: Data", "Data"},
    };
    std::map<std::string, std::string> ids;
    std::istringstream lines(text);
    std::string kind;
    for (std::string line; std::getline(lines, line);) {
        for (const auto &k : kinds)
            if (line.find(k.first) != std::string::npos) kind = k.second;
        std::size_t at = line.find("ID:");
        if (at == std::string::npos || kind.empty()) continue;
        std::string id;
        for (char c : line.substr(at + 3))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ids[kind] = id;
    }
    return ids;
}

// Other PKCS#11 tools pair the loaded key with its certificate and its public key: all three
// carry one CKA_ID, the SHA-1 of the public key (here equal to what OpenSSL computes for the
// certificate's key identifier).
TEST_F(SoftHsm, OtherToolsPairTheLoadedObjects) {
    if (access("/usr/bin/p11tool", X_OK) != 0) GTEST_SKIP() << "GnuTLS's p11tool is not installed";
    SoftHsmToken token("varn", "1234", "5678");
    ToolResult r = run_tool({"-cert", files.cert, "-key", files.key, "-data", "note", "-label",
                             "jane", "-userpin", "1234"});
    ASSERT_EQ(r.status, 0) << r.err;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(X509_pubkey_digest(test_user().cert.get(), EVP_sha1(), digest, &length), 1);
    const std::string id = varn::testing::hex(digest, length);
    const std::map<std::string, std::string> paired = {
        {"Certificate", id}, {"Public", id}, {"Private", id}};

    auto listed = token.pkcs11_tool("--list-objects --login --pin 1234");
    auto ids = ids_listed(listed.out);
    ids.erase("Data");  // a data object belongs to no key
    EXPECT_EQ(ids, paired) << listed.out;
    // Its self-test verifies each private key's signatures with the public key of its ID. (Its
    // status is no help: it ends at SoftHSM's refusal of an OAEP label, after the pairing.)
    auto test = token.pkcs11_tool("--login --pin 1234 --test 2>&1");
    EXPECT_NE(test.out.find("testing key 0 (jane)\n    RSA-X-509: OK"), std::string::npos)
        << test.out;
    EXPECT_EQ(test.out.find("can't find corresponding public key"), std::string::npos) << test.out;

    const std::string p11tool =
        std::string("GNUTLS_PIN=1234 p11tool --provider ") + SoftHsmToken::kModule + " --login ";
    auto all = varn::testing::run_command(p11tool + "--list-all 'pkcs11:token=varn' 2>&1");
    ids = ids_listed(all.out);
    EXPECT_EQ(ids["Data"], "");
    ids.erase("Data");
    EXPECT_EQ(ids, paired) << all.out;
    auto sign = varn::testing::run_command(
        p11tool + "--test-sign 'pkcs11:token=varn;object=jane;type=private' 2>&1");
    EXPECT_EQ(sign.status, 0) << sign.out;
    EXPECT_NE(sign.out.find("Verifying against public key in the token... ok"), std::string::npos)
        << sign.out;
}

TEST_F(SoftHsm, PinsGivenOnTheCommandLineLeaveTheProcessList) {
    SoftHsmToken token("varn", "1234", "5678");
    // The old SO PIN and the new SO PIN come from the command line; the new user PIN is asked,
    // and while cardstow waits for it its arguments are read as others would see them.
    PtySession s = PtySession::spawn_program(
        {tool_path(), "-init", "-card", "Listed", "-oldsopin", "5678", "-sopin", "87654321"});
    ASSERT_TRUE(s.ok());
    std::size_t pos = 0;
    ASSERT_TRUE(next_text(s, "New User PIN:", pos)) << s.output();
    std::string cmdline = read_file("/proc/" + std::to_string(s.pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("Listed"), std::string::npos);
    EXPECT_EQ(cmdline.find("5678"), std::string::npos);
    EXPECT_EQ(cmdline.find("87654321"), std::string::npos);
    s.write("2468\r");
    ASSERT_TRUE(next_text(s, "New User PIN:", pos)) << s.output();
    s.write("2468\r");
    EXPECT_EQ(s.wait(std::chrono::seconds(20)), 0) << s.output();
    EXPECT_TRUE(so_pin_works(token, "87654321"));
}

}  // namespace
}  // namespace cardstow_test
