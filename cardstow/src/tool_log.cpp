#include "tool_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/regular_file.h"
#include "platform/write_all.h"

namespace cardstow {
namespace {

std::string why(int error) {
    if (error == ELOOP) return "Is a symbolic link";
    return varn::platform::file_error_text(error);
}

}  // namespace

ToolLog::~ToolLog() {
    if (fd_ >= 0) ::close(fd_);
}

bool ToolLog::open(const char *path) {
    path_ = path;
    // Looked at before the open: opening a device can have effects of its own.
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        error_ = S_ISLNK(st.st_mode) ? why(ELOOP) : why(varn::platform::kNotRegular);
        return false;
    }
    // O_NOFOLLOW and O_NONBLOCK: the name may have become a link or a FIFO since.
    int fd = ::open(
        path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // A FIFO without a reader.
        error_ = errno == ENXIO ? why(varn::platform::kNotRegular) : why(errno);
        return false;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = why(varn::platform::kNotRegular);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool ToolLog::line(const char *format, ...) {
    if (fd_ < 0) return true;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    // A file system that cannot sync a regular file still took the bytes.
    if (!varn::platform::write_all(fd_, text.data(), text.size()) ||
        (fdatasync(fd_) != 0 && errno != EINVAL)) {
        error_ = why(errno);
        return false;
    }
    return true;
}

bool ToolLog::close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) {
        error_ = why(errno);
        return false;
    }
    return true;
}

}  // namespace cardstow
