#pragma once
// A security context: a TLS 1.3 session over memory BIOs whose records travel in the context
// tokens, each side's chain verified by the kit's proxy_verify_callback, then per-message
// protection keyed from the session, and on request a delegated proxy.
//
// Context tokens:
//   the initiator's first: 0x60, DER length, the mechanism OID (RFC 2743 section 3.1), then as
//   the others;
//   every other: 0x16, then the TLS records of one flight (a handshake flight or alert, or the
//   delegation messages carried as TLS application data).
//
// The flights: initiator ClientHello; acceptor ServerHello to Finished; initiator Certificate to
// Finished. With delegation the acceptor then sends a request for a fresh key of its own and the
// initiator answers with the proxy it signed for it. What each side asks and grants (the flags,
// the channel bindings' digest) rides in a TLS extension of ClientHello and EncryptedExtensions,
// so that the handshake's transcript authenticates it.
#include <gssapi/gssapi.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "credential.h"
#include "message_protection.h"
#include "names.h"
#include "ossl_ptr.h"
#include "sslutils.h"
#include "status.h"

namespace varn::gss {

// What a credential's SSL context needs for security contexts: TLS 1.3 only, no session
// tickets or cache (each context is a full handshake), and the mechanism's extension.
bool prepare_ssl_ctx(SSL_CTX *ctx);

struct InitArgs {
    std::shared_ptr<Name> target;
    OM_uint32 req_flags = 0;
    OM_uint32 time_req = 0;
    const gss_channel_bindings_struct *bindings = nullptr;
};

class Context {
  public:
    enum class Stage { Handshake, AwaitDelegationRequest, AwaitDelegatedProxy, Open, Failed };

    Context(std::shared_ptr<Credential> cred, bool initiator);
    ~Context();
    Context(const Context &) = delete;  // one owner of the TLS session
    Context &operator=(const Context &) = delete;

    std::mutex &lock() { return lock_; }

    // The first call of each side; out receives the token to send (possibly an alert when the
    // call fails).
    Status initiate(const InitArgs &args, gss_buffer_t out);
    Status accept_first(const gss_buffer_desc &token, const gss_channel_bindings_struct *bindings,
                        gss_buffer_t out);
    // Every later establishment call of either side.
    Status step(const gss_buffer_desc &token, const gss_channel_bindings_struct *bindings,
                gss_buffer_t out);
    // A context token after establishment: a TLS alert from the peer ends the context.
    Status process_token(const gss_buffer_desc &token);

    bool initiator() const { return initiator_; }
    bool open() const { return stage_ == Stage::Open; }
    Stage stage() const { return stage_; }
    OM_uint32 flags() const { return ret_flags_; }
    // Seconds of the context's lifetime left; 0 once over.
    OM_uint32 seconds_left() const;
    const std::string &peer_subject() const { return peer_subject_; }
    const std::shared_ptr<Credential> &credential() const { return cred_; }
    std::shared_ptr<Credential> take_delegated() { return std::move(delegated_); }

    // Per-message calls, on an open context that has not expired.
    Status usable() const;
    MessageProtection &protection() { return protection_; }

    // Called by the TLS extension and verification callbacks.
    static Context *of(SSL *ssl);
    int add_extension(const unsigned char **out, size_t *outlen);
    int parse_extension(const unsigned char *in, size_t inlen, int *alert);
    int verify_peer(int ok, X509_STORE_CTX *store);

  private:
    Status start_tls();
    Status drive_handshake(gss_buffer_t out);
    Status handshake_done(gss_buffer_t out);
    Status handshake_failure(gss_buffer_t out);
    Status send_delegation_request(gss_buffer_t out);
    Status sign_delegation(gss_buffer_t out);
    Status take_delegated_proxy();
    bool read_message(unsigned char type, std::string &body, Status &error);
    bool write_message(unsigned char type, const std::string &body);
    Status failed(Status s) {
        stage_ = Stage::Failed;
        return s;
    }

    std::mutex lock_;
    std::shared_ptr<Credential> cred_;
    bool initiator_;
    Stage stage_ = Stage::Handshake;
    SslPtr ssl_;
    BIO *in_ = nullptr, *out_ = nullptr;  // owned by ssl_
    proxy_verify_settings settings_{};
    proxy_verify_state state_{};

    // What the initiator asks (both sides know it from the extension) and what was granted.
    OM_uint32 req_flags_ = 0, ret_flags_ = 0;
    bool delegate_ = false, limited_delegation_ = false;
    std::array<unsigned char, 32> bindings_digest_{};
    bool has_bindings_ = false, extension_seen_ = false;
    std::string extension_out_;
    OM_uint32 time_req_ = 0;
    std::shared_ptr<Name> target_;

    std::string peer_subject_;
    time_t expires_ = 0;
    bool target_mismatch_ = false, bindings_mismatch_ = false;
    MessageProtection protection_;

    EvpPkeyPtr delegation_key_;
    std::shared_ptr<Credential> delegated_;
};

// SHA-256 over the channel bindings' fields, in the order of the structure.
std::array<unsigned char, 32> bindings_digest(const gss_channel_bindings_struct &b);

}  // namespace varn::gss
