/*
 * Runs a test's work in a forked copy of the process and replays its assertion results, successes
 * left out, in the calling test. In the child a listener gathers the results while the work runs;
 * they travel as text through one pipe, and a description of an exception or a leak through a
 * second. The parent reads both pipes to their end, reaps the child, reports the results and
 * returns the trouble text, with an abnormal exit status added.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "fresh_process/fresh_process.h"
#include "leak_check.h"

namespace varn::testing {

namespace {

// Threads of this process now: /proc/self/task holds one entry per thread.
int thread_count() {
    // If the folder cannot be opened the count stays 0, which in_fresh_process treats like several
    // threads: no leak check.
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Collects the child's assertion results as they are made, beside gtest's own recording.
class ResultCollector : public ::testing::EmptyTestEventListener {
  public:
    void OnTestPartResult(const ::testing::TestPartResult &r) override {
        if (r.type() == ::testing::TestPartResult::kSuccess) return;
        results_.push_back(r);
    }
    const std::vector<::testing::TestPartResult> &results() const { return results_; }

  private:
    std::vector<::testing::TestPartResult> results_;
};

// One result a line at a time: type, line, file length, file, message length, message.
std::string encode(const std::vector<::testing::TestPartResult> &results) {
    std::ostringstream out;
    for (const auto &r : results) {
        std::string file = r.file_name() != nullptr ? r.file_name() : "";
        std::string message = r.message();
        out << static_cast<int>(r.type()) << ' ' << r.line_number() << ' ' << file.size() << ' '
            << file << ' ' << message.size() << ' ' << message;
    }
    return out.str();
}

// Reports each of the child's results in this test, at the child's file and line.
void report(const std::string &encoded) {
    std::istringstream in(encoded);
    int type, line;
    std::size_t n;
    while (in >> type >> line >> n) {
        in.get();
        std::string file(n, '\0');
        in.read(file.data(), static_cast<std::streamsize>(n));
        in >> n;
        in.get();
        std::string message(n, '\0');
        in.read(message.data(), static_cast<std::streamsize>(n));
        ::testing::internal::AssertHelper(static_cast<::testing::TestPartResult::Type>(type),
                                          file.empty() ? nullptr : file.c_str(), line,
                                          message.c_str()) = ::testing::Message()
                                                             << "(in a fresh process)";
    }
}

bool write_all(int fd, const std::string &s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string in_fresh_process(const std::function<void()> &fn) {
    // Counted before the fork, since the child starts with one thread however many the parent has.
    bool may_check_leaks = thread_count() == 1;
    (void)may_check_leaks;
    // Two pipes: the assertion results, and what went wrong with the child itself.
    int results[2], trouble[2];
    if (pipe(results) != 0) return "pipe failed";
    if (pipe(trouble) != 0) {
        close(results[0]);
        close(results[1]);
        return "pipe failed";
    }
    // Text still buffered here would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(results[0]);
        close(trouble[0]);
        auto *collector = new ResultCollector;
        ::testing::UnitTest::GetInstance()->listeners().Append(collector);
        std::string problem;
        try {
            fn();
        } catch (const std::exception &e) {
            problem = std::string("exception: ") + e.what() + "\n";
        } catch (...) {
            problem = "an exception\n";
        }
        ::testing::UnitTest::GetInstance()->listeners().Release(collector);
#ifdef VARN_LEAK_CHECK
        // _exit below skips the leak check at exit; the child's work is checked here instead.
        if (may_check_leaks && __lsan_do_recoverable_leak_check() != 0)
            problem += "the child leaked memory\n";
#endif
        // If either text cannot be sent, exit code 3 makes the parent report an abnormal end
        // rather than a pass.
        bool sent =
            write_all(results[1], encode(collector->results())) && write_all(trouble[1], problem);
        delete collector;
        _exit(sent ? 0 : 3);
    }
    // While the parent holds a write end, the reads in drain would never see the end of the pipe.
    close(results[1]);
    close(trouble[1]);
    auto drain = [](int fd) {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        close(fd);
        return out;
    };
    // Drained before waitpid: a child with more results than a pipe holds blocks until they are
    // read.
    std::string encoded = drain(results[0]);
    std::string problem = drain(trouble[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    report(encoded);
    // The text shows the raw wait status: std::_Exit(4) appears as 1024, which is 4 * 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        problem += "child ended abnormally (status " + std::to_string(status) + ")";
    return problem;
}

bool drop_privileges() {
    // The group goes first: once the user is no longer root, the group change would be refused.
    if (geteuid() != 0) return true;
    return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

}  // namespace varn::testing
