// The forked fresh process reports the child's assertions in the calling test, and says when
// the child itself did not end well.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fresh_process/fresh_process.h"

using varn::testing::in_fresh_process;

namespace {

int g_state = 0;

// Cases that fail on purpose; the tests below run them in this program and read its output.
TEST(DISABLED_FailingChild, Expectation) {
    EXPECT_EQ(in_fresh_process([] { EXPECT_EQ(1 + 1, 3) << "counted here"; }), "");
    EXPECT_FALSE(HasFatalFailure());
}

TEST(DISABLED_FailingChild, Assertion) {
    EXPECT_EQ(in_fresh_process([] {
                  ASSERT_TRUE(false) << "stops the child";
                  ADD_FAILURE() << "not reached";
              }),
              "");
    EXPECT_TRUE(HasFatalFailure());
}

struct CaseRun {
    int status;
    std::string out;
};

CaseRun run_case(const std::string &name) {
    // (popen's shell would be /proc/self/exe of the command)
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string command = self + " --gtest_also_run_disabled_tests --gtest_filter=" + name + " 2>&1";
    CaseRun r{-1, {}};
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

TEST(FreshProcess, TheChildsAssertionsCountInTheTestAtTheirOwnLine) {
    static const struct {
        const char *name;
        const char *message;
        const char *absent;
    } cases[] = {{"DISABLED_FailingChild.Expectation", "counted here", nullptr},
                 {"DISABLED_FailingChild.Assertion", "stops the child", "not reached"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CaseRun r = run_case(c.name);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("fresh_process_test.cpp:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[  FAILED  ] " + std::string(c.name)), std::string::npos) << r.out;
        // Only the parent's test says it passed or failed: one verdict for the case.
        EXPECT_EQ(r.out.find("[       OK ] " + std::string(c.name)), std::string::npos) << r.out;
        if (c.absent != nullptr) EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
    }
}

TEST(FreshProcess, PassingChecksLeaveTheTestGreenAndTheParentUntouched) {
    EXPECT_EQ(in_fresh_process([] {
                  g_state = 7;
                  EXPECT_EQ(g_state, 7);
              }),
              "");
    EXPECT_EQ(g_state, 0);
}

TEST(FreshProcess, AChildThatDiesIsReported) {
    static const struct {
        const char *label;
        void (*work)();
    } cases[] = {{"abort", [] { std::abort(); }},
                 {"early exit", [] { std::_Exit(4); }},
                 {"exception", [] { throw std::runtime_error("thrown"); }}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_NE(in_fresh_process(c.work), "");
    }
}

}  // namespace
