// The signing-policy parser through gaa_tolvex_policy_retrieve: files in, record graphs or
// error codes and texts out. Every failure path must release what it built exactly once; the
// sanitizer build and a valgrind run of this binary check that.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gaa.h"
#include "gaa_test_support.h"

namespace {

using gaa_test::render;
using gaa_test::retrieve_path;
using gaa_test::retrieve_text;
using gaa_test::TempDir;

// A failed parse reports one of these three prefixes followed by a word from the file. The prefix
// goes with the stage that gave up, and so does the code: 200 for principals, 202 for rights, 201
// for conditions.
const std::string kPrincipalText = "gaa_tolvex_parse_policy: error while parsing principal: ";
const std::string kRightText = "gaa_tolvex_parse_policy: error while parsing right: ";
const std::string kConditionText = "gaa_tolvex_parse_policy: error while parsing condition: ";

// A file that must parse, with the graph it must give. Sharing is part of the expectation: records
// used in several places appear once under one number, and refs must equal the number of holders,
// so a count that is off by one fails the case even when all strings are right.
struct ParseCase {
    const char *label;
    const char *file;
    const char *graph;  // render() of the policy
};

// Numbers in a graph follow the finished policy, not the order of parsing. In the case with "only
// the last rights block", A and B both hold R1 (refs=2) and its two rights both hold B1 (refs=2).
// The condition C2 stands twice in the file but has refs=1, because the replaced block gave up its
// reference. An authority or value that is absent shows as a space between the bars, whereas an
// empty '' shows as nothing.
const ParseCase kParseCases[] = {
    {"two CAs with conditions and a comment at a line end",
     "access_id_CA X509 '/C=XX/O=Example Org/CN=Example Org CA'\n"
     "pos_rights tolvex CA:sign #right that the check asks for\n"
     "cond_subjects tolvex '\"/C=XX/O=Example Org/*\" \"/C=xx/O=Example Org/*\"'\n"
     "access_id_CA X509 '/C=YY/O=Other Lab/CN=Other Lab CA'\n"
     "pos_rights tolvex CA:sign\n"
     "cond_subjects tolvex '\"/C=YY/O=Other Lab/*\"'\n",
     "access_id_CA|X509|/C=XX/O=Example Org/CN=Example Org CA -> R1\n"
     "access_id_CA|X509|/C=YY/O=Other Lab/CN=Other Lab CA -> R2\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign B1\n"
     "R2 refs=1: pos_rights|tolvex|CA:sign B2\n"
     "B1 refs=1: C1\n"
     "B2 refs=1: C2\n"
     "C1 refs=1: cond_subjects|tolvex|\"/C=XX/O=Example Org/*\" \"/C=xx/O=Example Org/*\"\n"
     "C2 refs=1: cond_subjects|tolvex|\"/C=YY/O=Other Lab/*\"\n"},

    {"two principals of one entry share its rights",
     "access_id_CA X509 '/C=XX/CN=One CA'\n"
     "access_id_CA X509 '/C=XX/CN=Two CA'\n"
     "pos_rights tolvex CA:sign\n",
     "access_id_CA|X509|/C=XX/CN=One CA -> R1\n"
     "access_id_CA|X509|/C=XX/CN=Two CA -> R1\n"
     "R1 refs=2: pos_rights|tolvex|CA:sign\n"},

    {"a later rights block without conditions replaces the first with its conditions",
     "access_id_CA X509 /C=XX/CN=One\n"
     "pos_rights tolvex CA:sign\n"
     "cond_subjects tolvex '\"/C=XX/*\"'\n"
     "pos_rights tolvex CA:sign\n",
     "access_id_CA|X509|/C=XX/CN=One -> R1\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign\n"},

    {"only the last rights block is in force; a condition seen before is shared again",
     "access_id_CA X509 A\n"
     "access_id_CA X509 B\n"
     "pos_rights tolvex CA:sign\n"
     "cond_subjects tolvex '\"/C=XX/*\"'\n"
     "neg_rights tolvex CA:sign\n"
     "pos_rights tolvex CA:sign\n"
     "cond_banned_subjects tolvex '\"/C=XX/CN=Bad\"'\n"
     "cond_subjects tolvex '\"/C=XX/*\"'\n",
     "access_id_CA|X509|A -> R1\n"
     "access_id_CA|X509|B -> R1\n"
     "R1 refs=2: neg_rights|tolvex|CA:sign B1; pos_rights|tolvex|CA:sign B1\n"
     "B1 refs=2: C1 C2\n"
     "C1 refs=1: cond_banned_subjects|tolvex|\"/C=XX/CN=Bad\"\n"
     "C2 refs=1: cond_subjects|tolvex|\"/C=XX/*\"\n"},

    {"a condition repeated in another entry is one shared record",
     "access_id_CA X509 A\n"
     "pos_rights tolvex CA:sign\n"
     "cond_subjects tolvex '\"/C=XX/*\"'\n"
     "access_id_CA X509 B\n"
     "pos_rights tolvex CA:sign\n"
     "cond_subjects tolvex '\"/C=XX/*\"'\n",
     "access_id_CA|X509|A -> R1\n"
     "access_id_CA|X509|B -> R2\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign B1\n"
     "R2 refs=1: pos_rights|tolvex|CA:sign B2\n"
     "B1 refs=1: C1\n"
     "B2 refs=1: C1\n"
     "C1 refs=2: cond_subjects|tolvex|\"/C=XX/*\"\n"},

    {"a second entry for the same CA changes nothing",
     "access_id_CA X509 A\n"
     "pos_rights tolvex CA:sign\n"
     "cond_subjects tolvex '\"/C=XX/*\"'\n"
     "access_id_CA X509 A\n"
     "pos_rights tolvex CA:sign\n"
     "cond_subjects tolvex '\"/C=YY/*\"'\n",
     "access_id_CA|X509|A -> R1\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign B1\n"
     "B1 refs=1: C1\n"
     "C1 refs=1: cond_subjects|tolvex|\"/C=XX/*\"\n"},

    {"an entry with a repeated and a new principal gives its rights to the new one only",
     "access_id_CA X509 A\n"
     "pos_rights tolvex CA:sign\n"
     "access_id_CA X509 A\n"
     "access_id_CA X509 B\n"
     "neg_rights tolvex CA:sign\n",
     "access_id_CA|X509|A -> R1\n"
     "access_id_CA|X509|B -> R2\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign\n"
     "R2 refs=1: neg_rights|tolvex|CA:sign\n"},

    {"a right at the very end of the file, without a line feed",
     "access_id_CA X509 A pos_rights tolvex CA:sign",
     "access_id_CA|X509|A -> R1\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign\n"},

    {"anybody takes no authority or value", "access_id_ANYBODY\npos_rights tolvex CA:sign\n",
     "access_id_ANYBODY| |  -> R1\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign\n"},

    {"all six principal words",
     "access_id_USER X509 u\naccess_id_GROUP X509 g\naccess_id_HOST X509 h\n"
     "access_id_APPLICATION X509 app\naccess_id_CA X509 ca\naccess_id_ANYBODY\n"
     "neg_rights tolvex CA:sign\n",
     "access_id_USER|X509|u -> R1\n"
     "access_id_GROUP|X509|g -> R1\n"
     "access_id_HOST|X509|h -> R1\n"
     "access_id_APPLICATION|X509|app -> R1\n"
     "access_id_CA|X509|ca -> R1\n"
     "access_id_ANYBODY| |  -> R1\n"
     "R1 refs=6: neg_rights|tolvex|CA:sign\n"},

    {"a condition block applies to every right of the block before it",
     "access_id_CA X509 A\n"
     "pos_rights tolvex CA:sign\n"
     "neg_rights tolvex CA:revoke\n"
     "cond_subjects tolvex '\"/C=XX/*\"'\n"
     "cond_banned_subjects tolvex '\"/C=XX/CN=Bad\"'\n"
     "cond_local_hours example 9-17\n",
     "access_id_CA|X509|A -> R1\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign B1; neg_rights|tolvex|CA:revoke B1\n"
     "B1 refs=2: C1 C2 C3\n"
     "C1 refs=1: cond_subjects|tolvex|\"/C=XX/*\"\n"
     "C2 refs=1: cond_banned_subjects|tolvex|\"/C=XX/CN=Bad\"\n"
     "C3 refs=1: cond_local_hours|example|9-17\n"},

    {"quoted strings keep their spaces and line feeds",
     "access_id_CA X509 'a b'\npos_rights tolvex 'line one\nline two'\n",
     "access_id_CA|X509|a b -> R1\n"
     "R1 refs=1: pos_rights|tolvex|line one\\nline two\n"},

    {"a quote inside the first word does not end the string; '' is empty",
     "access_id_CA '' 'ab'cd ef'\npos_rights 'tolvex' 'CA:sign'\n",
     "access_id_CA||ab'cd ef -> R1\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign\n"},

    {"a lone quote opens a string that takes the white space after it",
     "access_id_CA X509 ' spaced\tname'\npos_rights tolvex CA:sign\n",
     "access_id_CA|X509| spaced\tname -> R1\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign\n"},

    {"a quoted string that begins with # is a comment with the rest of its line",
     "access_id_CA X509 '#not a name' rest of line\n/C=XX/CN=A\npos_rights tolvex CA:sign\n",
     "access_id_CA|X509|/C=XX/CN=A -> R1\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign\n"},

    {"comments at the start, between lines and at line ends; # inside a word is kept",
     "# policy of the Example federation\n\n#\naccess_id_CA X509 A # trailing words\n"
     "  # indented comment\npos_rights tolvex CA:sign#kept\n# last line without line feed",
     "access_id_CA|X509|A -> R1\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign#kept\n"},

    {"tabs, carriage returns, vertical tabs and form feeds separate words",
     "access_id_CA\tX509\t\tA\r\npos_rights\v tolvex\f CA:sign\r\n",
     "access_id_CA|X509|A -> R1\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign\n"},

    {"a word beginning with access after a condition starts the next entry",
     "access_id_CA X509 A\npos_rights tolvex CA:sign\ncond_subjects tolvex x\n"
     "access_id_HOST X509 h\nneg_rights tolvex CA:sign\n",
     "access_id_CA|X509|A -> R1\n"
     "access_id_HOST|X509|h -> R2\n"
     "R1 refs=1: pos_rights|tolvex|CA:sign B1\n"
     "R2 refs=1: neg_rights|tolvex|CA:sign\n"
     "B1 refs=1: C1\n"
     "C1 refs=1: cond_subjects|tolvex|x\n"},
};

// The words of a record are held while the file is read on; comments longer than the reader's
// window between them make it read on several times within one record.
TEST(PolicyParser, CommentsLongerThanTheReadWindowBetweenTheWordsOfARecord) {
    // Any word the parser still needs from an earlier part of the file has to survive the window
    // moving on; if it pointed into overwritten bytes, the graph below would show comment text in
    // place of the record's strings.
    TempDir dir;
    // The leading space matters: a # inside a word is ordinary text, so without it the comment
    // would become part of the word before it.
    std::string comment = " #";
    while (comment.size() < 40000) comment += " some words of a long comment";
    // The line feed ends the comment; otherwise the next word of the record would be swallowed as
    // well.
    comment += "\n";
    // A comment follows each of the nine words, also between a type, its authority and its value.
    // At more than 40000 bytes each, the file comes to over 360000 bytes for three records.
    const std::string file = "access_id_CA" + comment + "X509" + comment + "'/C=XX/CN=Far CA'" +
                             comment + "pos_rights" + comment + "tolvex" + comment + "CA:sign" +
                             comment + "cond_subjects" + comment + "tolvex" + comment +
                             "'\"/C=XX/*\"'" + comment;
    gaa_test::Retrieved r = retrieve_text(dir, file);
    // A failed read yields no policy, so the test stops here with the parser's text before
    // anything is rendered.
    ASSERT_EQ(r.result, 0) << r.text;
    EXPECT_EQ(render(r.policy.get()),
              "access_id_CA|X509|/C=XX/CN=Far CA -> R1\n"
              "R1 refs=1: pos_rights|tolvex|CA:sign B1\n"
              "B1 refs=1: C1\n"
              "C1 refs=1: cond_subjects|tolvex|\"/C=XX/*\"\n");
}

// Runs the table above through one folder. Besides the graph it checks that a successful read
// reports no error in any of the three places where a failure would show: minor, code and text.
TEST(PolicyParser, FilesParseIntoTheExpectedRecordGraph) {
    TempDir dir;
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.label);
        gaa_test::Retrieved r = retrieve_text(dir, c.file);
        // ASSERT leaves the whole test, not just this round, so the cases after a file that fails
        // to parse are not run. The trace label tells which case it was.
        ASSERT_EQ(r.result, 0) << r.text;
        EXPECT_EQ(r.minor, 0);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text, "(null)");
        EXPECT_EQ(render(r.policy.get()), c.graph);
    }
}

// Words are cut eight bytes at a time: a word must end at the first white space whatever its
// offset, and control bytes below a space or bytes above 0x7f inside it are text.
TEST(PolicyParser, WordsEndAtTheirFirstWhiteSpaceWhateverItsOffset) {
    // Tries 6 fillers, 19 lengths and 6 kinds of white space, 684 files in all, each using the
    // same value as principal value, as right value and twice inside a quoted condition value.
    TempDir dir;
    // Bytes next to the limits of a white space test: 0x1f and "!" lie directly below and above
    // the space, 0x7f and 0x80 lie on either side of the top bit, and the fourth is a two-byte
    // UTF-8 character. A comparison that treats bytes as signed, or takes everything below a space
    // for white space, would cut the word at one of them.
    const std::string fillers[] = {"\x01", "\x1f", "\x7f", "\xc3\xa9", "\x80", "!"};
    const char spaces[] = {' ', '\t', '\n', '\v', '\f', '\r'};
    for (const std::string &filler : fillers) {
        // Lengths 1 to 19 put the end of the word at each offset of an eight-byte step at least
        // twice, so ends in the first step and in later ones are both covered.
        for (size_t length = 1; length <= 19; ++length) {
            for (char space : spaces) {
                // Fillers go in wherever the size so far leaves remainder 1 when divided by 3.
                // With "!" and length 5 the value becomes "v!vv!". It begins with "v" each time,
                // so it can't be taken for a comment or a quoted string. The two-byte filler may
                // overshoot by one: length 2 gives 3 bytes.
                std::string value;
                while (value.size() < length) value += value.size() % 3 == 1 ? filler : "v";
                // PrintToString escapes the control bytes, and the white space is shown as its
                // number, so a failure message stays readable.
                SCOPED_TRACE(testing::Message() << "value " << testing::PrintToString(value)
                                                << " space " << int(space));
                // The same white space character ends the bare words and also stands inside the
                // quoted value, where it must be kept rather than end the string.
                std::string file = "access_id_CA X509 " + value + space + "pos_rights" + space +
                                   "tolvex " + value + space + "cond_x tolvex '" + value + space +
                                   value + "'" + space;
                gaa_test::Retrieved r = retrieve_text(dir, file);
                ASSERT_EQ(r.result, 0) << r.text;
                // The rendered graph writes a line feed inside a value as a backslash and an n;
                // the other white space characters appear unchanged. Only the condition value
                // needs this, since the two bare values end before the white space.
                const std::string shown = space == '\n' ? "\\n" : std::string(1, space);
                EXPECT_EQ(render(r.policy.get()), "access_id_CA|X509|" + value + " -> R1\n" +
                                                      "R1 refs=1: pos_rights|tolvex|" + value +
                                                      " B1\n" + "B1 refs=1: C1\n" +
                                                      "C1 refs=1: cond_x|tolvex|" + value + shown +
                                                      value + "\n");
            }
        }
    }
}

// A file that must be refused. The strings are std::string here because several cases are put
// together from runs of a given length. The one code is expected both in the policy source and in
// the minor status.
struct ErrorCase {
    const char *label;
    std::string file;
    int32_t code;
    std::string text;
};

// A word of exactly n equal characters, for cases at the length limit.
std::string run(size_t n, char c = 'a') {
    return std::string(n, c);
}

// The stage that fails depends on how the unexpected word begins. After a right, "grantor" starts
// a new entry and fails as a principal (200), while "something" is tried as a right (202). After a
// condition, "positive" goes to the rights (202) and "subjects" to the conditions (201).
TEST(PolicyParser, SyntaxErrorsGiveTheStageCodeAndTheLastWord) {
    // 1023 characters is the longest word accepted, and over is the shortest one refused.
    const std::string max = run(1023);
    const std::string over = run(1024);
    // The word in the text is the last one the reader took, which may come from a comment: a file
    // of comments only reports "#another". For an unfinished quoted string it is the first word
    // with its opening quote. Words that are too long are reported cut: to 1023 characters for a
    // plain word, with a leading # counted among them, but the opening quote of a string comes on
    // top of the 1023.
    const ErrorCase cases[] = {
        {"empty file", "", 200, kPrincipalText + "not defined"},
        {"white space only", " \n\t\n", 200, kPrincipalText + "not defined"},
        {"comments only", "# just a comment\n   #another one\n", 200, kPrincipalText + "#another"},
        {"unknown principal word", "access_id_NOBODY X509 A\npos_rights tolvex CA:sign\n", 200,
         kPrincipalText + "access_id_NOBODY"},
        {"principal words are case-sensitive", "ACCESS_ID_CA X509 A\npos_rights tolvex CA:sign\n",
         200, kPrincipalText + "ACCESS_ID_CA"},
        {"missing value", "access_id_CA X509", 200, kPrincipalText + "X509"},
        {"missing authority after a comment", "access_id_CA # nothing else\n", 200,
         kPrincipalText + "#"},
        {"no rights after the principals", "access_id_CA X509 '/C=XX/CN=A'\n", 200,
         kPrincipalText + "'/C=XX/CN=A'"},
        {"unterminated quoted principal value",
         "access_id_CA X509 '/C=XX/O=Example Org/CN=A\npos_rights tolvex CA:sign\n", 200,
         kPrincipalText + "'/C=XX/O=Example"},
        {"a word beginning with grantor after a right starts an entry and fails there",
         "access_id_CA X509 A\npos_rights tolvex CA:sign\ngrantor X509 B\n", 200,
         kPrincipalText + "grantor"},
        {"a second principal word that is no principal",
         "access_id_CA X509 A\nposrights tolvex CA:sign\n", 200, kPrincipalText + "posrights"},
        {"a word after a right that is no right",
         "access_id_CA X509 A\npos_rights tolvex CA:sign\nsomething\n", 202,
         kRightText + "something"},
        {"missing right value", "access_id_CA X509 A\npos_rights tolvex", 202,
         kRightText + "tolvex"},
        {"unterminated quoted right value", "access_id_CA X509 A\npos_rights tolvex 'CA:sign\n",
         202, kRightText + "'CA:sign"},
        {"pos word after a condition that is no right",
         "access_id_CA X509 A\npos_rights tolvex CA:sign\ncond_subjects tolvex x\npositive a b\n",
         202, kRightText + "positive"},
        {"missing condition value",
         "access_id_CA X509 A\npos_rights tolvex CA:sign\ncond_subjects tolvex\n", 201,
         kConditionText + "tolvex"},
        {"a word after a condition that is no condition",
         "access_id_CA X509 A\npos_rights tolvex CA:sign\ncond_subjects tolvex x\nsubjects\n", 201,
         kConditionText + "subjects"},
        {"unterminated quoted condition value",
         "access_id_CA X509 A\npos_rights tolvex CA:sign\ncond_subjects tolvex '\"/C=XX/*\"\n", 201,
         kConditionText + "'\"/C=XX/*\""},
        {"failure after entries with shared rights, conditions and a replaced block",
         "access_id_CA X509 A\naccess_id_CA X509 B\npos_rights tolvex CA:sign\n"
         "cond_subjects tolvex x\nneg_rights tolvex CA:sign\ncond_subjects tolvex x\n"
         "access_id_CA X509 A\npos_rights tolvex CA:sign\ncond_subjects tolvex x\n"
         "access_id_CA X509 C\npos_rights tolvex CA:sign\ncond_subjects tolvex y\n"
         "cond_subjects tolvex x\ncond_banned_subjects tolvex",
         201, kConditionText + "tolvex"},
        {"failure in the middle of a rights block",
         "access_id_CA X509 A\npos_rights tolvex CA:sign\nneg_rights tolvex CA:x\npos_rights", 202,
         kRightText + "pos_rights"},
        // The word reader keeps to its 1023 characters everywhere.
        {"principal value one longer than the longest word",
         "access_id_CA X509 " + over + "\npos_rights tolvex CA:sign\n", 200, kPrincipalText + max},
        {"right value one longer than the longest word",
         "access_id_CA X509 A\npos_rights tolvex " + over + "\n", 202, kRightText + max},
        {"condition value one longer than the longest word",
         "access_id_CA X509 A\npos_rights tolvex CA:sign\ncond_subjects tolvex " + over, 201,
         kConditionText + max},
        {"a long comment word counts as a word too", "#" + over + "\naccess_id_CA X509 A\n", 200,
         kPrincipalText + "#" + run(1022)},
        {"look-ahead word after a right one too long",
         "access_id_CA X509 A\npos_rights tolvex CA:sign\n" + over + " more\n", 202,
         kRightText + max},
        {"quoted string of one word one too long",
         "access_id_CA X509 '" + over + "'\npos_rights tolvex CA:sign\n", 200,
         kPrincipalText + "'" + max},
        {"quoted string over several words one too long",
         "access_id_CA X509 '" + run(500) + " " + run(300) + "\n" + run(222) +
             "'\npos_rights tolvex CA:sign\n",
         200, kPrincipalText + "'" + run(500)},
    };
    TempDir dir;
    // The checks in this loop are all EXPECT, so one wrong case doesn't hide the results of those
    // after it.
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.label);
        gaa_test::Retrieved r = retrieve_text(dir, c.file);
        // The result is 4 for a syntax error and for an unreadable file alike; only the code tells
        // them apart.
        EXPECT_EQ(r.result, 4);
        // No partial policy is handed out, even when complete entries came before the error.
        EXPECT_EQ(r.policy, nullptr);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.minor, c.code);
        EXPECT_EQ(r.text, c.text);
    }
}

// The accepting side of the limit tested by the syntax errors. Quotes around a string don't count
// towards the 1023 characters, but the white space and quotes inside it do.
TEST(PolicyParser, WordsAndQuotedStringsOfExactlyTheLongestLengthAreAccepted) {
    struct Case {
        const char *label;
        std::string value_in_file;
        std::string value;
    };
    const std::string max = run(1023);
    // The string over several lines has 500 + 1 + 300 + 1 + 221 = 1023 characters; the matching
    // error case ends in a run of 222 and so has 1024. In the last case the inner quote is
    // followed by more text and is therefore part of the value: 10 + 1 + 1012 = 1023.
    const Case cases[] = {
        {"plain word", max, max},
        {"quoted string of one word", "'" + max + "'", max},
        {"quoted string over several words and lines",
         "'" + run(500) + " " + run(300) + "\n" + run(221) + "'",
         run(500) + " " + run(300) + "\n" + run(221)},
        {"quoted string whose first word holds a quote", "'" + run(10) + "'" + run(1012) + "'",
         run(10) + "'" + run(1012)},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Checks the table itself: a miscounted run would otherwise test some other length without
        // anyone noticing.
        ASSERT_EQ(c.value.size(), 1023u);
        gaa_test::Retrieved r = retrieve_text(
            dir, "access_id_CA X509 " + c.value_in_file + "\npos_rights tolvex CA:sign\n");
        ASSERT_EQ(r.result, 0) << r.text;
        ASSERT_NE(r.policy, nullptr);
        EXPECT_EQ(std::string(r.policy->value), c.value);
    }
}

// Failures to get at the bytes of the file, as opposed to failures of its syntax: code 101 and the
// path as the caller gave it, in place of a parse stage and a word.
TEST(PolicyParser, FilesThatCannotBeReadGiveCode101WithThePath) {
    TempDir dir;
    struct Case {
        const char *label;
        std::string path;
    };
    const Case cases[] = {
        {"missing file", dir / "no-such-policy.conf"},
        {"a folder", dir.path()},
        // Neither may block the check or feed it without end.
        {"a FIFO", dir / "fifo"},
        {"an endless device", "/dev/zero"},
        {"beyond the bound", dir / "large"},
        // A regular file that opens and then fails to read: an error, not an empty policy.
        {"a read error after the open", "/proc/self/mem"},
    };
    // No process opens the other end, so an ordinary blocking open for reading would wait here
    // forever and the test would hang instead of failing.
    mkfifo((dir / "fifo").c_str(), 0600);
    if (FILE *f = fopen((dir / "large").c_str(), "w")) {
        // Extends the empty file to 67108865 bytes, one more than 64 MiB, without writing them;
        // the added part reads as zeros. Getting 101 rather than the principal code 200 shows that
        // the file was refused and not parsed.
        if (ftruncate(fileno(f), (64 << 20) + 1) != 0) perror("ftruncate");
        fclose(f);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        gaa_test::Retrieved r = retrieve_path(c.path.c_str());
        EXPECT_EQ(r.result, 4);
        EXPECT_EQ(r.policy, nullptr);
        EXPECT_EQ(r.code, 101);
        EXPECT_EQ(r.minor, 101);
        // The text must name the very path that was passed in, so each case also checks that the
        // message belongs to this call.
        EXPECT_EQ(r.text, "error retrieving file " + c.path);
    }
}

TEST(PolicyParser, ASourceWithoutPathGivesCode101AndReplacesTheEarlierText) {
    const char *saved = getenv("X509_CERT_DIR");
    // The value is copied because the pointer from getenv may no longer be valid once the
    // environment changes. Afterwards saved only tells whether the variable was set at all, which
    // keeps a variable set to an empty string apart from an unset one.
    std::string old = saved ? saved : "";
    // No path is passed to the call below, so with this variable gone the source has no place to
    // take a policy from.
    unsetenv("X509_CERT_DIR");
    gaa_policy_source *source = nullptr;
    EXPECT_EQ(gaa_tolvex_initialize(nullptr, nullptr, nullptr, &source, nullptr, nullptr, nullptr),
              GAA_INIT_NO_POLICY_PATH);
    // Restored before the first ASSERT, which could leave the test early and let later tests in
    // this process run without the variable.
    if (saved) setenv("X509_CERT_DIR", old.c_str(), 1);
    // A source is handed back even though initialization reported a problem, and it already
    // carries error 100. That is the earlier error the retrieval has to replace.
    ASSERT_EQ(source->error_code, 100);

    int32_t minor = 0;
    // Any non-null pointer will do, and it is never followed. Starting from nullptr, the check
    // below would pass even if the call left the variable alone.
    gaa_principals *policy = reinterpret_cast<gaa_principals *>(&minor);  // must be overwritten
    EXPECT_EQ(
        gaa_get_object_policy_info(&minor, nullptr, source, gaa_tolvex_policy_retrieve, &policy),
        GAA_NO_POLICY_RETRIEVED);
    EXPECT_EQ(policy, nullptr);
    EXPECT_EQ(minor, 101);
    EXPECT_EQ(source->error_code, 101);
    // The same message as for an unreadable file, with nothing after the last space because there
    // is no path.
    EXPECT_STREQ(source->error_text, "error retrieving file ");
    gaa_tolvex_cleanup(nullptr, nullptr, nullptr, nullptr, source, nullptr);
}

// Walks the principal list in step with the generator's entry numbers, so a lost, doubled or
// reordered entry shows up at its own index rather than only in the totals.
TEST(PolicyParser, ALargePublishedStylePolicyKeepsEveryEntry) {
    TempDir dir;
    const int entries = 120;
    gaa_test::Retrieved r = retrieve_text(dir, gaa_test::large_policy(entries));
    ASSERT_EQ(r.result, 0) << r.text;

    int principals = 0;
    int shared_pairs = 0;
    // A borrowed pointer: r owns the records and has to outlive the walk.
    const gaa_principals *p = r.policy.get();
    for (int i = 0; i < entries; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->type, "access_id_CA");
        EXPECT_EQ(std::string(p->value), gaa_test::ca_name(i));
        ASSERT_NE(p->rights, nullptr);
        EXPECT_STREQ(p->rights->value, "CA:sign");
        EXPECT_EQ(p->rights->next, nullptr);
        const gaa_cond_bindings *b = p->rights->cond_bindings;
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(b->condition->type, "cond_subjects");
        // The pattern list continues on the next line after a backslash.
        EXPECT_NE(std::string(b->condition->value).find("/*\" \\\n        \"/C=XX/O="),
                  std::string::npos);
        // Every third entry, beginning with entry 0, has a second condition: 40 of the 120.
        EXPECT_EQ(b->next != nullptr, i % 3 == 0);
        ++principals;
        // Entries 4, 9, 14 and so on put two principals into the list, so p moves twice in those
        // rounds. The count of 2 is one reference for each of the two principals.
        if (i % 5 == 4) {  // the entry's second CA shares the rights list
            p = p->next;
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(std::string(p->value), gaa_test::ca_name(i) + " 2");
            EXPECT_EQ(p->rights->reference_count, 2);
            ++shared_pairs;
            ++principals;
        } else {
            EXPECT_EQ(p->rights->reference_count, 1);
        }
        p = p->next;
    }
    // After the last entry one more principal must remain, which denies rights to anybody. It
    // isn't included in the count below, and nothing may follow it.
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->type, "access_id_ANYBODY");
    EXPECT_STREQ(p->rights->type, "neg_rights");
    EXPECT_EQ(p->next, nullptr);
    // With 120 entries this is 120 + 24 = 144 principals, 24 of them the second CA of their entry.
    EXPECT_EQ(principals, entries + entries / 5);
    EXPECT_EQ(shared_pairs, entries / 5);
}

}  // namespace
