// tty-answer: runs a program on a new pseudo-terminal, passes on what it shows, and types one line
// read from a file when a prompt appears. The demo uses it to answer quillon's pass-phrase prompt
// where no user is at a terminal; the secret never appears on a command line.
//
//   tty-answer PROMPT ANSWER-FILE PROGRAM [ARGUMENT...]
//
// Exits with the program's status (128 + signal when it was killed, 124 when it took too long).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/write_all.h"

namespace {

constexpr auto kTimeLimit = std::chrono::minutes(5);

using varn::platform::write_all;

// The first line of the file, without its line end.
bool read_answer(const char *path, std::string &answer) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    explicit_bzero(buf, sizeof buf);
    close(fd);
    std::size_t end = answer.find_first_of("\r\n");
    if (end != std::string::npos) {
        explicit_bzero(answer.data() + end, answer.size() - end);
        answer.resize(end);
    }
    return n == 0;
}

int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tty-answer PROMPT ANSWER-FILE PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const std::string prompt = argv[1];
    std::string answer;
    if (!read_answer(argv[2], answer)) {
        std::fprintf(stderr, "tty-answer: cannot read %s: %s\n", argv[2], std::strerror(errno));
        return 2;
    }
    std::fflush(nullptr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        std::fprintf(stderr, "tty-answer: forkpty: %s\n", std::strerror(errno));
        return 2;
    }
    if (pid == 0) {
        explicit_bzero(answer.data(), answer.size());
        execvp(argv[3], argv + 3);
        std::fprintf(stderr, "tty-answer: cannot run %s: %s\n", argv[3], std::strerror(errno));
        _exit(127);
    }

    auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    std::string seen;  // what was shown since the start, enough to find the prompt in
    bool answered = false;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            std::fprintf(stderr, "tty-answer: %s took too long\n", argv[3]);
            return 124;
        }
        pollfd p{master, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // EIO: the program closed the terminal
        std::string chunk(buf, static_cast<std::size_t>(n));
        std::string shown;
        for (char c : chunk)
            if (c != '\r') shown += c;  // the terminal's line ends, as plain lines
        write_all(1, shown.data(), shown.size());
        if (!answered) {
            seen += chunk;
            if (seen.find(prompt) != std::string::npos) {
                std::string line = answer + "\r";
                write_all(master, line.data(), line.size());
                explicit_bzero(line.data(), line.size());
                explicit_bzero(answer.data(), answer.size());
                answered = true;
            }
        }
    }
    explicit_bzero(answer.data(), answer.size());
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return decode(status);
}
