#include "sc_errors.h"

#include <openssl/ssl.h>

#include "scutils.h"

namespace varn::err {
namespace {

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
    {SCERR_F_CREATE_PUB_KEY_OBJ, "sc_create_pub_key_obj"},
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

VARN_API int ERR_load_scerr_strings(int n) {
    if (g_sc_loaded) return n;
    g_sc_loaded = true;
    if (n == 0) OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    sc.number = ERR_LIB_USER + n;
    register_library_name(sc.number, g_sc_name, "smartcard library");
    register_reasons(sc.number, kScReasons, g_sc_strings);
    return n + 1;
}

VARN_API int ERR_user_lib_scerr_num(void) {
    return sc.number;
}

}  // extern "C"
