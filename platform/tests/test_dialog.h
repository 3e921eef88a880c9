#pragma once
// A pass-phrase dialog as the kit's libraries build one, for driving the UI backends.
#include <string>

#include "platform/ui.h"

namespace varn::test {

inline constexpr int kPromptId = -1;  // static controls commonly share this id
inline constexpr int kEditId = 100;

inline ui::DialogTemplate pass_phrase_template(unsigned edit_flags = ui::kPassword) {
    ui::DialogTemplate t;
    t.caption = "Pass phrase";
    t.font_name = "MS Sans Serif";
    t.font_points = 8;
    t.rect = {0, 0, 200, 60};
    t.controls = {
        {ui::ControlKind::Static, kPromptId, "Pass phrase:", {5, 5, 60, 10}, ui::kNone, 0},
        {ui::ControlKind::Edit, kEditId, "", {70, 5, 120, 12}, edit_flags | ui::kTabStop, 0},
        {ui::ControlKind::Static, kPromptId, "", {5, 20, 60, 10}, ui::kNone, 0},
        {ui::ControlKind::Button, ui::IDOK, "OK", {40, 40, 50, 14}, ui::kDefaultButton, 0},
        {ui::ControlKind::Button, ui::IDCANCEL, "Cancel", {110, 40, 50, 14}, ui::kNone, 0},
    };
    return t;
}

// Sets its prompt in on_init, refuses an empty pass phrase with a box (the dialog stays open),
// ends with IDOK otherwise; Cancel ends with IDCANCEL unless told to ignore it.
class PassPhraseProc : public ui::DialogProc {
  public:
    std::string prompt = "Enter pass phrase for alice:";
    bool ignore_cancel = false;
    int end_in_init = 0;  // non-zero: end the dialog with this from on_init

    int init_calls = 0;
    int commands = 0;
    std::string typed;

    bool on_init(ui::DialogHost &host) override {
        ++init_calls;
        host.set_item_text(kPromptId, prompt);
        host.set_focus(kEditId);
        if (end_in_init != 0) host.end_dialog(end_in_init);
        return false;
    }
    bool on_command(ui::DialogHost &host, int id) override {
        ++commands;
        if (id == ui::IDOK) {
            std::string text = host.item_text(kEditId);
            if (text.empty()) {
                ui::message_box(nullptr, "The pass phrase is empty.", "Pass phrase",
                                ui::MB_OK | ui::MB_ICONERROR);
                return true;
            }
            typed = text;
            host.end_dialog(ui::IDOK);
            return true;
        }
        if (id == ui::IDCANCEL && !ignore_cancel) {
            host.end_dialog(ui::IDCANCEL);
            return true;
        }
        return false;
    }
};

}  // namespace varn::test
