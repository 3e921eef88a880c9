#pragma once
// Paths and runtime places of this platform.
#include <optional>
#include <string>

#include "varn/export.h"

namespace varn::paths {

inline constexpr char kSeparator = '/';

// The temporary folder: "/tmp".
VARN_API std::string temp_dir();
// The default proxy file of the real user: /tmp/x509up_u<uid>.
VARN_API std::string default_proxy_file();
// The user's home directory from the password database (used where no HOME is set).
VARN_API std::optional<std::string> passwd_home();
// a + "/" + b.
VARN_API std::string join(const std::string &a, const std::string &b);

}  // namespace varn::paths
