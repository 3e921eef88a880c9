// The signing-policy file parser: words and quoted strings in, a gaa_principals list out.
//
// Ownership while a file is parsed: PolicyBuilder holds everything built so far, and its
// destructor releases each record exactly once when a stage fails. It keeps one reference of
// its own on the rights block being read (so a block whose principals were all repeats is still
// freed) and one on every condition of the file's condition list (so that list, linked through
// next while parsing, never holds a freed record). Both are dropped when the block, or the
// parse, ends.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "gaa_internal.h"
#include "policy_arena.h"
#include "record_index.h"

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

struct SpaceTable {
    bool space[256] = {};
    constexpr SpaceTable() {
        for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) space[c] = true;
    }
};
constexpr SpaceTable kSpaces;

bool is_space(char c) {
    return kSpaces.space[static_cast<unsigned char>(c)];
}

// The first white-space byte in [p, end), or end. Eight bytes at a time: every white-space byte
// is below 0x21, and the lowest byte that the test flags is the first one below it (the
// borrow only spreads upwards); other control bytes are skipped one by one, and a zero byte
// among them is reported in *zero_seen (the word then ends there as a string).
[[gnu::always_inline]] inline const char *find_space(const char *p, const char *end,
                                                     bool *zero_seen) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the lowest byte comes first");
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = 0x8080808080808080u;
    while (end - p >= 8) {
        uint64_t x;
        memcpy(&x, p, sizeof x);
        uint64_t below = (x - kOnes * 0x21) & ~x & kHighs;
        if (below == 0) {
            p += 8;
            continue;
        }
        p += __builtin_ctzll(below) >> 3;
        if (is_space(*p)) return p;
        if (*p == '\0') *zero_seen = true;
        ++p;
    }
    while (p != end && !is_space(*p)) {
        if (*p == '\0') *zero_seen = true;
        ++p;
    }
    return p;
}

// The current word, whose length the reader knows.
std::string_view current(const gaa_policy_reader *r) {
    return {r->record_text[r->word_slot], r->record_lengths[r->word_slot]};
}

bool is_principal_word(const gaa_policy_reader *r) {
    std::string_view w = current(r);
    if (!w.starts_with("access_id_")) return false;
    for (const char *p : kPrincipalWords) {
        if (w == p) return true;
    }
    return false;
}

bool is_right_word(const gaa_policy_reader *r) {
    std::string_view w = current(r);
    return w == "pos_rights" || w == "neg_rights";
}

bool starts_new_entry(const gaa_policy_reader *r) {
    std::string_view w = current(r);
    return w.starts_with("access") || w.starts_with("grantor");
}

// ---- words -----------------------------------------------------------------------------
// The file is read through a window in the reader; words are cut from it in place.

// Enough for the longest quoted string with the word it starts in, and then some.
constexpr size_t kLookahead = 2 * kGaaMaxWordLength + 16;
static_assert(gaa_policy_reader::kWindowSize >= 2 * kLookahead, "window too small");

// The last word lies whole in the window; it is copied out only when the window slides on or
// the parse ends, not for every word.
void note_last_word(gaa_policy_reader *r, const char *begin, size_t length) {
    r->last_word_at = static_cast<size_t>(begin - r->window);
    r->last_word_length = length;
    r->last_word_seen = true;
    r->last_word_kept = false;
}

void keep_last_word(gaa_policy_reader *r) {
    if (!r->last_word_seen || r->last_word_kept) return;
    memcpy(r->last_word_text, r->window + r->last_word_at, r->last_word_length);
    r->last_word_kept = true;
}

// The words of the record being read lie in the window too; before it slides on they are
// copied out.
void keep_record_words(gaa_policy_reader *r) {
    const char *window_end = r->window + gaa_policy_reader::kWindowSize;
    for (int k = 0; k < 3; ++k) {
        const char *text = r->record_text[k];
        if (text < r->window || text >= window_end) continue;
        memcpy(r->record_words[k], text, r->record_lengths[k]);
        r->record_text[k] = r->record_words[k];
    }
}

// Moves the unread bytes to the front and fills the window up. A read error must not pass
// for the end of a shorter policy: it is recorded, and the parse fails on it.
void refill(gaa_policy_reader *r) {
    keep_last_word(r);
    keep_record_words(r);
    size_t left = r->text_size - r->text_pos;
    memmove(r->window, r->window + r->text_pos, left);
    r->text_size = left;
    r->text_pos = 0;
    int fd = r->file != nullptr ? fileno(r->file) : r->fd;  // none for a stream in memory
    while (!r->stream_done && r->text_size < gaa_policy_reader::kWindowSize) {
        char *to = r->window + r->text_size;
        size_t room = gaa_policy_reader::kWindowSize - r->text_size;
        ssize_t got;
        if (fd >= 0) {
            got = read(fd, to, room);
            if (got < 0 && errno == EINTR) continue;
        } else {
            got = static_cast<ssize_t>(fread(to, 1, room, r->file));
            if (got == 0 && ferror(r->file)) got = -1;
        }
        if (got <= 0) {
            r->read_failed = got < 0;
            r->stream_done = true;
        } else {
            r->text_size += static_cast<size_t>(got);
        }
    }
}

// Makes sure that at least `count` bytes are in the window, unless the stream ends first.
void ensure(gaa_policy_reader *r, size_t count) {
    if (r->text_size - r->text_pos < count && !r->stream_done) refill(r);
}

// The length of a word as a string: a zero byte in it ends it there.
size_t string_length(const char *text, size_t n, bool zero_seen) {
    if (!zero_seen) return n;
    const void *zero = memchr(text, '\0', n);
    return zero == nullptr ? n : static_cast<size_t>(static_cast<const char *>(zero) - text);
}

// Completes a quoted string whose leading quote has just been read: the text between the
// quotes, which lies whole in the window. A missing closing quote or more than
// kGaaMaxWordLength characters fail. Only a quote that ends the first word closes the string
// there; one inside it is text. The window holds kLookahead bytes here, more than the longest
// string that can be accepted.
Read read_quoted_string(gaa_policy_reader *r, const char **word, size_t *length) {
    const char *text = r->window;
    const size_t size = r->text_size;
    const char *first = text + r->text_pos;  // the first word, after its opening quote
    bool zero_seen = false;
    const char *end = find_space(first, text + size, &zero_seen);
    size_t w = static_cast<size_t>(end - first);
    bool closed = w > 0 && first[w - 1] == '\'';  // 'text' in one word
    size_t n = closed ? w - 1 : w;                // a quote inside the word is kept
    // The last word is the first one with its quotes: they lie around it in the window.
    if (n > kGaaMaxWordLength) {
        note_last_word(r, first - 1, kGaaMaxWordLength + 1);
        return Read::error;
    }
    note_last_word(r, first - 1, closed ? n + 2 : n + 1);
    size_t pos = r->text_pos + w;
    if (closed) {
        r->text_pos = pos;
        *word = first;
        *length = string_length(first, n, zero_seen);
        return Read::word;
    }
    if (pos == size) return Read::error;  // no closing quote
    // The white space that ended the first word belongs to the string; the rest runs to the
    // next quote.
    if (n == kGaaMaxWordLength) return Read::error;
    ++n;
    ++pos;
    const char *from = text + pos;
    const char *quote = static_cast<const char *>(memchr(from, '\'', size - pos));
    if (quote == nullptr) return Read::error;  // none before the end, or too far to fit
    size_t rest = static_cast<size_t>(quote - from);
    if (rest > kGaaMaxWordLength - n) return Read::error;
    r->text_pos = pos + rest + 1;  // past the closing quote
    *word = first;
    *length = string_length(first, n + rest, true);
    return Read::word;
}

// Reads one word (or quoted string), which lies whole in the window, and remembers it as the
// last word. At the end of the file the eof flag is set.
Read read_word(gaa_policy_reader *r, const char **word, size_t *length) {
    for (;;) {
        size_t pos = r->text_pos;
        const size_t size = r->text_size;
        while (pos < size && is_space(r->window[pos])) ++pos;
        r->text_pos = pos;
        if (pos < size) break;
        if (r->stream_done) {
            if (r->read_failed) return Read::error;
            r->eof = true;
            return Read::end;
        }
        refill(r);
    }
    ensure(r, kLookahead);
    if (r->window[r->text_pos] == '\'') {
        ++r->text_pos;
        return read_quoted_string(r, word, length);
    }

    const char *start = r->window + r->text_pos;
    const char *end = r->window + r->text_size;
    bool zero_seen = false;
    const char *p = find_space(start, end, &zero_seen);
    size_t n = static_cast<size_t>(p - start);
    if (n > kGaaMaxWordLength) {  // too long: an error
        note_last_word(r, start, kGaaMaxWordLength);
        return Read::error;
    }
    note_last_word(r, start, n);
    // The white space after the word stays unread: a line feed may end a comment.
    r->text_pos += n;
    *word = start;
    *length = string_length(start, n, zero_seen);
    return Read::word;
}

// A word where the grammar needs one, as the slot of the record's words (the type, or a
// look-ahead, in slot 0) and as the current word: comments (words beginning with #, after quote
// removal) are skipped with the rest of their line.
Read next_word(gaa_policy_reader *r, int slot = 0) {
    for (;;) {
        const char *word = nullptr;
        size_t length = 0;
        Read got = read_word(r, &word, &length);
        if (got != Read::word) return got;
        if (length == 0 || word[0] != '#') {
            r->record_text[slot] = word;
            r->record_lengths[slot] = length;
            r->word_slot = slot;
            return got;
        }
        for (;;) {
            const char *from = r->window + r->text_pos;
            const void *line_end = memchr(from, '\n', r->text_size - r->text_pos);
            if (line_end != nullptr) {
                r->text_pos =
                    static_cast<size_t>(static_cast<const char *>(line_end) - r->window) + 1;
                break;
            }
            r->text_pos = r->text_size;
            if (r->stream_done) break;
            refill(r);
        }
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
    // file_size (0 when unknown) tells the indexes about how many records to expect: a
    // principal takes some hundreds of bytes of a published policy, a condition about half.
    explicit PolicyBuilder(size_t file_size) : arena_(gaa_arena_open()) {
        principal_index_.reserve(file_size / 256);
        condition_index_.reserve(file_size / 128);
    }
    PolicyBuilder(const PolicyBuilder &) = delete;  // owns the partial policy
    PolicyBuilder &operator=(const PolicyBuilder &) = delete;
    ~PolicyBuilder() {
        end_block();
        gaa_release_cond_bindings(&minor_, &bindings_);
        gaa_release_principals(&minor_, &policy_);
        drop_condition_holds();
        gaa_arena_close(arena_);  // the policy's records keep it alive
    }

    // A record of the policy with copies of its three words.
    template <typename T>
    T *record(const char *const words[3], const size_t lengths[3]) {
        char *copies[3];
        T *r = static_cast<T *>(gaa_arena_record(arena_, sizeof(T), words, lengths, copies));
        r->type = copies[0];
        r->authority = copies[1];
        r->value = copies[2];
        return r;
    }
    // The record of the words that the reader holds.
    template <typename T>
    T *record(const gaa_policy_reader *r) {
        return record<T>(r->record_text, r->record_lengths);
    }

    // Puts a principal into the policy unless an equal one is there already.
    void add_principal(PrincipalPtr principal) {
        gaa_principals *p = principal.release();
        if (principal_index_.find_or_insert(p) != p) {
            gaa_release_principals(&minor_, &p);
            return;
        }
        append(&policy_, &policy_tail_, p);
        if (entry_added_ == nullptr) entry_added_ = p;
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
        auto *binding =
            static_cast<gaa_cond_bindings *>(gaa_arena_record(arena_, sizeof(gaa_cond_bindings)));
        gaa_conditions *c = condition.release();
        gaa_conditions *found = condition_index_.find_or_insert(c);
        if (found == c) {
            append(&conditions_, &conditions_tail_, c);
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
    template <typename T>
    static void append(T **head, T **tail, T *record) {
        if (*head == nullptr) {
            *head = record;
        } else {
            (*tail)->next = record;
        }
        *tail = record;
    }

    void drop_condition_holds() {
        condition_index_.release();
        gaa_conditions *c = conditions_;
        conditions_ = nullptr;
        conditions_tail_ = nullptr;
        while (c != nullptr) {
            gaa_conditions *next = c->next;
            c->next = nullptr;
            gaa_release_conditions(&minor_, &c);
            c = next;
        }
    }

    gaa_arena *arena_;
    int32_t minor_ = 0;
    // Each list has an index beside it: looking a record up must not walk the list, or a long
    // policy takes time in the square of its length.
    gaa_principals *policy_ = nullptr;
    gaa_principals *policy_tail_ = nullptr;
    RecordIndex<gaa_principals> principal_index_;
    gaa_principals *entry_added_ = nullptr;
    gaa_rights *block_ = nullptr;
    gaa_rights *block_tail_ = nullptr;
    gaa_cond_bindings *bindings_ = nullptr;
    gaa_cond_bindings *bindings_tail_ = nullptr;
    gaa_conditions *conditions_ = nullptr;
    gaa_conditions *conditions_tail_ = nullptr;
    RecordIndex<gaa_conditions> condition_index_;
};

// ---- stages ----------------------------------------------------------------------------

int fail(gaa_policy_reader *r, int32_t stage) {
    r->error_code = stage;
    r->error_text = gaa_strcopy(stage_text(stage), r->error_text);
    return 4;
}

// The current word is the type of the record being read (in slot 0); reads its authority and
// value behind it. The end of the file is an error here.
bool read_triple(gaa_policy_reader *r) {
    return next_word(r, 1) == Read::word && next_word(r, 2) == Read::word;
}

// Ends on the look-ahead word that the next part starts from.
int parse_principals(gaa_policy_reader *r, PolicyBuilder &b, bool first_entry) {
    if (first_entry && next_word(r) != Read::word) return fail(r, kPrincipalStage);
    b.begin_entry();
    for (;;) {
        if (!is_principal_word(r)) return fail(r, kPrincipalStage);
        PrincipalPtr p;
        if (current(r) == "access_id_ANYBODY") {
            const char *const words[3] = {r->record_text[0], " ", " "};
            const size_t lengths[3] = {r->record_lengths[0], 1, 1};
            p.reset(b.record<gaa_principals>(words, lengths));
        } else if (read_triple(r)) {
            p.reset(b.record<gaa_principals>(r));
        } else {
            return fail(r, kPrincipalStage);
        }
        b.add_principal(std::move(p));
        // The end of the file here leaves the entry without rights.
        if (next_word(r) != Read::word) return fail(r, kPrincipalStage);
        if (is_right_word(r)) return 0;
    }
}

int parse_rights(gaa_policy_reader *r, PolicyBuilder &b, Next *next) {
    for (;;) {
        if (!is_right_word(r)) return fail(r, kRightStage);
        if (!read_triple(r)) return fail(r, kRightStage);
        // held by the builder from here on
        b.add_right(b.record<gaa_rights>(r));
        Read got = next_word(r);
        if (got == Read::error) return fail(r, kRightStage);
        if (got == Read::end) {
            *next = Next::end;
            return 0;
        }
        if (current(r).starts_with("cond_")) {
            *next = Next::conditions;
            return 0;
        }
        if (starts_new_entry(r)) {
            *next = Next::entry;
            return 0;
        }
    }
}

int parse_conditions(gaa_policy_reader *r, PolicyBuilder &b, Next *next) {
    for (;;) {
        if (!current(r).starts_with("cond_")) return fail(r, kConditionStage);
        if (!read_triple(r)) return fail(r, kConditionStage);
        b.add_condition(ConditionPtr(b.record<gaa_conditions>(r)));
        Read got = next_word(r);
        if (got == Read::error) return fail(r, kConditionStage);
        if (got == Read::end) {
            *next = Next::end;
            break;
        }
        if (starts_new_entry(r)) {
            *next = Next::entry;
            break;
        }
        if (current(r).starts_with("pos") || current(r).starts_with("neg")) {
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

gaa_policy_reader::gaa_policy_reader(FILE *f)
    : file(f),
      last_word(gaa_strcopy("not defined", nullptr)),
      error_text(gaa_strcopy("not defined", nullptr)) {}

gaa_policy_reader::gaa_policy_reader(int descriptor) : gaa_policy_reader(nullptr) {
    fd = descriptor;
}

gaa_policy_reader::~gaa_policy_reader() {
    close_input();
    free(last_word);
    free(error_text);
}

void gaa_policy_reader::close_input() {
    if (file != nullptr) fclose(file);
    if (fd >= 0) close(fd);
    file = nullptr;
    fd = -1;
}

int gaa_tolvex_parse_policy(gaa_policy_reader *reader, gaa_principals **policy) {
    reader->eof = false;
    int rc;
    {
        PolicyBuilder builder(reader->size_hint);
        rc = parse_entries(reader, builder);
        // A read error must not pass for the end of a shorter policy.
        if (rc == 0 && reader->read_failed) rc = 4;
        if (rc == 0) *policy = builder.finish();
    }
    if (reader->last_word_seen) {
        keep_last_word(reader);
        reader->last_word_text[reader->last_word_length] = '\0';
        reader->last_word = gaa_strcopy(reader->last_word_text, reader->last_word);
    }
    reader->text_size = reader->text_pos = 0;
    reader->stream_done = false;
    reader->close_input();
    return rc;
}
