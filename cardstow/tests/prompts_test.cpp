// cardstow's prompts at a real terminal: a signal at a prompt gives the terminal its echo back
// and then acts; Ctrl-Z and fg at any prompt carry on with the prompt asked again (the terminal
// drops what was typed when it stops a program), and nothing typed reaches the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "cardstow_support.h"
#include "pty/job_shell.h"
#include "pty/pty_session.h"

namespace cardstow_test {
namespace {

using varn::test::JobShell;
using varn::test::PtySession;
using varn::test::shell_quote;

bool echo_on(const PtySession &s) {
    termios mode{};
    // A pseudo-terminal's modes are read from either side.
    return tcgetattr(s.master_fd(), &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

TEST(Prompts, ASignalAtThePassPhrasePromptActsAndGivesTheEchoBack) {
    static const struct {
        const char *label;
        int sig;
    } cases[] = {
        {"TERM", SIGTERM},
        {"HUP", SIGHUP},
        {"QUIT", SIGQUIT},
        {"INT", SIGINT},
    };
    UserFiles files;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FakeModule fake;
        PtySession s = PtySession::spawn_program(
            {tool_path(), "-userpin", "1234", "-key", files.encrypted_key}, fake.env(""));
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.read_until("Enter PEM pass phrase: ")) << s.output();
        EXPECT_FALSE(echo_on(s));
        kill(s.pid(), c.sig);
        EXPECT_EQ(s.wait(std::chrono::seconds(10)), 128 + c.sig) << s.output();
        EXPECT_TRUE(echo_on(s));
        // Nothing was written: the key was never read.
        auto names = fake.call_names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "C_CreateObject"), 0);
    }
}

// A certificate in a block that says it is encrypted is refused at once (status 6), never asked
// for at the terminal as OpenSSL's own callback would; nothing is written to the card.
TEST(Prompts, AnEncryptedCertificateIsRefusedWithoutAsking) {
    UserFiles files;
    const std::string cert = files.dir.file("usercert-encrypted.pem");
    varn::testing::write_file(cert, varn::testing::pem_of(test_user().cert.get(), "secret"));
    FakeModule fake;
    PtySession s = PtySession::spawn_program(
        {tool_path(), "-userpin", "1234", "-cert", cert, "-key", files.key}, fake.env(""));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.wait(std::chrono::seconds(10)), 6) << s.output();
    EXPECT_EQ(s.output().find("pass phrase"), std::string::npos) << s.output();
    auto names = fake.call_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "C_CreateObject"), 0);
}

class Suspend : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!JobShell::available()) GTEST_SKIP() << "no bash to run a job in";
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    }
    UserFiles files;
};

// Each kind of prompt is stopped half-typed and continued: the console reader's (the current SO
// PIN and a confirmation) and the kit's dialog (the key's pass phrase).
TEST_F(Suspend, CtrlZAndFgAtEachPromptCarryOn) {
    SoftHsmToken token("varn", "1234", "5678");
    JobShell sh;
    ASSERT_TRUE(sh.ok()) << sh.output();
    sh.run(shell_quote(tool_path()) + " -init -card Resumed -label me -cert " +
           shell_quote(files.cert) + " -key " + shell_quote(files.encrypted_key));
    const struct {
        const char *prompt;
        const char *half;  // typed before Ctrl-Z, or nothing
        std::string typed;
    } steps[] = {
        {"Old SO PIN:", "56", "5678"},
        {"New SO PIN:", nullptr, "11112222"},
        {"Verifying - New SO PIN:", "1111", "11112222"},
        {"New User PIN:", nullptr, "4444"},
        {"Verifying - New User PIN:", nullptr, "4444"},
        {"Enter PEM pass phrase: ", "card", UserFiles::kPassphrase},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.prompt);
        ASSERT_TRUE(sh.wait_for(step.prompt)) << sh.output();
        if (step.half != nullptr) {
            sh.type(step.half);
            ASSERT_TRUE(sh.suspend()) << sh.output();
            // The half-typed text did not reach the shell: its next command runs as typed.
            sh.run("echo shell-sees-this");
            ASSERT_TRUE(sh.wait_for("\nshell-sees-this")) << sh.output();
            ASSERT_TRUE(sh.resume()) << sh.output();
            ASSERT_TRUE(sh.wait_for(step.prompt)) << "asked again\n" << sh.output();
        }
        sh.type(step.typed + "\r");
    }
    ASSERT_TRUE(sh.wait_for("Logging on with New User PIN...")) << sh.output();
    ASSERT_TRUE(sh.wait_for(JobShell::kPrompt)) << sh.output();
    EXPECT_EQ(sh.last_status(), 0) << sh.output();
    EXPECT_EQ(sh.output().find("command not found"), std::string::npos) << sh.output();
    for (const char *secret : {"5678", "1111", "4444", UserFiles::kPassphrase})
        EXPECT_EQ(sh.output().find(secret), std::string::npos) << secret << "\n" << sh.output();

    EXPECT_EQ(first_token_label(token.pkcs11_tool("-L").out), "Resumed");
    auto listed = listed_objects(token.pkcs11_tool("--list-objects --login --pin 4444").out);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"cert", "me"}, {"key", "me"}, {"public key", "me"}}));
}

}  // namespace
}  // namespace cardstow_test
