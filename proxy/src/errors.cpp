#include "errors.h"

#include <openssl/objects.h>
#include <openssl/ssl.h>

#include "ossl_ptr.h"
#include "platform/ui.h"
#include "sslutils.h"

namespace varn::err {
namespace {

const Entry kPrxyFunctions[] = {
    {PRXYERR_F_PROXY_GENREQ, "proxy_genreq"}, {PRXYERR_F_PROXY_SIGN, "proxy_sign"},
    {PRXYERR_F_VERIFY_CB, "verify_callback"}, {PRXYERR_F_PROXY_MARSHAL_TMP, "proxy_marshal_tmp"},
    {PRXYERR_F_INIT_CRED, "proxy_init_cred"}, {PRXYERR_F_LOCAL_CREATE, "proxy_local_create"},
    {PRXYERR_F_CB_NO_PW, "proxy_pw_cb"},
};

const Entry kPrxyReasons[] = {
    {PRXYERR_R_PROCESS_PROXY_KEY, "processing proxy key"},
    {PRXYERR_R_PROCESS_REQ, "creating proxy req"},
    {PRXYERR_R_PROCESS_SIGN, "while signing proxy req"},
    {PRXYERR_R_MALFORM_REQ, "malformed proxy req"},
    {PRXYERR_R_SIG_VERIFY, "proxy req signature verification error"},
    {PRXYERR_R_SIG_BAD, "proxy req signature does not match"},
    {PRXYERR_R_PROCESS_PROXY, "processing user proxy cert"},
    {PRXYERR_R_BAD_PROXY_ISSUER, "proxy name does not match"},
    {PRXYERR_R_PROCESS_SIGNC, "while signing proxy cert"},
    {PRXYERR_R_BAD_MAGIC_ISSUER, "proxy can only be signed by user"},
    {PRXYERR_R_PROBLEM_PROXY_FILE, "Problems creating proxy file"},
    {PRXYERR_R_SIGNING_CA_NOT_TRUSTED, "User cert not signed by CA"},
    {PRXYERR_R_PROCESS_KEY, "processing key"},
    {PRXYERR_R_PROCESS_CERT, "processing cert"},
    {PRXYERR_R_PROCESS_CERTS, "unable to access trusted certificates in:"},
    {PRXYERR_R_NO_TRUSTED_CERTS, "check X509_CERT_DIR and X509_CERT_FILE"},
    {PRXYERR_R_PROBLEM_KEY_FILE, "Problems with security of private key"},
    {PRXYERR_R_PROBLEM_NOCERT_FILE, "open failed for user cert file"},
    {PRXYERR_R_PROBLEM_NOKEY_FILE, "open failed for private key file"},
    {PRXYERR_R_USER_CERT_EXPIRED, "User cert has expired"},
    {PRXYERR_R_CRL_SIGNATURE_FAILURE, "Invalid signature on a CRL"},
    {PRXYERR_R_CRL_NEXT_UPDATE_FIELD, "Invalid nextupdate field in CRL"},
    {PRXYERR_R_CRL_HAS_EXPIRED, "Outdated CRL found, revoking all certs till you get new CRL"},
    {PRXYERR_R_CERT_REVOKED, "Certificate revoked per CRL"},
    {PRXYERR_R_NO_HOME, "Can't determine HOME directory"},
    {PRXYERR_R_KEY_CERT_MISMATCH, "Key and certificate don't match"},
    {PRXYERR_R_WRONG_PASSPHRASE, "Wrong pass phrase"},
    {PRXYERR_R_CA_POLICY_VIOLATION, "CA policy violation"},
    {PRXYERR_R_CA_POLICY_RETRIEVE, "CA policy retrieve problems"},
    {PRXYERR_R_CA_POLICY_PARSE, "CA policy parse problems"},
    {PRXYERR_R_PROBLEM_CLIENT_CA, "Problems geting client_CA list"},
    {PRXYERR_R_CB_NO_PW, "Run quillon or zuvane first"},
    {PRXYERR_R_CB_CALLED_WITH_ERROR, "Certificate verify failed:"},
    {PRXYERR_R_CLASS_ADD_OID, "Can't find CLASS_ADD OID"},
    {PRXYERR_R_CLASS_ADD_EXT, "Problem adding CLASS_ADD Extension"},
    {PRXYERR_R_DELEGATE_VERIFY, "Problem verifiying the delegate extension"},
    {PRXYERR_R_EXT_ADD, "Problem adding extension"},
    {PRXYERR_R_DELEGATE_COPY, "Problem copying delegate extension to proxy"},
    {PRXYERR_R_DELEGATE_CREATE, "Problem creating delegate extension"},
    {PRXYERR_R_MIXED_PROXY_KINDS, "RFC 3820 proxy and other proxy in one chain"},
    {PRXYERR_R_CRL_NOT_YET_VALID, "CRL not yet valid, revoking all certs till it is"},
    {PRXYERR_R_PROXY_PATH_TOO_LONG, "More proxies in the chain than allowed"},
};

ERR_STRING_DATA g_prxy_strings[std::size(kPrxyReasons) + 1];
ERR_STRING_DATA g_prxy_name[2];
bool g_prxy_loaded = false;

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

extern "C" {

VARN_API int ERR_load_prxyerr_strings(int n) {
    if (g_prxy_loaded) return n;
    g_prxy_loaded = true;
    if (n == 0)
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    register_object("1.3.6.1.4.1.3536.1.1.1.1", "CLASSADD", "ClassAdd");
    register_object("0.9.2342.19200300.100.1.1", "USERID", "userId");
    prxy.number = ERR_LIB_USER + n;
    register_library_name(prxy.number, g_prxy_name, "proxy library");
    register_reasons(prxy.number, kPrxyReasons, g_prxy_strings);
    return ERR_load_scerr_strings(n + 1);
}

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

VARN_API int ERR_print_errors_MessageBox(void *owner, const char *caption) {
    try {
        return show_error_queue(owner, caption);
    } catch (...) {
        // The queue could not be shown; it is left for the caller.
        return 1;
    }
}

static int refuse_password_prompt() {
    PRXYERR(PRXYERR_F_CB_NO_PW, PRXYERR_R_CB_NO_PW);
    return -1;
}

VARN_API int proxy_password_callback_no_prompt(char *, int, int, void *) {
    return varn::prxy::guarded(PRXYERR_F_CB_NO_PW, -1, [] { return refuse_password_prompt(); });
}

}  // extern "C"
