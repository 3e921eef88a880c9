#pragma once
// The user-interface services the kit needs: message boxes, modal dialogs built from in-memory
// templates, the file-open dialog and the wait cursor. One interface, several backends: the
// console (the default), the Qt one installed by the GUI, and the scripted one of the tests.
// The flag and result values are those of the platform the kit was first written for, so that
// the texts, buttons and icons a caller asks for can be checked as they stand.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn/export.h"

namespace varn::ui {

using WindowHandle = void *;

// Message-box type flags.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
inline constexpr unsigned MB_YESNOCANCEL = 0x3;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_RETRYCANCEL = 0x5;
inline constexpr unsigned MB_TYPEMASK = 0xF;
inline constexpr unsigned MB_ICONERROR = 0x10;  // also MB_ICONSTOP, MB_ICONHAND
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;  // also MB_ICONEXCLAMATION
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr unsigned MB_ICONMASK = 0xF0;
inline constexpr unsigned MB_DEFBUTTON1 = 0x000;
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;
inline constexpr unsigned MB_DEFBUTTON3 = 0x200;
inline constexpr unsigned MB_DEFMASK = 0xF00;
inline constexpr unsigned MB_APPLMODAL = 0x0000;
inline constexpr unsigned MB_SYSTEMMODAL = 0x1000;
inline constexpr unsigned MB_TASKMODAL = 0x2000;

// Dialog and message-box results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
// What run_dialog returns when the dialog could not be shown.
inline constexpr int kDialogFailed = -1;

// System commands. A dialog's own system-menu items use numbers below 0xF000; the platform
// compares them with their lowest four bits cleared.
inline constexpr int SC_MINIMIZE = 0xF020;
inline constexpr int SC_CLOSE = 0xF060;
inline constexpr int SC_RESTORE = 0xF120;

// File-open flags.
inline constexpr unsigned OFN_HIDEREADONLY = 0x4;
inline constexpr unsigned OFN_PATHMUSTEXIST = 0x800;
inline constexpr unsigned OFN_FILEMUSTEXIST = 0x1000;

// The buttons of a message-box type, in the order shown; the default button is chosen by the
// MB_DEFBUTTON flags among them.
VARN_API std::vector<int> buttons_of(unsigned type);
VARN_API int default_button_of(unsigned type);

// Rectangles of dialog templates are in dialog units.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect &o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// Icon and Picture show the image their text names (see register_image).
enum class ControlKind { Edit, Button, Static, CheckBox, GroupBox, Icon, Picture };

// Semantic flags of a control, as the backends need them to render it.
enum ControlFlags : unsigned {
    kNone = 0,
    kPassword = 1u << 0,
    kReadOnly = 1u << 1,
    kMultiLine = 1u << 2,
    kDigitsOnly = 1u << 3,
    kDefaultButton = 1u << 4,
    kTabStop = 1u << 5,
    kBorder = 1u << 6,
    kAutoHScroll = 1u << 7,
    kVScroll = 1u << 8,
    kRightAlign = 1u << 9,
    kHScroll = 1u << 10,  // a horizontal scroll bar (kAutoHScroll only scrolls while typing)
};

// Semantic flags of a dialog window.
enum DialogFlags : unsigned {
    kDialogNone = 0,
    kCentered = 1u << 0,     // centred over its owner, else on the screen
    kSystemMenu = 1u << 1,   // a window menu and a close box
    kMinimizeBox = 1u << 2,  // needs kSystemMenu, as on the original platform
};

struct Control {
    ControlKind kind = ControlKind::Static;
    int id = 0;
    std::string text;
    Rect rect;
    unsigned flags = kNone;
    unsigned style = 0;  // the window style word the template was specified with
};

struct DialogTemplate {
    std::string caption;
    std::string font_name;
    int font_points = 0;
    Rect rect;
    unsigned style = 0;
    unsigned ex_style = 0;
    std::vector<Control> controls;  // in tab order
    unsigned flags = kDialogNone;   // DialogFlags
    std::string icon;               // the window icon: an image name, or empty for none
};

// How a control is marked beside its text: in colour, with a note that says why (a tooltip, and
// the text a screen reader gives), so that the mark does not rest on colour alone.
enum class Mark { None, Warning, Error };

// An icon in the desktop's tray (its notification area) and its menu.
struct TrayIcon {
    std::string image;    // an image name (register_image)
    std::string tooltip;  // shown over the icon
    // Command numbers and texts, in order; an empty text is a separator. Choosing one sends its
    // number to the dialog's DialogProc::on_command.
    std::vector<std::pair<int, std::string>> menu;
    int activate_command = 0;  // sent when the icon itself is clicked; 0 for none
};

// What a running dialog offers its procedure.
class DialogHost {
  public:
    virtual ~DialogHost() = default;
    virtual std::string item_text(int id) const = 0;
    virtual void set_item_text(int id, const std::string &text) = 0;
    virtual void set_focus(int id) = 0;
    virtual void end_dialog(int result) = 0;
    // Appends an item to the window menu (an empty text appends a separator); choosing it
    // sends its command number to DialogProc::on_sys_command. False when the dialog has no
    // window menu (no kSystemMenu), and nothing is added.
    virtual bool append_system_menu_item(int command, const std::string &text) {
        (void)command;
        (void)text;
        return false;
    }

    // The services below keep a dialog up to date while it waits for the user. A backend that
    // cannot offer one says so (false) and the dialog goes without it; the console backend
    // offers none of them.

    // Marks a control (Mark::None with an empty note takes a mark away).
    virtual void set_item_mark(int id, Mark mark, const std::string &note) {
        (void)id;
        (void)mark;
        (void)note;
    }
    // Calls DialogProc::on_timer with the id every `milliseconds` until kill_timer or the end of
    // the dialog; setting an id again restarts it with the new interval.
    virtual bool set_timer(int id, unsigned milliseconds) {
        (void)id;
        (void)milliseconds;
        return false;
    }
    virtual void kill_timer(int id) { (void)id; }
    // Watches these files (in place of those watched before; none stops watching):
    // DialogProc::on_files_changed once something may have happened to one, also when it is
    // created, replaced by another file under its name, or removed.
    virtual bool watch_files(const std::vector<std::string> &paths) {
        (void)paths;
        return false;
    }
    // Shows or updates the dialog's icon in the desktop's tray for as long as the dialog runs.
    // False when the desktop has no tray now: then no icon shows.
    virtual bool set_tray_icon(const TrayIcon &icon) {
        (void)icon;
        return false;
    }
    // A desktop notification from the tray icon; false when there is no icon to send it from.
    virtual bool notify(const std::string &title, const std::string &text) {
        (void)title;
        (void)text;
        return false;
    }
    // Hides the window while the dialog goes on running (its timers, watches and tray icon
    // with it), or shows it again in front. False when the window cannot be hidden.
    virtual bool show_window(bool visible) {
        (void)visible;
        return false;
    }
};

// A dialog's behaviour. on_init returns true to let the first tab stop take the focus;
// on_command is called for button presses (IDOK also for Enter, IDCANCEL for Escape and the close
// box) and returns true when it handled the command. on_sys_command gets the window-menu
// commands (the dialog's own items, SC_CLOSE for the close box, SC_MINIMIZE, SC_RESTORE) and
// returns true when it handled one; otherwise the default applies: SC_CLOSE becomes
// on_command(IDCANCEL), SC_MINIMIZE and SC_RESTORE act on the window.
class DialogProc {
  public:
    virtual ~DialogProc() = default;
    virtual bool on_init(DialogHost &host) = 0;
    virtual bool on_command(DialogHost &host, int id) = 0;
    virtual bool on_sys_command(DialogHost &host, int command) {
        (void)host;
        (void)command;
        return false;
    }
    // A timer of DialogHost::set_timer has run out.
    virtual void on_timer(DialogHost &host, int id) {
        (void)host;
        (void)id;
    }
    // Something may have happened to a file of DialogHost::watch_files.
    virtual void on_files_changed(DialogHost &host) { (void)host; }
};

struct FileOpenRequest {
    std::string title;
    // Pairs of description and pattern, each item ended by '|', e.g.
    // "PEM files (*.pem)|*.pem|All files (*.*)|*.*|". A pattern ending in ".*" also matches
    // names without a dot. Several patterns of one pair are separated by ';'.
    std::string filter;
    std::string initial_path;  // file or folder to start in
    unsigned flags = 0;        // OFN_ flags
};

// Images for Icon and Picture controls and window icons, by name: the bytes of a PNG, BMP or
// XPM file registered here, else the name is read as a file path. Registering a name again
// replaces its image.
VARN_API void register_image(const std::string &name, std::string data);
// The registered bytes of an image, or nothing.
VARN_API std::optional<std::string> registered_image(const std::string &name);

class Backend {
  public:
    virtual ~Backend() = default;
    virtual int message_box(WindowHandle owner, const std::string &text, const std::string &caption,
                            unsigned type) = 0;
    // Runs the dialog modally; the result is what the procedure gave end_dialog, or
    // kDialogFailed when it could not be shown.
    virtual int run_dialog(WindowHandle owner, const DialogTemplate &tmpl, DialogProc &proc) = 0;
    // The chosen file, or nothing when the user cancelled.
    virtual std::optional<std::string> open_file(WindowHandle owner,
                                                 const FileOpenRequest &request) = 0;
    virtual void begin_wait_cursor() = 0;
    virtual void end_wait_cursor() = 0;
};

// The process-wide backend; the console backend until another is installed.
VARN_API Backend &backend();
// Installs a backend and returns the previous one (NULL for the built-in console backend).
VARN_API std::unique_ptr<Backend> set_backend(std::unique_ptr<Backend> backend);
// The console backend: boxes on stderr as "caption: text", answered from /dev/tty when there is
// one (else the default button); dialogs as prompts on /dev/tty, password fields without echo,
// Enter is OK and end of input Cancel; no terminal means the dialog could not be shown.
VARN_API std::unique_ptr<Backend> make_console_backend();

// Shorthands for the installed backend.
inline int message_box(WindowHandle owner, const std::string &text, const std::string &caption,
                       unsigned type) {
    return backend().message_box(owner, text, caption, type);
}
inline int run_dialog(WindowHandle owner, const DialogTemplate &tmpl, DialogProc &proc) {
    return backend().run_dialog(owner, tmpl, proc);
}

// Shows the wait cursor for its lifetime.
class WaitCursor {
  public:
    WaitCursor() { backend().begin_wait_cursor(); }
    ~WaitCursor() { backend().end_wait_cursor(); }
    WaitCursor(const WaitCursor &) = delete;  // one begin, one end
    WaitCursor &operator=(const WaitCursor &) = delete;
};

}  // namespace varn::ui
