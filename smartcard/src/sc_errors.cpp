#include "sc_errors.h"

#include <openssl/ssl.h>

#include "scutils.h"

namespace varn::err {
namespace {

#define SCERR_ENTRY_(name, code, text) {name, text},
const Entry kScFunctions[] = {SCERR_FUNCTIONS(SCERR_ENTRY_)};
const Entry kScReasons[] = {SCERR_REASONS(SCERR_ENTRY_)};
#undef SCERR_ENTRY_

ERR_STRING_DATA g_sc_strings[std::size(kScReasons) + 1];
ERR_STRING_DATA g_sc_name[2];
bool g_sc_loaded = false;

const char *sc_function_text(int func) {
    return lookup(kScFunctions, func);
}

}  // namespace

Source sc{0, "scutils", &sc_function_text};

}  // namespace varn::err

using namespace varn::err;

extern "C" {

// Cannot throw: OpenSSL's calls and the static tables.
VARN_API int ERR_load_scerr_strings(int n) {
    if (g_sc_loaded) return n;
    g_sc_loaded = true;
    if (n == 0) OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    sc.number = ERR_LIB_USER + n;
    register_library_name(sc.number, g_sc_name, "smartcard library");
    register_reasons(sc.number, kScReasons, g_sc_strings);
    return n + 1;
}

// Cannot throw: reads a number.
VARN_API int ERR_user_lib_scerr_num(void) {
    return sc.number;
}

}  // extern "C"
