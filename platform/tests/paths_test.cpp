#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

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
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
        if (default_proxy_file() != "/tmp/x509up_u65534") _exit(11);
        passwd *pw = getpwuid(65534);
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
