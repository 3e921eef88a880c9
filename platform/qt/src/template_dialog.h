#pragma once
// A dialog template as a QDialog. The widgets only show and collect; every command goes to the
// template's procedure, which alone ends the dialog.
#include <QDialog>
#include <QPointer>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialog_units.h"
#include "platform/ui.h"

class QEventLoop;
class QFileSystemWatcher;
class QKeyEvent;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace varn::ui::qt {

class TemplateDialog;

// The window a new box or dialog is parented to: the top open modal window (a dialog, box or
// file dialog), else the active window (a Qt program's own main window), else none.
QWidget *parent_for_new_window();
// Gives the activation back to the window under a modal one when that closes, as the platform
// the templates come from does; not every window manager (nor offscreen Qt) does it itself.
class ReactivateOnClose {
  public:
    explicit ReactivateOnClose(QWidget *below) : below_(below) {}
    ~ReactivateOnClose() {
        if (below_ != nullptr && below_->isVisible()) below_->activateWindow();
    }
    ReactivateOnClose(const ReactivateOnClose &) = delete;  // reactivates once
    ReactivateOnClose &operator=(const ReactivateOnClose &) = delete;

  private:
    QPointer<QWidget> below_;
};

// A caption as a window title that shows exactly that text (Qt reads "[*]" as its
// modification marker).
QString title_text(const std::string &caption);

// What the procedure sees of the dialog.
class QtDialogHost : public DialogHost {
  public:
    explicit QtDialogHost(TemplateDialog &dialog) : dialog_(dialog) {}
    std::string item_text(int id) const override;
    void set_item_text(int id, const std::string &text) override;
    void set_focus(int id) override;
    void end_dialog(int result) override;
    bool append_system_menu_item(int command, const std::string &text) override;
    void set_item_mark(int id, Mark mark, const std::string &note) override;
    bool set_timer(int id, unsigned milliseconds) override;
    void kill_timer(int id) override;
    bool watch_files(const std::vector<std::string> &paths) override;
    bool set_tray_icon(const TrayIcon &icon) override;
    bool notify(const std::string &title, const std::string &text) override;
    bool show_window(bool visible) override;

  private:
    TemplateDialog &dialog_;
};

class TemplateDialog : public QDialog {
    Q_OBJECT  // tr() looks its texts up under this class's name

        public : TemplateDialog(const DialogTemplate &tmpl, DialogProc &proc, QWidget *parent);
    ~TemplateDialog() override;
    TemplateDialog(const TemplateDialog &) = delete;  // owns its widgets
    TemplateDialog &operator=(const TemplateDialog &) = delete;

    // Runs on_init, then the dialog modally unless on_init ended it; the procedure's result.
    int run();

    // For the host.
    QWidget *control(int id) const;
    std::string text_of(int id) const;
    void set_text_of(int id, const std::string &text);
    void focus_control(int id);
    void finish(int result);
    bool append_menu_item(int command, const std::string &text);
    void mark(int id, Mark mark, const std::string &note);
    void start_timer(int id, unsigned milliseconds);
    void stop_timer(int id);
    void watch(const std::vector<std::string> &paths);
    bool show_tray_icon(const TrayIcon &icon);
    bool notify(const std::string &title, const std::string &text);
    bool show_window(bool visible);

    // Delivers a button press or a key's command to the procedure.
    void command(int id);
    void sys_command(int command);

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void showEvent(QShowEvent *event) override;

  public:
    // Escape, and whatever else asks a QDialog to go away, is IDCANCEL to the procedure.
    void reject() override;

  private:
    struct Item {
        const Control *control;
        QWidget *widget;
    };

    void build_controls();
    QWidget *make_control(const Control &c);
    QWidget *make_multi_line_edit(const Control &c);
    QWidget *make_line_edit(const Control &c);
    QWidget *make_button(const Control &c);
    QWidget *make_check_box(const Control &c);
    QWidget *make_group_box(const Control &c);
    QWidget *make_image(const Control &c);
    QWidget *make_static(const Control &c);
    bool handle_key(QKeyEvent *event);
    void show_system_menu(const QPoint &where);
    void place();
    void wipe_secrets();
    // Watches the files again, and their folders: a file replaced under its name is another
    // file, and a folder tells of a file that comes or goes.
    void rewatch();
    void set_tray_menu(const TrayIcon &icon);
    void reach_tray_icon();
    // Runs a procedure call, ending the dialog as failed if it throws: no exception may cross
    // Qt's event loop.
    template <typename F>
    void guarded(F &&call);

    DialogTemplate tmpl_;
    DialogProc &proc_;
    QtDialogHost host_;
    BaseUnits units_;
    std::vector<Item> items_;
    std::vector<std::pair<int, std::string>> menu_;
    bool ended_ = false;
    bool running_ = false;
    int result_ = IDCANCEL;

    std::map<int, QTimer *> timers_;  // children of the dialog
    QFileSystemWatcher *watcher_ = nullptr;
    QTimer *watch_delay_ = nullptr;  // one call for a burst of changes
    std::vector<std::string> watched_;
    QSystemTrayIcon *tray_ = nullptr;
    std::unique_ptr<QMenu> tray_menu_;
    std::vector<std::pair<int, std::string>> tray_items_;
    std::string tray_image_;
    int tray_command_ = 0;
    // Hidden while it runs: its loop waits here until it shows again or ends.
    bool hidden_ = false;
    QEventLoop *hidden_loop_ = nullptr;
};

}  // namespace varn::ui::qt
