#include "child.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define VARN_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARN_LEAK_CHECK 1
#endif
#endif
#ifdef VARN_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace varn::testing {

namespace {

// Threads of this process now: /proc/self/task holds one entry per thread.
int thread_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

std::string in_child(const std::function<std::string()> &fn) {
    // The leak check takes the allocator's locks, which another thread of the parent may have
    // held at the fork; children of a multi-threaded parent are not checked.
    bool may_check_leaks = thread_count() == 1;
    (void)may_check_leaks;
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        try {
            result = fn();
        } catch (const std::exception &e) {
            result = std::string("exception: ") + e.what();
        }
#ifdef VARN_LEAK_CHECK
        // _exit below skips the leak check at exit; the child's work is checked here instead.
        if (may_check_leaks && __lsan_do_recoverable_leak_check() != 0)
            result += "the child leaked memory\n";
#endif
        std::size_t off = 0;
        while (off < result.size()) {
            ssize_t n = write(fds[1], result.data() + off, result.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "child ended abnormally (status " + std::to_string(status) + ")";
    return out;
}

bool drop_privileges() {
    if (geteuid() != 0) return true;
    return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

}  // namespace varn::testing
