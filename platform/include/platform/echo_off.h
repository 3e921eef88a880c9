#pragma once
// Turning a terminal's echo off while a secret is typed. A signal meanwhile (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGTSTP) puts the terminal back before it takes its course; a program that
// carries on gets echo off again.
#include <termios.h>

#include "varn/export.h"

namespace varn::platform {

// Echo (and the echoed line feed) off on fd for its lifetime, or until restore(); nothing when
// not wanted.
class VARN_API EchoOff {
  public:
    EchoOff(int fd, bool wanted);
    ~EchoOff();
    EchoOff(const EchoOff &) = delete;  // restores once
    EchoOff &operator=(const EchoOff &) = delete;

    // The terminal could not be switched (fd is no terminal).
    bool failed() const { return failed_; }
    void restore();

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
    bool failed_ = false;
};

}  // namespace varn::platform
