// Loading the module named by the settings store, the return-code text, choosing the slot,
// token information, login and closing, on the fake module (faults) and on SoftHSM (real token).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <cstring>
#include <string>
#include <thread>

#include "softhsm/card_test.h"

using namespace varn;
using namespace varn::sctest;
using varn::testing::ConfigHome;
using varn::testing::SoftHsmToken;
namespace fake = varn::testing::fake_p11;

namespace {

// A text handed to one thread stays its own while another thread formats: each thread has its
// buffer. The two take turns at a barrier, so the order is the same on every run.
TEST(ScErrCode, EachThreadKeepsItsOwnText) {
    // The barrier is passed twice. Before the first pass one thread formats 0x11, between the
    // passes the other formats 0x22, and after the second pass the first thread reads its text
    // again. With a single buffer for both threads it would now find 0x22.
    std::barrier turn(2);
    // Written by the first thread and read only after both joins, so it needs no lock.
    std::string kept_by_first;
    std::thread first([&] {
        char *text = sc_ERR_code(0x11);
        turn.arrive_and_wait();  // the second thread formats now
        turn.arrive_and_wait();
        // Copied while the thread still runs, because its buffer need not outlive it.
        kept_by_first = text;
    });
    std::thread second([&] {
        turn.arrive_and_wait();
        EXPECT_STREQ(sc_ERR_code(0x22), "PKCS#11 return=0x00000022");
        turn.arrive_and_wait();
    });
    first.join();
    second.join();
    EXPECT_EQ(kept_by_first, "PKCS#11 return=0x00000011");
}

// The number is padded with zeros to at least eight digits but never cut: 0xa0 becomes 000000a0,
// while 0x80000000ab keeps all its ten digits.
TEST(ScErrCode, FormatsEightLowerCaseDigitsInOneSharedBuffer) {
    static const struct {
        unsigned long rv;
        const char *text;
    } cases[] = {
        {0x0, "PKCS#11 return=0x00000000"},
        {0xa0, "PKCS#11 return=0x000000a0"},
        {0x191, "PKCS#11 return=0x00000191"},
        {0xdeadbeef, "PKCS#11 return=0xdeadbeef"},
        {0x80000000abUL, "PKCS#11 return=0x80000000ab"},
    };
    // Remembers where the buffer is. Every later call on this thread must return the same address,
    // so a caller that wants to keep a text has to copy it before the next call.
    char *first = sc_ERR_code(0);
    for (const auto &t : cases) {
        SCOPED_TRACE(t.text);
        char *text = sc_ERR_code(t.rv);
        EXPECT_STREQ(text, t.text);
        EXPECT_EQ(text, first);
    }
}

// The module cannot be had: each case leaves exactly its one record, and sc_init_one says 106.
TEST(ModuleLoading, FailuresLeaveTheirRecord) {
    // The cases follow the order of the steps: finding the setting, loading the file, looking up
    // C_GetFunctionList, calling it, initialising, and listing the slots. A failure at one step
    // must stop the rest, which is why a single record is expected.
    static const struct {
        const char *label;
        // An empty string is a third special value: it stands for the path of the fake module that
        // without_list selects.
        const char *setting;  // nullptr: no value; "-": no key at all
        bool without_list;
        const char *options;
        // The record names sc_init even for steps taken by sc_init_one. Only failures around
        // C_GetFunctionList carry the name sc_get_function_list.
        const char *func;
        int reason;
        std::string data;
    } cases[] = {
        {"no key", "-", false, "", "sc_init", SCERR_R_NO_PKCS11_DLL, "Name of DLL=NONE"},
        {"no value", nullptr, false, "", "sc_init", SCERR_R_NO_PKCS11_DLL, "Name of DLL=NONE"},
        {"missing file", "/nonexistent/libcard.so", false, "", "sc_init", SCERR_R_NO_PKCS11_DLL,
         "Name of DLL=/nonexistent/libcard.so"},
        {"no C_GetFunctionList", "", true, "", "sc_get_function_list", SCERR_R_NO_PKCS11_DLL,
         "Cant find C_GetFunctionList"},
        {"C_GetFunctionList fails", "", false, "fail=C_GetFunctionList:0x6", "sc_get_function_list",
         SCERR_R_UNSUPPORTED, rv_text(0x6)},
        {"C_GetFunctionList answers OK without a list", "", false, "no_list",
         "sc_get_function_list", SCERR_R_UNSUPPORTED, rv_text(0x0)},
        {"C_Initialize fails", "", false, "fail=C_Initialize:0x5", "sc_init", SCERR_R_INITIALIZE,
         rv_text(0x5)},
        {"C_GetSlotList fails", "", false, "fail=C_GetSlotList:0x30", "sc_init",
         SCERR_R_GETSLOTLIST, rv_text(0x30)},
        {"more than 20 slots", "", false, "slots=21", "sc_init", SCERR_R_GETSLOTLIST,
         rv_text(0x150)},
        {"no slots", "", false, "slots=0", "sc_init", SCERR_R_OPENSESSION,
         "\n       No SmartCard readers found"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ("", in_card_process([&] {
                      ConfigHome home;
                      std::string module =
                          t.without_list ? fake::module_without_list_path() : fake::module_path();
                      // With no value the settings key is still created, by storing an unrelated
                      // name in it. With "-" nothing is stored, so the key itself is absent. Both
                      // must end in the same record.
                      if (t.setting == nullptr)
                          home.set("OTHER", "x");
                      else if (std::strcmp(t.setting, "-") != 0)
                          home.set("PKCS11.DLL", *t.setting ? t.setting : module.c_str());
                      // Faults are set only where the full fake module is the one to be loaded.
                      // The other cases fail before its functions could matter.
                      if (!t.without_list && t.setting != nullptr && *t.setting == '\0')
                          fake::configure(t.options);
                      // A value that no case produces, so the last check can tell that a failed
                      // call leaves the caller's slot as it was.
                      CK_SLOT_ID slot = 12345;
                      // The result is coarser than the recorded reason. Slot-list and no-reader
                      // failures return their own codes, and everything earlier, such as a missing
                      // file or a refused C_GetFunctionList, comes back as SCERR_R_INITIALIZE.
                      // With slots=21 the module answers 0x150, buffer too small, and the result
                      // is SCERR_R_GETSLOTLIST.
                      int want = t.reason == SCERR_R_GETSLOTLIST   ? SCERR_R_GETSLOTLIST
                                 : t.reason == SCERR_R_OPENSESSION ? SCERR_R_OPENSESSION
                                                                   : SCERR_R_INITIALIZE;
                      EXPECT_EQ(sc_init_one(&slot), want);
                      EXPECT_EQ(records(), records({sc_record(t.func, t.reason, t.data)}));
                      EXPECT_EQ(slot, 12345UL);
                  }));
    }
}

// The module named by a settings file someone else could write would run their code here: it is
// not loaded, and the record says why after the name tried. So is a name too long to read.
TEST(ModuleLoading, SettingsThatCannotBeUsedLoadNoModule) {
    // The first two cases differ from a usable setting only in one permission, and the third only
    // in its length, so each refusal can be put down to one cause.
    static const struct {
        const char *label;
        mode_t file_mode, folder_mode;
        bool long_name;
        const char *why;  // {F}: the settings file, {D}: its folder
    } cases[] = {
        {"the file writable by others", 0606, 0700, false,
         "the settings file {F} is not used: {F} may be written by its group or others "
         "(mode 0606)"},
        {"its folder writable by its group", 0600, 0770, false,
         "the settings file {F} is not used: {D} may be written by its group or others "
         "(mode 0770)"},
        {"a name of 512 characters", 0600, 0700, true,
         "the settings value \"PKCS11.DLL\" in {F} is longer than 511 bytes"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ(
            "", in_card_process([&] {
                ConfigHome home;
                std::string module = fake::module_path();
                // The long name is the real path with slashes in front, up to exactly 512
                // characters: a path of 40 characters gets 472 of them. Repeated leading slashes
                // still lead to the same file, so the module would load if the name were accepted,
                // and only its length can be the reason for the refusal.
                home.set("PKCS11.DLL",
                         t.long_name ? std::string(512 - module.size(), '/') + module : module);
                // The folder is the part of the path before the last slash. The modes are changed
                // only after the setting has been written, so writing it is not affected by them.
                std::string file = home.key_file();
                std::string folder = file.substr(0, file.rfind('/'));
                chmod(file.c_str(), t.file_mode);
                chmod(folder.c_str(), t.folder_mode);
                std::string why = t.why;
                // Fills in the real paths, replacing every occurrence of a mark. The first case
                // needs this twice for {F}, which names both the unused file and the culprit. The
                // search starts again from the beginning each time and ends when no mark is left.
                for (auto [mark, with] :
                     {std::pair<std::string, std::string>{"{F}", file}, {"{D}", folder}})
                    for (std::size_t p; (p = why.find(mark)) != std::string::npos;)
                        why.replace(p, mark.size(), with);
                CK_SLOT_ID slot = 12345;
                // A setting that is refused counts as one that is missing: the result is the same,
                // and the record still says NONE, with the explanation on a second line.
                EXPECT_EQ(sc_init_one(&slot), SCERR_R_INITIALIZE);
                EXPECT_EQ(records(), records({sc_record("sc_init", SCERR_R_NO_PKCS11_DLL,
                                                        "Name of DLL=NONE\n        " + why)}));
                // Gives the folder its private mode again before home goes out of scope.
                chmod(folder.c_str(), 0700);
                // Nothing of the module ran.
                EXPECT_EQ(fake::calls_named("C_GetFunctionList").size(), 0UL);
            }));
    }
}

// What the layer remembers is success only. After each kind of failure the next request starts
// over, so correcting the setting or the module helps without restarting the process, while a list
// once obtained is returned from then on.
TEST(ModuleLoading, RetriesWhatFailedAndKeepsTheListOnceHeld) {
    // No entry point: a second request looks it up again and fails the same way.
    EXPECT_EQ("", in_card_process([] {
                  ConfigHome home;
                  home.set("PKCS11.DLL", fake::module_without_list_path());
                  // The records are emptied in each round, so the second round passes only if the
                  // failure is found and reported again.
                  for (int i = 0; i < 2; ++i) {
                      EXPECT_TRUE(sc_get_function_list() == nullptr);
                      EXPECT_EQ(records(),
                                records({sc_record("sc_get_function_list", SCERR_R_NO_PKCS11_DLL,
                                                   "Cant find C_GetFunctionList")}));
                  }
              }));
    // A failing C_GetFunctionList is asked again; once it answers, the list is kept and the
    // settings store is not read again.
    EXPECT_EQ("", in_card_process([] {
                  ConfigHome home;
                  home.set("PKCS11.DLL", fake::module_path());
                  fake::configure("fail=C_GetFunctionList:0x6");
                  EXPECT_TRUE(sc_get_function_list() == nullptr);
                  // Drops the record of the intended failure, so the check further down sees only
                  // what happens after it.
                  records();
                  fake::configure("");
                  CK_FUNCTION_LIST_PTR list = sc_get_function_list();
                  EXPECT_TRUE(list != nullptr);
                  // With the setting gone, a new lookup would fail. Getting the same pointer on
                  // the next line therefore means that the stored list was used.
                  home.remove_key();
                  EXPECT_TRUE(sc_get_function_list() == list);
                  EXPECT_EQ(records(), std::string());
                  // Three requests but two calls: the one that failed and the one that succeeded.
                  // The third never reached the module.
                  EXPECT_EQ(fake::calls_named("C_GetFunctionList").size(), 2UL);
              }));
    // A missing setting is read again on the next request.
    EXPECT_EQ("", in_card_process([] {
                  ConfigHome home;
                  // Nothing has been stored in the new home yet, so the first request finds no
                  // module name.
                  EXPECT_TRUE(sc_get_function_list() == nullptr);
                  records();
                  home.set("PKCS11.DLL", fake::module_path());
                  EXPECT_TRUE(sc_get_function_list() != nullptr);
                  EXPECT_EQ(records(), std::string());
              }));
}

// The fake offers three slots beginning with number 7, and the layer takes the first entry of the
// list. It does not ask which slots hold a card.
TEST(SlotChoice, TakesTheFirstListedSlotAndInitialisesWithoutArguments) {
    EXPECT_EQ("", in_card_process([] {
                  ConfigHome home;
                  home.set("PKCS11.DLL", fake::module_path());
                  fake::configure("slots=3,first_slot=7");
                  CK_SLOT_ID slot = 0;
                  EXPECT_EQ(sc_init_one(&slot), 0);
                  EXPECT_EQ(slot, 7UL);
                  // The slot pointer may be null when the caller does not need the number. The
                  // module is still initialised and its slots are listed, as the second entry in
                  // both call lists shows.
                  EXPECT_EQ(sc_init_one(nullptr), 0);
                  auto init = fake::calls_named("C_Initialize");
                  EXPECT_EQ(init.size(), 2UL);
                  // C_Initialize gets a null pointer, so the application passes the module no
                  // locking functions and does not say that several threads will call it.
                  EXPECT_EQ(init[0].field("args"), std::string("null"));
                  auto list = fake::calls_named("C_GetSlotList");
                  EXPECT_EQ(list.size(), 2UL);
                  // Zero is CK_FALSE, which asks for all slots and not just those with a token in
                  // them.
                  EXPECT_EQ(list[0].field("present"), std::string("0"));
                  // The layer offers room for 20 slots at once and does not first ask how many
                  // there are: one call for each sc_init_one. This is the limit that 21 slots
                  // exceed in the failure table above.
                  EXPECT_EQ(list[0].field("count_in"), std::string("20"));
                  EXPECT_EQ(records(), std::string());
              }));
}

// Modules answer every initialisation after the first with "already initialized"; that is no
// failure, but any other error of a later initialisation still is.
TEST(SlotChoice, SecondInitialisationOfTheModule) {
    // The suffix @2 lets the first call succeed and makes the second fail. Without it the fake
    // answers as real modules do, with 0x191.
    static const struct {
        const char *label;
        const char *options;
        // What the second sc_init_one must return; rv is what the module itself answered to the
        // second C_Initialize. In the first case they differ, 0 against 0x191, because the layer
        // forgives exactly that code.
        int second;
        unsigned long rv;
    } cases[] = {
        {"already initialized", "", 0, 0x191},
        {"other error on the second call", "fail=C_Initialize:0x5@2", SCERR_R_INITIALIZE, 0x5},
        {"cannot lock on the second call", "fail=C_Initialize:0x1b0@2", SCERR_R_INITIALIZE, 0x1b0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ("", in_card_process([&] {
                      ConfigHome home;
                      home.set("PKCS11.DLL", fake::module_path());
                      fake::configure(t.options);
                      EXPECT_EQ(sc_init_one(nullptr), 0);
                      EXPECT_EQ(sc_init_one(nullptr), t.second);
                      EXPECT_EQ(fake::calls_named("C_Initialize").at(1).rv(), t.rv);
                      // Stays empty for the forgiven code, so the comparison below then demands
                      // that nothing at all was recorded.
                      std::vector<ErrorRecord> want;
                      if (t.second != 0)
                          want.push_back(sc_record("sc_init", SCERR_R_INITIALIZE, rv_text(t.rv)));
                      EXPECT_EQ(records(), records(want));
                  }));
    }
}

// When the token cannot be read, the record joins the explanation and the return code without a
// space or line break between them. The expected text is written in two pieces that the compiler
// joins in the same way.
TEST(TokenInfo, ReadsTheTokenOrRunsTheTwoTextsTogether) {
    EXPECT_EQ("", in_card_process([] {
                  ConfigHome home;
                  home.set("PKCS11.DLL", fake::module_path());
                  CK_SLOT_ID slot = 0;
                  EXPECT_EQ(sc_init_one(&slot), 0);
                  CK_TOKEN_INFO info{};
                  EXPECT_EQ(sc_init_info(&slot, &info), 0);
                  // PKCS#11 labels are padded with blanks to a fixed width and have no terminating
                  // zero, so exactly the ten characters of the name are taken.
                  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.label), 10),
                            std::string("fake token"));
                  fake::configure("fail=C_GetTokenInfo:0xe0");
                  // The failure is reported with the reason for a login and under the name
                  // sc_init, although neither a login nor sc_init took place.
                  EXPECT_EQ(sc_init_info(&slot, &info), SCERR_R_LOGIN);
                  EXPECT_EQ(records(), records({sc_record("sc_init", SCERR_R_LOGIN,
                                                          "While reading Smart Card Info"
                                                          "PKCS#11 return=0x000000e0")}));
              }));
}

// Goes through sc_init with a PIN supplied, so no dialog is involved. A refused login and a
// refused session differ in what is left behind: after the first there is an open session, which
// the caller has to close, and after the second the handle is still zero.
TEST(Login, SessionFlagsAndTheRecordsOfEachFailure) {
    static const struct {
        const char *label;
        const char *options;
        const char *pin;
        int result;
        int reason;
        unsigned long rv;
        // Whether the caller holds a session afterwards. It is true even for a wrong PIN, because
        // the session is opened before the login is tried.
        bool session_left;
    } cases[] = {
        {"right PIN", "", "1234", 0, 0, 0, true},
        {"wrong PIN", "", "9999", SCERR_R_LOGIN, SCERR_R_LOGIN, 0xa0, true},
        {"login refused", "fail=C_Login:0x6", "1234", SCERR_R_LOGIN, SCERR_R_LOGIN, 0x6, true},
        {"session refused", "fail=C_OpenSession:0xe0", "1234", SCERR_R_OPENSESSION,
         SCERR_R_OPENSESSION, 0xe0, false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ("", in_card_process([&] {
                      ConfigHome home;
                      home.set("PKCS11.DLL", fake::module_path());
                      fake::configure(t.options);
                      CK_SESSION_HANDLE session = 0;
                      CK_SLOT_ID slot = 0;
                      EXPECT_EQ(sc_init(&session, "card", &slot, t.pin, CKU_USER, 0), t.result);
                      // Reading the queue empties it, so the text is kept for the two checks that
                      // need it.
                      std::string queue = records();
                      std::vector<ErrorRecord> want;
                      if (t.reason) want.push_back(sc_record("sc_init", t.reason, rv_text(t.rv)));
                      EXPECT_EQ(queue, records(want));
                      // Error texts may end up in logs or on the screen, so the PIN must not
                      // appear in them, whether it was right or wrong.
                      EXPECT_TRUE(queue.find(t.pin) == std::string::npos);
                      auto open = fake::calls_named("C_OpenSession");
                      // The caller's slot started as 0, so the 5 can only have come from the
                      // module's slot list, through the initialisation inside sc_init.
                      EXPECT_EQ(open.at(0).field("slot"), std::string("0x5"));
                      // The sum of CKF_RW_SESSION (2) and CKF_SERIAL_SESSION (4): the session may
                      // write to the token, which storing keys needs, and PKCS#11 demands the
                      // serial flag for every session.
                      EXPECT_EQ(open.at(0).field("flags"), std::string("0x6"));
                      EXPECT_EQ(open.at(0).field("app"), std::string("null"));
                      EXPECT_EQ(open.at(0).field("notify"), std::string("null"));
                      EXPECT_EQ(session != 0, t.session_left);
                      // The layer does not close the session on its own after a failed login. That
                      // is left to the caller, through sc_final.
                      EXPECT_TRUE(fake::calls_named("C_CloseSession").empty());
                      if (t.session_left) {
                          auto login = fake::calls_named("C_Login");
                          EXPECT_EQ(login.at(0).number("session"), session);
                          EXPECT_EQ(login.at(0).number("pin_len"), std::strlen(t.pin));
                      }
                  }));
    }
}

// Without a PIN the dialog asks with the user type's prompt; what was typed is the PIN, and the
// layer's PIN buffer is cleared before sc_init_open_login returns.
TEST(Login, AsksInTheDialogAndClearsTheBuffer) {
    // The last case matters most: pressing OK on an empty field is an answer, so an empty PIN does
    // go to the card and is refused there. Cancelling is something else and is covered by the next
    // test.
    static const struct {
        const char *label;
        CK_USER_TYPE user;
        const char *typed;
        const char *prompt;
        int result;
    } cases[] = {
        {"user PIN", CKU_USER, "1234", "Smart Card User PIN:", 0},
        {"wrong user PIN", CKU_USER, "4321", "Smart Card User PIN:", SCERR_R_LOGIN},
        {"SO PIN", CKU_SO, "5678", "Smart Card SO PIN:", 0},
        {"OK on an empty field is an empty PIN", CKU_USER, "",
         "Smart Card User PIN:", SCERR_R_LOGIN},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ("", in_card_process([&] {
                      ConfigHome home;
                      home.set("PKCS11.DLL", fake::module_path());
                      ui::ScopedScriptedUi ui;
                      // The answer has to be queued before the login starts, because the dialog
                      // opens in the middle of sc_init_open_login and takes it from there.
                      answer_pin(ui, t.typed);
                      CK_SLOT_ID slot = 0;
                      EXPECT_EQ(sc_init_one(&slot), 0);
                      CK_SESSION_HANDLE session = 0;
                      // Fetched before the login, so that afterwards looking at the PIN takes no
                      // function call, only reading through the pointer.
                      const unsigned char *const *pin_seen = fake::last_pin();
                      // The null PIN is what makes the layer open the dialog. The slot was found
                      // by sc_init_one above, since this function only opens the session and logs
                      // in.
                      int rc = sc_init_open_login(&session, &slot, nullptr, t.user);
                      // Read at once, before any other call can reuse the returned frame.
                      std::size_t n = std::strlen(t.typed);
                      // An empty PIN leaves nothing to look for, so that case counts as cleared
                      // from the start.
                      bool still_there = n > 0 && *pin_seen != nullptr;
                      // Stops at the first byte that differs. The flag stays true only if the
                      // complete PIN is still in the buffer, and the volatile access makes the
                      // program really read the memory.
                      for (std::size_t i = 0; still_there && i < n; ++i)
                          still_there = static_cast<const volatile unsigned char *>(*pin_seen)[i] ==
                                        static_cast<unsigned char>(t.typed[i]);
                      EXPECT_TRUE(!still_there);
                      EXPECT_EQ(rc, t.result);
                      EXPECT_EQ(ui->dialogs().size(), 1UL);
                      // Control 3691 shows the prompt, which tells the person whether the user PIN
                      // or the SO PIN is wanted. It is read as it stood once the dialog had been
                      // set up.
                      EXPECT_EQ(ui->dialogs().at(0).texts_after_init.at(3691),
                                std::string(t.prompt));
                      auto login = fake::calls_named("C_Login");
                      EXPECT_EQ(login.size(), 1UL);
                      EXPECT_EQ(login.at(0).number("user"), t.user);
                      // The length must be that of the typed text, 4 or 0, without the terminating
                      // zero.
                      EXPECT_EQ(login.at(0).number("pin_len"), std::strlen(t.typed));
                      std::string queue = records();
                      // Searching for an empty text always succeeds at position 0, so the case
                      // with the empty PIN is left out of this check.
                      EXPECT_TRUE(n == 0 || queue.find(t.typed) == std::string::npos);
                  }));
    }
}

// A dialog that gives no PIN (Cancel, or no dialog could be shown) fails the login step without
// sending anything to the card: a login with an empty PIN would spend one of its tries.
TEST(Login, NoPinFromTheDialogNeverReachesTheCard) {
    // Cancelling counts even after a complete PIN has been typed: the first case enters 1234,
    // which would be correct, and still nothing may be sent.
    static const struct {
        const char *label;
        CK_USER_TYPE user;
        std::vector<ui::DialogStep> steps;  // empty: no dialog can be shown
        const char *data;
    } cases[] = {
        {"cancelled after typing",
         CKU_USER,
         {ui::DialogStep::type(3692, "1234"), ui::DialogStep::press(ui::IDCANCEL)},
         "\n        PIN entry cancelled"},
        {"SO PIN cancelled",
         CKU_SO,
         {ui::DialogStep::press(ui::IDCANCEL)},
         "\n        PIN entry cancelled"},
        {"no dialog", CKU_USER, {}, "\n        PIN dialog could not be shown"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ("", in_card_process([&] {
                      ConfigHome home;
                      home.set("PKCS11.DLL", fake::module_path());
                      ui::ScopedScriptedUi ui;
                      // With no steps nothing is queued, so the layer's attempt to open a dialog
                      // fails. This gives the last case.
                      if (!t.steps.empty()) ui->push_dialog(t.steps);
                      CK_SESSION_HANDLE session = 0;
                      // Both the slot and the PIN are null here: the layer picks the slot itself
                      // and has to ask for the PIN.
                      EXPECT_EQ(sc_init(&session, "card", nullptr, nullptr, t.user, 0),
                                SCERR_R_LOGIN);
                      EXPECT_EQ(records(), records({sc_record("sc_init", SCERR_R_LOGIN, t.data)}));
                      EXPECT_TRUE(fake::calls_named("C_Login").empty());
                      // As after a refused login, the session stays open for the caller.
                      EXPECT_TRUE(session != 0);
                      EXPECT_TRUE(fake::calls_named("C_CloseSession").empty());
                      // A later call with a PIN logs in on the same card as usual.
                      sc_final(session);
                      // The open session is closed first, then the same variable takes the new
                      // handle. This call initialises the module again, which shows that an
                      // abandoned login does not block the next one.
                      EXPECT_EQ(sc_init(&session, "card", nullptr, "1234", CKU_USER, 0), 0);
                      // One login in the whole case, the one just made. The cancelled attempt has
                      // added none.
                      EXPECT_EQ(fake::calls_named("C_Login").size(), 1UL);
                  }));
    }
}

// The last argument of sc_init tells whether the module is already initialised. With 1 it goes
// straight to opening the session, and as no slot is passed either, it uses slot 0.
TEST(Login, KnownSlotSkipsInitialisationAndAbsentSlotMeansSlotZero) {
    EXPECT_EQ(
        "", in_card_process([] {
            ConfigHome home;
            home.set("PKCS11.DLL", fake::module_path());
            // Makes slot 0 exist on the fake, because that is the slot the layer falls back to.
            fake::configure("first_slot=0");
            // Has to happen once before the call under test, which relies on a module that is
            // loaded and initialised. Its calls are then dropped, so the list below shows only
            // what sc_init did.
            EXPECT_EQ(sc_init_one(nullptr), 0);
            fake::clear_record();
            CK_SESSION_HANDLE session = 0;
            EXPECT_EQ(sc_init(&session, nullptr, nullptr, "1234", CKU_USER, 1), 0);
            EXPECT_EQ(fake::call_names(), (std::vector<std::string>{"C_OpenSession", "C_Login"}));
            EXPECT_EQ(fake::calls_named("C_OpenSession").at(0).field("slot"), std::string("0x0"));
        }));
}

// Closing is meant for clean-up paths, where an error could no longer be acted on. The module's
// answers are therefore ignored: the result is 0 and no record is left, even for a session that is
// already closed.
TEST(Final, LogsOutAndClosesAndAlwaysAnswersZero) {
    EXPECT_EQ(
        "", in_card_process([] {
            ConfigHome home;
            home.set("PKCS11.DLL", fake::module_path());
            CK_SESSION_HANDLE session = open_session("1234");
            fake::clear_record();
            EXPECT_EQ(sc_final(session), 0);
            // The logout comes first because it needs the session that the second call ends.
            EXPECT_EQ(fake::call_names(), (std::vector<std::string>{"C_Logout", "C_CloseSession"}));
            EXPECT_EQ(fake::calls_named("C_CloseSession").at(0).number("session"), session);
            // Both now fail inside the module; nothing is reported.
            EXPECT_EQ(sc_final(session), 0);
            // The module did refuse the second close, with 0xb3 for an invalid session handle. The
            // call was made and its failure ignored, not skipped.
            EXPECT_EQ(fake::calls_named("C_CloseSession").at(1).rv(), 0xb3UL);
            EXPECT_EQ(records(), std::string());
        }));
    // Before any module was loaded there is nothing to close.
    EXPECT_EQ("", in_card_process([] {
                  // The handle is an arbitrary number. No setting has been stored and no module
                  // loaded, and the call must neither crash nor complain about that.
                  EXPECT_EQ(sc_final(1), 0);
                  EXPECT_EQ(records(), std::string());
              }));
}

// ---- SoftHSM, the real token ----

class SoftHsmModule : public ::testing::Test {
  protected:
    // Runs before every test of this class. Skipping here also keeps the test body from running,
    // so the bodies may use token_ without checking it for null.
    void SetUp() override {
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
        token_ = std::make_unique<SoftHsmToken>();
    }
    // Held by pointer so that it is created only when SoftHSM is installed. Each test gets a fresh
    // token, which is released with the fixture.
    std::unique_ptr<SoftHsmToken> token_;
};

TEST_F(SoftHsmModule, TheInitialisedTokenIsTheFirstSlotAndABlankOneFollows) {
    EXPECT_EQ("", in_card_process([&] {
                  CK_SLOT_ID slot = 0;
                  EXPECT_EQ(sc_init_one(&slot), 0);
                  // The layer takes the first slot listed, so the tests on SoftHSM depend on the
                  // prepared token coming before the blank one. This check guards that assumption.
                  EXPECT_EQ(slot, token_->slot());
                  CK_SLOT_ID slots[4];
                  // Goes in as the room in the array and comes back as the number of slots found.
                  // Four places for two slots make sure that a further slot would be counted and
                  // not just refused.
                  CK_ULONG count = 4;
                  EXPECT_EQ(sc_get_function_list()->C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
                  EXPECT_EQ(count, 2UL);
                  CK_TOKEN_INFO info{};
                  EXPECT_EQ(sc_init_info(&slot, &info), 0);
                  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.label), 4),
                            std::string("varn"));
              }));
}

// The first use leaves the module initialised, since sc_final ends only the session. The second
// open_session therefore meets the "already initialized" answer from a real module and has to
// carry on regardless.
TEST_F(SoftHsmModule, ASecondCardUseInOneProcessWorks) {
    EXPECT_EQ("", in_card_process([&] {
                  CK_SESSION_HANDLE first = open_session(token_->pin().c_str());
                  sc_final(first);
                  CK_SESSION_HANDLE second = open_session(token_->pin().c_str());
                  EXPECT_TRUE(second != 0);
                  sc_final(second);
                  // What the module says to a further initialisation, which the layer accepts.
                  EXPECT_EQ(sc_get_function_list()->C_Initialize(nullptr),
                            CKR_CRYPTOKI_ALREADY_INITIALIZED);
                  EXPECT_EQ(records(), std::string());
              }));
}

// The real token gives the same code for a wrong PIN, 0xa0, as the fake does in the login table,
// so what is tested there on the fake also holds here.
TEST_F(SoftHsmModule, WrongPinIsTheModulesIncorrectPin) {
    EXPECT_EQ("", in_card_process([&] {
                  CK_SESSION_HANDLE session = 0;
                  EXPECT_EQ(sc_init(&session, "card", nullptr, "0000", CKU_USER, 0), SCERR_R_LOGIN);
                  EXPECT_EQ(records(),
                            records({sc_record("sc_init", SCERR_R_LOGIN, rv_text(0xa0))}));
                  // Here too the session outlives the refused login, so the test closes it as any
                  // caller would have to.
                  EXPECT_TRUE(session != 0);
                  sc_final(session);
              }));
}

}  // namespace
