// Internal interfaces of AZPOL32, shared by its source units and reached directly by the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "gaa.h"

// ---- allocation (gaa_alloc) -------------------------------------------------------------

// Writes the fatal report and aborts; the only place the library ends the process.
[[noreturn]] void gaa_out_of_memory(const char *file, int line);

// Checked allocations: never return null, report and abort instead.
void *gaa_checked_calloc(size_t count, size_t size, const char *file, int line);
void *gaa_checked_malloc(size_t size, const char *file, int line);
#define GAA_CALLOC(count, size) gaa_checked_calloc((count), (size), __FILE__, __LINE__)
#define GAA_MALLOC(size) gaa_checked_malloc((size), __FILE__, __LINE__)

// Allocations whose failure the caller handles itself (the pattern builder's unescaping and
// list growth). They return null on failure.
void *gaa_try_malloc(size_t size);
void *gaa_try_realloc(void *block, size_t size);

// Fault injection for the tests: when set, consulted before every allocation of the library
// (recoverable tells which kind); returning false makes that allocation fail.
extern bool (*gaa_allocation_gate)(bool recoverable);

int32_t gaa_allocate_policy_source(gaa_policy_source **record);

// ---- record utilities (gaa_utils) -------------------------------------------------------

// Frees old and returns a fresh copy of text, or null when text is null.
char *gaa_strcopy(const char *text, char *old);
int gaa_strings_equal(const char *a, const char *b);
int gaa_triples_equal(const gaa_principals *a, const gaa_principals *b);
int gaa_triples_equal(const gaa_rights *a, const gaa_rights *b);
int gaa_triples_equal(const gaa_conditions *a, const gaa_conditions *b);
// Returns the first element of *list equal to record (type, authority, value), or links record
// behind the last element (or makes it the head of an empty list) and returns it.
gaa_principals *gaa_find_or_append(gaa_principals **list, gaa_principals *record);
gaa_conditions *gaa_find_or_append(gaa_conditions **list, gaa_conditions *record);

// ---- signing-policy parser (policy_parser) ------------------------------------------------

// Longest word, and longest quoted string, the reader accepts.
constexpr size_t kGaaMaxWordLength = 1023;

struct gaa_policy_reader {
    FILE *file = nullptr;        // closed by gaa_tolvex_parse_policy
    int fd = -1;                 // read directly when there is no stream; closed likewise
    char *last_word = nullptr;   // most recent word before quote removal
    char *error_text = nullptr;  // stage text of the failure
    int32_t error_code = 0;      // stage code of the failure
    bool read_failed = false;    // the stream reported an error, not an end
    bool eof = false;
    size_t size_hint = 0;  // size of the file when known, to size the indexes
    // Type, authority and value of the record being read, until the record is made: in the
    // window where they were read, or copied to record_words when it slides on (without a
    // terminator: the lengths tell).
    const char *record_text[3] = {};
    size_t record_lengths[3] = {};
    char record_words[3][kGaaMaxWordLength];  // written before they are read
    int word_slot = 0;  // the slot that holds the current word (after quote removal)

    // While a parse runs: a window on the file, the bytes in it and the place reached in it.
    // Words are cut from the window in place; it slides on as they are used up.
    static constexpr size_t kWindowSize = 16 * 1024;
    char window[kWindowSize];
    size_t text_size = 0;
    size_t text_pos = 0;
    bool stream_done = false;
    // The last word is where last_word_at says in the window until the window slides on; then
    // it is kept here, and copied to last_word once at the end rather than allocated anew for
    // every word (with its quotes: two bytes more).
    char last_word_text[kGaaMaxWordLength + 3] = {};
    size_t last_word_at = 0;
    size_t last_word_length = 0;
    bool last_word_seen = false;
    bool last_word_kept = false;

    explicit gaa_policy_reader(FILE *f);
    // Reads the open file descriptor fd (which it owns) without a stream.
    explicit gaa_policy_reader(int descriptor);
    ~gaa_policy_reader();
    void close_input();  // closes the stream or the descriptor, once
    gaa_policy_reader(const gaa_policy_reader &) = delete;  // owns the file and texts
    gaa_policy_reader &operator=(const gaa_policy_reader &) = delete;
};

// Parses the whole stream into *policy. Returns 0, or 4 with reader->error_code and
// reader->error_text set (or reader->read_failed when the stream failed). Closes the file in
// both cases; on failure nothing parsed is left behind.
int gaa_tolvex_parse_policy(gaa_policy_reader *reader, gaa_principals **policy);

// ---- subject patterns (subject_patterns) --------------------------------------------------

// Builds the anchored regular expressions of a condition value: a null-terminated array of
// owned strings with at least one entry, or null when a segment cannot be unescaped.
char **gaa_tolvex_parse_conditions(const char *value);
void gaa_free_pattern_list(char **patterns);
// Unescapes one segment of length bytes; returns a new string or null on failure.
char *gaa_unescape_pattern(const char *segment, size_t length);
// 1 when subject matches at least one pattern, else 0 (also for a null subject or list). A
// pattern that does not compile counts as a match when broken_matches is set (a banned list
// must not let anyone through because of it), else as no match.
int gaa_match_subject(const char *subject, char *const *patterns, int broken_matches = 0);
// Matches an expression made only of literal bytes, "." and ".*" between "^" and "$" without
// building a regular-expression machine: 1 or 0 as regexec would answer, or -1 when the
// expression has another form (or "." could meet a character of several bytes).
int gaa_match_plain_expression(const char *expression, const char *subject);

// The evaluation that gaa_evaluate_conditions exports (gaa_utils).
int32_t gaa_evaluate_binding_list(gaa_sec_context *context, gaa_cond_bindings *bindings,
                                  gaa_buffer *options);
