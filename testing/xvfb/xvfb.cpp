/*
 * Starts an Xvfb child process, learns its display number through a pipe and runs shell commands
 * against that display. The constructor sets pid_ and display_; the window search and the
 * screenshot both go through run, which puts display_ in front of the command. The destructor
 * stops the child.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace varn::testing {

Xvfb::Xvfb(const std::string &screen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        // Xvfb writes the display number it took to this descriptor once it accepts clients.
        int fd = dup(fds[1]);  // without close-on-exec
        std::string fd_text = std::to_string(fd);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    // With the parent's copy closed, a child that exits early, as when execlp fails, ends the
    // pipe, and the read below returns 0 instead of waiting out the deadline.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // The wait is cut into 100 ms slices so that the deadline is checked again between them.
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0) break;
        // The number counts only once its newline is here: "99\n" gives ":99", while a pipe that
        // ends sooner leaves display_ empty and ok() false.
        if (c == '\n') {
            display_ = ":" + number;
            break;
        }
        number += c;
    }
    close(fds[0]);
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
}

int Xvfb::run(const std::string &command, std::string *out) const {
    std::string line = "DISPLAY=" + display_ + " " + command + " 2>&1";
    FILE *p = popen(line.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    std::size_t n;
    std::string text;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Xvfb::find_window(const std::string &title_regex,
                              std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search runs at least once, even with a zero timeout.
    do {
        std::string out;
        if (run("xdotool search --onlyvisible --name '" + title_regex + "'", &out) == 0) {
            std::size_t end = out.find('\n');
            if (end != std::string::npos && end > 0) return out.substr(0, end);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

bool Xvfb::screenshot(const std::string &png_path) const {
    return run("xwd -root -silent | convert xwd:- png:'" + png_path + "'") == 0;
}

}  // namespace varn::testing
