#include "errors.h"

#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <mutex>

#include "ossl_ptr.h"
#include "platform/ui.h"
#include "sslutils.h"

namespace varn::err {
namespace {

#define PRXYERR_ENTRY_(name, code, text) {name, text},
const Entry kPrxyFunctions[] = {PRXYERR_FUNCTIONS(PRXYERR_ENTRY_)};
const Entry kPrxyReasons[] = {PRXYERR_REASONS(PRXYERR_ENTRY_)};
#undef PRXYERR_ENTRY_

ERR_STRING_DATA g_prxy_strings[std::size(kPrxyReasons) + 1];
ERR_STRING_DATA g_prxy_name[2];
std::once_flag g_prxy_once;

const char *prxy_function_text(int func) {
    return lookup(kPrxyFunctions, func);
}

// OpenSSL 3 knows userId already and refuses a second definition with an error on the queue.
void register_object(const char *oid, const char *sn, const char *ln) {
    ERR_set_mark();
    ASN1_OBJECT *known = OBJ_txt2obj(oid, 1);
    bool missing = known == nullptr || OBJ_obj2nid(known) == NID_undef;
    ASN1_OBJECT_free(known);
    if (missing) OBJ_create(oid, sn, ln);
    ERR_pop_to_mark();
}

}  // namespace

Source prxy{0, "sslutils", &prxy_function_text};

}  // namespace varn::err

using namespace varn::err;

static int load_prxy_tables(int n) {
    if (n == 0)
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    register_object("1.3.6.1.4.1.3536.1.1.1.1", "CLASSADD", "ClassAdd");
    register_object("0.9.2342.19200300.100.1.1", "USERID", "userId");
    prxy.number = ERR_LIB_USER + n;
    register_library_name(prxy.number, g_prxy_name, "proxy library");
    register_reasons(prxy.number, kPrxyReasons, g_prxy_strings);
    return ERR_load_scerr_strings(n + 1);
}

extern "C" {

// Cannot throw: OpenSSL's calls and the static tables, once (std::call_once throws only what its
// function throws). Threads that call it together wait for the one that registers the tables.
VARN_API int ERR_load_prxyerr_strings(int n) {
    int result = n;
    std::call_once(g_prxy_once, [&] { result = load_prxy_tables(n); });
    return result;
}

// Cannot throw: reads a number.
VARN_API int ERR_user_lib_prxyerr_num(void) {
    return prxy.number;
}

static int show_error_queue(void *owner, const char *caption) {
    using namespace varn::ui;
    varn::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        message_box(owner, "Unable to determine errors", caption ? caption : "",
                    MB_OK | MB_ICONWARNING);
        return 1;
    }
    ERR_print_errors(bio.get());
    std::size_t pending = BIO_ctrl_pending(bio.get());
    varn::OsslString text(static_cast<char *>(OPENSSL_malloc(pending + 1)));
    // Without the text nothing was shown, and the caller must not be told otherwise.
    if (!text) return 1;
    int got = BIO_read(bio.get(), text.get(), static_cast<int>(pending));
    text.get()[got > 0 ? got : 0] = '\0';
    message_box(owner, text.get(), caption ? caption : "", MB_OK | MB_ICONWARNING);
    return 0;
}

// An exception means the queue could not be shown: 1, and no record of it joins the queue.
VARN_API int ERR_print_errors_MessageBox(void *owner, const char *caption) {
    return guarded(1, [&] { return show_error_queue(owner, caption); });
}

static int refuse_password_prompt() {
    PRXYERR(PRXYERR_F_CB_NO_PW, PRXYERR_R_CB_NO_PW);
    return -1;
}

VARN_API int proxy_password_callback_no_prompt(char *, int, int, void *) {
    return varn::prxy::guarded(PRXYERR_F_CB_NO_PW, -1, [] { return refuse_password_prompt(); });
}

}  // extern "C"
