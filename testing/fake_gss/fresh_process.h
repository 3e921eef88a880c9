#pragma once
// Runs the current test case again in a fresh process whose loader path begins with a folder of
// mechanism libraries, so that each case meets shims that have resolved nothing yet.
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
#include <string>
#include <utility>
#include <vector>

namespace varn::testing {

class FreshProcess {
  public:
    // File name in the folder, and the library it links to.
    using Libraries = std::vector<std::pair<std::string, std::string>>;

    explicit FreshProcess(const Libraries &libraries);
    ~FreshProcess();
    FreshProcess(const FreshProcess &) = delete;  // one owner removes the folder
    FreshProcess &operator=(const FreshProcess &) = delete;

    bool in_child() const { return child_; }
    const std::string &folder() const { return folder_; }
    // In the child: a library appears in the folder under that name (false on failure).
    bool add(const std::string &name, const std::string &target) const;

  private:
    void run_child(const std::string &test_name);
    bool child_ = false;
    std::string folder_;
};

}  // namespace varn::testing
