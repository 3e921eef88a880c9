#include "platform/echo_off.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace varn::platform {
namespace {

// The terminal state a signal handler puts back. Plain data only: the handler may touch
// nothing else.
constexpr int kTerminalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};
constexpr int kSignalCount = sizeof kTerminalSignals / sizeof kTerminalSignals[0];
volatile sig_atomic_t g_echo_off = 0;
volatile sig_atomic_t g_resumes = 0;
int g_tty_fd = -1;
termios g_saved_mode;
termios g_quiet_mode;
struct sigaction g_previous[kSignalCount];

void install_restorer(int index);

// Continued after a stop: echo off again, and the reader is told to ask again.
void resumed() {
    if (g_echo_off) tcsetattr(g_tty_fd, TCSANOW, &g_quiet_mode);
    g_resumes = g_resumes + 1;
}

// A signal at the prompt must not leave the terminal without echo: the terminal is restored,
// the signal goes where it would have gone without us (ending or stopping the program), and
// a program that carries on (continued after a stop, or ignoring the signal) is asked on
// with echo off again.
void restore_terminal_on_signal(int sig) {
    int saved_errno = errno;
    if (sig == SIGCONT) {
        resumed();
        errno = saved_errno;
        return;
    }
    int index = 0;
    while (index < kSignalCount && kTerminalSignals[index] != sig) ++index;
    if (g_echo_off) {
        tcsetattr(g_tty_fd, TCSANOW, &g_saved_mode);
        // What was typed of the secret so far must not reach the shell that takes the terminal
        // over.
        if (sig == SIGTSTP) tcflush(g_tty_fd, TCIFLUSH);
    }
    if (index < kSignalCount) {
        sigaction(sig, &g_previous[index], nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        install_restorer(index);
    }
    if (sig == SIGTSTP)
        resumed();
    else if (g_echo_off)
        tcsetattr(g_tty_fd, TCSANOW, &g_quiet_mode);
    errno = saved_errno;
}

void install_restorer(int index) {
    struct sigaction sa {};
    sa.sa_handler = restore_terminal_on_signal;
    sigemptyset(&sa.sa_mask);
    // A stop and its continuation interrupt the read, so that the reader can ask again.
    int sig = kTerminalSignals[index];
    sa.sa_flags = sig == SIGTSTP || sig == SIGCONT ? 0 : SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void release_signals() {
    g_echo_off = 0;
    for (int i = 0; i < kSignalCount; ++i) sigaction(kTerminalSignals[i], &g_previous[i], nullptr);
}

}  // namespace

EchoOff::EchoOff(int fd, bool wanted) : fd_(fd) {
    if (!wanted) return;
    if (tcgetattr(fd_, &saved_) != 0) {
        failed_ = true;
        return;
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    g_tty_fd = fd_;
    g_saved_mode = saved_;
    g_quiet_mode = quiet;
    for (int i = 0; i < kSignalCount; ++i) {
        sigaction(kTerminalSignals[i], nullptr, &g_previous[i]);
        install_restorer(i);
    }
    g_echo_off = 1;
    if (tcsetattr(fd_, TCSANOW, &quiet) != 0) {
        failed_ = true;
        release_signals();
        return;
    }
    active_ = true;
}

EchoOff::~EchoOff() {
    restore();
}

void EchoOff::restore() {
    if (!active_) return;
    active_ = false;
    tcsetattr(fd_, TCSANOW, &saved_);
    release_signals();
}

unsigned long resume_count() {
    return static_cast<unsigned long>(g_resumes);
}

}  // namespace varn::platform
