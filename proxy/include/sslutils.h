/* VARNLIB32: proxy credentials — descriptor, error reporting, loading, proxy making, file
 * locations, chain verification, process set-up and the pass-phrase dialog.
 *
 * Objects and strings that these functions hand back belong to the caller. Strings are allocated
 * with OpenSSL's allocator (OPENSSL_malloc), so callers free them with OPENSSL_free.
 *
 * Threads: ERR_load_prxyerr_strings and ERR_load_scerr_strings may be called from several
 * threads at once: one of them registers the tables, the others wait for it. The functions that
 * work on the caller's own objects (a descriptor, a verification state, a BIO, names, a proxy
 * file) may run at once on different objects, one object on one thread at a time; a verifying
 * thread shares with the others only what is read from the trusted folder, which is kept under
 * a lock. These change process-wide values and are called from one thread at a time, while no
 * other thread reads what they change: read_passphrase_win32_prompt and save_instance (the
 * dialog's prompt and instance), proxy_marshal_tmp without an out text (the environment), and
 * every use of a card ("SC:" references, scutils.h). */
#ifndef VARN_SSLUTILS_H
#define VARN_SSLUTILS_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <time.h>

#include "varn/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* OpenSSL's pass-phrase callback form and RSA key-generation progress callback form. */
typedef int (*proxy_pw_cb)(char *buf, int size, int rwflag, void *userdata);
typedef void (*proxy_keygen_cb)(int stage, int n, void *userdata);

/* A proxy key being made ahead (proxy_key_ahead_start). */
typedef struct proxy_key_ahead_struct proxy_key_ahead;

/* A user's credential. Made by proxy_cred_desc_new with every field zero and released, with
 * everything it points to, by proxy_cred_desc_free. A zero field is an item not loaded. */
typedef struct proxy_cred_desc_struct {
    X509 *user_cert;                /* the user's certificate, or the proxy certificate */
    EVP_PKEY *user_key;             /* the key of user_cert; may run on a smart card */
    STACK_OF(X509) * chain;         /* further certificates; the stack owns each */
    SSL_CTX *ssl_ctx;               /* prepared by proxy_init_cred */
    CK_SESSION_HANDLE card_session; /* open card session of an "SC:" reference; 0 when none */
    char *cert_dir;                 /* trusted-certificate directory chosen by proxy_init_cred */
    char *cert_file;                /* trusted-certificate file chosen at the same time */
    proxy_key_ahead *key_ahead;     /* the next proxy key, set by proxy_cred_desc_set_key_ahead */
} proxy_cred_desc;

/* ---- error records ---- */

/* The reasons of the prxyerr records (library ERR_user_lib_prxyerr_num()), one line each:
 * PRXYERR_REASONS(X) expands X(name, code, text) for every reason. A NULL text is printed by
 * number. Records are identified by library, function text and reason. */
#define PRXYERR_REASONS(X)                                                                  \
    X(PRXYERR_R_PROCESS_PROXY_KEY, 101, "processing proxy key")                             \
    X(PRXYERR_R_PROCESS_REQ, 102, "creating proxy req")                                     \
    X(PRXYERR_R_PROCESS_SIGN, 103, "while signing proxy req")                               \
    X(PRXYERR_R_MALFORM_REQ, 104, "malformed proxy req")                                    \
    X(PRXYERR_R_SIG_VERIFY, 105, "proxy req signature verification error")                  \
    X(PRXYERR_R_SIG_BAD, 106, "proxy req signature does not match")                         \
    X(PRXYERR_R_PROCESS_PROXY, 107, "processing user proxy cert")                           \
    X(PRXYERR_R_BAD_PROXY_ISSUER, 108, "proxy name does not match")                         \
    X(PRXYERR_R_PROCESS_SIGNC, 109, "while signing proxy cert")                             \
    X(PRXYERR_R_BAD_MAGIC_ISSUER, 110, "proxy can only be signed by user")                  \
    X(PRXYERR_R_PROBLEM_PROXY_FILE, 111, "Problems creating proxy file")                    \
    X(PRXYERR_R_SIGNING_CA_NOT_TRUSTED, 112, "User cert not signed by CA")                  \
    X(PRXYERR_R_PROCESS_KEY, 113, "processing key")                                         \
    X(PRXYERR_R_PROCESS_CERT, 114, "processing cert")                                       \
    X(PRXYERR_R_PROCESS_CERTS, 115, "unable to access trusted certificates in:")            \
    X(PRXYERR_R_NO_TRUSTED_CERTS, 116, "check X509_CERT_DIR and X509_CERT_FILE")            \
    X(PRXYERR_R_PROBLEM_KEY_FILE, 117, "Problems with security of private key")             \
    X(PRXYERR_R_PROBLEM_NOCERT_FILE, 118, "open failed for user cert file")                 \
    X(PRXYERR_R_PROBLEM_NOKEY_FILE, 119, "open failed for private key file")                \
    X(PRXYERR_R_USER_CERT_EXPIRED, 120, "User cert has expired")                            \
    X(PRXYERR_R_CRL_SIGNATURE_FAILURE, 121, "Invalid signature on a CRL")                   \
    X(PRXYERR_R_CRL_NEXT_UPDATE_FIELD, 122, "Invalid nextupdate field in CRL")              \
    X(PRXYERR_R_CRL_HAS_EXPIRED, 123,                                                       \
      "Outdated CRL found, revoking all certs till you get new CRL")                        \
    X(PRXYERR_R_CERT_REVOKED, 124, "Certificate revoked per CRL")                           \
    X(PRXYERR_R_NO_HOME, 125, "Can't determine HOME directory")                             \
    X(PRXYERR_R_LPROXY_MISSED_USED, 126, NULL)                                              \
    X(PRXYERR_R_KEY_CERT_MISMATCH, 128, "Key and certificate don't match")                  \
    X(PRXYERR_R_WRONG_PASSPHRASE, 129, "Wrong pass phrase")                                 \
    X(PRXYERR_R_CA_POLICY_VIOLATION, 130, "CA policy violation")                            \
    X(PRXYERR_R_CA_POLICY_RETRIEVE, 131, "CA policy retrieve problems")                     \
    X(PRXYERR_R_CA_POLICY_PARSE, 132, "CA policy parse problems")                           \
    X(PRXYERR_R_PROBLEM_CLIENT_CA, 133, "Problems geting client_CA list")                   \
    X(PRXYERR_R_CB_NO_PW, 134, "Run quillon or zuvane first")                               \
    X(PRXYERR_R_CB_CALLED_WITH_ERROR, 135, "Certificate verify failed:")                    \
    X(PRXYERR_R_CLASS_ADD_OID, 136, "Can't find CLASS_ADD OID")                             \
    X(PRXYERR_R_CLASS_ADD_EXT, 137, "Problem adding CLASS_ADD Extension")                   \
    X(PRXYERR_R_DELEGATE_VERIFY, 138, "Problem verifiying the delegate extension")          \
    X(PRXYERR_R_EXT_ADD, 139, "Problem adding extension")                                   \
    X(PRXYERR_R_DELEGATE_COPY, 140, "Problem copying delegate extension to proxy")          \
    X(PRXYERR_R_DELEGATE_CREATE, 141, "Problem creating delegate extension")                \
    X(PRXYERR_R_MIXED_PROXY_KINDS, 142, "RFC 3820 proxy and other proxy in one chain")      \
    X(PRXYERR_R_CRL_NOT_YET_VALID, 143, "CRL not yet valid, revoking all certs till it is") \
    X(PRXYERR_R_PROXY_PATH_TOO_LONG, 144, "More proxies in the chain than allowed")

#define PRXYERR_REASON_ENUM_(name, code, text) name = code,
enum { PRXYERR_REASONS(PRXYERR_REASON_ENUM_) };
#undef PRXYERR_REASON_ENUM_

/* proxy_init_cred's result when the credential's certificate is past its not-after time. */
#define PROXY_INIT_CRED_EXPIRED 120

/* proxy_marshal_bp's results (also proxy_marshal_tmp's): the block that could not be written. */
#define PROXY_MARSHAL_CERT_FAILED 1
#define PROXY_MARSHAL_KEY_FAILED 2
#define PROXY_MARSHAL_SIGNER_FAILED 3
#define PROXY_MARSHAL_CHAIN_FAILED 4

/* ---- descriptor and error reporting ---- */

/* A new descriptor with every field zero; NULL when memory is exhausted (nothing queued). */
VARN_API proxy_cred_desc *proxy_cred_desc_new(void);
/* Frees every present field, closes an open card session last, then the record. Always 0. */
VARN_API int proxy_cred_desc_free(proxy_cred_desc *pcd);

/* Registers the error tables (prxyerr under 128 + n, scerr under 128 + n + 1), seeds the random
 * pool and registers the ClassAdd and userId object identifiers. Once per process: the first call
 * returns n + 2, later ones n and do nothing. */
VARN_API int ERR_load_prxyerr_strings(int n);
/* The prxyerr library number; 0 before ERR_load_prxyerr_strings. */
VARN_API int ERR_user_lib_prxyerr_num(void);
/* Registers the smart-card tables under 128 + n; returns n + 1, or n when already registered. */
VARN_API int ERR_load_scerr_strings(int n);
/* The scerr library number; 0 before registration. */
VARN_API int ERR_user_lib_scerr_num(void);
/* Shows (and empties) OpenSSL's error queue in a warning message box. 0 when shown, 1 when the
 * queue could not be read. owner is a window handle or NULL. */
VARN_API int ERR_print_errors_MessageBox(void *owner, const char *caption);
/* A pass-phrase callback that refuses to ask: queues (proxy_pw_cb, "Run quillon or zuvane
 * first") and returns -1. */
VARN_API int proxy_password_callback_no_prompt(char *buf, int size, int rwflag, void *userdata);

/* ---- loading the user's certificate and key ---- */

/* Reads the first PEM certificate from bp, or else from the file or "SC:card:label" reference
 * name, into pcd->user_cert. pw_cb is not used. 0, or -1 with an error queued. */
VARN_API int proxy_load_user_cert(proxy_cred_desc *pcd, const char *name, proxy_pw_cb pw_cb,
                                  BIO *bp);
/* Reads the first PEM private key (pw_cb NULL: the pass-phrase dialog) from bp, the file or a card
 * reference into pcd->user_key and checks that it belongs to pcd->user_cert. 0, or -1. */
VARN_API int proxy_load_user_key(proxy_cred_desc *pcd, const char *name, proxy_pw_cb pw_cb,
                                 BIO *bp);

/* ---- proxy request, signing and writing ---- */

/* Makes a fresh RSA key (bits; 0: the signer key's size) and a request for it named after ucert's
 * subject plus CN=proxy: pcd's key made ahead when it has one of that size, else a new one. The
 * key's private numbers stay in OpenSSL's secure heap; the request holds the public key only.
 * 0 with *reqp and *pkeyp set (the caller owns both), or 1. */
VARN_API int proxy_genreq(X509 *ucert, X509_REQ **reqp, EVP_PKEY **pkeyp, int bits,
                          proxy_keygen_cb callback, proxy_cred_desc *pcd);
/* proxy_sign_ext in mode 0 with hours * 3600 seconds, serial 0, CN "proxy", no extensions. */
VARN_API int proxy_sign(X509 *user_cert, EVP_PKEY *user_private_key, const EVP_MD *method,
                        X509_REQ *req, X509 **new_cert, int hours, int limited_proxy);
/* Checks the request and issues the proxy certificate into *new_cert (the caller owns it).
 * The request's public key moves into the certificate. 0, or 1 with an error queued. */
VARN_API int proxy_sign_ext(int function, X509 *user_cert, EVP_PKEY *user_private_key,
                            const EVP_MD *method, X509_REQ *req, X509 **new_cert, int seconds,
                            int limited_proxy, int serial_num, const char *newcn,
                            STACK_OF(X509_EXTENSION) * extensions);
/* 0 when the names are equal entry by entry, else a signed difference. */
VARN_API int name_entries_cmp(X509_NAME *a, X509_NAME *b);
/* Writes the proxy file blocks to bp: 0, or the block that failed (PROXY_MARSHAL_*_FAILED). */
VARN_API int proxy_marshal_bp(BIO *bp, X509 *ncert, EVP_PKEY *npkey, X509 *ucert,
                              STACK_OF(X509) * chain);
/* Makes a proxy for a loaded credential and writes it to outfile (replacing it only when the whole
 * file was written). 0, or -1 with an error queued. */
VARN_API int proxy_create_local(proxy_cred_desc *pcd, const char *outfile, int hours, int bits,
                                int limited_proxy, proxy_keygen_cb callback);
/* RFC 3820 proxies, which standard verifiers accept: a critical proxyCertInfo extension with one of
 * these policy languages, the subject = signer's subject + CN=<the proxy's serial number>, a fresh
 * random serial, key usage digitalSignature and keyEncipherment. */
#define PROXY_RFC3820_INHERIT_ALL \
    0 /* id-ppl-inheritAll: the proxy holds every right of its signer */
#define PROXY_RFC3820_INDEPENDENT 1 /* id-ppl-independent: it holds none of them */
/* Checks the request (its signature; its subject is not used) and issues an RFC 3820 proxy for its
 * key into *new_cert (the caller owns it), valid from 300 seconds ago for seconds (0: until the
 * signer's not-after time). The request's public key moves into the certificate. 0, or 1 with an
 * error queued. */
VARN_API int proxy_sign_rfc3820(X509 *user_cert, EVP_PKEY *user_private_key, const EVP_MD *method,
                                X509_REQ *req, X509 **new_cert, long seconds, int language);
/* proxy_create_local making an RFC 3820 proxy in the given policy language, signed with SHA-256;
 * the same key sizes, lifetime and file layout. 0, or -1 with an error queued. */
VARN_API int proxy_create_local_rfc3820(proxy_cred_desc *pcd, const char *outfile, int hours,
                                        int bits, int language, proxy_keygen_cb callback);
/* Starts making a proxy key of bits bits (512 to 16384) in a thread of its own, into OpenSSL's
 * secure heap, so that it can be made while the user types a pass phrase or PIN. The caller frees
 * the result with proxy_key_ahead_free or hands it to a descriptor. NULL, with an error queued,
 * for a size out of range or when no thread or secure memory can be had. */
VARN_API proxy_key_ahead *proxy_key_ahead_start(int bits);
/* Stops the generation if it still runs and frees the key, cleansed. NULL is ignored. */
VARN_API void proxy_key_ahead_free(proxy_key_ahead *ahead);
/* pcd takes ahead over (ahead may be NULL), freeing the one it held. The next proxy_genreq for pcd
 * (proxy_create_local, proxy_create_local_rfc3820) takes its key when the sizes agree, waiting
 * for it if need be, and frees it otherwise; proxy_cred_desc_free frees one not taken. Once pcd
 * holds a user certificate (loaded before or after), the same thread also signs the key's request
 * for it, which proxy_genreq then uses for a signer of the same subject. 0; -1 when pcd is NULL
 * (ahead is freed). */
VARN_API int proxy_cred_desc_set_key_ahead(proxy_cred_desc *pcd, proxy_key_ahead *ahead);
/* Seconds since 1970-01-01 UTC of a UTCTime; 0 when it cannot be read. */
VARN_API time_t ASN1_UTCTIME_mktime(ASN1_UTCTIME *ctm);

/* ---- credential file locations ---- */

/* Decides the five locations (caller, environment, settings store, defaults) and checks the
 * trusted ones. Each given argument whose location was decided receives a new heap copy (free it
 * with OPENSSL_free); the caller's own input strings are not freed. 0, or -1. */
VARN_API int proxy_get_filenames(int proxy_in, char **p_cert_file, char **p_cert_dir,
                                 char **p_user_proxy, char **p_user_cert, char **p_user_key);

/* ---- proxy chain verification ---- */

typedef struct proxy_verify_settings_struct {
    int magic;       /* 33333 */
    char *cert_dir;  /* trusted-certificate directory, owned by the caller */
    int max_proxies; /* the most proxies a chain may hold (0: none); a longer chain is refused */
} proxy_verify_settings;

typedef struct proxy_verify_state_struct {
    int magic; /* 22222 */
    proxy_verify_settings *settings;
    int proxy_count;
    int cert_count;
    int limited_proxy;
    STACK_OF(X509) * chain; /* copies of the accepted certificates; owned here */
} proxy_verify_state;

#define PROXY_VERIFY_SETTINGS_MAGIC 33333
#define PROXY_VERIFY_STATE_MAGIC 22222
/* max_proxies after proxy_verify_ctx_init, and the limit of a state record without settings: no
 * real delegation goes this deep, and each proxy more costs a verifier work a peer chooses. */
#define PROXY_VERIFY_MAX_PROXIES 10
/* Ex-data slots where the verification callback finds its state record. */
#define PROXY_VERIFY_STORE_CTX_SLOT 6
#define PROXY_VERIFY_SSL_CONN_SLOT 0
#define PROXY_VERIFY_SSL_STATE_SLOT 5

/* magic 33333, cert_dir NULL, max_proxies PROXY_VERIFY_MAX_PROXIES. */
VARN_API void proxy_verify_ctx_init(proxy_verify_settings *settings);
VARN_API void proxy_verify_init(proxy_verify_state *state, proxy_verify_settings *settings);
/* Frees the accepted certificates and clears chain and settings; counts and flag stay. */
VARN_API void proxy_verify_release(proxy_verify_state *state);
/* 1 when the chain verifies against state->settings->cert_dir, 0 when not. A chain of more
 * proxies than the settings allow is refused before its signatures are checked. */
VARN_API int proxy_verify_cert_chain(X509 *ucert, STACK_OF(X509) * cert_chain,
                                     proxy_verify_state *state);
/* OpenSSL's verification callback for chains that end in proxies of either kind (a chain may not
 * mix them). A store or SSL context of the caller's own needs X509_V_FLAG_ALLOW_PROXY_CERTS for
 * RFC 3820 proxies; proxy_verify_cert_chain and proxy_init_cred set it. */
VARN_API int proxy_verify_callback(int ok, X509_STORE_CTX *ctx);
/* Strips trailing CN=proxy / CN=limited proxy entries from name, in place. 0. */
VARN_API int proxy_get_base_name(X509_NAME *subject);

/* ---- credential set-up for a process ---- */

/* Loads the user's proxy and prepares pcd->ssl_ctx. 0; PROXY_INIT_CRED_EXPIRED when the
 * certificate has expired; -1 on other failures. */
VARN_API int proxy_init_cred(proxy_cred_desc *pcd, proxy_pw_cb pw_cb, BIO *bp);
/* Appends the further certificates of a proxy file (or every certificate of bp) to cert_chain.
 * The number read; 1 when neither file nor bp is given; -1 on failure. */
VARN_API int proxy_load_user_proxy(STACK_OF(X509) * cert_chain, const char *file, BIO *bp);
/* Writes a proxy to a new temporary file and publishes its name as X509_USER_DELEG_PROXY (in
 * *filename when given: "X509_USER_DELEG_PROXY=<path>", freed by the caller with OPENSSL_free).
 * 0; 1 when the file or the text cannot be made; else proxy_marshal_bp's result. */
VARN_API int proxy_marshal_tmp(X509 *ncert, EVP_PKEY *npkey, X509 *ucert, STACK_OF(X509) * chain,
                               char **filename);

/* ---- pass-phrase and PIN dialog ---- */

/* OpenSSL pass-phrase callback that asks in the "Varn PassPhrase or PIN" dialog: the number of
 * characters entered (OK), or 0 (Cancel, or the dialog could not be shown). */
VARN_API int read_passphrase_win32(char *buf, int size, int rwflag, void *userdata);
/* Sets the prompt shown by every later dialog. 0. */
VARN_API int read_passphrase_win32_prompt(const char *prompt, int ignored);
/* Replaces the module instance the dialog is created under; returns it. */
VARN_API void *save_instance(void *instance);

#ifdef __cplusplus
}
#endif
#endif
