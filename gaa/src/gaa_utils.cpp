// Record utilities, condition evaluation and the authorization check.
#include <stdlib.h>
#include <string.h>

#include "gaa_internal.h"
#include "policy_arena.h"

char *gaa_strcopy(const char *text, char *old) {
    gaa_free_text(old);  // a string of a policy read from a file stays with its arena
    if (text == nullptr) return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(GAA_MALLOC(n));
    memcpy(copy, text, n);
    return copy;
}

int gaa_strings_equal(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

namespace {

// The value first: it is what tells the entries of a policy apart, so a lookup in a long list
// mostly stops after one comparison.
template <typename T>
int triples_equal(const T *a, const T *b) {
    return a != nullptr && b != nullptr && gaa_strings_equal(a->value, b->value) &&
           gaa_strings_equal(a->type, b->type) && gaa_strings_equal(a->authority, b->authority);
}

template <typename T>
T *find_or_append(T **list, T *record) {
    if (*list == nullptr) {
        *list = record;
        return record;
    }
    T *last = *list;
    for (T *e = *list; e != nullptr; e = e->next) {
        if (triples_equal(e, record)) return e;
        last = e;
    }
    last->next = record;
    return record;
}

// The principal of the first identity credential: the one the policy is asked about.
const gaa_principals *identity_principal(const gaa_sec_context *context) {
    if (context == nullptr || context->identity_cred == nullptr) return nullptr;
    return context->identity_cred->principal;
}

// The first principal that is "access_id_ANYBODY" or equals the identity; null when none.
gaa_principals *find_entry(int32_t *minor_status, const gaa_sec_context *context,
                           gaa_principals *policy) {
    const gaa_principals *identity = identity_principal(context);
    if (identity == nullptr) {
        if (minor_status != nullptr) *minor_status = -1;
        return nullptr;
    }
    for (gaa_principals *p = policy; p != nullptr; p = p->next) {
        if (gaa_strings_equal(p->type, "access_id_ANYBODY") || triples_equal(p, identity)) {
            return p;
        }
    }
    return nullptr;
}

bool is_tolvex_condition(const gaa_conditions *c, const char *type) {
    return gaa_strings_equal(c->type, type) && gaa_strings_equal(c->authority, "tolvex");
}

// The library's own answer for one condition: YES, NO, or MAYBE for a kind it does not know.
int32_t evaluate_condition(const gaa_conditions *c, const char *subject) {
    bool banned = is_tolvex_condition(c, "cond_banned_subjects");
    if (!banned && !is_tolvex_condition(c, "cond_subjects")) return GAA_MAYBE;
    char **patterns = gaa_tolvex_parse_conditions(c->value);
    if (patterns == nullptr) return GAA_NO;
    bool matched = gaa_match_subject(subject, patterns, banned ? 1 : 0) != 0;
    gaa_free_pattern_list(patterns);
    return matched != banned ? GAA_YES : GAA_NO;
}

}  // namespace

int gaa_triples_equal(const gaa_principals *a, const gaa_principals *b) {
    return triples_equal(a, b);
}
int gaa_triples_equal(const gaa_rights *a, const gaa_rights *b) {
    return triples_equal(a, b);
}
int gaa_triples_equal(const gaa_conditions *a, const gaa_conditions *b) {
    return triples_equal(a, b);
}

gaa_principals *gaa_find_or_append(gaa_principals **list, gaa_principals *record) {
    return find_or_append(list, record);
}
gaa_conditions *gaa_find_or_append(gaa_conditions **list, gaa_conditions *record) {
    return find_or_append(list, record);
}

int32_t gaa_evaluate_binding_list(gaa_sec_context *context, gaa_cond_bindings *bindings,
                                  gaa_buffer *options) {
    if (bindings == nullptr) return GAA_YES;
    const char *subject = options != nullptr ? options->value : nullptr;
    bool saw_no = false;
    bool saw_maybe = false;
    // Every condition is evaluated, also after a NO, so that each collects its status bits.
    for (gaa_cond_bindings *b = bindings; b != nullptr; b = b->next) {
        gaa_conditions *c = b->condition;
        if (c == nullptr) {  // a binding without a condition cannot be judged
            saw_maybe = true;
            continue;
        }
        int32_t answer = evaluate_condition(c, subject);
        if (context != nullptr && context->condition_callback != nullptr) {
            context->condition_callback(context, options, c, &answer);
            // An answer outside the three is no consent.
            if (answer != GAA_YES && answer != GAA_NO && answer != GAA_MAYBE) answer = GAA_NO;
        }
        if (answer != GAA_MAYBE) c->status |= GAA_COND_FLG_EVALUATED;
        if (answer == GAA_YES) c->status |= GAA_COND_FLG_MET;
        if (answer == GAA_NO) saw_no = true;
        if (answer == GAA_MAYBE) saw_maybe = true;
    }
    if (saw_no) return GAA_NO;
    return saw_maybe ? GAA_MAYBE : GAA_YES;
}

// Cannot throw: this whole block; AZPOL32 allocates with the C allocator and ends the process
// when memory runs out (gaa_out_of_memory); the arena's lock is a plain mutex used correctly.
extern "C" {

int32_t gaa_evaluate_conditions(gaa_sec_context *context, gaa_cond_bindings *bindings,
                                gaa_buffer *options) {
    return gaa_evaluate_binding_list(context, bindings, options);
}

int32_t gaa_get_object_policy_info(int32_t *minor_status, void *object, gaa_policy_source *source,
                                   gaa_policy_retrieve_function retrieve, gaa_principals **policy) {
    if (minor_status != nullptr) *minor_status = 0;
    gaa_principals *found = retrieve != nullptr ? retrieve(minor_status, object, source) : nullptr;
    if (policy != nullptr) *policy = found;
    return found != nullptr ? 0 : GAA_NO_POLICY_RETRIEVED;
}

int32_t gaa_check_authorization(int32_t *minor_status, gaa_sec_context *context,
                                gaa_principals *policy, gaa_rights *requested, gaa_buffer *options,
                                gaa_answer **answer) {
    if (minor_status != nullptr) *minor_status = 0;
    gaa_principals *entry = find_entry(minor_status, context, policy);
    if (entry == nullptr) return GAA_NO;

    gaa_answer *result = nullptr;
    if (answer != nullptr) {
        gaa_allocate_answer(&result);
        *answer = result;
    }
    // Only the first right of each list takes part.
    gaa_rights *granted = entry->rights;
    if (!gaa_triples_equal(requested, granted)) return GAA_NO;
    if (result != nullptr) {
        result->rights = granted;
        granted->reference_count++;
    }
    if (granted->cond_bindings == nullptr) return GAA_YES;
    return gaa_evaluate_binding_list(context, granted->cond_bindings, options);
}

int32_t gaa_inquire_policy_info(int32_t *minor_status, gaa_sec_context *context,
                                gaa_principals *policy, gaa_rights **rights) {
    if (minor_status != nullptr) *minor_status = 0;
    gaa_principals *entry = find_entry(minor_status, context, policy);
    if (entry != nullptr && rights != nullptr) *rights = entry->rights;
    return 0;
}

}  // extern "C"
