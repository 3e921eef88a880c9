/*
 * Runs a child on a new pseudo-terminal and gathers its output while waiting for text or for its
 * end. The reading goes through pump, which appends to output_; the searches start at mark_, which
 * only moves past text already dealt with. A session owns one child and one master descriptor, and
 * reaped_ records that the pid has been collected and must not be signalled or waited for again.
 */
#include "pty/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace varn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting forever. Less than a
// millisecond left counts as 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGQUIT (3) gives 131.
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return PtySession::kTimedOut;
}

}  // namespace

PtySession PtySession::spawn(const std::function<int()> &fn) {
    PtySession s;
    int master = -1;
    // Output still buffered in this process would otherwise be written by the child too.
    std::fflush(nullptr);
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return s;
    if (pid == 0) {
        int rc = 120;
        try {
            rc = fn();
        } catch (...) {
        }
        // _exit does not flush stdio, so this comes first. _exit itself keeps the child from
        // running the exit handlers and static destructors it inherited from the test process.
        std::fflush(nullptr);
        _exit(rc);
    }
    s.pid_ = pid;
    s.master_ = master;
    return s;
}

PtySession PtySession::spawn_program(const std::vector<std::string> &argv,
                                     const std::map<std::string, std::string> &env) {
    if (argv.empty()) return PtySession();
    return spawn([&argv, &env]() -> int { return exec_program(argv, env); });
}

int PtySession::exec_program(const std::vector<std::string> &argv,
                             const std::map<std::string, std::string> &env) {
    for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> args;
    // The pointers borrow the strings in argv, which must stay alive until the exec.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    return 127;
}

PtySession::PtySession(PtySession &&other) noexcept
    : pid_(other.pid_),
      master_(other.master_),
      eof_(other.eof_),
      reaped_(other.reaped_),
      status_(other.status_),
      output_(std::move(other.output_)),
      mark_(other.mark_) {
    // The emptied session then has nothing to kill or close when it is destroyed.
    other.pid_ = -1;
    other.master_ = -1;
}

PtySession &PtySession::operator=(PtySession &&other) noexcept {
    if (this != &other) {
        // Ends the child this session already had, which nobody could reap once its pid is
        // overwritten.
        reset();
        pid_ = other.pid_;
        master_ = other.master_;
        eof_ = other.eof_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        output_ = std::move(other.output_);
        mark_ = other.mark_;
        other.pid_ = -1;
        other.master_ = -1;
    }
    return *this;
}

PtySession::~PtySession() {
    reset();
}

void PtySession::reset() {
    // After reaping, the kernel may give the pid to another process, so it is signalled only
    // before that.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

bool PtySession::write(const std::string &text) {
    if (master_ < 0) return false;
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(master_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The terminal may take only part of the text; the loop goes on with the rest.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

long PtySession::pump(Millis timeout) {
    if (master_ < 0 || eof_) return -1;
    pollfd pfd{master_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(timeout.count()));
    // A timeout and an interrupted poll both count as no data, and the callers check their own
    // deadlines.
    if (r <= 0) return 0;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n <= 0) {
        // EIO: the last holder of the slave side closed it.
        eof_ = true;
        return -1;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    return n;
}

bool PtySession::read_until(const std::string &text, Millis timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Searches again from the mark after each read, since the text may arrive split over two
        // reads.
        if (output_.find(text, mark_) != std::string::npos) return true;
        int left = remaining_ms(deadline);
        if (left == 0 || pump(Millis(left)) < 0)
            return output_.find(text, mark_) != std::string::npos;
    }
}

bool PtySession::read_past(const std::string &text, Millis timeout) {
    if (!read_until(text, timeout)) return false;
    // With the mark at 0, output "ab$ c" and text "$ ", the mark becomes 2 + 2 = 4, so "c" is
    // still unread.
    mark_ = output_.find(text, mark_) + text.size();
    return true;
}

void PtySession::read_to_end(Millis timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    while (remaining_ms(deadline) > 0 && pump(Millis(remaining_ms(deadline))) >= 0) {
    }
}

int PtySession::wait(Millis timeout) {
    if (pid_ <= 0) return kTimedOut;
    if (reaped_) return decode(status_);
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Keep reading so that a child writing much output is not stuck on a full terminal.
        if (eof_ || pump(Millis(10)) == 0) std::this_thread::sleep_for(Millis(1));
        int status;
        // Must not block, as the terminal has to be read between checks. The end of output is no
        // substitute: a child can close the terminal and run on.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Kept so that a later wait() answers from it without calling waitpid again.
            status_ = status;
            // Collect what it wrote last.
            while (pump(Millis(50)) > 0) {
            }
            return decode(status);
        }
        if (r < 0 && errno != EINTR) return kTimedOut;
        if (remaining_ms(deadline) == 0) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            // This call reports kTimedOut, but a later wait() decodes the stored status, 128 + 9 =
            // 137 when the SIGKILL ended the child.
            status_ = status;
            return kTimedOut;
        }
    }
}

}  // namespace varn::test
