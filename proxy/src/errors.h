#pragma once
// The one way the library queues its errors: a record with the library number, the function's
// text in OpenSSL's function field, the reason, the source unit as the file, the line, and the
// data texts joined without a separator.
#include <openssl/err.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>

namespace varn::err {

enum class Lib { Prxy, Sc };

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
};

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

// OpenSSL's general reasons that the library raises under its own number: out of memory, and the
// fatal flag alone (a verification callback without its state record).
inline constexpr int kReasonOutOfMemory = ERR_R_MALLOC_FAILURE;
inline constexpr int kReasonFatal = ERR_R_FATAL;

// The function's text in its table ("proxy_init_cred", "sc_init", ...).
const char *function_text(Lib lib, int func);

// Queues one record. data texts are joined as they stand (each detail brings its own
// "\n        " lead).
void push(Lib lib, int func, int reason, const char *unit, int line,
          std::initializer_list<std::string> data = {});

// Queues one record under another library's number (OpenSSL's own, for the proxy-file reader).
void push_under(int lib_number, const char *func_text, int reason, const char *unit, int line,
                std::initializer_list<std::string> data = {});

// Queues the out-of-memory record of an exported function; never throws.
void push_out_of_memory(Lib lib, int func) noexcept;

// The barrier of every exported function: an exception (only std::bad_alloc can come from
// inside) becomes the function's failure result with an out-of-memory record.
template <typename R, typename Fn>
R guarded(Lib lib, int func, R failure, Fn &&fn) noexcept {
    try {
        return fn();
    } catch (...) {
        push_out_of_memory(lib, func);
        return failure;
    }
}

// OpenSSL's random pool learns each successful stat of a credential file or directory.
void add_stat_to_pool(const struct stat &st);

}  // namespace varn::err

// The two source units of the library name their records after themselves.
#define PRXYERR(func, reason, ...)                                                                \
    ::varn::err::push(::varn::err::Lib::Prxy, ::varn::err::func, ::varn::err::reason, "sslutils", \
                      __LINE__, {__VA_ARGS__})
#define SCERR(func, reason, ...)                                                               \
    ::varn::err::push(::varn::err::Lib::Sc, ::varn::err::func, ::varn::err::reason, "scutils", \
                      __LINE__, {__VA_ARGS__})
