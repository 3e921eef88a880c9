#pragma once
// The smart-card half's error table (library scerr, source unit "scutils").
#include "lib_error.h"

namespace varn::err {

// Function codes of the scerr table.
enum ScFunc {
    SCERR_F_RSA_ENCRYPT = 100,
    SCERR_F_RSA_DECRYPT = 101,
    SCERR_F_SCINIT = 102,
    SCERR_F_CREATE_DATA_OBJ = 103,
    SCERR_F_CREATE_CERT_OBJ = 104,
    SCERR_F_CREATE_RSA_PRIV_KEY_OBJ = 105,
    SCERR_F_CREATE_PRIV_KEY_OBJ = 106,
    SCERR_F_GET_RSA_PRIV_KEY_OBJ = 107,
    SCERR_F_GET_PRIV_KEY_OBJ = 108,
    SCERR_F_GET_PRIV_KEY_BY_LABEL = 109,
    SCERR_F_GET_CERT_OBJ = 110,
    SCERR_F_FIND_ONE_OBJ = 111,
    SCERR_F_FIND_CERT_BY_LABEL = 112,
    SCERR_F_LOAD_DLL = 113,  // "sc_get_function_list"
    SCERR_F_CREATE_PUB_KEY_OBJ = 114,
};

// Reason codes of the scerr table (116 is raised and has no text).
enum ScReason {
    SCERR_R_PKCS11_ERROR = 101,
    SCERR_R_SIGNINIT = 102,
    SCERR_R_SIGN = 103,
    SCERR_R_SIGNRECINIT = 104,
    SCERR_R_SIGNREC = 105,
    SCERR_R_INITIALIZE = 106,
    SCERR_R_GETSLOTLIST = 107,
    SCERR_R_OPENSESSION = 108,
    SCERR_R_LOGIN = 109,
    SCERR_R_CREATE_OBJ = 110,
    SCERR_R_UNSUPPORTED = 111,
    SCERR_R_GETATTRIBUTE = 112,
    SCERR_R_FINDOBJINIT = 113,
    SCERR_R_FINDOBJ = 114,
    SCERR_R_FOUNDMANY = 115,
    SCERR_R_BAD_CERT_OBJ = 116,
    SCERR_R_NO_OBJ = 117,
    SCERR_R_NO_PKCS11_DLL = 118,
};

// The card half's records; its number is set when ERR_load_scerr_strings registers the table.
extern Source sc;

}  // namespace varn::err

#define SCERR(func, reason, ...)                                               \
    ::varn::err::push(::varn::err::sc, ::varn::err::func, ::varn::err::reason, \
                      __LINE__ __VA_OPT__(, {__VA_ARGS__}))
