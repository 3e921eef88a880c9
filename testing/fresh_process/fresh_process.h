#pragma once
// A test's work in a fresh process, for process-wide state that must start anew (the error
// tables, a loaded module, a loader path). Ordinary gtest assertions work inside the child: each
// one counts in the parent's test at its own file and line.
//
// Forked, from this point of the test on:
//
//   EXPECT_EQ("", in_fresh_process([&] {
//       ASSERT_EQ(ERR_load_prxyerr_strings(0), 2);
//       EXPECT_EQ(ERR_user_lib_prxyerr_num(), 128);
//   }));
//
// The result is empty when the child itself ended well; otherwise it says how it did not (a
// crash, an early exit, a leak under the sanitizers).
//
// Re-executed, for a case that needs a loader path of its own from the process start:
//
//   TEST(Shim, Case) {
//       FreshProcess p({{"gssapi32.dll", fake_gss_path("full", "gssapi32.dll")}});
//       if (!p.in_child()) return;  // the parent has checked the child's exit status
//       ... the case, with "gssapi32.dll" found by bare name ...
//   }
//
// The parent makes the folder (symbolic links under the given names), runs this program again
// with --gtest_filter set to the current case, waits for it (killing it after a minute), reports
// a failure when it did not exit 0, and removes the folder. The child's output is the test's.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace varn::testing {

// Runs fn in a forked child; its assertions are reported here. The leak check under the
// sanitizers runs only when this process has one thread (it takes locks another thread may
// have held at the fork).
std::string in_fresh_process(const std::function<void()> &fn);

// In a child: gives up root for the nobody account, so that file permissions apply.
bool drop_privileges();

class FreshProcess {
  public:
    // File name in the folder, and the library it links to.
    using Libraries = std::vector<std::pair<std::string, std::string>>;

    // preload: a library the child starts with (LD_PRELOAD), such as a shim that stands in for
    // a system the machine does not have.
    explicit FreshProcess(const Libraries &libraries, const std::string &preload = {});
    ~FreshProcess();
    FreshProcess(const FreshProcess &) = delete;  // one owner removes the folder
    FreshProcess &operator=(const FreshProcess &) = delete;

    bool in_child() const { return child_; }
    const std::string &folder() const { return folder_; }
    // In the child: a library appears in the folder under that name (false on failure).
    bool add(const std::string &name, const std::string &target) const;

  private:
    void run_child(const std::string &test_name, const std::string &preload);
    bool child_ = false;
    std::string folder_;
};

}  // namespace varn::testing
