#include "platform/ui_qt.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <map>

#include "file_filter.h"
#include "template_dialog.h"

namespace varn::ui {
namespace {

using qt::parent_for_new_window;
using qt::title_text;

// Widgets may only be made on the QApplication's own thread.
bool on_gui_thread() {
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    return app != nullptr && QThread::currentThread() == app->thread();
}

QMessageBox::Icon icon_of(unsigned type) {
    switch (type & MB_ICONMASK) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

QMessageBox::StandardButton standard_button(int id) {
    switch (id) {
        case IDOK:
            return QMessageBox::Ok;
        case IDCANCEL:
            return QMessageBox::Cancel;
        case IDABORT:
            return QMessageBox::Abort;
        case IDRETRY:
            return QMessageBox::Retry;
        case IDIGNORE:
            return QMessageBox::Ignore;
        case IDYES:
            return QMessageBox::Yes;
        case IDNO:
            return QMessageBox::No;
        default:
            return QMessageBox::NoButton;
    }
}

// An open-file dialog that refuses a missing file or folder (as its flags ask) with a box of its
// own, and stays open.
class OpenFileDialog : public QFileDialog {
    Q_OBJECT  // its refusals are tr() texts of this class

        public : OpenFileDialog(QWidget *parent, const QString &title, unsigned flags)
        : QFileDialog(parent, title), flags_(flags) {}

    void accept() override {
        const QStringList files = selectedFiles();
        if (!files.isEmpty()) {
            QFileInfo chosen(files.first());
            if (!chosen.isDir()) {
                if ((flags_ & OFN_FILEMUSTEXIST) && !chosen.exists())
                    return refuse(chosen.absoluteFilePath() + QLatin1Char('\n') +
                                  tr("The file does not exist."));
                if ((flags_ & (OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST)) &&
                    !QFileInfo(chosen.absolutePath()).isDir())
                    return refuse(chosen.absolutePath() + QLatin1Char('\n') +
                                  tr("The folder does not exist."));
            }
        }
        QFileDialog::accept();
    }

  private:
    void refuse(const QString &text) {
        qt::ReactivateOnClose reactivate(this);
        QMessageBox box(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }

    unsigned flags_;
};

// A message box that never grows past its screen: a text too long for it scrolls inside the
// box, whose buttons stay in reach. QMessageBox sizes itself to its text when it shows; a size
// past the screen makes the text move into a scroll area, and from then on the box takes the
// size of its layout, cut to the screen.
class FittingMessageBox : public QMessageBox {
    Q_OBJECT

  public:
    FittingMessageBox(Icon icon, const QString &title, const QString &text, QWidget *parent)
        : QMessageBox(icon, title, text, NoButton, parent) {}

  protected:
    bool event(QEvent *e) override {
        if (scroll_ == nullptr || e->type() != QEvent::LayoutRequest) {
            bool handled = QMessageBox::event(e);
            if (e->type() == QEvent::LayoutRequest) fit_screen();
            return handled;
        }
        // QMessageBox's own sizing knows nothing of the scroll area.
        bool handled = QDialog::event(e);
        fit_screen();
        return handled;
    }
    void showEvent(QShowEvent *e) override {
        QMessageBox::showEvent(e);
        fit_screen();
    }

  private:
    // The window manager's frame counts too; before the box is mapped it is not known, and a
    // title bar's height is left free for it.
    QMargins frame_margins() const {
        QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
        return frame.isNull() ? QMargins(0, fontMetrics().height() * 2, 0, 0) : frame;
    }
    // Where the box itself may be, without its frame.
    QRect room() const {
        QScreen *s = screen();
        return s ? s->availableGeometry().marginsRemoved(frame_margins()) : QRect();
    }

    void fit_screen() {
        const QRect avail = room();
        if (avail.isEmpty() || !isVisible()) return;
        if (scroll_ == nullptr) {
            if (width() <= avail.width() && height() <= avail.height()) return;
            if (!wrap_text(avail.height())) return;
        }
        layout()->activate();
        setFixedSize(layout()->totalMinimumSize().boundedTo(avail.size()));
        // Wholly on the screen, its frame included (a window moves by its frame's corner).
        const QRect screen_area = screen()->availableGeometry();
        QRect r(pos(), size().grownBy(frame_margins()));
        r.moveLeft(std::clamp(r.left(), screen_area.left(), screen_area.right() - r.width() + 1));
        r.moveTop(std::clamp(r.top(), screen_area.top(), screen_area.bottom() - r.height() + 1));
        move(r.topLeft());
    }

    // Moves the text into a scroll area as wide as the text was and as tall as the screen
    // leaves room for beside the buttons.
    bool wrap_text(int max_height) {
        auto *grid = qobject_cast<QGridLayout *>(layout());
        auto *label = findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        int index = grid && label ? grid->indexOf(label) : -1;
        if (index < 0) return false;
        int row = 0, column = 0, rows = 0, columns = 0;
        grid->getItemPosition(index, &row, &column, &rows, &columns);
        const int text_width = label->width();
        const int text_height =
            std::max(fontMetrics().height() * 3, max_height - (height() - label->height()));
        grid->removeWidget(label);
        scroll_ = new QScrollArea(this);
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setWidgetResizable(true);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        label->setWordWrap(true);
        scroll_->setWidget(label);
        scroll_->setFixedSize(text_width + scroll_->verticalScrollBar()->sizeHint().width(),
                              text_height);
        // Tab reaches the text, whose lines the arrow keys then scroll; Enter stays the
        // default button's.
        scroll_->setFocusPolicy(Qt::TabFocus);
        grid->addWidget(scroll_, row, column, rows, columns);
        scroll_->show();
        return true;
    }

    QScrollArea *scroll_ = nullptr;
};

class QtBackend : public Backend {
  public:
    QtBackend() : console_(make_console_backend()) {}

    int message_box(WindowHandle owner, const std::string &text, const std::string &caption,
                    unsigned type) override {
        if (!on_gui_thread()) return console_->message_box(owner, text, caption, type);
        QWidget *parent = parent_for_new_window();
        qt::ReactivateOnClose reactivate(parent);
        FittingMessageBox box(icon_of(type), title_text(caption), QString::fromStdString(text),
                              parent);
        // Never rich text: a file name such as <i>x</i> shows as it is.
        box.setTextFormat(Qt::PlainText);
        std::map<QAbstractButton *, int> ids;
        QAbstractButton *cancel = nullptr;
        QPushButton *default_button = nullptr;
        const int default_id = default_button_of(type);
        for (int id : buttons_of(type)) {
            QPushButton *b = box.addButton(standard_button(id));
            ids[b] = id;
            if (id == IDCANCEL) cancel = b;
            if (id == default_id) default_button = b;
        }
        box.setDefaultButton(default_button);
        // Escape and the close box: Cancel where there is one, else the default.
        box.setEscapeButton(cancel != nullptr ? cancel : default_button);
        box.exec();
        auto it = ids.find(box.clickedButton());
        return it != ids.end() ? it->second : (cancel != nullptr ? IDCANCEL : default_id);
    }

    int run_dialog(WindowHandle, const DialogTemplate &tmpl, DialogProc &proc) override {
        if (!on_gui_thread()) return kDialogFailed;
        try {
            QWidget *parent = parent_for_new_window();
            qt::ReactivateOnClose reactivate(parent);
            qt::TemplateDialog dialog(tmpl, proc, parent);
            return dialog.run();
        } catch (...) {
            return kDialogFailed;
        }
    }

    std::optional<std::string> open_file(WindowHandle, const FileOpenRequest &request) override {
        if (!on_gui_thread()) return std::nullopt;
        QWidget *parent = parent_for_new_window();
        qt::ReactivateOnClose reactivate(parent);
        OpenFileDialog dialog(parent, title_text(request.title), request.flags);
        // Qt's own dialog: the same on every desktop, and the filters behave as given.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        // Any name can be typed; accept() refuses what the flags do not allow, with a reason.
        dialog.setFileMode(QFileDialog::AnyFile);
        // There is no read-only box in Qt's dialog, so OFN_HIDEREADONLY needs nothing.
        QStringList filters = qt::name_filters(request.filter);
        if (!filters.isEmpty()) dialog.setNameFilters(filters);
        start_at(dialog, QString::fromStdString(request.initial_path));
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        QStringList chosen = dialog.selectedFiles();
        if (chosen.isEmpty()) return std::nullopt;
        return QDir::cleanPath(QFileInfo(chosen.first()).absoluteFilePath()).toStdString();
    }

    void begin_wait_cursor() override {
        if (!on_gui_thread()) return;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ++wait_depth_;
    }

    void end_wait_cursor() override {
        // Only what this backend set is taken back, never the program's own cursors.
        if (!on_gui_thread() || wait_depth_ == 0) return;
        --wait_depth_;
        QApplication::restoreOverrideCursor();
    }

  private:
    static void start_at(QFileDialog &dialog, const QString &initial) {
        if (initial.isEmpty()) return;
        QFileInfo info(initial);
        if (info.isDir()) {
            dialog.setDirectory(info.absoluteFilePath());
        } else if (QFileInfo(info.absolutePath()).isDir()) {
            dialog.setDirectory(info.absolutePath());
            dialog.selectFile(info.fileName());
        } else {
            dialog.selectFile(initial);  // a name to edit, as the field held it
        }
    }

    std::unique_ptr<Backend> console_;
    int wait_depth_ = 0;
};

}  // namespace

std::unique_ptr<Backend> make_qt_backend() {
    return std::make_unique<QtBackend>();
}

}  // namespace varn::ui

// The meta-objects of the classes above, which live in this file only.
#include "ui_qt.moc"
