// The process's dumpable flag under overlapping guards and a tool's for-good call. Each case runs
// in a child of its own (left with _exit), so that the test process stays dumpable for the
// sanitizers' leak check, which traces it.
#include "platform/not_dumpable.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace varn::platform {
namespace {

int dumpable() {
    return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
}

// The child's answer: 0 when every step saw the flag it expected, else the first step that
// did not.
int in_child(const std::function<int()> &steps) {
    pid_t pid = fork();
    if (pid == 0) _exit(steps());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(NotDumpable, OverlappingGuardsRestoreWhenTheLastGoes) {
    ASSERT_EQ(dumpable(), 1);
    EXPECT_EQ(in_child([] {
                  std::optional<NotDumpable> first(std::in_place);
                  if (dumpable() != 0) return 1;
                  {
                      NotDumpable second;
                      first.reset();  // the first goes while the second still holds
                      if (dumpable() != 0) return 2;
                  }
                  return dumpable() == 1 ? 0 : 3;
              }),
              0);
}

TEST(NotDumpable, ForGoodOutlastsTheGuards) {
    EXPECT_EQ(in_child([] {
                  {
                      NotDumpable guard;
                      never_dumpable();
                  }
                  if (dumpable() != 0) return 1;
                  NotDumpable later;
                  return dumpable() == 0 ? 0 : 2;
              }),
              0);
    EXPECT_EQ(in_child([] {
                  never_dumpable();
                  { NotDumpable guard; }
                  return dumpable() == 0 ? 0 : 1;
              }),
              0);
}

}  // namespace
}  // namespace varn::platform
