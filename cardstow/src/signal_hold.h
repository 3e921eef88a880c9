#pragma once
// While a token is being changed, a signal must not end the program half-way: a card killed
// between C_InitToken and its last object is wiped, or holds part of a user. The signals are
// held (blocked) for the lifetime of a SignalHold and act once it ends, in the state the token
// was left in at that point.
#include <signal.h>

namespace cardstow {

class SignalHold {
  public:
    SignalHold();
    ~SignalHold();
    SignalHold(const SignalHold &) = delete;  // releases once
    SignalHold &operator=(const SignalHold &) = delete;

  private:
    sigset_t previous_;
};

}  // namespace cardstow
