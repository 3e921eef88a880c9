#include "platform/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/regular_file.h"
#include "platform/write_all.h"

namespace varn::platform {
namespace {

constexpr std::size_t kSuffixLength = 8;

// A suffix that another user cannot predict, so a pre-planted name is unlikely and, with
// O_EXCL, harmless: we simply try the next one.
std::string random_suffix() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kSuffixLength];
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

// A long target name is cut so that the hidden name still fits NAME_MAX.
std::string temp_stem(const std::string &base) {
    std::size_t room = NAME_MAX - 2 - kSuffixLength;
    return "." + base.substr(0, room) + ".";
}

void close_keep_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// Named temporaries that a signal handler may have to remove: plain buffers and flags, so that
// the handler touches nothing else.
constexpr int kSlots = 8;
char g_pending[kSlots][PATH_MAX];
volatile sig_atomic_t g_pending_used[kSlots];

int take_slot(const std::string &path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_pending_used[i]) continue;
        memcpy(g_pending[i], path.c_str(), path.size() + 1);
        g_pending_used[i] = 1;
        return i;
    }
    return -1;
}

void release_slot(int &slot) {
    if (slot >= 0) g_pending_used[slot] = 0;
    slot = -1;
}

// Blocks the signals a program cleans up on, for the steps that name the file: a handler then
// never runs between them, so an interrupt leaves the old file or the new one. SIGXFSZ is held
// too: a write past the file-size limit must fail ("File too large") and let the partial file be
// removed, not end the process with the file named.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGXFSZ}) sigaddset(&set, s);
        held_ = pthread_sigmask(SIG_BLOCK, &set, &saved_) == 0;
        sigset_t pending;
        xfsz_before_ = held_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    }
    ~SignalsHeld() {
        if (held_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SignalsHeld(const SignalsHeld &) = delete;  // restores the mask once
    SignalsHeld &operator=(const SignalsHeld &) = delete;

    // Takes back the SIGXFSZ that our own write raised, so that the caller sees the failed write
    // as a program that ignores the signal does.
    void drop_own_xfsz() {
        if (!held_ || xfsz_before_) return;
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGXFSZ);
        timespec now{0, 0};
        sigtimedwait(&only, nullptr, &now);
    }

  private:
    sigset_t saved_;
    bool held_ = false;
    bool xfsz_before_ = false;
};

// Gives an unnamed file a name in the folder (dirfd); EEXIST when the name is taken.
int link_unnamed(int fd, int dirfd, const std::string &name) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, proc.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    // Without /proc, a privileged process can still link the descriptor itself.
    int saved = errno;
    if (linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno == EEXIST ? EEXIST : saved;
}

bool replaceable(const std::string &target, int &error) {
    PathKind kind = replaceable_kind(target, &error);
    if (kind == PathKind::Absent || kind == PathKind::Replaceable) {
        error = 0;
        return true;
    }
    return false;
}

// The data held for a file system without unnamed files: on the heap from the first byte, and
// wiped wherever it moves, since it is a key.
void wipe(std::string &data) {
    if (!data.empty()) explicit_bzero(data.data(), data.size());
    data.clear();
    data.shrink_to_fit();
}

void hold(std::string &held, const void *data, std::size_t size) {
    if (held.capacity() < held.size() + size) {
        std::string bigger;
        bigger.reserve(std::max<std::size_t>({held.size() + size, 2 * held.capacity(), 4096}));
        bigger.append(held);
        wipe(held);
        held.swap(bigger);
    }
    held.append(static_cast<const char *>(data), size);
}

}  // namespace

bool is_temp_name_of(const std::string &target_name, const std::string &name) {
    std::string stem = temp_stem(target_name);
    if (name.size() != stem.size() + kSuffixLength || name.compare(0, stem.size(), stem) != 0)
        return false;
    for (std::size_t i = stem.size(); i < name.size(); ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

void remove_pending_temp_files() noexcept {
    for (int i = 0; i < kSlots; ++i)
        if (g_pending_used[i]) unlink(g_pending[i]);
}

AtomicFile::AtomicFile(const std::string &target, int mode) : target_(target) {
    if (target.empty() || target.back() == '/') {
        error_ = ENOENT;
        return;
    }
    if (!replaceable(target, error_)) return;
    std::string::size_type slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    mode_t m = static_cast<mode_t>(mode & 07777);
    mode_ = m;

    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, m);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        error_ = errno;
        return;
    }
    if (fd < 0) {
        // No unnamed files here: the data waits in memory, and no file exists until commit.
        // The folder must be able to take one.
        if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            error_ = errno;
            return;
        }
        in_memory_ = true;
        ready_ = true;
        error_ = 0;
        return;
    }
    // The umask must not change the mode the caller asked for.
    if (fchmod(fd, m) != 0) {
        error_ = errno;
        close(fd);
        return;
    }
    fd_ = fd;
    ready_ = true;
    error_ = 0;
}

AtomicFile::AtomicFile(AtomicFile &&other) noexcept {
    *this = std::move(other);
}

AtomicFile &AtomicFile::operator=(AtomicFile &&other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        held_ = std::move(other.held_);  // on the heap (see hold), so no copy stays behind
        fd_ = other.fd_;
        error_ = other.error_;
        error_call_ = other.error_call_;
        slot_ = other.slot_;
        mode_ = other.mode_;
        ready_ = other.ready_;
        in_memory_ = other.in_memory_;
        other.fd_ = -1;
        other.slot_ = -1;
        other.ready_ = false;
        other.temp_.clear();
        other.held_.clear();
    }
    return *this;
}

AtomicFile::~AtomicFile() {
    discard();
}

bool AtomicFile::write(const void *data, std::size_t size) {
    if (!ready_) {
        if (error_ == 0) error_ = EBADF;
        return false;
    }
    if (in_memory_) {
        hold(held_, data, size);
        return true;
    }
    if (!platform::write_all(fd_, data, size)) {
        error_ = errno;
        error_call_ = "write";
        return false;
    }
    return true;
}

bool AtomicFile::commit() {
    return finish(true, nullptr);
}

bool AtomicFile::commit_new(bool *existed) {
    return finish(false, existed);
}

bool AtomicFile::finish(bool replace, bool *existed) {
    if (existed != nullptr) *existed = false;
    if (!ready_) {
        if (error_ == 0) error_ = EBADF;
        return false;
    }
    // A write that failed earlier would otherwise put a short file in place of the old one.
    if (error_ != 0) return fail(error_, error_call_);
    int e = 0;
    if (!replaceable(target_, e)) return fail(e, "lstat");
    if (in_memory_) return write_held(replace, existed);
    if (fsync(fd_) != 0) return fail(errno, "fsync");
    std::string::size_type slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return fail(errno, "open");
    struct DirCloser {
        int fd;
        ~DirCloser() { close(fd); }
    } dir_closer{dirfd};

    const char *call = "link";
    {
        SignalsHeld held;
        // Take the target's name directly when it is free, else pass through a hidden name
        // renamed over the target at once.
        e = link_unnamed(fd_, dirfd, base);
        if (e == EEXIST && !replace) {
            if (existed != nullptr) *existed = true;
            discard();
            return true;
        }
        if (e == EEXIST) {
            std::string hidden;
            for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
                hidden = temp_stem(base) + random_suffix();
                e = link_unnamed(fd_, dirfd, hidden);
            }
            if (e == 0 && renameat(dirfd, hidden.c_str(), dirfd, base.c_str()) != 0) {
                e = errno;
                call = "rename";
                unlinkat(dirfd, hidden.c_str(), 0);
            }
        }
        if (e != 0) return fail(e, call);
    }
    if (close(fd_) != 0) {
        // The data was synced above; the name is in place.
    }
    fd_ = -1;
    ready_ = false;
    // The new name lives in the folder; sync it too so the new file survives a crash.
    fsync(dirfd);
    return true;
}

bool AtomicFile::fail(int error, const char *call) {
    discard();
    error_ = error;
    error_call_ = call;
    return false;
}

// The whole file in one write, under a hidden name that exists only for the three calls that
// create, fill and rename it.
bool AtomicFile::write_held(bool replace, bool *existed) {
    std::string::size_type slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string prefix = (slash == std::string::npos ? "" : dir) + temp_stem(base);
    int e = 0;
    const char *call = "open";
    bool taken = false;  // commit_new found the target there
    {
        SignalsHeld held;
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            std::string name = prefix + random_suffix();
            fd_ = open(name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC,
                       static_cast<mode_t>(mode_));
            if (fd_ >= 0) {
                temp_ = std::move(name);
                slot_ = take_slot(temp_);
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (fd_ < 0) return fail(errno, "open");
        if (fchmod(fd_, static_cast<mode_t>(mode_)) != 0) {
            e = errno;
        } else if (!platform::write_all(fd_, held_.data(), held_.size())) {
            e = errno;
            call = "write";
            if (e == EFBIG) held.drop_own_xfsz();
        } else if (replace) {
            if (rename(temp_.c_str(), target_.c_str()) != 0) {
                e = errno;
                call = "rename";
            }
        } else if (link(temp_.c_str(), target_.c_str()) != 0) {
            e = errno;
            call = "link";
            taken = e == EEXIST;
        }
        // Renamed, the hidden name is gone; otherwise it goes now.
        if (e != 0 || !replace) unlink(temp_.c_str());
        temp_.clear();
        release_slot(slot_);
        if (taken) {
            if (existed != nullptr) *existed = true;
            discard();
            return true;
        }
        if (e != 0) return fail(e, call);
    }
    // Named at once, synced after: the new file in its place matters more than the moment.
    bool synced = fsync(fd_) == 0;
    e = errno;
    close(fd_);
    fd_ = -1;
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        fsync(dirfd);
        close(dirfd);
    }
    discard();
    if (!synced) {
        // In place, but perhaps not on the disk.
        error_ = e;
        error_call_ = "fsync";
        return false;
    }
    return true;
}

void AtomicFile::discard() {
    if (fd_ >= 0) {
        close_keep_errno(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
    release_slot(slot_);
    wipe(held_);
    ready_ = false;
}

}  // namespace varn::platform
