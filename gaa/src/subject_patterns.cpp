// Subject patterns: a condition value becomes a list of anchored POSIX basic regular
// expressions, matched afresh for every check (nothing is cached between checks).
#include <regex.h>
#include <stdlib.h>
#include <string.h>

#include "gaa_internal.h"

namespace {

constexpr size_t kInitialListSize = 8;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "*" and "?" are the pattern's wildcards; ".", "$", "^" and the backslash are literal.
char *translate_to_expression(const char *text) {
    size_t length = strlen(text);
    char *expression = static_cast<char *>(GAA_MALLOC(2 * length + 3));
    char *out = expression;
    *out++ = '^';
    for (const char *p = text; *p != '\0'; ++p) {
        switch (*p) {
            case '*':
                *out++ = '.';
                *out++ = '*';
                break;
            case '?':
                *out++ = '.';
                break;
            case '$':
            case '.':
            case '^':
            case '\\':
                *out++ = '\\';
                *out++ = *p;
                break;
            default:
                *out++ = *p;
        }
    }
    *out++ = '$';
    *out = '\0';
    return expression;
}

}  // namespace

void gaa_free_pattern_list(char **patterns) {
    if (patterns == nullptr) return;
    for (char **p = patterns; *p != nullptr; ++p) free(*p);
    free(patterns);
}

char *gaa_unescape_pattern(const char *segment, size_t length) {
    char *text = static_cast<char *>(gaa_try_malloc(length + 1));
    if (text == nullptr) return nullptr;
    size_t n = 0;
    bool escaped = false;
    for (size_t i = 0; i < length; ++i) {
        char c = segment[i];
        if (escaped) {
            escaped = false;
            if (c == 'x') {
                int high = i + 1 < length ? hex_digit(segment[i + 1]) : -1;
                int low = i + 2 < length ? hex_digit(segment[i + 2]) : -1;
                // A NUL byte would end the expression before its closing anchor and turn the
                // pattern into a prefix match; no subject can hold one, so it fails instead.
                if (high < 0 || low < 0 || (high == 0 && low == 0)) {
                    free(text);
                    return nullptr;
                }
                text[n++] = static_cast<char>(high * 16 + low);
                i += 2;
            } else {
                text[n++] = c;
            }
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '\n') {
            free(text);
            return nullptr;
        } else {
            text[n++] = c;
        }
    }
    text[n] = '\0';  // a trailing lone backslash is dropped
    return text;
}

char **gaa_tolvex_parse_conditions(const char *value) {
    if (value == nullptr) value = "";
    size_t capacity = kInitialListSize;
    size_t count = 0;
    char **list = static_cast<char **>(GAA_MALLOC(capacity * sizeof(char *)));
    list[0] = nullptr;

    const char *p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '"') ++p;
        const char *start = p;
        while (*p != '\0' && *p != '"') ++p;
        bool last = *p == '\0' || p[1] == '\0';

        char *segment = gaa_unescape_pattern(start, static_cast<size_t>(p - start));
        if (segment == nullptr) {
            gaa_free_pattern_list(list);
            return nullptr;
        }
        char *expression = translate_to_expression(segment);
        free(segment);

        if (count + 1 == capacity) {
            void *larger = gaa_try_realloc(list, 2 * capacity * sizeof(char *));
            if (larger == nullptr) {
                free(expression);
                gaa_free_pattern_list(list);
                return nullptr;
            }
            list = static_cast<char **>(larger);
            capacity *= 2;
        }
        list[count++] = expression;
        list[count] = nullptr;
        if (last) return list;
    }
}

namespace {

bool is_ascii(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (*p >= 0x80) return false;
    }
    return true;
}

// One element of an expression in the plain form the translation writes for a pattern without
// a bracket expression: a literal byte, "." (any one character) or ".*" (any run).
enum class Element { literal, any, run, end, other };

Element element_at(const char *&p, char *literal) {
    switch (*p) {
        case '\0':
            return Element::other;  // no closing anchor
        case '$':
            return p[1] == '\0' ? (++p, Element::end) : Element::other;
        case '\\':
            if (p[1] == '$' || p[1] == '.' || p[1] == '^' || p[1] == '\\') {
                *literal = p[1];
                p += 2;
                return Element::literal;
            }
            return Element::other;
        case '.':
            if (p[1] == '*') {
                p += 2;
                return Element::run;
            }
            ++p;
            return Element::any;
        case '*':  // a repetition of what stands before it: not written by the translation
        case '[':
        case '^':
            return Element::other;
        default:
            *literal = *p++;
            return Element::literal;
    }
}

}  // namespace

int gaa_match_plain_expression(const char *expression, const char *subject) {
    // Where a character may be more than one byte, "." is the system's business.
    if (MB_CUR_MAX > 1 && (!is_ascii(expression) || !is_ascii(subject))) return -1;
    if (expression[0] != '^') return -1;
    // Check the whole form first, so that an answer never rests on half an expression.
    const char *body = expression + 1;
    for (const char *p = body;;) {
        char literal;
        Element e = element_at(p, &literal);
        if (e == Element::other) return -1;
        if (e == Element::end) break;
    }
    // Anchored wildcard match; on a mismatch the latest run takes one more character.
    const char *p = body;
    const char *s = subject;
    const char *run_p = nullptr;  // the expression just after the latest run
    const char *run_s = nullptr;  // where that run's next try starts in the subject
    for (;;) {
        char literal = 0;
        Element e = element_at(p, &literal);
        if (e == Element::run) {
            run_p = p;
            run_s = s;
            continue;
        }
        if (e == Element::end && *s == '\0') return 1;
        if ((e == Element::any && *s != '\0') || (e == Element::literal && *s == literal)) {
            ++s;
            continue;
        }
        if (run_p == nullptr || *run_s == '\0') return 0;
        p = run_p;
        s = ++run_s;
    }
}

int gaa_match_subject(const char *subject, char *const *patterns, int broken_matches) {
    if (subject == nullptr || patterns == nullptr) return 0;
    for (char *const *p = patterns; *p != nullptr; ++p) {
        // Most patterns need no regular-expression machine, which costs more to build than a
        // check spends on everything else.
        int plain = gaa_match_plain_expression(*p, subject);
        if (plain == 1) return 1;
        if (plain == 0) continue;
        regex_t expression;
        if (regcomp(&expression, *p, 0) != 0) {
            // Nobody can tell what a broken pattern was meant to cover: the caller says which
            // answer is the safe one.
            if (broken_matches) return 1;
            continue;
        }
        int rc = regexec(&expression, subject, 0, nullptr, 0);
        regfree(&expression);
        if (rc == 0) return 1;
    }
    return 0;
}
