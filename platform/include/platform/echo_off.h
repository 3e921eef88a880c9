#pragma once
// Turning a terminal's echo off while a secret is typed. A signal meanwhile (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGTSTP) puts the terminal back before it takes its course; a program that
// carries on (continued after a stop, or ignoring the signal) gets echo off again, and
// resume_count() tells its reader that the prompt must be shown again.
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

// How often the program was continued after a stop (Ctrl-Z and fg) while echo was off. The
// terminal drops a half-typed line when it stops a program, so a reader that sees this change
// shows its prompt again.
VARN_API unsigned long resume_count();

}  // namespace varn::platform
