// The pass-phrase and PIN dialog: its template, its procedure through the scripted backend, the
// prompt state, the module instance, and the console backend at a real terminal.
#include "passphrase_dialog.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "env_guard.h"
#include "fresh_process/fresh_process.h"
#include "platform/secret_source.h"
#include "platform/ui_scripted.h"
#include "pty/pty_session.h"
#include "sslutils.h"

using namespace varn;
using ui::DialogStep;
using ui::IDCANCEL;
using ui::IDOK;

namespace {

// The template test spells out 3692 and 3691 instead of using these names, so a changed id in the
// header fails there even though the scripted steps would follow the change.
constexpr int kEdit = passphrase::kEditId;
constexpr int kPrompt = passphrase::kPromptId;

TEST(PassphraseTemplate, CaptionFontAndFourControls) {
    ui::DialogTemplate t = passphrase::make_template();
    EXPECT_EQ(t.caption, "Varn PassPhrase or PIN");
    EXPECT_EQ(t.font_name, "Arial");
    EXPECT_EQ(t.font_points, 8);
    EXPECT_EQ(t.rect, (ui::Rect{60, 52, 200, 64}));
    EXPECT_EQ(t.style, 0x90C80BC4u);
    EXPECT_EQ(t.ex_style, 0u);
    EXPECT_EQ(t.flags, ui::kCentered | ui::kSystemMenu);
    EXPECT_EQ(t.icon, "");

    // Rows are matched to the template by position, so the order of the controls is checked along
    // with their contents.
    static const struct {
        const char *label;
        ui::ControlKind kind;
        int id;
        const char *text;
        ui::Rect rect;
        unsigned style;
        unsigned flags;
    } controls[] = {
        {"entry field",
         ui::ControlKind::Edit,
         3692,
         "",
         {10, 22, 180, 12},
         0x508100A0,
         ui::kPassword | ui::kBorder | ui::kTabStop | ui::kAutoHScroll},
        {"OK", ui::ControlKind::Button, IDOK, "OK", {55, 41, 40, 14}, 0x50010000, ui::kTabStop},
        {"Cancel",
         ui::ControlKind::Button,
         IDCANCEL,
         "Cancel",
         {107, 41, 40, 14},
         0x50010000,
         ui::kTabStop},
        {"prompt", ui::ControlKind::Static, 3691, "", {10, 8, 180, 10}, 0x50000000, ui::kNone},
    };
    // The loop indexes t.controls by the row number, so a wrong count has to end the test here,
    // before a shorter template is read past its end.
    ASSERT_EQ(t.controls.size(), std::size(controls));
    for (std::size_t i = 0; i < std::size(controls); ++i) {
        const auto &want = controls[i];
        const ui::Control &got = t.controls[i];
        SCOPED_TRACE(want.label);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.rect, want.rect);
        EXPECT_EQ(got.style, want.style);
        EXPECT_EQ(got.flags, want.flags);
    }
}

// A buffer with guard bytes after the size the dialog is given.
struct Buffer {
    // Each case passes a size of at most 12, which leaves at least four 'x' bytes at the end to
    // show a write beyond the given size.
    static constexpr int kTotal = 16;
    char bytes[kTotal];
    Buffer() { std::memset(bytes, 'x', sizeof bytes); }
    // The explicit length keeps zero bytes in the string. Built from the pointer alone, it would
    // stop at the terminator and hide what follows it.
    std::string all() const { return std::string(bytes, sizeof bytes); }
};

TEST(PassphraseDialog, ResultsAndBuffer) {
    const std::string untouched(Buffer::kTotal, 'x');
    // Cancel ends the dialog with 0, not with IDCANCEL, so the expected value is named separately
    // from the button that is pressed.
    const int ended_ok = IDOK, ended_cancel = 0, not_shown = ui::kDialogFailed;
    const struct {
        const char *label;
        std::vector<DialogStep> steps;
        bool shown;
        // The size counts the terminator: with 5, typing "abcdefg" leaves "abcd" and a zero byte,
        // returns 4, and the other 11 bytes stay 'x'.
        int size;
        int result;
        std::string buffer;  // all kTotal bytes afterwards
        // A return value of 0 can mean OK on an empty field, Cancel or a dialog that was not
        // shown. This field and the buffer contents tell the three apart.
        int dialog_result;
    } cases[] = {
        {"OK copies what was typed",
         {DialogStep::type(kEdit, "abc"), DialogStep::press(IDOK)},
         true,
         8,
         3,
         std::string("abc\0", 4) + std::string(12, 'x'),
         ended_ok},
        {"OK keeps at most size - 1 characters",
         {DialogStep::type(kEdit, "abcdefg"), DialogStep::press(IDOK)},
         true,
         5,
         4,
         std::string("abcd\0", 5) + std::string(11, 'x'),
         ended_ok},
        {"OK on an empty field",
         {DialogStep::press(IDOK)},
         true,
         5,
         0,
         std::string(1, '\0') + std::string(15, 'x'),
         ended_ok},
        {"other commands do nothing",
         {DialogStep::type(kEdit, "pin"), DialogStep::press(kEdit), DialogStep::press(kPrompt),
          DialogStep::press(77), DialogStep::press(IDOK)},
         true,
         8,
         3,
         std::string("pin\0", 4) + std::string(12, 'x'),
         ended_ok},
        {"Cancel zeroes all size bytes",
         {DialogStep::type(kEdit, "abcdefg"), DialogStep::press(IDCANCEL)},
         true,
         10,
         0,
         std::string(10, '\0') + std::string(6, 'x'),
         ended_cancel},
        {"Cancel with more typed than fits zeroes exactly size bytes",
         {DialogStep::type(kEdit, std::string(40, 'p')), DialogStep::press(IDCANCEL)},
         true,
         12,
         0,
         std::string(12, '\0') + std::string(4, 'x'),
         ended_cancel},
        {"a dialog that cannot be shown leaves the buffer as it was",
         {},
         false,
         10,
         0,
         untouched,
         not_shown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A new scripted backend for each case starts with no recorded dialogs, so entry 0 below
        // belongs to the current case.
        ui::ScopedScriptedUi scripted;
        // With nothing pushed the backend has no dialog to run and reports kDialogFailed, yet the
        // attempt is still recorded and counted below.
        if (c.shown) scripted->push_dialog(c.steps);
        Buffer buf;
        EXPECT_EQ(read_passphrase_win32(buf.bytes, c.size, 0, nullptr), c.result);
        EXPECT_EQ(buf.all(), c.buffer);
        ASSERT_EQ(scripted->dialogs().size(), 1u);
        const ui::DialogRecord &d = scripted->dialogs()[0];
        EXPECT_EQ(d.owner, nullptr);
        EXPECT_EQ(d.tmpl.caption, "Varn PassPhrase or PIN");
        EXPECT_EQ(d.result, c.dialog_result);
        // The state after initialisation is checked only for a dialog that ran; at() would throw
        // if the entry field had no recorded text.
        if (c.shown) {
            EXPECT_TRUE(d.init_result);  // the focus goes to the entry field
            EXPECT_EQ(d.texts_after_init.at(kEdit), "");
        }
    }
}

// A program run without a terminal gives the answer beforehand (-passin): no dialog is shown,
// for a pass phrase as for a card PIN, and the buffer is filled as OK would fill it.
TEST(PassphraseDialog, AnAnswerGivenBeforehandIsEnteredWithoutADialog) {
    varn::testing::EnvGuard env("VARN_TEST_ANSWER", "abcdefg");
    auto answer = std::make_shared<secrets::Secret>();
    ASSERT_TRUE(secrets::read_secret(*secrets::parse_source("env:VARN_TEST_ANSWER", nullptr),
                                     *answer, nullptr));
    ui::ScopedScriptedUi scripted;
    // The answer outlives the call that sets it, so it is cleared on leaving the scope, even
    // through an exception. Left in place, it would answer for dialogs in later tests of the same
    // process.
    struct Taken {
        ~Taken() { secrets::set_dialog_answer(nullptr); }
    } taken_at_the_end;
    secrets::set_dialog_answer(answer);
    Buffer buf;
    // Seven characters and the terminator fill the size of 8 exactly, so nothing is cut off here;
    // the size of 5 below covers truncation.
    EXPECT_EQ(read_passphrase_win32(buf.bytes, 8, 0, nullptr), 7);
    EXPECT_EQ(buf.all(), std::string("abcdefg\0", 8) + std::string(8, 'x'));
    Buffer small;
    // Starting from -1 shows that ask() stored the length itself.
    int length = -1;
    // The same answer serves this second request, so the first call did not use it up.
    EXPECT_EQ(passphrase::ask(small.bytes, 5, &length), passphrase::Answer::Entered);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(small.all(), std::string("abcd\0", 5) + std::string(11, 'x'));
    EXPECT_TRUE(scripted->dialogs().empty());

    // Taken away, the dialog asks again.
    secrets::set_dialog_answer(nullptr);
    scripted->push_dialog({DialogStep::type(kEdit, "typed"), DialogStep::press(IDOK)});
    Buffer typed;
    EXPECT_EQ(read_passphrase_win32(typed.bytes, 8, 0, nullptr), 5);
    // One record in total means that only the call after the answer was cleared opened a dialog.
    EXPECT_EQ(scripted->dialogs().size(), 1u);
}

// The prompt is process-wide and never goes back to none, so these run in a child.
TEST(PassphraseDialog, PromptStaysForEveryLaterDialog) {
    // The child's outcome comes back as a string, and an empty one is taken as success.
    EXPECT_EQ(
        varn::testing::in_fresh_process([] {
            ui::ScopedScriptedUi scripted;
            char buf[8];
            // This dialog runs before any prompt is set, so it records the default text.
            scripted->push_dialog({DialogStep::press(IDCANCEL)});
            read_passphrase_win32(buf, sizeof buf, 0, nullptr);
            ASSERT_EQ(read_passphrase_win32_prompt("Smart Card User PIN:", 0), 0);
            scripted->push_dialog({DialogStep::press(IDCANCEL)});
            scripted->push_dialog({DialogStep::press(IDCANCEL)});
            // The third argument is 1 here and 0 in the next call, and both must show the same
            // prompt.
            read_passphrase_win32(buf, sizeof buf, 1, nullptr);
            read_passphrase_win32(buf, sizeof buf, 0, nullptr);
            std::string prompt = "Smart Card SO PIN:";
            read_passphrase_win32_prompt(prompt.c_str(), 0);
            prompt.assign(prompt.size(), '?');  // the dialog keeps its own copy
            scripted->push_dialog({DialogStep::press(IDCANCEL)});
            read_passphrase_win32(buf, sizeof buf, 0, nullptr);

            // Joining the prompts with a separator lets one comparison check their number, order
            // and text.
            std::string shown;
            for (const ui::DialogRecord &d : scripted->dialogs())
                shown += d.texts_after_init.at(kPrompt) + "|";
            EXPECT_EQ(
                shown,
                "PassPhrase or PIN:|Smart Card User PIN:|Smart Card User PIN:|Smart Card SO PIN:|");
        }),
        "");
}

TEST(PassphraseDialog, ModuleInstance) {
    Dl_info info{};
    // Unlike most C calls, dladdr returns 0 on failure.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&read_passphrase_win32), &info), 0);
    void *recorded = passphrase::module_instance();
    EXPECT_EQ(recorded, info.dli_fbase);
    // Only the address matters: it is a valid pointer that differs from the recorded instance.
    int other = 0;
    EXPECT_EQ(save_instance(&other), &other);
    EXPECT_EQ(passphrase::module_instance(), &other);
    // The instance is shared state, so the original is put back for whatever runs later in this
    // process.
    EXPECT_EQ(save_instance(recorded), recorded);
}

// ---- the console backend at a real terminal ----

std::string hex(const char *p, std::size_t n) {
    std::string out;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        // Without the cast a negative char would be sign-extended: byte e9 would print as ffffffe9
        // and be cut to "ff" by the three-byte buffer.
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(p[i]));
        out += b;
    }
    return out;
}

// The child asks through the console backend and reports the result, the buffer in hex (so that
// the secret itself never reaches the terminal) and whether echo is back on.
varn::test::PtySession ask_at_terminal(const char *prompt) {
    return varn::test::PtySession::spawn([prompt]() -> int {
        // A null prompt leaves the default in place. The pointer is captured as it is, so the text
        // must stay alive until the child has used it; the callers pass literals.
        if (prompt != nullptr) read_passphrase_win32_prompt(prompt, 0);
        char buf[12];
        std::memset(buf, 'x', sizeof buf);
        // The size is two less than the buffer, so the last two bytes must still be 'x' in the
        // report.
        int n = read_passphrase_win32(buf, 10, 0, nullptr);
        termios t{};
        // The terminal is queried after the read has returned, so this sees the mode the console
        // backend left behind.
        tcgetattr(0, &t);
        std::printf("result=%d buffer=%s echo=%s\n", n, hex(buf, sizeof buf).c_str(),
                    (t.c_lflag & ECHO) ? "on" : "off");
        return 0;
    });
}

TEST(PassphraseConsole, EnterIsOkWithoutEcho) {
    varn::test::PtySession s = ask_at_terminal(nullptr);
    ASSERT_TRUE(s.ok());
    // Typing waits for the prompt, because characters sent while echo is still on would be echoed
    // by the terminal and fail the search below.
    ASSERT_TRUE(s.read_until("PassPhrase or PIN: ")) << s.output();
    s.consume();
    ASSERT_TRUE(s.write("s3cret-long\r"));
    EXPECT_EQ(s.wait(), 0);
    // The child reports the buffer in hex, so the plain text could appear here only through echo.
    EXPECT_EQ(s.output().find("s3cret"), std::string::npos) << s.output();
    // Of the 11 characters typed, 9 fit in a size of 10. The literal is those nine, a zero byte
    // and the two untouched 'x' bytes, 12 in all; the escape ends at the zero because 'x' is not
    // an octal digit.
    EXPECT_NE(s.unread().find("result=9 buffer=" + hex("s3cret-lo\0xx", 12) + " echo=on"),
              std::string::npos)
        << s.output();
}

TEST(PassphraseConsole, EndOfInputIsCancel) {
    varn::test::PtySession s = ask_at_terminal("Smart Card User PIN:");
    ASSERT_TRUE(s.ok());
    // The trailing space is added by the console backend; the prompt was passed without it.
    ASSERT_TRUE(s.read_until("Smart Card User PIN: ")) << s.output();
    s.consume();
    // Byte 4 is Ctrl-D, which a terminal in line mode turns into end of input when the line is
    // still empty.
    ASSERT_TRUE(s.write("\x04"));
    EXPECT_EQ(s.wait(), 0);
    // Cancel zeroes the 10 bytes it was given, and 7878 is the hex of the two 'x' bytes after
    // them. Echo must be restored on this path as well.
    EXPECT_NE(s.unread().find("result=0 buffer=" + hex(std::string(10, '\0').c_str(), 10) +
                              "7878 echo=on"),
              std::string::npos)
        << s.output();
}

}  // namespace
