// cardstow holds PINs and the user's key: it must not be dumpable, even while it waits at a
// prompt. Shown as the nobody account, for which the kernel's answer is visible from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cardstow_support.h"
#include "fake_pkcs11/fake_pkcs11.h"
#include "pki/pki.h"
#include "pty/core_dump.h"
#include "tool_process.h"

namespace cardstow_test {
namespace {

TEST(Dumpable, NotAtAPinPrompt) {
    // Settings of the nobody account, naming the fake module (the settings of another user
    // are not used).
    TempDir config;
    chmod(config.path().c_str(), 0755);
    mkdir(config.file("Tolvex").c_str(), 0755);
    varn::testing::write_file(
        config.file("Tolvex/Varn.json"),
        std::string("{\"PKCS11.DLL\": \"") + varn::testing::fake_p11::module_path() + "\"}\n",
        0644);
    if (geteuid() == 0)
        for (const std::string &p :
             {config.path(), config.file("Tolvex"), config.file("Tolvex/Varn.json")})
            ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0) << p;
    std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", config.path()}};
    // The check itself: a program that may be dumped shows as such.
    std::optional<bool> baseline = varn::test::dumpable_as_nobody(
        {"/bin/sh", "-c", "printf 'Old SO PIN:'; sleep 60"}, env, "Old SO PIN:");
    if (!baseline) GTEST_SKIP() << "needs root, to run the tool as another user";
    EXPECT_EQ(baseline, true);
    EXPECT_EQ(
        varn::test::dumpable_as_nobody({tool_path(), "-init", "-card", "Dump"}, env, "Old SO PIN:"),
        false);
}

}  // namespace
}  // namespace cardstow_test
