#include "platform/standard_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace varn::platform {

bool claim_standard_output() {
    if (fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) return true;
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0 && fd != STDOUT_FILENO) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    return false;
}

namespace {

// The stream forgets why a write failed once its buffer is dropped; the first reason is kept.
int g_first_error = 0;

}  // namespace

int flush_standard_output() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        if (g_first_error == 0) g_first_error = errno != 0 ? errno : EIO;
    }
    return g_first_error;
}

int close_standard_output() {
    int error = flush_standard_output();
    errno = 0;
    if (std::fclose(stdout) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    return error;
}

}  // namespace varn::platform
