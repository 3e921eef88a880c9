/*
 * Turns one reading of the proxy file into a tooltip, field marks, notices and the delay until the
 * next reading. The proxy's state picks the texts, and the members left by earlier calls decide
 * whether a notice is still due. The same LiveStatus object must therefore see successive readings
 * in order, or notices would be lost or repeated.
 */
#include "live_status.h"

#include <algorithm>

#include "platform/regular_file.h"
#include "resource.h"

namespace zuvane {
namespace {

namespace display = varn::display;
using varn::ui::Mark;
using State = display::ProxyView::State;

// Between two readings at most this long: the file watcher tells of changes sooner.
constexpr long kLongestWait = 60;

// The order counts: update() replaces entry 0 for the subject and entry 2 for the end by index.
// Marks of Mark::None are sent too, which clears what an earlier reading set.
std::vector<FieldMark> all_fields(Mark mark, const std::string &note) {
    return {{IDC_SUBJECT, mark, note}, {IDC_CREATED, mark, note}, {IDC_GOOD_TILL, mark, note}};
}

}  // namespace

// Rounds down: 599 gives 9 min, 60 gives 1 min, and 59 gives less than a minute.
std::string minutes_text(long seconds) {
    return seconds < 60 ? "less than a minute" : std::to_string(seconds / 60) + " min";
}

StatusView LiveStatus::update(const display::ProxyView &view, const std::string &path,
                              std::time_t now) {
    StatusView s;
    long wait = kLongestWait;
    s.marks = all_fields(Mark::None, "");
    switch (view.state) {
        case State::NotFound:
            s.tooltip = "No proxy";
            break;
        case State::Unreadable: {
            s.tooltip = "Proxy unreadable";
            std::string why = view.error != 0 ? varn::platform::file_error_text(view.error)
                                              : "it holds no certificate";
            s.marks[0] = {IDC_SUBJECT, Mark::Error,
                          "The proxy file " + path + " cannot be read: " + why + "."};
            break;
        }
        case State::Expired: {
            s.tooltip = "Proxy expired";
            s.marks = all_fields(
                Mark::Error, "This proxy expired on " + display::format_time(view.not_after) + ".");
            // Only a proxy that ended while it was watched is news.
            if (live_end_ == view.not_after && live_subject_ == view.subject)
                s.notices.push_back(
                    {"Proxy expired",
                     "Your proxy ended on " + display::format_time(view.not_after) + "."});
            break;
        }
        case State::Live: {
            long left = static_cast<long>(view.not_after - now);
            s.tooltip = left < 60 ? "Proxy valid for less than a minute"
                                  : "Proxy valid for " + display::hours_minutes(left);
            if (left <= kWarnBefore) {
                s.marks[2] = {IDC_GOOD_TILL, Mark::Warning,
                              "The proxy ends in " + minutes_text(left) + "."};
                if (warned_end_ != view.not_after)
                    s.notices.push_back(
                        {"Proxy ends soon", "Your proxy ends in " + minutes_text(left) + ", on " +
                                                display::format_time(view.not_after) + "."});
                // Remembered by end time, so a new proxy with another end gets its own warning.
                warned_end_ = view.not_after;
            }
            // Read again when the minute shown changes, when the warning is due, and the
            // second after the end, when the proxy has expired.
            wait = std::min(wait, left % 60 + 1);
            // With 605 seconds left the minute rule gives 6 and this one 5, so the next reading is
            // due at 600, when the warning starts.
            if (left > kWarnBefore) wait = std::min(wait, left - kWarnBefore);
            wait = std::min(wait, left + 1);
            break;
        }
    }
    // This must follow the switch, because the Expired case compares with what the previous
    // reading left here.
    if (view.state == State::Live) {
        live_end_ = view.not_after;
        live_subject_ = view.subject;
    } else {
        live_end_ = 0;  // told once; and a proxy destroyed did not end
    }
    // The delay stays between 1000 and 60000 ms, so the timer is not given zero or a negative
    // value.
    s.next_check_ms = static_cast<unsigned>(std::max(1L, wait) * 1000);
    return s;
}

}  // namespace zuvane
