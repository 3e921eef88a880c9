#pragma once
// A program the test runs beside itself, such as a server: its standard output and error, joined,
// read line by line with a deadline, so that a child that hangs fails the test instead of
// holding it. It is ended (SIGTERM to its own pid) when dropped.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varn::testing {

class ChildProcess {
  public:
    // argv[0] is the program's path. env is added to the test's environment; stdin is /dev/null.
    explicit ChildProcess(const std::vector<std::string> &argv,
                          const std::map<std::string, std::string> &env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;  // one owner ends the child
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The next line of output (without its line end), or nothing when none came in time or the
    // output ended.
    std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Lines until one starts with prefix; that line, or nothing.
    std::optional<std::string> line_starting(
        const std::string &prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Every line read so far, each with its line end.
    const std::string &seen() const { return seen_; }
    // Still running (it has not exited or been killed).
    bool running();
    // Ends the child with SIGTERM and returns how it ended: its exit status, or 128 + signal.
    int stop();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_, seen_;
    std::optional<int> status_;
};

}  // namespace varn::testing
