#pragma once
// A line typed at a terminal (or read from a descriptor standing in for one), held in a fixed
// buffer so that a secret can be wiped without copies left behind by a growing string.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/echo_off.h"
#include "varn/export.h"

namespace varn::platform {

class VARN_API LineBuffer {
  public:
    static constexpr std::size_t kCapacity = 1024;

    LineBuffer() = default;
    ~LineBuffer() { wipe(); }
    LineBuffer(const LineBuffer &) = delete;  // wiped once
    LineBuffer &operator=(const LineBuffer &) = delete;

    // Reads up to a line feed; the rest of a line longer than kCapacity is dropped. True for a
    // line (Enter, or text ended by end of input), false for end of input alone. When the
    // program was stopped and continued since the resume count `since` (see resume_count; take
    // it before the prompt is shown), what was typed is gone: the line starts afresh and
    // reprompt, when given, shows the prompt again.
    bool read(int fd, const std::function<void()> &reprompt = {},
              unsigned long since = resume_count());

    // The line without its line feed or a carriage return before it.
    std::string text() const;
    const char *data() const { return buf_; }
    std::size_t size() const;
    void wipe();

  private:
    char buf_[kCapacity];
    std::size_t len_ = 0;
};

}  // namespace varn::platform
