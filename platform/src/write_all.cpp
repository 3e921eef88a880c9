/*
 * Repeats write(2) until the whole buffer is out, since one call may take only part.
 */
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace varn::platform {

bool write_all(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Earlier rounds may already have written some bytes; errno keeps the reason.
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace varn::platform
