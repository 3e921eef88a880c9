// Card objects tied together by a label: searching for one, reading a certificate, creating data
// and certificate objects.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>
#include <vector>

#include "ossl_ptr.h"
#include "sc_errors.h"
#include "sc_internal.h"
#include "scutils.h"

using namespace varn::err;

namespace {

using varn::sc::attribute;
using varn::sc::functions_or_rv;
using varn::sc::kTrue;

// A null text counts as length 0, so the searches treat a null label like an empty one, and the
// create functions pass it on as an attribute of length 0.
CK_ULONG text_length(const char *text) {
    return text != nullptr ? static_cast<CK_ULONG>(std::strlen(text)) : 0;
}

// Takes the template by value, so the label added here never shows in the caller's vector. The
// attributes still point at the caller's variables, which must live until the search returns.
bool find_label_as_stored(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> templ,
                          const char *label, CK_OBJECT_HANDLE *object) {
    CK_ULONG length = text_length(label);
    if (length == 0) return sc_find_one_obj(session, templ.data(), templ.size(), object) == 0;
    templ.push_back(attribute(CKA_LABEL, label, length));
    if (sc_find_one_obj(session, templ.data(), templ.size(), object) == 0) return true;
    // The label was pushed last, so back() is its attribute. For "me" the first search compares 2
    // bytes and this one 3, the third being the NUL that ends the C string.
    templ.back().ulValueLen = length + 1;
    return sc_find_one_obj(session, templ.data(), templ.size(), object) == 0;
}

// Looks for the label as it stands, then with its terminating NUL (some tools store that too).
// An empty label takes the first object of the kind. A search that finds the object in the end
// takes back the records of its own failed tries, and only those.
bool find_by_label(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> templ, const char *label,
                   CK_OBJECT_HANDLE *object) {
    // Each failed try leaves a record, so a label stored with its NUL is found with one stale
    // record above the mark. When both tries fail, ERR_clear_last_mark drops just the mark: the
    // two records stay, and a later pop by the caller does not stop at a leftover mark.
    ERR_set_mark();
    bool found = find_label_as_stored(session, std::move(templ), label, object);
    if (found)
        ERR_pop_to_mark();
    else
        ERR_clear_last_mark();
    return found;
}

// Gives 0 and the first handle the module returns, or 1 with one record. Further matches go
// unnoticed, because one handle at most is asked for. The module must be loaded already; nothing
// here loads it.
int sc_find_one_obj_impl(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count,
                         CK_OBJECT_HANDLE *object) {
    CK_FUNCTION_LIST_PTR f;
    CK_RV rv = functions_or_rv(f);
    if (rv == CKR_OK) rv = varn::sc::call(f->C_FindObjectsInit, session, templ, count);
    // This code can only have come from the module, since functions_or_rv gives CKR_OK or "not
    // initialized"; f is therefore set in this branch.
    if (rv == CKR_OPERATION_ACTIVE) {
        // A search whose end the token refused earlier is still open: ended now, and once more.
        varn::sc::call(f->C_FindObjectsFinal, session);
        rv = varn::sc::call(f->C_FindObjectsInit, session, templ, count);
    }
    if (rv != CKR_OK) {
        SCERR(SCERR_F_FIND_ONE_OBJ, SCERR_R_FINDOBJINIT, sc_ERR_code(rv));
        return 1;
    }
    CK_ULONG found = 0;
    rv = varn::sc::call(f->C_FindObjects, session, object, 1, &found);
    // Ends the search before rv is examined, so a failed C_FindObjects closes it too. Left open,
    // it would make the next C_FindObjectsInit on this session answer CKR_OPERATION_ACTIVE.
    varn::sc::call(f->C_FindObjectsFinal, session);
    if (rv != CKR_OK) {
        SCERR(SCERR_F_FIND_ONE_OBJ, SCERR_R_FINDOBJ, sc_ERR_code(rv));
        return 1;
    }
    if (found != 1) {
        // Each failure of the layer leaves one record; the label searches add theirs after it.
        SCERR(SCERR_F_FIND_ONE_OBJ, SCERR_R_NO_OBJ);
        return 1;
    }
    return 0;
}

int sc_find_priv_key_obj_by_label_impl(CK_SESSION_HANDLE session, const char *label,
                                       CK_OBJECT_HANDLE *object) {
    const CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    // CKA_TOKEN restricts the match to objects stored on the token, leaving out those that live
    // only as long as a session.
    std::vector<CK_ATTRIBUTE> templ = {
        attribute(CKA_CLASS, &key_class, sizeof key_class),
        attribute(CKA_TOKEN, &kTrue, sizeof kTrue),
    };
    if (find_by_label(session, templ, label, object)) return 0;
    // Comes on top of the search's own records: a label that is not found leaves three in all, two
    // from the tries and this one, while an empty label leaves two.
    SCERR(SCERR_F_GET_PRIV_KEY_BY_LABEL, SCERR_R_NO_OBJ);
    return 1;
}

int sc_find_cert_obj_by_label_impl(CK_SESSION_HANDLE session, const char *label,
                                   CK_OBJECT_HANDLE *object) {
    const CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE cert_type = CKC_X_509;
    std::vector<CK_ATTRIBUTE> templ = {
        attribute(CKA_CLASS, &cert_class, sizeof cert_class),
        attribute(CKA_CERTIFICATE_TYPE, &cert_type, sizeof cert_type),
        attribute(CKA_TOKEN, &kTrue, sizeof kTrue),
    };
    if (find_by_label(session, templ, label, object)) return 0;
    SCERR(SCERR_F_FIND_CERT_BY_LABEL, SCERR_R_NO_OBJ);
    return 1;
}

// Reads the value in two calls: the first, with a null pointer, only learns the length, and the
// second fills a buffer of that size. *cert is written on success alone, and the caller then owns
// the certificate.
int sc_get_cert_obj_impl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, X509 **cert) {
    CK_FUNCTION_LIST_PTR f;
    CK_RV rv = functions_or_rv(f);
    CK_ATTRIBUTE value = attribute(CKA_VALUE, nullptr, 0);
    if (rv == CKR_OK) rv = varn::sc::call(f->C_GetAttributeValue, session, object, &value, 1);
    if (rv != CKR_OK) {
        SCERR(SCERR_F_GET_CERT_OBJ, SCERR_R_GETATTRIBUTE, sc_ERR_code(rv));
        return 1;
    }
    std::vector<unsigned char> der(value.ulValueLen);
    value.pValue = der.data();
    rv = varn::sc::call(f->C_GetAttributeValue, session, object, &value, 1);
    if (rv != CKR_OK) {
        SCERR(SCERR_F_GET_CERT_OBJ, SCERR_R_GETATTRIBUTE, sc_ERR_code(rv));
        return 1;
    }
    const unsigned char *p = der.data();
    // The second call sets the length again, so it is checked against the buffer. With 900 bytes
    // announced first, a later 850 decodes 850 bytes, while 1000 decodes nothing and ends as a bad
    // certificate.
    X509 *decoded = value.ulValueLen <= der.size()
                        ? d2i_X509(nullptr, &p, static_cast<long>(value.ulValueLen))
                        : nullptr;
    if (decoded == nullptr) {
        SCERR(SCERR_F_GET_CERT_OBJ, SCERR_R_BAD_CERT_OBJ);
        return 1;
    }
    *cert = decoded;
    return 0;
}

// Label and value are stored without their NUL, so "abc" becomes 3 bytes. A refusal returns
// SCERR_R_CREATE_OBJ here, where the certificate counterpart returns 1.
int sc_create_data_obj_impl(CK_SESSION_HANDLE session, const char *label, const char *value) {
    const CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_ATTRIBUTE templ[] = {
        attribute(CKA_CLASS, &data_class, sizeof data_class),
        attribute(CKA_TOKEN, &kTrue, sizeof kTrue),
        attribute(CKA_LABEL, label, text_length(label)),
        attribute(CKA_VALUE, value, text_length(value)),
    };
    return varn::sc::create_or_record(session, templ, SCERR_F_CREATE_DATA_OBJ, __LINE__)
               ? 0
               : SCERR_R_CREATE_OBJ;
}

int sc_create_cert_obj_impl(CK_SESSION_HANDLE session, const char *label, X509 *cert) {
    unsigned char *cert_der = nullptr;
    unsigned char *subject_der = nullptr;
    // The null pointers make i2d allocate the buffers. A null certificate gives -1 here, which
    // also keeps the next line from asking it for its subject.
    int cert_len = cert != nullptr ? i2d_X509(cert, &cert_der) : -1;
    int subject_len = cert_len > 0 ? i2d_X509_NAME(X509_get_subject_name(cert), &subject_der) : -1;
    // The owners take the buffers before key_id runs, since its vector may throw. They must
    // outlive the create call, because the template points into both.
    varn::OsslString cert_owner(reinterpret_cast<char *>(cert_der));
    varn::OsslString subject_owner(reinterpret_cast<char *>(subject_der));
    // The key is borrowed from the certificate and not freed here. If it cannot be had, key_id
    // gets null and returns an empty id, which the check below turns into a failure.
    std::vector<unsigned char> id =
        cert_len > 0 ? varn::sc::key_id(X509_get0_pubkey(cert)) : std::vector<unsigned char>{};
    if (cert_len <= 0 || subject_len <= 0 || id.empty()) {
        SCERR(SCERR_F_CREATE_CERT_OBJ, kReasonOutOfMemory);
        return 1;
    }
    const CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE cert_type = CKC_X_509;
    CK_ATTRIBUTE templ[] = {
        attribute(CKA_CLASS, &cert_class, sizeof cert_class),
        attribute(CKA_CERTIFICATE_TYPE, &cert_type, sizeof cert_type),
        attribute(CKA_TOKEN, &kTrue, sizeof kTrue),
        attribute(CKA_LABEL, label, text_length(label)),
        attribute(CKA_SUBJECT, subject_der, static_cast<CK_ULONG>(subject_len)),
        attribute(CKA_VALUE, cert_der, static_cast<CK_ULONG>(cert_len)),
        attribute(CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())),
    };
    return varn::sc::create_or_record(session, templ, SCERR_F_CREATE_CERT_OBJ, __LINE__) ? 0 : 1;
}

}  // namespace

namespace varn::sc {

std::vector<unsigned char> key_id(const EVP_PKEY *key) {
    // For RSA the bits are the DER RSAPublicKey, for EC the point: what i2d_PublicKey gives.
    unsigned char *der = nullptr;
    int length = key != nullptr ? i2d_PublicKey(key, &der) : -1;
    varn::OsslString owner(reinterpret_cast<char *>(der));
    std::vector<unsigned char> id(SHA_DIGEST_LENGTH);
    unsigned int id_length = 0;
    // The length is tested first, so a negative one is never cast to a huge size.
    if (length <= 0 || EVP_Digest(der, static_cast<std::size_t>(length), id.data(), &id_length,
                                  EVP_sha1(), nullptr) != 1)
        return {};
    // SHA-1 writes 20 bytes, the size the vector already has; the resize ties the result to what
    // the digest reported.
    id.resize(id_length);
    return id;
}

}  // namespace varn::sc

extern "C" {

VARN_API int sc_find_one_obj(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count,
                             CK_OBJECT_HANDLE *object) {
    return varn::sc::guarded(SCERR_F_FIND_ONE_OBJ, 1,
                             [&] { return sc_find_one_obj_impl(session, templ, count, object); });
}

VARN_API int sc_find_priv_key_obj_by_label(CK_SESSION_HANDLE session, const char *label,
                                           CK_OBJECT_HANDLE *object) {
    return varn::sc::guarded(SCERR_F_GET_PRIV_KEY_BY_LABEL, 1, [&] {
        return sc_find_priv_key_obj_by_label_impl(session, label, object);
    });
}

VARN_API int sc_find_cert_obj_by_label(CK_SESSION_HANDLE session, const char *label,
                                       CK_OBJECT_HANDLE *object) {
    return varn::sc::guarded(SCERR_F_FIND_CERT_BY_LABEL, 1, [&] {
        return sc_find_cert_obj_by_label_impl(session, label, object);
    });
}

// Not marked VARN_API like its neighbours: it is declared in sc_internal.h for the card sources.
int sc_get_cert_obj(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, X509 **cert) {
    return varn::sc::guarded(SCERR_F_GET_CERT_OBJ, 1,
                             [&] { return sc_get_cert_obj_impl(session, object, cert); });
}

// Cannot throw: the barriers of its two steps.
VARN_API int sc_get_cert_obj_by_label(CK_SESSION_HANDLE session, const char *label, X509 **cert) {
    // A failed search returns before the read, leaving *cert untouched.
    CK_OBJECT_HANDLE object = 0;
    if (int rc = sc_find_cert_obj_by_label(session, label, &object)) return rc;
    return sc_get_cert_obj(session, object, cert);
}

VARN_API int sc_create_data_obj(CK_SESSION_HANDLE session, const char *label, const char *value) {
    // The int{} fixes the guard's return type, and an exception thus yields the same code as a
    // refusal by the module.
    return varn::sc::guarded(SCERR_F_CREATE_DATA_OBJ, int{SCERR_R_CREATE_OBJ},
                             [&] { return sc_create_data_obj_impl(session, label, value); });
}

VARN_API int sc_create_cert_obj(CK_SESSION_HANDLE session, const char *label, X509 *cert) {
    return varn::sc::guarded(SCERR_F_CREATE_CERT_OBJ, 1,
                             [&] { return sc_create_cert_obj_impl(session, label, cert); });
}

}  // extern "C"
