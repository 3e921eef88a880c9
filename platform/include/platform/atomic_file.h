#pragma once
// Writing a file by replacement. The data goes to an unnamed file in the target's folder
// (O_TMPFILE, mode as asked), is synced, and only then gets a name: it is linked in and renamed
// over the target on commit. Until then the old file is whole, and a process killed at any
// moment leaves no named file behind. Where the file system has no unnamed files (NFS, for
// instance), the data is held in memory (wiped when dropped) until commit, which creates a
// hidden temporary beside the target (O_CREAT | O_EXCL | O_NOFOLLOW), writes it in one call and
// renames it over the target at once, with the catchable signals held: only SIGKILL in those
// few system calls can leave the hidden name, and a failed write removes it.
//
// Only the user's own regular file or symbolic link at the target is replaced (a link itself,
// never its target); a folder, FIFO, device or socket there is refused (error() == EISDIR or
// kNotRegular of platform/regular_file.h), and so is another user's file or link (kOtherUsers).
#include <cstddef>
#include <string>

#include "varn/export.h"

namespace varn::platform {

class VARN_API AtomicFile {
  public:
    AtomicFile() = default;
    // Creates the temporary file. Check ok(); on failure error() holds errno (or kNotRegular,
    // kOtherUsers).
    explicit AtomicFile(const std::string &target, int mode = 0600);
    AtomicFile(const AtomicFile &) = delete;  // one owner removes or commits the file
    AtomicFile &operator=(const AtomicFile &) = delete;
    AtomicFile(AtomicFile &&other) noexcept;
    AtomicFile &operator=(AtomicFile &&other) noexcept;
    ~AtomicFile();

    bool ok() const { return ready_; }
    // The unnamed file; -1 where the data is held in memory until commit.
    int fd() const { return fd_; }
    int error() const { return error_; }
    // The system call whose failure error() is ("open", "write", "fsync", "rename", ...).
    const char *error_call() const { return error_call_; }
    // The hidden temporary's path; empty while the file is unnamed or held in memory.
    const std::string &temp_path() const { return temp_; }

    // Writes all bytes; false (and error()) on failure.
    bool write(const void *data, std::size_t size);
    // fsync, then give the file the target's name. false on failure; the temporary is removed
    // and the target is untouched.
    bool commit();
    // As commit, but never replaces a file that is there: *existed is then set and the
    // temporary dropped, which still counts as success.
    bool commit_new(bool *existed);
    // Closes and removes the temporary file.
    void discard();

  private:
    bool finish(bool replace, bool *existed);
    bool write_held(bool replace, bool *existed);
    bool fail(int error, const char *call);

    std::string target_;
    std::string temp_;
    std::string held_;  // the data, where the file system has no unnamed files
    int fd_ = -1;
    int error_ = 0;
    const char *error_call_ = "open";
    int slot_ = -1;  // the pending-temporary slot of a named temporary
    unsigned mode_ = 0600;
    bool ready_ = false;
    bool in_memory_ = false;
};

// Removes every named temporary that an AtomicFile of this process holds. Async-signal-safe:
// a program calls it from its SIGINT, SIGTERM and SIGHUP handlers.
VARN_API void remove_pending_temp_files() noexcept;

// The hidden name a replacement of target passes through ("." + name + "." + 8 characters, the
// name cut so that the whole fits a file-name component); for finding leftovers.
VARN_API bool is_temp_name_of(const std::string &target_name, const std::string &name);

}  // namespace varn::platform
