// Allocation and release of the authorization records.
//
// Lists are released with loops rather than recursion through next, so that a long policy
// cannot exhaust the stack; the order of the counted decrements does not change what is freed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gaa_internal.h"
#include "policy_arena.h"

// Hands out zero-filled authorization records and takes them back. Each request for memory first
// asks this gate, and a null gate lets every request through. Composite records are built from the
// simpler allocators and taken apart the same way: a context releases its credentials, these their
// principals, then rights, bindings and conditions. Counted records drop one reference and go only
// with the last. Records that may live in a policy's own memory go back through gaa_free_text and
// gaa_free_record, while credentials, contexts, answers and buffers go straight to free().
bool (*gaa_allocation_gate)(bool recoverable) = nullptr;

namespace {

// A refusal looks just like exhausted memory: with recoverable false the process ends, with true
// the caller gets null.
bool allocation_allowed(bool recoverable) {
    return gaa_allocation_gate == nullptr || gaa_allocation_gate(recoverable);
}

// The zero fill matters to the release functions, which skip null links and free a record whose
// count was never raised. Callers pass __LINE__ so that the fatal message names the allocator that
// failed.
template <typename T>
T *new_record(int line) {
    return static_cast<T *>(gaa_checked_calloc(1, sizeof(T), __FILE__, line));
}

// Frees value and record together, unlike gaa_release_buffer, which leaves value alone. Both must
// come from the C allocator.
void free_buffer(gaa_buffer *buffer) {
    if (buffer == nullptr) return;
    free(buffer->value);
    free(buffer);
}

}  // namespace

void gaa_out_of_memory(const char *file, int line) {
    // Keeps only what follows the last slash: "gaa/src/x.cpp" prints as "x.cpp", and a path
    // without a slash is printed whole.
    const char *base = strrchr(file, '/');
    fprintf(stderr, "Internal error in file %s (line %d): %s\n", base ? base + 1 : file, line,
            "Out of Memory");
    // abort() need not flush streams, so the message is pushed out first.
    fflush(stderr);
    abort();
}

void *gaa_checked_calloc(size_t count, size_t size, const char *file, int line) {
    void *p = allocation_allowed(false) ? calloc(count, size) : nullptr;
    if (p == nullptr) gaa_out_of_memory(file, line);
    return p;
}

void *gaa_checked_malloc(size_t size, const char *file, int line) {
    void *p = allocation_allowed(false) ? malloc(size) : nullptr;
    // malloc may answer a request for zero bytes with null, which would end the process here too.
    if (p == nullptr) gaa_out_of_memory(file, line);
    return p;
}

void *gaa_try_malloc(size_t size) {
    return allocation_allowed(true) ? malloc(size) : nullptr;
}

// When null comes back for a nonzero size, the old block is untouched and still the caller's,
// whether the gate or realloc refused.
void *gaa_try_realloc(void *block, size_t size) {
    return allocation_allowed(true) ? realloc(block, size) : nullptr;
}

// ---- allocation ------------------------------------------------------------------------

// Cannot throw: this whole block; AZPOL32 allocates with the C allocator and ends the process
// when memory runs out (gaa_out_of_memory); the arena's lock is a plain mutex used correctly.
extern "C" {

int32_t gaa_allocate_buffer(gaa_buffer **record) {
    if (record != nullptr) *record = new_record<gaa_buffer>(__LINE__);
    return 0;
}

int32_t gaa_allocate_principals(gaa_principals **record) {
    if (record != nullptr) *record = new_record<gaa_principals>(__LINE__);
    return 0;
}

int32_t gaa_allocate_rights(gaa_rights **record) {
    if (record != nullptr) *record = new_record<gaa_rights>(__LINE__);
    return 0;
}

int32_t gaa_allocate_conditions(gaa_conditions **record) {
    if (record != nullptr) *record = new_record<gaa_conditions>(__LINE__);
    return 0;
}

int32_t gaa_allocate_cond_bindings(gaa_cond_bindings **record) {
    if (record != nullptr) *record = new_record<gaa_cond_bindings>(__LINE__);
    return 0;
}

int32_t gaa_allocate_identity_cred(gaa_identity_cred **record) {
    if (record == nullptr) return 0;
    gaa_identity_cred *cred = new_record<gaa_identity_cred>(__LINE__);
    gaa_allocate_principals(&cred->principal);
    gaa_allocate_conditions(&cred->conditions);
    // Without this the count would start at 0, and another holder adding one would make it 1, so
    // that the first release frees a condition still in use.
    cred->conditions->reference_count = 1;  // held by this credential
    gaa_allocate_buffer(&cred->credential_data);
    *record = cred;
    return 0;
}

int32_t gaa_allocate_sec_context(gaa_sec_context **record) {
    if (record == nullptr) return 0;
    gaa_sec_context *context = new_record<gaa_sec_context>(__LINE__);
    gaa_allocate_identity_cred(&context->identity_cred);
    *record = context;
    return 0;
}

int32_t gaa_allocate_answer(gaa_answer **record) {
    if (record == nullptr) return 0;
    gaa_answer *answer = new_record<gaa_answer>(__LINE__);
    // rights stays null here; gaa_release_answer accepts an answer that never received any.
    answer->period = new_record<gaa_time_period>(__LINE__);
    *record = answer;
    return 0;
}

}  // extern "C"

int32_t gaa_allocate_policy_source(gaa_policy_source **record) {
    if (record != nullptr) *record = new_record<gaa_policy_source>(__LINE__);
    return 0;
}

// ---- release ---------------------------------------------------------------------------

// Cannot throw: this whole block; free() and the arena's hand back.
extern "C" {

int32_t gaa_release_buffer_contents(int32_t *, gaa_buffer *buffer) {
    if (buffer == nullptr) return 0;
    free(buffer->value);
    buffer->value = nullptr;  // a second release of the same buffer stays harmless
    buffer->length = 0;
    return 0;
}

// Release the value first with gaa_release_buffer_contents, or keep a pointer to it, since the
// record holds the link to it.
int32_t gaa_release_buffer(int32_t *, gaa_buffer **buffer) {
    if (buffer == nullptr || *buffer == nullptr) return 0;
    free(*buffer);
    *buffer = nullptr;
    return 0;
}

int32_t gaa_release_conditions(int32_t *, gaa_conditions **conditions) {
    if (conditions == nullptr || *conditions == nullptr) return 0;
    gaa_conditions *c = *conditions;
    // A count of 2 falls to 1 and the record stays; 1 falls to 0, or an unraised 0 to -1, and it
    // is freed. In that last case *conditions keeps the old address and must not be used again.
    if (--c->reference_count > 0) {
        *conditions = nullptr;
        return 0;
    }
    while (c != nullptr) {
        gaa_conditions *next = c->next;
        gaa_free_text(c->type);
        gaa_free_text(c->authority);
        gaa_free_text(c->value);
        gaa_free_record(c);
        c = next;
        // The link from the freed record counted as one reference to the next. If others still
        // hold that one, it and everything behind it stay.
        if (c != nullptr && --c->reference_count > 0) break;
    }
    return 0;
}

int32_t gaa_release_cond_bindings(int32_t *minor_status, gaa_cond_bindings **bindings) {
    if (bindings == nullptr || *bindings == nullptr) return 0;
    gaa_cond_bindings *b = *bindings;
    *bindings = nullptr;
    // Only the head carries the holders' count. With a head at 1 and a second element at 0, the
    // counts fall to 0 and -1 and both are freed; a head at 2 stops the loop at once.
    while (b != nullptr && --b->reference_count <= 0) {
        gaa_release_conditions(minor_status, &b->condition);
        gaa_cond_bindings *next = b->next;
        gaa_free_record(b);
        b = next;
    }
    return 0;
}

int32_t gaa_release_rights(int32_t *minor_status, gaa_rights **rights) {
    if (rights == nullptr || *rights == nullptr) return 0;
    gaa_rights *r = *rights;
    *rights = nullptr;
    // An answer and a policy may hold the same list: at count 2, whichever is released first
    // leaves 1, and the other frees it.
    while (r != nullptr && --r->reference_count <= 0) {
        gaa_release_cond_bindings(minor_status, &r->cond_bindings);
        gaa_rights *next = r->next;
        gaa_free_text(r->type);
        gaa_free_text(r->authority);
        gaa_free_text(r->value);
        gaa_free_record(r);
        r = next;
    }
    return 0;
}

// Principals are not counted, so a list needs exactly one owner. The caller's pointer is not
// cleared.
int32_t gaa_release_principals(int32_t *minor_status, gaa_principals **principals) {
    if (principals == nullptr) return 0;
    gaa_principals *p = *principals;
    while (p != nullptr) {
        gaa_release_rights(minor_status, &p->rights);
        gaa_principals *next = p->next;
        gaa_free_text(p->type);
        gaa_free_text(p->authority);
        gaa_free_text(p->value);
        // For a policy read from a file, the last record released takes the policy's memory with
        // it, so next and the strings must be dealt with before this call.
        gaa_free_record(p);
        p = next;
    }
    return 0;
}

int32_t gaa_release_identity_cred(int32_t *minor_status, gaa_identity_cred **cred) {
    if (cred == nullptr) return 0;
    gaa_identity_cred *c = *cred;
    while (c != nullptr) {
        gaa_release_principals(minor_status, &c->principal);
        gaa_release_conditions(minor_status, &c->conditions);
        free_buffer(c->credential_data);
        gaa_identity_cred *next = c->next;
        free(c);
        c = next;
    }
    return 0;
}

int32_t gaa_release_authr_cred(int32_t *minor_status, gaa_authr_cred **cred) {
    if (cred == nullptr) return 0;
    gaa_authr_cred *c = *cred;
    while (c != nullptr) {
        gaa_release_principals(minor_status, &c->first_principals);
        gaa_release_principals(minor_status, &c->second_principals);
        gaa_release_rights(minor_status, &c->rights);
        free_buffer(c->credential_data);
        gaa_authr_cred *next = c->next;
        free(c);
        c = next;
    }
    return 0;
}

int32_t gaa_release_uneval_cred(int32_t *minor_status, gaa_uneval_cred **cred) {
    if (cred == nullptr) return 0;
    gaa_uneval_cred *c = *cred;
    while (c != nullptr) {
        gaa_release_principals(minor_status, &c->first_principals);
        gaa_release_principals(minor_status, &c->second_principals);
        free_buffer(c->credential_data);
        gaa_uneval_cred *next = c->next;
        free(c);
        c = next;
    }
    return 0;
}

int32_t gaa_release_attributes(int32_t *minor_status, gaa_attributes **attributes) {
    if (attributes == nullptr) return 0;
    gaa_attributes *a = *attributes;
    while (a != nullptr) {
        // Plain free() here, so these strings must come from malloc and not from a policy's
        // memory.
        free(a->type);
        free(a->authority);
        free(a->value);
        gaa_release_cond_bindings(minor_status, &a->cond_bindings);
        free_buffer(a->attribute_data);
        gaa_attributes *next = a->next;
        free(a);
        a = next;
    }
    return 0;
}

int32_t gaa_release_answer(int32_t *minor_status, gaa_answer **answer) {
    if (answer == nullptr || *answer == nullptr) return 0;
    gaa_answer *a = *answer;
    // Drops only the answer's reference, so the rights live on while the policy holds them.
    // *answer is not cleared.
    gaa_release_rights(minor_status, &a->rights);
    free(a->period);
    free(a);
    return 0;
}

int32_t gaa_release_sec_context(int32_t *minor_status, gaa_sec_context **context) {
    if (context == nullptr || *context == nullptr) return 0;
    gaa_sec_context *c = *context;
    gaa_release_identity_cred(minor_status, &c->identity_cred);
    gaa_release_authr_cred(minor_status, &c->authr_cred);
    gaa_release_identity_cred(minor_status, &c->second_identity_cred);
    gaa_release_identity_cred(minor_status, &c->third_identity_cred);
    gaa_release_attributes(minor_status, &c->attributes);
    gaa_release_uneval_cred(minor_status, &c->uneval_cred);
    // The state buffer's value is freed along with it; the callbacks are not owned and are left
    // alone.
    free_buffer(c->state_buffer);
    free(c);
    *context = nullptr;
    return 0;
}

}  // extern "C"
