#pragma once
// The Qt 6 backend of the UI interface: dialog templates as QDialogs, message boxes as
// QMessageBox (plain text), the file-open dialog as QFileDialog, the wait cursor as Qt's override
// cursor. A program that wants its library dialogs as Qt windows installs it once its
// QApplication exists:
//
//   QApplication app(argc, argv);
//   varn::ui::set_backend(varn::ui::make_qt_backend());
//
// Each new window is placed over the top open modal window (a Qt program's active window when
// none is open), whatever owner the caller names. Called without a QApplication or off its
// thread, dialogs cannot be shown (run_dialog gives kDialogFailed, open_file nothing) and
// message boxes go to the console backend.
#include <memory>

#include "platform/ui.h"

#define VARN_PLATFORM_QT_API __attribute__((visibility("default")))

namespace varn::ui {

VARN_PLATFORM_QT_API std::unique_ptr<Backend> make_qt_backend();

}  // namespace varn::ui
