#pragma once
// The host the built-in backends give a dialog procedure: the controls' texts, kept per control
// in template order (several static controls often share one id; a lookup finds the first).
#include <string.h>

#include <map>
#include <string>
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
};

}  // namespace varn::ui::detail
