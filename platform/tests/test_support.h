#pragma once
#include "env_guard.h"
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

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/varn-platform-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty()) remove_tree(path_);
    }
    TempDir(const TempDir &) = delete;  // removed once
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

    static void remove_tree(const std::string &p) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            for (const std::string &e : entries(p)) remove_tree(p + "/" + e);
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }
    static std::vector<std::string> entries(const std::string &dir) {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &data, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    chmod(path.c_str(), mode);
}

inline mode_t file_mode(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

using EnvGuard = varn::testing::EnvGuard;

}  // namespace varn::test
