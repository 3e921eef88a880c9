#pragma once
// The proxy half's error table (library prxyerr, source unit "sslutils") and its barrier.
#include <utility>

#include "lib_error.h"

namespace varn::err {

// Function codes of the prxyerr table.
enum PrxyFunc {
    PRXYERR_F_PROXY_GENREQ = 100,
    PRXYERR_F_PROXY_SIGN = 101,
    PRXYERR_F_VERIFY_CB = 102,
    PRXYERR_F_PROXY_MARSHAL_TMP = 104,
    PRXYERR_F_INIT_CRED = 105,
    PRXYERR_F_LOCAL_CREATE = 106,
    PRXYERR_F_CB_NO_PW = 107,
};

// Reason codes of the prxyerr table (126 has no text).
enum PrxyReason {
    PRXYERR_R_PROCESS_PROXY_KEY = 101,
    PRXYERR_R_PROCESS_REQ = 102,
    PRXYERR_R_PROCESS_SIGN = 103,
    PRXYERR_R_MALFORM_REQ = 104,
    PRXYERR_R_SIG_VERIFY = 105,
    PRXYERR_R_SIG_BAD = 106,
    PRXYERR_R_PROCESS_PROXY = 107,
    PRXYERR_R_BAD_PROXY_ISSUER = 108,
    PRXYERR_R_PROCESS_SIGNC = 109,
    PRXYERR_R_BAD_MAGIC_ISSUER = 110,  // "proxy can only be signed by user"
    PRXYERR_R_PROBLEM_PROXY_FILE = 111,
    PRXYERR_R_SIGNING_CA_NOT_TRUSTED = 112,
    PRXYERR_R_PROCESS_KEY = 113,
    PRXYERR_R_PROCESS_CERT = 114,
    PRXYERR_R_PROCESS_CERTS = 115,
    PRXYERR_R_NO_TRUSTED_CERTS = 116,
    PRXYERR_R_PROBLEM_KEY_FILE = 117,
    PRXYERR_R_PROBLEM_NOCERT_FILE = 118,
    PRXYERR_R_PROBLEM_NOKEY_FILE = 119,
    PRXYERR_R_USER_CERT_EXPIRED = 120,
    PRXYERR_R_CRL_SIGNATURE_FAILURE = 121,
    PRXYERR_R_CRL_NEXT_UPDATE_FIELD = 122,
    PRXYERR_R_CRL_HAS_EXPIRED = 123,
    PRXYERR_R_CERT_REVOKED = 124,
    PRXYERR_R_NO_HOME = 125,
    PRXYERR_R_LPROXY_MISSED_USED = 126,
    PRXYERR_R_KEY_CERT_MISMATCH = 128,
    PRXYERR_R_WRONG_PASSPHRASE = 129,
    PRXYERR_R_CA_POLICY_VIOLATION = 130,
    PRXYERR_R_CA_POLICY_RETRIEVE = 131,
    PRXYERR_R_CA_POLICY_PARSE = 132,
    PRXYERR_R_PROBLEM_CLIENT_CA = 133,
    PRXYERR_R_CB_NO_PW = 134,
    PRXYERR_R_CB_CALLED_WITH_ERROR = 135,
    PRXYERR_R_CLASS_ADD_OID = 136,
    PRXYERR_R_CLASS_ADD_EXT = 137,
    PRXYERR_R_DELEGATE_VERIFY = 138,
    PRXYERR_R_EXT_ADD = 139,
    PRXYERR_R_DELEGATE_COPY = 140,
    PRXYERR_R_DELEGATE_CREATE = 141,
    PRXYERR_R_MIXED_PROXY_KINDS = 142,
    PRXYERR_R_CRL_NOT_YET_VALID = 143,
    PRXYERR_R_PROXY_PATH_TOO_LONG = 144,
};

// The proxy half's records; its number is set when ERR_load_prxyerr_strings registers the table.
extern Source prxy;

}  // namespace varn::err

namespace varn::prxy {

// The barrier of every exported function of the proxy half.
template <typename R, typename Fn>
R guarded(int func, R failure, Fn &&fn) noexcept {
    return ::varn::err::guarded(::varn::err::prxy, func, failure, std::forward<Fn>(fn));
}

}  // namespace varn::prxy

#define PRXYERR(func, reason, ...)                                               \
    ::varn::err::push(::varn::err::prxy, ::varn::err::func, ::varn::err::reason, \
                      __LINE__ __VA_OPT__(, {__VA_ARGS__}))
