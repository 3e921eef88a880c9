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
    int owner_tag = 0;
    EXPECT_EQ(message_box(&owner_tag, "Overwrite?", "Quillon", MB_YESNO), IDNO);
    EXPECT_EQ(message_box(nullptr, "Card not found", "Cardstow", MB_RETRYCANCEL), IDRETRY);
    // Queue empty: the default button.
    EXPECT_EQ(message_box(nullptr, "Delete?", "Zuvane", MB_YESNO | MB_DEFBUTTON2), IDNO);
    ASSERT_EQ(ui->boxes().size(), 3u);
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
    ui->push_dialog({DialogStep::type(kEditId, "secret"), DialogStep::press(IDOK)});
    test::PassPhraseProc proc;
    DialogTemplate tmpl = test::pass_phrase_template();
    EXPECT_EQ(run_dialog(nullptr, tmpl, proc), IDOK);
    EXPECT_EQ(proc.typed, "secret");
    ASSERT_EQ(ui->dialogs().size(), 1u);
    const DialogRecord &d = ui->dialogs()[0];
    EXPECT_EQ(d.tmpl.caption, "Pass phrase");
    EXPECT_EQ(d.tmpl.controls.size(), tmpl.controls.size());
    EXPECT_EQ(d.tmpl.controls[1].flags & kPassword, kPassword);
    EXPECT_FALSE(d.init_result);
    // The first of the controls sharing an id is the one the procedure reaches.
    EXPECT_EQ(d.texts_after_init.at(kPromptId), "Enter pass phrase for alice:");
    EXPECT_EQ(d.texts_after_init.at(kEditId), "");
    EXPECT_EQ(d.texts_after_init.at(IDOK), "OK");
    EXPECT_EQ(d.texts_at_end.at(kEditId), "secret");
    EXPECT_EQ(d.result, IDOK);
}

TEST(ScriptedUiTest, DialogOutcomes) {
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
        ASSERT_EQ(ui->dialogs().size(), 1u);
        EXPECT_EQ(ui->dialogs()[0].result, c.result);
    }
}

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

TEST(ScriptedUiTest, WaitCursorIsCounted) {
    ScopedScriptedUi ui;
    {
        WaitCursor outer;
        WaitCursor inner;
        EXPECT_EQ(ui->wait_cursor_depth(), 2);
    }
    EXPECT_EQ(ui->wait_cursor_depth(), 0);
    EXPECT_EQ(ui->wait_cursor_shows(), 2);
}

TEST(ScriptedUiTest, ScopesInstallAndRestoreBackends) {
    Backend *console = &backend();
    EXPECT_EQ(dynamic_cast<ScriptedBackend *>(console), nullptr);
    {
        ScopedScriptedUi outer;
        EXPECT_EQ(&backend(), &*outer);
        {
            ScopedScriptedUi inner;
            EXPECT_EQ(&backend(), &*inner);
            message_box(nullptr, "inner", "t", MB_OK);
        }
        EXPECT_EQ(&backend(), &*outer);
        EXPECT_TRUE(outer->boxes().empty());
    }
    EXPECT_EQ(&backend(), console);

    // The built-in console backend is handed back as nothing.
    auto mine = std::make_unique<ScriptedBackend>();
    ScriptedBackend *raw = mine.get();
    EXPECT_EQ(set_backend(std::move(mine)), nullptr);
    EXPECT_EQ(&backend(), raw);
    auto back = set_backend(nullptr);
    EXPECT_EQ(back.get(), raw);
    EXPECT_EQ(&backend(), console);
}

}  // namespace
}  // namespace varn::ui
