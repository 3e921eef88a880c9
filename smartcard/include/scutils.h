/* VARNLIB32: the smart-card layer — the PKCS#11 module named by the settings value "PKCS11.DLL",
 * sessions and login, card objects found and created by label, and RSA keys whose private
 * operations run on the card. PKCS#11 types are the platform's (p11-kit's pkcs11.h).
 *
 * Threads: the layer holds one module for the process and initialises it without locking
 * (C_Initialize with no arguments), so its functions are called from one thread at a time; a
 * key from sc_get_priv_key_obj signs through the same module. Only sc_ERR_code may be called
 * from any thread at any time: its buffer is the calling thread's own. */
#ifndef VARN_SCUTILS_H
#define VARN_SCUTILS_H

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "varn/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error records and results ---- */

/* The reasons of the scerr records (library ERR_user_lib_scerr_num()), one line each:
 * SCERR_REASONS(X) expands X(name, code, text) for every reason. A NULL text is printed by
 * number. sc_init and its steps return the reason of the step that failed: SCERR_R_INITIALIZE
 * (also when the module cannot be loaded), SCERR_R_GETSLOTLIST, SCERR_R_OPENSESSION (also when no
 * slot is listed) and SCERR_R_LOGIN (also when the token information cannot be read);
 * sc_create_data_obj returns SCERR_R_CREATE_OBJ. */
#define SCERR_REASONS(X)                                          \
    X(SCERR_R_PKCS11_ERROR, 101, "PKCS11 error")                  \
    X(SCERR_R_SIGNINIT, 102, "C_SignInit")                        \
    X(SCERR_R_SIGN, 103, "C_Sign")                                \
    X(SCERR_R_SIGNRECINIT, 104, "C_SignRecoverInit")              \
    X(SCERR_R_SIGNREC, 105, "C_SignRecover")                      \
    X(SCERR_R_INITIALIZE, 106, "C_Initialize")                    \
    X(SCERR_R_GETSLOTLIST, 107, "C-GetSlotList")                  \
    X(SCERR_R_OPENSESSION, 108, "C_OpenSession")                  \
    X(SCERR_R_LOGIN, 109, "C_Login")                              \
    X(SCERR_R_CREATE_OBJ, 110, "C_CreateObject")                  \
    X(SCERR_R_UNSUPPORTED, 111, "Unsupported feature")            \
    X(SCERR_R_GETATTRIBUTE, 112, "C_GetAttributeValue")           \
    X(SCERR_R_FINDOBJINIT, 113, "C_FindObjectInit")               \
    X(SCERR_R_FINDOBJ, 114, "C_FindObject")                       \
    X(SCERR_R_FOUNDMANY, 115, "Found more then one matching key") \
    X(SCERR_R_BAD_CERT_OBJ, 116, NULL)                            \
    X(SCERR_R_NO_OBJ, 117, "Unable to find object on smart card") \
    X(SCERR_R_NO_PKCS11_DLL, 118, "Unable to load the PKCS11 support")

#define SCERR_REASON_ENUM_(name, code, text) name = code,
enum { SCERR_REASONS(SCERR_REASON_ENUM_) };
#undef SCERR_REASON_ENUM_

/* ---- module, errors and sessions ---- */

/* "PKCS#11 return=0x%8.8lx" of rv in a buffer of the calling thread, valid until that thread's
 * next call. */
VARN_API char *sc_ERR_code(CK_RV rv);
/* Names the PKCS#11 module to load (a path, or a file name the loader looks up) in place of the
 * settings value "PKCS11.DLL"; NULL goes back to the setting. It counts only while no module is
 * loaded: 0, or 1 when one is loaded already (nothing changes). */
VARN_API int sc_use_module(const char *name);
/* The module's function list, loading the module on first use; NULL with an error queued. */
VARN_API CK_FUNCTION_LIST_PTR sc_get_function_list(void);
/* Initialises the module and takes the first slot into *slot (may be NULL). 0,
 * SCERR_R_INITIALIZE, SCERR_R_GETSLOTLIST or SCERR_R_OPENSESSION. */
VARN_API int sc_init_one(CK_SLOT_ID *slot);
/* Reads the token information of *slot. 0 or SCERR_R_LOGIN. */
VARN_API int sc_init_info(CK_SLOT_ID *slot, CK_TOKEN_INFO *info);
/* Opens a read-write session on *slot and logs in (pin NULL: asks in the PIN dialog). 0,
 * SCERR_R_OPENSESSION or SCERR_R_LOGIN; after a failed login the session stays open in
 * *session. */
VARN_API int sc_init_open_login(CK_SESSION_HANDLE *session, CK_SLOT_ID *slot, const char *pin,
                                CK_USER_TYPE user_type);
/* sc_init_one (unless slot_known) and sc_init_open_login: 0, or the result of the step that
 * failed. card is accepted and not used. */
VARN_API int sc_init(CK_SESSION_HANDLE *session, const char *card, CK_SLOT_ID *slot,
                     const char *pin, CK_USER_TYPE user_type, int slot_known);
/* Logs out and closes the session. Always 0. */
VARN_API int sc_final(CK_SESSION_HANDLE session);

/* ---- card objects ---- */

VARN_API int sc_find_one_obj(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count,
                             CK_OBJECT_HANDLE *object);
VARN_API int sc_find_priv_key_obj_by_label(CK_SESSION_HANDLE session, const char *label,
                                           CK_OBJECT_HANDLE *object);
VARN_API int sc_find_cert_obj_by_label(CK_SESSION_HANDLE session, const char *label,
                                       CK_OBJECT_HANDLE *object);
/* A new certificate (the caller owns it) decoded from the card object found by label. 0 or 1. */
VARN_API int sc_get_cert_obj_by_label(CK_SESSION_HANDLE session, const char *label, X509 **cert);
/* Creates token objects under label. 0, or SCERR_R_CREATE_OBJ (data) / 1 (certificate, key). */
VARN_API int sc_create_data_obj(CK_SESSION_HANDLE session, const char *label, const char *value);
VARN_API int sc_create_cert_obj(CK_SESSION_HANDLE session, const char *label, X509 *cert);
VARN_API int sc_create_priv_key_obj(CK_SESSION_HANDLE session, const char *label, EVP_PKEY *key);
/* The public half of an RSA key as a token object under label (CKA_VERIFY, not private), so that
 * tools which pair a private key with its public key find one. 0 or 1. The certificate, private
 * key and public key objects carry one CKA_ID: the SHA-1 of the key's subjectPublicKey bits (the
 * RFC 5280 key identifier), as other tools make it. */
VARN_API int sc_create_pub_key_obj(CK_SESSION_HANDLE session, const char *label, EVP_PKEY *key);

/* ---- card-resident RSA keys ---- */

/* A new key (the caller owns it) whose private operations run on the card through session, which
 * must stay open while the key is used. 0 or 1. */
VARN_API int sc_get_priv_key_obj_by_label(CK_SESSION_HANDLE session, const char *label,
                                          EVP_PKEY **key);
VARN_API int sc_get_priv_key_obj(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                 EVP_PKEY **key);
VARN_API int sc_get_rsa_priv_key_obj(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, RSA **rsa);

#ifdef __cplusplus
}
#endif
#endif
