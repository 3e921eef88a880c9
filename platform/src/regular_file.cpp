#include "platform/regular_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varn::platform {
namespace {

int error_of_kind(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : kNotRegular;
}

}  // namespace

std::string file_error_text(int error) {
    if (error == kNotRegular) return "Not a regular file";
    if (error == kOtherUsers) return "Belongs to another user";
    char buf[256];
    return strerror_r(error, buf, sizeof buf);
}

int open_regular(const std::string &path, int *error) {
    int ignored = 0;
    if (error == nullptr) error = &ignored;
    // Looked at before the open: opening some devices has effects of its own.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = errno;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = error_of_kind(st.st_mode);
        return -1;
    }
    // O_NONBLOCK: the name may have become a FIFO since the stat.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        *error = errno;
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = error_of_kind(st.st_mode);
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *error = 0;
    return fd;
}

bool read_regular(const std::string &path, std::size_t limit, std::string &out, int *error,
                  struct stat *info) {
    int ignored = 0;
    if (error == nullptr) error = &ignored;
    out.clear();
    int fd = open_regular(path, error);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = errno;
        close(fd);
        return false;
    }
    if (info != nullptr) *info = st;
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        *error = EFBIG;
        close(fd);
        return false;
    }
    // One byte more than the bound shows a file that grew past it while being read.
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    out.resize(capacity);
    std::size_t got = 0;
    for (;;) {
        if (got == capacity) {
            if (capacity > limit) {
                explicit_bzero(out.data(), out.size());
                out.clear();
                *error = EFBIG;
                close(fd);
                return false;
            }
            // The file grew: a new buffer, the old one wiped.
            std::string bigger(std::min(limit + 1, capacity * 2), '\0');
            bigger.replace(0, got, out.data(), got);
            explicit_bzero(out.data(), out.size());
            out.swap(bigger);
            capacity = out.size();
        }
        ssize_t n = read(fd, out.data() + got, capacity - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            explicit_bzero(out.data(), out.size());
            out.clear();
            close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    out.resize(got);
    *error = 0;
    return true;
}

PathKind replaceable_kind(const std::string &path, int *error) {
    int ignored = 0;
    if (error == nullptr) error = &ignored;
    *error = 0;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *error = errno;
        return errno == ENOENT ? PathKind::Absent : PathKind::Unknown;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        *error = error_of_kind(st.st_mode);
        return PathKind::Other;
    }
    // Planted, or left by someone else: what the user makes must not take its place (in a
    // sticky folder it could not anyway).
    if (st.st_uid != geteuid()) {
        *error = kOtherUsers;
        return PathKind::OtherUsers;
    }
    return PathKind::Replaceable;
}

}  // namespace varn::platform
