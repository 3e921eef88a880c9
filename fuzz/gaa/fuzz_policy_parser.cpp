// Fuzzes the signing-policy parser on an in-memory stream, then runs the authorization check
// and the condition evaluation on whatever it accepted. Leaks and double frees on any failure
// path show up through the sanitizers.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "gaa.h"
#include "gaa_internal.h"

namespace {

const char kSubject[] = "/C=XX/O=Example Org/CN=Jane Roe";
constexpr int kChecks = 8;  // enough to reach the later entries without slowing every run

void check_as(const char *ca, const char *subject, gaa_principals *policy) {
    gaa_sec_context *context = nullptr;
    gaa_rights *right = nullptr;
    gaa_buffer *options = nullptr;
    gaa_answer *answer = nullptr;
    gaa_tolvex_initialize(&context, &right, &options, nullptr, ca, subject, nullptr);
    int32_t minor = 0;
    int32_t result = gaa_check_authorization(&minor, context, policy, right, options, &answer);
    if (result != GAA_YES && result != GAA_NO && result != GAA_MAYBE) abort();
    gaa_rights *inquired = nullptr;
    gaa_inquire_policy_info(&minor, context, policy, &inquired);
    gaa_tolvex_cleanup(&context, &right, options, &answer, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char empty[1];
    FILE *f = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fmemopen(empty, 0, "r");
    if (f == nullptr) return 0;
    gaa_policy_reader reader(f);
    gaa_principals *policy = nullptr;
    if (gaa_tolvex_parse_policy(&reader, &policy) != 0) {
        if (policy != nullptr) abort();  // a failed parse leaves nothing behind
        return 0;
    }
    if (policy == nullptr) abort();
    int n = 0;
    for (gaa_principals *p = policy; p != nullptr && n < kChecks; p = p->next, ++n) {
        check_as(p->value, kSubject, policy);
        check_as(p->value, p->value, policy);
        if (p->rights != nullptr) {
            gaa_buffer options = {0, const_cast<char *>(kSubject)};
            gaa_evaluate_conditions(nullptr, p->rights->cond_bindings, &options);
        }
    }
    int32_t minor = 0;
    gaa_release_principals(&minor, &policy);
    return 0;
}
