// The records' allocation, reference-counted release, utilities and the fatal out-of-memory
// report. Leaks and double frees show in the sanitizer and valgrind runs of these tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "gaa.h"
#include "gaa_internal.h"

namespace {

// Returns a heap copy. The null second argument means there is no old string for gaa_strcopy to
// free. The records built below need heap strings, because the release functions free them.
char *dup(const char *s) {
    return gaa_strcopy(s, nullptr);
}

// The reference count is left at its initial 0. A test that hangs the right on a holder sets or
// raises the count itself, because assigning the pointer counts nothing.
gaa_rights *make_right(const char *type, const char *authority, const char *value) {
    gaa_rights *r = nullptr;
    gaa_allocate_rights(&r);
    r->type = dup(type);
    r->authority = dup(authority);
    r->value = dup(value);
    return r;
}

gaa_principals *make_principal(const char *type, const char *authority, const char *value) {
    gaa_principals *p = nullptr;
    gaa_allocate_principals(&p);
    p->type = dup(type);
    p->authority = dup(authority);
    p->value = dup(value);
    return p;
}

// Starts with a count of 0, like the rights. bind() adds a hold for each binding that points at
// the condition.
gaa_conditions *make_condition(const char *type, const char *authority, const char *value) {
    gaa_conditions *c = nullptr;
    gaa_allocate_conditions(&c);
    c->type = dup(type);
    c->authority = dup(authority);
    c->value = dup(value);
    return c;
}

// Takes one hold on the condition, so binding a new condition leaves its count at 1. The binding's
// own count stays 0 until the caller counts the rights or attributes that point to it.
gaa_cond_bindings *bind(gaa_conditions *c) {
    gaa_cond_bindings *b = nullptr;
    gaa_allocate_cond_bindings(&b);
    b->condition = c;
    c->reference_count++;
    return b;
}

TEST(Allocation, CompositeRecordsComeWithTheirParts) {
    gaa_sec_context *context = nullptr;
    ASSERT_EQ(gaa_allocate_sec_context(&context), 0);
    ASSERT_NE(context, nullptr);
    gaa_identity_cred *cred = context->identity_cred;
    ASSERT_NE(cred, nullptr);
    ASSERT_NE(cred->principal, nullptr);
    EXPECT_EQ(cred->principal->type, nullptr);
    EXPECT_EQ(cred->principal->rights, nullptr);
    ASSERT_NE(cred->conditions, nullptr);
    // The credential already holds its conditions record. A record taken directly from
    // gaa_allocate_conditions starts at 0 instead, as the counts after bind() show.
    EXPECT_EQ(cred->conditions->reference_count, 1);
    EXPECT_EQ(cred->conditions->status, 0u);
    ASSERT_NE(cred->credential_data, nullptr);
    EXPECT_EQ(cred->credential_data->length, 0u);
    EXPECT_EQ(cred->credential_data->value, nullptr);
    EXPECT_EQ(cred->next, nullptr);
    EXPECT_EQ(context->authr_cred, nullptr);
    EXPECT_EQ(context->attributes, nullptr);
    EXPECT_EQ(context->state_buffer, nullptr);
    EXPECT_EQ(context->condition_callback, nullptr);
    EXPECT_EQ(context->spare_callback_1, nullptr);
    EXPECT_EQ(context->spare_callback_2, nullptr);

    gaa_answer *answer = nullptr;
    ASSERT_EQ(gaa_allocate_answer(&answer), 0);
    ASSERT_NE(answer->period, nullptr);
    EXPECT_EQ(answer->period->start_time, 0u);
    EXPECT_EQ(answer->period->end_time, 0u);
    // An answer starts with a period of its own but no rights. Rights belong to a policy and are
    // attached later with a counted hold.
    EXPECT_EQ(answer->rights, nullptr);

    // An arbitrary nonzero value, so that even a release function storing 0 here would be noticed.
    int32_t minor = 77;
    // One release frees the identity's conditions record, whose count is 1.
    EXPECT_EQ(gaa_release_sec_context(&minor, &context), 0);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(gaa_release_answer(&minor, &answer), 0);
    EXPECT_EQ(minor, 77);  // the release functions never touch the minor status
}

// T is deduced from the release function, so one helper serves each record type. It tries both
// empty forms: no address at all, and the address of a pointer that is null. The label names the
// failing type in the output.
template <typename T>
void expect_null_safe(const char *label, int32_t (*release)(int32_t *, T **)) {
    SCOPED_TRACE(label);
    int32_t minor = 5;
    T *record = nullptr;
    EXPECT_EQ(release(&minor, nullptr), 0);
    EXPECT_EQ(release(&minor, &record), 0);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(minor, 5);
}

TEST(Release, NullAddressesAndNullRecordsDoNothing) {
    int32_t minor = 5;
    // Takes the buffer itself rather than the address of a pointer, so it does not fit the helper
    // and is checked directly.
    EXPECT_EQ(gaa_release_buffer_contents(&minor, nullptr), 0);
    expect_null_safe("buffer", gaa_release_buffer);
    expect_null_safe("principals", gaa_release_principals);
    expect_null_safe("rights", gaa_release_rights);
    expect_null_safe("conditions", gaa_release_conditions);
    expect_null_safe("cond_bindings", gaa_release_cond_bindings);
    expect_null_safe("identity_cred", gaa_release_identity_cred);
    expect_null_safe("authr_cred", gaa_release_authr_cred);
    expect_null_safe("uneval_cred", gaa_release_uneval_cred);
    expect_null_safe("attributes", gaa_release_attributes);
    expect_null_safe("answer", gaa_release_answer);
    expect_null_safe("sec_context", gaa_release_sec_context);
}

// Checks both halves of the split: releasing the record leaves the value to the caller, and
// releasing the contents keeps the record usable with its length and value cleared.
TEST(Release, BufferContentsAndBufferRecordAreSeparate) {
    int32_t minor = 0;
    gaa_buffer *buffer = nullptr;
    gaa_allocate_buffer(&buffer);
    buffer->value = dup("/C=XX/O=Example Org/CN=Jane Roe");
    buffer->length = static_cast<uint32_t>(strlen(buffer->value));

    // The release sets buffer to null, so the value must be saved first or it could no longer be
    // reached and freed.
    char *value = buffer->value;
    EXPECT_EQ(gaa_release_buffer(&minor, &buffer), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_STREQ(value, "/C=XX/O=Example Org/CN=Jane Roe");  // the value was not freed
    free(value);

    gaa_allocate_buffer(&buffer);
    buffer->value = dup("abc");
    buffer->length = 3;
    EXPECT_EQ(gaa_release_buffer_contents(&minor, buffer), 0);
    EXPECT_EQ(buffer->length, 0u);
    EXPECT_EQ(buffer->value, nullptr);
    // The value is already gone, but the record still needs its own release.
    gaa_release_buffer(&minor, &buffer);
}

TEST(Release, RightsSharedByTwoPrincipalsLiveUntilTheLastHolderGoes) {
    int32_t minor = 0;
    gaa_rights *rights = make_right("pos_rights", "tolvex", "CA:sign");
    gaa_principals *first = make_principal("access_id_CA", "X509", "/C=XX/CN=One CA");
    gaa_principals *second = make_principal("access_id_CA", "X509", "/C=XX/CN=Two CA");
    first->rights = second->rights = rights;
    // Two principals point at the rights, so the count must be 2 before either is released. With
    // 1, the first release would free rights that the second principal still uses.
    rights->reference_count = 2;

    gaa_release_principals(&minor, &first);
    EXPECT_EQ(rights->reference_count, 1);
    EXPECT_STREQ(second->rights->value, "CA:sign");
    gaa_release_principals(&minor, &second);  // frees the rights (the leak check sees it)
}

// Covers the counting convention for lists: a principal's hold is counted on the head of its
// rights list alone, while each right in the list counts as a holder of its bindings.
TEST(Release, OnePrincipalReleaseFreesAThreeElementRightsListWithItsBindings) {
    int32_t minor = 0;
    gaa_conditions *shared = make_condition("cond_subjects", "tolvex", "\"/C=XX/*\"");
    gaa_cond_bindings *bindings = bind(shared);  // bound to all three rights
    gaa_rights *head = make_right("pos_rights", "tolvex", "CA:sign");
    head->next = make_right("neg_rights", "tolvex", "CA:sign");
    head->next->next = make_right("pos_rights", "tolvex", "CA:revoke");
    // Raises the bindings' count once per right, from 0 to 3. Releasing the three rights brings it
    // back to 0, and the bindings then give up their single hold on the condition.
    for (gaa_rights *r = head; r; r = r->next) {
        r->cond_bindings = bindings;
        bindings->reference_count++;
    }
    gaa_principals *p = make_principal("access_id_CA", "X509", "/C=XX/CN=One CA");
    p->rights = head;
    // Only the head is counted. The other two rights stay at 0 and are reached through next, so a
    // release has to free a record whose count drops below zero as well as one that reaches it.
    head->reference_count = 1;
    EXPECT_EQ(bindings->reference_count, 3);
    // The condition counts bindings, not rights: one binding shared by three rights is one hold.
    EXPECT_EQ(shared->reference_count, 1);
    gaa_release_principals(&minor, &p);  // 1 -> 0 for the head, 0 -> -1 for the others
}

TEST(Release, CountedReleaseWithOtherHoldersOnlyDropsTheCallersPointer) {
    int32_t minor = 0;
    gaa_conditions *c = make_condition("cond_subjects", "tolvex", "x");
    c->reference_count = 2;
    // A second pointer to the same record. The release clears the pointer it is given, and c
    // remains to look at the surviving record.
    gaa_conditions *mine = c;
    gaa_release_conditions(&minor, &mine);
    EXPECT_EQ(mine, nullptr);
    EXPECT_EQ(c->reference_count, 1);
    EXPECT_STREQ(c->value, "x");
    gaa_release_conditions(&minor, &c);

    gaa_rights *r = make_right("pos_rights", "tolvex", "CA:sign");
    r->reference_count = 2;
    gaa_rights *held = r;
    gaa_release_rights(&minor, &held);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(r->reference_count, 1);
    gaa_release_rights(&minor, &r);
    EXPECT_EQ(r, nullptr);

    gaa_cond_bindings *b = bind(make_condition("cond_x", "tolvex", "y"));
    b->reference_count = 2;
    gaa_cond_bindings *other = b;
    gaa_release_cond_bindings(&minor, &other);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(b->reference_count, 1);
    // Dropping one of two holds on the binding leaves the condition's count alone. The binding
    // gives up its hold on the condition when it is itself freed.
    EXPECT_EQ(b->condition->reference_count, 1);
    gaa_release_cond_bindings(&minor, &b);
    EXPECT_EQ(b, nullptr);
}

// The policy and the answer each hold the rights once, so the count goes 2, 1, 0 in either order
// and the party released last frees them.
TEST(Release, AnswerAndPolicyMayGoInEitherOrder) {
    for (bool answer_first : {true, false}) {
        SCOPED_TRACE(answer_first ? "answer first" : "policy first");
        int32_t minor = 0;
        gaa_principals *policy = make_principal("access_id_CA", "X509", "/C=XX/CN=One CA");
        policy->rights = make_right("pos_rights", "tolvex", "CA:sign");
        policy->rights->reference_count = 1;
        gaa_answer *answer = nullptr;
        gaa_allocate_answer(&answer);
        answer->rights = policy->rights;
        // The answer's own hold, raising the count from 1 to 2. Without it, releasing the policy
        // first would leave answer->rights dangling.
        answer->rights->reference_count++;
        if (answer_first) {
            gaa_release_answer(&minor, &answer);
            EXPECT_EQ(policy->rights->reference_count, 1);
            gaa_release_principals(&minor, &policy);
        } else {
            gaa_release_principals(&minor, &policy);
            EXPECT_EQ(answer->rights->reference_count, 1);
            EXPECT_STREQ(answer->rights->value, "CA:sign");
            gaa_release_answer(&minor, &answer);
        }
    }
}

// Every owned and counted member of a fully populated context is released once.
TEST(Release, SecurityContextReleasesEverythingItOwns) {
    int32_t minor = 0;
    gaa_sec_context *context = nullptr;
    gaa_allocate_sec_context(&context);
    // The context comes with an identity credential and its principal, so these are filled in
    // rather than allocated. Replacing the pointers would leak the originals.
    gaa_principals *identity = context->identity_cred->principal;
    identity->type = dup("access_id_CA");
    identity->rights = make_right("pos_rights", "tolvex", "CA:sign");
    identity->rights->reference_count = 1;
    // This string must go with the context, since the test keeps no pointer to it. Releasing just
    // the buffer record would leave it behind.
    context->identity_cred->credential_data->value = dup("data");
    gaa_allocate_identity_cred(&context->identity_cred->next);
    gaa_allocate_identity_cred(&context->second_identity_cred);
    gaa_allocate_identity_cred(&context->third_identity_cred);

    // Bound twice below, once for the credential's right and once for the attribute, so that one
    // condition is reached by two separate paths during the release.
    gaa_conditions *shared = make_condition("cond_subjects", "tolvex", "\"/C=XX/*\"");
    // calloc zeroes the record, so members not set below are null and the release has to skip
    // them.
    auto *authr = static_cast<gaa_authr_cred *>(calloc(1, sizeof(gaa_authr_cred)));
    authr->first_principals = make_principal("access_id_USER", "X509", "/C=XX/CN=Jane Roe");
    authr->second_principals = make_principal("access_id_HOST", "X509", "/C=XX/CN=host");
    authr->rights = make_right("pos_rights", "tolvex", "CA:sign");
    authr->rights->reference_count = 1;
    authr->rights->cond_bindings = bind(shared);
    // bind() counted the condition but not the binding, so the right's hold on the binding is
    // added here.
    authr->rights->cond_bindings->reference_count = 1;
    gaa_allocate_buffer(&authr->credential_data);
    // An entirely empty second element: the release must follow next and cope with a record whose
    // members are all null.
    authr->next = static_cast<gaa_authr_cred *>(calloc(1, sizeof(gaa_authr_cred)));
    context->authr_cred = authr;

    auto *attr = static_cast<gaa_attributes *>(calloc(1, sizeof(gaa_attributes)));
    attr->type = dup("t");
    attr->authority = dup("a");
    attr->value = dup("v");
    attr->cond_bindings = bind(shared);
    attr->cond_bindings->reference_count = 1;
    gaa_allocate_buffer(&attr->attribute_data);
    attr->next = static_cast<gaa_attributes *>(calloc(1, sizeof(gaa_attributes)));
    context->attributes = attr;

    auto *uneval = static_cast<gaa_uneval_cred *>(calloc(1, sizeof(gaa_uneval_cred)));
    uneval->first_principals = make_principal("access_id_GROUP", "X509", "g");
    gaa_allocate_buffer(&uneval->credential_data);
    uneval->next = static_cast<gaa_uneval_cred *>(calloc(1, sizeof(gaa_uneval_cred)));
    context->uneval_cred = uneval;

    gaa_allocate_buffer(&context->state_buffer);
    context->state_buffer->value = dup("state");

    // One hold for each binding and none for the test itself, so the context's release takes the
    // count from 2 to 0 and frees the condition.
    EXPECT_EQ(shared->reference_count, 2);
    EXPECT_EQ(gaa_release_sec_context(&minor, &context), 0);
    EXPECT_EQ(context, nullptr);
}

TEST(Utilities, StrcopyFreesTheOldStringAndCopiesTheNew) {
    char *s = gaa_strcopy("first", nullptr);
    EXPECT_STREQ(s, "first");
    const char *text = "second";
    // The old pointer is invalid after the call, so the result must replace it.
    s = gaa_strcopy(text, s);  // the old copy is freed (the leak check sees it)
    EXPECT_STREQ(s, "second");
    EXPECT_NE(s, text);
    // A null source still frees the old string and yields null, which leaves nothing to free at
    // the end.
    s = gaa_strcopy(nullptr, s);
    EXPECT_EQ(s, nullptr);
}

TEST(Utilities, EqualityIsExactAndAnAbsentMemberNeverMatches) {
    // Each array holds type, authority and value, in that order; equal is the expected result.
    struct Case {
        const char *label;
        const char *a[3];
        const char *b[3];
        int equal;
    };
    // Absent and empty differ: two null members make the records unequal, while two empty strings
    // match.
    static const Case cases[] = {
        {"all equal",
         {"access_id_CA", "X509", "/C=XX/CN=A"},
         {"access_id_CA", "X509", "/C=XX/CN=A"},
         1},
        {"value differs in case",
         {"access_id_CA", "X509", "/C=XX/CN=A"},
         {"access_id_CA", "X509", "/C=xx/CN=A"},
         0},
        {"authority differs", {"access_id_CA", "X509", "v"}, {"access_id_CA", "x509", "v"}, 0},
        {"type differs", {"access_id_CA", "X509", "v"}, {"access_id_HOST", "X509", "v"}, 0},
        {"trailing space", {"access_id_CA", "X509", "v"}, {"access_id_CA", "X509", "v "}, 0},
        {"absent value on one side",
         {"access_id_CA", "X509", nullptr},
         {"access_id_CA", "X509", "v"},
         0},
        {"absent value on both sides",
         {"access_id_CA", "X509", nullptr},
         {"access_id_CA", "X509", nullptr},
         0},
        {"absent type on both sides", {nullptr, "X509", "v"}, {nullptr, "X509", "v"}, 0},
        {"empty strings", {"", "", ""}, {"", "", ""}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // These records live on the stack and borrow string literals, so they must never be passed
        // to a release function. The casts are needed because the members are plain char pointers.
        gaa_principals a = {const_cast<char *>(c.a[0]), const_cast<char *>(c.a[1]),
                            const_cast<char *>(c.a[2]), nullptr, nullptr};
        gaa_principals b = {const_cast<char *>(c.b[0]), const_cast<char *>(c.b[1]),
                            const_cast<char *>(c.b[2]), nullptr, nullptr};
        EXPECT_EQ(gaa_triples_equal(&a, &b), c.equal);
    }
    EXPECT_EQ(gaa_strings_equal(nullptr, nullptr), 0);
    EXPECT_EQ(gaa_strings_equal("tolvex", "tolvex"), 1);
    EXPECT_EQ(gaa_strings_equal("tolvex", "Tolvex"), 0);
    // The cast gives the call a record type, which a bare nullptr does not carry.
    EXPECT_EQ(gaa_triples_equal(static_cast<gaa_rights *>(nullptr), nullptr), 0);
}

// Ownership depends on the result. If the returned pointer is the record passed in, the list has
// taken it; otherwise the caller still owns that record and must release it.
TEST(Utilities, FindOrAppendReturnsTheFirstEqualElementOrAppendsAtTheEnd) {
    int32_t minor = 0;
    gaa_principals *list = make_principal("access_id_CA", "X509", "/C=XX/CN=A");
    list->next = make_principal("access_id_CA", "X509", "/C=XX/CN=B");
    // A deliberate duplicate of the second element, so that returning the first match can be told
    // apart from returning the last.
    list->next->next = make_principal("access_id_CA", "X509", "/C=XX/CN=B");

    gaa_principals *again = make_principal("access_id_CA", "X509", "/C=XX/CN=B");
    EXPECT_EQ(gaa_find_or_append(&list, again), list->next);
    EXPECT_EQ(list->next->next->next, nullptr);  // unchanged
    gaa_release_principals(&minor, &again);

    gaa_principals *fresh = make_principal("access_id_CA", "X509", "/C=XX/CN=C");
    EXPECT_EQ(gaa_find_or_append(&list, fresh), fresh);
    EXPECT_EQ(list->next->next->next, fresh);
    // Releases all four elements, including fresh, which must not be released separately.
    gaa_release_principals(&minor, &list);

    gaa_conditions *conditions = make_condition("cond_subjects", "tolvex", "a");
    gaa_conditions *same = make_condition("cond_subjects", "tolvex", "a");
    // The same function works on conditions. The match is the head itself, so same stays outside
    // the list and is released on its own.
    EXPECT_EQ(gaa_find_or_append(&conditions, same), conditions);
    EXPECT_EQ(conditions->next, nullptr);
    gaa_release_conditions(&minor, &same);
    gaa_release_conditions(&minor, &conditions);
}

// An allocation gate that lets recoverable allocations through and refuses the others, which is
// how the tests below provoke the fatal report without using up memory.
bool refuse_fatal(bool recoverable) {
    return recoverable;
}

// The DeathTest suffix makes GoogleTest run this suite before the others, as it advises for tests
// that start child processes.
TEST(OutOfMemoryDeathTest, IsReportedWithFileAndLineThenAborts) {
    struct Case {
        const char *label;
        std::function<void()> run;
        // A regular expression fragment, hence the escaped dot.
        const char *file;
    };
    static const Case cases[] = {
        {"record",
         [] {
             gaa_principals *p;
             gaa_allocate_principals(&p);
         },
         "gaa_alloc\\.cpp"},
        {"string copy", [] { gaa_strcopy("text", nullptr); }, "gaa_utils\\.cpp"},
        {"pattern list", [] { gaa_tolvex_parse_conditions("\"/C=XX/*\""); },
         "subject_patterns\\.cpp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The statement runs in a child process, so the gate set there never affects the other
        // tests. If run() returns, the child exits with 0 and the check for SIGABRT fails. The
        // pattern accepts any line number, so edits to the library do not break it, but it needs
        // the bare file name straight after "in file ", without a directory.
        EXPECT_EXIT(
            {
                gaa_allocation_gate = refuse_fatal;
                c.run();
                gaa_allocation_gate = nullptr;
                exit(0);
            },
            testing::KilledBySignal(SIGABRT),
            std::string("Internal error in file ") + c.file +
                " \\(line [0-9]+\\): Out of Memory\n");
    }
}

}  // namespace
