#include "platform/line_reader.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "platform/echo_off.h"

namespace varn::platform {

bool LineBuffer::read(int fd, const std::function<void()> &reprompt, unsigned long since) {
    len_ = 0;
    bool any = false;
    // A stop and its continuation are let in only while waiting (ppoll), so that one can never
    // fall between the look at the resume count and the wait, unseen.
    sigset_t stops, others;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTSTP);
    sigaddset(&stops, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &stops, &others);
    for (;;) {
        if (resume_count() != since) {
            since = resume_count();
            wipe();
            any = false;
            if (reprompt) reprompt();
        }
        pollfd ready{fd, POLLIN, 0};
        if (ppoll(&ready, 1, nullptr, &others) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        if (len_ < sizeof buf_) buf_[len_++] = c;
    }
    pthread_sigmask(SIG_SETMASK, &others, nullptr);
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
