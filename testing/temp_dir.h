#pragma once
// A temporary folder for a test, removed with everything in it when dropped.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace varn::testing {

class TempDir {
  public:
    explicit TempDir(const std::string &stem = "varn-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have made the folder read-only for a child of its own.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;  // one owner removes the folder
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string operator/(const std::string &name) const { return file(name); }

    // Writes a file in the folder and returns its path.
    std::string write(const std::string &name, const std::string &content) const {
        std::string p = file(name);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p;
    }

    // The names in a folder, without "." and "..".
    static std::vector<std::string> entries(const std::string &dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir, ec))
            names.push_back(e.path().filename().string());
        return names;
    }

  private:
    std::string path_;
};

}  // namespace varn::testing
