/*
 * Builds a modal Qt dialog from a template and hands what the user does to a DialogProc, which
 * decides when it ends. The constructor makes one widget per control and keeps the pairs in
 * items_, where lookups by id search. Clicks, keys, timers, file changes and tray actions reach
 * the procedure through guarded calls, and it answers through QtDialogHost, which forwards to the
 * dialog. run() calls on_init first, then loops over exec(), waiting in hidden_loop_ while the
 * dialog is hidden. finish() sets ended_ once, and the entry points check that flag before they
 * call the procedure.
 */
#include "template_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextOption>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <climits>

#include "images.h"

namespace varn::ui::qt {
namespace {

// The kit's texts end lines with CR LF; Qt's editors use LF.
QString from_crlf(const std::string &text) {
    QString s = QString::fromStdString(text);
    s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return s;
}

// Expects bare LF line ends, as Qt's editors give them: "a\nb" becomes "a\r\nb", while a CR LF
// already in the text would gain a second CR.
std::string to_crlf(QString text) {
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    QByteArray utf8 = text.toUtf8();
    std::string s(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    std::fill(utf8.begin(), utf8.end(), '\0');  // may be a typed secret
    return s;
}

// A label that carries this property is an image; its value is the image's name, which text_of()
// returns and set_text_of() replaces.
constexpr const char *kImageProperty = "varnImage";

// The name is recorded before loading, so text_of() reports it even when no image was found and
// the label is blank.
void show_image(QLabel *label, const Control &c, const std::string &name, const QSize &box) {
    label->setProperty(kImageProperty, QString::fromStdString(name));
    QPixmap pixmap = load_image(name);
    if (pixmap.isNull()) {
        label->clear();
        return;
    }
    // An icon without a size takes the platform's icon size; a picture without one its own.
    QSize target = box;
    // A size counts as empty when either side is zero or less, so a 0 by 20 box also falls back to
    // these defaults.
    if (target.isEmpty()) target = c.kind == ControlKind::Icon ? QSize(32, 32) : pixmap.size();
    // The aspect ratio is kept, so the result may be smaller than the target: a 64 by 32 picture
    // in a 32 by 32 box becomes 32 by 16.
    if (pixmap.size() != target)
        pixmap = pixmap.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    label->setPixmap(pixmap);
}

void set_read_only_look(QWidget *w) {
    // Read-only fields have the window's face, as on the platform the templates come from.
    QPalette p = w->palette();
    // mark() saves the palette it finds at the first mark, so this look returns when the mark is
    // taken away.
    p.setColor(QPalette::Base, p.color(QPalette::Window));
    w->setPalette(p);
}

}  // namespace

QString title_text(const std::string &caption) {
    QString s = QString::fromStdString(caption);
    // Qt shows a doubled marker as one literal marker: "a[*]b" is stored as "a[*][*]b" and appears
    // as "a[*]b".
    s.replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
    return s;
}

QWidget *parent_for_new_window() {
    if (QWidget *modal = QApplication::activeModalWidget()) return modal;
    return QApplication::activeWindow();
}

// QtDialogHost: the procedure's view of the dialog.

std::string QtDialogHost::item_text(int id) const {
    return dialog_.text_of(id);
}
void QtDialogHost::set_item_text(int id, const std::string &text) {
    dialog_.set_text_of(id, text);
}
void QtDialogHost::set_focus(int id) {
    dialog_.focus_control(id);
}
void QtDialogHost::end_dialog(int result) {
    dialog_.finish(result);
}
bool QtDialogHost::append_system_menu_item(int command, const std::string &text) {
    return dialog_.append_menu_item(command, text);
}
void QtDialogHost::set_item_mark(int id, Mark mark, const std::string &note) {
    dialog_.mark(id, mark, note);
}
// An id that already has a timer is restarted with the new interval rather than given a second
// one.
bool QtDialogHost::set_timer(int id, unsigned milliseconds) {
    dialog_.start_timer(id, milliseconds);
    return true;
}
void QtDialogHost::kill_timer(int id) {
    dialog_.stop_timer(id);
}
bool QtDialogHost::watch_files(const std::vector<std::string> &paths) {
    dialog_.watch(paths);
    return true;
}
bool QtDialogHost::set_tray_icon(const TrayIcon &icon) {
    return dialog_.show_tray_icon(icon);
}
bool QtDialogHost::notify(const std::string &title, const std::string &text) {
    return dialog_.notify(title, text);
}
bool QtDialogHost::show_window(bool visible) {
    return dialog_.show_window(visible);
}

// TemplateDialog

TemplateDialog::TemplateDialog(const DialogTemplate &tmpl, DialogProc &proc, QWidget *parent)
    : QDialog(parent), tmpl_(tmpl), proc_(proc), host_(*this) {
    // CustomizeWindowHint drops the default title bar buttons, so just the ones added here are
    // asked for; a template without kSystemMenu gets no close button.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (tmpl_.flags & kSystemMenu) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (tmpl_.flags & kMinimizeBox) flags |= Qt::WindowMinimizeButtonHint;
    }
    setWindowFlags(flags);
    setWindowTitle(title_text(tmpl_.caption));
    // The order matters: base_units() measures the font set here, and build_controls() needs
    // units_ to turn template rectangles into pixels.
    setFont(template_font(tmpl_.font_name, tmpl_.font_points));
    units_ = base_units(font());
    if (!tmpl_.icon.empty()) {
        QPixmap icon = load_image(tmpl_.icon);
        if (!icon.isNull()) setWindowIcon(QIcon(icon));
    }
    build_controls();
}

TemplateDialog::~TemplateDialog() {
    // Covers the ways out that never reach finish(), such as the application quitting. The widgets
    // still exist here, as the base class deletes its children later.
    wipe_secrets();
}

void TemplateDialog::build_controls() {
    QWidget *previous_stop = nullptr;
    for (const Control &c : tmpl_.controls) {
        QWidget *w = make_control(c);
        w->setObjectName(QString::number(c.id));
        w->setGeometry(to_pixels(c.rect, units_));
        // Lets handle_key() see a key before the control does. Without it a multi-line editor
        // would take a plain Enter as a new line instead of leaving it to the dialog's buttons.
        w->installEventFilter(this);
        // The stored pointer leads into tmpl_.controls, the dialog's own copy, so that list must
        // not change once the items are built.
        items_.push_back({&c, w});
        // Controls with ClickFocus or NoFocus are skipped, and the chain links the tab stops on
        // either side of them.
        if (w->focusPolicy() & Qt::TabFocus) {
            // Tab follows the template order.
            if (previous_stop != nullptr) setTabOrder(previous_stop, w);
            previous_stop = w;
        }
    }
}

namespace {

Qt::Alignment horizontal_alignment(const Control &c) {
    return (c.flags & kRightAlign) ? Qt::AlignRight : Qt::AlignLeft;
}

// Without kTabStop a control can still be clicked into, but Tab passes it by and run() does not
// pick it for the first focus.
Qt::FocusPolicy focus_policy(const Control &c) {
    return (c.flags & kTabStop) ? Qt::StrongFocus : Qt::ClickFocus;
}

}  // namespace

QWidget *TemplateDialog::make_control(const Control &c) {
    // A kind not named here ends up as a static label too, so build_controls() gets a widget for
    // each control.
    switch (c.kind) {
        case ControlKind::Edit:
            return (c.flags & kMultiLine) ? make_multi_line_edit(c) : make_line_edit(c);
        case ControlKind::Button:
            return make_button(c);
        case ControlKind::CheckBox:
            return make_check_box(c);
        case ControlKind::GroupBox:
            return make_group_box(c);
        case ControlKind::Icon:
        case ControlKind::Picture:
            return make_image(c);
        case ControlKind::Static:
            break;
    }
    return make_static(c);
}

QWidget *TemplateDialog::make_multi_line_edit(const Control &c) {
    auto *edit = new QPlainTextEdit(this);
    edit->setPlainText(from_crlf(c.text));
    edit->setReadOnly((c.flags & kReadOnly) != 0);
    // Tab moves on to the next control instead of putting a tab character into the text.
    edit->setTabChangesFocus(true);
    // Without a way to scroll sideways the lines wrap.
    edit->setLineWrapMode((c.flags & (kHScroll | kAutoHScroll)) ? QPlainTextEdit::NoWrap
                                                                : QPlainTextEdit::WidgetWidth);
    // With kAutoHScroll alone the lines do not wrap and no bar shows; the view then moves sideways
    // with the cursor.
    edit->setHorizontalScrollBarPolicy((c.flags & kHScroll) ? Qt::ScrollBarAlwaysOn
                                                            : Qt::ScrollBarAlwaysOff);
    edit->setVerticalScrollBarPolicy((c.flags & kVScroll) ? Qt::ScrollBarAlwaysOn
                                                          : Qt::ScrollBarAlwaysOff);
    if (!(c.flags & kBorder)) edit->setFrameShape(QFrame::NoFrame);
    // QPlainTextEdit has no alignment setter of its own, so the alignment goes in through the
    // document's default text option.
    QTextOption option = edit->document()->defaultTextOption();
    option.setAlignment(horizontal_alignment(c));
    edit->document()->setDefaultTextOption(option);
    if (c.flags & kReadOnly) set_read_only_look(edit);
    edit->setFocusPolicy(focus_policy(c));
    return edit;
}

QWidget *TemplateDialog::make_line_edit(const Control &c) {
    auto *edit = new QLineEdit(this);
    edit->setText(QString::fromStdString(c.text));
    if (c.flags & kPassword) edit->setEchoMode(QLineEdit::Password);
    edit->setReadOnly((c.flags & kReadOnly) != 0);
    // Only digits can be typed; the range is the procedure's to check.
    if (c.flags & kDigitsOnly)
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    edit->setAlignment(horizontal_alignment(c) | Qt::AlignVCenter);
    edit->setFrame((c.flags & kBorder) != 0);
    if (c.flags & kReadOnly) set_read_only_look(edit);
    edit->setFocusPolicy(focus_policy(c));
    return edit;
}

QWidget *TemplateDialog::make_button(const Control &c) {
    auto *button = new QPushButton(QString::fromStdString(c.text), this);
    // Enter is handled by the dialog: the focused button, else the default one.
    button->setAutoDefault(false);
    // This gives the button its default look; on Enter, handle_key() finds the default button by
    // the template flag, not by this property.
    button->setDefault((c.flags & kDefaultButton) != 0);
    button->setFocusPolicy(focus_policy(c));
    const int id = c.id;
    connect(button, &QPushButton::clicked, this, [this, id] { command(id); });
    return button;
}

// Qt flips the check mark before clicked arrives, so the procedure hears of a change already made.
// text_of() gives the box's caption, not its state.
QWidget *TemplateDialog::make_check_box(const Control &c) {
    auto *box = new QCheckBox(QString::fromStdString(c.text), this);
    box->setFocusPolicy(focus_policy(c));
    const int id = c.id;
    connect(box, &QCheckBox::clicked, this, [this, id] { command(id); });
    return box;
}

QWidget *TemplateDialog::make_group_box(const Control &c) {
    auto *group = new QGroupBox(QString::fromStdString(c.text), this);
    group->setFocusPolicy(Qt::NoFocus);
    return group;
}

QWidget *TemplateDialog::make_image(const Control &c) {
    auto *label = new QLabel(this);
    label->setFocusPolicy(Qt::NoFocus);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The control's rectangle is the box to fit; a rectangle without an area leaves the size to
    // show_image().
    show_image(label, c, c.text, to_pixels(c.rect, units_).size());
    return label;
}

QWidget *TemplateDialog::make_static(const Control &c) {
    auto *label = new QLabel(QString::fromStdString(c.text), this);
    // Keeps Qt from taking text that looks like markup for rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(horizontal_alignment(c) | Qt::AlignTop);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

// Where several controls share an id, the first in template order is found. Callers must expect
// null for an unknown id.
QWidget *TemplateDialog::control(int id) const {
    for (const Item &item : items_)
        if (item.control->id == id) return item.widget;
    return nullptr;
}

std::string TemplateDialog::text_of(int id) const {
    QWidget *w = control(id);
    if (w == nullptr) return {};
    if (auto *edit = qobject_cast<QLineEdit *>(w)) return to_crlf(edit->text());
    if (auto *edit = qobject_cast<QPlainTextEdit *>(w)) return to_crlf(edit->toPlainText());
    if (auto *button = qobject_cast<QAbstractButton *>(w)) return to_crlf(button->text());
    if (auto *group = qobject_cast<QGroupBox *>(w)) return to_crlf(group->title());
    if (auto *label = qobject_cast<QLabel *>(w)) {
        // Validity, not content, tells an image from a text label, so an image with an empty name
        // still answers with its name and not the label's text.
        QVariant image = label->property(kImageProperty);
        return to_crlf(image.isValid() ? image.toString() : label->text());
    }
    return {};
}

void TemplateDialog::set_text_of(int id, const std::string &text) {
    // Walks the items rather than calling control(), because show_image() needs the template's
    // Control besides the widget.
    for (const Item &item : items_) {
        if (item.control->id != id) continue;
        QWidget *w = item.widget;
        if (auto *edit = qobject_cast<QLineEdit *>(w))
            edit->setText(QString::fromStdString(text));  // no validator: the procedure decides
        else if (auto *edit = qobject_cast<QPlainTextEdit *>(w))
            edit->setPlainText(from_crlf(text));
        else if (auto *button = qobject_cast<QAbstractButton *>(w))
            button->setText(QString::fromStdString(text));
        else if (auto *group = qobject_cast<QGroupBox *>(w))
            group->setTitle(QString::fromStdString(text));
        else if (auto *label = qobject_cast<QLabel *>(w)) {
            if (label->property(kImageProperty).isValid())
                show_image(label, *item.control, text, w->size());
            else
                label->setText(QString::fromStdString(text));
        }
        return;  // the first control of an id, as lookups find it
    }
}

void TemplateDialog::focus_control(int id) {
    if (QWidget *w = control(id)) w->setFocus(Qt::OtherFocusReason);
}

// Ends the dialog from whatever state it is in: during on_init, while shown, or while hidden. A
// procedure must read its password fields before calling this, since they are empty afterwards.
void TemplateDialog::finish(int result) {
    if (ended_) return;  // the first end counts
    ended_ = true;
    result_ = result;
    wipe_secrets();  // a closed dialog holds no pass phrase
    for (auto &timer : timers_) timer.second->stop();
    if (tray_ != nullptr) tray_->hide();
    // During on_init running_ is still false and there is no exec() to leave; run() then sees
    // ended_ and returns result_ without showing anything.
    if (running_) done(result);
    // While the dialog is hidden exec() has already returned, so it is this loop that run() waits
    // in and that must be stopped.
    if (hidden_loop_ != nullptr) hidden_loop_->quit();
}

void TemplateDialog::mark(int id, Mark mark, const std::string &note) {
    QWidget *w = control(id);
    if (w == nullptr) return;
    // The look the control had before any mark, to go back to.
    static const char kPlain[] = "varnPlainPalette";
    // Saved once, at the first mark. Going from Error to Warning therefore starts from the plain
    // palette, not from the error colours.
    if (!w->property(kPlain).isValid()) w->setProperty(kPlain, w->palette());
    QPalette p = w->property(kPlain).value<QPalette>();
    if (mark != Mark::None) {
        const bool error = mark == Mark::Error;
        p.setColor(QPalette::Text, error ? QColor(0x9b, 0x00, 0x12) : QColor(0x6b, 0x45, 0x00));
        p.setColor(QPalette::Base, error ? QColor(0xfd, 0xe7, 0xe9) : QColor(0xff, 0xf1, 0xc2));
    }
    w->setPalette(p);
    const QString text = QString::fromStdString(note);
    // The note is applied for Mark::None as well, so clearing a mark with an empty note also
    // clears the tooltip and the accessible description.
    w->setToolTip(text);
    w->setAccessibleDescription(text);
}

void TemplateDialog::start_timer(int id, unsigned milliseconds) {
    // A reference into the map: a new id inserts a null entry, which the assignment below fills.
    // Stopped timers stay in the map and are reused.
    QTimer *&timer = timers_[id];
    if (timer == nullptr) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] {
            if (!ended_) guarded([&] { proc_.on_timer(host_, id); });
        });
    }
    // QTimer takes an int, so 3000000000 is cut to 2147483647 instead of turning negative.
    timer->start(static_cast<int>(std::min<unsigned>(milliseconds, INT_MAX)));
}

void TemplateDialog::stop_timer(int id) {
    auto it = timers_.find(id);
    if (it != timers_.end()) it->second->stop();
}

// The list replaces the one from an earlier call; an empty list stops the watching. The watcher
// and its delay timer are made once and kept.
void TemplateDialog::watch(const std::vector<std::string> &paths) {
    if (watcher_ == nullptr) {
        watcher_ = new QFileSystemWatcher(this);
        watch_delay_ = new QTimer(this);
        watch_delay_->setSingleShot(true);
        watch_delay_->setInterval(100);
        auto changed = [this] {
            // Done at once rather than after the delay, so that a replaced file is watched again
            // before its next change.
            rewatch();
            // Each change restarts the 100 ms wait: changes at 0, 40 and 90 ms lead to a single
            // on_files_changed at about 190 ms.
            watch_delay_->start();
        };
        connect(watcher_, &QFileSystemWatcher::fileChanged, this, changed);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, this, changed);
        connect(watch_delay_, &QTimer::timeout, this, [this] {
            if (!ended_) guarded([&] { proc_.on_files_changed(host_); });
        });
    }
    watched_ = paths;
    rewatch();
}

void TemplateDialog::rewatch() {
    QStringList wanted;
    for (const std::string &path : watched_) {
        // Paths are file system bytes, so they are decoded the way Qt decodes file names.
        QString file = QFile::decodeName(QByteArray::fromStdString(path));
        // For /a/b.pem both the file and /a are wanted.
        wanted << file << QFileInfo(file).absolutePath();
    }
    QStringList now = watcher_->files() + watcher_->directories();
    for (const QString &path : now)
        if (!wanted.contains(path)) watcher_->removePath(path);
    // Read again because the removals above changed the lists. A path that does not exist yet is
    // passed over below; a change in its folder brings it back here.
    now = watcher_->files() + watcher_->directories();
    for (const QString &path : wanted)
        if (!now.contains(path) && QFileInfo::exists(path)) watcher_->addPath(path);
}

// Creates the icon on the first call and updates it on later ones. Returns false once the dialog
// has ended or when the desktop has no tray, in which case an earlier icon is hidden.
bool TemplateDialog::show_tray_icon(const TrayIcon &icon) {
    if (ended_) return false;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        if (tray_ != nullptr) tray_->hide();
        return false;
    }
    if (tray_ == nullptr) {
        tray_ = new QSystemTrayIcon(this);
        connect(tray_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason why) {
                    if ((why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) &&
                        tray_command_ != 0)
                        command(tray_command_);
                });
    }
    // The image, tooltip and menu are compared with what is in place, so a call that changes one
    // of them leaves the others alone.
    if (icon.image != tray_image_) {
        tray_image_ = icon.image;
        tray_->setIcon(QIcon(load_image(icon.image)));
    }
    // The activation handler reads this member at click time, so a new command needs no new
    // connection; 0 means a click does nothing.
    tray_command_ = icon.activate_command;
    const QString tooltip = QString::fromStdString(icon.tooltip);
    if (tray_->toolTip() != tooltip) tray_->setToolTip(tooltip);
    if (icon.menu != tray_items_) set_tray_menu(icon);
    tray_->show();
    // Comes after show(), since the icon's own window has to exist before it can be tied to the
    // dialog.
    reach_tray_icon();
    return true;
}

void TemplateDialog::reach_tray_icon() {
    if (tray_ == nullptr || windowHandle() == nullptr) return;
    // In an X11 tray the icon is a window of its own. While this dialog runs modally every
    // other window is blocked, the icon's too: as a window that belongs to the dialog it takes
    // its clicks, menu and tooltip (which it would show only while active, which it never is).
    for (QWidget *w : QApplication::topLevelWidgets()) {
        // The class is private to Qt and can be recognised only by its name. Where no window has
        // that class, the loop changes nothing.
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") != 0) continue;
        w->setAttribute(Qt::WA_AlwaysShowToolTips);
        if (QWindow *icon = w->windowHandle(); icon != nullptr && icon != windowHandle())
            icon->setTransientParent(windowHandle());
    }
}

void TemplateDialog::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    // Catches an icon set up in on_init, when the dialog may not have had a window handle to tie
    // it to.
    reach_tray_icon();
}

void TemplateDialog::set_tray_menu(const TrayIcon &icon) {
    tray_items_ = icon.menu;
    auto menu = std::make_unique<QMenu>();
    for (const auto &item : icon.menu) {
        // An empty text means a separator, and its id is ignored.
        if (item.second.empty()) {
            menu->addSeparator();
            continue;
        }
        const int id = item.first;
        QAction *action = menu->addAction(QString::fromStdString(item.second));
        connect(action, &QAction::triggered, this, [this, id] { command(id); });
    }
    tray_->setContextMenu(menu.get());
    // The new menu is set on the icon first, and only then does this assignment delete the old
    // one. QSystemTrayIcon does not own its menu, so tray_menu_ must keep it alive.
    tray_menu_ = std::move(menu);
}

// Needs a visible icon, so show_tray_icon() must have succeeded before. The 10000 is a display
// time in milliseconds.
bool TemplateDialog::notify(const std::string &title, const std::string &text) {
    if (ended_ || tray_ == nullptr || !tray_->isVisible() || !QSystemTrayIcon::supportsMessages())
        return false;
    tray_->showMessage(QString::fromStdString(title), QString::fromStdString(text),
                       QSystemTrayIcon::Information, 10000);
    return true;
}

// Works only between the start of the modal loop and the end of the dialog, so a call from on_init
// returns false. Asking to hide a dialog that is already hidden succeeds and changes nothing.
bool TemplateDialog::show_window(bool visible) {
    if (!running_ || ended_) return false;
    if (!visible) {
        if (!hidden_) {
            // run() tells hiding from closing by this flag once exec() returns; without it the
            // hidden dialog would end as cancelled.
            hidden_ = true;
            hide();  // ends exec(); run() waits in hidden_loop_ instead
        }
        return true;
    }
    if (hidden_) {
        hidden_ = false;
        if (hidden_loop_ != nullptr) hidden_loop_->quit();  // run() shows it again
        return true;
    }
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    return true;
}

bool TemplateDialog::append_menu_item(int command, const std::string &text) {
    // Without a system menu there is nowhere to show the item, so it is refused and not stored.
    if (!(tmpl_.flags & kSystemMenu)) return false;
    menu_.emplace_back(command, text);
    return true;
}

template <typename F>
void TemplateDialog::guarded(F &&call) {
    try {
        call();
    } catch (...) {
        // If the procedure ended the dialog before it threw, finish() ignores this call and the
        // earlier result stands.
        finish(kDialogFailed);
    }
}

// The common way in for buttons, check boxes, keys and tray actions. Whatever arrives after the
// end is dropped.
void TemplateDialog::command(int id) {
    if (ended_) return;
    guarded([&] { proc_.on_command(host_, id); });
}

void TemplateDialog::sys_command(int command) {
    if (ended_) return;
    guarded([&] {
        // The procedure comes first: returning true means it dealt with the command, and the
        // default action below is left out.
        if (proc_.on_sys_command(host_, command)) return;
        // The low four bits are masked off before comparing, so 0xF063 counts as 0xF060. The
        // procedure above still gets the full value.
        switch (command & 0xFFF0) {
            case SC_CLOSE:
                // Closing has no effect of its own; it becomes a cancel command. The procedure is
                // called directly because this code already runs inside guarded().
                proc_.on_command(host_, IDCANCEL);
                break;
            case SC_MINIMIZE:
                if (tmpl_.flags & kMinimizeBox) showMinimized();
                break;
            case SC_RESTORE:
                showNormal();
                break;
            default:
                break;
        }
    });
}

// Returns true when the key is used up. Both the event filter on the controls and the dialog's own
// keyPressEvent() come here, so Enter and Escape act alike wherever the focus is.
bool TemplateDialog::handle_key(QKeyEvent *event) {
    // Enter on the number pad carries KeypadModifier; removing it lets that key count as a plain
    // Enter.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && mods == Qt::NoModifier) {
        // The focused push button, else the default button, else IDOK.
        QWidget *focused = QApplication::focusWidget();
        for (const Item &item : items_) {
            // The cast keeps this to push buttons: Enter on a focused check box goes on to the
            // default button and does not toggle the box.
            if (item.widget == focused && qobject_cast<QPushButton *>(focused)) {
                command(item.control->id);
                return true;
            }
        }
        for (const Item &item : items_) {
            if (item.control->kind == ControlKind::Button &&
                (item.control->flags & kDefaultButton)) {
                command(item.control->id);
                return true;
            }
        }
        // Sent even when the template has no IDOK control, so the procedure has to cope with the
        // command by itself.
        command(IDOK);
        return true;
    }
    if (key == Qt::Key_Escape && mods == Qt::NoModifier) {
        command(IDCANCEL);
        return true;
    }
    if (key == Qt::Key_Space && mods == Qt::AltModifier && (tmpl_.flags & kSystemMenu)) {
        show_system_menu(mapToGlobal(QPoint(0, 0)));
        return true;
    }
    return false;
}

bool TemplateDialog::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress && handle_key(static_cast<QKeyEvent *>(event)))
        return true;
    return QDialog::eventFilter(watched, event);
}

void TemplateDialog::keyPressEvent(QKeyEvent *event) {
    // Passes over QDialog's handler on purpose, since that one acts on Enter and Escape by itself;
    // QWidget's does not.
    if (!handle_key(event)) QWidget::keyPressEvent(event);
}

void TemplateDialog::closeEvent(QCloseEvent *event) {
    // The window stays until the procedure ends it.
    event->ignore();
    // Goes through sys_command(), so the procedure sees SC_CLOSE first and gets IDCANCEL only if
    // it leaves that unhandled.
    sys_command(SC_CLOSE);
}

void TemplateDialog::reject() {
    // Does not call QDialog::reject(), so the dialog stays open unless the procedure ends it.
    // Unlike a close event, this skips on_sys_command.
    command(IDCANCEL);
}

void TemplateDialog::contextMenuEvent(QContextMenuEvent *event) {
    // Runs when the control under the pointer lets the event through; text fields normally show
    // their own menu instead.
    if (tmpl_.flags & kSystemMenu) show_system_menu(event->globalPos());
}

void TemplateDialog::show_system_menu(const QPoint &where) {
    // The window manager owns the title bar's menu on X11; this one offers the same commands,
    // the dialog's own items included.
    QMenu menu(this);
    auto add = [&menu](const QString &text, int command, bool enabled = true) {
        QAction *action = menu.addAction(text);
        // The command travels as the action's data, so one sys_command() call below serves the
        // fixed entries and the dialog's own items alike.
        action->setData(command);
        action->setEnabled(enabled);
        return action;
    };
    if (tmpl_.flags & kMinimizeBox) {
        // Restore and Minimize are both listed, with just the one that fits the present window
        // state enabled.
        add(tr("&Restore"), SC_RESTORE, isMinimized());
        add(tr("Mi&nimize"), SC_MINIMIZE, !isMinimized());
        menu.addSeparator();
    }
    add(tr("&Close\tAlt+F4"), SC_CLOSE);
    for (const auto &item : menu_) {
        if (item.second.empty())
            menu.addSeparator();
        else
            add(QString::fromStdString(item.second), item.first);
    }
    QAction *chosen = menu.exec(where);
    // Null means the menu was dismissed without a choice.
    if (chosen != nullptr) sys_command(chosen->data().toInt());
}

void TemplateDialog::place() {
    QRect r = to_pixels(tmpl_.rect, units_);
    // The size is fixed even for a centred dialog; the early return below skips only the move.
    setFixedSize(r.size());
    if (tmpl_.flags & kCentered) return;  // Qt centres a dialog over its parent or the screen
    QPoint origin;
    if (QWidget *p = parentWidget())
        origin = p->window()->geometry().topLeft();
    else if (QScreen *s = screen())
        origin = s->geometry().topLeft();
    // The template position is relative to the parent window, or to the screen without one: an
    // offset of 10, 20 from a parent at 100, 50 gives 110, 70.
    move(origin + r.topLeft());
}

// Clears the single-line fields that hide their input. Other fields keep their text, so they can
// still be read after finish().
void TemplateDialog::wipe_secrets() {
    for (const Item &item : items_)
        if (auto *edit = qobject_cast<QLineEdit *>(item.widget))
            if (edit->echoMode() != QLineEdit::Normal) edit->setText(QString());  // also its undo
}

int TemplateDialog::run() {
    bool focus_first = false;
    // Runs before running_ is set, so the procedure can fill controls, start timers or end the
    // dialog while nothing is on screen yet.
    guarded([&] { focus_first = proc_.on_init(host_); });
    if (ended_) return result_;  // ended before it showed
    // True asks for the first tab stop in template order to get the focus; false leaves the focus
    // as on_init set it.
    if (focus_first) {
        for (const Item &item : items_) {
            if (item.widget->focusPolicy() & Qt::TabFocus) {
                item.widget->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    place();
    running_ = true;
    // One round per showing. After show_window(false) exec() returns with hidden_ set and the
    // inner loop waits; show_window(true) clears hidden_ and quits that loop, and the next round
    // shows the dialog again.
    for (;;) {
        exec();
        if (ended_ || !hidden_) break;
        // Hidden (in the tray): timers, watches and the tray icon go on until it shows again.
        QEventLoop loop;
        // Set before the loop starts so that finish() and show_window() can quit it, and cleared
        // right after, because the loop lives on this stack frame.
        hidden_loop_ = &loop;
        loop.exec();
        hidden_loop_ = nullptr;
        if (ended_ || hidden_) break;  // ended, or the application quit while it was hidden
    }
    // From here show_window() refuses, as there is no loop left to hide or show the dialog in.
    running_ = false;
    if (tray_ != nullptr) tray_->hide();
    // The loop also ends when the application quits; the dialog is then cancelled.
    return ended_ ? result_ : IDCANCEL;
}

}  // namespace varn::ui::qt
