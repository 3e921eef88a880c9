#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace varn::platform {
namespace {

// A suffix that another user cannot predict, so a pre-planted name is unlikely and, with
// O_EXCL, harmless: we simply try the next one.
std::string random_suffix() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No entropy source: fall back to something unique within the process.
            static std::uint64_t counter = 0;
            std::uint64_t v = (static_cast<std::uint64_t>(getpid()) << 32) ^ ++counter ^
                              reinterpret_cast<std::uintptr_t>(&got);
            for (auto &b : bytes) {
                b = static_cast<unsigned char>(v);
                v = (v >> 8) | (v << 56);
            }
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string s;
    for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
    return s;
}

void close_keep_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

}  // namespace

AtomicFile::AtomicFile(const std::string &target, int mode) : target_(target) {
    if (target.empty() || target.back() == '/') {
        error_ = ENOENT;
        return;
    }
    std::string::size_type slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = dir + "." + base + "." + random_suffix();
        int fd = open(name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC,
                      static_cast<mode_t>(mode & 07777));
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error_ = errno;
            return;
        }
        // The umask must not change the mode the caller asked for.
        if (fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
            error_ = errno;
            close(fd);
            unlink(name.c_str());
            return;
        }
        fd_ = fd;
        temp_ = std::move(name);
        error_ = 0;
        return;
    }
    error_ = EEXIST;
}

AtomicFile::AtomicFile(AtomicFile &&other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      error_(other.error_) {
    other.fd_ = -1;
    other.temp_.clear();
}

AtomicFile &AtomicFile::operator=(AtomicFile &&other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        fd_ = other.fd_;
        error_ = other.error_;
        other.fd_ = -1;
        other.temp_.clear();
    }
    return *this;
}

AtomicFile::~AtomicFile() {
    discard();
}

bool AtomicFile::write(const void *data, std::size_t size) {
    if (fd_ < 0) {
        if (error_ == 0) error_ = EBADF;
        return false;
    }
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool AtomicFile::commit() {
    if (fd_ < 0) {
        if (error_ == 0) error_ = EBADF;
        return false;
    }
    // A write that failed earlier would otherwise put a short file in place of the old one.
    if (error_ != 0) {
        int saved = error_;
        discard();
        error_ = saved;
        return false;
    }
    int fd = fd_;
    fd_ = -1;
    if (fsync(fd) != 0) {
        error_ = errno;
        close_keep_errno(fd);
        unlink(temp_.c_str());
        temp_.clear();
        return false;
    }
    if (close(fd) != 0) {
        error_ = errno;
        unlink(temp_.c_str());
        temp_.clear();
        return false;
    }
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        error_ = errno;
        unlink(temp_.c_str());
        temp_.clear();
        return false;
    }
    temp_.clear();
    // The rename itself lives in the folder; sync it too so the new file survives a crash.
    std::string::size_type slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

void AtomicFile::discard() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace varn::platform
