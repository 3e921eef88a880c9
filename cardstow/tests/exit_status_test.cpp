// Every exit status of cardstow, and the initialisation's failure codes, shown by running the
// program: against SoftHSM where a real token can be made to fail that way, against the fake
// module where only a fault injected into one call can.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "cardstow_support.h"
#include "platform/settings.h"

namespace cardstow_test {
namespace {

// How a case provides the PKCS#11 module: no setting at all, a setting that names a file that does
// not exist, a real SoftHSM token, or the fake module with its faults. A case that passes -module
// goes past the setting.
enum class Module { Unset, Unloadable, SoftHsm, Fake };

// One run of the tool and what it must leave behind. The texts may hold placeholders in braces,
// since the paths of the test's files are known only once the test runs.
struct Case {
    const char *label;
    Module module;
    const char *fake_options;
    std::vector<std::string> args;
    // What the tool finds on standard input, such as a typed pass phrase. When this is empty a
    // prompt meets the end of input, as in the rc 3 row.
    const char *input;
    int status;
    std::string out;
    // "{settings}" stands for the settings file's path and is filled in for the Unset and
    // Unloadable cases alone. "{any}" as the whole text means that the messages are not compared;
    // the status and standard output still are.
    std::string err;  // after stable_errors; "{usage}" stands for the usage text
};

// clang-format off
// What the tool prints about the fake module's token before initialising it.
const std::string kFakeInfo =
    "Smart Card Info:\n"
    " Label:       " + padded("fake token", 32) + "\n"
    " Manufacturer:" + padded("Varn tests", 32) + "\n"
    " Model:       " + padded("fake", 16) + "\n"
    " SerialNumber:" + padded("0001", 16) + "\n";

// With the three PINs given, no prompt comes up. The new SO PIN differs from the old one, which
// makes the tool call C_SetPIN; with equal PINs the row that makes C_SetPIN fail would have
// nothing to fail.
const std::vector<std::string> kInitArgs = {"-init", "-oldsopin", "5678", "-sopin", "2468",
                                            "-userpin", "1357"};

// The last line of a failed -init. rc tells the step that failed while the exit status is 2 for
// each of them, so the rows check both numbers. rc 8 covers the second SO login as well as
// C_SetPIN.
std::string init_failed(int rc) {
    return "Failed to initialize card rc = " + std::to_string(rc) + "\n";
}

// A fault is written fail=NAME:VALUE, with @2 for the second call of that name: C_Login:0xa0@2
// lets the check of the old SO PIN pass and fails the login after C_InitToken. The same
// C_CreateObject fault gives status 4 with -data and 7 without, because the data object is stored
// before the certificate. The start-up rows fix the order options, log file, module, with statuses
// 1, 12 and 14. The table must stay below kFakeInfo and kInitArgs, which it copies: globals are
// set up in order of definition.
const Case kCases[] = {
    // ---- start-up ----
    {"no arguments, the module loads", Module::SoftHsm, "", {}, "", 0, "", ""},
    {"no arguments, no module setting", Module::Unset, "", {}, "", 14, "",
     "Unable to get PKCS#11 loaded\n"
     "cardstow: no PKCS#11 module is configured\n"
     "  Name one with -module PATH or as \"PKCS11.DLL\" in {settings}.\n"},
    {"-module names the module, with no setting", Module::Unset, "",
     {"-module", "{fake}", "-info"}, "", 0, padded("fake token", 32) + "\n", ""},
    {"-module comes before the setting", Module::SoftHsm, "", {"-module", "{fake}", "-info"}, "",
     0, padded("fake token", 32) + "\n", ""},
    {"-module names a file that cannot be loaded", Module::Unset, "", {"-module", "{missing}"},
     "", 14, "", "Unable to get PKCS#11 loaded\n"},
    {"-help", Module::Unset, "", {"-help"}, "", 0, "{usage}", ""},
    {"--help, and nothing after it is looked at", Module::Unset, "", {"--help", "-bogus"}, "", 0,
     "{usage}", ""},
    {"-version", Module::Unset, "", {"-version"}, "", 0, "cardstow (Varn) {version}\n", ""},
    {"--version", Module::Unset, "", {"--version"}, "", 0, "cardstow (Varn) {version}\n", ""},
    {"no arguments, the module cannot be loaded", Module::Unloadable, "", {}, "", 14, "",
     "Unable to get PKCS#11 loaded\n"},
    {"-debug is accepted and does nothing", Module::SoftHsm, "", {"-debug"}, "", 0, "", ""},
    {"an option at the end without its value", Module::SoftHsm, "", {"-info", "-cert"}, "", 1, "",
     "{usage}"},
    {"-userpin without its value", Module::SoftHsm, "", {"-userpin"}, "", 1, "", "{usage}"},
    {"an unknown option", Module::SoftHsm, "", {"-info", "stray"}, "", 1, "",
     "unknown option stray\n{usage}"},
    {"options are case-sensitive", Module::SoftHsm, "", {"-INFO"}, "", 1, "",
     "unknown option -INFO\n{usage}"},
    {"a bad option wins over a bad log", Module::Unset, "", {"-log", "{nodir}", "-x"}, "", 1, "",
     "unknown option -x\n{usage}"},
    {"the log file cannot be opened", Module::SoftHsm, "", {"-log", "{nodir}"}, "", 12, "",
     "Unable to open logfile\n  {nodir}: No such file or directory\n"},
    {"the log is opened before the module is loaded", Module::Unset, "", {"-log", "{nodir}"}, "",
     12, "", "Unable to open logfile\n  {nodir}: No such file or directory\n"},

    // ---- -info ----
    {"-info without a card slot", Module::Fake, "slots=0", {"-info"}, "", 13, "",
     "Failed to find card\nUnable to get info\n"},
    {"-info when the token information cannot be read", Module::Fake,
     "fail=C_GetTokenInfo:0xe0", {"-info"}, "", 13, "", "Unable to get info\n"},
    {"-info prints the label", Module::Fake, "", {"-info"}, "", 0, padded("fake token", 32) + "\n",
     ""},

    // ---- -init: status 2 with the failure code ----
    {"rc 1: no card slot", Module::Fake, "slots=0", kInitArgs, "", 2, "",
     "Failed to find card\n"
     "error:4080006C:smartcard library:sc_init:C_OpenSession:scutils:N:\n"
     "       No SmartCard readers found\n" + init_failed(1)},
    {"rc 2: token information", Module::Fake, "fail=C_GetTokenInfo:0xe0", kInitArgs, "", 2, "",
     "Failed to read token label\n"
     "error:4080006D:smartcard library:sc_init:C_Login:scutils:N:While reading Smart Card Info"
     "PKCS#11 return=0x000000e0\n" + init_failed(2)},
    {"rc 3: the current SO PIN cannot be read", Module::Fake, "",
     {"-init", "-sopin", "2468", "-userpin", "1357"}, "", 2, kFakeInfo,
     "Old SO PIN:\nPIN read failed -1\n"
     "error:1400006B:UI routines:UI_process:processing error:../crypto/ui/ui_lib.c:N:"
     "while reading strings\n" + init_failed(3)},
    {"rc 4: the current SO PIN is wrong", Module::Fake, "",
     {"-init", "-oldsopin", "0000", "-sopin", "2468", "-userpin", "1357"}, "", 2, kFakeInfo,
     "Open/login failed\n"
     "error:4080006D:smartcard library:sc_init:C_Login:scutils:N:PKCS#11 return=0x000000a0\n" +
         init_failed(4)},
    {"rc 7: C_InitToken", Module::Fake, "fail=C_InitToken:0x5", kInitArgs, "", 2,
     kFakeInfo + "Initalizing Token...\n", "C_InitToken Failed:0x00000005\n" + init_failed(7)},
    {"rc 8: SO login after the initialisation", Module::Fake, "fail=C_Login:0xa0@2", kInitArgs,
     "", 2,
     kFakeInfo + "Initalizing Token...\n",
     "error:4080006D:smartcard library:sc_init:C_Login:scutils:N:PKCS#11 return=0x000000a0\n" +
         init_failed(8)},
    {"rc 8: the new SO PIN cannot be set after the initialisation", Module::Fake,
     "fail=C_SetPIN:0xa1", kInitArgs, "", 2, kFakeInfo + "Initalizing Token...\n",
     "C_SetPIN Failed:0x000000a1\n" + init_failed(8)},
    {"rc 9: C_InitPIN", Module::Fake, "fail=C_InitPIN:0xa1", kInitArgs, "", 2,
     kFakeInfo + "Initalizing Token...\nReseting User PIN...\n",
     "C_InitPIN Failed:0x000000a1\n" + init_failed(9)},
    // The first C_Logout and C_CloseSession end the session that checked the old SO PIN.
    {"rc 10: C_Logout after C_InitPIN", Module::Fake, "fail=C_Logout:0x5@2", kInitArgs, "", 2,
     kFakeInfo + "Initalizing Token...\nReseting User PIN...\n",
     "C_Logout C_InitPIN failed:0x00000005\n" + init_failed(10)},
    {"rc 11: C_CloseSession after C_InitPIN", Module::Fake, "fail=C_CloseSession:0x5@2",
     kInitArgs, "", 2, kFakeInfo + "Initalizing Token...\nReseting User PIN...\n",
     "C_CloseSession C_InitPIN failed:0x00000005\n" + init_failed(11)},
    {"-init succeeds", Module::Fake, "", kInitArgs, "", 0,
     kFakeInfo + "Initalizing Token...\nReseting User PIN...\n", ""},

    // ---- loading ----
    {"3: the user PIN is wrong", Module::SoftHsm, "", {"-cert", "{cert}", "-userpin", "0000"}, "",
     3, "", "error:4080006D:smartcard library:sc_init:C_Login:scutils:N:PKCS#11 return=0x000000a0\n"},
    {"3: no user PIN and no terminal to ask for it", Module::Fake, "", {"-cert", "{cert}"}, "", 3,
     "", "error:4080006D:smartcard library:sc_init:C_Login:scutils:N:\n"
     "        PIN dialog could not be shown\n"},
    {"4: the data object is refused", Module::Fake, "fail=C_CreateObject:0x13",
     {"-data", "note", "-cert", "{cert}", "-userpin", "1234"}, "", 4, "",
     "error:4080006E:smartcard library:sc_create_data_obj:C_CreateObject:scutils:N:"
     "PKCS#11 return=0x00000013\n"},
    {"5: the certificate file cannot be opened", Module::SoftHsm, "",
     {"-cert", "{missing}", "-userpin", "1234"}, "", 5, "", " failed to open {missing}\n  No such file or directory\n"},
    {"6: the certificate file holds no certificate", Module::SoftHsm, "",
     {"-cert", "{key}", "-userpin", "1234"}, "", 6, "",
     "error:0480006C:PEM routines:get_name:no start line:../crypto/pem/pem_lib.c:N:"
     "Expecting: CERTIFICATE\n"},
    {"7: the certificate object is refused", Module::Fake, "fail=C_CreateObject:0x13",
     {"-cert", "{cert}", "-userpin", "1234"}, "", 7, "",
     "error:4080006E:smartcard library:sc_create_cert_obj:C_CreateObject:scutils:N:"
     "PKCS#11 return=0x00000013\n"},
    {"8: the key file cannot be opened", Module::SoftHsm, "",
     {"-key", "{missing}", "-userpin", "1234"}, "", 8, "", "failed to open {missing}\n  No such file or directory\n"},
    {"9: the key file holds no PEM key", Module::SoftHsm, "",
     {"-key", "{cert}", "-userpin", "1234"}, "", 9, "PEM_read_privateKey failed\n",
     "user key file={cert}\n"
     "error:1E08010C:DECODER routines:OSSL_DECODER_from_bio:unsupported:"
     "../crypto/encode_decode/decoder_lib.c:N:No supported data to decode. Input type: PEM\n"},
    {"9: the pass phrase of an encrypted key is wrong", Module::SoftHsm, "",
     {"-key", "{encrypted}", "-userpin", "1234"}, "a wrong pass phrase\n", 9,
     "PEM_read_privateKey failed\n", "{any}"},
    {"10: the key is no RSA key", Module::SoftHsm, "", {"-key", "{dsa}", "-userpin", "1234"}, "",
     10, "", "error:4080006F:smartcard library:sc_create_priv_key_obj:Unsupported feature:scutils:N:\n"},
    {"0: the encrypted key with its pass phrase typed", Module::SoftHsm, "",
     {"-key", "{encrypted}", "-userpin", "1234"}, "card pass phrase\n", 0, "",
     "Enter PEM pass phrase:\n"},
    {"0: data, certificate and key loaded", Module::SoftHsm, "",
     {"-data", "note", "-cert", "{cert}", "-key", "{key}", "-label", "me", "-userpin", "1234"},
     "", 0, "", ""},
};
// clang-format on

std::string expand(const std::string &text, const UserFiles &files) {
    // Adds names of this test to those UserFiles knows. The folder in {nodir} is not created, so a
    // log there cannot be opened. UserFiles::expand searches from the start again after each
    // replacement, so a value that held its own placeholder would keep it going for ever.
    // {settings} is left in the text, because its path depends on the case.
    return files.expand(text, {
                                  {"{nodir}", files.dir.file("no-such-folder/cardstow.log")},
                                  {"{usage}", usage_text(tool_path())},
                                  {"{fake}", varn::testing::fake_p11::module_path()},
                                  {"{version}", VARN_VERSION},
                              });
}

// Each row runs the tool as a new process and compares status, standard output and messages as
// whole texts, so a line too many fails a row just as a wrong status does.
TEST(ExitStatus, EveryStatusOfTheTool) {
    // This stands before the loop, so without SoftHSM the rows that need only the fake are skipped
    // as well.
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    UserFiles files;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        // Declared outside the switch so that what a case sets up lasts until the tool has run,
        // and is gone before the next row. Each case fills one of the three.
        std::unique_ptr<SoftHsmToken> token;
        std::unique_ptr<FakeModule> fake;
        std::unique_ptr<ConfigHome> home;
        std::map<std::string, std::string> env;
        switch (c.module) {
            case Module::Unset:
                home = std::make_unique<ConfigHome>();
                break;
            case Module::Unloadable:
                home = std::make_unique<ConfigHome>();
                // The setting is found but names a file that is not there, so the loading itself
                // fails.
                home->set("PKCS11.DLL", files.missing);
                break;
            case Module::SoftHsm:
                token = std::make_unique<SoftHsmToken>();
                break;
            case Module::Fake:
                fake = std::make_unique<FakeModule>();
                env = fake->env(c.fake_options);
                break;
        }
        std::vector<std::string> args;
        for (const std::string &a : c.args) args.push_back(expand(a, files));
        ToolResult r = run_tool(args, c.input, env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, expand(c.out, files));
        std::string want = expand(c.err, files);
        // home is set for the Unset and Unloadable cases. The 10 below is the length of
        // "{settings}" with its braces.
        if (home)
            for (std::size_t at; (at = want.find("{settings}")) != std::string::npos;)
                want.replace(at, 10, home->key_file());
        if (c.err != "{any}") {
            EXPECT_EQ(stable_errors(r.err), want);
        }
    }
}

// Output that cannot be written is never success: a full standard output is said after the
// work, and a closed one stops the tool before it loads the module.
TEST(ExitStatus, OutputThatCannotBeWritten) {
    // One fake serves both cases and its record is not emptied between them, so the closed output
    // has to come first: calls left by the other case would fail its module_used check.
    FakeModule fake;
    std::string env;
    // Builds NAME='value' words for the env command. The quotes keep a value with blanks together;
    // a value must not hold a single quote itself.
    for (const auto &[k, v] : fake.env("")) env += k + "='" + v + "' ";
    // /dev/full can be opened, but a write to it fails with ENOSPC, so that case comes to light
    // when the tool writes its text, after the module was used. A closed output can be noticed at
    // the start.
    const struct {
        const char *label;
        const char *redirect;
        std::string err;
        bool module_used;
    } cases[] = {
        {"a closed output", ">&-", "Standard output is closed\n", false},
        {"a full output", ">/dev/full",
         "Unable to write to standard output: No space left on device\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The redirection belongs to the tool alone. The echo still writes to the output that the
        // test reads, which is how the status comes back even when the tool's own output is
        // closed.
        varn::testing::CommandResult r =
            varn::testing::run_command("{ env " + env + "'" + tool_path() + "' -info " +
                                       c.redirect + "; echo \"status $?\"; }");
        EXPECT_EQ(r.out, c.err + "status 15\n");
        EXPECT_EQ(!fake.calls().empty(), c.module_used);
    }
}

}  // namespace
}  // namespace cardstow_test

namespace cardstow_test {
namespace {

// A settings file someone else could write names no module: cardstow loads nothing and says
// which file it did not use.
TEST(ExitStatus, SettingsSomeoneElseCouldWriteLoadNoModule) {
    // 0660 lets the group write and 0606 lets others write; either one is enough for the file to
    // be refused.
    static const struct {
        const char *label;
        mode_t mode;
    } cases[] = {{"writable by its group", 0660}, {"writable by others", 0606}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FakeModule fake;
        std::string settings = varn::settings::key_file(varn::settings::kVarnKey);
        // chmod sets the mode exactly, whatever the umask, so the message below can be compared
        // with c.mode. If it failed, the rest of the test would say nothing.
        ASSERT_EQ(chmod(settings.c_str(), c.mode), 0);
        ToolResult r = run_tool({"-info"}, "", fake.env(""));
        EXPECT_EQ(r.status, 14);
        EXPECT_EQ(r.out, "");
        char mode[8];
        // Four octal digits such as 0660 and the closing zero byte take 5 of the 8 bytes. The cast
        // gives %o the unsigned int it expects, whatever type mode_t is.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(r.err, "Unable to get PKCS#11 loaded\n  the settings file " + settings +
                             " is not used: " + settings +
                             " may be written by its group or others (mode " + mode + ")\n");
        // An empty record means that the module was not even asked for its function table, which
        // is the first call of a normal run.
        EXPECT_EQ(fake.calls(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace cardstow_test
