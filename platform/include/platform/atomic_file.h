#pragma once
// Writing a file by replacement: the data goes to a new temporary file in the target's folder
// (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600), is synced, and is renamed over the target on
// commit. Until then the old file is whole; a file that is dropped uncommitted is removed.
// A symbolic link at the target is replaced, never written through.
#include <cstddef>
#include <string>

#include "varn/export.h"

namespace varn::platform {

class VARN_API AtomicFile {
public:
    AtomicFile() = default;
    // Creates the temporary file. Check ok(); on failure error() holds errno.
    explicit AtomicFile(const std::string &target, int mode = 0600);
    AtomicFile(const AtomicFile &) = delete;  // one owner removes or commits the file
    AtomicFile &operator=(const AtomicFile &) = delete;
    AtomicFile(AtomicFile &&other) noexcept;
    AtomicFile &operator=(AtomicFile &&other) noexcept;
    ~AtomicFile();

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int error() const { return error_; }
    const std::string &temp_path() const { return temp_; }

    // Writes all bytes; false (and error()) on failure.
    bool write(const void *data, std::size_t size);
    // fsync, close and rename over the target. false on failure; the temporary file is removed
    // and the target is untouched.
    bool commit();
    // Closes and removes the temporary file.
    void discard();

private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace varn::platform
