// A token failing one call of `cardstow -init` with loading, each call of a whole run in turn and
// with each return value the PKCS#11 standard lists for it: the tool ends with the status and the
// message of the step that failed, ends every session it opened, and a failure before the first
// write leaves the token untouched (C_InitToken is the first write).
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>

#include "cardstow_support.h"
#include "fake_pkcs11/return_values.h"

namespace cardstow_test {
namespace {

namespace fake = varn::testing::fake_p11;

// What the run comes to when the call at that place of a whole run fails: the exit status and a
// line of the error stream ("%RV" stands for the return value as the tool prints it).
struct Step {
    const char *call;
    int status;
    const char *err;
};

// The calls of a whole run, in order (the fake module's defaults: SO PIN 5678, one slot).
const Step kSteps[] = {
    {"C_GetFunctionList", 14, "Unable to get PKCS#11 loaded\n"},
    {"C_Initialize", 2, "PKCS#11 return=0x%RV\nFailed to initialize card rc = 1\n"},
    {"C_GetSlotList", 2, "PKCS#11 return=0x%RV\nFailed to initialize card rc = 1\n"},
    {"C_GetTokenInfo", 2, "PKCS#11 return=0x%RV\nFailed to initialize card rc = 2\n"},
    // The current SO PIN, proven by a login in a session of its own.
    {"C_OpenSession", 2, "PKCS#11 return=0x%RV\nFailed to initialize card rc = 4\n"},
    {"C_Login", 2, "PKCS#11 return=0x%RV\nFailed to initialize card rc = 4\n"},
    {"C_Logout", 0, ""},
    // A session the token would not close makes it refuse the initialisation.
    {"C_CloseSession", 2, "C_InitToken Failed:0x000000b6\nFailed to initialize card rc = 7\n"},
    {"C_InitToken", 2, "C_InitToken Failed:0x%RV\nFailed to initialize card rc = 7\n"},
    {"C_OpenSession", 2, "PKCS#11 return=0x%RV\nFailed to initialize card rc = 8\n"},
    {"C_Login", 2, "PKCS#11 return=0x%RV\nFailed to initialize card rc = 8\n"},
    {"C_SetPIN", 2, "C_SetPIN Failed:0x%RV\nFailed to initialize card rc = 8\n"},
    {"C_InitPIN", 2, "C_InitPIN Failed:0x%RV\nFailed to initialize card rc = 9\n"},
    {"C_Logout", 2, "C_Logout C_InitPIN failed:0x%RV\nFailed to initialize card rc = 10\n"},
    {"C_CloseSession", 2,
     "C_CloseSession C_InitPIN failed:0x%RV\nFailed to initialize card rc = 11\n"},
    // The loading session.
    {"C_OpenSession", 3, "PKCS#11 return=0x%RV\n"},
    {"C_Login", 3, "PKCS#11 return=0x%RV\n"},
    {"C_CreateObject", 4, "sc_create_data_obj:C_CreateObject:scutils:N:PKCS#11 return=0x%RV\n"},
    {"C_CreateObject", 7, "sc_create_cert_obj:C_CreateObject:scutils:N:PKCS#11 return=0x%RV\n"},
    {"C_CreateObject", 10,
     "sc_create_rsa_priv_key_obj:C_CreateObject:scutils:N:PKCS#11 return=0x%RV\n"},
    {"C_CreateObject", 10, "sc_create_pub_key_obj:C_CreateObject:scutils:N:PKCS#11 return=0x%RV\n"},
    // sc_final looks at neither result.
    {"C_Logout", 0, ""},
    {"C_CloseSession", 0, ""},
};
constexpr std::size_t kFirstWrite = 9;  // C_InitToken, 1-based

const std::vector<std::string> kWrites = {"C_InitToken", "C_SetPIN", "C_InitPIN", "C_CreateObject",
                                          "C_DestroyObject"};

std::string with_rv(std::string text, unsigned long rv) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%8.8lx", rv);
    for (std::size_t at; (at = text.find("%RV")) != std::string::npos;) text.replace(at, 3, hex);
    return text;
}

// The writes the token answered with success.
std::vector<std::string> done_writes(const std::vector<std::string> &record) {
    std::vector<std::string> out;
    for (const std::string &line : record) {
        std::string name = line.substr(0, line.find(' '));
        if (std::find(kWrites.begin(), kWrites.end(), name) != kWrites.end() &&
            line.find(" rv=0x0") != std::string::npos)
            out.push_back(name);
    }
    return out;
}

TEST(TokenFaults, EachCallOfAnInitialisationWithLoadingFailsInTurn) {
    FakeModule fake;
    UserFiles files;
    const std::vector<std::string> args = {"-init",    "-oldsopin", "5678",  "-sopin",   "24682468",
                                           "-userpin", "1357",      "-cert", files.cert, "-key",
                                           files.key,  "-data",     "hello", "-label",   "me"};
    ToolResult clean = run_tool(args, "", fake.env(""));
    ASSERT_EQ(clean.status, 0) << clean.err;
    std::vector<std::string> names = fake.call_names();
    ASSERT_EQ(names.size(), std::size(kSteps)) << ::testing::PrintToString(names);
    for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], kSteps[i].call) << i;
    const std::vector<std::string> whole = done_writes(fake.calls());

    unsigned long runs = 0;
    for (std::size_t k = 1; k <= names.size(); ++k) {
        const Step &step = kSteps[k - 1];
        std::vector<unsigned long> values = fake::failures_of(step.call);
        for (std::size_t i = 0; i < values.size(); ++i) {
            unsigned long rv = values[i];
            if (!fake::sampled(k, i, rv, 4)) continue;
            SCOPED_TRACE(std::string(step.call) + " (call " + std::to_string(k) + ") answering " +
                         fake::rv_name(rv));
            ++runs;
            fake.clear();
            ToolResult r = run_tool(args, "", fake.env(fake::fail_call(k, rv)));
            std::vector<std::string> record = fake.calls();
            // A module that says it was initialised already has been: no failure.
            bool tolerated =
                step.call == std::string("C_Initialize") && rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
            int status = tolerated ? 0 : step.status;
            EXPECT_EQ(r.status, status) << r.err;
            if (!tolerated && *step.err != '\0')
                EXPECT_NE(stable_errors(r.err).find(with_rv(step.err, rv)), std::string::npos)
                    << stable_errors(r.err);
            EXPECT_EQ(fake::sessions_left_open(record), std::vector<std::string>{})
                << ::testing::PrintToString(record);
            std::vector<std::string> written = done_writes(record);
            if (r.status == 0)
                EXPECT_EQ(written, whole);
            else if (k < kFirstWrite)
                EXPECT_EQ(written, std::vector<std::string>{}) << "the token was changed";
        }
    }
    std::printf("cardstow -init with loading: %zu calls, %lu failures injected\n", names.size(),
                runs);
}

}  // namespace
}  // namespace cardstow_test
