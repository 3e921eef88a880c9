#pragma once
// What the smart-card sources share among themselves: the held function list and the two
// internal operations that have no place in the public header.
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "sc_errors.h"
#include "scutils.h"

namespace varn::sc {

// The module's function list when it is held; nullptr before the module was loaded. Unlike
// sc_get_function_list this never loads anything.
CK_FUNCTION_LIST_PTR held_functions();

// The held function list in f, or CKR_CRYPTOKI_NOT_INITIALIZED when no module is held.
inline CK_RV functions_or_rv(CK_FUNCTION_LIST_PTR &f) {
    f = held_functions();
    return f != nullptr ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// One attribute of a template; PKCS#11 takes the value by a non-const pointer it does not write.
inline CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
    return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
}

inline constexpr CK_BBOOL kTrue = CK_TRUE;
inline constexpr CK_BBOOL kFalse = CK_FALSE;

// The CKA_ID that ties a key's objects together: the SHA-1 of the key's subjectPublicKey bits,
// which is how other PKCS#11 tools name a key pair (and what OpenSSL puts in a certificate's
// subject key identifier). Empty when the key cannot be encoded.
std::vector<unsigned char> key_id(const EVP_PKEY *key);

// The application-data indexes of a card key's RSA key that hold its session and its object;
// -1 when OpenSSL has none to give.
int card_session_index();
int card_object_index();

// Calls into the module. A module built on the same OpenSSL (SoftHSM is) leaves its own records
// on the thread's error queue, even on success; they are the module's business, and the caller's
// queue holds only what the layer reports.
template <typename Fn, typename... Args>
CK_RV call(Fn fn, Args... args) {
    ERR_set_mark();
    CK_RV rv = fn(args...);
    ERR_pop_to_mark();
    return rv;
}

// Creates a token object from the whole template (its count taken from the array); the
// module's result, or CKR_CRYPTOKI_NOT_INITIALIZED when no module is held.
template <std::size_t N>
CK_RV create_object(CK_SESSION_HANDLE session, CK_ATTRIBUTE (&templ)[N]) {
    CK_FUNCTION_LIST_PTR f;
    CK_OBJECT_HANDLE created = 0;
    CK_RV rv = functions_or_rv(f);
    if (rv == CKR_OK) rv = call(f->C_CreateObject, session, templ, CK_ULONG{N}, &created);
    return rv;
}

// Creates the object, or records the module's refusal under func (reason "C_CreateObject" with
// the rv text, at the caller's line). True when the object was made.
template <std::size_t N>
bool create_or_record(CK_SESSION_HANDLE session, CK_ATTRIBUTE (&templ)[N], int func, int line) {
    CK_RV rv = create_object(session, templ);
    if (rv == CKR_OK) return true;
    ::varn::err::push(::varn::err::sc, func, SCERR_R_CREATE_OBJ, line, {sc_ERR_code(rv)});
    return false;
}

// The barrier of every exported function of the layer.
template <typename R, typename Fn>
R guarded(int func, R failure, Fn &&fn) noexcept {
    return ::varn::err::guarded(::varn::err::sc, func, failure, std::forward<Fn>(fn));
}

}  // namespace varn::sc

extern "C" {
// A new certificate decoded from the card object's CKA_VALUE. 0 or 1.
int sc_get_cert_obj(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, X509 **cert);
// Writes the eight numbers of a full RSA private key as a token key object under label. 0 or 1.
int sc_create_rsa_priv_key_obj(CK_SESSION_HANDLE session, const char *label, RSA *rsa);
// The card key's private operations (its RSA method's private encrypt and decrypt).
int sc_RSA_private_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa,
                           int padding);
int sc_RSA_private_decrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa,
                           int padding);
}
