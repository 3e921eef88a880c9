// The library's parser against the earlier one that walked its lists (tests/reference): on the
// fuzz seed corpus, on published-style policies and on many generated files, both must give the
// same result, error code, texts and the same record graph, sharing and counts included.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gaa_internal.h"
#include "gaa_test_support.h"
#include "reference/linear_scan_parser.h"

namespace {

// Everything one parse leaves behind, turned into text and numbers. Record addresses differ
// between two parses, so the graph is compared in its rendered form, where records are named by
// order of first appearance and sharing shows as a repeated name.
struct Outcome {
    int rc = 0;
    int32_t code = 0;
    std::string error_text, last_word, graph;
    bool read_failed = false;
};

bool operator==(const Outcome &a, const Outcome &b) {
    return a.rc == b.rc && a.code == b.code && a.error_text == b.error_text &&
           a.last_word == b.last_word && a.graph == b.graph && a.read_failed == b.read_failed;
}

// Lets a failed EXPECT_EQ print both outcomes in readable form, with each graph on lines of its
// own.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << "rc=" << o.rc << " code=" << o.code << " read_failed=" << o.read_failed
              << "\nerror_text=" << o.error_text << "\nlast_word=" << o.last_word << "\n"
              << o.graph;
}

// Takes either parser, as both are called with a reader and an output pointer and return an int.
// Each call opens its own stream and reader, so no reading position or error state passes from one
// parser to the other.
template <typename Parse>
Outcome parse_with(Parse parse, const std::string &text) {
    static char empty[1];
    // The stream is opened for reading only, so the buffer behind the const_cast is not written
    // to. The length is passed explicitly, which keeps zero bytes inside the text as part of the
    // file.
    FILE *f = text.empty() ? fmemopen(empty, 0, "r")
                           : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (f == nullptr) ADD_FAILURE() << "fmemopen";
    gaa_policy_reader reader(f);
    gaa_principals *policy = nullptr;
    Outcome o;
    o.rc = parse(&reader, &policy);
    o.code = reader.error_code;
    // shown copies the text into a string, so the outcome does not depend on the reader, which
    // ends with this function.
    o.error_text = gaa_test::shown(reader.error_text);
    o.last_word = gaa_test::shown(reader.last_word);
    o.read_failed = reader.read_failed;
    // Rendering has to come before the release below, since it walks the records and reads their
    // reference counts. A null policy renders as an empty string.
    o.graph = gaa_test::render(policy);
    int32_t minor = 0;
    gaa_release_principals(&minor, &policy);
    return o;
}

void expect_same(const std::string &label, const std::string &text) {
    SCOPED_TRACE(label);
    Outcome indexed = parse_with(gaa_tolvex_parse_policy, text);
    Outcome scanned = parse_with(reference_parser::parse_policy, text);
    // The whole input is printed on a mismatch, so a generated or cut file can be reproduced from
    // the test log.
    EXPECT_EQ(indexed, scanned) << "file:\n" << text;
}

std::vector<std::string> seed_files() {
    std::vector<std::string> paths;
    std::string dir = std::string(VARN_SOURCE_DIR) + "/fuzz/gaa/corpus/fuzz_policy_parser";
    DIR *d = opendir(dir.c_str());
    // A folder that cannot be opened gives an empty list, which the corpus test turns into a
    // failure instead of passing with nothing compared.
    if (d == nullptr) return paths;
    while (dirent *e = readdir(d)) {
        // Leaves out "." and ".." along with hidden files. The order readdir gives is not fixed,
        // but each seed is compared by itself, so it does not matter.
        if (e->d_name[0] != '.') paths.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    return paths;
}

// Files that follow the grammar with few distinct names, so that repeated principals and
// conditions are common, with now and then a word swapped for one that stops the parse at its
// stage, a comment or a quoted value spread over lines.
std::string generated_file(std::mt19937 &rng) {
    // Seven names for up to 18 principals make repeats likely. Some test the reader as well: a
    // line break inside quotes, an empty value, a quote within a word and a # inside quotes.
    static const char *const kNames[] = {
        "'/C=XX/O=Org A'", "'/C=XX/O=Org B'", "/C=XX/CN=A", "'two\nlines'", "''",
        "'a'b'",           "'#hidden' text"};
    static const char *const kValues[] = {"'\"/C=XX/*\"'", "'\"/C=XX/*\" \"/C=xx/*\"'", "plain",
                                          "'\"/C=YY/CN=?\"'"};
    static const char *const kFaults[] = {
        "junk",     "grantor",       "accessory",        "posture",
        "negative", "'unterminated", "access_id_NOBODY", "pos_right"};
    // access_id_CA is listed twice to give it two chances in five.
    static const char *const kPrincipals[] = {"access_id_CA", "access_id_CA", "access_id_USER",
                                              "access_id_HOST", "access_id_ANYBODY"};
    static const char *const kConditions[] = {"cond_subjects", "cond_banned_subjects",
                                              "cond_other"};
    // Words with a zero byte: as strings they end there, so "pos_rights\0x" is a right.
    static const std::string_view kZeroBytes[] = {{"pos_rights\0x", 12},
                                                  {"access_id_CA\0", 13},
                                                  {"'/C=XX/O=Org A\0tail'", 21},
                                                  {"'/C=XX/O=Org A\0 more'", 22},
                                                  {"cond_\0subjects", 14},
                                                  {"#\0", 2},
                                                  {"'/C=XX/O=Org A more\0tail'", 25}};
    // Uniform from 0 to n - 1. n must be at least 1, because 0 - 1 would wrap round to the largest
    // size_t.
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    std::string f;
    // Writes one word and a separator. One word in 60 is replaced by a fault, and one in 80 of the
    // rest by a word with a zero byte. The separator is a newline, a tab or a comment once in 12
    // each, otherwise a space.
    auto put = [&](std::string_view word) {
        if (below(60) == 0) {
            word = kFaults[below(std::size(kFaults))];
        } else if (below(80) == 0) {
            // A string_view carries its length, so the bytes after the zero reach the file too; a
            // plain char pointer would stop at the zero.
            word = kZeroBytes[below(std::size(kZeroBytes))];
        }
        f += word;
        size_t g = below(12);
        f += g == 0 ? "\n" : g == 1 ? "\t" : g == 2 ? " #note\n" : " ";
    };
    size_t entries = 1 + below(6);
    for (size_t e = 0; e < entries; ++e) {
        for (size_t p = 0, n = 1 + below(3); p < n; ++p) {
            const char *word = kPrincipals[below(std::size(kPrincipals))];
            put(word);
            // Tests the word that was chosen, not what put may have written in its place. After a
            // swap the authority and name still follow, so a fault sits among otherwise regular
            // words.
            if (std::string(word) != "access_id_ANYBODY") {
                put("X509");
                put(kNames[below(std::size(kNames))]);
            }
        }
        // One or two blocks per entry, each with one or two rights and then up to two conditions.
        // A second block therefore puts rights after conditions within one entry.
        for (size_t b = 0, blocks = 1 + below(2); b < blocks; ++b) {
            for (size_t r = 0, n = 1 + below(2); r < n; ++r) {
                put(below(4) == 0 ? "neg_rights" : "pos_rights");
                put(below(5) == 0 ? "X509" : "tolvex");
                put("CA:sign");
            }
            for (size_t c = 0, n = below(3); c < n; ++c) {
                put(kConditions[below(std::size(kConditions))]);
                put("tolvex");
                put(kValues[below(std::size(kValues))]);
            }
        }
    }
    // One file in eight is cut at a random length from 0 to its full size, so it can end inside a
    // word, a quote or a comment, or be empty.
    if (below(8) == 0) f.resize(below(f.size() + 1));
    return f;
}

// Well-formed files with many entries, where every CA and condition recurs.
std::string repeating_file(int entries, int distinct) {
    std::ostringstream f;
    for (int i = 0; i < entries; ++i) {
        // Names recur every `distinct` entries. The remainders below do not move in step with
        // that, so a recurring CA comes back with different neighbours, rights and conditions.
        // Entry 5 of repeating_file(60, 3), for example, names CAs 2 and 3 and has no condition.
        int k = i % distinct;
        f << "access_id_CA X509 '" << gaa_test::ca_name(k) << "'\n";
        if (i % 4 == 1) f << "access_id_CA X509 '" << gaa_test::ca_name(k + 1) << "'\n";
        f << "pos_rights tolvex CA:sign\n";
        if (i % 3 != 2) f << "cond_subjects tolvex '\"/C=XX/O=Example Org " << k << "/*\"'\n";
        if (i % 2 == 0) f << "cond_banned_subjects tolvex '\"/C=XX/CN=Banned " << k % 3 << "\"'\n";
        if (i % 7 == 3) f << "neg_rights tolvex CA:sign\n";
    }
    return f.str();
}

TEST(ParserDifferential, SeedCorpusGivesTheSameRecords) {
    std::vector<std::string> seeds = seed_files();
    ASSERT_FALSE(seeds.empty());
    for (const std::string &path : seeds) {
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first argument keep this from being read as a function
        // declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        expect_same(path, text);
        // Every cut of a seed reaches the failure paths of each stage.
        for (size_t cut = 0; cut < text.size(); cut += 7) {
            // Starts with the empty file at cut 0 and goes on in steps of 7, so a 20-byte seed is
            // also tried at 7 and 14 bytes.
            expect_same(path + " cut at " + std::to_string(cut), text.substr(0, cut));
        }
    }
}

TEST(ParserDifferential, PublishedStyleAndRepeatingPoliciesGiveTheSameRecords) {
    const struct {
        const char *label;
        std::string text;
    } cases[] = {
        {"published style, 1 entry", gaa_test::large_policy(1)},
        {"published style, 300 entries", gaa_test::large_policy(300)},
        {"300 entries over 20 CAs", repeating_file(300, 20)},
        {"60 entries over 3 CAs", repeating_file(60, 3)},
    };
    for (const auto &c : cases) expect_same(c.label, c.text);
    // Files longer than the reader's window, shifted so that words, quoted strings and
    // comments fall across the places where it slides on.
    const std::string big = gaa_test::large_policy(120);
    // Thirteen files, with 0 to 1164 leading spaces in steps of 97, so the same text meets the
    // window's edges at different places.
    for (size_t shift = 0; shift < 1200; shift += 97) {
        expect_same("shifted by " + std::to_string(shift), std::string(shift, ' ') + big);
    }
    expect_same("long white space", std::string(40000, ' ') + big);
    expect_same("long comment", "#" + std::string(40000, 'c') + "\n" + big);
    // No newline follows, so this comment is ended by the end of the file.
    expect_same("long comment at the end", big + "#" + std::string(40000, 'c'));
}

TEST(ParserDifferential, WordsAroundTheLongestLengthGiveTheSameRecords) {
    auto run = [](size_t n) { return std::string(n, 'v'); };
    for (size_t n : {1021, 1022, 1023, 1024, 1025, 2100}) {
        // The quoted forms are sized so that an inner space or quote counts towards n. For n =
        // 1023 the third holds 511 letters, a space and 511 letters, and the fifth holds 1022
        // letters and a quote.
        const std::string fields[] = {
            run(n),
            "'" + run(n) + "'",
            "'" + run(n / 2) + " " + run(n - n / 2 - 1) + "'",
            "'" + run(n / 2) + "'" + run(n - n / 2 - 1) + "'",
            "'" + run(n - 1) + "''",
            "'" + run(n) + " \n unterminated",
            "'#" + run(n) + "' x\nX509 v",
        };
        for (const std::string &field : fields) {
            expect_same("field of " + std::to_string(n) + ": " + field.substr(0, 3),
                        "access_id_CA X509 " + field + "\npos_rights tolvex CA:sign\n");
            // Here the field is the last thing in the file, so the end of input and not a newline
            // follows it.
            expect_same(
                "condition of " + std::to_string(n),
                "access_id_CA X509 a pos_rights tolvex CA:sign cond_subjects tolvex " + field);
        }
    }
}

// Beyond what the earlier parser could read in reasonable time: tens of thousands of distinct
// conditions, with repeats among them, each stored once and shared by its repeats.
TEST(ParserDifferential, TensOfThousandsOfConditionsAreEachStoredOnce) {
    constexpr int kDistinct = 70000;
    std::string text = "access_id_CA X509 a\npos_rights tolvex CA:sign\n";
    for (int i = 0; i < kDistinct; ++i) {
        text += "cond_x t " + std::to_string(i) + "\n";
        // Adds 70 repeats, at i = 999, 1999 and so on up to 69999. They name values 499, 999, 1499
        // up to 34999: each was written earlier and none is picked twice, so no condition gets
        // more than two references.
        if (i % 1000 == 999) text += "cond_x t " + std::to_string(i / 2) + "\n";
    }
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    gaa_policy_reader reader(f);
    gaa_principals *policy = nullptr;
    ASSERT_EQ(gaa_tolvex_parse_policy(&reader, &policy), 0);
    ASSERT_NE(policy, nullptr);
    int bindings = 0, shared = 0;
    std::set<const gaa_conditions *> distinct;
    for (gaa_cond_bindings *b = policy->rights->cond_bindings; b != nullptr; b = b->next) {
        ++bindings;
        distinct.insert(b->condition);
        // Counts bindings, not conditions. A shared condition is met once at its first appearance
        // and once at its repeat, which is why 70 repeats give 140.
        if (b->condition->reference_count == 2) ++shared;
    }
    EXPECT_EQ(bindings, kDistinct + kDistinct / 1000);
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kDistinct));
    EXPECT_EQ(shared, 2 * (kDistinct / 1000));  // each repeat and its first appearance
    int32_t minor = 0;
    gaa_release_principals(&minor, &policy);
}

TEST(ParserDifferential, GeneratedFilesGiveTheSameRecords) {
    // A fixed seed makes each run produce the same files. The standard fixes the output of mt19937
    // but not that of uniform_int_distribution, so another standard library may generate different
    // ones.
    std::mt19937 rng(20261220);
    int parsed = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = generated_file(rng);
        expect_same("generated file " + std::to_string(i), text);
        // Stops at the first mismatch, since each one prints its whole file.
        if (HasFailure()) break;
        // Parses the file once more, because expect_same compares the results without returning
        // them.
        parsed += parse_with(gaa_tolvex_parse_policy, text).rc == 0;
    }
    // The generator must reach successful parses too, not only syntax errors.
    EXPECT_GT(parsed, 100);
}

}  // namespace
