#pragma once
// Runs the built cardstow as its own process, the way an administrator does: its own session with
// no controlling terminal (so OpenSSL's console reader falls back to standard input), the test's
// environment plus any extra variables, and standard output, error and exit status kept apart.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cardstow_test {

struct ToolResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The program under test: <build>/bin/cardstow.
std::string tool_path();

// in_child runs in the new process just before the program starts (to set a limit, say).
ToolResult run_tool(const std::vector<std::string> &args, const std::string &input = {},
                    const std::map<std::string, std::string> &env = {},
                    const std::function<void()> &in_child = {});

// The error stream with the parts that change from run to run made fixed: the thread number
// that starts each OpenSSL error line, and source line numbers ("scutils:168:" -> "scutils:N:").
std::string stable_errors(const std::string &err);

// The usage text for a program started as path (it names the program without its folder).
std::string usage_text(const std::string &path);

}  // namespace cardstow_test
