#pragma once
// Tells the moment a file gets its name in a folder (created, linked or renamed into place), for
// latency figures that end when a program has written its output.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace varn::bench {

class FileAppears {
  public:
    FileAppears(const std::string &folder, std::string name)
        : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
        if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~FileAppears() {
        if (fd_ >= 0) close(fd_);
    }
    FileAppears(const FileAppears &) = delete;  // one watch, closed once
    FileAppears &operator=(const FileAppears &) = delete;

    // When the name appeared, waiting up to timeout; nothing when it did not. Wait while the
    // file is being made: an event already queued is timed when it is read.
    std::optional<std::chrono::steady_clock::time_point> wait(std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, std::max(0, static_cast<int>(left.count()))) <= 0) {
                if (left.count() <= 0) return std::nullopt;
                continue;
            }
            auto now = std::chrono::steady_clock::now();
            ssize_t n = read(fd_, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                auto *e = reinterpret_cast<inotify_event *>(buf + off);
                if (e->len > 0 && name_ == e->name) return now;
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

  private:
    int fd_;
    std::string name_;
};

}  // namespace varn::bench
