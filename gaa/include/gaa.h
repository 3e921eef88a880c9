/*
 * gaa.h - AZPOL32, the signing-policy authorization library.
 *
 * A caller describes who asks (a security context holding an identity), what is asked for
 * (a right) and the subject to be tested (an options buffer); the library answers from a CA
 * signing policy that it reads from a file. One check is one sequence:
 *
 *   gaa_tolvex_initialize -> gaa_get_object_policy_info (with gaa_tolvex_policy_retrieve)
 *   -> gaa_check_authorization -> gaa_release_principals (the policy) -> gaa_tolvex_cleanup
 *
 * Ownership: every record and every string in a record is allocated by this library with
 * malloc/calloc and is given back to the release function named beside it. gaa_rights,
 * gaa_conditions and gaa_cond_bindings are shared and reference counted: whoever stores a
 * reference adds one to the head's reference_count, and a counted release frees the record only
 * when the count falls to zero or below. All other links own what they point to.
 * A policy read from a file is the exception to malloc: its records and strings live in memory
 * of the policy's own, which goes when the last of those records is released. Such records are
 * released like any other and may be linked with records of the caller's; to replace one of
 * their strings, store a string of your own (malloc) and leave the old one alone.
 *
 * Out of memory is fatal: the library writes "Internal error in file ... (line ...): Out of
 * Memory" to stderr and aborts. No allocation function returns an error.
 *
 * Threads: the functions may run at once on different record graphs (verifying threads read
 * signing policies side by side); one record graph is used by one thread at a time.
 */
#ifndef VARN_GAA_H
#define VARN_GAA_H

#include <stdint.h>

#include "varn/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Answers of gaa_check_authorization and gaa_evaluate_conditions. */
#define GAA_YES 0
#define GAA_NO 1
#define GAA_MAYBE (-1)

/* Bits of gaa_conditions.status; evaluations only ever add them. */
#define GAA_COND_FLG_EVALUATED 0x01u
#define GAA_COND_FLG_MET 0x10u

/* Codes left in gaa_policy_source.error_code (and the minor status of a retrieval). */
#define GAA_ERR_NO_DEFAULT_POLICY 100 /* no path given and X509_CERT_DIR not set */
#define GAA_ERR_RETRIEVE 101          /* no path, or the file cannot be opened or read */
#define GAA_ERR_PARSE_PRINCIPAL 200
#define GAA_ERR_PARSE_CONDITION 201
#define GAA_ERR_PARSE_RIGHT 202

/* gaa_tolvex_initialize's result when no path was given and X509_CERT_DIR is not set. */
#define GAA_INIT_NO_POLICY_PATH 2
/* gaa_get_object_policy_info's result when the retrieval function gave no policy. */
#define GAA_NO_POLICY_RETRIEVED 4

/* Name of the policy file in the trusted-certificate directory. */
#define GAA_POLICY_FILE_NAME "ca-signing-policy.conf"

typedef struct gaa_buffer gaa_buffer;
typedef struct gaa_principals gaa_principals;
typedef struct gaa_rights gaa_rights;
typedef struct gaa_conditions gaa_conditions;
typedef struct gaa_cond_bindings gaa_cond_bindings;
typedef struct gaa_identity_cred gaa_identity_cred;
typedef struct gaa_authr_cred gaa_authr_cred;
typedef struct gaa_uneval_cred gaa_uneval_cred;
typedef struct gaa_attributes gaa_attributes;
typedef struct gaa_sec_context gaa_sec_context;
typedef struct gaa_time_period gaa_time_period;
typedef struct gaa_answer gaa_answer;
typedef struct gaa_policy_source gaa_policy_source;
typedef struct gaa_text_triple gaa_text_triple;

/* Bytes with their length; for the authorization check, value is the subject name. */
struct gaa_buffer {
    uint32_t length; /* bytes in value, without the terminator */
    char *value;     /* owned; may be null */
};

/* One principal; a list is its first element. */
struct gaa_principals {
    char *type;         /* e.g. "access_id_CA" */
    char *authority;    /* e.g. "X509"; " " for "access_id_ANYBODY" */
    char *value;        /* e.g. a distinguished name; " " for "access_id_ANYBODY" */
    gaa_rights *rights; /* counted */
    gaa_principals *next;
};

struct gaa_rights {
    char *type;                       /* "pos_rights" or "neg_rights" */
    char *authority;                  /* e.g. "tolvex" */
    char *value;                      /* e.g. "CA:sign" */
    gaa_cond_bindings *cond_bindings; /* counted; null when the right has no conditions */
    gaa_rights *next;                 /* released with the list */
    int32_t reference_count;          /* holders of this list (counted on the head only) */
};

struct gaa_conditions {
    char *type;      /* begins with "cond_" */
    char *authority; /* e.g. "tolvex" */
    char *value;     /* e.g. a list of subject patterns */
    uint32_t status; /* GAA_COND_FLG_* bits collected from every evaluation */
    gaa_conditions *next;
    int32_t reference_count;
};

/* Attaches one condition to a right. */
struct gaa_cond_bindings {
    gaa_conditions *condition; /* counted */
    gaa_cond_bindings *next;
    int32_t reference_count; /* holders of this list (counted on the head only) */
};

struct gaa_identity_cred {
    gaa_principals *principal;   /* owned */
    gaa_conditions *conditions;  /* counted */
    gaa_buffer *credential_data; /* owned */
    gaa_identity_cred *next;     /* owned */
};

/*
 * Called for each condition of an evaluated binding list, after the library's own evaluation;
 * it may overwrite *answer with any value.
 */
typedef void (*gaa_condition_callback)(gaa_sec_context *context, gaa_buffer *options,
                                       gaa_conditions *condition, int32_t *answer);
typedef void (*gaa_spare_callback)(void);

/* The party whose request is authorized. */
struct gaa_sec_context {
    gaa_identity_cred *identity_cred; /* owned; the check uses the principal of the first one */
    gaa_authr_cred *authr_cred;       /* owned */
    gaa_identity_cred *second_identity_cred;   /* owned, only released */
    gaa_identity_cred *third_identity_cred;    /* owned, only released */
    gaa_attributes *attributes;                /* owned */
    gaa_uneval_cred *uneval_cred;              /* owned */
    gaa_buffer *state_buffer;                  /* owned, opaque caller data */
    gaa_condition_callback condition_callback; /* not owned; may be null */
    gaa_spare_callback spare_callback_1;       /* always null */
    gaa_spare_callback spare_callback_2;       /* always null */
};

/* Nothing in this library creates one; it is only released. */
struct gaa_authr_cred {
    gaa_principals *first_principals;
    gaa_principals *second_principals;
    uint32_t reserved_word_1; /* not interpreted */
    uint32_t reserved_word_2; /* not interpreted */
    gaa_rights *rights;       /* counted */
    gaa_buffer *credential_data;
    gaa_authr_cred *next;
};

/* Only released. */
struct gaa_uneval_cred {
    uint32_t reserved_word_1; /* not interpreted */
    gaa_principals *first_principals;
    gaa_principals *second_principals;
    gaa_buffer *credential_data;
    uint32_t reserved_word_2; /* not interpreted */
    gaa_uneval_cred *next;
};

/* Only released. */
struct gaa_attributes {
    char *type;
    char *authority;
    char *value;
    gaa_cond_bindings *cond_bindings; /* counted */
    gaa_buffer *attribute_data;
    gaa_attributes *next;
};

/* Allocated zeroed with every answer and never filled in by this library. */
struct gaa_time_period {
    uint32_t start_time;
    uint32_t end_time;
};

struct gaa_answer {
    gaa_time_period *period; /* owned */
    gaa_rights *rights;      /* counted: the policy rights the check matched; null until then */
};

/* Where the policy comes from, and the last failure. */
struct gaa_policy_source {
    char *path;         /* owned */
    char *error_text;   /* owned; null when there was no failure */
    int32_t error_code; /* one of GAA_ERR_*, 0 when none */
};

/* Accepted and released by gaa_tolvex_cleanup; nothing in the kit creates one. */
struct gaa_text_triple {
    char *first;
    char *second;
    char *third;
    gaa_text_triple *next;
};

/* Shape of the retrieval function that gaa_get_object_policy_info calls. */
typedef gaa_principals *(*gaa_policy_retrieve_function)(int32_t *minor_status, void *object,
                                                        gaa_policy_source *source);

/*
 * Allocation. Each stores a new zero-filled record at *record and returns 0; the caller gives
 * it back to the matching gaa_release_ function. A null address makes no record.
 */
VARN_API int32_t gaa_allocate_buffer(gaa_buffer **record);
VARN_API int32_t gaa_allocate_principals(gaa_principals **record);
VARN_API int32_t gaa_allocate_rights(gaa_rights **record);         /* reference_count 0 */
VARN_API int32_t gaa_allocate_conditions(gaa_conditions **record); /* reference_count 0 */
VARN_API int32_t gaa_allocate_cond_bindings(gaa_cond_bindings **record);
/* With a fresh principal, a fresh conditions record (reference_count 1) and an empty buffer. */
VARN_API int32_t gaa_allocate_identity_cred(gaa_identity_cred **record);
/* With a fresh identity credential as made by gaa_allocate_identity_cred. */
VARN_API int32_t gaa_allocate_sec_context(gaa_sec_context **record);
/* With a zeroed period record and no rights. */
VARN_API int32_t gaa_allocate_answer(gaa_answer **record);

/*
 * Release. Each returns 0 and never touches *minor_status; a null address or a null record does
 * nothing. Counted releases drop one reference and free only the last. Where noted, the caller's
 * pointer is set to null; otherwise it must not be used again.
 */
/* Frees value and sets length to 0; the record itself stays. */
VARN_API int32_t gaa_release_buffer_contents(int32_t *minor_status, gaa_buffer *buffer);
/* Frees the record only, not its value; sets *buffer to null. */
VARN_API int32_t gaa_release_buffer(int32_t *minor_status, gaa_buffer **buffer);
/* The whole list from *principals on, with a counted release of each element's rights. */
VARN_API int32_t gaa_release_principals(int32_t *minor_status, gaa_principals **principals);
/* Counted; sets *rights to null. */
VARN_API int32_t gaa_release_rights(int32_t *minor_status, gaa_rights **rights);
/* Counted; sets *conditions to null only when other holders remain. */
VARN_API int32_t gaa_release_conditions(int32_t *minor_status, gaa_conditions **conditions);
/* Counted; sets *bindings to null. */
VARN_API int32_t gaa_release_cond_bindings(int32_t *minor_status, gaa_cond_bindings **bindings);
VARN_API int32_t gaa_release_identity_cred(int32_t *minor_status, gaa_identity_cred **cred);
VARN_API int32_t gaa_release_authr_cred(int32_t *minor_status, gaa_authr_cred **cred);
VARN_API int32_t gaa_release_uneval_cred(int32_t *minor_status, gaa_uneval_cred **cred);
VARN_API int32_t gaa_release_attributes(int32_t *minor_status, gaa_attributes **attributes);
/* Drops the answer's count on its rights; the policy may be released before or after. */
VARN_API int32_t gaa_release_answer(int32_t *minor_status, gaa_answer **answer);
/* Everything the context owns; sets *context to null. */
VARN_API int32_t gaa_release_sec_context(int32_t *minor_status, gaa_sec_context **context);

/*
 * Reads the signing-policy file source->path. Returns the policy, a gaa_principals list that
 * the caller releases with gaa_release_principals, or null on failure; then source->error_code
 * and *minor_status hold the code (GAA_ERR_RETRIEVE or GAA_ERR_PARSE_*) and source->error_text
 * (owned by the source) says what failed. object is not used.
 */
VARN_API gaa_principals *gaa_tolvex_policy_retrieve(int32_t *minor_status, void *object,
                                                    gaa_policy_source *source);

/*
 * Builds one request; each address may be null, and then that output is not made:
 * the CA as a security context (ca_name "access_id_ANYBODY" makes the anybody principal),
 * the right ("pos_rights", "tolvex", "CA:sign") with reference_count 1, the subject as options,
 * and the policy source with policy_path, or with $X509_CERT_DIR/ca-signing-policy.conf when
 * policy_path is null. Returns 0, or GAA_INIT_NO_POLICY_PATH when neither is available (the source
 * then holds code GAA_ERR_NO_DEFAULT_POLICY). Every output asked for is made in both cases; the
 * caller gives them all to gaa_tolvex_cleanup.
 */
VARN_API int32_t gaa_tolvex_initialize(gaa_sec_context **context, gaa_rights **right,
                                       gaa_buffer **options, gaa_policy_source **source,
                                       const char *ca_name, const char *subject,
                                       const char *policy_path);

/*
 * Calls retrieve(minor_status, object, source) and stores its result at *policy (the caller
 * releases it with gaa_release_principals). Returns 0 when a policy came back, else
 * GAA_NO_POLICY_RETRIEVED.
 */
VARN_API int32_t gaa_get_object_policy_info(int32_t *minor_status, void *object,
                                            gaa_policy_source *source,
                                            gaa_policy_retrieve_function retrieve,
                                            gaa_principals **policy);

/*
 * Answers whether the context's identity may have the requested right under the policy, for
 * the subject in options: GAA_YES, GAA_NO or GAA_MAYBE. When the policy has an entry for the
 * identity, a new answer record is stored at *answer (release it with gaa_release_answer or
 * gaa_tolvex_cleanup); it holds a count on the matched rights. *minor_status is -1 when the
 * context has no identity principal, else 0.
 */
VARN_API int32_t gaa_check_authorization(int32_t *minor_status, gaa_sec_context *context,
                                         gaa_principals *policy, gaa_rights *requested,
                                         gaa_buffer *options, gaa_answer **answer);

/*
 * Stores the rights of the context's policy entry at *rights, without adding a reference (the
 * list stays owned by the policy); leaves *rights as it was without an entry. Returns 0.
 */
VARN_API int32_t gaa_inquire_policy_info(int32_t *minor_status, gaa_sec_context *context,
                                         gaa_principals *policy, gaa_rights **rights);

/*
 * Evaluates a binding list for the subject in options: GAA_YES when every condition is met
 * (also for a null list), GAA_NO when one is not, else GAA_MAYBE. Adds status bits to each
 * condition and calls the context's condition_callback, when set, for each condition.
 */
VARN_API int32_t gaa_evaluate_conditions(gaa_sec_context *context, gaa_cond_bindings *bindings,
                                         gaa_buffer *options);

/*
 * Releases what gaa_tolvex_initialize and gaa_check_authorization made: the context, the
 * right, the options (value and record), the answer, the source (path, error text, record) and
 * a gaa_text_triple list. Each may be null. Returns 0.
 */
VARN_API int32_t gaa_tolvex_cleanup(gaa_sec_context **context, gaa_rights **right,
                                    gaa_buffer *options, gaa_answer **answer,
                                    gaa_policy_source *source, gaa_text_triple **triples);

#ifdef __cplusplus
}
#endif

#endif /* VARN_GAA_H */
