/*
 * Runs the current test case again in a new process whose loader path begins with a folder of
 * chosen libraries. The same constructor serves both sides: the parent makes the folder, starts
 * the program with two marker variables in its environment and waits, while the child recognises
 * itself by those variables and returns at once so that the case's body runs. The child leaves a
 * mark file in the folder, which the parent checks along with the exit status before its
 * destructor removes everything.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "fresh_process/fresh_process.h"

extern char **environ;

namespace varn::testing {
namespace {

constexpr const char *kFolderVar = "VARN_FRESH_PROCESS_DIR";
constexpr const char *kTestVar = "VARN_FRESH_PROCESS_TEST";
constexpr const char *kRanMark = ".ran";
constexpr auto kChildTimeout = std::chrono::seconds(60);

// Gives "Suite.Name", the form --gtest_filter takes, or an empty string when no test is running.
std::string current_test_name() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? "" : std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

FreshProcess::FreshProcess(const Libraries &libraries, const std::string &preload) {
    const std::string test = current_test_name();
    const char *folder = getenv(kFolderVar);
    const char *marked = getenv(kTestVar);
    // The name must match too: a process that merely inherited the variables while running another
    // case acts as a parent.
    if (folder != nullptr && marked != nullptr && test == marked) {
        child_ = true;
        folder_ = folder;
        // Tells the parent that the case did run here (a filter that matched nothing exits 0).
        if (FILE *f = std::fopen((folder_ + "/" + kRanMark).c_str(), "w")) std::fclose(f);
        return;
    }

    std::string tmpl = std::string(VARN_FRESH_PROCESS_DIR) + "/run-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a folder under " << VARN_FRESH_PROCESS_DIR << ": "
                      << std::strerror(errno);
        return;
    }
    // Set before the links are made: add() builds its paths from it, and the destructor then
    // clears the folder even after a failed link.
    folder_ = tmpl;
    for (const auto &[name, target] : libraries) {
        if (!add(name, target)) {
            ADD_FAILURE() << "cannot link " << name << " to " << target;
            return;
        }
    }
    run_child(test, preload);
}

// The child leaves the folder alone, because the parent still has to look for the mark in it.
FreshProcess::~FreshProcess() {
    if (!child_ && !folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

// A link is made even if target does not exist, but a name already present in the folder makes
// this fail.
bool FreshProcess::add(const std::string &name, const std::string &target) const {
    return symlink(target.c_str(), (folder_ + "/" + name).c_str()) == 0;
}

void FreshProcess::run_child(const std::string &test_name, const std::string &preload) {
    // Everything is prepared before fork: the child only execs.
    std::string filter = "--gtest_filter=" + test_name;
    std::vector<std::string> env_text;
    // The new folder is searched first. The colon is added only before a non-empty old value, as
    // an empty element would mean the current directory.
    const char *old_path = getenv("LD_LIBRARY_PATH");
    env_text.push_back(
        "LD_LIBRARY_PATH=" + folder_ +
        (old_path != nullptr && *old_path != '\0' ? ":" + std::string(old_path) : std::string()));
    env_text.push_back(std::string(kFolderVar) + "=" + folder_);
    env_text.push_back(std::string(kTestVar) + "=" + test_name);
    if (!preload.empty()) {
        env_text.push_back("LD_PRELOAD=" + preload);
        // The sanitizers' runtime wants to be loaded first; a preloaded shim comes before it.
        const char *asan = getenv("ASAN_OPTIONS");
        env_text.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                           ":verify_asan_link_order=0");
    }
    // Copies the rest of the environment without the entries replaced above, so that no name
    // appears twice. LD_PRELOAD and ASAN_OPTIONS pass through unchanged when no preload is given.
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) == 0 ||
            std::strncmp(*e, kFolderVar, std::strlen(kFolderVar)) == 0 ||
            std::strncmp(*e, kTestVar, std::strlen(kTestVar)) == 0 ||
            (!preload.empty() && (std::strncmp(*e, "LD_PRELOAD=", 11) == 0 ||
                                  std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)))
            continue;
        env_text.push_back(*e);
    }
    // Pointers are taken only now that env_text is complete; a later push_back could move the
    // strings.
    std::vector<char *> envp;
    for (std::string &s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string brief = "--gtest_brief=1";
    char *argv[] = {self.data(), filter.data(), brief.data(), nullptr};

    // Both processes write to the same output, so the parent's earlier text has to go out first.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    if (pid == 0) {
        execve(argv[0], argv, envp.data());
        _exit(127);
    }

    // Polls every 5 ms instead of blocking in waitpid, so that the deadline can be noticed.
    auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this wait ends and leaves no zombie.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << test_name << " did not finish in its fresh process";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << test_name << " ended by signal " << WTERMSIG(status)
                      << " in its fresh process";
        return;
    }
    // A failed execve arrives here as exit status 127.
    EXPECT_EQ(WEXITSTATUS(status), 0) << test_name << " failed in its fresh process";
    EXPECT_EQ(access((folder_ + "/" + kRanMark).c_str(), F_OK), 0)
        << test_name << " did not run in its fresh process";
}

}  // namespace varn::testing
