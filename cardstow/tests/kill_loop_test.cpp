// A signal at any moment of "cardstow -init" with loading leaves the token either as it was or
// initialised and loaded in full, never in between. Each run gets a copy of one SoftHSM token
// and a signal at a random moment of its run; the token is then read with OpenSC's pkcs11-tool.
//
//   VARN_KILL_RUNS    runs (default 80)      VARN_KILL_JOBS    runs at once (default 4)
//   VARN_KILL_SIGNAL  KILL: only report what SIGKILL leaves (no program can guard that)
// scripts/kill-loop runs a longer loop and the SIGKILL report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "cardstow_support.h"

extern char **environ;

namespace cardstow_test {
namespace {

using Clock = std::chrono::steady_clock;
using Objects = std::vector<std::pair<std::string, std::string>>;

unsigned long env_number(const char *name, unsigned long fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

// The token's state as pkcs11-tool reads it.
enum class Outcome { AsItWas, Loaded, InBetween };

const char *outcome_name(Outcome o) {
    switch (o) {
        case Outcome::AsItWas:
            return "as it was";
        case Outcome::Loaded:
            return "initialised and loaded";
        case Outcome::InBetween:
            return "in between";
    }
    return "?";
}

const char *kOldPin = "1234";
const char *kNewUserPin = "4321";
const Objects kOldObjects = {{"data", "old"}};

// One copy of the source token, with its own configuration.
class TokenCopy {
  public:
    explicit TokenCopy(const std::string &source_tokens) {
        std::filesystem::copy(source_tokens, dir_.file("tokens"),
                              std::filesystem::copy_options::recursive);
        varn::testing::write_file(conf(), "directories.tokendir = " + dir_.file("tokens") +
                                              "\nobjectstore.backend = file\nlog.level = ERROR\n"
                                              "slots.removable = false\n");
    }
    std::string conf() const { return dir_.file("softhsm2.conf"); }

    varn::testing::CommandResult pkcs11_tool(const std::string &args) const {
        return varn::testing::run_command("SOFTHSM2_CONF='" + conf() + "' pkcs11-tool --module " +
                                          SoftHsmToken::kModule + " " + args + " 2>&1");
    }

    Objects objects(const char *pin) const {
        auto r = pkcs11_tool(std::string("--list-objects --login --pin ") + pin);
        if (r.status != 0) return {{"(no user login)", ""}};
        Objects seen = listed_objects(r.out);
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    Outcome outcome(const Objects &loaded, std::string &detail) const {
        std::string label = first_token_label(pkcs11_tool("-L").out);
        Objects seen;
        Outcome o = Outcome::InBetween;
        if (label == "varn") {
            seen = objects(kOldPin);
            if (seen == kOldObjects) o = Outcome::AsItWas;
        } else if (label == "Loaded") {
            seen = objects(kNewUserPin);
            if (seen == loaded) o = Outcome::Loaded;
        }
        detail = "label '" + label + "'";
        for (const auto &s : seen)
            detail += ", " + s.first + (s.second.empty() ? "" : " ") + s.second;
        return o;
    }

  private:
    TempDir dir_{"varn-kill"};
};

// cardstow in a process group of its own (so that a stop signal stops it), its output dropped.
pid_t spawn_tool(const std::vector<std::string> &args, const std::string &conf) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "SOFTHSM2_CONF=", 14) != 0) env_text.push_back(*e);
    env_text.push_back("SOFTHSM2_CONF=" + conf);
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = tool_path();
    std::vector<char *> argv{path.data()};
    std::vector<std::string> copies = args;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &files, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return pid;
}

struct RunResult {
    int sig = 0;
    Outcome outcome = Outcome::InBetween;
    std::string how;  // how the tool ended
    std::string detail;
    std::chrono::microseconds took{0};  // from the start to the end of the tool
};

class KillLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
        if (access("/usr/bin/pkcs11-tool", X_OK) != 0) GTEST_SKIP() << "OpenSC is not installed";
        source_ = std::make_unique<SoftHsmToken>("varn", kOldPin, "5678");
        std::string note = source_->write_temp("note", "kept");
        ASSERT_EQ(source_
                      ->pkcs11_tool("--login --pin 1234 --write-object " + note +
                                    " --type data --label old 2>&1")
                      .status,
                  0);
        source_tokens_ = std::filesystem::path(source_->conf_file()).parent_path() / "tokens";
        args_ = {"-init",    "-card",    "Loaded",    "-oldsopin", "5678",      "-sopin",
                 "87654321", "-userpin", kNewUserPin, "-cert",     files_.cert, "-key",
                 files_.key, "-label",   "me",        "-data",     "note"};
    }

    RunResult run_once(int sig, std::chrono::microseconds delay) const {
        RunResult result;
        result.sig = sig;
        TokenCopy token(source_tokens_.string());
        auto start = Clock::now();
        pid_t pid = spawn_tool(args_, token.conf());
        if (pid < 0) {
            result.how = "not started";
            return result;
        }
        if (sig != 0) {
            std::this_thread::sleep_for(delay);
            kill(pid, sig);
        }
        int status = 0;
        waitpid(pid, &status, WUNTRACED);
        if (WIFSTOPPED(status)) {
            // Stopped: whatever it was doing now stays undone if nobody continues it.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.how = "stopped, then killed";
        } else if (WIFSIGNALED(status)) {
            result.how = std::string("ended by ") + sigabbrev_np(WTERMSIG(status));
        } else {
            result.how = "exit " + std::to_string(WEXITSTATUS(status));
        }
        result.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        result.outcome = token.outcome(loaded_, result.detail);
        return result;
    }

    UserFiles files_;
    std::unique_ptr<SoftHsmToken> source_;
    std::filesystem::path source_tokens_;
    std::vector<std::string> args_;
    const Objects loaded_ = {{"cert", "me"}, {"data", "me"}, {"key", "me"}, {"public key", "me"}};
};

TEST_F(KillLoop, ASignalNeverLeavesTheTokenHalfMade) {
    // Runs without a signal: they must load the token, and their time sets the span in which
    // the signals land.
    std::vector<std::chrono::microseconds> took;
    for (int i = 0; i < 3; ++i) {
        RunResult quiet = run_once(0, {});
        ASSERT_EQ(quiet.outcome, Outcome::Loaded) << quiet.how << ", " << quiet.detail;
        took.push_back(quiet.took);
    }
    std::sort(took.begin(), took.end());
    const std::chrono::microseconds span = took[1];

    const char *only = std::getenv("VARN_KILL_SIGNAL");
    const bool kill_only = only != nullptr && std::string(only) == "KILL";
    const std::vector<int> signals =
        kill_only ? std::vector<int>{SIGKILL}
                  : std::vector<int>{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGPIPE};
    const unsigned long runs = env_number("VARN_KILL_RUNS", 80);
    const unsigned long jobs = std::max(1ul, env_number("VARN_KILL_JOBS", 4));

    std::atomic<unsigned long> next{0};
    std::mutex lock;
    std::vector<RunResult> results;
    std::vector<std::thread> workers;
    for (unsigned long w = 0; w < jobs; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(std::random_device{}()) + w);
            // Runs in parallel take longer than the one alone: the span is stretched to match.
            std::uniform_int_distribution<long> moment(0, span.count() * 2);
            for (unsigned long i; (i = next++) < runs;) {
                RunResult r = run_once(signals[i % signals.size()],
                                       std::chrono::microseconds(moment(random)));
                std::lock_guard<std::mutex> guard(lock);
                results.push_back(std::move(r));
            }
        });
    }
    for (std::thread &t : workers) t.join();

    std::map<std::string, unsigned> tally;
    for (const RunResult &r : results) {
        // What SIGKILL left is told in full.
        ++tally[std::string(sigabbrev_np(r.sig)) + ": " + r.how + " -> " + outcome_name(r.outcome) +
                (kill_only ? " (" + r.detail + ")" : "")];
        if (!kill_only) {
            EXPECT_NE(r.outcome, Outcome::InBetween)
                << "SIG" << sigabbrev_np(r.sig) << ", " << r.how << ": " << r.detail;
        }
    }
    std::printf("%lu runs, %lu at once, signals within %ld us of the start:\n", runs, jobs,
                static_cast<long>(span.count() * 2));
    for (const auto &t : tally) std::printf("  %3u  SIG%s\n", t.second, t.first.c_str());
}

}  // namespace
}  // namespace cardstow_test
