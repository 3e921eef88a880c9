/*
 * Starts a program with its output and error joined in one pipe and hands that output back line by
 * line. The constructor forks and keeps the pipe's read end; line() gathers bytes in pending_ and
 * moves finished lines on to seen_. running() and stop() share status_, filled when the child is
 * reaped, so that the result outlives the process.
 */
#include "child/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace varn::testing {

ChildProcess::ChildProcess(const std::vector<std::string> &argv,
                           const std::map<std::string, std::string> &env) {
    int fds[2];
    // On failure pid_ stays -1, so started() is false and stop() returns -1.
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        // The copies dup2 makes on 1 and 2 are not close-on-exec, so they survive execv while the
        // pipe's own descriptors close.
        dup2(null_fd, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv failed: started() is still true in the parent, but the output
        // ends and the exit status is 127.
        _exit(127);
    }
    // While the parent held a write end, read() would never report the end of the output.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    out_ = fds[0];
}

ChildProcess::~ChildProcess() {
    stop();
    if (out_ >= 0) close(out_);
}

std::optional<std::string> ChildProcess::line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // With "ab\ncd" pending, this returns "ab", adds "ab\n" to seen_ and keeps "cd". A line
        // already held is returned even with a zero timeout.
        std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string l = pending_.substr(0, end);
            seen_ += pending_.substr(0, end + 1);
            pending_.erase(0, end + 1);
            return l;
        }
        if (out_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        // The deadline is fixed, so a retry after a signal waits only for the time left.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        char buf[4096];
        ssize_t got = read(out_, buf, sizeof buf);
        // After the end of output or a read error, calls no longer wait, and the destructor does
        // not close the descriptor again.
        if (got <= 0) {
            close(out_);
            out_ = -1;
            continue;
        }
        pending_.append(buf, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> ChildProcess::line_starting(const std::string &prefix,
                                                       std::chrono::milliseconds timeout) {
    // One deadline covers every line skipped; skipped lines stay in seen_.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<std::string> l = line(left);
        if (!l) return std::nullopt;
        if (l->rfind(prefix, 0) == 0) return l;
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    // WNOHANG gives 0 while the child runs. Once it is reaped, status_ keeps the pid from being
    // waited for again.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int ChildProcess::stop() {
    if (pid_ <= 0) return -1;
    if (running()) {
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by SIGTERM gives 128 + 15 = 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
}

}  // namespace varn::testing
