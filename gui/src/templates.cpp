/*
 * Builds the program's dialogs as plain data and looks up the text of a menu item by number. Each
 * template function starts from dialog(), which sets caption, flags, font and rectangle, and then
 * assigns the whole control list, mostly through push_button(), label() and edit(), with a literal
 * Control for an icon or a picture. No state is kept: a call returns a new value that the caller
 * owns. The order within a control list is part of the result, because the tests compare the main
 * window's ids in sequence and pick controls by index.
 */
#include "templates.h"

#include "resource.h"

namespace zuvane {
namespace {

using varn::ui::Control;
using varn::ui::ControlKind;
using varn::ui::DialogTemplate;
using varn::ui::Rect;
namespace ui = varn::ui;

constexpr const char *kFont = "MS Sans Serif";
constexpr int kFontPoints = 8;

// A button is a tab stop in either case. With is_default the default-button flag is added to that,
// so OK or Done carries both flags and Cancel just the first.
Control push_button(int id, const char *text, Rect r, bool is_default = false) {
    unsigned flags = ui::kTabStop | (is_default ? ui::kDefaultButton : 0u);
    return {ControlKind::Button, id, text, r, flags, 0};
}

// Labels share one id, so code cannot address a single label by number, and they take no tab stop.
Control label(const char *text, Rect r) {
    return {ControlKind::Static, IDC_STATIC, text, r, ui::kNone, 0};
}

// The text starts empty and is filled in once the dialog runs. The caller's flags are added to the
// tab stop and the border, so a read-only field can still be reached with the keyboard.
Control edit(int id, Rect r, unsigned flags) {
    return {ControlKind::Edit, id, "", r, flags | ui::kTabStop | ui::kBorder, 0};
}

// A read-only text of several lines that scrolls both ways.
constexpr unsigned kMultiLineView =
    ui::kMultiLine | ui::kReadOnly | ui::kVScroll | ui::kHScroll | ui::kAutoHScroll;

// Leaves the icon and the control list unset; the caller assigns what it needs afterwards.
DialogTemplate dialog(const char *caption, Rect r, unsigned flags) {
    DialogTemplate t;
    t.caption = caption;
    t.flags = flags;
    t.font_name = kFont;
    t.font_points = kFontPoints;
    t.rect = r;
    return t;
}

}  // namespace

// Done comes first in the list and is the default button. A new control put in the middle shifts
// the positions that the template test relies on, such as the picture at index 11.
DialogTemplate main_window_template() {
    DialogTemplate t =
        dialog("Zuvane", {0, 0, 277, 141}, ui::kCentered | ui::kSystemMenu | ui::kMinimizeBox);
    t.icon = kIconImage;
    t.controls = {
        push_button(ui::IDOK, "Done", {220, 18, 50, 14}, true),
        label("Proxy Subject Name:", {7, 4, 113, 8}),
        push_button(IDC_CREATE, "Create", {220, 42, 50, 14}),
        push_button(IDC_DESTROY, "Destroy", {220, 114, 50, 14}),
        push_button(IDC_VIEW, "View", {220, 66, 50, 14}),
        edit(IDC_SUBJECT, {7, 14, 207, 58}, kMultiLineView),
        edit(IDC_CREATED, {98, 84, 103, 16}, ui::kReadOnly),
        edit(IDC_GOOD_TILL, {98, 113, 103, 16}, ui::kReadOnly),
        label("Created:", {99, 74, 103, 10}),
        label("Good till:", {98, 101, 103, 11}),
        push_button(IDC_OPTIONS, "Options", {220, 90, 50, 14}),
        {ControlKind::Picture, IDC_STATIC, kPictureImage, {15, 78, 70, 52}, ui::kNone, 0},
    };
    return t;
}

DialogTemplate about_template() {
    DialogTemplate t = dialog("About zuvane", {0, 0, 217, 55}, ui::kSystemMenu);
    t.controls = {
        {ControlKind::Icon, IDC_STATIC, kIconImage, {11, 17, 21, 20}, ui::kNone, 0},
        label("zuvane Version 1.0", {40, 10, 119, 8}),
        push_button(ui::IDOK, "OK", {178, 7, 32, 14}, true),
    };
    return t;
}

// The digits-only flag does not replace a check of the values: the tests put "12h" and "-1" into
// these fields and expect a refusal on OK.
DialogTemplate create_proxy_template() {
    DialogTemplate t = dialog("Create Proxy", {0, 0, 222, 127}, ui::kSystemMenu);
    t.controls = {
        push_button(ui::IDOK, "OK", {165, 86, 50, 14}, true),
        push_button(ui::IDCANCEL, "Cancel", {165, 107, 50, 14}),
        label("Hours:", {7, 86, 28, 10}),
        label("Bits:", {7, 110, 28, 10}),
        edit(IDC_HOURS, {36, 86, 40, 14}, ui::kDigitsOnly | ui::kRightAlign),
        edit(IDC_BITS, {36, 107, 40, 14}, ui::kDigitsOnly | ui::kRightAlign),
        edit(IDC_USER_SUBJECT, {7, 17, 208, 59}, kMultiLineView),
        label("User Certificate Subject Name:", {8, 5, 114, 13}),
    };
    return t;
}

// Ids need to be unique within one dialog only: the certificate field here and the main window's
// end time both use 1004. Horizontal scrolling lets a path be longer than its field.
DialogTemplate options_template() {
    DialogTemplate t = dialog("Options", {0, 0, 339, 172}, ui::kSystemMenu);
    t.controls = {
        push_button(ui::IDOK, "OK", {282, 5, 50, 14}, true),
        push_button(ui::IDCANCEL, "Cancel", {282, 24, 50, 14}),
        edit(IDC_CERT_FILE, {23, 15, 192, 12}, ui::kAutoHScroll),
        push_button(IDC_BROWSE_CERT, "Brows...", {223, 14, 40, 13}),
        label("Certificate FIle: ( For Smartcard use SC::)", {24, 5, 146, 9}),
        edit(IDC_KEY_FILE, {23, 44, 192, 12}, ui::kAutoHScroll),
        push_button(IDC_BROWSE_KEY, "Brows...", {223, 42, 40, 13}),
        label("Key FIle: (For Smartcard use SC::)", {24, 33, 146, 9}),
        edit(IDC_PROXY_FILE, {23, 74, 192, 12}, ui::kAutoHScroll),
        push_button(IDC_BROWSE_PROXY, "Brows...", {223, 73, 40, 13}),
        label("Proxy File:", {24, 64, 146, 9}),
        edit(IDC_CERT_DIR, {23, 102, 192, 12}, ui::kAutoHScroll),
        push_button(IDC_BROWSE_DIR, "Brows...", {223, 102, 40, 13}),
        label("Trusted Certificate Directory:", {25, 93, 146, 9}),
        edit(IDC_MODULE, {23, 132, 192, 12}, ui::kAutoHScroll),
        push_button(IDC_BROWSE_MODULE, "Brows...", {223, 132, 40, 13}),
        label("Smart Card PKCS#11 Security Module Name: ", {25, 123, 146, 9}),
    };
    return t;
}

// The ampersand marks the access key of the menu item. A number without a case, such as 103, gives
// an empty string and no error.
std::string load_string(int id) {
    switch (id) {
        case IDS_ABOUTBOX:
            return "&About zuvane...";
        default:
            return {};
    }
}

}  // namespace zuvane
