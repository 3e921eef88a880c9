/*
 * Says in words why a file is not private to the effective user, testing the owner first and then
 * the mode.
 */
#include "platform/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace varn::paths {

std::optional<std::string> private_file_problem(const std::string &path) {
    struct stat st;
    // A path that is missing or not a regular file gives nullopt too, so that result does not
    // prove a file exists.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_uid != geteuid())
        return "owned by user id " + std::to_string(st.st_uid) + ", not by you (" +
               std::to_string(geteuid()) + ")";
    if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("mode ") + mode + ": group or others may read or write it";
    }
    return std::nullopt;
}

}  // namespace varn::paths
