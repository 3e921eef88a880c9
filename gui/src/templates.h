#pragma once
// The proxy manager's dialog templates, as data for whichever user-interface backend is installed.
#include <string>

#include "platform/ui.h"

namespace zuvane {

// The names under which the program's images are registered with the user interface.
inline constexpr const char *kIconImage = "zuvane-icon-128";
inline constexpr const char *kPictureImage = "zuvane-picture-132";

varn::ui::DialogTemplate main_window_template();   // 102
varn::ui::DialogTemplate about_template();         // 100
varn::ui::DialogTemplate create_proxy_template();  // 131
varn::ui::DialogTemplate options_template();       // 129

// The string resources by number; empty for a number that has none.
std::string load_string(int id);

}  // namespace zuvane
