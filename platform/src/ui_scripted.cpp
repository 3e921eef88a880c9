/*
 * Stands in for the desktop with answers queued beforehand and records what was asked. Message
 * boxes and file prompts each take the next answer from their queue; a dialog takes a whole script
 * of steps, which run_dialog plays against the real procedure through a ScriptedHost. The host
 * keeps the dialog's timers, watched files and tray icon, and steps that the dialog's state does
 * not allow are recorded as refused instead of delivered. ScopedScriptedUi installs such a backend
 * for its lifetime and then puts the previous one back.
 */
#include "platform/ui_scripted.h"

#include "dialog_host.h"

namespace varn::ui {
namespace {

// The text as a toolkit's field would hold it: each byte that does not start or continue a
// well-formed UTF-8 sequence becomes U+FFFD.
std::string as_unicode_text(const std::string &bytes) {
    std::string out;
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        // The top bits of the lead byte give the length: 110xxxxx starts two bytes, 1110xxxx
        // three, 11110xxx four. A continuation byte in this place, or 0xF8 and above, gets 0 and
        // is refused.
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        // 0xC0 and 0xC1 could only start an overlong form of an ASCII character. The length is
        // checked first, so the loop below never reads past the end.
        bool ok = len > 0 && i + len <= n && !(len == 2 && c < 0xC2);
        for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        // The low six bits are left out, as each limit falls on a multiple of 64. E0 80 80 gives
        // 0, which is overlong, and ED A0 80 gives 0xD800, a surrogate; both are refused.
        if (ok && len == 3) {
            unsigned cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6);
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        // The low twelve bits are left out for the same reason: F4 90 80 80 gives 0x110000, just
        // past the last code point.
        if (ok && len == 4) {
            unsigned cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12);
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped and the next is judged afresh, so E2 82 41 becomes two
            // U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

// The scripted dialog's host: the texts, and what the dialog asked of the desktop.
class ScriptedHost : public detail::TextHost {
  public:
    ScriptedHost(const DialogTemplate &tmpl, const ScriptedBackend &backend, DialogRecord &record)
        : TextHost(tmpl), backend_(backend), record_(record) {}

    void set_item_text(int id, const std::string &text) override {
        TextHost::set_item_text(id, backend_.fields_hold_unicode() ? as_unicode_text(text) : text);
    }
    void set_item_mark(int id, Mark mark, const std::string &note) override {
        // A note without a mark is still kept; only when both are empty does the entry go.
        if (mark == Mark::None && note.empty())
            marks_.erase(id);
        else
            marks_[id] = {mark, note};
    }
    bool set_timer(int id, unsigned milliseconds) override {
        timers_[id] = milliseconds;
        return true;
    }
    void kill_timer(int id) override { timers_.erase(id); }
    bool watch_files(const std::vector<std::string> &paths) override {
        watched_ = paths;
        return true;
    }
    bool set_tray_icon(const TrayIcon &icon) override {
        if (!backend_.tray_available()) {
            // An icon set earlier goes as well, so notify and tray_offers fail from here on.
            tray_.reset();
            return false;
        }
        tray_ = icon;
        return true;
    }
    bool notify(const std::string &title, const std::string &text) override {
        if (!tray_) return false;
        record_.notifications.push_back({title, text});
        return true;
    }
    bool show_window(bool visible) override {
        visible_ = visible;
        return true;
    }

    bool timer_set(int id) const { return timers_.count(id) != 0; }
    bool watching() const { return !watched_.empty(); }
    bool tray_offers(int command) const {
        if (!tray_) return false;
        // An activate_command of 0 stands for none, so command 0 never matches it.
        if (command != 0 && command == tray_->activate_command) return true;
        // A menu item with an empty text cannot be chosen, whatever its command.
        for (const auto &item : tray_->menu)
            if (!item.second.empty() && item.first == command) return true;
        return false;
    }
    DialogSnapshot snapshot() const {
        return {texts(), focus(), marks_, timers_, watched_, tray_, visible_};
    }

  private:
    const ScriptedBackend &backend_;
    DialogRecord &record_;
    std::map<int, std::pair<Mark, std::string>> marks_;
    std::map<int, unsigned> timers_;
    std::vector<std::string> watched_;
    std::optional<TrayIcon> tray_;
    bool visible_ = true;
};

}  // namespace

// Must not run from within a scripted dialog, for instance from a Call step: run_dialog would go
// on using a slot that is no longer in dialogs_.
void ScriptedBackend::clear() {
    box_answers_.clear();
    dialog_scripts_.clear();
    file_answers_.clear();
    boxes_.clear();
    dialogs_.clear();
    file_dialogs_.clear();
    wait_depth_ = 0;
    wait_shows_ = 0;
}

// Without a queued answer the box returns its default button. A queued one is returned as it is,
// without a check that the box has such a button.
int ScriptedBackend::message_box(WindowHandle owner, const std::string &text,
                                 const std::string &caption, unsigned type) {
    int answer = default_button_of(type);
    if (!box_answers_.empty()) {
        answer = box_answers_.front();
        box_answers_.pop_front();
    }
    boxes_.push_back({owner, text, caption, type, answer});
    return answer;
}

int ScriptedBackend::run_dialog(WindowHandle owner, const DialogTemplate &tmpl, DialogProc &proc) {
    // The slot is taken first so that a dialog opened from within this one is recorded after it.
    std::size_t slot = dialogs_.size();
    dialogs_.push_back({});
    dialogs_[slot].owner = owner;
    dialogs_[slot].tmpl = tmpl;
    // A dialog without a script fails before its procedure is called, but it still leaves a record
    // with its owner and template.
    if (dialog_scripts_.empty()) {
        dialogs_[slot].result = kDialogFailed;
        return kDialogFailed;
    }
    // The script leaves the queue before the procedure runs, so a dialog opened from within this
    // one takes the next script.
    std::vector<DialogStep> steps = std::move(dialog_scripts_.front());
    dialog_scripts_.pop_front();

    // Dialogs opened from within this one add to dialogs_: the record is found by its slot.
    DialogRecord scratch;
    // The host holds a reference to its record for its whole life, so it gets the local one; an
    // element of dialogs_ could move as nested dialogs are added.
    ScriptedHost host(tmpl, *this, scratch);
    bool init_result = proc.on_init(host);
    dialogs_[slot].init_result = init_result;
    dialogs_[slot].texts_after_init = host.texts();
    auto refuse = [&](const std::string &what) { dialogs_[slot].refused_steps.push_back(what); };
    for (const DialogStep &step : steps) {
        // Steps left over once the dialog has ended are dropped and not listed as refused.
        if (host.ended()) break;
        switch (step.kind) {
            case DialogStep::SetText:
                host.set_item_text(step.id, step.text);
                break;
            // Delivered without a check that the dialog has such a control, unlike the system and
            // tray commands below.
            case DialogStep::Command:
                proc.on_command(host, step.id);
                break;
            case DialogStep::SysCommand:
                if (!host.offers(step.id)) {
                    dialogs_[slot].refused_sys_commands.push_back(step.id);
                    break;
                }
                // The procedure sees the command first; the default handling runs only if it
                // returns false.
                if (!proc.on_sys_command(host, step.id))
                    detail::default_sys_command(host, proc, step.id);
                break;
            case DialogStep::Snapshot:
                dialogs_[slot].snapshots.push_back(host.snapshot());
                break;
            case DialogStep::Timer:
                // Firing does not remove the timer, so further steps can fire it until the dialog
                // kills it.
                if (host.timer_set(step.id))
                    proc.on_timer(host, step.id);
                else
                    refuse("timer " + std::to_string(step.id));
                break;
            case DialogStep::FilesChanged:
                if (host.watching())
                    proc.on_files_changed(host);
                else
                    refuse("files changed");
                break;
            case DialogStep::TrayCommand:
                if (host.tray_offers(step.id))
                    proc.on_command(host, step.id);
                else
                    refuse("tray command " + std::to_string(step.id));
                break;
            case DialogStep::Call:
                step.call();
                break;
        }
    }
    // A script that runs out with the dialog still open closes it by Cancel. If the procedure does
    // not end the dialog even then, the result is IDCANCEL all the same.
    if (!host.ended()) proc.on_command(host, IDCANCEL);
    int result = host.ended() ? host.result() : IDCANCEL;
    // A reference is fine from here on: the procedure is not called again, so nothing more is
    // added to dialogs_.
    DialogRecord &record = dialogs_[slot];
    record.texts_at_end = host.texts();
    record.at_end = host.snapshot();
    record.result = result;
    for (auto &n : scratch.notifications) record.notifications.push_back(std::move(n));
    for (const auto &item : host.menu()) record.system_menu.push_back({item.first, item.second});
    return result;
}

std::optional<std::string> ScriptedBackend::open_file(WindowHandle owner,
                                                      const FileOpenRequest &request) {
    std::optional<std::string> answer;
    if (!file_answers_.empty()) {
        answer = file_answers_.front();
        file_answers_.pop_front();
    }
    file_dialogs_.push_back({owner, request, answer});
    return answer;
}

ScopedScriptedUi::ScopedScriptedUi() {
    auto fresh = std::make_unique<ScriptedBackend>();
    // The pointer is taken before the move, which leaves fresh empty.
    backend_ = fresh.get();
    previous_ = set_backend(std::move(fresh));
}

// Scopes must end in the reverse order of their creation, or an outer one's previous backend would
// be installed while an inner scope still runs.
ScopedScriptedUi::~ScopedScriptedUi() {
    set_backend(std::move(previous_));
}

}  // namespace varn::ui
