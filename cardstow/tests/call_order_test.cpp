// The order of cardstow's calls into the module and the token label it builds, read from the
// fake module's record of a tool run.
#include <gtest/gtest.h>

#include "cardstow_support.h"

namespace cardstow_test {
namespace {

using Names = std::vector<std::string>;

// Finding the card slot. -info and -init each do this for themselves, so a run with both has the
// pair twice, while loading after -init keeps the slot already found.
const Names kSelect = {"C_Initialize", "C_GetSlotList"};
// The session that tries the old SO PIN before C_InitToken erases the token: a wrong PIN is found
// out while the old contents are still there.
const Names kCheckOldSoPin = {"C_OpenSession", "C_Login"};
const Names kEndCheck = {"C_Logout", "C_CloseSession"};
// C_InitPIN needs a session with the SO logged in, and the session that checked the old PIN is
// closed by now, so a second login follows C_InitToken.
const Names kSoLoginAndUserPin = {"C_OpenSession", "C_Login", "C_InitPIN", "C_Logout",
                                  "C_CloseSession"};
// C_SetPIN changes the PIN of whoever is logged in, so it stands between the SO's login and
// logout. C_InitToken was given the old SO PIN, which is why a new one needs this extra call.
const Names kSoLoginNewSoPinAndUserPin = {"C_OpenSession", "C_Login",  "C_SetPIN",
                                          "C_InitPIN",     "C_Logout", "C_CloseSession"};
const Names kLoadSession = {"C_OpenSession", "C_Login"};

// Lays the parts end to end in the order given. The first entry is C_GetFunctionList, the call
// that fetches a PKCS#11 module's function table, so join({}) means a run that loaded the module
// and did nothing more with it.
Names join(std::initializer_list<Names> parts) {
    Names out{"C_GetFunctionList"};
    for (const Names &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Compares the whole list of names in order, so an extra, missing or swapped call fails a case.
// The first case adds up to 1 + 2 + 1 + 2 + 2 + 1 + 6 = 15 calls. In the loading cases -data and
// -cert make one C_CreateObject each and -key makes two, so -cert with -key gives three.
TEST(CallOrder, TheCheckingSessionIsClosedBeforeTheTokenIsInitialised) {
    static const struct {
        const char *label;
        std::vector<std::string> args;
        Names calls;
    } cases[] = {
        {"a new SO PIN is set in the SO session after C_InitToken",
         {"-init", "-oldsopin", "5678", "-sopin", "2468", "-userpin", "1357"},
         join({kSelect,
               {"C_GetTokenInfo"},
               kCheckOldSoPin,
               kEndCheck,
               {"C_InitToken"},
               kSoLoginNewSoPinAndUserPin})},
        {"the same SO PIN again needs no C_SetPIN",
         {"-init", "-oldsopin", "5678", "-sopin", "5678", "-userpin", "1357"},
         join({kSelect,
               {"C_GetTokenInfo"},
               kCheckOldSoPin,
               kEndCheck,
               {"C_InitToken"},
               kSoLoginAndUserPin})},
        {"-info with -init selects the slot twice",
         {"-info", "-init", "-oldsopin", "5678", "-sopin", "5678", "-userpin", "1357"},
         join({kSelect,
               {"C_GetTokenInfo"},
               kSelect,
               {"C_GetTokenInfo"},
               kCheckOldSoPin,
               kEndCheck,
               {"C_InitToken"},
               kSoLoginAndUserPin})},
        {"loading after -init stays on the slot found, without selecting again",
         {"-init", "-oldsopin", "5678", "-sopin", "5678", "-userpin", "1357", "-data", "note",
          "-cert", "{cert}"},
         join({kSelect,
               {"C_GetTokenInfo"},
               kCheckOldSoPin,
               kEndCheck,
               {"C_InitToken"},
               kSoLoginAndUserPin,
               kLoadSession,
               {"C_CreateObject", "C_CreateObject"},
               {"C_Logout", "C_CloseSession"}})},
        {"loading alone selects the first slot",
         {"-cert", "{cert}", "-key", "{key}", "-userpin", "1234"},
         join({kSelect,
               kLoadSession,
               {"C_CreateObject", "C_CreateObject", "C_CreateObject"},
               {"C_Logout", "C_CloseSession"}})},
        {"-data without -cert and -key stores nothing",
         {"-data", "note", "-userpin", "1234"},
         join({})},
    };
    UserFiles files;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FakeModule fake;
        std::vector<std::string> args;
        for (std::string a : c.args) {
            // An argument is replaced when the whole of it is the placeholder. The loop works on a
            // copy, so the static table keeps its {cert} and {key}.
            if (a == "{cert}") a = files.cert;
            if (a == "{key}") a = files.key;
            args.push_back(a);
        }
        ToolResult r = run_tool(args, "", fake.env(""));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fake.call_names(), c.calls);
        // A conforming token refuses C_InitToken with a session open; the fake does too.
        for (const std::string &line : fake.calls()) {
            if (line.rfind("C_InitToken", 0) == 0) {
                EXPECT_NE(line.find(" rv=0x0"), std::string::npos) << line;
            }
        }
    }
}

// The record shows PIN lengths, so the three PINs have different ones: 4 for the old SO PIN, 8 for
// the new one and 5 for the user's. A mix-up of two of them shows in the length.
TEST(CallOrder, TheLoginsUseThePinsGiven) {
    FakeModule fake;
    ToolResult r = run_tool(
        {"-init", "-oldsopin", "5678", "-sopin", "24682468", "-userpin", "13579", "-data", "note"},
        "", fake.env(""));
    // -data alone loads nothing, so the user PIN is used only by C_InitPIN.
    ASSERT_EQ(r.status, 0) << r.err;
    // Each call that takes a PIN, with the user type and the PIN length it was given.
    Names seen;
    for (const std::string &line : fake.calls()) {
        if (line.find("_len=") == std::string::npos) continue;
        // Cuts a line down to the call's name, its user= word and its length words. A line that
        // begins with C_InitToken slot=0x5 pin_len=4 becomes C_InitToken pin_len=4, and a C_SetPIN
        // line keeps both old_len and new_len.
        std::istringstream words(line);
        std::string word, kept;
        words >> kept;
        while (words >> word)
            if (word.rfind("user=", 0) == 0 || word.find("_len=") != std::string::npos)
                kept += " " + word;
        seen.push_back(kept);
    }
    // The token is initialised with its current SO PIN, and the new one set after that.
    EXPECT_EQ(seen, (Names{"C_Login user=0x0 pin_len=4", "C_InitToken pin_len=4",
                           "C_Login user=0x0 pin_len=4", "C_SetPIN old_len=4 new_len=8",
                           "C_InitPIN pin_len=5"}));
}

// A failed C_InitToken leaves the SO PIN as it was: nothing has changed it before, so the same
// command with the same current SO PIN works on the next try.
TEST(CallOrder, AFailedInitialisationChangesNoPin) {
    static const struct {
        const char *label;
        const char *options;
        int status;
    } cases[] = {
        {"C_InitToken fails", "fail=C_InitToken:0x30", 2},
        {"the retry", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FakeModule fake;
        ToolResult r =
            run_tool({"-init", "-oldsopin", "5678", "-sopin", "2468", "-userpin", "1357"}, "",
                     fake.env(c.options));
        EXPECT_EQ(r.status, c.status) << r.err;
        // Set at the C_InitToken line and read at C_SetPIN, so the loop checks the order of the
        // two as it walks the record.
        bool init_token_seen = false;
        for (const std::string &line : fake.calls()) {
            if (line.rfind("C_InitToken", 0) == 0) {
                init_token_seen = true;
                // The fake accepts only its current SO PIN (5678) here.
                EXPECT_NE(line.find(" pin_len=4"), std::string::npos) << line;
            }
            if (line.rfind("C_SetPIN", 0) == 0) {
                EXPECT_TRUE(init_token_seen) << "C_SetPIN before C_InitToken";
                EXPECT_EQ(c.status, 0) << line;
            }
        }
        // Without this a run that never got to C_InitToken would pass, since the checks in the
        // loop would have nothing to look at.
        EXPECT_TRUE(init_token_seen);
    }
}

// Loading without a PIN in a process without a terminal: the PIN dialog cannot be shown, and no
// login (which would spend one of the card's tries) goes to the card. The session is ended.
TEST(CallOrder, NoPinAndNoTerminalSendsNoLogin) {
    UserFiles files;
    FakeModule fake;
    ToolResult r = run_tool({"-cert", files.cert, "-key", files.key}, "", fake.env(""));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(stable_errors(r.err),
              "error:4080006D:smartcard library:sc_init:C_Login:scutils:N:\n"
              "        PIN dialog could not be shown\n");
    // C_Logout is sent although no C_Login went before it: the session ends here with the same two
    // calls as after a login.
    EXPECT_EQ(fake.call_names(), join({kSelect, {"C_OpenSession", "C_Logout", "C_CloseSession"}}));
}

// One call of a run, picked by its place, fails; the record shows it and what the tool made of
// it. (The way to make each call of a run fail in turn.)
TEST(CallOrder, AnyOneCallCanBeMadeToFail) {
    FakeModule fake;
    // The run without a fault gives the numbering: C_GetFunctionList is call 1, C_Initialize 2,
    // C_GetSlotList 3 and C_GetTokenInfo 4. The vector below counts from 0, so call 3 is calls[2].
    ToolResult clean = run_tool({"-info"}, "", fake.env(""));
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(fake.call_names(), join({kSelect, {"C_GetTokenInfo"}}));
    // Otherwise the four calls of the first run would stand before those of the second.
    fake.clear();
    // The third: C_GetSlotList.
    ToolResult r = run_tool({"-info"}, "", fake.env(varn::testing::fake_p11::fail_call(3, 0x30)));
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(r.err, "Failed to find card\nUnable to get info\n");
    std::vector<std::string> calls = fake.calls();
    // Three and not four: after the failed C_GetSlotList the tool does not go on to
    // C_GetTokenInfo. ASSERT ends the test here, before calls[2] could reach past the end of a
    // shorter list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].rfind("C_GetSlotList ", 0), 0u) << calls[2];
    EXPECT_NE(calls[2].find(" rv=0x30"), std::string::npos) << calls[2];
}

// PKCS#11 takes the label as 32 bytes filled up with blanks, with no closing zero byte. "Jane's
// card" has 11 characters and gets 21 blanks; the long label has 44 and loses the last 12.
TEST(TokenLabel, CutToThirtyTwoAndPaddedWithBlanks) {
    static const struct {
        const char *label;
        std::vector<std::string> card;
        std::string field;  // the 32 bytes given to C_InitToken
    } cases[] = {
        {"without -card", {}, padded("Tolvex", 32)},
        {"a short label", {"-card", "Jane's card"}, padded("Jane's card", 32)},
        {"exactly 32", {"-card", std::string(32, 'x')}, std::string(32, 'x')},
        {"longer than 32",
         {"-card", "0123456789abcdefghijABCDEFGHIJ++cut off here"},
         "0123456789abcdefghijABCDEFGHIJ++"},
        {"the last -card wins", {"-card", "first", "-card", "second"}, padded("second", 32)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FakeModule fake;
        UserFiles files;
        std::vector<std::string> args = {"-init",    "-oldsopin", "5678", "-sopin", "5678",
                                         "-userpin", "1357",      "-log", files.log};
        args.insert(args.end(), c.card.begin(), c.card.end());
        ToolResult r = run_tool(args, "", fake.env(""));
        ASSERT_EQ(r.status, 0) << r.err;
        // The log gets the field at its full 32 characters, so the padding that the fake's record
        // leaves out is checked here. The SO PIN appears as asterisks.
        EXPECT_EQ(varn::testing::read_file(files.log),
                  "Label:" + c.field + " Serial:" + padded("0001", 16) + " SOpin:********\n");
        // The fake shows the label it was given with its trailing blanks taken off.
        std::string trimmed = c.field.substr(0, c.field.find_last_not_of(' ') + 1);
        bool seen = false;
        // Looking for rv= straight after the label makes the match exact at its end: a label that
        // went on past the expected text would not fit.
        for (const std::string &line : fake.calls())
            if (line.rfind("C_InitToken", 0) == 0)
                seen = line.find(" label=" + trimmed + " rv=0x0") != std::string::npos;
        EXPECT_TRUE(seen);
    }
}

// A line in the log does not mean that the token was initialised: here C_InitToken returns 0x6 and
// the tool ends with status 2, yet label and serial number are there.
TEST(Log, TheInitialisationLineIsWrittenEvenWhenC_InitTokenFails) {
    FakeModule fake;
    UserFiles files;
    ToolResult r = run_tool({"-init", "-oldsopin", "5678", "-sopin", "5678", "-userpin", "1357",
                             "-log", files.log, "-card", "Broken"},
                            "", fake.env("fail=C_InitToken:0x6"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(varn::testing::read_file(files.log), "Label:" + padded("Broken", 32) + " Serial:" +
                                                       padded("0001", 16) + " SOpin:********\n");
}

TEST(Log, LinesAreAppendedToWhatTheFileHeld) {
    FakeModule fake;
    UserFiles files;
    // Written before the run, so a log opened for overwriting would lose this line and fail the
    // comparison.
    varn::testing::write_file(files.log, "earlier line\n");
    ToolResult r =
        run_tool({"-cert", files.cert, "-userpin", "1234", "-log", files.log}, "", fake.env(""));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(varn::testing::read_file(files.log), "earlier line\nCERT:" + kUserSubject + "\n");
}

// The old SO PIN and the user PIN are options here, so the input answers the prompts for the new
// SO PIN alone, two lines to an attempt. In the first case 1111 and 2222 differ, then 3333 twice
// is accepted; 256 sevens are one over the limit of 255. In the last case the second attempt finds
// no line left, and the tool gives up with rc 3 instead of asking for ever.
TEST(NewPins, AMismatchIsAskedAgainAndTheEndOfInputStopsTheAsking) {
    static const struct {
        const char *label;
        std::string input;
        int status;
        std::string err;
    } cases[] = {
        {"a mismatch, then a match", "1111\n2222\n3333\n3333\n", 0,
         "New SO PIN:\nVerifying - New SO PIN:\nVerify failure\nPIN read failed\n"
         "New SO PIN:\nVerifying - New SO PIN:\n"},
        {"a PIN longer than 255 characters is asked again",
         std::string(256, '7') + "\n" + std::string(256, '7') + "\n3333\n3333\n", 0,
         "New SO PIN:\nVerifying - New SO PIN:\nPIN read failed\n"
         "New SO PIN:\nVerifying - New SO PIN:\n"},
        {"the input ends", "1111\n2222\n", 2,
         "New SO PIN:\nVerifying - New SO PIN:\nVerify failure\nPIN read failed\n"
         "New SO PIN:\nPIN read failed\n"
         "error:1400006B:UI routines:UI_process:processing error:../crypto/ui/ui_lib.c:N:"
         "while reading strings\nFailed to initialize card rc = 3\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FakeModule fake;
        ToolResult r =
            run_tool({"-init", "-oldsopin", "5678", "-userpin", "1357"}, c.input, fake.env(""));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(stable_errors(r.err), c.err);
        bool initialised = false;
        for (const std::string &line : fake.calls())
            if (line.rfind("C_InitToken slot=0x5 pin_len=4", 0) == 0) initialised = true;
        // Checked both ways: the token is initialised when the asking ends with a PIN, and left
        // alone when it ends without one.
        EXPECT_EQ(initialised, c.status == 0);
    }
}

}  // namespace
}  // namespace cardstow_test
