#pragma once
// Reading the files the kit is given without trusting what they are: a FIFO or a device planted
// where a certificate, key, proxy or settings file is expected must never block the caller or
// feed it without end. Links are followed (hashed CA folders are made of links); only a regular
// file of bounded size is read.
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "varn/export.h"

namespace varn::platform {

// The error of a path that names a FIFO, a device or a socket (errno values are positive).
inline constexpr int kNotRegular = -1;
// The error of a file or link that belongs to another user where one of the user's own is to be
// replaced or removed.
inline constexpr int kOtherUsers = -2;

// Bounds that fit each kind of file.
inline constexpr std::size_t kCredentialFileLimit = std::size_t{1} << 20;  // cert, key, proxy
inline constexpr std::size_t kSettingsFileLimit = std::size_t{1} << 20;
inline constexpr std::size_t kPolicyFileLimit = std::size_t{64} << 20;  // one entry per CA
inline constexpr std::size_t kTrustFileLimit = std::size_t{64} << 20;   // CA bundles, CRLs

// "Is a directory", "No such file or directory", ... "Not a regular file" or "Belongs to another
// user".
VARN_API std::string file_error_text(int error);

// Opens a regular file for reading without ever blocking on the open. -1 with *error set to an
// errno value (EISDIR for a folder) or kNotRegular. The caller closes the descriptor.
VARN_API int open_regular(const std::string &path, int *error);

// Reads a whole regular file of at most limit bytes into out (EFBIG beyond). The buffer is
// sized once, so a secret read this way leaves no copies behind; the caller wipes out. info,
// when given, receives the open file's status.
VARN_API bool read_regular(const std::string &path, std::size_t limit, std::string &out, int *error,
                           struct stat *info = nullptr);

// What lies at a path that is to be replaced or removed, without following a final link.
enum class PathKind {
    Absent,       // nothing there
    Replaceable,  // the user's own regular file or symbolic link (the link itself is replaced)
    Other,        // a folder, FIFO, device or socket: never replaced or removed
    OtherUsers,   // a file or link of another user (kOtherUsers): never replaced either
    Unknown,      // lstat failed for another reason (*error)
};
VARN_API PathKind replaceable_kind(const std::string &path, int *error);

}  // namespace varn::platform
