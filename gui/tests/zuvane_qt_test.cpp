// zuvane in one process with the real Qt backend, offscreen, driven with QTest against the test
// PKI: the library's own pass-phrase dialog is a Qt window of the program.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "artwork.h"
#include "gui_fixture.h"
#include "proxy_display.h"
#include "proxy_manager_dlg.h"
#include "qt_script.h"
#include "resource.h"
#include "softhsm/softhsm.h"
#include "zuvane_qt_fixture.h"

namespace zuvane::test {
namespace {

// The tests fill a WindowScript with steps, arm it with start() and then block in DoModal(), where
// timer callbacks act on the modal windows by caption. A step on the main window presses a button,
// and the windows this opens run their own steps before press() returns, so the checks after a
// press see the finished result. Locals captured by reference carry findings out of the steps, and
// the fixture's files object holds the paths, environment and stored settings that are compared at
// the end. start() has to come before DoModal(), which returns only once a step has closed the
// main window.
constexpr const char *kPassCaption = "Varn PassPhrase or PIN";
// text_of() and type_and_enter() turn these ids into object names, so the edit field is looked up
// as the child named "3692".
constexpr int kPassEdit = 3692;
constexpr int kPassPrompt = 3691;

// Decodes as UTF-8; bytes that are not valid UTF-8 come out as U+FFFD, which the test with the
// Latin-1 directory relies on.
QString q(const std::string &s) {
    return QString::fromStdString(s);
}

class ZuvaneQtTest : public ZuvaneQtFixture {};

// The main window's step spans the whole test. Its first Create consumes "Create Proxy" and the
// pass-phrase step; its second consumes the next "Create Proxy", the wrong pass phrase and the
// "Create - Load Key" box. Captions repeat, so only the order of the steps tells the two rounds
// apart.
TEST_F(ZuvaneQtTest, CreateWithThePassPhraseDialogThenAWrongOneThenDestroy) {
    std::string subject = pki().user.subject() + "/CN=proxy";
    std::string first_proxy;
    // Starts at -1 so that the final comparison with 0 cannot pass unless the pass-phrase step has
    // run.
    int dumpable_while_asked = -1;
    // pending() drops a step before its action runs, so it cannot tell whether the action
    // finished. This flag is set near the end of the main step and covers that.
    bool ran_to_end = false;
    WindowScript script;
    script
        .then("Zuvane",
              [&](QWidget *main) {
                  EXPECT_EQ(text_of(main, IDC_SUBJECT), "Not found");
                  press(main, IDC_CREATE);
                  // Back from Create: the window shows the new proxy.
                  first_proxy = t::read_file(files.proxy);
                  // The expected times are read from the certificate in the file rather than from
                  // the clock, so the test does not depend on how long key generation took.
                  auto certs = t::read_certs(first_proxy);
                  ASSERT_FALSE(certs.empty());
                  EXPECT_EQ(text_of(main, IDC_SUBJECT),
                            q(varn::display::subject_text(subject, "\n")));
                  EXPECT_EQ(text_of(main, IDC_CREATED),
                            q(varn::display::format_time(*varn::display::certificate_time(
                                X509_get0_notBefore(certs[0].get())))));
                  EXPECT_EQ(text_of(main, IDC_GOOD_TILL),
                            q(varn::display::format_time(*varn::display::certificate_time(
                                X509_get0_notAfter(certs[0].get())))));

                  press(main, IDC_CREATE);  // the wrong pass phrase
                  // A failed key load must leave the earlier proxy byte for byte as it was, and
                  // the window must go on showing it.
                  EXPECT_EQ(t::read_file(files.proxy), first_proxy);
                  EXPECT_EQ(text_of(main, IDC_SUBJECT),
                            q(varn::display::subject_text(subject, "\n")));

                  // The script has no steps left by now, so a modal window opened by Destroy would
                  // find nothing to answer it.
                  press(main, IDC_DESTROY);
                  EXPECT_FALSE(t::file_exists(files.proxy));
                  EXPECT_EQ(text_of(main, IDC_SUBJECT), "Not found");
                  EXPECT_EQ(text_of(main, IDC_CREATED), "");
                  ran_to_end = true;
                  QTest::keyClick(main, Qt::Key_Escape);
              })
        .then("Create Proxy",
              [&](QWidget *create) {
                  EXPECT_EQ(text_of(create, IDC_USER_SUBJECT),
                            q(varn::display::subject_text(pki().user.subject(), "\n")));
                  // These two defaults are accepted unchanged; the bits come back at the end as
                  // the 2048 bit key that openssl reports.
                  EXPECT_EQ(text_of(create, IDC_HOURS), "8");
                  EXPECT_EQ(text_of(create, IDC_BITS), "2048");
                  QTest::keyClick(create, Qt::Key_Return);  // the default button, OK
              })
        .then(kPassCaption,
              [&](QWidget *pass) {
                  EXPECT_EQ(text_of(pass, kPassPrompt), "PassPhrase or PIN:");
                  // The dialog runs in the test's own process, so prctl here reads the state the
                  // program is in while the pass phrase is being asked.
                  dumpable_while_asked = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
                  type_and_enter(pass, kPassEdit, kPassPhrase);
              })
        .then("Create Proxy", [&](QWidget *create) { press(create, varn::ui::IDOK); })
        .then(kPassCaption,
              [&](QWidget *pass) { type_and_enter(pass, kPassEdit, "not the pass phrase"); })
        .then("Create - Load Key", [&](QWidget *box) {
            ASSERT_NE(as_box(box), nullptr);
            EXPECT_FALSE(as_box(box)->text().isEmpty());
            QTest::keyClick(box, Qt::Key_Return);
        });
    script.start();
    CProxyManagerDlg dlg;
    EXPECT_EQ(dlg.DoModal(), varn::ui::IDCANCEL);
    EXPECT_TRUE(ran_to_end);
    EXPECT_EQ(script.pending(), "");
    EXPECT_EQ(dumpable_while_asked, 0);

    // The first proxy as an independent reader sees it.
    t::write_file(files.home.file("copy.pem"), first_proxy);
    // Destroy has removed the proxy file, so the contents kept from the first round are written
    // out for openssl. "-nameopt compat" prints the name in the slash form that subject uses, and
    // 2>&1 puts error messages into r.out for the failure output.
    t::CommandResult r = t::run_command("openssl x509 -in '" + files.home.file("copy.pem") +
                                        "' -noout -nameopt compat -subject -text 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("subject=" + subject + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Public-Key: (2048 bit)"), std::string::npos) << r.out;
}

TEST_F(ZuvaneQtTest, ProxyIsWrittenForTheUserAlone) {
    WindowScript script;
    script
        .then("Zuvane",
              [&](QWidget *main) {
                  press(main, IDC_CREATE);
                  QTest::keyClick(main, Qt::Key_Escape);
              })
        .then("Create Proxy",
              [&](QWidget *create) {
                  // Bits 512 keeps the key generation short; the range allows it.
                  QLineEdit *bits = create->findChild<QLineEdit *>(QString::number(IDC_BITS));
                  ASSERT_NE(bits, nullptr);
                  // Without the selection the typed digits would be added to the 2048 already in
                  // the field instead of replacing it.
                  bits->selectAll();
                  QTest::keyClicks(bits, "512");
                  QTest::keyClick(bits, Qt::Key_Return);
              })
        .then(kPassCaption, [&](QWidget *pass) { type_and_enter(pass, kPassEdit, kPassPhrase); });
    // An older proxy open to others is replaced by one for the user alone.
    files.write_proxy(-300, 3600);
    // Starting from 0644 makes the last check meaningful: writing into the existing file without
    // changing its mode would leave it readable by others.
    chmod(files.proxy.c_str(), 0644);
    script.start();
    CProxyManagerDlg dlg;
    dlg.DoModal();
    EXPECT_EQ(script.pending(), "");
    struct stat st;
    ASSERT_EQ(stat(files.proxy.c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ZuvaneQtTest, OptionsChangingOnlyTheProxyWritesOnlyThatValue) {
    std::string other = files.home.file("other-proxy");
    WindowScript script;
    script
        .then("Zuvane",
              [&](QWidget *main) {
                  press(main, IDC_OPTIONS);
                  QTest::keyClick(main, Qt::Key_Escape);
              })
        .then("Options", [&](QWidget *options) {
            EXPECT_EQ(text_of(options, IDC_PROXY_FILE), q(files.proxy));
            // Enter in the field also accepts the dialog, so no separate press of OK is needed.
            replace_and_enter(options, IDC_PROXY_FILE, q(other));
        });
    script.start();
    CProxyManagerDlg dlg;
    dlg.DoModal();
    EXPECT_EQ(script.pending(), "");
    // Comparing the whole object also catches extra keys: the locations that were shown but not
    // edited must not appear.
    EXPECT_EQ(files.stored(), (nlohmann::json{{"x509_user_proxy", other}}));
}

// Locations that are not UTF-8 show as best Qt can (U+FFFD); left as they were, nothing is
// written for them, and a change elsewhere writes that change alone.
TEST_F(ZuvaneQtTest, OptionsGivesBackTheBytesOfUntouchedFields) {
    // The escape ends at "r", which is not a hex digit, so the name is the four bytes j, F6, r, g.
    // F6 followed by "r" is not valid UTF-8.
    std::string latin1 = files.home.file("j\xF6rg");
    ASSERT_EQ(mkdir(latin1.c_str(), 0700), 0);
    std::string cert = latin1 + "/usercert.pem", key = latin1 + "/userkey.pem";
    t::write_file(cert, t::read_file(files.cert));
    t::write_file(key, t::read_file(files.key));
    files.env.set("X509_USER_CERT", cert);
    files.env.set("X509_USER_KEY", key);
    files.env.set("X509_USER_PROXY", latin1 + "/x509up");
    std::string other = files.home.file("other-proxy");
    QString shown;
    WindowScript script;
    script
        .then("Zuvane",
              [&](QWidget *main) {
                  // Takes the first "Options" step, which only reads a field and presses Enter;
                  // the second press below takes the step that edits the proxy.
                  press(main, IDC_OPTIONS);  // OK without a change
                  EXPECT_EQ(files.stored(), nlohmann::json::object()) << "nothing was written";
                  press(main, IDC_OPTIONS);  // only the proxy changed
                  QTest::keyClick(main, Qt::Key_Escape);
              })
        .then("Options",
              [&](QWidget *options) {
                  shown = text_of(options, IDC_CERT_FILE);
                  QTest::keyClick(options, Qt::Key_Return);
              })
        .then("Options",
              [&](QWidget *options) { replace_and_enter(options, IDC_PROXY_FILE, q(other)); });
    script.start();
    CProxyManagerDlg dlg;
    dlg.DoModal();
    EXPECT_EQ(script.pending(), "");
    // The single byte F6 shows as one U+FFFD between "j" and "rg". The original byte cannot be
    // recovered from that text, so saving the shown text would store a different path.
    EXPECT_EQ(shown, q(files.home.file("j")) + QChar(0xFFFD) + "rg/usercert.pem");
    EXPECT_EQ(files.stored(), (nlohmann::json{{"x509_user_proxy", other}}));
}

// Names in the main window and in Create Proxy are text, not \xC3\xAB escapes.
TEST_F(ZuvaneQtTest, NamesShowAsText) {
    t::Credential ca = t::make_ca("/C=XX/O=Varn Démo/CN=Démo CA");
    t::Credential user = t::make_user(ca, "/C=XX/O=Varn Démo/CN=Zoë Ñandú 漢字");
    // Only the certificate is replaced, not the key file. That is enough because Create Proxy is
    // left with Escape and no pass phrase is entered.
    t::write_file(files.cert, t::pem_of(user.cert.get()));
    t::Credential proxy = t::make_proxy(user);
    t::write_file(files.proxy, t::pem_of(proxy.cert.get()) + t::pem_of(proxy.key.get()));
    // Spelled out instead of built with subject_text(), so that escapes produced by that function
    // would not also turn up in the expected value.
    const QString subject = QString::fromUtf8("/C=XX\n/O=Varn Démo\n/CN=Zoë Ñandú 漢字");
    QString in_main, in_create;
    WindowScript script;
    script
        .then("Zuvane",
              [&](QWidget *main) {
                  in_main = text_of(main, IDC_SUBJECT);
                  press(main, IDC_CREATE);
                  QTest::keyClick(main, Qt::Key_Escape);
              })
        .then("Create Proxy", [&](QWidget *create) {
            in_create = text_of(create, IDC_USER_SUBJECT);
            QTest::keyClick(create, Qt::Key_Escape);
        });
    script.start();
    CProxyManagerDlg dlg;
    dlg.DoModal();
    EXPECT_EQ(script.pending(), "");
    EXPECT_EQ(in_main, subject + "\n/CN=proxy");
    EXPECT_EQ(in_create, subject);
}

TEST_F(ZuvaneQtTest, ViewShowsNamesAsPlainText) {
    // As rich text the tags would vanish and the name would turn bold; as plain text they stay
    // visible.
    std::string marked = files.home.file("<b>proxy</b>");
    files.env.set("X509_USER_PROXY", marked);
    std::vector<QString> shown;
    // Shared by four steps. Each call appends its box's text, so shown follows the order of the
    // steps and index 2 is the x509_user_proxy box.
    auto take = [&](QWidget *box) {
        ASSERT_NE(as_box(box), nullptr);
        EXPECT_EQ(as_box(box)->textFormat(), Qt::PlainText);
        shown.push_back(as_box(box)->text());
        QTest::keyClick(box, Qt::Key_Escape);  // Cancel does not stop the sequence
    };
    WindowScript script;
    script
        .then("Zuvane",
              [&](QWidget *main) {
                  press(main, IDC_VIEW);
                  QTest::keyClick(main, Qt::Key_Escape);
              })
        .then("x509_user_cert", take)
        .then("x509_user_key", take)
        .then("x509_user_proxy", take)
        .then("x509_cert_dir", take);
    script.start();
    CProxyManagerDlg dlg;
    dlg.DoModal();
    EXPECT_EQ(script.pending(), "");
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[2], q(marked));
}

// SC: references on a SoftHSM token: the PIN is asked in the Qt dialog and the card signs.
TEST_F(ZuvaneQtTest, CardReferencesAskThePinAndTheCardSigns) {
    if (!t::SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    t::SoftHsmToken token;  // its settings store names the SoftHSM module
    std::string login = " --login --pin " + token.pin();
    std::string cert = token.write_temp("cert.der", t::der_of(pki().user.cert.get()));
    std::string key = token.write_temp("key.der", t::der_of(pki().user.key.get()));
    // Certificate and key are stored under the same label, "me", which both SC: references below
    // name.
    ASSERT_EQ(
        0, token.pkcs11_tool("--write-object " + cert + " --type cert --label me" + login).status);
    ASSERT_EQ(
        0,
        token.pkcs11_tool("--write-object " + key + " --type privkey --label me" + login).status);
    files.env.set("X509_USER_CERT", "SC:softhsm:me");
    files.env.set("X509_USER_KEY", "SC:softhsm:me");

    std::string prompt;
    // With a card the PIN is asked before "Create Proxy" opens, whereas a key file's pass phrase
    // is asked after that dialog is accepted. The steps have to follow this order, since only the
    // front one is waited for.
    WindowScript script;
    script
        .then("Zuvane",
              [&](QWidget *main) {
                  press(main, IDC_CREATE);
                  EXPECT_EQ(
                      text_of(main, IDC_SUBJECT),
                      q(varn::display::subject_text(pki().user.subject() + "/CN=proxy", "\n")));
                  QTest::keyClick(main, Qt::Key_Escape);
              })
        .then(kPassCaption,
              [&](QWidget *pin) {
                  prompt = text_of(pin, kPassPrompt).toStdString();
                  type_and_enter(pin, kPassEdit, q(token.pin()));
              })
        .then("Create Proxy", [&](QWidget *create) { QTest::keyClick(create, Qt::Key_Return); });
    script.start();
    CProxyManagerDlg dlg;
    dlg.DoModal();
    EXPECT_EQ(script.pending(), "");
    EXPECT_EQ(prompt, "Smart Card User PIN:");

    auto certs = t::read_certs(t::read_file(files.proxy));
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(t::subject_of(certs[0].get()), pki().user.subject() + "/CN=proxy");
    // X509_verify returns 1 only for a good signature. Checking against the user's public key
    // shows that the matching private key signed the proxy.
    EXPECT_EQ(X509_verify(certs[0].get(), X509_get0_pubkey(pki().user.cert.get())), 1);
}

}  // namespace
}  // namespace zuvane::test
