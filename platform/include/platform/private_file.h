#pragma once
// Files that hold an unencrypted private key, such as a proxy file, are used only when they are
// the user's own and closed to everyone else, the rule of tools that read such keys.
#include <optional>
#include <string>

#include "varn/export.h"

namespace varn::paths {

// Why the file at path must not be used, or nothing when it may: it must be owned by the
// effective user, and neither its group nor others may read or write it. A path that cannot be
// examined, or that is no regular file, is left to the caller's read to report.
VARN_API std::optional<std::string> private_file_problem(const std::string &path);

}  // namespace varn::paths
