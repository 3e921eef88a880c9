// The pass-phrase and PIN dialog, built as a template at every call and run modally through the
// installed user-interface backend.
#include "passphrase_dialog.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/secret_source.h"

namespace varn::passphrase {
namespace {

// The window styles the template carries; the backends go by the semantic flags.
constexpr unsigned kDialogStyle = 0x90C80BC4;  // popup, visible, caption, system menu, centred, ...
constexpr unsigned kEditStyle =
    0x508100A0;  // child, visible, border, tab stop, password, auto-scroll
constexpr unsigned kButtonStyle = 0x50010000;  // child, visible, tab stop: a plain push button
constexpr unsigned kStaticStyle = 0x50000000;  // child, visible, left-aligned text

void *g_instance = nullptr;

std::string &prompt_text() {
    static std::string text;
    return text;
}
bool g_prompt_set = false;

// The card layer's PIN dialog: this one, under the card's prompt, which later dialogs keep.
Answer ask_pin(const char *prompt, char *buffer, int size, int *length) noexcept {
    set_prompt(prompt);
    return ask(buffer, size, length);
}

// There is no entry point called at process attach here: a constructor of the library records
// the base of the module that holds this code, which is what the instance handle was, and hands
// the card layer its PIN dialog.
__attribute__((constructor)) void on_library_load() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&on_library_load), &info) != 0) g_instance = info.dli_fbase;
    pin::set_prompt(&ask_pin);
}

}  // namespace

ui::DialogTemplate make_template() {
    using ui::ControlKind;
    ui::DialogTemplate t;
    t.caption = kCaption;
    t.font_name = "Arial";
    t.font_points = 8;
    t.rect = {60, 52, 200, 64};
    t.style = kDialogStyle;
    t.ex_style = 0;
    t.flags = ui::kCentered | ui::kSystemMenu;
    t.controls = {
        {ControlKind::Edit,
         kEditId,
         "",
         {10, 22, 180, 12},
         ui::kPassword | ui::kBorder | ui::kTabStop | ui::kAutoHScroll,
         kEditStyle},
        {ControlKind::Button, ui::IDOK, "OK", {55, 41, 40, 14}, ui::kTabStop, kButtonStyle},
        {ControlKind::Button,
         ui::IDCANCEL,
         "Cancel",
         {107, 41, 40, 14},
         ui::kTabStop,
         kButtonStyle},
        {ControlKind::Static, kPromptId, "", {10, 8, 180, 10}, ui::kNone, kStaticStyle},
    };
    return t;
}

DialogProc::DialogProc(CallRecord &record) : record_(record), size_(record.length) {}

bool DialogProc::on_init(ui::DialogHost &host) {
    host.set_item_text(kPromptId, record_.prompt != nullptr ? record_.prompt : kDefaultPrompt);
    host.set_item_text(kEditId, "");
    return true;
}

bool DialogProc::on_command(ui::DialogHost &host, int id) {
    if (id == ui::IDOK) {
        std::string typed = host.item_text(kEditId);
        int copied = 0;
        if (record_.buffer != nullptr && size_ > 0) {
            copied = static_cast<int>(std::min<std::size_t>(typed.size(), size_ - 1));
            std::memcpy(record_.buffer, typed.data(), static_cast<std::size_t>(copied));
            record_.buffer[copied] = '\0';
        }
        OPENSSL_cleanse(typed.data(), typed.size());
        record_.length = copied;
        host.end_dialog(ui::IDOK);
        return true;
    }
    if (id == ui::IDCANCEL) {
        if (record_.buffer != nullptr && size_ > 0)
            OPENSSL_cleanse(record_.buffer, static_cast<std::size_t>(size_));
        record_.length = 0;
        host.end_dialog(0);
        return true;
    }
    return true;
}

Answer ask(char *buffer, int size, int *length) noexcept {
    *length = 0;
    try {
        // A program run without anyone to ask gave the answer beforehand.
        if (auto answer = secrets::dialog_answer()) {
            std::size_t room = buffer != nullptr && size > 0 ? static_cast<std::size_t>(size) : 0;
            *length = static_cast<int>(answer->copy_to(buffer, room));
            return Answer::Entered;
        }
        CallRecord record{current_prompt(), buffer, size};
        ui::DialogTemplate tmpl = make_template();
        DialogProc proc(record);
        int result = ui::run_dialog(nullptr, tmpl, proc);
        if (result == ui::IDOK) {
            *length = record.length;
            return Answer::Entered;
        }
        return result == ui::kDialogFailed ? Answer::NotShown : Answer::Cancelled;
    } catch (...) {
        // The dialog could not be made.
        return Answer::NotShown;
    }
}

const char *current_prompt() {
    return g_prompt_set ? prompt_text().c_str() : kDefaultPrompt;
}

void *module_instance() {
    return g_instance;
}

void set_prompt(const char *prompt) noexcept {
    try {
        prompt_text() = prompt;
        g_prompt_set = true;
    } catch (...) {
        // Out of memory: the previous prompt stays.
    }
}

void set_module_instance(void *instance) {
    g_instance = instance;
}

}  // namespace varn::passphrase
