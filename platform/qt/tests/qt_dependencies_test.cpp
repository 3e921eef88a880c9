// Only programs that want Qt windows pull in Qt: the kit's libraries and console tools need no
// Qt library, directly (the ELF needed list) or through another library (ldd).
#include <gtest/gtest.h>

#include <string>

#include "pki/pki.h"

namespace {

using varn::testing::run_command;

// The libQt6 entries of a file's needed list, or of everything the loader would map for it.
std::string qt_libraries(const std::string &command, const std::string &path) {
    varn::testing::CommandResult r = run_command(command + " '" + path + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string found;
    std::size_t at = 0;
    while ((at = r.out.find("libQt6", at)) != std::string::npos) {
        std::size_t end = r.out.find_first_of("] \n", at);
        found += r.out.substr(at, end - at) + " ";
        at = end;
    }
    return found;
}

TEST(QtDependenciesTest, OnlyTheQtBackendNeedsQt) {
    struct Case {
        const char *label;
        const char *path;
        bool wants_qt;
    };
    const Case cases[] = {
        {"the Qt backend", VARN_FILE_PLATFORM_QT, true},
        {"the platform layer", VARN_FILE_PLATFORM, false},
        {"VARNLIB32", VARN_FILE_VARNLIB32, false},
        {"quillon", VARN_FILE_QUILLON, false},
        {"cardstow", VARN_FILE_CARDSTOW, false},
    };
    for (const Case &c : cases) {
        if (std::string(c.path).empty()) continue;  // not part of this build
        SCOPED_TRACE(c.label);
        std::string needed = qt_libraries("readelf -d", c.path);
        std::string mapped = qt_libraries("ldd", c.path);
        if (c.wants_qt) {
            EXPECT_NE(needed.find("libQt6Widgets"), std::string::npos) << needed;
            EXPECT_NE(mapped.find("libQt6Widgets"), std::string::npos) << mapped;
        } else {
            EXPECT_EQ(needed, "");
            EXPECT_EQ(mapped, "");
        }
    }
}

}  // namespace
