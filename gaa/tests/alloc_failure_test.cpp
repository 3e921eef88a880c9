// Memory running out at each allocation of a signing-policy check in turn, the check run as the
// proxy library runs it: initialize, retrieve the policy file, check, release, clean up. Where
// the library's own allocation fails, its fatal report is the intended end; where a pattern list
// cannot be grown, the condition answers no. No other ending, no leak, and never a yes for a
// subject the policy bans.
#include <gtest/gtest.h>

#include <string>

#include "failing_alloc/sweep.h"
#include "gaa.h"
#include "gaa_internal.h"
#include "temp_dir.h"

namespace {

namespace fa = varn::testing::failing_alloc;
using varn::testing::TempDir;

const char kCa[] = "/C=XX/O=Example Org/CN=Example Org CA";

// Two CAs, each with allowed and banned subjects in several patterns.
const char kPolicy[] =
    "# a policy shaped like a CA's\n"
    "access_id_CA X509 '/C=YY/O=Other Lab/CN=Other CA'\n"
    "pos_rights tolvex CA:sign\n"
    "cond_subjects tolvex '\"/C=YY/O=Other Lab/*\"'\n"
    "access_id_CA X509 '/C=XX/O=Example Org/CN=Example Org CA'\n"
    "pos_rights tolvex CA:sign\n"
    "cond_subjects tolvex '\"/C=XX/O=Example Org/*\" \"/C=xx/O=Example Org/*\" \"/O=\\x41*\"'\n"
    "cond_banned_subjects tolvex '\"/C=XX/O=Example Org/CN=Mallory*\" \"*/CN=proxy?\"'\n";

int32_t check(const std::string &path, const char *subject) {
    gaa_sec_context *context = nullptr;
    gaa_rights *right = nullptr;
    gaa_buffer *options = nullptr;
    gaa_policy_source *source = nullptr;
    gaa_answer *answer = nullptr;
    gaa_principals *policy = nullptr;
    int32_t minor = 0;
    int32_t r = 99;
    if (gaa_tolvex_initialize(&context, &right, &options, &source, kCa, subject, path.c_str()) ==
            0 &&
        gaa_get_object_policy_info(&minor, nullptr, source, gaa_tolvex_policy_retrieve, &policy) ==
            0)
        r = gaa_check_authorization(&minor, context, policy, right, options, &answer);
    if (policy != nullptr) gaa_release_principals(&minor, &policy);
    gaa_tolvex_cleanup(&context, &right, options, &answer, source, nullptr);
    return r;
}

std::string answer_text(int32_t a) {
    return a == GAA_YES ? "yes" : a == GAA_NO ? "no" : a == GAA_MAYBE ? "maybe" : "no policy";
}

void sweep_check(const char *name, const std::string &path, const char *subject, int32_t whole) {
    fa::SweepReport r = fa::sweep({name, 1, true}, [&](unsigned long n) {
        fa::Verdict v;
        gaa_allocation_gate = [](bool recoverable) {
            fa::mark_policy_allocation(recoverable);
            return true;
        };
        fa::arm(n);
        int32_t a = check(path, subject);
        fa::disarm();
        v.outcome = answer_text(a);
        bool recoverable = fa::injected_policy_point() == fa::PolicyPoint::Recoverable;
        // A pattern list that cannot be made fails its condition: no, never yes or maybe.
        if (a != whole && !(recoverable && a == GAA_NO))
            v.problems.push_back("answered " + answer_text(a) + " where the whole check answers " +
                                 answer_text(whole));
        return v;
    });
    EXPECT_GT(r.points, 0u);
}

TEST(AllocFailure, SigningPolicyChecks) {
    TempDir dir;
    std::string path = dir.write("ca-signing-policy.conf", kPolicy);
    sweep_check("signing-policy check, allowed subject", path, "/C=XX/O=Example Org/CN=Jane Roe",
                GAA_YES);
    sweep_check("signing-policy check, banned subject", path,
                "/C=XX/O=Example Org/CN=Mallory Smith", GAA_NO);
}

}  // namespace
