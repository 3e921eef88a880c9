// The signing-policy parser as it stood before its lists got an index: each lookup walked the
// whole list. Kept only as the reference the differential test compares the library's parser
// with, so that the index changes nothing in the records.
#include "linear_scan_parser.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

namespace reference_parser {
namespace {

enum class Read { word, end, error };
enum class Next { end, conditions, entry, rights };

constexpr int32_t kPrincipalStage = GAA_ERR_PARSE_PRINCIPAL;
constexpr int32_t kRightStage = GAA_ERR_PARSE_RIGHT;
constexpr int32_t kConditionStage = GAA_ERR_PARSE_CONDITION;

const char *stage_text(int32_t stage) {
    switch (stage) {
        case kPrincipalStage:
            return "gaa_tolvex_parse_policy: error while parsing principal: ";
        case kRightStage:
            return "gaa_tolvex_parse_policy: error while parsing right: ";
        default:
            return "gaa_tolvex_parse_policy: error while parsing condition: ";
    }
}

const char *const kPrincipalWords[] = {"access_id_ANYBODY", "access_id_USER",
                                       "access_id_CA",      "access_id_GROUP",
                                       "access_id_HOST",    "access_id_APPLICATION"};

// The current word after quote removal (the library's reader only points into its window).
thread_local char current_word[kGaaMaxWordLength + 1];

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool is_principal_word(const char *word) {
    for (const char *w : kPrincipalWords) {
        if (strcmp(word, w) == 0) return true;
    }
    return false;
}

bool is_right_word(const char *word) {
    return strcmp(word, "pos_rights") == 0 || strcmp(word, "neg_rights") == 0;
}

bool starts_new_entry(const char *word) {
    return starts_with(word, "access") || starts_with(word, "grantor");
}

// ---- words -----------------------------------------------------------------------------
// The stream belongs to this parse alone, so it is read without stdio's per-call locking.

void set_last_word(gaa_policy_reader *r, const char *open, const char *text, size_t length,
                   const char *close) {
    size_t total = strlen(open) + length + strlen(close);
    char *word = static_cast<char *>(GAA_MALLOC(total + 1));
    char *out = word;
    out = static_cast<char *>(memcpy(out, open, strlen(open))) + strlen(open);
    out = static_cast<char *>(memcpy(out, text, length)) + length;
    memcpy(out, close, strlen(close) + 1);
    free(r->last_word);
    r->last_word = word;
}

// The stream ended: by its end, or by a read error that must not pass for one.
Read stream_ended(gaa_policy_reader *r) {
    if (ferror(r->file)) {
        r->read_failed = true;
        return Read::error;
    }
    return Read::end;
}

// Completes a quoted string whose leading quote has just been read. The text goes into
// current_word without its quotes; a missing closing quote or more than kGaaMaxWordLength
// characters fail. The closing quote of the first word is held back until the word ends, so a
// string of exactly the longest length still fits the buffer.
Read read_quoted_string(gaa_policy_reader *r) {
    size_t n = 0;
    bool pending_quote = false;
    bool too_long = false;
    auto append = [&](int c) {
        if (n == kGaaMaxWordLength) {
            too_long = true;
            return false;
        }
        current_word[n++] = static_cast<char>(c);
        return true;
    };

    int c;
    while ((c = getc_unlocked(r->file)) != EOF && !is_space(c)) {
        if (pending_quote && !append('\'')) break;
        pending_quote = c == '\'';
        if (!pending_quote && !append(c)) break;
    }
    set_last_word(r, "'", current_word, n, pending_quote && !too_long ? "'" : "");
    if (too_long) return Read::error;
    if (c == EOF && ferror(r->file)) return stream_ended(r);
    if (pending_quote) {  // 'text' in one word
        if (c != EOF) ungetc(c, r->file);
        current_word[n] = '\0';
        return Read::word;
    }
    if (c == EOF) return Read::error;  // no closing quote
    // The white space that ended the first word belongs to the string.
    if (!append(c)) return Read::error;
    while ((c = getc_unlocked(r->file)) != EOF && c != '\'') {
        if (!append(c)) return Read::error;
    }
    if (c == EOF) {
        stream_ended(r);
        return Read::error;
    }
    current_word[n] = '\0';
    return Read::word;
}

// Reads one word (or quoted string) into current_word and remembers it as the last word. At the end
// of the file the eof flag is set and the buffer is left as it was.
Read read_word(gaa_policy_reader *r) {
    int c;
    do {
        c = getc_unlocked(r->file);
    } while (c != EOF && is_space(c));
    if (c == EOF) {
        Read ended = stream_ended(r);
        if (ended == Read::end) r->eof = true;
        return ended;
    }
    if (c == '\'') return read_quoted_string(r);

    char text[kGaaMaxWordLength + 1];
    size_t n = 0;
    while (c != EOF && !is_space(c)) {
        if (n == kGaaMaxWordLength) {  // too long: an error, and the buffer stays whole
            set_last_word(r, "", text, n, "");
            return Read::error;
        }
        text[n++] = static_cast<char>(c);
        c = getc_unlocked(r->file);
    }
    set_last_word(r, "", text, n, "");
    if (c == EOF && ferror(r->file)) return stream_ended(r);
    if (c != EOF) ungetc(c, r->file);  // the line feed may end a comment
    memcpy(current_word, text, n);
    current_word[n] = '\0';
    return Read::word;
}

// A word where the grammar needs one: comments (words beginning with #, after quote removal)
// are skipped with the rest of their line.
Read next_word(gaa_policy_reader *r) {
    for (;;) {
        Read got = read_word(r);
        if (got != Read::word || current_word[0] != '#') return got;
        int c;
        while ((c = getc_unlocked(r->file)) != EOF && c != '\n') {
        }
        if (c == EOF && stream_ended(r) == Read::error) return Read::error;
    }
}

// ---- the policy being built ----------------------------------------------------------

struct PrincipalsDeleter {
    void operator()(gaa_principals *p) const {
        int32_t minor = 0;
        gaa_release_principals(&minor, &p);
    }
};
struct ConditionsDeleter {
    void operator()(gaa_conditions *c) const {
        int32_t minor = 0;
        gaa_release_conditions(&minor, &c);
    }
};
using PrincipalPtr = std::unique_ptr<gaa_principals, PrincipalsDeleter>;
using ConditionPtr = std::unique_ptr<gaa_conditions, ConditionsDeleter>;

class PolicyBuilder {
  public:
    PolicyBuilder() = default;
    PolicyBuilder(const PolicyBuilder &) = delete;  // owns the partial policy
    PolicyBuilder &operator=(const PolicyBuilder &) = delete;
    ~PolicyBuilder() {
        end_block();
        gaa_release_cond_bindings(&minor_, &bindings_);
        gaa_release_principals(&minor_, &policy_);
        drop_condition_holds();
    }

    // Puts a principal into the policy unless an equal one is there already.
    void add_principal(PrincipalPtr principal) {
        gaa_principals *p = principal.release();
        if (gaa_find_or_append(&policy_, p) != p) {
            gaa_release_principals(&minor_, &p);
        } else if (entry_added_ == nullptr) {
            entry_added_ = p;
        }
    }
    void begin_entry() { entry_added_ = nullptr; }

    void add_right(gaa_rights *right) {
        if (block_ == nullptr) {
            block_ = right;
            block_->reference_count = 1;  // the builder's own hold
        } else {
            block_tail_->next = right;
        }
        block_tail_ = right;
    }

    // A later block replaces the earlier one for the entry's principals. The principals the
    // entry added are the tail of the policy list, from entry_added_ on.
    void attach_block() {
        for (gaa_principals *p = entry_added_; p != nullptr; p = p->next) {
            gaa_release_rights(&minor_, &p->rights);
            p->rights = block_;
            block_->reference_count++;
        }
    }

    void add_condition(ConditionPtr condition) {
        gaa_cond_bindings *binding = nullptr;
        gaa_allocate_cond_bindings(&binding);
        gaa_conditions *c = condition.release();
        gaa_conditions *found = gaa_find_or_append(&conditions_, c);
        if (found == c) {
            c->reference_count = 1;  // the builder's hold for the file's condition list
        } else {
            gaa_release_conditions(&minor_, &c);
        }
        binding->condition = found;
        found->reference_count++;
        if (bindings_ == nullptr) {
            bindings_ = binding;
        } else {
            bindings_tail_->next = binding;
        }
        bindings_tail_ = binding;
    }

    void attach_bindings() {
        for (gaa_rights *r = block_; r != nullptr; r = r->next) {
            r->cond_bindings = bindings_;
            bindings_->reference_count++;
        }
        bindings_ = nullptr;
    }

    void end_block() { gaa_release_rights(&minor_, &block_); }

    gaa_principals *finish() {
        drop_condition_holds();
        gaa_principals *policy = policy_;
        policy_ = nullptr;
        return policy;
    }

  private:
    void drop_condition_holds() {
        gaa_conditions *c = conditions_;
        conditions_ = nullptr;
        while (c != nullptr) {
            gaa_conditions *next = c->next;
            c->next = nullptr;
            gaa_release_conditions(&minor_, &c);
            c = next;
        }
    }

    int32_t minor_ = 0;
    gaa_principals *policy_ = nullptr;
    gaa_principals *entry_added_ = nullptr;
    gaa_rights *block_ = nullptr;
    gaa_rights *block_tail_ = nullptr;
    gaa_cond_bindings *bindings_ = nullptr;
    gaa_cond_bindings *bindings_tail_ = nullptr;
    gaa_conditions *conditions_ = nullptr;
};

// ---- stages ----------------------------------------------------------------------------

int fail(gaa_policy_reader *r, int32_t stage) {
    r->error_code = stage;
    r->error_text = gaa_strcopy(stage_text(stage), r->error_text);
    return 4;
}

// Reads an authority or a value into *field; the end of the file is an error here.
bool read_field(gaa_policy_reader *r, char **field) {
    if (next_word(r) != Read::word) return false;
    *field = gaa_strcopy(current_word, *field);
    return true;
}

// Ends on the look-ahead word that the next part starts from.
int parse_principals(gaa_policy_reader *r, PolicyBuilder &b, bool first_entry) {
    if (first_entry && next_word(r) != Read::word) return fail(r, kPrincipalStage);
    b.begin_entry();
    for (;;) {
        if (!is_principal_word(current_word)) return fail(r, kPrincipalStage);
        gaa_principals *raw = nullptr;
        gaa_allocate_principals(&raw);
        PrincipalPtr p(raw);
        p->type = gaa_strcopy(current_word, nullptr);
        if (strcmp(current_word, "access_id_ANYBODY") == 0) {
            p->authority = gaa_strcopy(" ", nullptr);
            p->value = gaa_strcopy(" ", nullptr);
        } else if (!read_field(r, &p->authority) || !read_field(r, &p->value)) {
            return fail(r, kPrincipalStage);
        }
        b.add_principal(std::move(p));
        // The end of the file here leaves the entry without rights.
        if (next_word(r) != Read::word) return fail(r, kPrincipalStage);
        if (is_right_word(current_word)) return 0;
    }
}

int parse_rights(gaa_policy_reader *r, PolicyBuilder &b, Next *next) {
    for (;;) {
        if (!is_right_word(current_word)) return fail(r, kRightStage);
        gaa_rights *right = nullptr;
        gaa_allocate_rights(&right);
        b.add_right(right);  // held by the builder from here on
        right->type = gaa_strcopy(current_word, nullptr);
        if (!read_field(r, &right->authority) || !read_field(r, &right->value)) {
            return fail(r, kRightStage);
        }
        Read got = next_word(r);
        if (got == Read::error) return fail(r, kRightStage);
        if (got == Read::end) {
            *next = Next::end;
            return 0;
        }
        if (starts_with(current_word, "cond_")) {
            *next = Next::conditions;
            return 0;
        }
        if (starts_new_entry(current_word)) {
            *next = Next::entry;
            return 0;
        }
    }
}

int parse_conditions(gaa_policy_reader *r, PolicyBuilder &b, Next *next) {
    for (;;) {
        if (!starts_with(current_word, "cond_")) return fail(r, kConditionStage);
        gaa_conditions *raw = nullptr;
        gaa_allocate_conditions(&raw);
        ConditionPtr c(raw);
        c->type = gaa_strcopy(current_word, nullptr);
        if (!read_field(r, &c->authority) || !read_field(r, &c->value)) {
            return fail(r, kConditionStage);
        }
        b.add_condition(std::move(c));
        Read got = next_word(r);
        if (got == Read::error) return fail(r, kConditionStage);
        if (got == Read::end) {
            *next = Next::end;
            break;
        }
        if (starts_new_entry(current_word)) {
            *next = Next::entry;
            break;
        }
        if (starts_with(current_word, "pos") || starts_with(current_word, "neg")) {
            *next = Next::rights;
            break;
        }
    }
    b.attach_bindings();
    return 0;
}

int parse_entries(gaa_policy_reader *r, PolicyBuilder &b) {
    bool new_entry = true;
    bool first_entry = true;
    for (;;) {
        if (new_entry) {
            if (parse_principals(r, b, first_entry) != 0) return 4;
            first_entry = false;
        }
        Next next = Next::end;
        if (parse_rights(r, b, &next) != 0) return 4;
        b.attach_block();
        if (next == Next::conditions && parse_conditions(r, b, &next) != 0) return 4;
        b.end_block();
        if (next == Next::end) return 0;
        new_entry = next == Next::entry;
    }
}

}  // namespace

int parse_policy(gaa_policy_reader *reader, gaa_principals **policy) {
    reader->eof = false;
    int rc;
    {
        PolicyBuilder builder;
        rc = parse_entries(reader, builder);
        if (rc == 0) *policy = builder.finish();
    }
    fclose(reader->file);
    reader->file = nullptr;
    return rc;
}

}  // namespace reference_parser
