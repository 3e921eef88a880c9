/*
 * Reads, writes and inspects files on behalf of tests without reporting errors: a path that can't
 * be read gives an empty string or mode 0.
 */
#pragma once
#include "env_guard.h"
#include "temp_dir.h"
// Small fixtures of the platform tests: a temporary folder and environment overrides.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace varn::test {

using TempDir = varn::testing::TempDir;

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, closed at the end of its statement, so the data is written out before
// chmod. Setting the mode afterwards keeps the umask from narrowing it.
inline void write_file(const std::string &path, const std::string &data, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    chmod(path.c_str(), mode);
}

// A symbolic link reports its own mode, not its target's.
inline mode_t file_mode(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

using EnvGuard = varn::testing::EnvGuard;

}  // namespace varn::test
