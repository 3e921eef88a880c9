#pragma once
// cardstow's log: one line appended per card initialised and per certificate loaded. It is
// opened only as a regular file (a FIFO or a device named there must not hang or swallow it) and
// never through a symbolic link planted at its name. Each line is on disk before the card is
// touched, and a line that cannot be written stops the run before the card is changed.
#include <string>

namespace cardstow {

class ToolLog {
  public:
    ToolLog() = default;
    ~ToolLog();
    ToolLog(const ToolLog &) = delete;  // one owner closes it
    ToolLog &operator=(const ToolLog &) = delete;

    // Opens path for appending, creating it when missing. False with error() telling why.
    bool open(const char *path);
    bool is_open() const { return fd_ >= 0; }
    // Appends one formatted line and waits until it is on disk. False with error() set.
    bool line(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Closes the log; false when the system reports that what was written was lost.
    bool close();

    const std::string &path() const { return path_; }
    // Why the last open, write or close failed.
    const std::string &error() const { return error_; }

  private:
    int fd_ = -1;
    std::string path_;
    std::string error_;
};

}  // namespace cardstow
