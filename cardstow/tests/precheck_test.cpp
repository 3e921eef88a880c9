// Nothing is written to a token for a run that would fail later on: every check cardstow can
// make (the PINs and their lengths, the current SO PIN, the files, the key against the
// certificate, the log) comes before the first call that changes the token. Shown with the fake
// module's record of the calls it was sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "cardstow_support.h"

namespace cardstow_test {
namespace {

// The calls that change a token.
const std::vector<std::string> kWrites = {"C_InitToken", "C_SetPIN", "C_InitPIN", "C_CreateObject",
                                          "C_DestroyObject"};

std::vector<std::string> writes_in(const std::vector<std::string> &names) {
    std::vector<std::string> out;
    for (const std::string &n : names)
        if (std::find(kWrites.begin(), kWrites.end(), n) != kWrites.end()) out.push_back(n);
    return out;
}

// The log is a regular file that cannot grow: its next write fails.
void log_cannot_grow() {
    struct rlimit limit = {512, 512};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
}

struct Case {
    const char *label;
    std::vector<std::string> args;
    std::string input;  // typed PINs (standard input: there is no terminal)
    int status;
    std::string err;  // a text the error stream must hold
    const char *fake_options = "";
    std::function<void()> in_child = {};
};

const std::vector<std::string> kInit = {"-init", "-oldsopin", "5678", "-sopin", "24682468"};

std::vector<std::string> with(std::vector<std::string> base,
                              std::initializer_list<std::string> more) {
    base.insert(base.end(), more);
    return base;
}

TEST(PreChecks, NothingIsWrittenForARunThatWouldFail) {
    UserFiles files;
    const std::string full_log = files.dir.write("full.log", std::string(512, 'x'));
    const Case cases[] = {
        // The PINs, against the token's 4 to 255 characters.
        {"a 1-digit new user PIN", with(kInit, {"-userpin", "1"}), "", 2,
         "The new user PIN must have 4 to 255 characters\nFailed to initialize card rc = 6\n"},
        {"a 300-digit new user PIN", with(kInit, {"-userpin", std::string(300, '7')}), "", 2,
         "The new user PIN must have 4 to 255 characters\nFailed to initialize card rc = 6\n"},
        {"a new SO PIN shorter than the token takes",
         {"-init", "-oldsopin", "5678", "-sopin", "123456", "-userpin", "1357"},
         "",
         2,
         "The new SO PIN must have 8 to 16 characters\nFailed to initialize card rc = 5\n",
         "min_pin=8,max_pin=16"},
        {"a typed new user PIN too short, then the end of input", kInit, "12\n12\n", 2,
         "The new user PIN must have 4 to 255 characters\nPIN read failed\n"
         "New User PIN:\nPIN read failed\n"},
        {"the end of input at the new user PIN", kInit, "", 2, "New User PIN:\nPIN read failed\n"},
        {"the end of input at the confirmation of the new user PIN", kInit, "1357\n", 2,
         "Verifying - New User PIN:\nPIN read failed\n"},
        {"a wrong current SO PIN",
         {"-init", "-oldsopin", "0000", "-sopin", "24682468", "-userpin", "1357"},
         "",
         2,
         "Open/login failed\n"},
        // The files the loading would write.
        {"a certificate file that is missing",
         with(kInit, {"-userpin", "1357", "-cert", "{missing}"}), "", 5,
         " failed to open {missing}\n  No such file or directory\n"},
        {"a certificate file without a certificate",
         with(kInit, {"-userpin", "1357", "-cert", "{key}"}), "", 6, "Expecting: CERTIFICATE"},
        {"a key file that is missing", with(kInit, {"-userpin", "1357", "-key", "{missing}"}), "",
         8, "failed to open {missing}\n  No such file or directory\n"},
        {"a key file without a key", with(kInit, {"-userpin", "1357", "-key", "{cert}"}), "", 9,
         "user key file={cert}\n"},
        {"an encrypted key and no terminal to ask for its pass phrase",
         with(kInit, {"-userpin", "1357", "-key", "{encrypted}"}), "", 9,
         "user key file={encrypted}\n"},
        {"a key that is not RSA", with(kInit, {"-userpin", "1357", "-key", "{dsa}"}), "", 10,
         "sc_create_priv_key_obj:Unsupported feature"},
        {"a key that does not match the certificate",
         with(kInit, {"-userpin", "1357", "-cert", "{cert}", "-key", "{other}", "-data", "note"}),
         "", 9, "The key in {other} does not match the certificate in {cert}\n"},
        {"loading alone: a key that does not match the certificate",
         {"-userpin", "1234", "-cert", "{cert}", "-key", "{other}", "-data", "note"},
         "",
         9,
         "key values mismatch"},
        {"loading alone: a key that is not RSA",
         {"-userpin", "1234", "-cert", "{cert}", "-key", "{dsa}", "-data", "note"},
         "",
         10,
         "Unsupported feature"},
        // The log line that comes first cannot be written.
        {"the log cannot be written",
         with(kInit, {"-userpin", "1357", "-log", "{full}", "-cert", "{cert}"}), "", 12,
         "Unable to write logfile\n  {full}: File too large\n", "", log_cannot_grow},
        {"loading alone: the log cannot be written",
         {"-userpin", "1234", "-log", "{full}", "-cert", "{cert}", "-data", "note"},
         "",
         12,
         "Unable to write logfile\n  {full}: File too large\n",
         "",
         log_cannot_grow},
    };
    auto expand = [&](const std::string &text) {
        return files.expand(text, {{"{full}", full_log}});
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        FakeModule fake;
        std::vector<std::string> args;
        for (const std::string &a : c.args) args.push_back(expand(a));
        ToolResult r = run_tool(args, c.input, fake.env(c.fake_options), c.in_child);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(stable_errors(r.err).find(expand(c.err)), std::string::npos) << r.err;
        EXPECT_EQ(writes_in(fake.call_names()), std::vector<std::string>{});
    }
}

// The same runs with what they lacked put right do write: the checks above refuse only what
// would fail.
TEST(PreChecks, ARunThatPassesTheChecksWrites) {
    UserFiles files;
    const struct {
        const char *label;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> writes;
    } cases[] = {
        {"typed PINs, the first user PIN too short",
         kInit,
         "12\n12\n1357\n1357\n",
         {"C_InitToken", "C_SetPIN", "C_InitPIN"}},
        {"a new user PIN of the greatest length the token takes",
         with(kInit, {"-userpin", std::string(255, '7')}),
         "",
         {"C_InitToken", "C_SetPIN", "C_InitPIN"}},
        {"a matching certificate and key after the initialisation",
         with(kInit, {"-userpin", "1357", "-cert", files.cert, "-key", files.key, "-data", "n"}),
         "",
         {"C_InitToken", "C_SetPIN", "C_InitPIN", "C_CreateObject", "C_CreateObject",
          "C_CreateObject", "C_CreateObject"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FakeModule fake;
        ToolResult r = run_tool(c.args, c.input, fake.env(""));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(writes_in(fake.call_names()), c.writes);
    }
}

}  // namespace
}  // namespace cardstow_test
