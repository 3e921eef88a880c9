// RSA keys on the card: writing a software key as a token key object (and its public half), and
// handing out keys whose private operations run on the card through an RSA method of their own.
// OpenSSL 3 still routes signing of a key with a foreign method through that method, which is why
// this one file uses the RSA_METHOD interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ossl_ptr.h"
#include "sc_errors.h"
#include "sc_internal.h"
#include "scutils.h"

using namespace varn::err;

namespace {

using varn::RsaPtr;
using varn::sc::attribute;
using varn::sc::functions_or_rv;
using varn::sc::kFalse;
using varn::sc::kTrue;

// OpenSSL's own record for a padding the card cannot do, named as its RSA functions were.
void push_unknown_padding(const char *func, int line) {
    ERR_new();
    ERR_set_debug("scutils", line, func);
    ERR_set_error(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE, nullptr);
}

bool mechanism_for(int padding, CK_MECHANISM_TYPE *mechanism) {
    switch (padding) {
        case RSA_PKCS1_PADDING:
            *mechanism = CKM_RSA_PKCS;
            return true;
        case RSA_NO_PADDING:
            *mechanism = CKM_RSA_X_509;
            return true;
        default:
            return false;
    }
}

CK_SESSION_HANDLE session_of(const RSA *rsa) {
    return static_cast<CK_SESSION_HANDLE>(
        reinterpret_cast<std::uintptr_t>(RSA_get_ex_data(rsa, varn::sc::card_session_index())));
}

CK_OBJECT_HANDLE object_of(const RSA *rsa) {
    return static_cast<CK_OBJECT_HANDLE>(
        reinterpret_cast<std::uintptr_t>(RSA_get_ex_data(rsa, varn::sc::card_object_index())));
}

// Each card key owns its method: the key's finish runs the method it was copied from, then
// frees this one, so the method lives exactly as long as the key (and every reference to it).
int card_key_finish(RSA *rsa) {
    RSA_METHOD *method = const_cast<RSA_METHOD *>(RSA_get_method(rsa));
    auto *base = static_cast<const RSA_METHOD *>(RSA_meth_get0_app_data(method));
    int rc = 1;
    if (base != nullptr) {
        if (int (*finish)(RSA *) = RSA_meth_get_finish(base)) rc = finish(rsa);
    }
    RSA_meth_free(method);
    return rc;
}

}  // namespace

namespace varn::sc {

// Slots of the card key's RSA key, taken from OpenSSL so that no other code in the process is
// given the same ones (and with them card handles). Asked for once; the layer is used from one
// thread at a time.
int card_session_index() {
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int card_object_index() {
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace varn::sc

namespace {

// The card key's two private operations are one PKCS#11 pair each: C_SignInit and C_Sign for a
// private encryption (a signature), C_SignRecoverInit and C_SignRecover for a decryption.
struct PrivateOperation {
    const char *rsa_function;  // named in the record of a padding the card cannot do
    int func;
    CK_C_SignInit CK_FUNCTION_LIST::*init;
    int init_reason;
    CK_C_Sign CK_FUNCTION_LIST::*run;
    int run_reason;
};

constexpr PrivateOperation kPrivateEncrypt{"RSA_EAY_PRIVATE_ENCRYPT",     SCERR_F_RSA_ENCRYPT,
                                           &CK_FUNCTION_LIST::C_SignInit, SCERR_R_SIGNINIT,
                                           &CK_FUNCTION_LIST::C_Sign,     SCERR_R_SIGN};
constexpr PrivateOperation kPrivateDecrypt{"RSA_EAY_PRIVATE_DECRYPT",
                                           SCERR_F_RSA_DECRYPT,
                                           &CK_FUNCTION_LIST::C_SignRecoverInit,
                                           SCERR_R_SIGNRECINIT,
                                           &CK_FUNCTION_LIST::C_SignRecover,
                                           SCERR_R_SIGNREC};

// The length of the output (the modulus's bytes), or 0 with the failing step's record.
int run_private_operation(const PrivateOperation &op, int flen, const unsigned char *from,
                          unsigned char *to, RSA *rsa, int padding) {
    CK_SESSION_HANDLE session = session_of(rsa);
    CK_MECHANISM mechanism = {0, nullptr, 0};
    if (!mechanism_for(padding, &mechanism.mechanism)) {
        push_unknown_padding(op.rsa_function, __LINE__);
        return 0;
    }
    const BIGNUM *n = RSA_get0_n(rsa);
    CK_ULONG out_len = n != nullptr ? static_cast<CK_ULONG>(BN_num_bytes(n)) : 0;
    CK_FUNCTION_LIST_PTR f;
    CK_RV rv = functions_or_rv(f);
    if (rv == CKR_OK) rv = varn::sc::call(f->*op.init, session, &mechanism, object_of(rsa));
    if (rv != CKR_OK) {
        varn::err::push(varn::err::sc, op.func, op.init_reason, __LINE__, {sc_ERR_code(rv)});
        return 0;
    }
    rv = varn::sc::call(f->*op.run, session, const_cast<CK_BYTE_PTR>(from),
                        static_cast<CK_ULONG>(flen), to, &out_len);
    if (rv != CKR_OK) {
        varn::err::push(varn::err::sc, op.func, op.run_reason, __LINE__, {sc_ERR_code(rv)});
        return 0;
    }
    return static_cast<int>(out_len);
}

int sc_get_rsa_priv_key_obj_impl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                 RSA **rsa_out) {
    RsaPtr rsa(RSA_new());
    if (!rsa) return 1;
    const RSA_METHOD *base = RSA_get_method(rsa.get());
    RSA_METHOD *method = RSA_meth_dup(base);
    if (method == nullptr) return 1;
    RSA_meth_set_priv_enc(method, sc_RSA_private_encrypt);
    RSA_meth_set_priv_dec(method, sc_RSA_private_decrypt);
    RSA_meth_set0_app_data(method, const_cast<RSA_METHOD *>(base));
    RSA_meth_set_finish(method, card_key_finish);
    // From here the key owns the method: its finish frees it.
    RSA_set_method(rsa.get(), method);
    const int session_index = varn::sc::card_session_index();
    const int object_index = varn::sc::card_object_index();
    if (session_index < 0 || object_index < 0 ||
        RSA_set_ex_data(rsa.get(), session_index,
                        reinterpret_cast<void *>(std::uintptr_t{session})) != 1 ||
        RSA_set_ex_data(rsa.get(), object_index,
                        reinterpret_cast<void *>(std::uintptr_t{object})) != 1)
        return 1;

    CK_ATTRIBUTE templ[] = {
        attribute(CKA_MODULUS, nullptr, 0),
        attribute(CKA_PUBLIC_EXPONENT, nullptr, 0),
    };
    CK_FUNCTION_LIST_PTR f;
    CK_RV rv = functions_or_rv(f);
    if (rv == CKR_OK) rv = varn::sc::call(f->C_GetAttributeValue, session, object, templ, 2);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
        // The card keeps its public parts to itself; the caller fills them in from the
        // certificate before the key is used.
        *rsa_out = rsa.release();
        return 0;
    }
    if (rv != CKR_OK) {
        SCERR(SCERR_F_GET_RSA_PRIV_KEY_OBJ, SCERR_R_GETATTRIBUTE, sc_ERR_code(rv));
        return 1;
    }
    std::vector<unsigned char> modulus(templ[0].ulValueLen), exponent(templ[1].ulValueLen);
    templ[0].pValue = modulus.data();
    templ[1].pValue = exponent.data();
    rv = varn::sc::call(f->C_GetAttributeValue, session, object, templ, 2);
    // A module that reports a longer value than it announced gets no buffer overrun.
    if (rv == CKR_OK &&
        (templ[0].ulValueLen > modulus.size() || templ[1].ulValueLen > exponent.size()))
        rv = CKR_BUFFER_TOO_SMALL;
    if (rv != CKR_OK) {
        SCERR(SCERR_F_GET_RSA_PRIV_KEY_OBJ, SCERR_R_GETATTRIBUTE, sc_ERR_code(rv));
        return 1;
    }
    varn::BignumPtr n(BN_bin2bn(modulus.data(), static_cast<int>(templ[0].ulValueLen), nullptr));
    varn::BignumPtr e(BN_bin2bn(exponent.data(), static_cast<int>(templ[1].ulValueLen), nullptr));
    if (!n || !e || RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) return 1;
    n.release();
    e.release();
    *rsa_out = rsa.release();
    return 0;
}

int sc_get_priv_key_obj_impl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, EVP_PKEY **key) {
    varn::EvpPkeyPtr pkey(EVP_PKEY_new());
    if (!pkey) return 1;
    CK_KEY_TYPE key_type = 0;
    CK_ATTRIBUTE templ = attribute(CKA_KEY_TYPE, &key_type, sizeof key_type);
    CK_FUNCTION_LIST_PTR f;
    CK_RV rv = functions_or_rv(f);
    if (rv == CKR_OK) rv = varn::sc::call(f->C_GetAttributeValue, session, object, &templ, 1);
    if (rv != CKR_OK) {
        SCERR(SCERR_F_GET_PRIV_KEY_OBJ, SCERR_R_GETATTRIBUTE, sc_ERR_code(rv));
        return 1;
    }
    if (key_type != CKK_RSA) {
        SCERR(SCERR_F_GET_PRIV_KEY_OBJ, SCERR_R_UNSUPPORTED);
        return 1;
    }
    RSA *raw = nullptr;
    if (int rc = sc_get_rsa_priv_key_obj(session, object, &raw)) return rc;
    RsaPtr rsa(raw);
    // The method is in place before the key is assigned, so OpenSSL keeps the key as a
    // foreign one and signs through the method rather than through a provider's copy.
    if (EVP_PKEY_assign(pkey.get(), EVP_PKEY_RSA, rsa.get()) != 1) return 1;
    rsa.release();
    *key = pkey.release();
    return 0;
}

int sc_create_rsa_priv_key_obj_impl(CK_SESSION_HANDLE session, const char *label, RSA *rsa) {
    if (rsa == nullptr) {
        SCERR(SCERR_F_CREATE_RSA_PRIV_KEY_OBJ, SCERR_R_UNSUPPORTED);
        return 1;
    }
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
    const BIGNUM *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
    const BIGNUM *numbers[8] = {n, e, d, p, q, dmp1, dmq1, iqmp};
    std::size_t total = 0;
    for (const BIGNUM *bn : numbers) {
        // A key without its private numbers (a public or a card key) cannot be written.
        if (bn == nullptr) {
            SCERR(SCERR_F_CREATE_RSA_PRIV_KEY_OBJ, SCERR_R_UNSUPPORTED);
            return 1;
        }
        total += static_cast<std::size_t>(BN_num_bytes(bn));
    }
    // The private numbers, cleansed however this ends.
    varn::SecretBuffer buffer(total);
    if (!buffer) {
        SCERR(SCERR_F_CREATE_RSA_PRIV_KEY_OBJ, kReasonOutOfMemory);
        return 1;
    }
    CK_ATTRIBUTE parts[8];
    const CK_ATTRIBUTE_TYPE part_types[8] = {
        CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
        CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT,
    };
    unsigned char *at = buffer.data();
    for (int i = 0; i < 8; ++i) {
        int len = BN_bn2bin(numbers[i], at);
        parts[i] = attribute(part_types[i], at, static_cast<CK_ULONG>(len));
        at += len;
    }
    // The pair's ID, as the certificate and the public-key object carry it.
    varn::EvpPkeyPtr public_part(EVP_PKEY_new());
    std::vector<unsigned char> id;
    if (public_part && EVP_PKEY_set1_RSA(public_part.get(), rsa) == 1)
        id = varn::sc::key_id(public_part.get());
    if (id.empty()) {
        SCERR(SCERR_F_CREATE_RSA_PRIV_KEY_OBJ, kReasonOutOfMemory);
        return 1;
    }
    const CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE key_type = CKK_RSA;
    CK_ATTRIBUTE templ[16] = {
        attribute(CKA_CLASS, &key_class, sizeof key_class),
        attribute(CKA_TOKEN, &kTrue, sizeof kTrue),
        attribute(CKA_PRIVATE, &kTrue, sizeof kTrue),
        attribute(CKA_LABEL, label, label != nullptr ? std::strlen(label) : 0),
        attribute(CKA_KEY_TYPE, &key_type, sizeof key_type),
        attribute(CKA_SIGN, &kTrue, sizeof kTrue),
        attribute(CKA_SENSITIVE, &kTrue, sizeof kTrue),
        parts[0],
        parts[1],
        parts[2],
        parts[3],
        parts[4],
        parts[5],
        parts[6],
        parts[7],
        attribute(CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())),
    };
    return varn::sc::create_or_record(session, templ, SCERR_F_CREATE_RSA_PRIV_KEY_OBJ, __LINE__)
               ? 0
               : 1;
}

// The public half: modulus and exponent, the label and the pair's ID.
int sc_create_pub_key_obj_impl(CK_SESSION_HANDLE session, const char *label, EVP_PKEY *key) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        SCERR(SCERR_F_CREATE_PUB_KEY_OBJ, SCERR_R_UNSUPPORTED);
        return 1;
    }
    BIGNUM *n_raw = nullptr, *e_raw = nullptr;
    EVP_PKEY_get_bn_param(key, "n", &n_raw);
    EVP_PKEY_get_bn_param(key, "e", &e_raw);
    varn::BignumPtr n(n_raw), e(e_raw);
    std::vector<unsigned char> id = varn::sc::key_id(key);
    if (!n || !e || id.empty()) {
        SCERR(SCERR_F_CREATE_PUB_KEY_OBJ, kReasonOutOfMemory);
        return 1;
    }
    std::vector<unsigned char> modulus(static_cast<std::size_t>(BN_num_bytes(n.get())));
    std::vector<unsigned char> exponent(static_cast<std::size_t>(BN_num_bytes(e.get())));
    BN_bn2bin(n.get(), modulus.data());
    BN_bn2bin(e.get(), exponent.data());
    const CK_OBJECT_CLASS key_class = CKO_PUBLIC_KEY;
    const CK_KEY_TYPE key_type = CKK_RSA;
    CK_ATTRIBUTE templ[] = {
        attribute(CKA_CLASS, &key_class, sizeof key_class),
        attribute(CKA_TOKEN, &kTrue, sizeof kTrue),
        attribute(CKA_PRIVATE, &kFalse, sizeof kFalse),
        attribute(CKA_LABEL, label, label != nullptr ? std::strlen(label) : 0),
        attribute(CKA_KEY_TYPE, &key_type, sizeof key_type),
        attribute(CKA_VERIFY, &kTrue, sizeof kTrue),
        attribute(CKA_MODULUS, modulus.data(), static_cast<CK_ULONG>(modulus.size())),
        attribute(CKA_PUBLIC_EXPONENT, exponent.data(), static_cast<CK_ULONG>(exponent.size())),
        attribute(CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())),
    };
    return varn::sc::create_or_record(session, templ, SCERR_F_CREATE_PUB_KEY_OBJ, __LINE__) ? 0 : 1;
}

}  // namespace

extern "C" {

int sc_RSA_private_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa,
                           int padding) {
    return varn::sc::guarded(SCERR_F_RSA_ENCRYPT, 0, [&] {
        return run_private_operation(kPrivateEncrypt, flen, from, to, rsa, padding);
    });
}

int sc_RSA_private_decrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa,
                           int padding) {
    return varn::sc::guarded(SCERR_F_RSA_DECRYPT, 0, [&] {
        return run_private_operation(kPrivateDecrypt, flen, from, to, rsa, padding);
    });
}

VARN_API int sc_get_rsa_priv_key_obj(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                     RSA **rsa_out) {
    return varn::sc::guarded(SCERR_F_GET_RSA_PRIV_KEY_OBJ, 1, [&] {
        return sc_get_rsa_priv_key_obj_impl(session, object, rsa_out);
    });
}

VARN_API int sc_get_priv_key_obj(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                 EVP_PKEY **key) {
    return varn::sc::guarded(SCERR_F_GET_PRIV_KEY_OBJ, 1,
                             [&] { return sc_get_priv_key_obj_impl(session, object, key); });
}

// Cannot throw: the barriers of its two steps.
VARN_API int sc_get_priv_key_obj_by_label(CK_SESSION_HANDLE session, const char *label,
                                          EVP_PKEY **key) {
    CK_OBJECT_HANDLE object = 0;
    if (sc_find_priv_key_obj_by_label(session, label, &object) != 0) return 1;
    return sc_get_priv_key_obj(session, object, key);
}

int sc_create_rsa_priv_key_obj(CK_SESSION_HANDLE session, const char *label, RSA *rsa) {
    return varn::sc::guarded(SCERR_F_CREATE_RSA_PRIV_KEY_OBJ, 1,
                             [&] { return sc_create_rsa_priv_key_obj_impl(session, label, rsa); });
}

VARN_API int sc_create_pub_key_obj(CK_SESSION_HANDLE session, const char *label, EVP_PKEY *key) {
    return varn::sc::guarded(SCERR_F_CREATE_PUB_KEY_OBJ, 1,
                             [&] { return sc_create_pub_key_obj_impl(session, label, key); });
}

VARN_API int sc_create_priv_key_obj(CK_SESSION_HANDLE session, const char *label, EVP_PKEY *key) {
    return varn::sc::guarded(SCERR_F_CREATE_PRIV_KEY_OBJ, 1, [&] {
        if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
            SCERR(SCERR_F_CREATE_PRIV_KEY_OBJ, SCERR_R_UNSUPPORTED);
            return 1;
        }
        return sc_create_rsa_priv_key_obj(session, label,
                                          const_cast<RSA *>(EVP_PKEY_get0_RSA(key)));
    });
}

}  // extern "C"
