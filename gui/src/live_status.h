#pragma once
// What the main window and its tray icon say about the proxy between commands: the tray icon's
// tooltip, the marks on the display fields, the notifications before and at the proxy's end,
// and when to read the proxy file again.
#include <ctime>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "proxy_display.h"

namespace zuvane {

// The warning comes this long before the end.
inline constexpr long kWarnBefore = 10 * 60;

struct FieldMark {
    int id;
    varn::ui::Mark mark;
    std::string note;
};

struct DesktopNotice {
    std::string title, text;
};

struct StatusView {
    std::string tooltip;
    std::vector<FieldMark> marks;  // one for each display field, in the window's order
    std::vector<DesktopNotice> notices;
    unsigned next_check_ms = 0;  // when the proxy must be read again, at the latest
};

class LiveStatus {
  public:
    // The status of the proxy file at path, as read at now. Each warning is given once per
    // proxy: the one before the end as soon as less than kWarnBefore is left, the one at the
    // end when a proxy seen live has expired.
    StatusView update(const varn::display::ProxyView &view, const std::string &path,
                      std::time_t now);

  private:
    std::time_t warned_end_ = 0;  // the end the early warning was given for
    std::time_t live_end_ = 0;    // the end of the proxy last seen live; 0: none
    std::string live_subject_;
};

// "9 min", or "less than a minute".
std::string minutes_text(long seconds);

}  // namespace zuvane
