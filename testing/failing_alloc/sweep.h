#pragma once
// Sweeping allocation failures over a piece of work: the work runs in a forked child with its
// n-th allocation failed, for n = 1, 1 + stride, 1 + 2 * stride, ... until a run completes
// without reaching n. The child says what came of it (an outcome, counted per kind of failed
// allocation) and which promises it found broken; the parent fails the test for those, for a
// child that crashed, and (under the sanitizers) for one that leaked.
//
//   SweepReport r = sweep({"load a key"}, [&](unsigned long n) {
//       Verdict v;
//       ... set up ...
//       arm(n);
//       int rc = operation();
//       disarm();
//       ... judge: v.outcome = "..."; v.problems.push_back("...") ...
//       return v;
//   });
//
// VARN_ALLOC_SWEEP_STRIDE overrides every sweep's stride (1: every allocation point),
// VARN_ALLOC_SWEEP_FIRST starts the sweeps at that allocation (to look at one closely; with
// VARN_ALLOC_SWEEP_HERE set only that run, in the test's own process, for a debugger: the
// failure is injected in failing_alloc's injection_point), and
// VARN_ALLOC_SWEEP_REPORT names a file the summaries are appended to.
//
// Two aborts are foreseen and counted as outcomes, each only with exactly its one line on the
// error stream: the signing-policy library's fatal report (where allowed), and the assertion of
// OpenSSL's secure-heap set-up (CRYPTO_secure_malloc_init asserts that its own tables could be
// allocated), which no caller can avoid.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "failing_alloc/failing_alloc.h"

namespace varn::testing::failing_alloc {

struct Verdict {
    std::string outcome;                // what the operation gave: counted per kind
    std::vector<std::string> problems;  // each a broken promise
};

struct SweepOptions {
    std::string name;
    unsigned long stride = 1;  // the suite's default; the variable overrides it
    // An abort with the signing-policy library's fatal report is the intended outcome where the
    // failed allocation was one of that library's fatal ones.
    bool policy_report_allowed = false;
};

struct SweepReport {
    std::string name;
    unsigned long stride = 1;
    unsigned long points = 0;  // allocations of the run that completed
    unsigned long tried = 0;   // runs with a failure injected
    unsigned long crashes = 0, leaks = 0, wrong = 0;
    // "door: outcome" -> runs
    std::map<std::string, unsigned long> outcomes;
    std::string summary() const;
};

// The stride in force: the variable's, else the given one.
unsigned long stride_or_override(unsigned long stride);

SweepReport sweep(const SweepOptions &options, const std::function<Verdict(unsigned long)> &work);

// The signing-policy library's report on exhausted memory, as a whole line.
bool is_policy_fatal_report(const std::string &text);
// OpenSSL's assertion in its secure-heap set-up, as a whole line.
bool is_openssl_secure_heap_assertion(const std::string &text);

}  // namespace varn::testing::failing_alloc
