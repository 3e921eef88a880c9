// Subject patterns and condition evaluation: condition values to anchored expressions, subjects
// against patterns, and binding lists to YES / NO / MAYBE with their status bits.
#include <gtest/gtest.h>
#include <locale.h>
#include <regex.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gaa.h"
#include "gaa_internal.h"

namespace {

// Stands for a null list. No expected pattern in the tables starts with "<", so it cannot be
// mistaken for a parsed result.
const std::vector<std::string> kFails = {"<fails>"};

// Turns the null-terminated C list into a vector that a table row can be compared with. The
// strings are copied before the list is freed, and a null list becomes kFails, so a failed parse
// stays distinct from a list holding one empty pattern.
std::vector<std::string> patterns_of(const char *value) {
    char **list = gaa_tolvex_parse_conditions(value);
    if (list == nullptr) return kFails;
    std::vector<std::string> out;
    for (char **p = list; *p; ++p) out.emplace_back(*p);
    gaa_free_pattern_list(list);
    return out;
}

// Each row parses one condition value and compares the whole list, order included. Outside the
// failing rows, a segment becomes "^...$" with * as ".*", ? as "." and the specials . $ ^ and
// backslash escaped: "?*" gives "..*", and a doubled backslash stands for one literal backslash,
// written again as two in the expression. Brackets are copied as they are, so ranges such as [0-9]
// keep their meaning.
TEST(SubjectPatterns, ConditionValuesBecomeAnchoredExpressions) {
    struct Case {
        const char *label;
        const char *value;
        std::vector<std::string> patterns;
    };
    static const Case cases[] = {
        {"two quoted segments",
         R"("/C=XX/O=Example Org/*" "/C=xx/O=Example Org/*")",
         {"^/C=XX/O=Example Org/.*$", "^/C=xx/O=Example Org/.*$"}},
        {"an unquoted value is one segment, spaces included",
         "/C=XX/O=Example Org/CN=Jane Roe",
         {"^/C=XX/O=Example Org/CN=Jane Roe$"}},
        {"white space after the last quote adds an empty pattern",
         "\"/C=XX/*\"  ",
         {"^/C=XX/.*$", "^$"}},
        {"an empty quoted pair at the end adds an empty pattern", R"("a" "")", {"^a$", "^$"}},
        {"an empty value", "", {"^$"}},
        {"adjacent segments", R"("a""b")", {"^a$", "^b$"}},
        {"an empty pair between segments is skipped", R"("a" "" "b")", {"^a$", "^b$"}},
        {"tabs between segments", "\"a\"\t\t\"b\"", {"^a$", "^b$"}},
        {"wildcards and literal specials",
         R"("Example.Org ?*$^\\")",
         {R"(^Example\.Org ..*\$\^\\$)"}},
        {"bracket expressions pass through", R"("/CN=host[0-9]")", {"^/CN=host[0-9]$"}},
        {"hex escapes, both cases", R"("/CN=\x41\x6a\x4B")", {"^/CN=AjK$"}},
        {"an escaped star is still a wildcard", R"("/CN=a\*")", {"^/CN=a.*$"}},
        {"a trailing backslash is dropped", "\"a\\", {"^a$"}},
        {"an escaped line feed is kept", "\"a\" \\\n\"b\"", {"^a$", "^\n$", "^b$"}},
        {"a bad hex digit fails", R"("a\xZ1")", kFails},
        {"a hex escape cut short fails", R"("a\x4")", kFails},
        {"a NUL byte fails rather than cutting the anchor off", R"("/O=Example\x00")", kFails},
        {"a raw line feed inside a segment fails", "\"a\nb\"", kFails},
        {"a raw line feed between segments fails", "\"a\"\n\"b\"", kFails},
    };
    for (const Case &c : cases) {
        // The comparison below does not stop the loop, so the label is what tells failing rows
        // apart.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(patterns_of(c.value), c.patterns);
    }
}

TEST(SubjectPatterns, SubjectsMatchTheWholePattern) {
    struct Case {
        const char *value;
        const char *subject;
        int match;
    };
    static const Case cases[] = {
        {R"("/C=XX/O=Example Org/*")", "/C=XX/O=Example Org/CN=Jane Roe", 1},
        {R"("/C=XX/O=Example Org/*")", "/C=XX/O=Example Org", 0},
        {R"("/C=XX/O=Example Org/*")", "/C=xx/O=Example Org/CN=Jane Roe", 0},
        {R"("/C=XX/O=Example Org/*" "/C=xx/O=Example Org/*")", "/C=xx/O=Example Org/CN=Jane Roe",
         1},
        {R"("/C=XX/O=Example.Org/*")", "/C=XX/O=Example.Org/CN=a", 1},
        {R"("/C=XX/O=Example.Org/*")", "/C=XX/O=ExampleXOrg/CN=a", 0},
        {R"("/CN=User ?")", "/CN=User 1", 1},
        {R"("/CN=User ?")", "/CN=User 12", 0},
        {R"("/CN=User ?")", "/CN=User ", 0},
        {R"("/C=XX/*/CN=Jane Roe")", "/C=XX/O=Example Org/OU=Unit 1/CN=Jane Roe", 1},
        {R"("/CN=host[0-9].example.org")", "/CN=host7.example.org", 1},
        {R"("/CN=host[0-9].example.org")", "/CN=hostx.example.org", 0},
        {R"("/CN=host[0-9].example.org")", "/CN=host7Xexample.org", 0},
        {R"("/CN=a$b^c\\d")", "/CN=a$b^c\\d", 1},
        {R"("Example")", "/C=XX/O=Example Org", 0},
        {R"("/O=Example Org")", "/C=XX/O=Example Org", 0},
        {R"("/CN=\x41\x42")", "/CN=AB", 1},
        {R"("[abc" "/CN=*")", "/CN=Jane", 1},
        {R"("[abc")", "[abc", 0},
        {"\"/C=XX/*\" ", "", 1},
        {R"("/C=XX/*")", "", 0},
        {R"("/CN=a*")", "/CN=a\nb", 1},  // newlines are not special
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.value) + " vs " + c.subject);
        char **list = gaa_tolvex_parse_conditions(c.value);
        // A null list would make the match below answer 0 and hide a parse failure in the rows
        // that expect 0, so the test stops here.
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(gaa_match_subject(c.subject, list), c.match);
        gaa_free_pattern_list(list);
    }
    // This pattern becomes "^.*$", which fits even an empty subject. The 0 for a null subject
    // therefore shows that null is no subject at all, rather than an empty one.
    char **list = gaa_tolvex_parse_conditions("\"*\"");
    EXPECT_EQ(gaa_match_subject(nullptr, list), 0);
    gaa_free_pattern_list(list);
    EXPECT_EQ(gaa_match_subject("/CN=a", nullptr), 0);
}

// What regcomp and regexec answer for one expression: 1, 0, or -1 when it does not compile.
int regexec_answer(const std::string &expression, const std::string &subject) {
    regex_t re;
    // Flags of 0 select POSIX basic syntax, where + and | are ordinary characters, and leave
    // REG_NEWLINE off, so "." also matches a line feed. The plain matcher has to agree with
    // exactly this mode.
    if (regcomp(&re, expression.c_str(), 0) != 0) return -1;
    int rc = regexec(&re, subject.c_str(), 0, nullptr, 0);
    // Reached only after a successful regcomp; an expression that did not compile has nothing to
    // free.
    regfree(&re);
    return rc == 0 ? 1 : 0;
}

// The plain matcher must answer as the regular-expression library does wherever it answers at
// all, and must answer for every pattern without a bracket expression.
void compare_plain_matcher_with_regexec(unsigned seed, const char *alphabet, int *answered,
                                        int *total) {
    // The seed is fixed by the caller, so a mismatch shows up again on the next run of the same
    // build.
    std::mt19937 rng(seed);
    std::string letters(alphabet);
    // Draws a text of 0 to max bytes. It captures the generator by reference, so each call goes on
    // with the sequence instead of repeating the last text.
    auto text = [&](size_t max) {
        std::string t;
        // Letters are picked byte by byte, so in the UTF-8 run a two-byte character can come out
        // split or reversed. Malformed input is compared that way too.
        for (size_t i = 0, n = rng() % (max + 1); i < n; ++i) t += letters[rng() % letters.size()];
        return t;
    };
    for (int i = 0; i < 4000; ++i) {
        // Condition values through the translation, and raw expressions of any form.
        std::vector<std::string> expressions;
        // None of the three alphabets holds a quote, so the random text cannot supply a closing
        // quote of its own.
        std::string value = "\"" + text(8) + "\"";
        // Values the parser rejects, for instance one with a raw line feed, give null and add
        // nothing. The raw expression below still makes the round useful.
        if (char **list = gaa_tolvex_parse_conditions(value.c_str())) {
            for (char **p = list; *p; ++p) expressions.emplace_back(*p);
            gaa_free_pattern_list(list);
        }
        // Raw text skips the escaping of the translation, so unescaped specials reach the matcher,
        // and about one expression in four lacks the closing "$".
        expressions.push_back("^" + text(8) + (rng() % 4 ? "$" : ""));
        for (const std::string &e : expressions) {
            for (int k = 0; k < 4; ++k) {
                // Subjects may be two bytes longer than the drawn pattern text, which leaves room
                // for wildcards to stretch and for leftovers that must fail the anchor.
                std::string subject = text(10);
                int plain = gaa_match_plain_expression(e.c_str(), subject.c_str());
                // Counts declined expressions as well, so that the caller can judge which share
                // was really compared.
                ++*total;
                bool bracket_free = e.find('[') == std::string::npos;
                if (plain < 0) {
                    EXPECT_FALSE(bracket_free && e.rfind("^", 0) == 0 && value.find(e) == 0) << e;
                    // A negative result means the plain matcher declined, so there is no answer to
                    // hold against the library's.
                    continue;
                }
                ++*answered;
                // A plain 0 or 1 for an expression that regcomp refuses fails here too, since
                // regexec_answer then gives -1. ASSERT needs a function returning void, which is
                // why the counts go back through pointers.
                ASSERT_EQ(plain, regexec_answer(e, subject))
                    << "expression " << e << " subject " << subject;
            }
        }
    }
}

// Runs the comparison under three pairs of locale and alphabet, because "." and brackets work on
// characters whose byte length depends on the locale. Each round must leave the process locale as
// it found it for the other tests.
TEST(SubjectPatterns, ThePlainMatcherAnswersAsRegexec) {
    const struct {
        const char *label;
        const char *locale;
        const char *alphabet;
    } cases[] = {
        {"C locale, pattern characters", "C", "ab/=*?.$^\\[]{}+|\n"},
        {"C locale, bytes above 127", "C", "a*?.\xc3\xa9\xff"},
        {"UTF-8 locale, characters of two bytes", "C.UTF-8", "ab/=*?.\xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The string setlocale returns may be overwritten by the next call, so it is copied before
        // the locale changes.
        std::string saved = setlocale(LC_ALL, nullptr);
        if (setlocale(LC_ALL, c.locale) == nullptr) {
            ADD_FAILURE() << "locale " << c.locale << " missing";
            // A failed setlocale leaves the locale unchanged, so nothing has to be restored before
            // going on.
            continue;
        }
        int answered = 0, total = 0;
        // The seed is 7 plus the alphabet's length in bytes: 17 bytes give 24, 7 give 14 and 9
        // give 16, so each row gets a sequence of its own.
        compare_plain_matcher_with_regexec(7 + static_cast<unsigned>(strlen(c.alphabet)),
                                           c.alphabet, &answered, &total);
        // Runs even after a failed ASSERT in the helper, because that returns from the helper
        // alone.
        setlocale(LC_ALL, saved.c_str());
        EXPECT_GT(answered, total / 10) << answered << " of " << total;  // not vacuous
    }
    // The translated forms of the patterns policies hold are all answered without regcomp.
    char **list = gaa_tolvex_parse_conditions(R"("/C=XX/O=Example Org/*" "/CN=User ?" "/O=a.b$")");
    ASSERT_NE(list, nullptr);
    // Only the sign matters here: 0 or 1 is an answer, a negative value would mean the matcher
    // declined the form.
    for (char **p = list; *p; ++p) EXPECT_GE(gaa_match_plain_expression(*p, "/CN=x"), 0) << *p;
    gaa_free_pattern_list(list);
}

// Forty patterns push the list past its starting size. Number 39 must still match, which shows
// that the last entry survives the growing, and number 40, which was not added, must not.
TEST(SubjectPatterns, ManyPatternsGrowTheList) {
    std::string value;
    for (int i = 0; i < 40; ++i) value += "\"/C=XX/O=Example Org " + std::to_string(i) + "/*\" ";
    // White space after the last quote would add an empty pattern, so the final separator goes.
    value.pop_back();
    char **list = gaa_tolvex_parse_conditions(value.c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(gaa_match_subject("/C=XX/O=Example Org 39/CN=Jane Roe", list), 1);
    EXPECT_EQ(gaa_match_subject("/C=XX/O=Example Org 40/CN=Jane Roe", list), 0);
    gaa_free_pattern_list(list);
}

// ---- evaluation ------------------------------------------------------------------------

struct Cond {
    // A null type marks a binding without a condition; see kMissing. The three pointers are
    // borrowed and must stay valid until Bindings has copied the strings.
    const char *type;
    const char *authority;
    const char *value;
};

// A binding that holds no condition (a caller's list may have one).
const Cond kMissing = {nullptr, nullptr, nullptr};

// A binding list built as the parser builds one, released in the destructor.
class Bindings {
  public:
    // Appends one binding for each entry, keeping the order. tail points at the link to be filled
    // next, first head_ itself and then the next field of the newest binding, so the first entry
    // needs no special case. An empty vector leaves head_ null, which is the empty list that
    // evaluates to yes.
    explicit Bindings(const std::vector<Cond> &conds) {
        gaa_cond_bindings **tail = &head_;
        for (const Cond &c : conds) {
            if (c.type == nullptr) {
                gaa_allocate_cond_bindings(tail);
                tail = &(*tail)->next;
                continue;
            }
            gaa_conditions *record = nullptr;
            gaa_allocate_conditions(&record);
            record->type = gaa_strcopy(c.type, nullptr);
            record->authority = gaa_strcopy(c.authority, nullptr);
            record->value = gaa_strcopy(c.value, nullptr);
            // Kept for reading the status later. The bindings hold the record, so this pointer is
            // good only while the object lives.
            conditions_.push_back(record);
            gaa_allocate_cond_bindings(tail);
            (*tail)->condition = record;
            // Counts the one binding that refers to the record. A test that binds the record a
            // second time must raise the count itself.
            record->reference_count = 1;
            tail = &(*tail)->next;
        }
        // Only the head carries the count of the list's owner; the later bindings are reached
        // through it.
        if (head_ != nullptr) head_->reference_count = 1;
    }
    ~Bindings() {
        int32_t minor = 0;
        gaa_release_cond_bindings(&minor, &head_);
    }
    Bindings(const Bindings &) = delete;  // releases once
    Bindings &operator=(const Bindings &) = delete;

    // The list stays owned by this object; callers must not release it.
    gaa_cond_bindings *head() const { return head_; }
    // Gives the status bits in list order. A binding without a condition has no record and so no
    // entry, which is why {kSubjects, kMissing} expects a single value.
    std::vector<uint32_t> statuses() const {
        std::vector<uint32_t> s;
        for (gaa_conditions *c : conditions_) s.push_back(c->status);
        return s;
    }

  private:
    gaa_cond_bindings *head_ = nullptr;
    std::vector<gaa_conditions *> conditions_;
};

const Cond kSubjects = {"cond_subjects", "tolvex", R"("/C=XX/O=Example Org/*")"};
const Cond kBanned = {"cond_banned_subjects", "tolvex", R"("/C=XX/O=Example Org/CN=Banned*")"};
const Cond kOtherLab = {"cond_subjects", "tolvex", R"("/C=YY/O=Other Lab/*")"};
const Cond kUnknownType = {"cond_local_hours", "tolvex", "9-17"};
// Differs from kSubjects only in the capital T, which shows that the authority is compared with
// case.
const Cond kOtherAuthority = {"cond_subjects", "Tolvex", R"("/C=XX/O=Example Org/*")"};
// The first segment alone would admit Jane. The bad escape in the second spoils the whole value,
// so the expected answer is no.
const Cond kBadEscape = {"cond_subjects", "tolvex", R"("/C=XX/O=Example Org/*" "\xQQ")"};
const Cond kBannedBadEscape = {"cond_banned_subjects", "tolvex", R"("\x4")"};
const Cond kLineFeed = {"cond_subjects", "tolvex", "\"/C=XX/O=Example Org/*\"\n\"/C=xx/*\""};

// Fits kSubjects but not kBanned, whereas kBannedUser fits both.
const char kJane[] = "/C=XX/O=Example Org/CN=Jane Roe";
const char kBannedUser[] = "/C=XX/O=Example Org/CN=Banned User";

struct EvalCase {
    const char *label;
    std::vector<Cond> conditions;
    const char *subject;  // null: no options buffer
    int32_t answer;
    // One value for each condition record: 0x11 after yes, 0x01 after no, and 0 after maybe.
    std::vector<uint32_t> statuses;
};

// Pins down how single answers combine: one no decides the list, otherwise one maybe does, and yes
// is left when neither occurs, as for the empty list. Evaluation does not stop at the first no, so
// the conditions after it get their status bits too. Without a subject no pattern matches, so an
// allowed list says no and a banned list says yes.
TEST(ConditionEvaluation, BindingListsGiveYesNoOrMaybe) {
    static const EvalCase cases[] = {
        {"empty list", {}, kJane, GAA_YES, {}},
        {"subject matches", {kSubjects}, kJane, GAA_YES, {0x11}},
        {"subject matches none", {kOtherLab}, kJane, GAA_NO, {0x01}},
        {"banned subject", {kSubjects, kBanned}, kBannedUser, GAA_NO, {0x11, 0x01}},
        {"not banned", {kBanned}, kJane, GAA_YES, {0x11}},
        {"unknown type", {kUnknownType}, kJane, GAA_MAYBE, {0}},
        {"authority other than tolvex", {kOtherAuthority}, kJane, GAA_MAYBE, {0}},
        {"maybe beside yes", {kSubjects, kUnknownType}, kJane, GAA_MAYBE, {0x11, 0}},
        {"no beats maybe", {kUnknownType, kOtherLab}, kJane, GAA_NO, {0, 0x01}},
        {"a binding without a condition", {kMissing}, kJane, GAA_MAYBE, {}},
        {"a binding without a condition beside yes",
         {kSubjects, kMissing},
         kJane,
         GAA_MAYBE,
         {0x11}},
        {"no beats a binding without a condition", {kMissing, kOtherLab}, kJane, GAA_NO, {0x01}},
        {"all are evaluated after a no",
         {kOtherLab, kSubjects, kBanned},
         kJane,
         GAA_NO,
         {0x01, 0x11, 0x11}},
        {"an unescapable segment answers no", {kBadEscape}, kJane, GAA_NO, {0x01}},
        {"also for banned subjects", {kBannedBadEscape}, kJane, GAA_NO, {0x01}},
        {"a raw line feed between segments answers no", {kLineFeed}, kJane, GAA_NO, {0x01}},
        {"no subject matches no pattern", {kSubjects, kBanned}, nullptr, GAA_NO, {0x01, 0x11}},
    };
    for (const EvalCase &c : cases) {
        SCOPED_TRACE(c.label);
        Bindings bindings(c.conditions);
        // The length is 0 in every row, yet matches are expected, so the answer rests on the
        // terminated string in value. The cast is needed because the field is not const.
        gaa_buffer options = {0, const_cast<char *>(c.subject)};
        gaa_buffer *opts = c.subject ? &options : nullptr;
        EXPECT_EQ(gaa_evaluate_conditions(nullptr, bindings.head(), opts), c.answer);
        EXPECT_EQ(bindings.statuses(), c.statuses);
    }
    // A buffer without a value is no subject either.
    Bindings bindings({kBanned});
    // With no subject the banned pattern matches nothing, so the answer is yes, just as with a
    // null options pointer.
    gaa_buffer empty = {0, nullptr};
    EXPECT_EQ(gaa_evaluate_conditions(nullptr, bindings.head(), &empty), GAA_YES);
}

// A pattern the regular-expression library cannot compile must never let a subject through:
// in a banned list it bans everyone, in an allowed list it allows nobody (other patterns of the
// list still count).
TEST(ConditionEvaluation, PatternsThatDoNotCompileFailClosed) {
    // The bracket opened before "evil" is never closed, so regcomp rejects the translated
    // expression.
    const Cond broken_banned = {"cond_banned_subjects", "tolvex", R"("/CN=[evil*")"};
    const Cond broken_among_banned = {"cond_banned_subjects", "tolvex",
                                      R"("/C=XX/O=Example Org/CN=Banned*" "/CN=[evil*")"};
    const Cond broken_allowed = {"cond_subjects", "tolvex", R"("/CN=[evil*")"};
    const Cond broken_among_allowed = {"cond_subjects", "tolvex",
                                       R"("/CN=[evil*" "/C=XX/O=Example Org/*")"};
    const char evil[] = "/CN=[evil one";
    // In the mixed banned list Jane does not fit "Banned*", but the broken second pattern counts
    // as a hit, which gives no and 0x01. In the mixed allowed list the broken first pattern counts
    // as a miss and the second one admits her, which gives yes and 0x11.
    const EvalCase cases[] = {
        {"banned: the subject it was written for", {broken_banned}, evil, GAA_NO, {0x01}},
        {"banned: anyone else", {broken_banned}, kJane, GAA_NO, {0x01}},
        {"banned: beside a good pattern", {broken_among_banned}, kJane, GAA_NO, {0x01}},
        {"banned: beside an allowing condition",
         {kSubjects, broken_banned},
         kJane,
         GAA_NO,
         {0x11, 0x01}},
        {"allowed: the subject it was written for", {broken_allowed}, evil, GAA_NO, {0x01}},
        {"allowed: a good pattern still allows", {broken_among_allowed}, kJane, GAA_YES, {0x11}},
        {"allowed: no good pattern matches", {broken_among_allowed}, evil, GAA_NO, {0x01}},
    };
    for (const EvalCase &c : cases) {
        SCOPED_TRACE(c.label);
        Bindings bindings(c.conditions);
        gaa_buffer options = {0, const_cast<char *>(c.subject)};
        EXPECT_EQ(gaa_evaluate_conditions(nullptr, bindings.head(), &options), c.answer);
        EXPECT_EQ(bindings.statuses(), c.statuses);
    }
}

struct CallbackLog {
    std::vector<std::string> seen;  // "type=answer" as the callback received them
    // Read only when replace is set, so 0, which is also the value of yes, does no harm as a
    // default.
    int32_t replace_with = 0;
    bool replace = false;
};
// The callback has no parameter for user data, so it finds its log here. Each test sets the
// pointer before evaluating and clears it before the log goes out of scope.
CallbackLog *g_log = nullptr;

// answer comes in holding the library's own verdict (0 yes, 1 no, -1 maybe) and may be
// overwritten. The verdict is logged before any replacement, so the log shows what the library
// thought.
void recording_callback(gaa_sec_context *, gaa_buffer *options, gaa_conditions *c,
                        int32_t *answer) {
    g_log->seen.push_back(std::string(c->type) + "=" + std::to_string(*answer) + " on " +
                          (options && options->value ? options->value : "-"));
    if (g_log->replace) *answer = g_log->replace_with;
}

// Checks both what the callback is told and what its reply does. It runs once for each condition
// in list order, including those the library has already decided. The status bits follow the final
// answer: an unknown condition turned into yes gets 0x11, and a matching subject turned into no
// gets 0x01.
TEST(ConditionEvaluation, TheCallbackSeesEveryConditionAfterTheLibraryAndMayDecide) {
    struct Case {
        const char *label;
        std::vector<Cond> conditions;
        bool replace;
        int32_t replace_with;
        int32_t answer;
        std::vector<uint32_t> statuses;
        std::vector<std::string> seen;
    };
    const std::string on = std::string(" on ") + kJane;
    const Case cases[] = {
        {"observes only",
         {kSubjects, kUnknownType, kOtherLab},
         false,
         0,
         GAA_NO,
         {0x11, 0, 0x01},
         {"cond_subjects=0" + on, "cond_local_hours=-1" + on, "cond_subjects=1" + on}},
        {"decides an unknown condition",
         {kUnknownType},
         true,
         GAA_YES,
         GAA_YES,
         {0x11},
         {"cond_local_hours=-1" + on}},
        {"overrules the library",
         {kSubjects},
         true,
         GAA_NO,
         GAA_NO,
         {0x01},
         {"cond_subjects=0" + on}},
        {"another value counts as no",
         {kUnknownType, kOtherLab},
         true,
         7,
         GAA_NO,
         {0x01, 0x01},
         {"cond_local_hours=-1" + on, "cond_subjects=1" + on}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        CallbackLog log;
        log.replace = c.replace;
        log.replace_with = c.replace_with;
        g_log = &log;
        gaa_sec_context *context = nullptr;
        gaa_allocate_sec_context(&context);
        context->condition_callback = recording_callback;
        Bindings bindings(c.conditions);
        gaa_buffer options = {static_cast<uint32_t>(strlen(kJane)), const_cast<char *>(kJane)};
        EXPECT_EQ(gaa_evaluate_conditions(context, bindings.head(), &options), c.answer);
        EXPECT_EQ(bindings.statuses(), c.statuses);
        EXPECT_EQ(log.seen, c.seen);
        int32_t minor = 0;
        gaa_release_sec_context(&minor, &context);
        // The log is a local of this round, so the pointer must not outlive it.
        g_log = nullptr;
    }
}

// Whatever a callback writes that is neither yes, no nor maybe is no consent.
TEST(ConditionEvaluation, ACallbackAnswerOutsideTheThreeCountsAsNo) {
    // The numbers next to the valid range and both ends of int32_t. The library alone would say
    // yes to this condition, so the no must come from the callback's value.
    static const int32_t values[] = {2, 7, -2, INT32_MAX, INT32_MIN};
    for (int32_t v : values) {
        SCOPED_TRACE(v);
        CallbackLog log;
        log.replace = true;
        log.replace_with = v;
        g_log = &log;
        gaa_sec_context *context = nullptr;
        gaa_allocate_sec_context(&context);
        context->condition_callback = recording_callback;
        Bindings bindings({kSubjects});
        gaa_buffer options = {static_cast<uint32_t>(strlen(kJane)), const_cast<char *>(kJane)};
        EXPECT_EQ(gaa_evaluate_conditions(context, bindings.head(), &options), GAA_NO);
        EXPECT_EQ(bindings.statuses(), std::vector<uint32_t>{0x01});
        int32_t minor = 0;
        gaa_release_sec_context(&minor, &context);
        g_log = nullptr;
    }
}

TEST(ConditionEvaluation, ASharedConditionCollectsTheBitsOfEveryEvaluation) {
    Bindings first({kSubjects});
    gaa_conditions *shared = first.head()->condition;
    gaa_cond_bindings *second = nullptr;  // a second entry's list bound to the same record
    gaa_allocate_cond_bindings(&second);
    second->condition = shared;
    second->reference_count = 1;
    // The record now hangs in two lists. Without this second count, releasing one list could free
    // it under the other.
    shared->reference_count++;

    gaa_buffer other = {0, const_cast<char *>("/C=YY/O=Other Lab/CN=Jane Roe")};
    gaa_buffer jane = {0, const_cast<char *>(kJane)};
    // The order matters: the no sets 0x01, the later yes adds 0x10 to make 0x11, and the last no
    // leaves that standing. The status therefore tells what has ever happened, not the latest
    // answer.
    EXPECT_EQ(gaa_evaluate_conditions(nullptr, second, &other), GAA_NO);
    EXPECT_EQ(shared->status, 0x01u);
    EXPECT_EQ(gaa_evaluate_conditions(nullptr, first.head(), &jane), GAA_YES);
    EXPECT_EQ(shared->status, 0x11u);
    EXPECT_EQ(gaa_evaluate_conditions(nullptr, second, &other), GAA_NO);
    EXPECT_EQ(shared->status, 0x11u);  // bits are never cleared
    int32_t minor = 0;
    // Gives back this list's count; the destructor of first gives back the other.
    gaa_release_cond_bindings(&minor, &second);
}

int g_recoverable_left = 0;
// Lets allocations pass that the library marks as not recoverable, without charging them.
// Recoverable ones pass as long as the budget lasts: 0 refuses the first, 8 refuses the ninth.
bool fail_recoverable_after_budget(bool recoverable) {
    return !recoverable || g_recoverable_left-- > 0;
}

// An allocation failure must give no even for a banned list, where merely dropping the pattern
// would let the subject in. The second evaluation, with memory available again, must say yes, so
// the failure leaves nothing behind.
TEST(ConditionEvaluation, RunningOutOfMemoryWhileUnescapingOrGrowingTheListAnswersNo) {
    std::string eight;  // the list grows while its eighth pattern is added
    for (int i = 0; i < 8; ++i) eight += "\"/C=XX/O=Example Org/*\" ";
    // Left in place, the trailing space would add a ninth, empty pattern and shift the allocation
    // that fails.
    eight.pop_back();
    struct Case {
        const char *label;
        Cond condition;
        int budget;  // recoverable allocations that still succeed
    };
    const Case cases[] = {
        {"unescaping", kSubjects, 0},
        {"unescaping a banned pattern", kBanned, 0},
        {"growing the list", {"cond_subjects", "tolvex", eight.c_str()}, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Built before the gate is installed, so the fixture's own allocations do not use up the
        // budget.
        Bindings bindings({c.condition});
        gaa_buffer jane = {0, const_cast<char *>(kJane)};
        g_recoverable_left = c.budget;
        gaa_allocation_gate = fail_recoverable_after_budget;
        int32_t answer = gaa_evaluate_conditions(nullptr, bindings.head(), &jane);
        // The gate goes before the checks, because the second evaluation needs its allocations to
        // succeed.
        gaa_allocation_gate = nullptr;
        EXPECT_EQ(answer, GAA_NO);
        EXPECT_EQ(gaa_evaluate_conditions(nullptr, bindings.head(), &jane), GAA_YES);
    }
}

}  // namespace
