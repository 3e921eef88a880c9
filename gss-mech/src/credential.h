#pragma once
// A credential: a proxy with its key and chain, set up by VARNLIB32 (proxy_init_cred) from the
// user's proxy file or from a proxy delegated to this process, with the SSL context that each of
// its security contexts starts from.
#include <gssapi/gssapi.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "names.h"
#include "ossl_ptr.h"
#include "sslutils.h"
#include "status.h"

namespace varn::gss {

struct CredDescDeleter {
    void operator()(proxy_cred_desc *p) const { proxy_cred_desc_free(p); }
};
using CredDescPtr = std::unique_ptr<proxy_cred_desc, CredDescDeleter>;

// VARNLIB32 keeps process-wide state of its own (the environment it reads and writes, the
// location search) and takes no locks: its set-up calls are made under this one.
std::mutex &varnlib_lock();

// Registers the kit's error tables once per process.
void initialise_once();

enum class ProxyKind { None, Own, Rfc3820 };

class Credential {
  public:
    // The user's proxy from the usual locations (X509_USER_PROXY, the settings, the default
    // file), as proxy_init_cred finds it.
    static Status acquire(gss_cred_usage_t usage, std::shared_ptr<Credential> &out);
    // A delegated proxy: cert and key (taken over), signed by chain's first certificate.
    static Status from_delegation(X509Ptr cert, EvpPkeyPtr key, STACK_OF(X509) * chain,
                                  std::shared_ptr<Credential> &out);

    ~Credential() = default;
    Credential(const Credential &) = delete;  // one owner of the descriptor
    Credential &operator=(const Credential &) = delete;

    SSL_CTX *ssl_ctx() const { return pcd_->ssl_ctx; }
    X509 *cert() const { return pcd_->user_cert; }
    EVP_PKEY *key() const { return pcd_->user_key; }
    STACK_OF(X509) * chain() const { return pcd_->chain; }
    const char *cert_dir() const { return pcd_->cert_dir; }
    gss_cred_usage_t usage() const { return usage_; }
    const std::string &subject() const { return subject_; }
    // Seconds until the first certificate of the chain ends; 0 once one has.
    OM_uint32 seconds_left() const;
    time_t expires() const { return expires_; }
    ProxyKind kind() const { return kind_; }
    // A limited proxy may not sign further proxies, so it cannot delegate.
    bool limited() const { return limited_; }
    bool can_initiate() const { return usage_ != GSS_C_ACCEPT; }
    bool can_accept() const { return usage_ != GSS_C_INITIATE; }

    // Writes the credential to a new temporary proxy file (proxy_marshal_tmp).
    Status marshal_tmp(gss_buffer_t env_text) const;

  private:
    Credential(CredDescPtr pcd, gss_cred_usage_t usage) : pcd_(std::move(pcd)), usage_(usage) {}
    Status finish_set_up();

    CredDescPtr pcd_;
    gss_cred_usage_t usage_;
    std::string subject_;
    time_t expires_ = 0;
    ProxyKind kind_ = ProxyKind::None;
    bool limited_ = false;
};

// What kind of proxy a certificate is: an RFC 3820 proxy, one of the kit's own (its subject is
// its issuer's plus CN=proxy or CN=limited proxy), or none.
ProxyKind proxy_kind(X509 *cert, bool *limited = nullptr);

// Seconds from now to a certificate time; negative once past.
long seconds_until(const ASN1_TIME *t);

}  // namespace varn::gss
