// The Qt backend's template dialogs: the pass-phrase dialog typed with QTest, the keyboard rules,
// fields, nested modals, the window menu and its translation, end_dialog in on_init.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTranslator>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "passphrase_dialog.h"
#include "qt_test_support.h"
#include "sslutils.h"
#include "temp_dir.h"
#include "test_dialog.h"

namespace varn::ui {
namespace {

using test::child;
using test::close_box;
using test::key;
using test::type_text;
using test::when_modal_opens;

// Runs dialogs built from templates and plays the user in them. run_dialog blocks until the
// procedure calls end_dialog, so a test first registers a callback that sends keys and clicks once
// the window is up, and the DialogProc subclass records the commands and texts that reach it.
// Controls are found by their numeric id, which is also their object name. A window opened from
// within a dialog needs its own callback registered before the key that opens it. The pass-phrase
// prompt is kept for the whole process, so the test that changes it has to run after the one that
// expects the default.
class QtDialogTest : public test::QtUiTest {};

// The pass-phrase dialog, as the key loader opens it.
TEST_F(QtDialogTest, PassphraseDialogTypedWithTheKeyboard) {
    constexpr int kEdit = passphrase::kEditId;
    struct Case {
        const char *label;
        // The size told to the reader, not the size of the array, which is always 32 bytes; the
        // rest serves to catch writes past the end.
        int size;
        const char *typed;
        std::function<void(QWidget *)> finish;
        int rc;
        const char *buffer;  // nullptr: all size bytes zero
    };
    // The id is captured by value, because the returned function runs long after this call has
    // ended.
    auto click = [](int id) {
        return [id](QWidget *d) { QTest::mouseClick(child<QPushButton>(d, id), Qt::LeftButton); };
    };
    auto press = [](Qt::Key k) { return [k](QWidget *) { key(k); }; };
    // One byte of the buffer is kept for the terminator: with size 5, "1234567" gives "1234" and a
    // return value of 4. OK on an empty field and a cancelled dialog both return 0, so the return
    // value alone does not tell them apart.
    const Case cases[] = {
        {"OK clicked", 16, "secret", click(IDOK), 6, "secret"},
        {"Enter in the field", 16, "secret", press(Qt::Key_Return), 6, "secret"},
        {"keypad Enter", 16, "pin", press(Qt::Key_Enter), 3, "pin"},
        {"a buffer of five keeps four", 5, "1234567", press(Qt::Key_Return), 4, "1234"},
        {"OK on an empty field", 16, "", click(IDOK), 0, ""},
        {"Cancel after typing", 16, "secret", click(IDCANCEL), 0, nullptr},
        {"Escape", 16, "secret", press(Qt::Key_Escape), 0, nullptr},
        {"close box", 16, "secret", [](QWidget *d) { close_box(d); }, 0, nullptr},
        {"Tab to OK, Space", 16, "pw",
         [](QWidget *) {
             key(Qt::Key_Tab);
             key(Qt::Key_Space);
         },
         2, "pw"},
        {"Tab twice to Cancel, Enter", 16, "pw",
         [](QWidget *) {
             key(Qt::Key_Tab);
             key(Qt::Key_Tab);
             // With the focus on Cancel, Enter presses Cancel and not the default button, so the
             // typed text is thrown away.
             key(Qt::Key_Return);
         },
         0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        char buf[32];
        // A filler that is neither zero nor part of the typed texts shows both whether a cancel
        // cleared the buffer and whether anything was written beyond size.
        std::memset(buf, 'x', sizeof buf);
        bool seen = false;
        when_modal_opens([&](QWidget *d) {
            seen = true;
            EXPECT_EQ(d->windowTitle(), "Varn PassPhrase or PIN");
            auto *prompt = child<QLabel>(d, passphrase::kPromptId);
            auto *edit = child<QLineEdit>(d, kEdit);
            ASSERT_NE(prompt, nullptr);
            ASSERT_NE(edit, nullptr);
            EXPECT_EQ(prompt->text(), "PassPhrase or PIN:");
            EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
            // The field has the focus from the start, which is why the text can be typed without a
            // click first.
            EXPECT_EQ(QApplication::focusWidget(), edit);
            EXPECT_TRUE(d->isModal());
            type_text(QString::fromUtf8(c.typed));
            c.finish(d);
        });
        int rc = read_passphrase_win32(buf, c.size, 0, nullptr);
        EXPECT_TRUE(seen);
        EXPECT_EQ(rc, c.rc);
        if (c.buffer != nullptr) {
            EXPECT_STREQ(buf, c.buffer);
        } else {
            // A cancel has to clear all size bytes and not just the first, so that nothing typed
            // or left over stays in the caller's buffer.
            for (int i = 0; i < c.size; ++i) EXPECT_EQ(buf[i], '\0') << "byte " << i;
        }
        for (std::size_t i = static_cast<std::size_t>(c.size); i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], 'x') << "written beyond the buffer at " << i;
    }
}

// After the table above: the prompt stays for every later dialog of the process.
TEST_F(QtDialogTest, PassphraseDialogShowsAPromptSetEarlier) {
    read_passphrase_win32_prompt("Smart Card User PIN:", 0);
    // Two rounds, because the prompt has to outlast the first dialog and not be used up by it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QString shown;
        when_modal_opens([&](QWidget *d) {
            shown = child<QLabel>(d, passphrase::kPromptId)->text();
            type_text("1234");
            key(Qt::Key_Return);
        });
        char buf[16] = {};
        EXPECT_EQ(read_passphrase_win32(buf, sizeof buf, 0, nullptr), 4);
        EXPECT_EQ(shown, "Smart Card User PIN:");
    }
}

// A dialog with two edits, a static, three tab-stop buttons (OK the default) and one button
// without a tab stop. Its procedure records every command and ends only on OK or an id it is
// told to end on.
constexpr int kName = 100, kNumber = 101, kOne = 10, kNoStop = 11, kText = 102;

// Without the default flag OK stays an ordinary button with the same id, which lets a test see
// what Enter does when no button is marked.
DialogTemplate keyboard_template(bool with_default = true) {
    DialogTemplate t;
    t.caption = "Keys";
    t.font_name = "MS Sans Serif";
    t.font_points = 8;
    t.rect = {0, 0, 220, 120};
    t.flags = kSystemMenu;
    const unsigned def = with_default ? kDefaultButton : kNone;
    // The order of this list is the Tab order. kNoStop and kText have no kTabStop, so the keyboard
    // tests reach them with setFocus. The static has id -1 and is looked up by the name "-1".
    t.controls = {
        {ControlKind::Edit, kName, "", {10, 10, 100, 12}, kTabStop | kBorder, 0},
        {ControlKind::Edit,
         kNumber,
         "",
         {10, 26, 40, 12},
         kTabStop | kBorder | kDigitsOnly | kRightAlign,
         0},
        {ControlKind::Static, -1, "Label & text", {60, 26, 60, 10}, kNone, 0},
        {ControlKind::Button, kOne, "One", {160, 10, 50, 14}, kTabStop, 0},
        {ControlKind::Button, IDOK, "OK", {160, 28, 50, 14}, kTabStop | def, 0},
        {ControlKind::Button, IDCANCEL, "Cancel", {160, 46, 50, 14}, kTabStop, 0},
        {ControlKind::Button, kNoStop, "No stop", {160, 64, 50, 14}, kNone, 0},
        {ControlKind::Edit,
         kText,
         "",
         {10, 44, 140, 60},
         kMultiLine | kReadOnly | kVScroll | kHScroll | kBorder,
         0},
    };
    return t;
}

// Keeps the ids in the order they arrive. IDOK ends the dialog whatever end_on says, so end_on
// adds a second way out and does not replace the first. The texts are read before end_dialog,
// while the fields still hold them.
class RecordingProc : public DialogProc {
  public:
    int end_on = IDOK;
    std::string initial_text = "line one\r\nline two is a long line that does not wrap";
    std::vector<int> commands;
    std::string name_at_end, number_at_end, text_at_end;

    bool on_init(DialogHost &host) override {
        host.set_item_text(kText, initial_text);
        return true;
    }
    bool on_command(DialogHost &host, int id) override {
        commands.push_back(id);
        if (id == end_on || id == IDOK) {
            name_at_end = host.item_text(kName);
            number_at_end = host.item_text(kNumber);
            text_at_end = host.item_text(kText);
            host.end_dialog(id);
        }
        // Other ids, IDCANCEL among them, also count as handled but end nothing, so Escape and the
        // close box leave the window open.
        return true;
    }
};

QString focus_name() {
    QWidget *w = QApplication::focusWidget();
    // An empty name stands for no focus at all, so a lost focus shows up as a gap in the recorded
    // order.
    return w != nullptr ? w->objectName() : QString();
}

TEST_F(QtDialogTest, TabAndShiftTabFollowTheTemplateOrder) {
    RecordingProc proc;
    QStringList order;
    when_modal_opens([&](QWidget *) {
        order << focus_name();
        // Five Tabs from 100 give 101, 10, 1, 2 and 100 again, so the wrap is covered. The two
        // steps back then give 2 and 1.
        for (int i = 0; i < 5; ++i) {
            key(Qt::Key_Tab);
            order << focus_name();
        }
        // Qt reports Shift+Tab as its own key, Key_Backtab, with the Shift modifier still set.
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        order << focus_name();
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        order << focus_name();
        QTest::mouseClick(child<QPushButton>(QApplication::activeModalWidget(), IDOK),
                          Qt::LeftButton);
    });
    EXPECT_EQ(run_dialog(nullptr, keyboard_template(), proc), IDOK);
    // The controls without a tab stop are skipped; Tab wraps round.
    const QStringList want = {"100", "101", "10", "1", "2", "100", "2", "1"};
    EXPECT_EQ(order, want);
}

TEST_F(QtDialogTest, KeysSendTheirCommandsToTheProcedure) {
    struct Case {
        const char *label;
        bool with_default;
        std::function<void(QWidget *)> keys;
        std::vector<int> commands;
        int result;
    };
    auto focus = [](QWidget *d, int id) { child<QWidget>(d, id)->setFocus(); };
    // The expected commands are in order of arrival. The rows that focus a field or button capture
    // the focus helper by reference, which holds because both live until the test ends.
    const Case cases[] = {
        {"Enter in an edit presses the default button",
         true,
         [](QWidget *) { key(Qt::Key_Return); },
         {IDOK},
         IDOK},
        {"without a default button Enter sends IDOK",
         false,
         [](QWidget *) { key(Qt::Key_Return); },
         {IDOK},
         IDOK},
        {"Enter in the read-only multi-line field presses the default button",
         true,
         [&](QWidget *d) {
             focus(d, kText);
             key(Qt::Key_Return);
         },
         {IDOK},
         IDOK},
        {"Enter on a focused button presses that button",
         true,
         [&](QWidget *d) {
             focus(d, kOne);
             key(Qt::Key_Return);
             focus(d, IDOK);
             key(Qt::Key_Return);
         },
         {kOne, IDOK},
         IDOK},
        {"Space presses the focused button",
         true,
         [&](QWidget *d) {
             // Space acts on whatever button has the focus. kNoStop can be given the focus in code
             // although Tab skips it, and as end_on it also ends this dialog.
             focus(d, kOne);
             key(Qt::Key_Space);
             focus(d, kNoStop);
             key(Qt::Key_Space);
         },
         {kOne, kNoStop},
         kNoStop},
        {"Escape and the close box go to the procedure, which keeps the window",
         true,
         [](QWidget *d) {
             key(Qt::Key_Escape);
             close_box(d);
             EXPECT_TRUE(d->isVisible());
             // Needed to end the dialog: the two IDCANCEL commands before it were recorded but did
             // not close it.
             key(Qt::Key_Return);
         },
         {IDCANCEL, IDCANCEL, IDOK},
         IDOK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new procedure for each case, so the list of commands starts empty.
        RecordingProc proc;
        proc.end_on = kNoStop;
        when_modal_opens([&](QWidget *d) { c.keys(d); });
        EXPECT_EQ(run_dialog(nullptr, keyboard_template(c.with_default), proc), c.result);
        EXPECT_EQ(proc.commands, c.commands);
    }
}

TEST_F(QtDialogTest, FieldsShowAndGiveBackTheirTexts) {
    RecordingProc proc;
    when_modal_opens([&](QWidget *d) {
        auto *number = child<QLineEdit>(d, kNumber);
        auto *text = child<QPlainTextEdit>(d, kText);
        ASSERT_NE(number, nullptr);
        ASSERT_NE(text, nullptr);
        // CR LF shown as lines, no wrapping, scroll bars both ways, read-only.
        EXPECT_EQ(text->document()->blockCount(), 2);
        EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::NoWrap);
        EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_EQ(text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_TRUE(text->isReadOnly());
        // Goes to the name field, the first tab stop, which has the focus when the dialog opens.
        type_text("Alice <i>x</i>");
        // Only digits can be typed, right-aligned.
        number->setFocus();
        // The letter, the minus sign and the space are dropped one by one and the digits kept, so
        // "12a-3 4" becomes "1234"; the input is not refused as a whole.
        type_text("12a-3 4");
        EXPECT_EQ(number->text(), "1234");
        EXPECT_TRUE(number->alignment() & Qt::AlignRight);
        // Typing into the read-only field changes nothing.
        text->setFocus();
        type_text("zz");
        // A static shows its text as it is.
        EXPECT_EQ(d->findChild<QLabel *>("-1")->text(), "Label & text");
        // The focus is still in the read-only field, so this also relies on Enter reaching the
        // default button from there.
        key(Qt::Key_Return);
    });
    EXPECT_EQ(run_dialog(nullptr, keyboard_template(), proc), IDOK);
    EXPECT_EQ(proc.name_at_end, "Alice <i>x</i>");
    EXPECT_EQ(proc.number_at_end, "1234");
    // The field holds separate lines without CR LF, so the text given back has to have its line
    // ends restored to equal the original.
    EXPECT_EQ(proc.text_at_end, proc.initial_text);
}

TEST_F(QtDialogTest, PasswordFieldsAreClearedWhenTheDialogEnds) {
    class Proc : public test::PassPhraseProc {
      public:
        std::string after_end = "unset";
        bool on_command(DialogHost &host, int id) override {
            // The base class reads the typed text and ends the dialog, so the item_text call after
            // it sees the field as end_dialog left it. "unset" as the start value keeps a command
            // that did not arrive from looking like a cleared field.
            bool handled = PassPhraseProc::on_command(host, id);
            after_end = host.item_text(test::kEditId);
            return handled;
        }
    } proc;
    when_modal_opens([](QWidget *) {
        type_text("secret");
        key(Qt::Key_Return);
    });
    EXPECT_EQ(run_dialog(nullptr, test::pass_phrase_template(), proc), IDOK);
    EXPECT_EQ(proc.typed, "secret");
    EXPECT_EQ(proc.after_end, "");
}

TEST_F(QtDialogTest, DigitsOnlyLeavesRangesToTheProcedure) {
    // The procedure may put any text in; only typing is limited.
    class Proc : public RecordingProc {
      public:
        bool on_init(DialogHost &host) override {
            // Twenty nines do not fit in 64 bits, so a field that turned its text into a number
            // would not give the same digits back.
            host.set_item_text(kNumber, "99999999999999999999");
            return RecordingProc::on_init(host);
        }
    } proc;
    when_modal_opens([](QWidget *) { key(Qt::Key_Return); });
    EXPECT_EQ(run_dialog(nullptr, keyboard_template(), proc), IDOK);
    EXPECT_EQ(proc.number_at_end, "99999999999999999999");
}

TEST_F(QtDialogTest, EndDialogInInitEndsBeforeItShows) {
    test::PassPhraseProc proc;
    // The procedure ends the dialog with this value while it is still being set up, and run_dialog
    // has to return it without showing a window.
    proc.end_in_init = 77;
    bool shown = false;
    // If the window opens after all, it is noted and closed, so the test fails instead of hanging.
    when_modal_opens([&](QWidget *d) {
        shown = true;
        qobject_cast<QDialog *>(d)->done(-1);
    });
    EXPECT_EQ(run_dialog(nullptr, test::pass_phrase_template(), proc), 77);
    QTest::qWait(50);  // time for a window that did open to be seen
    EXPECT_FALSE(shown);
    EXPECT_EQ(proc.commands, 0);
}

// A box over a dialog over a main window: each parented to the one under it.
TEST_F(QtDialogTest, NestedModalsAreParentedToTheTopDialog) {
    // Has to differ from the ids already in the template: 1 and 2 are OK and Cancel, and the
    // others start at 10.
    constexpr int kOpenInner = 3;
    class MainProc : public DialogProc {
      public:
        test::PassPhraseProc inner;
        int inner_result = 0;
        bool on_init(DialogHost &) override { return true; }
        bool on_command(DialogHost &host, int id) override {
            if (id == kOpenInner) {
                // No owner is passed, so the backend has to find the topmost dialog itself. The
                // call blocks inside on_command, with the outer dialog waiting beneath it.
                inner_result = run_dialog(nullptr, test::pass_phrase_template(), inner);
                return true;
            }
            if (id == IDOK || id == IDCANCEL) host.end_dialog(id);
            return true;
        }
    } proc;
    DialogTemplate main = keyboard_template();
    main.caption = "Main";
    main.controls.push_back(
        {ControlKind::Button, kOpenInner, "Open", {10, 100, 50, 14}, kTabStop, 0});

    // The windows are gone by the time these are checked, so the pointers may be compared but not
    // followed.
    QWidget *outer = nullptr, *inner_parent = nullptr, *inner = nullptr, *box_parent = nullptr;
    QString box_text;
    when_modal_opens([&](QWidget *d) {
        outer = d;
        when_modal_opens([&](QWidget *d2) {
            inner = d2;
            inner_parent = d2->parentWidget();
            // The watcher for the box has to be in place before the Enter below, which opens the
            // box and returns only when it has been answered.
            when_modal_opens([&](QWidget *box) {
                box_parent = box->parentWidget();
                box_text = qobject_cast<QMessageBox *>(box)->text();
                key(Qt::Key_Return);
            });
            key(Qt::Key_Return);  // empty: the procedure refuses it with a box
            // The box had the activation. Typing before the dialog has it back could lose the
            // text.
            test::wait_active(d2);
            type_text("pw");
            key(Qt::Key_Return);
        });
        // Returns only after the inner dialog has ended, so the click on OK that follows reaches
        // an outer dialog that is no longer blocked.
        QTest::mouseClick(child<QPushButton>(d, kOpenInner), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(d, IDOK), Qt::LeftButton);
    });
    EXPECT_EQ(run_dialog(nullptr, main, proc), IDOK);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner_parent, outer);
    EXPECT_EQ(box_parent, inner);
    EXPECT_EQ(box_text, "The pass phrase is empty.");
    EXPECT_EQ(proc.inner_result, IDOK);
    EXPECT_EQ(proc.inner.typed, "pw");
}

// Runs fn once on the next popup menu.
void when_popup_opens(std::function<void(QMenu *)> fn) {
    // The finder returns null until a visible popup exists, and fn gets the menu it found.
    test::when_ready<QMenu>(
        [] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            return menu != nullptr && menu->isVisible() ? menu : nullptr;
        },
        fn);
}

QStringList texts_of(QMenu *menu) {
    QStringList texts;
    for (QAction *a : menu->actions())
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return texts;
}

// The low four bits of a system command are masked off before the comparison, so an item's id has
// to be a multiple of 16: 16 & 0xFFF0 is still 16, while 17 would also come out as 16.
constexpr int kAbout = 16;

class MenuProc : public DialogProc {
  public:
    bool appended = false;
    std::vector<int> sys_commands;
    bool on_init(DialogHost &host) override {
        // Id 0 with an empty text adds a separator. Both calls have to succeed for appended to be
        // true, and a dialog without a window menu makes it false.
        appended = host.append_system_menu_item(0, "") &&
                   host.append_system_menu_item(kAbout, "&About zuvane...");
        return true;
    }
    bool on_command(DialogHost &host, int id) override {
        if (id == IDOK || id == IDCANCEL) host.end_dialog(id);
        return true;
    }
    bool on_sys_command(DialogHost &, int command) override {
        sys_commands.push_back(command);
        // False hands the command back to the dialog. For SC_CLOSE this leads to IDCANCEL in
        // on_command, which is what ends the dialog here.
        if ((command & 0xFFF0) != kAbout) return false;
        message_box(nullptr, "zuvane Version 1.0", "About zuvane", MB_OK);
        return true;
    }
};

TEST_F(QtDialogTest, WindowMenuItemsReachTheProcedure) {
    MenuProc proc;
    DialogTemplate t = keyboard_template();
    t.flags = kSystemMenu | kMinimizeBox | kCentered;
    QStringList keyboard_menu, context_menu;
    QString about_caption;
    QWidget *about_parent = nullptr, *dialog = nullptr;
    when_modal_opens([&](QWidget *d) {
        dialog = d;
        EXPECT_TRUE(d->windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_TRUE(d->windowFlags() & Qt::WindowCloseButtonHint);
        // Alt+Space opens the window menu; its mnemonic chooses About, which opens a box.
        when_popup_opens([&](QMenu *menu) {
            keyboard_menu = texts_of(menu);
            when_modal_opens([&](QWidget *box) {
                about_caption = box->windowTitle();
                about_parent = box->parentWidget();
                key(Qt::Key_Return);
            });
            // The mnemonic of "&About zuvane...", sent to the menu itself because the popup takes
            // the keyboard while it is open.
            QTest::keyClick(menu, Qt::Key_A);
        });
        key(Qt::Key_Space, Qt::AltModifier);
        // The same menu on a right click; Close sends SC_CLOSE, by default IDCANCEL.
        when_popup_opens([&](QMenu *menu) {
            context_menu = texts_of(menu);
            QTest::keyClick(menu, Qt::Key_C);
        });
        QContextMenuEvent right_click(QContextMenuEvent::Mouse, QPoint(5, 5),
                                      d->mapToGlobal(QPoint(5, 5)));
        // The event is delivered at once, without going through the event queue, so right_click
        // can live on the stack.
        QApplication::sendEvent(d, &right_click);
    });
    EXPECT_EQ(run_dialog(nullptr, t, proc), IDCANCEL);
    EXPECT_TRUE(proc.appended);
    // The standard entries come first, followed by the separator and the item that on_init
    // appended. Both ways of opening the menu have to show this same list.
    const QStringList want = {"&Restore",       "Mi&nimize", "-",
                              "&Close\tAlt+F4", "-",         "&About zuvane..."};
    EXPECT_EQ(keyboard_menu, want);
    EXPECT_EQ(context_menu, want);
    EXPECT_EQ(proc.sys_commands, (std::vector<int>{kAbout, SC_CLOSE}));
    EXPECT_EQ(about_caption, "About zuvane");
    EXPECT_EQ(about_parent, dialog);
}

// A translator that knows one text of the window menu, under the dialog class's own name.
class CloseTranslator : public QTranslator {
  public:
    // No translation file is loaded, so the base class would call this translator empty, and
    // installTranslator returns false for an empty one.
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *source, const char *, int) const override {
        if (qstrcmp(context, "varn::ui::qt::TemplateDialog") == 0 &&
            qstrcmp(source, "&Close\tAlt+F4") == 0)
            return QStringLiteral("&Schliessen\tAlt+F4");
        // A null string means that this translator has no answer, so other texts stay as they are
        // in the source.
        return {};
    }
};

// The window menu's texts are looked up under the dialog's class name, so a translation for the
// dialog reaches them.
TEST_F(QtDialogTest, WindowMenuTextsAreTranslatedUnderTheDialogsName) {
    CloseTranslator translator;
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    MenuProc proc;
    DialogTemplate t = keyboard_template();
    t.flags = kSystemMenu | kCentered;
    QStringList menu;
    when_modal_opens([&](QWidget *) {
        when_popup_opens([&](QMenu *m) {
            menu = texts_of(m);
            // This Escape closes the menu alone; the one after it goes to the dialog and ends it
            // with IDCANCEL.
            QTest::keyClick(m, Qt::Key_Escape);
        });
        key(Qt::Key_Space, Qt::AltModifier);
        key(Qt::Key_Escape);
    });
    int result = run_dialog(nullptr, t, proc);
    // Taken out before the checks, so that later dialogs have their own texts again.
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(menu.contains(QStringLiteral("&Schliessen\tAlt+F4")))
        << menu.join('|').toStdString();
}

// The close box first reaches on_sys_command as SC_CLOSE. MenuProc returns false for it, so it
// goes on to on_command as IDCANCEL, which ends the dialog; a procedure that returned true could
// keep the window open.
TEST_F(QtDialogTest, CloseBoxIsASystemCommandFirst) {
    MenuProc proc;
    when_modal_opens([](QWidget *d) { close_box(d); });
    EXPECT_EQ(run_dialog(nullptr, keyboard_template(), proc), IDCANCEL);
    EXPECT_EQ(proc.sys_commands, std::vector<int>{SC_CLOSE});
}

TEST_F(QtDialogTest, WithoutAWindowMenuThereIsNoMenuAndNoCloseBox) {
    MenuProc proc;
    DialogTemplate t = keyboard_template();
    t.flags = kCentered;
    bool popup = false;
    when_modal_opens([&](QWidget *d) {
        EXPECT_FALSE(d->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(d->windowFlags() & Qt::WindowMinimizeButtonHint);
        // Should not run. It closes a menu that opens by mistake, because an open popup would
        // swallow the Enter meant for the dialog.
        when_popup_opens([&](QMenu *menu) {
            popup = true;
            menu->close();
        });
        key(Qt::Key_Space, Qt::AltModifier);
        // A menu may open a little after the key, so events are let through before its absence
        // counts.
        QTest::qWait(30);
        key(Qt::Key_Return);
    });
    EXPECT_EQ(run_dialog(nullptr, t, proc), IDOK);
    EXPECT_FALSE(proc.appended);
    EXPECT_FALSE(popup);
}

// A dialog that stays up to date while it waits: its timer runs, a watched file that is
// replaced under its name is told of, a mark colours a field and says why, and a dialog hidden
// while it runs goes on running and shows again. Offscreen there is no tray: no icon, no
// notification.
TEST_F(QtDialogTest, TimersWatchesMarksAndAHiddenWindowThatGoesOn) {
    varn::testing::TempDir dir("qt-live");
    const std::string watched = dir.write("proxy", "one");
    // Drives itself from its timer, with no callback playing the user. Tick 2 marks the field and
    // replaces the file; the first reported change hides the window; after more than 20 ticks it
    // is shown again; and once it is visible the dialog ends. Hiding and showing return at once,
    // so no two of these window steps fall in the same tick.
    struct Live : DialogProc {
        const varn::testing::TempDir *dir = nullptr;
        std::string path;
        int ticks = 0, changes = 0;
        // tray and notified start out true, so the false expected of them has to come from the
        // calls in on_init.
        bool hidden_seen = false, shown_again = false, tray = true, notified = true;
        QPalette plain, marked;
        QString note;
        QWidget *window = nullptr;
        bool on_init(DialogHost &host) override {
            tray = host.set_tray_icon({"no-such-image", "tip", {{10, "Quit"}}, 0});
            notified = host.notify("title", "text");
            // The path has to be set before run_dialog, since the watch begins here. The timer
            // below fires every 20 ms, so 20 ticks take about 0.4 seconds.
            host.watch_files({path});
            host.set_timer(1, 20);
            return true;
        }
        bool on_command(DialogHost &, int) override { return true; }
        void on_timer(DialogHost &host, int id) override {
            if (id != 1) return;
            ++ticks;
            // A hidden dialog may no longer be the active modal widget, so the last window found
            // is kept for the visibility check at the end.
            window = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : window;
            if (ticks == 2) {
                QWidget *edit =
                    window ? window->findChild<QWidget *>(QString::number(test::kEditId)) : nullptr;
                // Copied before the mark is set, as the field's own colours are what the marked
                // ones are compared with.
                if (edit) plain = edit->palette();
                host.set_item_mark(test::kEditId, Mark::Error, "Why it is marked.");
                if (edit) {
                    marked = edit->palette();
                    note = edit->toolTip();
                }
                // Replaced under its name, as the kit writes its files.
                ::rename(dir->write("proxy.new", "two").c_str(), path.c_str());
            }
            if (changes > 0 && !hidden_seen) {
                hidden_seen = host.show_window(false);
                return;
            }
            // Waiting for more than 20 ticks shows that the timer goes on while the window is
            // hidden; if it stopped, the dialog would not come back.
            if (hidden_seen && !shown_again && ticks > 20) {
                shown_again = true;
                host.show_window(true);
                return;
            }
            if (shown_again && window && window->isVisible()) host.end_dialog(IDOK);
        }
        void on_files_changed(DialogHost &) override { ++changes; }
    } proc;
    proc.path = watched;
    proc.dir = &dir;
    EXPECT_EQ(run_dialog(nullptr, test::pass_phrase_template(kNone), proc), IDOK);
    EXPECT_FALSE(proc.tray);
    EXPECT_FALSE(proc.notified);
    EXPECT_GT(proc.ticks, 20);
    EXPECT_GE(proc.changes, 1);
    EXPECT_TRUE(proc.hidden_seen);
    EXPECT_TRUE(proc.shown_again);
    // The background colour of the text area has to change with the mark; the two palettes were
    // taken on either side of set_item_mark.
    EXPECT_NE(proc.marked.color(QPalette::Base), proc.plain.color(QPalette::Base));
    EXPECT_EQ(proc.note, "Why it is marked.");
}

}  // namespace
}  // namespace varn::ui
