/*
 * Ties the lifetime of OpenSSL objects to C++ scope. Each alias pairs std::unique_ptr with
 * OsslDeleter, whose second template argument names the freeing function. Where OpenSSL offers a
 * macro, or a plain free would leave members behind, a small inline wrapper supplies a real
 * function to name there.
 */
#pragma once
// One owning pointer per OpenSSL type; ownership handed to a caller is a visible release().
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace varn {

// The freeing function is part of the type, so the deleter holds no state, and unique_ptr skips it
// for a null pointer.
template <typename T, void (*Free)(T *)>
struct OsslDeleter {
    void operator()(T *p) const { Free(p); }
};

// Frees the certificates along with the stack, so a borrowed certificate needs its own reference
// before it is pushed.
inline void free_x509_stack(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}
inline void free_ext_stack(STACK_OF(X509_EXTENSION) * s) {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
// Frees the whole chain, where BIO_free would release just the first BIO of a filter pushed onto a
// sink.
inline void free_bio(BIO *b) {
    BIO_free_all(b);
}
// OPENSSL_free is a macro and cannot be a template argument.
inline void free_string(char *s) {
    OPENSSL_free(s);
}

using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OsslDeleter<X509_REQ, X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OsslDeleter<X509_NAME, X509_NAME_free>>;
using X509NameEntryPtr =
    std::unique_ptr<X509_NAME_ENTRY, OsslDeleter<X509_NAME_ENTRY, X509_NAME_ENTRY_free>>;
using X509ExtensionPtr =
    std::unique_ptr<X509_EXTENSION, OsslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OsslDeleter<STACK_OF(X509), free_x509_stack>>;
using ExtStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION),
                                    OsslDeleter<STACK_OF(X509_EXTENSION), free_ext_stack>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OsslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, OsslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, OsslDeleter<X509_CRL, X509_CRL_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, free_bio>>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslDeleter<BIGNUM, BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, OsslDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslDeleter<SSL_CTX, SSL_CTX_free>>;
using OsslString = std::unique_ptr<char, OsslDeleter<char, free_string>>;

}  // namespace varn
