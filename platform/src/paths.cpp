/*
 * Builds paths from the user's id and password entry.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace varn::paths {

std::string temp_dir() {
    return "/tmp";
}

std::string default_proxy_file() {
    return join(temp_dir(), "x509up_u" + std::to_string(static_cast<unsigned long>(getuid())));
}

std::optional<std::string> passwd_home() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, so 1024 bytes serve as a first guess.
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd pw{};
        passwd *found = nullptr;
        int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
        // Starting at 1024, the buffer doubles up to 1 MiB; after that ERANGE counts as a failure
        // below.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0')
            return std::nullopt;
        // Copied because pw_dir points into buf, which is gone after the return.
        return std::string(pw.pw_dir);
    }
}

std::string join(const std::string &a, const std::string &b) {
    return a + kSeparator + b;
}

}  // namespace varn::paths
