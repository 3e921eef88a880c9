#pragma once
// The host the built-in backends give a dialog procedure: the controls' texts, kept per control
// in template order (several static controls often share one id; a lookup finds the first).
#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui.h"

namespace varn::ui::detail {

class TextHost : public DialogHost {
  public:
    explicit TextHost(const DialogTemplate &tmpl) : tmpl_(tmpl) {
        for (const Control &c : tmpl.controls) texts_.push_back(c.text);
    }
    // The texts may hold a pass phrase typed into the dialog.
    ~TextHost() override {
        for (std::string &t : texts_) explicit_bzero(t.data(), t.size());
    }
    TextHost(const TextHost &) = delete;  // the texts are wiped once
    TextHost &operator=(const TextHost &) = delete;

    std::string item_text(int id) const override {
        int i = index_of(id);
        return i < 0 ? std::string() : texts_[static_cast<std::size_t>(i)];
    }
    void set_item_text(int id, const std::string &text) override {
        int i = index_of(id);
        if (i < 0) return;
        std::string &slot = texts_[static_cast<std::size_t>(i)];
        explicit_bzero(slot.data(), slot.size());
        slot = text;
    }
    void set_focus(int id) override { focus_ = id; }
    void end_dialog(int result) override {
        if (ended_) return;  // the first end counts, as with a real dialog
        ended_ = true;
        result_ = result;
    }
    bool append_system_menu_item(int command, const std::string &text) override {
        if ((tmpl_.flags & kSystemMenu) == 0) return false;
        menu_.push_back({command, text});
        return true;
    }

    // Whether the window offers a window-menu command to the user.
    bool offers(int command) const {
        if ((tmpl_.flags & kSystemMenu) == 0) return false;
        int base = command & 0xFFF0;
        if (base == SC_CLOSE || base == SC_RESTORE) return true;
        if (base == SC_MINIMIZE) return (tmpl_.flags & kMinimizeBox) != 0;
        for (const auto &item : menu_)
            if (!item.second.empty() && item.first == command) return true;
        return false;
    }
    const std::vector<std::pair<int, std::string>> &menu() const { return menu_; }

    bool ended() const { return ended_; }
    int result() const { return result_; }
    int focus() const { return focus_; }
    const std::string &text_at(std::size_t index) const { return texts_[index]; }
    // Every control's text by id (the first control of an id wins).
    std::map<int, std::string> texts() const {
        std::map<int, std::string> m;
        for (std::size_t i = 0; i < texts_.size(); ++i) m.emplace(tmpl_.controls[i].id, texts_[i]);
        return m;
    }

  private:
    int index_of(int id) const {
        for (std::size_t i = 0; i < tmpl_.controls.size(); ++i)
            if (tmpl_.controls[i].id == id) return static_cast<int>(i);
        return -1;
    }

    const DialogTemplate &tmpl_;
    std::vector<std::string> texts_;
    bool ended_ = false;
    int result_ = IDCANCEL;
    int focus_ = 0;
    std::vector<std::pair<int, std::string>> menu_;
};

// What a dialog does with a window-menu command its procedure left alone.
inline void default_sys_command(DialogHost &host, DialogProc &proc, int command) {
    if ((command & 0xFFF0) == SC_CLOSE) proc.on_command(host, IDCANCEL);
}

}  // namespace varn::ui::detail
