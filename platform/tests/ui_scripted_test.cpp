/*
 * Exercises a backend that shows nothing: it plays back answers and dialog steps queued beforehand
 * and records what it was asked. A test installs it through ScopedScriptedUi, fills the queues,
 * calls the ordinary entry points (message_box, run_dialog, backend().open_file) and then reads
 * the records. The queues have to be filled first because run_dialog plays its whole script before
 * it returns. Loops over cases open a new scope in each round so that leftover answers and records
 * don't reach the next case. The button rules and the image registry are tested without such a
 * scope.
 */
#include "platform/ui_scripted.h"

#include <gtest/gtest.h>

#include "test_dialog.h"

namespace varn::ui {
namespace {

using test::kEditId;
using test::kPromptId;

TEST(UiButtonsTest, ButtonsAndDefaultOfEachType) {
    struct Case {
        const char *label;
        unsigned type;
        std::vector<int> buttons;
        int def;
    };
    // Icon and modality bits share the type word with the button set and must not change the
    // outcome. A default number beyond the last button falls back to the first: MB_DEFBUTTON3 with
    // yes/no gives IDYES, not IDNO.
    const Case cases[] = {
        {"ok", MB_OK, {IDOK}, IDOK},
        {"ok with icon", MB_OK | MB_ICONERROR, {IDOK}, IDOK},
        {"okcancel", MB_OKCANCEL, {IDOK, IDCANCEL}, IDOK},
        {"okcancel def2", MB_OKCANCEL | MB_DEFBUTTON2, {IDOK, IDCANCEL}, IDCANCEL},
        {"yesno", MB_YESNO | MB_ICONQUESTION, {IDYES, IDNO}, IDYES},
        {"yesno def2", MB_YESNO | MB_DEFBUTTON2, {IDYES, IDNO}, IDNO},
        {"yesnocancel def3", MB_YESNOCANCEL | MB_DEFBUTTON3, {IDYES, IDNO, IDCANCEL}, IDCANCEL},
        {"retrycancel", MB_RETRYCANCEL | MB_TASKMODAL, {IDRETRY, IDCANCEL}, IDRETRY},
        {"abortretryignore def2",
         MB_ABORTRETRYIGNORE | MB_DEFBUTTON2,
         {IDABORT, IDRETRY, IDIGNORE},
         IDRETRY},
        {"def3 beyond two buttons", MB_YESNO | MB_DEFBUTTON3, {IDYES, IDNO}, IDYES},
        {"def2 of a single button", MB_OK | MB_DEFBUTTON2, {IDOK}, IDOK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(buttons_of(c.type), c.buttons);
        EXPECT_EQ(default_button_of(c.type), c.def);
    }
}

TEST(ScriptedUiTest, BoxesAreRecordedAndAnsweredInOrder) {
    ScopedScriptedUi ui;
    ui->push_answer(IDNO);
    ui->push_answer(IDRETRY);
    // Just the address matters: the backend has to record the owner pointer as it was given.
    int owner_tag = 0;
    EXPECT_EQ(message_box(&owner_tag, "Overwrite?", "Quillon", MB_YESNO), IDNO);
    EXPECT_EQ(message_box(nullptr, "Card not found", "Cardstow", MB_RETRYCANCEL), IDRETRY);
    // Queue empty: the default button.
    EXPECT_EQ(message_box(nullptr, "Delete?", "Zuvane", MB_YESNO | MB_DEFBUTTON2), IDNO);
    // The box that found the queue empty is recorded too, with the default as its answer.
    ASSERT_EQ(ui->boxes().size(), 3u);
    // A reference into the backend's list, so it must not be used after clear() below.
    const MessageBoxRecord &first = ui->boxes()[0];
    EXPECT_EQ(first.owner, &owner_tag);
    EXPECT_EQ(first.text, "Overwrite?");
    EXPECT_EQ(first.caption, "Quillon");
    EXPECT_EQ(first.type, MB_YESNO);
    EXPECT_EQ(first.answer, IDNO);
    EXPECT_EQ(ui->boxes()[2].answer, IDNO);
    ui->clear();
    EXPECT_TRUE(ui->boxes().empty());
}

TEST(ScriptedUiTest, DialogTypedAndConfirmed) {
    ScopedScriptedUi ui;
    // The typed text goes into the field first; the press then runs on_command, which reads it
    // back through the host. In the other order the procedure would refuse an empty field.
    ui->push_dialog({DialogStep::type(kEditId, "secret"), DialogStep::press(IDOK)});
    test::PassPhraseProc proc;
    DialogTemplate tmpl = test::pass_phrase_template();
    EXPECT_EQ(run_dialog(nullptr, tmpl, proc), IDOK);
    EXPECT_EQ(proc.typed, "secret");
    ASSERT_EQ(ui->dialogs().size(), 1u);
    const DialogRecord &d = ui->dialogs()[0];
    EXPECT_EQ(d.tmpl.caption, "Pass phrase");
    EXPECT_EQ(d.tmpl.controls.size(), tmpl.controls.size());
    // Masked because the template adds kTabStop to the flags it is given.
    EXPECT_EQ(d.tmpl.controls[1].flags & kPassword, kPassword);
    // on_init returns false, having set the focus itself, and the record keeps that return value.
    EXPECT_FALSE(d.init_result);
    // The first of the controls sharing an id is the one the procedure reaches.
    EXPECT_EQ(d.texts_after_init.at(kPromptId), "Enter pass phrase for alice:");
    EXPECT_EQ(d.texts_after_init.at(kEditId), "");
    EXPECT_EQ(d.texts_after_init.at(IDOK), "OK");
    EXPECT_EQ(d.texts_at_end.at(kEditId), "secret");
    EXPECT_EQ(d.result, IDOK);
}

TEST(ScriptedUiTest, DialogOutcomes) {
    // queued tells a missing script from an empty one: without a script the dialog fails, with an
    // empty one it opens and is closed at once.
    struct Case {
        const char *label;
        bool queued;
        std::vector<DialogStep> steps;
        bool ignore_cancel;
        int end_in_init;
        int result;
        int init_calls;
        int commands;
        std::size_t boxes;
    };
    // The end of a script sends one cancel to a dialog still open, which explains the command
    // counts. An empty script gives 1. A refused OK gives 2, the press and the closing cancel,
    // plus one box. A procedure that ignores the cancel still gets just one, and the dialog ends
    // with IDCANCEL regardless. With 77 set in on_init the result is 77 and the count stays 0.
    const Case cases[] = {
        {"no script: not shown", false, {}, false, 0, kDialogFailed, 0, 0, 0},
        {"empty script closes with cancel", true, {}, false, 0, IDCANCEL, 1, 1, 0},
        {"cancel pressed", true, {DialogStep::press(IDCANCEL)}, false, 0, IDCANCEL, 1, 1, 0},
        {"refused input keeps it open, then closed",
         true,
         {DialogStep::press(IDOK)},
         false,
         0,
         IDCANCEL,
         1,
         2,
         1},
        {"procedure ignores cancel", true, {}, true, 0, IDCANCEL, 1, 1, 0},
        {"ended in on_init: no steps run",
         true,
         {DialogStep::type(kEditId, "x"), DialogStep::press(IDOK)},
         false,
         77,
         77,
         1,
         0,
         0},
        {"steps after the end are not run",
         true,
         {DialogStep::type(kEditId, "pw"), DialogStep::press(IDOK), DialogStep::press(IDCANCEL)},
         false,
         0,
         IDOK,
         1,
         1,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ScopedScriptedUi ui;
        if (c.queued) ui->push_dialog(c.steps);
        test::PassPhraseProc proc;
        proc.ignore_cancel = c.ignore_cancel;
        proc.end_in_init = c.end_in_init;
        EXPECT_EQ(run_dialog(nullptr, test::pass_phrase_template(), proc), c.result);
        EXPECT_EQ(proc.init_calls, c.init_calls);
        EXPECT_EQ(proc.commands, c.commands);
        EXPECT_EQ(ui->boxes().size(), c.boxes);
        // A dialog that could not be shown leaves a record as well, with kDialogFailed as its
        // result.
        ASSERT_EQ(ui->dialogs().size(), 1u);
        EXPECT_EQ(ui->dialogs()[0].result, c.result);
    }
}

// Scripts are used up one per dialog, in the order they were pushed. The third dialog finds none,
// fails and does not reach its procedure, but is still recorded.
TEST(ScriptedUiTest, EachDialogTakesTheNextScript) {
    ScopedScriptedUi ui;
    ui->push_dialog({DialogStep::type(kEditId, "one"), DialogStep::press(IDOK)});
    ui->push_dialog({DialogStep::press(IDCANCEL)});
    test::PassPhraseProc a, b, c;
    EXPECT_EQ(run_dialog(nullptr, test::pass_phrase_template(), a), IDOK);
    EXPECT_EQ(run_dialog(nullptr, test::pass_phrase_template(), b), IDCANCEL);
    EXPECT_EQ(run_dialog(nullptr, test::pass_phrase_template(), c), kDialogFailed);
    EXPECT_EQ(a.typed, "one");
    EXPECT_EQ(c.init_calls, 0);
    ASSERT_EQ(ui->dialogs().size(), 3u);
}

TEST(ScriptedUiTest, FileDialogsAnswerFromQueue) {
    ScopedScriptedUi ui;
    ui->push_file_answer("/home/alice/cert.pem");
    // An explicit cancel, which gives the caller the same result as an empty queue. Queuing it
    // matters when a later answer has to stay in place.
    ui->push_file_answer(std::nullopt);
    FileOpenRequest req{"Open certificate", "PEM files (*.pem)|*.pem", "/home/alice"};
    EXPECT_EQ(backend().open_file(nullptr, req), "/home/alice/cert.pem");
    EXPECT_EQ(backend().open_file(nullptr, req), std::nullopt);
    EXPECT_EQ(backend().open_file(nullptr, req), std::nullopt);  // queue empty: cancelled
    ASSERT_EQ(ui->file_dialogs().size(), 3u);
    EXPECT_EQ(ui->file_dialogs()[0].request.title, "Open certificate");
    EXPECT_EQ(ui->file_dialogs()[0].request.filter, "PEM files (*.pem)|*.pem");
    EXPECT_EQ(ui->file_dialogs()[0].answer, "/home/alice/cert.pem");
}

// A main window as the GUI builds one: an About item in the window menu, a display field that
// a command refreshes, and a nested box from the About command.
constexpr int kAboutCommand = 16;
constexpr int kDisplayId = 1001;
constexpr int kRefreshId = 3;

// The flags are left to the caller because they decide whether there is a window menu and whether
// minimizing is offered.
DialogTemplate main_window_template(unsigned flags) {
    DialogTemplate t;
    t.caption = "Main";
    t.font_name = "MS Sans Serif";
    t.font_points = 8;
    t.rect = {0, 0, 277, 141};
    t.flags = flags;
    t.icon = "app-icon";
    // The order counts: a test expects the picture at index 3, so a control inserted before it
    // would break that check.
    t.controls = {
        {ControlKind::Button, IDOK, "Done", {220, 18, 50, 14}, kDefaultButton | kTabStop, 0},
        {ControlKind::Edit,
         kDisplayId,
         "",
         {7, 14, 207, 58},
         kMultiLine | kReadOnly | kVScroll | kHScroll,
         0},
        {ControlKind::Button, kRefreshId, "Refresh", {220, 42, 50, 14}, kTabStop, 0},
        {ControlKind::Picture, -1, "logo", {15, 78, 70, 52}, kNone, 0},
    };
    return t;
}

// Keeps what reaches it, so a test can compare the commands delivered here with those the backend
// says it refused.
class MainWindowProc : public DialogProc {
  public:
    bool menu_added = false;
    // In order of arrival, including commands the procedure leaves to the host.
    std::vector<int> sys_commands;
    int refreshes = 0;

    bool on_init(DialogHost &host) override {
        // True when both items were accepted. If the first is refused, as in a dialog without a
        // window menu, the second is not tried.
        menu_added = host.append_system_menu_item(0, "") &&
                     host.append_system_menu_item(kAboutCommand, "&About...");
        host.set_item_text(kDisplayId, "Not found");
        return true;
    }
    bool on_command(DialogHost &host, int id) override {
        if (id == kRefreshId) {
            // The counter goes up before it is used, so the first refresh shows /CN=x1.
            host.set_item_text(kDisplayId, "/CN=x" + std::to_string(++refreshes));
            return true;
        }
        // The dialog ends with the id of the button itself. Other ids are reported as handled but
        // have no effect.
        if (id == IDOK || id == IDCANCEL) host.end_dialog(id);
        return true;
    }
    bool on_sys_command(DialogHost &, int command) override {
        sys_commands.push_back(command);
        // Windows keeps the low four bits of a system command for itself, so they are masked off
        // and an item's number has to be a multiple of 16: 16 & 0xFFF0 is still 16. For other
        // commands, SC_CLOSE among them, false leaves the action to the host.
        if ((command & 0xFFF0) != kAboutCommand) return false;
        // Goes through the free function, so the box lands in the same scripted backend that is
        // running the dialog.
        message_box(nullptr, "About", "About", MB_OK);
        return true;
    }
};

TEST(ScriptedUiTest, SystemMenuCommandsAndSnapshots) {
    // A system command in the steps ends up either in delivered, seen by the procedure, or in
    // refused, recorded by the backend because the window does not offer it.
    struct Case {
        const char *label;
        unsigned flags;
        std::vector<DialogStep> steps;
        bool menu_added;
        std::vector<int> delivered;
        std::vector<int> refused;
        std::size_t boxes;
        int result;
    };
    const std::vector<DialogStep> about_then_close = {DialogStep::sys_command(kAboutCommand),
                                                      DialogStep::sys_command(SC_CLOSE)};
    // The first two cases both end in IDCANCEL, by different routes. With a window menu, SC_CLOSE
    // reaches the procedure, which returns false, and the host turns it into a cancel. Without one
    // both commands are refused and the end of the script cancels. Minimizing needs kMinimizeBox
    // besides the menu, and 32 is refused because the procedure appended 16 and 0.
    const Case cases[] = {
        {"about, then the close box cancels",
         kCentered | kSystemMenu | kMinimizeBox,
         about_then_close,
         true,
         {kAboutCommand, SC_CLOSE},
         {},
         1,
         IDCANCEL},
        {"no window menu: nothing offered, the script's end cancels",
         kCentered,
         about_then_close,
         false,
         {},
         {kAboutCommand, SC_CLOSE},
         0,
         IDCANCEL},
        {"minimize needs a minimize box",
         kSystemMenu,
         {DialogStep::sys_command(SC_MINIMIZE), DialogStep::press(IDOK)},
         true,
         {},
         {SC_MINIMIZE},
         0,
         IDOK},
        {"minimize and restore are offered with the box",
         kSystemMenu | kMinimizeBox,
         {DialogStep::sys_command(SC_MINIMIZE), DialogStep::sys_command(SC_RESTORE),
          DialogStep::press(IDOK)},
         true,
         {SC_MINIMIZE, SC_RESTORE},
         {},
         0,
         IDOK},
        {"an item number never appended is not offered",
         kSystemMenu,
         {DialogStep::sys_command(32), DialogStep::press(IDOK)},
         true,
         {},
         {32},
         0,
         IDOK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ScopedScriptedUi ui;
        ui->push_dialog(c.steps);
        MainWindowProc proc;
        EXPECT_EQ(run_dialog(nullptr, main_window_template(c.flags), proc), c.result);
        EXPECT_EQ(proc.menu_added, c.menu_added);
        EXPECT_EQ(proc.sys_commands, c.delivered);
        EXPECT_EQ(ui->boxes().size(), c.boxes);
        ASSERT_EQ(ui->dialogs().size(), 1u);
        const DialogRecord &d = ui->dialogs()[0];
        EXPECT_EQ(d.refused_sys_commands, c.refused);
        std::vector<SystemMenuItem> menu;
        // A refused append must leave no trace, so the recorded menu is expected to be empty in
        // that case.
        if (c.menu_added) menu = {{0, ""}, {kAboutCommand, "&About..."}};
        EXPECT_EQ(d.system_menu, menu);
        EXPECT_EQ(d.tmpl.flags, c.flags);
        EXPECT_EQ(d.tmpl.icon, "app-icon");
        EXPECT_EQ(d.tmpl.controls[3].kind, ControlKind::Picture);
        EXPECT_EQ(d.texts_after_init.at(-1), "logo");
    }
}

TEST(ScriptedUiTest, SnapshotsShowTheDialogAsItIsAtThatStep) {
    ScopedScriptedUi ui;
    // The steps alternate with snapshots, so each change can be pinned to the step that made it.
    ui->push_dialog({DialogStep::snapshot(), DialogStep::sys_command(kAboutCommand),
                     DialogStep::snapshot(), DialogStep::press(kRefreshId), DialogStep::snapshot(),
                     DialogStep::press(IDOK), DialogStep::snapshot()});
    MainWindowProc proc;
    EXPECT_EQ(run_dialog(nullptr, main_window_template(kSystemMenu), proc), IDOK);
    const DialogRecord &d = ui->dialogs()[0];
    // The last snapshot comes after the dialog ended, so it is never taken.
    ASSERT_EQ(d.snapshots.size(), 3u);
    // Taken before another step has run, so it has to match the texts recorded right after
    // on_init.
    EXPECT_EQ(d.snapshots[0].texts, d.texts_after_init);
    EXPECT_EQ(d.snapshots[1].texts, d.snapshots[0].texts);  // the About box changed nothing
    EXPECT_EQ(d.snapshots[2].texts.at(kDisplayId), "/CN=x1");
    EXPECT_EQ(d.snapshots[2].texts.at(IDOK), "Done");
    // Pressing OK ends the dialog without changing a field, so the final texts equal those after
    // the refresh.
    EXPECT_EQ(d.texts_at_end, d.snapshots[2].texts);
}

TEST(ScriptedUiTest, SnapshotsRecordTheFocus) {
    ScopedScriptedUi ui;
    // OK is pressed with nothing typed, so the procedure refuses it and the dialog is still open
    // for the second snapshot. The cancel then ends it.
    ui->push_dialog({DialogStep::snapshot(), DialogStep::press(IDOK), DialogStep::snapshot(),
                     DialogStep::press(IDCANCEL)});
    test::PassPhraseProc proc;
    EXPECT_EQ(run_dialog(nullptr, test::pass_phrase_template(), proc), IDCANCEL);
    const DialogRecord &d = ui->dialogs()[0];
    ASSERT_EQ(d.snapshots.size(), 2u);
    // on_init asked for this focus through the host; no step has moved it.
    EXPECT_EQ(d.snapshots[0].focus, kEditId);
    // The empty pass phrase was refused with a box; the dialog stayed as it was.
    EXPECT_EQ(d.snapshots[1].texts, d.snapshots[0].texts);
    EXPECT_EQ(ui->boxes().size(), 1u);
}

// The flags have to arrive in the record unchanged, since a caller's choice of them can't be seen
// in the answer.
TEST(ScriptedUiTest, FileOpenFlagsAreRecorded) {
    ScopedScriptedUi ui;
    ui->push_file_answer("/tmp/x509up_u1000");
    FileOpenRequest req{"Proxy File", "Proxy Files (x509*.*)|x509*.*|All Files (*.*)|*.*|",
                        "/tmp/x509up_u1000", OFN_HIDEREADONLY | OFN_PATHMUSTEXIST};
    EXPECT_EQ(backend().open_file(nullptr, req), "/tmp/x509up_u1000");
    ASSERT_EQ(ui->file_dialogs().size(), 1u);
    EXPECT_EQ(ui->file_dialogs()[0].request.flags, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST);
}

TEST(UiImagesTest, RegisteredImagesByName) {
    EXPECT_EQ(registered_image("ui-test-missing"), std::nullopt);
    // The length is given because the data holds a null byte: without it the string would stop
    // after four bytes instead of eight. The comparison shows that images are kept as binary data.
    // Registering the same name again below replaces the first image.
    register_image("ui-test-icon", std::string("\x89PNG\0one", 8));
    EXPECT_EQ(registered_image("ui-test-icon"), std::string("\x89PNG\0one", 8));
    register_image("ui-test-icon", "two");
    EXPECT_EQ(registered_image("ui-test-icon"), "two");
}

TEST(ScriptedUiTest, WaitCursorIsCounted) {
    ScopedScriptedUi ui;
    {
        // Both objects act on the installed backend for as long as they live, so the depth is 2
        // here and returns to 0 when the block ends. The count of shows does not go down again.
        WaitCursor outer;
        WaitCursor inner;
        EXPECT_EQ(ui->wait_cursor_depth(), 2);
    }
    EXPECT_EQ(ui->wait_cursor_depth(), 0);
    EXPECT_EQ(ui->wait_cursor_shows(), 2);
}

TEST(ScriptedUiTest, ScopesInstallAndRestoreBackends) {
    // Taken before a scope is opened, to have the built-in backend's address for the comparisons
    // below. The cast confirms that no scripted backend was left installed by an earlier test.
    Backend *console = &backend();
    EXPECT_EQ(dynamic_cast<ScriptedBackend *>(console), nullptr);
    {
        ScopedScriptedUi outer;
        EXPECT_EQ(&backend(), &*outer);
        {
            ScopedScriptedUi inner;
            EXPECT_EQ(&backend(), &*inner);
            // Recorded by the inner backend alone; the outer one's list is checked to be empty
            // after the inner scope has closed.
            message_box(nullptr, "inner", "t", MB_OK);
        }
        EXPECT_EQ(&backend(), &*outer);
        EXPECT_TRUE(outer->boxes().empty());
    }
    EXPECT_EQ(&backend(), console);

    // The built-in console backend is handed back as nothing.
    auto mine = std::make_unique<ScriptedBackend>();
    // Taken before the move, which leaves mine empty. It stays valid because the installed backend
    // is owned by the UI layer until it is handed back.
    ScriptedBackend *raw = mine.get();
    EXPECT_EQ(set_backend(std::move(mine)), nullptr);
    EXPECT_EQ(&backend(), raw);
    // A null argument brings the built-in backend back and returns ownership of the one that was
    // installed.
    auto back = set_backend(nullptr);
    EXPECT_EQ(back.get(), raw);
    EXPECT_EQ(&backend(), console);
}

// What a dialog did not ask for does not reach it: a timer it never set, a change while nothing
// is watched, a tray command without an icon or not in its menu. Fields can hold text as a
// toolkit's do: bytes that are not UTF-8 come back as U+FFFD.
TEST(ScriptedUiTest, LiveStepsReachOnlyWhatTheDialogAskedFor) {
    struct Proc : DialogProc {
        bool ask = false;
        int timers = 0, changes = 0, commands = 0;
        bool on_init(DialogHost &host) override {
            if (ask) {
                host.set_timer(7, 1000);
                host.watch_files({"/tmp/x"});
                // Command 41 is the icon's own and is delivered although the menu does not list
                // it. The menu entry numbered 0 can't be chosen, so command 0 is refused even with
                // the icon in place.
                host.set_tray_icon({"icon", "tip", {{40, "Quit"}, {0, ""}}, 41});
            }
            return true;
        }
        bool on_command(DialogHost &, int id) override {
            // Adds 1 for the two tray commands and 0 for the rest, so the OK press and the closing
            // cancel don't disturb the count.
            commands += id == 40 || id == 41;
            return true;
        }
        void on_timer(DialogHost &, int) override { ++timers; }
        void on_files_changed(DialogHost &) override { ++changes; }
    };
    // The same steps serve all cases. Proc does not end the dialog on OK, so it closes because the
    // script has run out.
    const std::vector<DialogStep> steps = {
        DialogStep::timer(7),         DialogStep::timer(8),         DialogStep::files_changed(),
        DialogStep::tray_command(40), DialogStep::tray_command(41), DialogStep::tray_command(0),
        DialogStep::press(IDOK)};
    // When asked with a tray, timer 7 and the file change arrive once each and commands 40 and 41
    // make two; timer 8 was not set and is refused. Without a tray the icon request has no effect,
    // so the three tray commands are refused while the timer and the file watch still work.
    const struct {
        const char *label;
        bool tray, ask;
        int timers, changes, commands;
        std::vector<std::string> refused;
    } cases[] = {
        {"nothing asked",
         true,
         false,
         0,
         0,
         0,
         {"timer 7", "timer 8", "files changed", "tray command 40", "tray command 41",
          "tray command 0"}},
        {"asked, with a tray", true, true, 1, 1, 2, {"timer 8", "tray command 0"}},
        {"asked, without a tray",
         false,
         true,
         1,
         1,
         0,
         {"timer 8", "tray command 40", "tray command 41", "tray command 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ScopedScriptedUi ui;
        // Has to come before run_dialog, because the procedure asks for its icon in on_init.
        ui->set_tray_available(c.tray);
        ui->push_dialog(steps);
        Proc proc;
        proc.ask = c.ask;
        run_dialog(nullptr, test::pass_phrase_template(), proc);
        EXPECT_EQ(proc.timers, c.timers);
        EXPECT_EQ(proc.changes, c.changes);
        EXPECT_EQ(proc.commands, c.commands);
        EXPECT_EQ(ui->dialogs().at(0).refused_steps, c.refused);
    }

    ScopedScriptedUi ui;
    ui->set_fields_hold_unicode(true);
    // The byte F6 can't stand before r in UTF-8, so it comes back as EF BF BD, the encoding of
    // U+FFFD. The pair C3 A9 is valid and stays as it is.
    ui->push_dialog({DialogStep::type(kEditId, "j\xF6rg \xC3\xA9"), DialogStep::snapshot()});
    test::PassPhraseProc proc;
    run_dialog(nullptr, test::pass_phrase_template(), proc);
    EXPECT_EQ(ui->dialogs().at(0).snapshots.at(0).texts.at(kEditId), "j\xEF\xBF\xBDrg \xC3\xA9");
}

}  // namespace
}  // namespace varn::ui
