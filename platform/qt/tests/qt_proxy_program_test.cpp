// A Qt program that installs the backend gets the library's pass-phrase dialog as a Qt window,
// not a terminal prompt, and makes a proxy with what was typed there: offscreen (the program
// types for itself) and on a real X server (xdotool types, as a user would).
#include <gtest/gtest.h>

#include <QDir>
#include <string>

#include "pki/pki.h"
#include "pty/pty_session.h"
#include "temp_dir.h"
#include "xvfb/xvfb.h"

namespace {

using namespace varn::testing;
using varn::test::PtySession;

constexpr const char *kPassphrase = "Qt window only";

class QtProxyProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Credential ca = make_ca("/C=XX/O=Example Org/CN=Example Org CA");
        user_ = make_user(ca, "/C=XX/O=Example Org/CN=Jane Doe");
        cert_ = dir_.write("usercert.pem", pem_of(user_.cert.get()));
        key_ = dir_.write("userkey.pem", pem_of(user_.key.get(), KeyForm::Pkcs8, kPassphrase));
        chmod(key_.c_str(), 0600);
        proxy_ = dir_ / "x509up_test";
    }

    PtySession start(std::map<std::string, std::string> env) {
        env["XDG_RUNTIME_DIR"] = dir_.path();
        return PtySession::spawn_program({VARN_QT_PROXY_PROGRAM, cert_, key_, proxy_}, env);
    }

    // The terminal saw the window's report and the proxy, never a prompt or the secret.
    void expect_proxy_made(PtySession &s) {
        EXPECT_EQ(s.wait(std::chrono::seconds(60)), 0) << s.output();
        const std::string &out = s.output();
        EXPECT_NE(out.find("window: Varn PassPhrase or PIN (masked field focused)"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("PassPhrase or PIN:"), std::string::npos) << out;
        EXPECT_EQ(out.find(kPassphrase), std::string::npos) << out;
        EXPECT_NE(out.find("proxy: " + proxy_), std::string::npos) << out;

        ASSERT_TRUE(file_exists(proxy_));
        std::vector<X509Ptr> certs = read_certs(read_file(proxy_));
        ASSERT_EQ(certs.size(), 2u);
        EXPECT_EQ(subject_of(certs[0].get()), user_.subject() + "/CN=proxy");
        EXPECT_EQ(subject_of(certs[1].get()), user_.subject());
        // The openssl command line as a second reader: the proxy key is there, unencrypted.
        CommandResult key = run_command("openssl pkey -noout -passin pass: -in '" + proxy_ + "'");
        EXPECT_EQ(key.status, 0) << key.out;
    }

    TempDir dir_{"varn-qt-program"};
    Credential user_;
    std::string cert_, key_, proxy_;
};

TEST_F(QtProxyProgramTest, OffscreenPassphraseDialogMakesAProxy) {
    std::string secret = dir_.write("passphrase", kPassphrase);
    PtySession s =
        start({{"QT_QPA_PLATFORM", "offscreen"}, {"VARN_QT_CHECK_PASSPHRASE_FILE", secret}});
    ASSERT_TRUE(s.ok());
    expect_proxy_made(s);
}

TEST_F(QtProxyProgramTest, PassphraseTypedIntoTheXWindow) {
    Xvfb x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    PtySession s = start({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.display()}});
    ASSERT_TRUE(s.ok());
    std::string window = x.find_window("^Varn PassPhrase or PIN$", std::chrono::seconds(20));
    ASSERT_FALSE(window.empty()) << s.output();
    ASSERT_TRUE(s.read_until("window: ", std::chrono::seconds(10))) << s.output();
    std::string shots = std::string(VARN_BUILD_DIR) + "/screenshots";
    QDir().mkpath(QString::fromStdString(shots));
    EXPECT_TRUE(x.screenshot(shots + "/passphrase_dialog_x11.png"));
    EXPECT_EQ(x.run(std::string("xdotool type --delay 5 '") + kPassphrase + "'"), 0);
    EXPECT_EQ(x.run("xdotool key Return"), 0);
    expect_proxy_made(s);
}

}  // namespace
