/*
 * Checks the platform's default places and the rule for who may use a private file. Expected
 * values come from the user id and the password database at run time, so the cases hold for
 * whichever account runs them. The change of user happens in a forked child that answers by exit
 * code, which leaves the parent's own ids as they were.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/private_file.h"

namespace varn::paths {
namespace {

TEST(PathsTest, PlacesOfThisPlatform) {
    EXPECT_EQ(temp_dir(), "/tmp");
    EXPECT_EQ(join("/a/b", "c.pem"), "/a/b/c.pem");
    EXPECT_EQ(default_proxy_file(), "/tmp/x509up_u" + std::to_string(getuid()));
    passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(passwd_home(), std::string(pw->pw_dir));
}

TEST(PathsTest, ProxyFileAndHomeFollowTheRealUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The groups change first, because a process that has given up root's user id may no
        // longer set them. Exit code 10 tells a failed change from a wrong proxy path (11) or a
        // wrong home (12).
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
        if (default_proxy_file() != "/tmp/x509up_u65534") _exit(11);
        passwd *pw = getpwuid(65534);
        // A system need not have an account with this id, so the home is compared only where one
        // is found.
        if (pw != nullptr && passwd_home() != std::string(pw->pw_dir)) _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace varn::paths

namespace varn::paths {
namespace {

TEST(PrivateFileTest, OnlyTheUsersOwnClosedFileMayBeUsed) {
    char dir_template[] = "/tmp/varn-private-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    static const struct {
        const char *label;
        mode_t mode;
        bool someone_else;    // owned by another user (needs root to arrange)
        const char *problem;  // nothing: the file may be used
    } cases[] = {
        {"owner only", 0600, false, nullptr},
        {"owner read only", 0400, false, nullptr},
        {"executable for all", 0711, false, nullptr},
        {"group may read", 0640, false, "mode 0640: group or others may read or write it"},
        {"others may write", 0602, false, "mode 0602: group or others may read or write it"},
        {"open to all", 0666, false, "mode 0666: group or others may read or write it"},
        {"someone else's", 0600, true, "owned by user id 65534, not by you (0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.someone_else && geteuid() != 0) continue;
        std::string path = dir + "/file";
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        // The mode is set apart from the creation, as the umask would cut the bits that fopen asks
        // for.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.someone_else) ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        std::optional<std::string> problem = private_file_problem(path);
        if (c.problem == nullptr)
            EXPECT_FALSE(problem) << *problem;
        else
            EXPECT_EQ(problem.value_or("(none)"), c.problem);
        // Each case needs a new file: the 0400 one could not be opened for writing again by an
        // ordinary user.
        unlink(path.c_str());
    }
    // Nothing there: left to the caller's open.
    EXPECT_FALSE(private_file_problem(dir + "/absent"));
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace varn::paths
