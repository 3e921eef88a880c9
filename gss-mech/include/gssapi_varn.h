/* VARNMECH32: the kit's own GSS-API mechanism. A security context is a TLS 1.3 handshake carried
 * in the context tokens, each side authenticated with its proxy credential and verified as the
 * kit verifies proxy chains (trusted folder, revocation lists, signing policies, both kinds of
 * proxy); a context can delegate a fresh proxy to the acceptor.
 *
 * The library exports the 38 functions of the RFC 2744 C binding under their standard names, so
 * that a program reaches it through VARNGSS32 (as "gssapi32.dll") or mechpick32 (as
 * "gssapi32varn.dll") without naming it. What this header adds is for programs that link the
 * library itself: the mechanism and name-type identifiers, its minor status codes, one more
 * request flag and one more call.
 *
 * Buffers, names, credentials and OID sets that the functions hand back belong to the caller,
 * who gives them back with gss_release_buffer, gss_release_name, gss_release_cred and
 * gss_release_oid_set. OIDs handed back (mech_type, name types) are the library's own and are
 * never freed. */
#ifndef VARN_GSSAPI_VARN_H
#define VARN_GSSAPI_VARN_H

#include <gssapi/gssapi.h>

#include "varn/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The mechanism's identifier, 2.25.218544212172640120145454521680985903068: the UUID
 * a46a1590-b9a3-4d3f-a052-236d1484cfdc under the UUID arc of ITU-T X.667. Its DER content bytes,
 * for a gss_OID_desc of one's own: { GSS_VARN_MECH_OID_LENGTH, GSS_VARN_MECH_OID_BYTES }. */
#define GSS_VARN_MECH_OID_LENGTH 20
#define GSS_VARN_MECH_OID_BYTES \
    "\x69\x82\xc8\xea\x8a\xe4\x97\x9a\x9a\xb4\xff\xa0\xa9\x88\xed\xd1\xa4\x93\x9f\x5c"

/* The name type of this mechanism's names, 2.25.218544212172640120145454521680985903068.1: an
 * X.509 subject in OpenSSL's one-line form, such as "/C=XX/O=Example Org/CN=Jane Roe". A peer's
 * name is the subject of its end-entity certificate, the proxies below it stripped. It is also
 * the name type gss_import_name takes for GSS_C_NO_OID. */
#define GSS_VARN_NT_X509_SUBJECT_LENGTH 21
#define GSS_VARN_NT_X509_SUBJECT_BYTES \
    "\x69\x82\xc8\xea\x8a\xe4\x97\x9a\x9a\xb4\xff\xa0\xa9\x88\xed\xd1\xa4\x93\x9f\x5c\x01"

/* The same identifiers as objects of the library (never freed). */
VARN_API extern gss_OID gss_mech_varn;
VARN_API extern gss_OID GSS_VARN_NT_X509_SUBJECT;

/* A request flag of gss_init_sec_context: with GSS_C_DELEG_FLAG, the delegated proxy is a
 * limited one, which the acceptor can use to authenticate but not to sign further proxies. */
#define GSS_VARN_LIMITED_DELEG_FLAG 0x01000000u

/* Minor status codes. gss_display_status gives the text of each and, on the thread where the
 * failure happened, the kit's and OpenSSL's records behind it, one message each. */
#define VARN_GSS_MINOR_BASE 0x56524e00u
#define VARN_GSS_MINOR_NO_PROXY (VARN_GSS_MINOR_BASE + 1)        /* no usable proxy credential */
#define VARN_GSS_MINOR_CRED_EXPIRED (VARN_GSS_MINOR_BASE + 2)    /* own proxy chain has ended */
#define VARN_GSS_MINOR_PEER_VERIFY (VARN_GSS_MINOR_BASE + 3)     /* peer's chain did not verify */
#define VARN_GSS_MINOR_PEER_REFUSED (VARN_GSS_MINOR_BASE + 4)    /* peer refused this side */
#define VARN_GSS_MINOR_HANDSHAKE (VARN_GSS_MINOR_BASE + 5)       /* the TLS handshake failed */
#define VARN_GSS_MINOR_BAD_TOKEN (VARN_GSS_MINOR_BASE + 6)       /* malformed or cut short */
#define VARN_GSS_MINOR_WRONG_MECH (VARN_GSS_MINOR_BASE + 7)      /* token of another mechanism */
#define VARN_GSS_MINOR_TARGET_MISMATCH (VARN_GSS_MINOR_BASE + 8) /* peer is not the target */
#define VARN_GSS_MINOR_BAD_MIC (VARN_GSS_MINOR_BASE + 9)         /* integrity check failed */
#define VARN_GSS_MINOR_CONTEXT_STATE (VARN_GSS_MINOR_BASE + 10)  /* call out of order */
#define VARN_GSS_MINOR_DELEGATION (VARN_GSS_MINOR_BASE + 11)     /* delegation failed */
#define VARN_GSS_MINOR_NO_MEMORY (VARN_GSS_MINOR_BASE + 12)
#define VARN_GSS_MINOR_BAD_NAME (VARN_GSS_MINOR_BASE + 13)        /* name cannot be read */
#define VARN_GSS_MINOR_UNSUPPORTED (VARN_GSS_MINOR_BASE + 14)     /* not offered here */
#define VARN_GSS_MINOR_CONTEXT_EXPIRED (VARN_GSS_MINOR_BASE + 15) /* context lifetime over */
#define VARN_GSS_MINOR_NAME_NOT_CRED (VARN_GSS_MINOR_BASE + 16)   /* cred is not for that name */
#define VARN_GSS_MINOR_BINDINGS (VARN_GSS_MINOR_BASE + 17)        /* channel bindings differ */
#define VARN_GSS_MINOR_CRED_USAGE (VARN_GSS_MINOR_BASE + 18)      /* cred not for this use */
#define VARN_GSS_MINOR_TOO_LARGE (VARN_GSS_MINOR_BASE + 19)       /* message or token too large */
#define VARN_GSS_MINOR_BAD_ARGUMENT (VARN_GSS_MINOR_BASE + 20)    /* handle unknown or released */

/* Writes a credential (a delegated proxy, typically) to a new temporary proxy file, mode 0600,
 * for child processes, as proxy_marshal_tmp does: with env_text NULL the process environment's
 * X509_USER_DELEG_PROXY names the file; otherwise env_text receives
 * "X509_USER_DELEG_PROXY=<path>" (release it with gss_release_buffer) and the environment is
 * left alone. GSS_S_COMPLETE; GSS_S_NO_CRED for GSS_C_NO_CREDENTIAL or an unknown handle;
 * GSS_S_FAILURE when the file cannot be written. The library never removes the file. */
VARN_API OM_uint32 gss_varn_marshal_tmp(OM_uint32 *minor_status, gss_cred_id_t cred_handle,
                                        gss_buffer_t env_text);

#ifdef __cplusplus
}
#endif
#endif
