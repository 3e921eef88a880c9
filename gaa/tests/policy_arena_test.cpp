// The memory a policy is read into: records of a policy share an arena that lives exactly as
// long as its last record, callers may mix records of their own into a policy and replace its
// strings, and when the arena space runs out records come from malloc without any difference.
// (The sanitizer build also checks that nothing leaks or is freed twice.)
#include "policy_arena.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "gaa_internal.h"
#include "gaa_test_support.h"

namespace {

using gaa_test::PolicyPtr;
using gaa_test::render;
using gaa_test::retrieve_text;
using gaa_test::TempDir;

std::string entry(int i) {
    std::string n = std::to_string(i);
    return "access_id_CA X509 '/C=XX/O=Org " + n + "/CN=Org " + n +
           " CA'\n"
           "pos_rights tolvex CA:sign\n"
           "cond_subjects tolvex '\"/C=XX/O=Org " +
           n +
           "/*\"'\n"
           "cond_banned_subjects tolvex '\"/C=XX/O=Org " +
           n + "/CN=Banned*\"'\n";
}

// Large enough that one policy fills several chunks.
std::string policy_of(int entries, int first = 0) {
    std::string f;
    for (int i = first; i < first + entries; ++i) f += entry(i);
    return f;
}

char *copy(const char *text) {
    char *c = static_cast<char *>(malloc(strlen(text) + 1));
    strcpy(c, text);
    return c;
}

TEST(PolicyArena, LivesUntilTheLastRecordOfThePolicyGoes) {
    TempDir dir;
    long before = gaa_arena_live_count();
    gaa_test::Retrieved r = retrieve_text(dir, policy_of(3));
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(gaa_arena_live_count(), before + 1);

    // An answer holds the matched rights of the last entry; the policy goes first.
    gaa_sec_context *context = nullptr;
    gaa_rights *right = nullptr;
    gaa_buffer *options = nullptr;
    gaa_tolvex_initialize(&context, &right, &options, nullptr, "/C=XX/O=Org 2/CN=Org 2 CA",
                          "/C=XX/O=Org 2/CN=Jane", nullptr);
    gaa_answer *answer = nullptr;
    int32_t minor = 0;
    ASSERT_EQ(gaa_check_authorization(&minor, context, r.policy.get(), right, options, &answer),
              GAA_YES);
    r.policy.reset();
    EXPECT_EQ(gaa_arena_live_count(), before + 1);
    ASSERT_NE(answer->rights, nullptr);
    EXPECT_STREQ(answer->rights->value, "CA:sign");
    EXPECT_STREQ(answer->rights->cond_bindings->condition->value, "\"/C=XX/O=Org 2/*\"");
    gaa_tolvex_cleanup(&context, &right, options, &answer, nullptr, nullptr);
    EXPECT_EQ(gaa_arena_live_count(), before);
}

TEST(PolicyArena, CallersMayMixTheirOwnRecordsAndStringsIntoAPolicy) {
    TempDir dir;
    long before = gaa_arena_live_count();
    gaa_test::Retrieved r = retrieve_text(dir, policy_of(2));
    ASSERT_EQ(r.result, 0);
    gaa_principals *policy = r.policy.get();

    // A string of a read record replaced, one set by the caller, and a whole principal of the
    // caller's behind the read ones, with rights of its own.
    policy->value = gaa_strcopy("/C=XX/CN=Replaced", policy->value);
    policy->next->rights->authority = copy("caller");
    gaa_principals *own = nullptr;
    gaa_allocate_principals(&own);
    own->type = copy("access_id_CA");
    own->authority = copy("X509");
    own->value = copy("/C=XX/CN=Own CA");
    gaa_allocate_rights(&own->rights);
    own->rights->reference_count = 1;
    own->rights->type = copy("pos_rights");
    policy->next->next = own;

    std::string shown = render(policy);
    EXPECT_NE(shown.find("access_id_CA|X509|/C=XX/CN=Replaced -> R1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("pos_rights|caller|CA:sign"), std::string::npos) << shown;
    EXPECT_NE(shown.find("access_id_CA|X509|/C=XX/CN=Own CA"), std::string::npos) << shown;
    r.policy.reset();
    EXPECT_EQ(gaa_arena_live_count(), before);
}

TEST(PolicyArena, ManyPoliciesAliveAtOnceKeepTheirRecords) {
    TempDir dir;
    long before = gaa_arena_live_count();
    struct Kept {
        PolicyPtr policy;
        std::string shown;
    };
    std::vector<Kept> kept;
    auto read = [&](int k) {
        gaa_test::Retrieved r = retrieve_text(dir, policy_of(150, 1000 * k));
        EXPECT_EQ(r.result, 0);
        std::string shown = render(r.policy.get());
        kept.push_back({std::move(r.policy), shown});
    };
    for (int k = 0; k < 40; ++k) read(k);
    EXPECT_EQ(gaa_arena_live_count(), before + 40);
    // Every other one goes; the chunks they leave are used again by the next ones.
    for (size_t i = 0; i < kept.size(); i += 2) kept[i].policy.reset();
    for (int k = 40; k < 60; ++k) read(k);
    for (const Kept &k : kept) {
        if (k.policy) {
            EXPECT_EQ(render(k.policy.get()), k.shown);
        }
    }
    kept.clear();
    EXPECT_EQ(gaa_arena_live_count(), before);
}

TEST(PolicyArena, PoliciesAreReadOnSeveralThreadsAtOnce) {
    TempDir dir;
    std::vector<std::string> paths, expected;
    for (int t = 0; t < 8; ++t) {
        std::string text = policy_of(60 + 10 * t, 100 * t);
        paths.push_back(dir.write("policy-" + std::to_string(t), text));
        expected.push_back(render(retrieve_text(dir, text).policy.get()));
    }
    long before = gaa_arena_live_count();
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                gaa_test::Retrieved r = gaa_test::retrieve_path(paths[t].c_str());
                if (r.result != 0 || render(r.policy.get()) != expected[t]) ++mismatches[t];
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
    EXPECT_EQ(gaa_arena_live_count(), before);
}

TEST(PolicyArena, WhenTheSpaceRunsOutRecordsComeFromMallocAlike) {
    TempDir dir;
    const std::string text = policy_of(400);
    const std::string expected = render(retrieve_text(dir, text).policy.get());
    long before = gaa_arena_live_count();
    // One chunk for the whole process: the policy starts in it and goes on in malloc blocks,
    // and a second policy read meanwhile gets no arena at all.
    gaa_arena_chunk_limit = 1;
    gaa_test::Retrieved first = retrieve_text(dir, text);
    gaa_test::Retrieved second = retrieve_text(dir, text);
    gaa_arena_chunk_limit = 0;
    ASSERT_EQ(first.result, 0);
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(render(first.policy.get()), expected);
    EXPECT_EQ(render(second.policy.get()), expected);
    EXPECT_EQ(gaa_arena_live_count(), before + 1);
    first.policy.reset();
    second.policy.reset();
    EXPECT_EQ(gaa_arena_live_count(), before);
}

TEST(PolicyArena, AFailedParseLeavesNoArenaBehind) {
    TempDir dir;
    long before = gaa_arena_live_count();
    for (const std::string &text :
         {policy_of(300) + "pos_rights tolvex\n", policy_of(300) + "cond_x tolvex 'open",
          policy_of(300) + "junk"}) {
        gaa_test::Retrieved r = retrieve_text(dir, text);
        EXPECT_NE(r.result, 0);
        EXPECT_EQ(r.policy, nullptr);
        EXPECT_EQ(gaa_arena_live_count(), before);
    }
}

}  // namespace
