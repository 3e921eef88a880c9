// The Qt backend's message boxes, file-open dialog and wait cursor, and what it does off the
// GUI thread.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QWindow>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "env_guard.h"
#include "file_filter.h"
#include "qt_test_support.h"
#include "sslutils.h"
#include "temp_dir.h"
#include "test_dialog.h"

namespace varn::ui {
namespace {

using test::close_box;
using test::key;
using test::type_text;
using test::when_modal_opens;

// Checks what the user sees and what the caller gets back from blocking UI calls. message_box and
// open_file return only once their window has ended, so a test first leaves a callback with
// when_modal_opens and then makes the call; the callback runs while the window is up, copies what
// it sees into locals and presses the key or button that ends it. The comparisons mostly follow
// the call's return. The wait cursor test opens no window, and the last test makes the same calls
// from a worker thread, where no window may appear.
class QtBoxTest : public test::QtUiTest {};

// How a case ends its box. The button text is read for Click alone, so {Press::Enter} can leave it
// null.
struct Press {
    enum Kind { Enter, Escape, CloseBox, Click } kind;
    const char *button = nullptr;  // the text of the button to click
};

// Sorting makes the comparison independent of the order in which the box lays out its buttons. The
// expected lists must be sorted the same way: '&' comes before the letters, hence "&No", "&Yes",
// "Cancel".
QStringList sorted_texts(const QList<QAbstractButton *> &buttons) {
    QStringList texts;
    for (QAbstractButton *b : buttons) texts << b->text();
    texts.sort();
    return texts;
}

TEST_F(QtBoxTest, MessageBoxesShowTheButtonsIconAndDefaultOfTheirType) {
    struct Case {
        const char *label;
        unsigned type;
        QStringList buttons;  // sorted
        QMessageBox::Icon icon;
        const char *default_button;
        Press press;
        int result;
    };
    // Escape and the close box give IDCANCEL when the box has a Cancel button, even if OK is the
    // default. Without one they give the default button's result: a yes/no box with MB_DEFBUTTON2
    // gives IDNO, one without it IDYES, and abort/retry/ignore gives IDABORT.
    const Case cases[] = {
        {"ok, Enter",
         MB_OK | MB_ICONINFORMATION,
         {"OK"},
         QMessageBox::Information,
         "OK",
         {Press::Enter},
         IDOK},
        {"ok, close box gives the default",
         MB_OK,
         {"OK"},
         QMessageBox::NoIcon,
         "OK",
         {Press::CloseBox},
         IDOK},
        {"ok, Escape",
         MB_OK | MB_ICONERROR,
         {"OK"},
         QMessageBox::Critical,
         "OK",
         {Press::Escape},
         IDOK},
        {"okcancel, Escape",
         MB_OKCANCEL | MB_ICONWARNING,
         {"Cancel", "OK"},
         QMessageBox::Warning,
         "OK",
         {Press::Escape},
         IDCANCEL},
        {"okcancel, close box",
         MB_OKCANCEL,
         {"Cancel", "OK"},
         QMessageBox::NoIcon,
         "OK",
         {Press::CloseBox},
         IDCANCEL},
        {"okcancel def2, Enter",
         MB_OKCANCEL | MB_DEFBUTTON2,
         {"Cancel", "OK"},
         QMessageBox::NoIcon,
         "Cancel",
         {Press::Enter},
         IDCANCEL},
        {"yesno, No clicked",
         MB_YESNO | MB_ICONQUESTION,
         {"&No", "&Yes"},
         QMessageBox::Question,
         "&Yes",
         {Press::Click, "&No"},
         IDNO},
        {"yesno def2, close box gives the default",
         MB_YESNO | MB_DEFBUTTON2,
         {"&No", "&Yes"},
         QMessageBox::NoIcon,
         "&No",
         {Press::CloseBox},
         IDNO},
        {"yesno, Escape gives the default",
         MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL,
         {"&No", "&Yes"},
         QMessageBox::Question,
         "&Yes",
         {Press::Escape},
         IDYES},
        {"yesnocancel def3, Enter",
         MB_YESNOCANCEL | MB_DEFBUTTON3 | MB_ICONERROR,
         {"&No", "&Yes", "Cancel"},
         QMessageBox::Critical,
         "Cancel",
         {Press::Enter},
         IDCANCEL},
        {"yesnocancel, Yes clicked",
         MB_YESNOCANCEL,
         {"&No", "&Yes", "Cancel"},
         QMessageBox::NoIcon,
         "&Yes",
         {Press::Click, "&Yes"},
         IDYES},
        {"retrycancel, Retry clicked",
         MB_RETRYCANCEL,
         {"Cancel", "Retry"},
         QMessageBox::NoIcon,
         "Retry",
         {Press::Click, "Retry"},
         IDRETRY},
        {"abortretryignore def2, Enter",
         MB_ABORTRETRYIGNORE | MB_DEFBUTTON2,
         {"Abort", "Ignore", "Retry"},
         QMessageBox::NoIcon,
         "Retry",
         {Press::Enter},
         IDRETRY},
        {"abortretryignore, close box gives the default",
         MB_ABORTRETRYIGNORE,
         {"Abort", "Ignore", "Retry"},
         QMessageBox::NoIcon,
         "Abort",
         {Press::CloseBox},
         IDABORT},
        {"abortretryignore, Ignore clicked",
         MB_ABORTRETRYIGNORE,
         {"Abort", "Ignore", "Retry"},
         QMessageBox::NoIcon,
         "Abort",
         {Press::Click, "Ignore"},
         IDIGNORE},
    };
    // The tags, the ampersand and the line break must come through as typed. A box that let Qt
    // detect the format could take the <i> for markup and drop the tags from what is shown.
    const std::string text = "Could not open <i>x</i> & /tmp/x509up_u0\nsecond line";
    // Qt treats "[*]" in a window title as the place for its modified mark and removes it from the
    // title on screen, so a caption holding it survives only if the backend escapes it.
    const std::string caption = "Create - Load Key [*]";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QStringList buttons;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString default_text, shown_text, shown_title;
        // Starts at a value other than the expected one, so PlainText can only have come from the
        // box.
        Qt::TextFormat format = Qt::AutoText;
        when_modal_opens([&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            ASSERT_NE(box, nullptr);
            buttons = sorted_texts(box->buttons());
            icon = box->icon();
            // A box without a default button gives an empty text here, which fails the comparison
            // below instead of crashing on a null pointer.
            default_text = box->defaultButton() ? box->defaultButton()->text() : QString();
            shown_text = box->text();
            format = box->textFormat();
            // Read from the native window and not from windowTitle(), because the "[*]" is
            // resolved between the two: this is the title as handed to the window system.
            shown_title = box->windowHandle()->title();
            switch (c.press.kind) {
                case Press::Enter:
                    key(Qt::Key_Return);
                    break;
                case Press::Escape:
                    key(Qt::Key_Escape);
                    break;
                case Press::CloseBox:
                    close_box(box);
                    break;
                case Press::Click:
                    // The texts are compared with their mnemonic ampersand, so a case has to name
                    // "&No" and not "No".
                    for (QAbstractButton *b : box->buttons())
                        if (b->text() == c.press.button) QTest::mouseClick(b, Qt::LeftButton);
                    break;
            }
        });
        EXPECT_EQ(message_box(nullptr, text, caption, c.type), c.result);
        EXPECT_EQ(buttons, c.buttons);
        EXPECT_EQ(icon, c.icon);
        EXPECT_EQ(default_text, c.default_button);
        EXPECT_EQ(shown_text.toStdString(), text);
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(shown_title.toStdString(), caption);
    }
}

// However long its text, a box stays within its screen with its buttons in reach: the text
// scrolls inside it. A short text gets the plain box.
TEST_F(QtBoxTest, LongTextsScrollInsideABoxThatFitsTheScreen) {
    // 300 short lines make the text too tall, while the 3005 characters below, with no space to
    // wrap at, make it too wide. The two cases strain the box in different directions.
    std::string many_lines;
    for (int i = 1; i <= 300; ++i) many_lines += "line " + std::to_string(i) + " of the text\n";
    const std::string long_line = "/tmp/" + std::string(3000, 'x');
    const struct {
        const char *label;
        std::string text;
        bool scrolls;
    } cases[] = {
        {"a short text", "One or more of the files are not valid.", false},
        {"many lines", many_lines, true},
        {"one long word", long_line, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Null rectangles to begin with. QRect::contains gives false for a null rectangle, so a
        // box without an OK button fails the position check as well as the visibility one.
        QRect box_rect, avail, ok_rect;
        bool scroll_shown = false, ok_visible = false;
        when_modal_opens([&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text().toStdString(), c.text);
            // availableGeometry leaves out panels and docks, and frameGeometry counts the window's
            // own frame, so the later check is about the whole window within the usable part of
            // the screen.
            avail = box->screen()->availableGeometry();
            box_rect = box->frameGeometry();
            auto *scroll = box->findChild<QScrollArea *>();
            // A missing scroll area and a hidden one both count as not scrolling, so the plain box
            // may be built either way.
            scroll_shown = scroll != nullptr && scroll->isVisible();
            QAbstractButton *ok = box->button(QMessageBox::Ok);
            // isVisible stays true for a widget that its parent clips away entirely. The visible
            // region tells whether some part of the button can really be seen.
            ok_visible = ok != nullptr && ok->isVisible() && !ok->visibleRegion().isEmpty();
            // The button's position is relative to its parent, so it is mapped to screen
            // coordinates before it is compared with the screen's area.
            if (ok) ok_rect = QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size());
            key(Qt::Key_Return);  // still the default button
        });
        EXPECT_EQ(message_box(nullptr, c.text, "Create", MB_OK | MB_ICONWARNING), IDOK);
        EXPECT_TRUE(avail.contains(box_rect))
            << "box " << box_rect.width() << "x" << box_rect.height() << "+" << box_rect.x() << "+"
            << box_rect.y() << " on " << avail.width() << "x" << avail.height();
        EXPECT_TRUE(avail.contains(ok_rect));
        EXPECT_TRUE(ok_visible);
        EXPECT_EQ(scroll_shown, c.scrolls);
    }
}

TEST_F(QtBoxTest, LibraryErrorBoxIsAQtWindowWithTheQueuedErrors) {
    ERR_load_prxyerr_strings(0);
    // The error queue belongs to the thread and outlives a test, so what earlier code left there
    // would otherwise be shown in this box too.
    ERR_clear_error();
    // The attached data looks like markup on purpose: it has to reach the box with its tags
    // intact, as the plain text format checked below ensures.
    ERR_raise_data(ERR_LIB_SYS, 2, "<b>/tmp/x509up_u0</b>");
    QString title, text;
    when_modal_opens([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        text = box->text();
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        key(Qt::Key_Return);
    });
    ERR_print_errors_MessageBox(nullptr, "Create - Load Cert");
    EXPECT_EQ(title, "Create - Load Cert");
    EXPECT_TRUE(text.contains("<b>/tmp/x509up_u0</b>")) << text.toStdString();
}

TEST(QtFileFilterTest, PairsBecomeNameFiltersThatMatchAsTheyDidOnTheirPlatform) {
    struct Case {
        const char *label;
        const char *filter;
        QStringList filters;
    };
    // In Qt a pattern with a dot needs a dot in the name, so a pattern ending in ".*" gets a twin
    // without it: "x509*.*" adds "x509*", which matches x509up_u1000, and "id.*" adds "id".
    // "*.pem" gets none. Spaces round the semicolons go. "Broken" has an empty pattern and "Lone"
    // has none at all, so both are dropped.
    const Case cases[] = {
        {"proxy files",
         "Proxy Files (x509*.*)|x509*.*|All Files (*.*)|*.*|",
         {"Proxy Files (x509*.*) (x509*.* x509*)", "All Files (*.*) (*.* *)"}},
        {"pem files",
         "Pem Files (*.pem)|*.pem|All Files (*.*)|*.*|",
         {"Pem Files (*.pem) (*.pem)", "All Files (*.*) (*.* *)"}},
        {"one pair, no trailing bar", "Directories|*.*", {"Directories (*.* *)"}},
        {"several patterns", "Keys|*.pem;*.key ; id.*|", {"Keys (*.pem *.key id.* id)"}},
        {"a description without a pattern is dropped", "Pem|*.pem|Broken||Lone", {"Pem (*.pem)"}},
        {"empty", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(qt::name_filters(c.filter), c.filters);
    }
}

// What the file dialog's list shows once it has read the folder.
QSet<QString> listed_names(QFileDialog *dialog, const QSet<QString> &expected) {
    // This is the object name inside Qt's own file dialog. A native dialog has no such child, so
    // these tests depend on the backend showing Qt's.
    auto *view = dialog->findChild<QListView *>("listView");
    QSet<QString> names;
    // The dialog's model reads the folder in the background, so the list is polled, with qWait
    // letting events through, for about three seconds at most. The expected set only ends the wait
    // early; after a timeout the last names seen are returned, so the caller's comparison shows
    // the difference.
    for (int attempt = 0; attempt < 300; ++attempt) {
        // Emptied on each pass, or names shown before a filter took effect would stay in the set.
        names.clear();
        QAbstractItemModel *model = view->model();
        for (int r = 0; r < model->rowCount(view->rootIndex()); ++r)
            names << model->index(r, 0, view->rootIndex()).data().toString();
        if (names == expected) break;
        QTest::qWait(10);
    }
    return names;
}

class FileDialogTest : public QtBoxTest {
  protected:
    void SetUp() override {
        QtBoxTest::SetUp();
        // The names are chosen to tell the filters apart: x509up_u1000 has no dot, x509.pem fits
        // both the proxy and the pem pattern, and notes.txt fits neither. The folder below is
        // listed whatever the filter.
        for (const char *name : {"x509up_u1000", "x509.pem", "cert.pem", "notes.txt"})
            dir_.write(name, "x");
        QDir().mkdir(QString::fromStdString(dir_ / "sub"));
    }
    std::string path(const std::string &name) const { return dir_ / name; }
    static QFileDialog *file_dialog(QWidget *w) { return qobject_cast<QFileDialog *>(w); }
    // Types a name into the dialog's name field and presses Enter.
    static void choose(QWidget *w, const std::string &name) {
        // key names no target widget, so the dialog has to be active and its field focused before
        // Enter is sent. This matters most after a refusal box has taken the activation.
        test::wait_active(w);
        auto *edit = w->findChild<QLineEdit *>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        edit->setFocus();
        edit->setText(QString::fromStdString(name));
        key(Qt::Key_Return);
    }

    testing::TempDir dir_{"varn-qt-files"};
};

TEST_F(FileDialogTest, ProxyFilterListsNamesWithoutADot) {
    FileOpenRequest req{"Proxy File", "Proxy Files (x509*.*)|x509*.*|All Files (*.*)|*.*|",
                        path("x509up_u1000"), OFN_HIDEREADONLY | OFN_PATHMUSTEXIST};
    QSet<QString> listed, all_listed;
    QStringList filters;
    QString title, name;
    when_modal_opens([&](QWidget *w) {
        QFileDialog *d = file_dialog(w);
        ASSERT_NE(d, nullptr);
        title = d->windowTitle();
        filters = d->nameFilters();
        name = d->findChild<QLineEdit *>("fileNameEdit")->text();
        // The first listing is awaited before the filter changes, so the two sets are not mixed.
        listed = listed_names(d, {"sub", "x509.pem", "x509up_u1000"});
        d->selectNameFilter(d->nameFilters().value(1));
        all_listed = listed_names(d, {"sub", "x509.pem", "x509up_u1000", "cert.pem", "notes.txt"});
        choose(w, "x509up_u1000");
    });
    // Only the bare name was entered; the result is the full path, resolved against the folder the
    // dialog opened in.
    EXPECT_EQ(backend().open_file(nullptr, req), path("x509up_u1000"));
    EXPECT_EQ(title, "Proxy File");
    EXPECT_EQ(filters, qt::name_filters(req.filter));
    EXPECT_EQ(name, "x509up_u1000");
    EXPECT_EQ(listed, (QSet<QString>{"sub", "x509.pem", "x509up_u1000"}));
    EXPECT_EQ(all_listed.size(), 5);
}

TEST_F(FileDialogTest, FileMustExistRefusesAMissingFileAndStaysOpen) {
    FileOpenRequest req{"Certificate File", "Pem Files (*.pem)|*.pem|All Files (*.*)|*.*|",
                        path("cert.pem"), OFN_HIDEREADONLY | OFN_FILEMUSTEXIST};
    bool refused = false, still_open = false;
    when_modal_opens([&](QWidget *w) {
        // Registered before choose, because the Enter sent there opens the refusal box and does
        // not come back until that box is answered. Only then can still_open be read and a second
        // name be tried.
        when_modal_opens([&](QWidget *box) {
            refused = qobject_cast<QMessageBox *>(box) != nullptr;
            key(Qt::Key_Return);
        });
        choose(w, path("missing.pem"));
        still_open = w->isVisible();
        choose(w, path("x509.pem"));
    });
    EXPECT_EQ(backend().open_file(nullptr, req), path("x509.pem"));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(still_open);
}

TEST_F(FileDialogTest, PathMustExistRefusesAMissingFolder) {
    struct Case {
        const char *label;
        std::string typed;
        bool refused;
        std::optional<std::string> result;
    };
    // OFN_PATHMUSTEXIST is about the folder alone: "new-proxy" does not exist yet and is still
    // returned, while "nope/x509up_u1000" is refused because there is no folder "nope".
    const Case cases[] = {
        {"a new name in an existing folder", path("new-proxy"), false, path("new-proxy")},
        {"an existing file", path("notes.txt"), false, path("notes.txt")},
        {"a missing folder", path("nope/x509up_u1000"), true, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        FileOpenRequest req{"Proxy File", "All Files (*.*)|*.*|", path("x509up_u1000"),
                            OFN_HIDEREADONLY | OFN_PATHMUSTEXIST};
        // A case without a refusal leaves its inner watcher unused. Left pending, it would take
        // the next case's file dialog for a refusal box.
        test::drop_pending_watchers();
        bool refused = false;
        QString refusal;
        when_modal_opens([&](QWidget *w) {
            when_modal_opens([&](QWidget *box) {
                refused = true;
                auto *message = qobject_cast<QMessageBox *>(box);
                ASSERT_NE(message, nullptr);
                refusal = message->text();
                key(Qt::Key_Return);
            });
            choose(w, c.typed);
            // An accepted name has already closed the dialog. After a refusal it is still open,
            // and without this Escape open_file would not return.
            if (w->isVisible()) {
                test::wait_active(w);
                key(Qt::Key_Escape);
            }
        });
        EXPECT_EQ(backend().open_file(nullptr, req), c.result);
        EXPECT_EQ(refused, c.refused);
        if (c.refused) {
            EXPECT_TRUE(refusal.contains(QString::fromStdString(path("nope"))));
        }
    }
}

TEST_F(FileDialogTest, CancelGivesNothing) {
    FileOpenRequest req{"Private Key File", "Pem Files(*.pem)|*.pem|", path("cert.pem"),
                        OFN_FILEMUSTEXIST};
    when_modal_opens([](QWidget *) { key(Qt::Key_Escape); });
    EXPECT_EQ(backend().open_file(nullptr, req), std::nullopt);
}

TEST_F(QtBoxTest, WaitCursorsNestAndLeaveTheProgramsOwnCursor) {
    ASSERT_EQ(QApplication::overrideCursor(), nullptr);
    // Qt keeps override cursors on a stack. This one lies at the bottom and has to be on top again
    // once both WaitCursor objects are gone.
    QApplication::setOverrideCursor(Qt::PointingHandCursor);  // the program's own
    {
        WaitCursor outer;
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        {
            WaitCursor inner;
            // A blocking call: no event is processed, the cursor is already set.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        }
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
    // The backend has to know how many wait cursors are its own; simply popping Qt's stack here
    // would take away the hand cursor.
    backend().end_wait_cursor();  // one too many: the program's cursor stays
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
    // Takes the test's own cursor off again, since the stack belongs to the application and later
    // tests expect it empty.
    QApplication::restoreOverrideCursor();
}

TEST_F(QtBoxTest, OffTheGuiThreadDialogsFailAndBoxesGoToTheConsole) {
    test::PassPhraseProc proc;
    // box, passphrase and file start at values that the checks below reject, so a call that did
    // not run cannot pass for one that gave the right answer.
    int dialog = 0, box = 0, passphrase = -1;
    std::optional<std::string> file = "unset";
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    bool any_window = false;
    // No window should open. If one does, it is noted and closed, so that the test fails instead
    // of hanging.
    when_modal_opens([&](QWidget *w) {
        any_window = true;
        qobject_cast<QDialog *>(w)->done(-1);
    });
    ::testing::internal::CaptureStderr();
    std::thread worker([&] {
        dialog = run_dialog(nullptr, test::pass_phrase_template(), proc);
        box = message_box(nullptr, "from a worker", "Worker", MB_OK | MB_ICONERROR);
        file = backend().open_file(nullptr, {"Open", "All|*|", "/tmp", 0});
        WaitCursor wait;
        passphrase = read_passphrase_win32(buf, sizeof buf, 0, nullptr);
    });
    // The GUI thread handles no events while it waits here, so the calls have to finish on the
    // worker itself; one that handed its work to the GUI thread and waited for it would deadlock.
    // After the join the locals can be read without a race.
    worker.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Gives a window that was wrongly queued for the GUI thread time to open and be noticed.
    QTest::qWait(30);
    EXPECT_EQ(dialog, kDialogFailed);
    EXPECT_EQ(proc.init_calls, 0);
    EXPECT_EQ(box, IDOK);
    EXPECT_NE(err.find("Worker: from a worker\n"), std::string::npos) << err;
    EXPECT_EQ(file, std::nullopt);
    // The pass-phrase dialog could not be shown: 0, and the buffer untouched.
    EXPECT_EQ(passphrase, 0);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(any_window);
}

}  // namespace
}  // namespace varn::ui
