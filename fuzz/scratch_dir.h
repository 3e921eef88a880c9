#pragma once
// A private folder for one fuzzing process, removed with everything in it when the process ends
// (libFuzzer leaves through exit, also after a finding).
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace varn::fuzz {

inline std::string &scratch_path() {
    static std::string path;
    return path;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

inline void remove_scratch() {
    if (scratch_path().empty()) return;
    nftw(scratch_path().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Makes <base>/varn-fuzz-<name>.XXXXXX (base /dev/shm when it can, else /tmp); aborts on failure.
inline const std::string &make_scratch_dir(const char *name) {
    for (const char *base : {"/dev/shm", "/tmp"}) {
        std::string templ = std::string(base) + "/varn-fuzz-" + name + ".XXXXXX";
        if (mkdtemp(&templ[0]) != nullptr) {
            scratch_path() = templ;
            atexit(remove_scratch);
            return scratch_path();
        }
    }
    abort();
}

}  // namespace varn::fuzz
