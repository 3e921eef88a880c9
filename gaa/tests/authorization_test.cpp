// The authorization check through libAZPOL32.so, called as the proxy library calls it:
// initialize, retrieve, check, release the policy, clean up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "env_guard.h"
#include "gaa.h"
#include "gaa_test_support.h"

namespace {

using gaa_test::TempDir;

const char kCa[] = "/C=XX/O=Example Org/CN=Example Org CA";
const char kJane[] = "/C=XX/O=Example Org/CN=Jane Roe";
const char kStranger[] = "/C=YY/O=Other Lab/CN=John Doe";

// The single quotes make the CA name, which contains spaces, one word of the policy. As a
// std::string the line can be joined to literals with + in the case tables.
const std::string kCaLine = std::string("access_id_CA X509 '") + kCa + "'\n";
// Two patterns that differ just in the case of the country. "/C=xx/O=Example Org/CN=Jane Roe" is
// granted through the second one, while kStranger, under /C=YY, fits neither.
const std::string kSubjects =
    "cond_subjects tolvex '\"/C=XX/O=Example Org/*\" \"/C=xx/O=Example Org/*\"'\n";

// What remains of a check once its records are released, so it holds plain values and no pointers.
// The numbers start at 99, which no case expects, so a status that the check did not write fails
// the comparison.
struct Outcome {
    int32_t answer = 99;
    int32_t minor = 99;
    bool answer_made = false;
    bool answer_rights = false;
};

// One check exactly as the proxy library runs it.
Outcome check(const std::string &policy_path, const char *ca, const char *subject,
              gaa_condition_callback callback = nullptr) {
    Outcome o;
    gaa_sec_context *context = nullptr;
    gaa_rights *right = nullptr;
    gaa_buffer *options = nullptr;
    gaa_policy_source *source = nullptr;
    gaa_answer *answer = nullptr;
    gaa_principals *policy = nullptr;
    // Kept apart from o.minor, so that retrieval and release cannot overwrite the status that the
    // check itself left.
    int32_t minor = 0;
    EXPECT_EQ(gaa_tolvex_initialize(&context, &right, &options, &source, ca, subject,
                                    policy_path.c_str()),
              0);
    // The callback is a field of the context, so it can be set only after initialize has made one
    // and must be set before the check. Callers that pass no callback store null here.
    context->condition_callback = callback;
    EXPECT_EQ(
        gaa_get_object_policy_info(&minor, nullptr, source, gaa_tolvex_policy_retrieve, &policy), 0)
        << (source->error_text ? source->error_text : "");
    o.answer = gaa_check_authorization(&o.minor, context, policy, right, options, &answer);
    // Both flags are taken before cleanup, which is given the address of answer and may leave
    // nothing to look at.
    o.answer_made = answer != nullptr;
    o.answer_rights = answer != nullptr && answer->rights != nullptr;
    // The policy is released while the answer still exists. That order works because the answer
    // holds its own reference to the rights it matched.
    if (policy != nullptr) gaa_release_principals(&minor, &policy);
    EXPECT_EQ(gaa_tolvex_cleanup(&context, &right, options, &answer, source, nullptr), 0);
    return o;
}

// The two flags tell three endings apart. With no entry for the CA there is no answer record. With
// an entry whose deciding right does not grant, there is an answer without rights. Once a tolvex
// pos_rights is matched, the answer carries the rights, even when a condition then turns the
// result into no or maybe.
TEST(Authorization, ChecksAnswerFromTheCasEntry) {
    struct Case {
        const char *label;
        std::string policy;
        const char *ca;
        const char *subject;
        int32_t answer;
        bool answer_made;
        bool answer_rights;
    };
    // Order in the file matters in several cases. An anybody entry placed before the CA's own
    // denies a CA that its own entry would allow, and the same entry placed after it has no
    // effect. Likewise a neg_rights ahead of a pos_rights in one entry decides. The last case
    // differs from kCa by one trailing space and finds no entry.
    const Case cases[] = {
        {"no conditions grants any subject", kCaLine + "pos_rights tolvex CA:sign\n", kCa,
         kStranger, GAA_YES, true, true},
        {"a matching pattern", kCaLine + "pos_rights tolvex CA:sign\n" + kSubjects, kCa, kJane,
         GAA_YES, true, true},
        {"the other case form of the country", kCaLine + "pos_rights tolvex CA:sign\n" + kSubjects,
         kCa, "/C=xx/O=Example Org/CN=Jane Roe", GAA_YES, true, true},
        {"no matching pattern", kCaLine + "pos_rights tolvex CA:sign\n" + kSubjects, kCa, kStranger,
         GAA_NO, true, true},
        {"a banned subject",
         kCaLine + "pos_rights tolvex CA:sign\n" + kSubjects +
             "cond_banned_subjects tolvex '\"/C=XX/O=Example Org/CN=Jane*\"'\n",
         kCa, kJane, GAA_NO, true, true},
        {"an unknown condition type", kCaLine + "pos_rights tolvex CA:sign\ncond_hours tolvex 9\n",
         kCa, kJane, GAA_MAYBE, true, true},
        {"a condition of another authority",
         kCaLine + "pos_rights tolvex CA:sign\ncond_subjects example '\"/C=XX/*\"'\n", kCa, kJane,
         GAA_MAYBE, true, true},
        {"a right of authority X509", kCaLine + "pos_rights X509 CA:sign\n", kCa, kJane, GAA_NO,
         true, false},
        {"a first right that denies",
         kCaLine + "neg_rights tolvex CA:sign\npos_rights tolvex CA:sign\n", kCa, kJane, GAA_NO,
         true, false},
        {"no entry for the CA and no anybody entry",
         "access_id_CA X509 '/C=YY/O=Other Lab/CN=Other Lab CA'\npos_rights tolvex CA:sign\n", kCa,
         kJane, GAA_NO, false, false},
        {"an anybody entry before the CA's own decides",
         "access_id_ANYBODY\nneg_rights tolvex CA:sign\n" + kCaLine + "pos_rights tolvex CA:sign\n",
         kCa, kJane, GAA_NO, true, false},
        {"an anybody entry after the CA's own is not reached",
         kCaLine + "pos_rights tolvex CA:sign\naccess_id_ANYBODY\nneg_rights tolvex CA:sign\n", kCa,
         kJane, GAA_YES, true, true},
        {"an anybody entry serves an unlisted CA",
         "access_id_CA X509 '/C=YY/O=Other Lab/CN=Other Lab CA'\npos_rights tolvex CA:sign\n"
         "access_id_ANYBODY\npos_rights tolvex CA:sign\n" +
             kSubjects,
         kCa, kJane, GAA_YES, true, true},
        {"a CA named access_id_ANYBODY asks as anybody",
         "access_id_ANYBODY\npos_rights tolvex CA:sign\n", "access_id_ANYBODY", kJane, GAA_YES,
         true, true},
        {"names are compared exactly", kCaLine + "pos_rights tolvex CA:sign\n",
         "/C=XX/O=Example Org/CN=Example Org CA ", kJane, GAA_NO, false, false},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = dir.write(GAA_POLICY_FILE_NAME, c.policy);
        Outcome o = check(path, c.ca, c.subject);
        EXPECT_EQ(o.answer, c.answer);
        // A refusal is an ordinary answer, so the minor status is 0 in each case, even where no
        // entry was found. The test of a context without an identity principal shows the other
        // outcome, -1.
        EXPECT_EQ(o.minor, 0);
        EXPECT_EQ(o.answer_made, c.answer_made);
        EXPECT_EQ(o.answer_rights, c.answer_rights);
    }
}

TEST(Authorization, APublishedStylePolicyOfManyCas) {
    TempDir dir;
    // 150 entries are numbered 0 to 149, so the cases can reach the first and the last of them as
    // well as the closing anybody entry.
    std::string path = dir.write(GAA_POLICY_FILE_NAME, gaa_test::large_policy(150));
    using gaa_test::ca_name;
    struct Case {
        std::string ca;
        const char *subject;
        int32_t answer;
    };
    // The expected answers follow from the patterns large_policy writes. "Example Org 57" alone
    // fails because the pattern wants a slash after it. "Unit ?" takes one character, so Unit 7
    // passes and Unit 77 does not. The dot in the host pattern is literal, so host3Xexample17.org
    // fails. Entry 33 is divisible by 3 and has a banned list, 34 has none. 149 % 5 is 4, so that
    // entry also names a second CA ending in " 2".
    const Case cases[] = {
        {ca_name(0), "/C=XX/O=Example Org 0/CN=Jane Roe", GAA_YES},
        {ca_name(57), "/C=xx/O=Example Org 57/CN=Jane Roe", GAA_YES},
        {ca_name(57), "/C=XX/O=Example Org 58/CN=Jane Roe", GAA_NO},
        {ca_name(57), "/C=XX/O=Example Org 57", GAA_NO},
        {ca_name(99), "/C=XX/O=Example Org 99 Labs/OU=Unit 7/CN=Jane Roe", GAA_YES},
        {ca_name(99), "/C=XX/O=Example Org 99 Labs/OU=Unit 77/CN=Jane Roe", GAA_NO},
        {ca_name(17), "/DC=org/DC=example17/CN=host3.example17.org", GAA_YES},
        {ca_name(17), "/DC=org/DC=example17/CN=host3Xexample17.org", GAA_NO},
        {ca_name(17), "/DC=org/DC=example17/CN=hostA.example17.org", GAA_NO},
        {ca_name(18), "/DC=org/DC=example17/CN=host3.example17.org", GAA_NO},
        {ca_name(33), "/C=XX/O=Example Org 33/CN=Banned User", GAA_NO},
        {ca_name(33), "/C=XX/O=Example Org 33/CN=Jane Roe", GAA_YES},
        {ca_name(34), "/C=XX/O=Example Org 34/CN=Banned User", GAA_YES},
        {ca_name(149) + " 2", "/C=XX/O=Example Org 149/CN=Jane Roe", GAA_YES},
        {"/C=ZZ/O=Nowhere/CN=Nowhere CA", "/C=ZZ/O=Nowhere/CN=Jane Roe", GAA_NO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ca + " signs " + c.subject);
        EXPECT_EQ(check(path, c.ca.c_str(), c.subject).answer, c.answer);
    }
}

// Holds the type of the last condition handed to the callback, which lets the test see that the
// callback was reached and for what.
std::string g_seen_condition;
// Writes the answer only for cond_hours; for another type the value already in *answer stays as it
// was.
void approve_hours(gaa_sec_context *, gaa_buffer *, gaa_conditions *c, int32_t *answer) {
    g_seen_condition = c->type;
    if (std::string(c->type) == "cond_hours") *answer = GAA_YES;
}

TEST(Authorization, TheContextsCallbackJoinsTheCheck) {
    TempDir dir;
    std::string path = dir.write(GAA_POLICY_FILE_NAME,
                                 kCaLine + "pos_rights tolvex CA:sign\ncond_hours tolvex 9\n");
    // The same file is checked twice, so the callback is the only difference: an unknown condition
    // gives maybe by itself and yes once the callback approves it.
    EXPECT_EQ(check(path, kCa, kJane).answer, GAA_MAYBE);
    EXPECT_EQ(check(path, kCa, kJane, approve_hours).answer, GAA_YES);
    EXPECT_EQ(g_seen_condition, "cond_hours");
}

// The policy grants any CA through its anybody entry, so a no here can come only from the missing
// principal or context and not from the policy.
TEST(Authorization, AContextWithoutIdentityPrincipalFindsNoEntry) {
    TempDir dir;
    gaa_test::Retrieved r =
        gaa_test::retrieve_text(dir, "access_id_ANYBODY\npos_rights tolvex CA:sign\n");
    ASSERT_NE(r.policy, nullptr);
    gaa_rights *right = nullptr;
    gaa_sec_context *context = nullptr;
    gaa_tolvex_initialize(&context, &right, nullptr, nullptr, kCa, nullptr, nullptr);
    int32_t minor = 0;
    gaa_release_principals(&minor, &context->identity_cred->principal);
    // Null is the state under test. It also leaves no pointer to the released record for the check
    // or the later cleanup to follow.
    context->identity_cred->principal = nullptr;

    gaa_answer *answer = nullptr;
    // Cleared before each call, so that the -1 seen afterwards must have been written by that
    // call.
    minor = 0;
    EXPECT_EQ(gaa_check_authorization(&minor, context, r.policy.get(), right, nullptr, &answer),
              GAA_NO);
    EXPECT_EQ(minor, -1);
    EXPECT_EQ(answer, nullptr);
    minor = 0;
    EXPECT_EQ(gaa_check_authorization(&minor, nullptr, r.policy.get(), right, nullptr, &answer),
              GAA_NO);
    EXPECT_EQ(minor, -1);
    gaa_tolvex_cleanup(&context, &right, nullptr, nullptr, nullptr, nullptr);
}

TEST(Authorization, TheAnswerKeepsTheMatchedRightsAfterThePolicyIsReleased) {
    TempDir dir;
    std::string path =
        dir.write(GAA_POLICY_FILE_NAME, kCaLine + "pos_rights tolvex CA:sign\n" + kSubjects);
    gaa_sec_context *context = nullptr;
    gaa_rights *right = nullptr;
    gaa_buffer *options = nullptr;
    gaa_policy_source *source = nullptr;
    gaa_principals *policy = nullptr;
    gaa_answer *answer = nullptr;
    int32_t minor = 0;
    gaa_tolvex_initialize(&context, &right, &options, &source, kCa, kJane, path.c_str());
    ASSERT_EQ(
        gaa_get_object_policy_info(&minor, nullptr, source, gaa_tolvex_policy_retrieve, &policy),
        0);
    ASSERT_EQ(gaa_check_authorization(&minor, context, policy, right, options, &answer), GAA_YES);
    ASSERT_NE(answer->rights, nullptr);
    // The pointers are equal, so the answer shares the policy's record instead of copying it. The
    // count of 2 is the policy entry plus the answer, and releasing the policy takes it down to 1.
    EXPECT_EQ(answer->rights, policy->rights);
    EXPECT_EQ(answer->rights->reference_count, 2);
    gaa_release_principals(&minor, &policy);
    EXPECT_EQ(answer->rights->reference_count, 1);
    EXPECT_STREQ(answer->rights->value, "CA:sign");
    // The result of evaluating a condition is stored in the condition record itself. Reading it
    // here, after the policy is gone, also shows that the bindings and conditions below the kept
    // rights live on with them.
    EXPECT_EQ(answer->rights->cond_bindings->condition->status,
              GAA_COND_FLG_EVALUATED | GAA_COND_FLG_MET);
    gaa_tolvex_cleanup(&context, &right, options, &answer, source, nullptr);
}

TEST(Authorization, InquiryReturnsTheEntrysRightsWithoutAReference) {
    TempDir dir;
    gaa_test::Retrieved r = gaa_test::retrieve_text(
        dir, kCaLine + "neg_rights tolvex CA:sign\npos_rights tolvex CA:sign\n" + kSubjects);
    ASSERT_NE(r.policy, nullptr);
    gaa_sec_context *context = nullptr;
    gaa_sec_context *stranger = nullptr;
    // Inquiry needs just a context, so the other outputs are passed as null and are not made.
    gaa_tolvex_initialize(&context, nullptr, nullptr, nullptr, kCa, nullptr, nullptr);
    gaa_tolvex_initialize(&stranger, nullptr, nullptr, nullptr, "/C=ZZ/CN=Nobody CA", nullptr,
                          nullptr);
    // Starts at a value other than 0, so the check for 0 proves that the inquiry writes the
    // status.
    int32_t minor = 5;
    gaa_rights *rights = nullptr;
    EXPECT_EQ(gaa_inquire_policy_info(&minor, context, r.policy.get(), &rights), 0);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(rights, r.policy->rights);
    // Still 1, the policy's own reference. The caller only borrows the list: it must not release
    // it and may use it only while r.policy lives.
    EXPECT_EQ(rights->reference_count, 1);
    EXPECT_STREQ(rights->type, "neg_rights");

    // A non-null marker that is compared but never dereferenced. With null as the start value, an
    // output left alone would look the same as one set to null.
    gaa_rights *untouched = reinterpret_cast<gaa_rights *>(&minor);
    // Finding no entry is no error for the inquiry: it returns 0 and does not write the output, so
    // callers have to initialize the pointer themselves.
    EXPECT_EQ(gaa_inquire_policy_info(&minor, stranger, r.policy.get(), &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<gaa_rights *>(&minor));
    gaa_tolvex_cleanup(&context, nullptr, nullptr, nullptr, nullptr, nullptr);
    gaa_tolvex_cleanup(&stranger, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The cases cover where the policy path comes from. A given path is used as it stands; otherwise
// the value of X509_CERT_DIR is followed by "/ca-signing-policy.conf"; with neither, the call
// returns GAA_INIT_NO_POLICY_PATH and the source carries code 100 and a message. The word
// access_id_ANYBODY in place of a CA name becomes the principal's type, with one space as
// authority and as value.
TEST(Initialization, BuildsTheRequestOfOneCheck) {
    struct Case {
        const char *label;
        const char *ca;
        const char *path;
        // nullopt stands for a variable that is not defined, which is different from one defined
        // as an empty string.
        std::optional<std::string> cert_dir;
        int32_t result;
        // Type, authority and value of the identity principal, in that order.
        const char *principal[3];
        std::string source_path;  // "(null)" when none
        int32_t code;
        const char *text;
    };
    const Case cases[] = {
        {"a CA and a path",
         kCa,
         "/etc/varn/certificates/ca-signing-policy.conf",
         std::nullopt,
         0,
         {"access_id_CA", "X509", kCa},
         "/etc/varn/certificates/ca-signing-policy.conf",
         0,
         nullptr},
        {"the anybody word",
         "access_id_ANYBODY",
         "/p",
         std::nullopt,
         0,
         {"access_id_ANYBODY", " ", " "},
         "/p",
         0,
         nullptr},
        {"the default location from X509_CERT_DIR",
         kCa,
         nullptr,
         "/srv/example certs",
         0,
         {"access_id_CA", "X509", kCa},
         "/srv/example certs/ca-signing-policy.conf",
         0,
         nullptr},
        {"a given path wins over X509_CERT_DIR",
         kCa,
         "/p",
         "/srv/certs",
         0,
         {"access_id_CA", "X509", kCa},
         "/p",
         0,
         nullptr},
        {"no location at all",
         kCa,
         nullptr,
         std::nullopt,
         GAA_INIT_NO_POLICY_PATH,
         {"access_id_CA", "X509", kCa},
         "(null)",
         100,
         "Can not find default policy location. X509_CERT_DIR is not defined.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        varn::testing::EnvGuard env;
        env.set("X509_CERT_DIR", c.cert_dir);
        gaa_sec_context *context = nullptr;
        gaa_rights *right = nullptr;
        gaa_buffer *options = nullptr;
        gaa_policy_source *source = nullptr;
        EXPECT_EQ(gaa_tolvex_initialize(&context, &right, &options, &source, c.ca, kJane, c.path),
                  c.result);
        // Every output asked for is made, also when the location is missing.
        ASSERT_NE(context, nullptr);
        const gaa_principals *p = context->identity_cred->principal;
        EXPECT_STREQ(p->type, c.principal[0]);
        EXPECT_STREQ(p->authority, c.principal[1]);
        EXPECT_STREQ(p->value, c.principal[2]);
        ASSERT_NE(right, nullptr);
        EXPECT_STREQ(right->type, "pos_rights");
        EXPECT_STREQ(right->authority, "tolvex");
        EXPECT_STREQ(right->value, "CA:sign");
        EXPECT_EQ(right->reference_count, 1);
        EXPECT_EQ(right->next, nullptr);
        ASSERT_NE(options, nullptr);
        EXPECT_STREQ(options->value, kJane);
        // This compares addresses, not text: together with the line before, it shows that options
        // holds its own copy of the subject.
        EXPECT_NE(options->value, kJane);
        // The length leaves out the terminating zero.
        EXPECT_EQ(options->length, strlen(kJane));
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(gaa_test::shown(source->path), c.source_path);
        EXPECT_EQ(source->error_code, c.code);
        if (c.text) {
            EXPECT_STREQ(source->error_text, c.text);
        } else {
            EXPECT_EQ(source->error_text, nullptr);
        }
        // context and right are passed by address and come back null. options and source are
        // passed by value, so these two locals still hold their old addresses and must not be used
        // after this call.
        EXPECT_EQ(gaa_tolvex_cleanup(&context, &right, options, nullptr, source, nullptr), 0);
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(right, nullptr);
    }
}

// Each output pointer may be null, and with none asked for even a missing policy location is no
// error. Cleanup accepts both a null argument and the address of a null pointer.
TEST(Initialization, OnlyTheOutputsAskedForAreMade) {
    EXPECT_EQ(gaa_tolvex_initialize(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(gaa_tolvex_cleanup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    gaa_sec_context *none = nullptr;
    EXPECT_EQ(gaa_tolvex_cleanup(&none, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(Cleanup, ReleasesATextTripleList) {
    // Built with calloc and strdup, since the cleanup call takes over the nodes and their strings.
    // The null third field covers a triple that is not completely filled.
    auto triple = [](gaa_text_triple *next) {
        auto *t = static_cast<gaa_text_triple *>(calloc(1, sizeof(gaa_text_triple)));
        t->first = strdup("a");
        t->second = strdup("b");
        t->third = nullptr;
        t->next = next;
        return t;
    };
    // Nested calls build the list from its tail: the innermost triple is the last node, with a
    // null next.
    gaa_text_triple *list = triple(triple(triple(nullptr)));
    EXPECT_EQ(gaa_tolvex_cleanup(nullptr, nullptr, nullptr, nullptr, nullptr, &list), 0);
}

}  // namespace
