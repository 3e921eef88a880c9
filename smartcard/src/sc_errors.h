#pragma once
// The smart-card half's error table (library scerr, source unit "scutils").
#include "lib_error.h"
#include "scutils.h"

namespace varn::err {

// The scerr function table, one line each: code and the text a record carries. The reasons are
// the public SCERR_REASONS (scutils.h).
#define SCERR_FUNCTIONS(X)                                                \
    X(SCERR_F_RSA_ENCRYPT, 100, "sc_RSA_private_encrypt")                 \
    X(SCERR_F_RSA_DECRYPT, 101, "sc_RSA_private_decrypt")                 \
    X(SCERR_F_SCINIT, 102, "sc_init")                                     \
    X(SCERR_F_CREATE_DATA_OBJ, 103, "sc_create_data_obj")                 \
    X(SCERR_F_CREATE_CERT_OBJ, 104, "sc_create_cert_obj")                 \
    X(SCERR_F_CREATE_RSA_PRIV_KEY_OBJ, 105, "sc_create_rsa_priv_key_obj") \
    X(SCERR_F_CREATE_PRIV_KEY_OBJ, 106, "sc_create_priv_key_obj")         \
    X(SCERR_F_GET_RSA_PRIV_KEY_OBJ, 107, "sc_get_rsa_priv_key_obj")       \
    X(SCERR_F_GET_PRIV_KEY_OBJ, 108, "sc_get_priv_key_obj")               \
    X(SCERR_F_GET_PRIV_KEY_BY_LABEL, 109, "sc_get_priv_key_by_label")     \
    X(SCERR_F_GET_CERT_OBJ, 110, "sc_get_cert_obj")                       \
    X(SCERR_F_FIND_ONE_OBJ, 111, "sc_find_one_obj")                       \
    X(SCERR_F_FIND_CERT_BY_LABEL, 112, "sc_find_cert_by_label")           \
    X(SCERR_F_LOAD_DLL, 113, "sc_get_function_list")                      \
    X(SCERR_F_CREATE_PUB_KEY_OBJ, 114, "sc_create_pub_key_obj")

#define SCERR_FUNCTION_ENUM_(name, code, text) name = code,
enum ScFunc { SCERR_FUNCTIONS(SCERR_FUNCTION_ENUM_) };
#undef SCERR_FUNCTION_ENUM_

// The card half's records; its number is set when ERR_load_scerr_strings registers the table.
extern Source sc;

}  // namespace varn::err

#define SCERR(func, reason, ...)                                  \
    ::varn::err::push(::varn::err::sc, ::varn::err::func, reason, \
                      __LINE__ __VA_OPT__(, {__VA_ARGS__}))
