#pragma once
// The scripted UI backend of the tests: records every box and dialog and answers from a script.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace varn::ui {

struct MessageBoxRecord {
    WindowHandle owner = nullptr;
    std::string text;
    std::string caption;
    unsigned type = 0;
    int answer = 0;
};

// One step of a scripted dialog: type text into a control, press a button, choose a
// window-menu command, or take a snapshot of what the dialog shows; let a timer run out, a
// watched file change, or choose from the tray icon's menu; or change the world between two
// steps (a clock, a file).
struct DialogStep {
    enum Kind {
        SetText,
        Command,
        SysCommand,
        Snapshot,
        Timer,
        FilesChanged,
        TrayCommand,
        Call
    } kind = Command;
    int id = 0;
    std::string text;
    std::function<void()> call;
    static DialogStep type(int id, std::string text) { return {SetText, id, std::move(text), {}}; }
    static DialogStep press(int id) { return {Command, id, {}, {}}; }
    // Only what the window offers reaches the procedure: its own menu items, and SC_CLOSE,
    // SC_RESTORE (and SC_MINIMIZE with a minimize box) when it has a window menu.
    static DialogStep sys_command(int command) { return {SysCommand, command, {}, {}}; }
    static DialogStep snapshot() { return {Snapshot, 0, {}, {}}; }
    // Each of these is refused (and recorded so) when the dialog did not ask for it: a timer
    // that is not set, a change while nothing is watched, a command its tray icon does not
    // offer (a menu item, or the icon's own command).
    static DialogStep timer(int id) { return {Timer, id, {}, {}}; }
    static DialogStep files_changed() { return {FilesChanged, 0, {}, {}}; }
    static DialogStep tray_command(int command) { return {TrayCommand, command, {}, {}}; }
    static DialogStep run(std::function<void()> f) { return {Call, 0, {}, std::move(f)}; }
};

struct DialogSnapshot {
    std::map<int, std::string> texts;  // every control's text (the first control of an id)
    int focus = 0;                     // the id last given set_focus, 0 for none
    std::map<int, std::pair<Mark, std::string>> marks;  // the marks set, with their notes
    std::map<int, unsigned> timers;                     // the timers running, by id
    std::vector<std::string> watched;                   // the files watched
    std::optional<TrayIcon> tray;                       // the tray icon, when one shows
    bool visible = true;                                // the window shows (not hidden)
};

struct Notification {
    std::string title, text;
};

struct SystemMenuItem {
    int command = 0;
    std::string text;  // empty for a separator
    bool operator==(const SystemMenuItem &o) const {
        return command == o.command && text == o.text;
    }
};

struct DialogRecord {
    WindowHandle owner = nullptr;
    DialogTemplate tmpl;
    std::map<int, std::string> texts_after_init;  // every control's text once on_init ran
    bool init_result = false;
    std::map<int, std::string> texts_at_end;
    int result = kDialogFailed;
    std::vector<DialogSnapshot> snapshots;    // one per snapshot step, in order
    std::vector<SystemMenuItem> system_menu;  // the items the procedure appended
    std::vector<int> refused_sys_commands;    // scripted commands the window did not offer
    std::vector<std::string> refused_steps;   // timers, changes and tray commands not offered
    std::vector<Notification> notifications;  // in the order sent
    DialogSnapshot at_end;                    // the state when the dialog ended
};

struct FileOpenRecord {
    WindowHandle owner = nullptr;
    FileOpenRequest request;
    std::optional<std::string> answer;
};

class VARN_API ScriptedBackend : public Backend {
  public:
    // Answers for the next boxes, in order; with none queued a box gets its default button.
    void push_answer(int id) { box_answers_.push_back(id); }
    // The steps of the next dialog. A dialog with no script queued could not be shown; a script
    // that ends before the dialog did is finished with IDCANCEL, as if its box were closed.
    void push_dialog(std::vector<DialogStep> steps) { dialog_scripts_.push_back(std::move(steps)); }
    void push_file_answer(std::optional<std::string> path) { file_answers_.push_back(path); }
    // Whether the desktop has a tray (none at first): without one set_tray_icon fails.
    void set_tray_available(bool available) { tray_available_ = available; }
    bool tray_available() const { return tray_available_; }
    // Fields that hold text as a toolkit's do: bytes that are not UTF-8 come back as U+FFFD.
    void set_fields_hold_unicode(bool unicode) { unicode_fields_ = unicode; }
    bool fields_hold_unicode() const { return unicode_fields_; }

    const std::vector<MessageBoxRecord> &boxes() const { return boxes_; }
    const std::vector<DialogRecord> &dialogs() const { return dialogs_; }
    const std::vector<FileOpenRecord> &file_dialogs() const { return file_dialogs_; }
    int wait_cursor_depth() const { return wait_depth_; }
    int wait_cursor_shows() const { return wait_shows_; }
    // Forgets the records and queued answers; the tray and field settings stay.
    void clear();

    int message_box(WindowHandle owner, const std::string &text, const std::string &caption,
                    unsigned type) override;
    int run_dialog(WindowHandle owner, const DialogTemplate &tmpl, DialogProc &proc) override;
    std::optional<std::string> open_file(WindowHandle owner,
                                         const FileOpenRequest &request) override;
    void begin_wait_cursor() override {
        ++wait_depth_;
        ++wait_shows_;
    }
    void end_wait_cursor() override { --wait_depth_; }

  private:
    std::deque<int> box_answers_;
    std::deque<std::vector<DialogStep>> dialog_scripts_;
    std::deque<std::optional<std::string>> file_answers_;
    std::vector<MessageBoxRecord> boxes_;
    std::vector<DialogRecord> dialogs_;
    std::vector<FileOpenRecord> file_dialogs_;
    int wait_depth_ = 0;
    int wait_shows_ = 0;
    bool tray_available_ = false;
    bool unicode_fields_ = false;
};

// Installs a fresh scripted backend for its lifetime and puts the previous one back after.
class VARN_API ScopedScriptedUi {
  public:
    ScopedScriptedUi();
    ~ScopedScriptedUi();
    ScopedScriptedUi(const ScopedScriptedUi &) = delete;  // restores exactly once
    ScopedScriptedUi &operator=(const ScopedScriptedUi &) = delete;
    ScriptedBackend &operator*() { return *backend_; }
    ScriptedBackend *operator->() { return backend_; }

  private:
    ScriptedBackend *backend_;
    std::unique_ptr<Backend> previous_;
};

}  // namespace varn::ui
