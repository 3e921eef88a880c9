// Fuzzes the pattern builder and matcher. Input: a condition value, then optionally a NUL byte
// and the subject to match. Besides the sanitizers it checks that every pattern is anchored,
// that the plain matcher answers as regexec does wherever it answers, and that the two
// condition kinds answer opposite ways for the same subject, except that a pattern that does not
// compile makes a banned list refuse everyone.
#include <regex.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gaa.h"
#include "gaa_internal.h"

namespace {

int32_t evaluate(const char *type, const std::string &value, const std::string &subject) {
    gaa_conditions *c = nullptr;
    gaa_allocate_conditions(&c);
    c->type = gaa_strcopy(type, nullptr);
    c->authority = gaa_strcopy("tolvex", nullptr);
    c->value = gaa_strcopy(value.c_str(), nullptr);
    c->reference_count = 1;
    gaa_cond_bindings *b = nullptr;
    gaa_allocate_cond_bindings(&b);
    b->condition = c;
    b->reference_count = 1;
    gaa_buffer options = {static_cast<uint32_t>(subject.size()),
                          const_cast<char *>(subject.c_str())};
    int32_t answer = gaa_evaluate_conditions(nullptr, b, &options);
    if (c->status != (answer == GAA_YES ? 0x11u : 0x01u)) abort();
    int32_t minor = 0;
    gaa_release_cond_bindings(&minor, &b);
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *bytes = reinterpret_cast<const char *>(data);
    const char *nul = static_cast<const char *>(memchr(bytes, 0, size));
    std::string value(bytes, nul ? static_cast<size_t>(nul - bytes) : size);
    std::string subject = "/C=XX/O=Example Org/CN=Jane Roe";
    if (nul != nullptr) {
        std::string rest(nul + 1, size - static_cast<size_t>(nul + 1 - bytes));
        subject = rest.substr(0, rest.find('\0'));
    }

    char **patterns = gaa_tolvex_parse_conditions(value.c_str());
    bool built = patterns != nullptr;
    bool broken = false;
    if (built) {
        if (patterns[0] == nullptr) abort();  // never an empty list
        for (char **p = patterns; *p != nullptr; ++p) {
            size_t n = strlen(*p);
            if (n < 2 || (*p)[0] != '^' || (*p)[n - 1] != '$') abort();
            regex_t compiled;
            if (regcomp(&compiled, *p, 0) == 0)
                regfree(&compiled);
            else
                broken = true;
            int plain = gaa_match_plain_expression(*p, subject.c_str());
            if (plain >= 0) {
                regex_t re;
                if (regcomp(&re, *p, 0) != 0) abort();  // a plain form always compiles
                int rc = regexec(&re, subject.c_str(), 0, nullptr, 0);
                regfree(&re);
                if (plain != (rc == 0 ? 1 : 0)) abort();
            }
        }
        gaa_match_subject(subject.c_str(), patterns);
        gaa_free_pattern_list(patterns);
    }

    int32_t allowed = evaluate("cond_subjects", value, subject);
    int32_t banned = evaluate("cond_banned_subjects", value, subject);
    if (!built   ? (allowed != GAA_NO || banned != GAA_NO)
        : broken ? banned != GAA_NO
                 : allowed == banned)
        abort();
    return 0;
}
