#pragma once
// Whether a program leaves a core file when it is sent a core-dumping signal at a terminal
// prompt: the program runs in a folder of its own with core files allowed, and what lands in the
// folder is the answer.
//
//   SignalResult r = signal_at_prompt({QUILLON}, env, "PassPhrase or PIN: ", dir / "cores",
//                                     SIGQUIT);
//   EXPECT_TRUE(r.core_files.empty());
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varn::test {

struct SignalResult {
    bool prompted = false;                // the prompt appeared
    int status = -1;                      // as PtySession::wait
    bool echo_after = false;              // the terminal echoes once the program is gone
    std::vector<std::string> core_files;  // what the program left in its folder
};

// Runs argv (with extra environment) at a new terminal in folder, which must exist and be empty,
// waits for prompt and sends sig.
SignalResult signal_at_prompt(const std::vector<std::string> &argv,
                              const std::map<std::string, std::string> &env,
                              const std::string &prompt, const std::string &folder, int sig);

// Whether this machine writes core files at all: a program that may dump is quit the same way.
bool machine_writes_cores(const std::string &folder);

// Whether a program, run as the nobody account at a new terminal, is dumpable once it shows
// prompt (or, with an empty prompt, within a few seconds of starting): the kernel hands the
// /proc files of a process that is not dumpable to root. Nothing when it cannot be told (the
// test does not run as root, or the program never got that far).
std::optional<bool> dumpable_as_nobody(const std::vector<std::string> &argv,
                                       const std::map<std::string, std::string> &env,
                                       const std::string &prompt);

}  // namespace varn::test
