#include "platform/ui_scripted.h"

#include "dialog_host.h"

namespace varn::ui {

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
    if (dialog_scripts_.empty()) {
        dialogs_[slot].result = kDialogFailed;
        return kDialogFailed;
    }
    std::vector<DialogStep> steps = std::move(dialog_scripts_.front());
    dialog_scripts_.pop_front();

    detail::TextHost host(tmpl);
    bool init_result = proc.on_init(host);
    dialogs_[slot].init_result = init_result;
    dialogs_[slot].texts_after_init = host.texts();
    for (const DialogStep &step : steps) {
        if (host.ended()) break;
        switch (step.kind) {
            case DialogStep::SetText:
                host.set_item_text(step.id, step.text);
                break;
            case DialogStep::Command:
                proc.on_command(host, step.id);
                break;
            case DialogStep::SysCommand:
                if (!host.offers(step.id)) {
                    dialogs_[slot].refused_sys_commands.push_back(step.id);
                    break;
                }
                if (!proc.on_sys_command(host, step.id))
                    detail::default_sys_command(host, proc, step.id);
                break;
            case DialogStep::Snapshot:
                dialogs_[slot].snapshots.push_back({host.texts(), host.focus()});
                break;
        }
    }
    if (!host.ended()) proc.on_command(host, IDCANCEL);
    int result = host.ended() ? host.result() : IDCANCEL;
    DialogRecord &record = dialogs_[slot];
    record.texts_at_end = host.texts();
    record.result = result;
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
    backend_ = fresh.get();
    previous_ = set_backend(std::move(fresh));
}

ScopedScriptedUi::~ScopedScriptedUi() {
    set_backend(std::move(previous_));
}

}  // namespace varn::ui
