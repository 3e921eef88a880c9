// -key's pass phrase without a terminal: given with -passin from each source, refused when it
// cannot be had (before the card is touched), and the hint when neither a terminal nor -passin
// can give it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cardstow_support.h"

namespace cardstow_test {
namespace {

using Env = std::map<std::string, std::string>;

// The key objects pkcs11-tool lists on the token.
int keys_on(const SoftHsmToken &token) {
    // The comparison is with the exact word, so the "public key" entry that loading a key also
    // lists is not counted: one loaded key gives 1, not 2.
    int n = 0;
    for (const auto &[kind, label] :
         listed_objects(token.pkcs11_tool("--list-objects --login --pin " + token.pin()).out))
        n += kind == "key";
    return n;
}

// Gives each test its own key files and two pass phrase files, one that opens the encrypted key
// and one that does not. The skip in SetUp covers every test here, including the one that talks
// only to the fake module.
class Passin : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
        // The second line proves that only the first is taken: with the whole text as the pass
        // phrase, the "file" case could not open the key.
        write(right, std::string(UserFiles::kPassphrase) + "\nsecond line\n");
        write(wrong, "not the pass phrase\n");
    }
    static void write(const std::string &path, const std::string &text) {
        varn::testing::write_file(path, text);
        // chmod is not subject to the umask, so the mode is 0600 wherever the tests run.
        chmod(path.c_str(), 0600);
    }
    UserFiles files;
    // Must stay below files: members are initialised in the order of their declaration, and both
    // paths are built from files.dir.
    std::string right = files.dir.file("right"), wrong = files.dir.file("wrong");
};

TEST_F(Passin, TheKeysPassPhraseFromEachSource) {
    const struct {
        const char *label;
        std::string source;
        std::string input;  // standard input
        Env env;
        // true expects silence, status 0 and one key; false expects status 9 and no key.
        bool loads;
    } cases[] = {
        {"file", "file:" + right, "", {}, true},
        {"env",
         "env:CARDSTOW_TEST_PASS",
         "",
         {{"CARDSTOW_TEST_PASS", UserFiles::kPassphrase}},
         true},
        {"stdin", "stdin", std::string(UserFiles::kPassphrase) + "\n", {}, true},
        {"fd 0", "fd:0", std::string(UserFiles::kPassphrase) + "\n", {}, true},
        {"a wrong one from a file", "file:" + wrong, "", {}, false},
        {"a wrong one from the environment",
         "env:CARDSTOW_TEST_PASS",
         "",
         {{"CARDSTOW_TEST_PASS", "not it"}},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A new token for each case, so a key loaded by an earlier one cannot add to the count.
        SoftHsmToken token;
        // The user PIN is an argument, which leaves standard input to the pass phrase in the
        // "stdin" and "fd 0" cases.
        ToolResult r = run_tool(
            {"-key", files.encrypted_key, "-label", "me", "-userpin", "1234", "-passin", c.source},
            c.input, c.env);
        EXPECT_EQ(r.err.find(UserFiles::kPassphrase), std::string::npos) << r.err;
        if (c.loads) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(keys_on(token), 1);
        } else {
            EXPECT_EQ(r.status, 9);
            EXPECT_EQ(r.out, "PEM_read_privateKey failed\n");
            // rfind from position 0 tests for a prefix: the error must begin by naming the key
            // file, and what follows it is left open.
            EXPECT_EQ(r.err.rfind("user key file=" + files.encrypted_key + "\n", 0), 0u) << r.err;
            EXPECT_EQ(keys_on(token), 0);
        }
    }
}

// Nothing reaches the card when the pass phrase cannot be had: not even the user PIN's login.
TEST_F(Passin, ASourceThatCannotGiveItStopsBeforeTheCard) {
    // One fake serves all the cases, so its record must still be empty after each of them.
    FakeModule fake;
    const std::string missing = files.dir.file("missing");
    const struct {
        const char *label;
        std::vector<std::string> args;
        // 9 when the source is accepted but yields nothing, 1 when the arguments themselves are
        // refused, which also prints the usage text.
        int status;
        std::string err;
    } cases[] = {
        {"a file that is not there",
         {"-key", files.encrypted_key, "-passin", "file:" + missing},
         9,
         "cannot read the pass phrase of " + files.encrypted_key + ": file:" + missing +
             ": No such file or directory\n"},
        {"standard input at its end",
         {"-key", files.encrypted_key, "-passin", "stdin"},
         9,
         "cannot read the pass phrase of " + files.encrypted_key + ": stdin: nothing to read\n"},
        {"no source",
         {"-key", files.encrypted_key, "-passin", "pass:x"},
         1,
         "-passin pass: would show the secret to everyone who lists processes; use file:PATH, "
         "fd:N, env:VAR or stdin\n" +
             usage_text(tool_path())},
        // It gives no PIN: one taken from it would spend a try of the card.
        {"without -key",
         {"-init", "-passin", "file:" + right},
         1,
         "-passin gives the pass phrase of the -key file, and there is no -key\n" +
             usage_text(tool_path())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ToolResult r = run_tool(c.args, "", fake.env(""));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Stricter than looking for writes: a single call of any kind, even one that only reads,
        // fails the case.
        EXPECT_EQ(fake.calls(), std::vector<std::string>{});
    }
}

TEST_F(Passin, WithoutATerminalOrPassinTheUserIsToldHow) {
    SoftHsmToken token;
    ToolResult r = run_tool({"-key", files.encrypted_key, "-label", "me", "-userpin", "1234"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "PEM_read_privateKey failed\n");
    const std::string hint = "no terminal to ask for the pass phrase of " + files.encrypted_key +
                             "; give it with -passin\n";
    // Has to stop the test here: with a shorter error text the subtraction below would wrap around
    // and substr would throw.
    ASSERT_GE(r.err.size(), hint.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << r.err;
    // A pass phrase on standard input is still read as before.
    ToolResult piped = run_tool({"-key", files.encrypted_key, "-label", "me", "-userpin", "1234"},
                                std::string(UserFiles::kPassphrase) + "\n");
    // The same token serves both runs, and the arguments are the same too; only the piped line
    // turns status 9 into 0.
    EXPECT_EQ(piped.status, 0) << piped.err;
}

}  // namespace
}  // namespace cardstow_test
