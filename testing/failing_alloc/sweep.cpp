/*
 * Repeats one piece of work in forked children, with a different allocation number each time, and
 * sorts how each child ended into a report. The child sends its verdict back through shared memory
 * and its error stream through a temporary file, while the allocation counters come back through
 * the failing allocator's own shared page. sweep() only passes the number to the work, which must
 * arm the count itself. The sweep is complete at the first run that ends normally with no
 * allocation failed, since the number then lies past the last one.
 */
#include "failing_alloc/sweep.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "leak_check.h"

namespace varn::testing::failing_alloc {
namespace {

constexpr std::size_t kVerdictBytes = 1 << 16;

// The child's verdict: the outcome line, then one problem a line.
void put_verdict(char *area, const Verdict &v) {
    // Newlines separate the entries in the area, so those inside an entry become '|'.
    auto one_line = [](std::string s) {
        std::replace(s.begin(), s.end(), '\n', '|');
        return s;
    };
    std::string text = one_line(v.outcome) + "\n";
    for (const std::string &p : v.problems) text += one_line(p) + "\n";
    // Leaves room for the final zero byte: at most 65535 characters are kept, and the last
    // problems are the ones cut.
    if (text.size() >= kVerdictBytes) text.resize(kVerdictBytes - 1);
    std::memcpy(area, text.c_str(), text.size() + 1);
}

Verdict get_verdict(const char *area) {
    Verdict v;
    std::istringstream in(area);
    std::getline(in, v.outcome);
    for (std::string line; std::getline(in, line);) v.problems.push_back(line);
    return v;
}

std::string read_all(int fd) {
    std::string out;
    // The child wrote through a descriptor that shares this file offset, so it stands at the end
    // of the output until it is moved back.
    if (lseek(fd, 0, SEEK_SET) != 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string tail(const std::string &text, std::size_t bytes = 16000) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace

namespace {

// Whether text, from at on, starts with digits (one at least) followed by what; at moves past.
bool digits_then(const std::string &text, std::size_t &at, const std::string &what) {
    // With text "12): x", at 0 and what "): ", at ends on 5. On a mismatch at may already have
    // passed the digits, so callers give up then.
    std::size_t start = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == start || text.compare(at, what.size(), what) != 0) return false;
    at += what.size();
    return true;
}

}  // namespace

// "Internal error in file <name> (line <n>): Out of Memory\n", nothing else.
bool is_policy_fatal_report(const std::string &text) {
    const std::string lead = "Internal error in file ";
    if (text.rfind(lead, 0) != 0) return false;
    std::size_t at = text.find(" (line ", lead.size());
    if (at == std::string::npos || at == lead.size()) return false;
    std::string name = text.substr(lead.size(), at - lead.size());
    // The name must be a bare file name: "a.c" passes, "src/a.c" does not.
    if (name.find_first_of(" /") != std::string::npos) return false;
    // 7 is the length of " (line ".
    at += 7;
    return digits_then(text, at, "): Out of Memory\n") && at == text.size();
}

// "<path>mem_sec.c:<n>: OpenSSL internal error: assertion failed: sh.<field> != NULL\n".
bool is_openssl_secure_heap_assertion(const std::string &text) {
    std::size_t at = text.find("mem_sec.c:");
    // The match must lie in the first line, so other output before the assertion rules it out.
    if (at == std::string::npos || text.find('\n') < at) return false;
    at += 10;
    if (!digits_then(text, at, ": OpenSSL internal error: assertion failed: sh.")) return false;
    while (at < text.size() &&
           (std::islower(static_cast<unsigned char>(text[at])) || text[at] == '_'))
        ++at;
    // Comparing through to the end of the text rejects anything printed after the assertion.
    return text.compare(at, std::string::npos, " != NULL\n") == 0;
}

unsigned long stride_or_override(unsigned long stride) {
    if (const char *s = std::getenv("VARN_ALLOC_SWEEP_STRIDE")) {
        // Text that is not a number parses as 0 and is ignored like an unset variable. A stride of
        // 0 becomes 1, as the sweep would otherwise never advance.
        unsigned long v = std::strtoul(s, nullptr, 10);
        if (v > 0) return v;
    }
    return stride > 0 ? stride : 1;
}

std::string SweepReport::summary() const {
    std::ostringstream s;
    s << name << ": " << points << " allocation points, " << tried << " failed (stride " << stride
      << "); crashes " << crashes << ", leaks " << leaks << ", wrong " << wrong << "\n";
    for (const auto &[outcome, runs] : outcomes) s << "    " << runs << " x " << outcome << "\n";
    return s.str();
}

SweepReport sweep(const SweepOptions &options, const std::function<Verdict(unsigned long)> &work) {
    SweepReport report;
    report.name = options.name;
    report.stride = stride_or_override(options.stride);
    // A failed check marks the test as failed but does not stop the sweep.
    EXPECT_TRUE(openssl_hooked()) << "OpenSSL allocated before the failing allocator was set";
    void *area =
        mmap(nullptr, kVerdictBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        ADD_FAILURE() << "no shared memory for the verdicts";
        return report;
    }
    char *verdict_area = static_cast<char *>(area);
    bool completed = false;
    unsigned long first = 1;
    if (const char *s = std::getenv("VARN_ALLOC_SWEEP_FIRST")) {
        first = std::max(1UL, std::strtoul(s, nullptr, 10));
        // To follow one run in a debugger: that run alone, in this process.
        if (std::getenv("VARN_ALLOC_SWEEP_HERE") != nullptr) {
            // Without a fork, a crash or an exception in the work hits the test process itself,
            // and the report comes back without counts.
            Verdict v = work(first);
            for (const std::string &p : v.problems) ADD_FAILURE() << p;
            std::printf("%s: allocation %lu: %s\n", options.name.c_str(), first, v.outcome.c_str());
            munmap(area, kVerdictBytes);
            return report;
        }
    }
    // From 1 with stride 5 and 12 allocations, runs 1, 6 and 11 fail one each; run 16 fails none
    // and ends the loop.
    for (unsigned long n = first; !completed; n += report.stride) {
        std::memset(verdict_area, 0, kVerdictBytes);
        // Clears the shared counters, so that a child that dies before arming does not show the
        // last run's injection.
        arm(0);
        disarm();
        // A file rather than a pipe: the parent reads only after the child has ended, and a full
        // pipe would block the child for good.
        std::FILE *err = std::tmpfile();
        if (err == nullptr) {
            ADD_FAILURE() << "no file for the child's error stream";
            break;
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            std::fclose(err);
            ADD_FAILURE() << "fork failed";
            break;
        }
        if (pid == 0) {
            dup2(fileno(err), STDERR_FILENO);
            Verdict v;
            // An exception that got out would carry the child on into the test code above sweep().
            try {
                v = work(n);
            } catch (const std::exception &e) {
                v.problems.push_back(std::string("exception left the work: ") + e.what());
            } catch (...) {
                v.problems.push_back("an exception left the work");
            }
            // Building the verdict allocates too, and those allocations must be neither counted
            // nor failed.
            disarm();
#ifdef VARN_LEAK_CHECK
            // This check reports leaks without ending the process. "LEAK" is a marker the parent
            // tells apart from ordinary problems.
            if (__lsan_do_recoverable_leak_check() != 0) v.problems.push_back("LEAK");
#endif
            put_verdict(verdict_area, v);
            // Skips exit handlers and destructors of static objects, which belong to the parent's
            // run.
            _exit(0);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::string child_err = read_all(fileno(err));
        std::fclose(err);
        bool hit = injected();
        Door door = injected_door();
        std::string where =
            options.name + ", allocation " + std::to_string(n) + " (" + door_name(door) + ")";
        if (hit) ++report.tried;
        // An abort passes as the policy library's own only if all three agree: the signal, the
        // exact report text, and a refused allocation that was marked fatal.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT &&
            is_policy_fatal_report(child_err) && injected_policy_point() == PolicyPoint::Fatal) {
            if (!options.policy_report_allowed) {
                ++report.wrong;
                ADD_FAILURE() << where << ": the signing-policy library's fatal report where none "
                              << "was expected";
            }
            ++report.outcomes[std::string(door_name(door)) + ": AZPOL32 fatal report, abort"];
            continue;
        }
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && door == Door::OpenSsl &&
            is_openssl_secure_heap_assertion(child_err)) {
            ++report.outcomes["OpenSSL: its secure-heap set-up asserts, abort"];
            continue;
        }
        // Any other signal or non-zero exit is a crash; the verdict area is not read, as the child
        // may never have filled it.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++report.crashes;
            ADD_FAILURE() << where << ": the child ended with status " << status << "\n"
                          << tail(child_err);
            continue;
        }
        Verdict v = get_verdict(verdict_area);
        bool leaked = false;
        for (const std::string &p : v.problems) {
            if (p == "LEAK") {
                leaked = true;
                continue;
            }
            ADD_FAILURE() << where << ": " << p;
        }
        if (leaked) {
            ++report.leaks;
            ADD_FAILURE() << where << ": memory leaked\n" << tail(child_err);
        }
        // Counts runs, not problems, and a leak alone is not wrong: "LEAK" by itself gives 1 > 1,
        // false, while "LEAK" and one more give 2 > 1.
        if (v.problems.size() > (leaked ? 1u : 0u)) ++report.wrong;
        if (!hit) {
            completed = true;
            // No allocation failed in this run, so its count is the full number of points, even
            // with a stride above 1.
            report.points = counted();
            ++report.outcomes["(none failed): " + v.outcome];
        } else {
            ++report.outcomes[std::string(door_name(door)) + ": " + v.outcome];
        }
    }
    munmap(area, kVerdictBytes);
    std::string text = report.summary();
    std::printf("%s", text.c_str());
    // Appending lets several sweeps gather their summaries in one file.
    if (const char *file = std::getenv("VARN_ALLOC_SWEEP_REPORT")) {
        std::ofstream out(file, std::ios::app);
        out << text;
    }
    return report;
}

}  // namespace varn::testing::failing_alloc
