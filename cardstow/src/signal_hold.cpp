#include "signal_hold.h"

#include <pthread.h>

#include <initializer_list>

namespace cardstow {

// Every signal that can be held: the terminal's (INT, QUIT, TSTP, HUP), TERM, and whatever else
// would end or stop the program, such as PIPE from a closed output. The faults a bug raises
// (SEGV, BUS, FPE, ILL, TRAP, SYS) and ABRT act at once: holding them would only hang.
SignalHold::SignalHold() {
    sigset_t held;
    sigfillset(&held);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
        sigdelset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

SignalHold::~SignalHold() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace cardstow
