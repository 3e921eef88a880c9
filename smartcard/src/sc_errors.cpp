#include "sc_errors.h"

#include <openssl/ssl.h>

#include <mutex>

#include "scutils.h"

namespace varn::err {
namespace {

#define SCERR_ENTRY_(name, code, text) {name, text},
const Entry kScFunctions[] = {SCERR_FUNCTIONS(SCERR_ENTRY_)};
const Entry kScReasons[] = {SCERR_REASONS(SCERR_ENTRY_)};
#undef SCERR_ENTRY_

ERR_STRING_DATA g_sc_strings[std::size(kScReasons) + 1];
ERR_STRING_DATA g_sc_name[2];
std::once_flag g_sc_once;

const char *sc_function_text(int func) {
    return lookup(kScFunctions, func);
}

}  // namespace

Source sc{0, "scutils", &sc_function_text};

}  // namespace varn::err

using namespace varn::err;

static int load_sc_tables(int n) {
    if (n == 0) OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    sc.number = ERR_LIB_USER + n;
    register_library_name(sc.number, g_sc_name, "smartcard library");
    register_reasons(sc.number, kScReasons, g_sc_strings);
    return n + 1;
}

extern "C" {

// Cannot throw: OpenSSL's calls and the static tables, once (std::call_once throws only what its
// function throws). Threads that call it together wait for the one that registers the tables.
VARN_API int ERR_load_scerr_strings(int n) {
    int result = n;
    std::call_once(g_sc_once, [&] { result = load_sc_tables(n); });
    return result;
}

// Cannot throw: reads a number.
VARN_API int ERR_user_lib_scerr_num(void) {
    return sc.number;
}

}  // extern "C"
