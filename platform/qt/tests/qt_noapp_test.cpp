// The Qt backend in a process without a QApplication (none at all, or only a QCoreApplication):
// no dialog can be shown and boxes go to the console; nothing crashes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <memory>

#include "platform/ui_qt.h"
#include "test_dialog.h"

namespace varn::ui {
namespace {

void expect_console_fallback(const char *label) {
    SCOPED_TRACE(label);
    auto previous = set_backend(make_qt_backend());
    test::PassPhraseProc proc;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_dialog(nullptr, test::pass_phrase_template(), proc), kDialogFailed);
    EXPECT_EQ(message_box(nullptr, "no window here", "Fallback", MB_OK | MB_ICONWARNING), IDOK);
    EXPECT_EQ(backend().open_file(nullptr, {"Open", "All|*|", "/tmp", OFN_FILEMUSTEXIST}),
              std::nullopt);
    { WaitCursor wait; }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Fallback: no window here\n");
    EXPECT_EQ(proc.init_calls, 0);
    set_backend(std::move(previous));
}

TEST(QtWithoutApplicationTest, NoApplicationAtAll) {
    expect_console_fallback("no application");
}

TEST(QtWithoutApplicationTest, OnlyACoreApplication) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "qt_noapp_test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    expect_console_fallback("core application");
}

}  // namespace
}  // namespace varn::ui
