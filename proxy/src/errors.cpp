#include "errors.h"

#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/ui.h"
#include "sslutils.h"

namespace varn::err {
namespace {

struct Entry {
    int code;
    const char *text;
};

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
};

const Entry kScFunctions[] = {
    {SCERR_F_RSA_ENCRYPT, "sc_RSA_private_encrypt"},
    {SCERR_F_RSA_DECRYPT, "sc_RSA_private_decrypt"},
    {SCERR_F_SCINIT, "sc_init"},
    {SCERR_F_CREATE_DATA_OBJ, "sc_create_data_obj"},
    {SCERR_F_CREATE_CERT_OBJ, "sc_create_cert_obj"},
    {SCERR_F_CREATE_RSA_PRIV_KEY_OBJ, "sc_create_rsa_priv_key_obj"},
    {SCERR_F_CREATE_PRIV_KEY_OBJ, "sc_create_priv_key_obj"},
    {SCERR_F_GET_RSA_PRIV_KEY_OBJ, "sc_get_rsa_priv_key_obj"},
    {SCERR_F_GET_PRIV_KEY_OBJ, "sc_get_priv_key_obj"},
    {SCERR_F_GET_PRIV_KEY_BY_LABEL, "sc_get_priv_key_by_label"},
    {SCERR_F_GET_CERT_OBJ, "sc_get_cert_obj"},
    {SCERR_F_FIND_ONE_OBJ, "sc_find_one_obj"},
    {SCERR_F_FIND_CERT_BY_LABEL, "sc_find_cert_by_label"},
    {SCERR_F_LOAD_DLL, "sc_get_function_list"},
};

const Entry kScReasons[] = {
    {SCERR_R_PKCS11_ERROR, "PKCS11 error"},
    {SCERR_R_SIGNINIT, "C_SignInit"},
    {SCERR_R_SIGN, "C_Sign"},
    {SCERR_R_SIGNRECINIT, "C_SignRecoverInit"},
    {SCERR_R_SIGNREC, "C_SignRecover"},
    {SCERR_R_INITIALIZE, "C_Initialize"},
    {SCERR_R_GETSLOTLIST, "C-GetSlotList"},
    {SCERR_R_OPENSESSION, "C_OpenSession"},
    {SCERR_R_LOGIN, "C_Login"},
    {SCERR_R_CREATE_OBJ, "C_CreateObject"},
    {SCERR_R_UNSUPPORTED, "Unsupported feature"},
    {SCERR_R_GETATTRIBUTE, "C_GetAttributeValue"},
    {SCERR_R_FINDOBJINIT, "C_FindObjectInit"},
    {SCERR_R_FINDOBJ, "C_FindObject"},
    {SCERR_R_FOUNDMANY, "Found more then one matching key"},
    {SCERR_R_NO_OBJ, "Unable to find object on smart card"},
    {SCERR_R_NO_PKCS11_DLL, "Unable to load the PKCS11 support"},
};

template <std::size_t N>
const char *lookup(const Entry (&table)[N], int code) {
    for (const Entry &e : table)
        if (e.code == code) return e.text;
    return nullptr;
}

// OpenSSL keeps the string tables by pointer and patches the library number into them, so each
// table is a static array filled once.
template <std::size_t N>
void register_reasons(int lib, const Entry (&table)[N], ERR_STRING_DATA (&strings)[N + 1]) {
    for (std::size_t i = 0; i < N; ++i) strings[i] = {ERR_PACK(0, 0, table[i].code), table[i].text};
    strings[N] = {0, nullptr};
    ERR_load_strings(lib, strings);
}

ERR_STRING_DATA g_prxy_strings[std::size(kPrxyReasons) + 1];
ERR_STRING_DATA g_sc_strings[std::size(kScReasons) + 1];

bool g_prxy_loaded = false;
int g_prxy_lib = 0;
bool g_sc_loaded = false;
int g_sc_lib = 0;

// The entropy daemon's protocol: command 1 asks for up to 255 bytes without blocking; the answer
// is a count byte followed by that many bytes.
void query_entropy_daemon(const char *path) {
    sockaddr_un addr{};
    if (std::strlen(path) >= sizeof addr.sun_path) return;
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    auto wait_for = [fd](short events) {
        pollfd p{fd, events, 0};
        return poll(&p, 1, 1000) == 1 && (p.revents & events);
    };
    unsigned char request[2] = {1, 255};
    unsigned char answer[256];
    std::size_t got = 0, want = 1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
        while (got < want && wait_for(POLLIN)) {
            ssize_t n = recv(fd, answer + got, want - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            if (got == 1) want = 1 + answer[0];
        }
    }
    close(fd);
    if (got > 1) RAND_add(answer + 1, static_cast<int>(got - 1), static_cast<double>(got - 1));
    OPENSSL_cleanse(answer, sizeof answer);
}

// Missing sources only mean less entropy; nothing of this reaches the caller's queue.
void seed_random_pool() {
    ERR_set_mark();
    char seed_file[200];
    if (RAND_file_name(seed_file, sizeof seed_file) != nullptr) RAND_load_file(seed_file, 1048576);
    const char *egd = std::getenv("EGD_PATH");
    query_entropy_daemon(egd ? egd : "/etc/entropy");
    if (RAND_status() == 0) {
        struct stat st;
        if (stat("/tmp", &st) == 0) RAND_add(&st, sizeof st, 16.0);
    }
    std::clock_t ticks = std::clock();
    RAND_add(&ticks, 4, 8.0);
    ERR_pop_to_mark();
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

const char *function_text(Lib lib, int func) {
    return lib == Lib::Prxy ? lookup(kPrxyFunctions, func) : lookup(kScFunctions, func);
}

void push(Lib lib, int func, int reason, const char *unit, int line,
          std::initializer_list<std::string> data) {
    push_under(lib == Lib::Prxy ? g_prxy_lib : g_sc_lib, function_text(lib, func), reason, unit,
               line, data);
}

void push_under(int number, const char *func_text, int reason, const char *unit, int line,
                std::initializer_list<std::string> data) {
    std::string text;
    for (const std::string &d : data) text += d;
    ERR_new();
    // OpenSSL keeps these two pointers, so both are static texts.
    ERR_set_debug(unit, line, func_text);
    if (text.empty())
        ERR_set_error(number, reason, nullptr);
    else
        ERR_set_error(number, reason, "%s", text.c_str());
}

void push_out_of_memory(Lib lib, int func) noexcept {
    try {
        push(lib, func, kReasonOutOfMemory, lib == Lib::Prxy ? "sslutils" : "scutils", __LINE__);
    } catch (...) {
        // Nothing more can be said.
    }
}

void add_stat_to_pool(const struct stat &st) {
    RAND_add(&st, sizeof st, 2.0);
}

}  // namespace varn::err

using namespace varn::err;

extern "C" {

VARN_API int ERR_load_scerr_strings(int n) {
    if (g_sc_loaded) return n;
    g_sc_loaded = true;
    if (n == 0) OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    g_sc_lib = ERR_LIB_USER + n;
    register_reasons(g_sc_lib, kScReasons, g_sc_strings);
    return n + 1;
}

VARN_API int ERR_user_lib_scerr_num(void) {
    return g_sc_lib;
}

VARN_API int ERR_load_prxyerr_strings(int n) {
    if (g_prxy_loaded) return n;
    g_prxy_loaded = true;
    if (n == 0)
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    register_object("1.3.6.1.4.1.3536.1.1.1.1", "CLASSADD", "ClassAdd");
    register_object("0.9.2342.19200300.100.1.1", "USERID", "userId");
    g_prxy_lib = ERR_LIB_USER + n;
    register_reasons(g_prxy_lib, kPrxyReasons, g_prxy_strings);
    seed_random_pool();
    return ERR_load_scerr_strings(n + 1);
}

VARN_API int ERR_user_lib_prxyerr_num(void) {
    return g_prxy_lib;
}

static int ERR_print_errors_MessageBox_unguarded(void *owner, const char *caption) {
    using namespace varn::ui;
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        message_box(owner, "Unable to determine errors", caption ? caption : "",
                    MB_OK | MB_ICONWARNING);
        return 1;
    }
    ERR_print_errors(bio);
    std::size_t pending = BIO_ctrl_pending(bio);
    char *text = static_cast<char *>(OPENSSL_malloc(pending + 1));
    // Without the text nothing was shown, and the caller must not be told otherwise.
    int shown = text != nullptr ? 0 : 1;
    if (text != nullptr) {
        int got = BIO_read(bio, text, static_cast<int>(pending));
        text[got > 0 ? got : 0] = '\0';
        message_box(owner, text, caption ? caption : "", MB_OK | MB_ICONWARNING);
        OPENSSL_free(text);
    }
    BIO_free(bio);
    return shown;
}

VARN_API int ERR_print_errors_MessageBox(void *owner, const char *caption) {
    try {
        return ERR_print_errors_MessageBox_unguarded(owner, caption);
    } catch (...) {
        // The queue could not be shown; it is left for the caller.
        return 1;
    }
}

VARN_API int proxy_password_callback_no_prompt(char *, int, int, void *) {
    return varn::err::guarded(varn::err::Lib::Prxy, varn::err::PRXYERR_F_CB_NO_PW, -1, [] {
        PRXYERR(PRXYERR_F_CB_NO_PW, PRXYERR_R_CB_NO_PW);
        return -1;
    });
}

}  // extern "C"
