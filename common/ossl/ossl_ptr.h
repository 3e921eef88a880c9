#pragma once
// One owning pointer per OpenSSL type the kit uses, and a cleansed buffer for secrets; ownership
// handed to a caller is a visible release(). Used by the libraries, the programs and the tests.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/ui.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>

namespace varn {

template <typename T, void (*Free)(T *)>
struct OsslDeleter {
    void operator()(T *p) const { Free(p); }
};

inline void free_x509_stack(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}
inline void free_ext_stack(STACK_OF(X509_EXTENSION) * s) {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
inline void free_bio(BIO *b) {
    BIO_free_all(b);
}
inline void free_string(char *s) {
    OPENSSL_free(s);
}
inline void free_bytes(unsigned char *s) {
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
using X509ObjectPtr = std::unique_ptr<X509_OBJECT, OsslDeleter<X509_OBJECT, X509_OBJECT_free>>;
using ProxyCertInfoPtr =
    std::unique_ptr<PROXY_CERT_INFO_EXTENSION,
                    OsslDeleter<PROXY_CERT_INFO_EXTENSION, PROXY_CERT_INFO_EXTENSION_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, OsslDeleter<X509_CRL, X509_CRL_free>>;
using X509RevokedPtr = std::unique_ptr<X509_REVOKED, OsslDeleter<X509_REVOKED, X509_REVOKED_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, free_bio>>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslDeleter<BIGNUM, BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, OsslDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, OsslDeleter<ASN1_TIME, ASN1_TIME_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OsslDeleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslDeleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OsslDeleter<SSL, SSL_free>>;
using UiPtr = std::unique_ptr<UI, OsslDeleter<UI, UI_free>>;
using OsslString = std::unique_ptr<char, OsslDeleter<char, free_string>>;
using OsslBytes = std::unique_ptr<unsigned char, OsslDeleter<unsigned char, free_bytes>>;

// The RSA interface is deprecated in OpenSSL 3, but card keys and key matching still use it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using RsaPtr = std::unique_ptr<RSA, OsslDeleter<RSA, RSA_free>>;
#pragma GCC diagnostic pop

// A secret (PIN, pass phrase, private key parts) in memory from OpenSSL's allocator, cleansed
// before it is given back.
class SecretBuffer {
  public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t size)
        : data_(static_cast<unsigned char *>(OPENSSL_zalloc(size))), size_(data_ ? size : 0) {}
    ~SecretBuffer() { OPENSSL_clear_free(data_, size_); }
    SecretBuffer(const SecretBuffer &) = delete;  // one copy, cleansed once
    SecretBuffer &operator=(const SecretBuffer &) = delete;

    // false when the memory could not be had.
    explicit operator bool() const { return data_ != nullptr; }
    unsigned char *data() { return data_; }
    char *chars() { return reinterpret_cast<char *>(data_); }
    std::size_t size() const { return size_; }

  private:
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace varn
