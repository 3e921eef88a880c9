#pragma once
// The proxy half's error table (library prxyerr, source unit "sslutils") and its barrier.
#include <utility>

#include "lib_error.h"
#include "sslutils.h"

namespace varn::err {

// The prxyerr function table, one line each: code and the text a record carries. The reasons
// are the public PRXYERR_REASONS (sslutils.h).
#define PRXYERR_FUNCTIONS(X)                                 \
    X(PRXYERR_F_PROXY_GENREQ, 100, "proxy_genreq")           \
    X(PRXYERR_F_PROXY_SIGN, 101, "proxy_sign")               \
    X(PRXYERR_F_VERIFY_CB, 102, "verify_callback")           \
    X(PRXYERR_F_PROXY_MARSHAL_TMP, 104, "proxy_marshal_tmp") \
    X(PRXYERR_F_INIT_CRED, 105, "proxy_init_cred")           \
    X(PRXYERR_F_LOCAL_CREATE, 106, "proxy_local_create")     \
    X(PRXYERR_F_CB_NO_PW, 107, "proxy_pw_cb")

#define PRXYERR_FUNCTION_ENUM_(name, code, text) name = code,
enum PrxyFunc { PRXYERR_FUNCTIONS(PRXYERR_FUNCTION_ENUM_) };
#undef PRXYERR_FUNCTION_ENUM_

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

#define PRXYERR(func, reason, ...)                                  \
    ::varn::err::push(::varn::err::prxy, ::varn::err::func, reason, \
                      __LINE__ __VA_OPT__(, {__VA_ARGS__}))
