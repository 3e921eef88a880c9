#include "platform/line_reader.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "platform/echo_off.h"

namespace varn::platform {

bool LineBuffer::read(int fd, const std::function<void()> &reprompt) {
    len_ = 0;
    bool any = false;
    unsigned long resumes = resume_count();
    for (;;) {
        if (resume_count() != resumes) {
            resumes = resume_count();
            wipe();
            any = false;
            if (reprompt) reprompt();
        }
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') return true;
        if (len_ < sizeof buf_) buf_[len_++] = c;
    }
    return any;
}

std::size_t LineBuffer::size() const {
    std::size_t n = len_;
    if (n > 0 && buf_[n - 1] == '\r') --n;
    return n;
}

std::string LineBuffer::text() const {
    return std::string(buf_, size());
}

void LineBuffer::wipe() {
    explicit_bzero(buf_, sizeof buf_);
    len_ = 0;
}

}  // namespace varn::platform
