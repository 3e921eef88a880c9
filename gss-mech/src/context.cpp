/*
 * Runs a security context over a TLS 1.3 session that has no socket: bytes of an arriving token go
 * into one memory BIO, the session is driven, and what gathers in the other BIO becomes the next
 * token. A custom TLS extension carries the request flags and a digest of the channel bindings,
 * while the verify callback records the peer's name and the expiry; both find their Context
 * through the SSL object. stage_ decides what the next token means: handshake, one of two
 * delegation messages, or a closing alert. With delegation the acceptor sends a request after the
 * handshake, and the initiator signs it.
 */
#include "context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "context_tokens.h"
#include "oids.h"

namespace varn::gss {
namespace {

// A private-use extension number (65282 to 65535 are for private use; 65281 is taken).
constexpr unsigned int kExtensionType = 0xff5a;
// First byte of the extension. parse_extension refuses any other value, so a change of layout
// needs a new number on both sides.
constexpr unsigned char kExtensionVersion = 1;
// The flags the initiator's request carries; anything else a peer sends is ignored.
constexpr OM_uint32 kRequestFlags = GSS_C_DELEG_FLAG | GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG |
                                    GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG |
                                    GSS_VARN_LIMITED_DELEG_FLAG;

// Delegation messages inside the session: type, length (4 bytes), body.
constexpr unsigned char kDelegationRequest = 1;
// Each type is expected at one stage: 1 by the initiator in sign_delegation, 2 by the acceptor in
// take_delegated_proxy.
constexpr unsigned char kDelegatedProxy = 2;
// Limits the body, without its 5-byte header. The check runs as soon as the length is known, so a
// message claiming gigabytes is refused before it is gathered.
constexpr std::size_t kMaxDelegationMessage = 64 * 1024;
// Size of the key that the acceptor makes for each delegated proxy.
constexpr int kDelegationKeyBits = 2048;

// Where a session finds its context, beside the kit's slot for the verification state.
int context_slot() {
    // The static makes the index once for the process, even when several threads arrive together,
    // so all sessions share one slot.
    static const int slot = [] {
        int s;
        do {
            // OpenSSL may hand out the very number the kit uses as a fixed slot. The context and
            // the verification state would then overwrite each other, so that index is passed over
            // and another is taken.
            s = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        } while (s == PROXY_VERIFY_SSL_STATE_SLOT);
        return s;
    }();
    return slot;
}

// OpenSSL calls this while it writes the ClientHello or, on the acceptor, the EncryptedExtensions.
// A result of 1 sends the bytes, 0 leaves the extension out, and -1 ends the handshake with the
// alert in al. The catch is needed because a C++ exception must not unwind through the C library.
int extension_add(SSL *ssl, unsigned int, unsigned int, const unsigned char **out, size_t *outlen,
                  X509 *, size_t, int *al, void *) {
    Context *c = Context::of(ssl);
    if (c == nullptr) return 0;
    try {
        return c->add_extension(out, outlen);
    } catch (...) {
        *al = SSL_AD_INTERNAL_ERROR;
        return -1;
    }
}

void extension_free(SSL *, unsigned int, unsigned int, const unsigned char *, void *) {
    // The extension's bytes belong to the context.
}

// Called when the peer's extension arrives; 0 ends the handshake with the alert that
// parse_extension chose. A session without a Context accepts the extension unread.
int extension_parse(SSL *ssl, unsigned int, unsigned int, const unsigned char *in, size_t inlen,
                    X509 *, size_t, int *al, void *) {
    Context *c = Context::of(ssl);
    if (c == nullptr) return 1;
    return c->parse_extension(in, inlen, al);
}

// OpenSSL passes only the store context, so the SSL object and then the Context are looked up from
// it. A session without a Context falls back to the kit's plain proxy check instead of passing
// unchecked.
int verify_callback(int ok, X509_STORE_CTX *store) {
    auto *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Context *c = ssl != nullptr ? Context::of(ssl) : nullptr;
    return c != nullptr ? c->verify_peer(ok, store) : proxy_verify_callback(ok, store);
}

// Appends the value with its high byte first: 0x01000000 becomes 01 00 00 00. get_u32 reads the
// same order.
void put_u32(std::string &s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
}

// Needs four readable bytes; callers check the length first. Widening before the shift keeps a
// high byte of 0x80 or more out of the sign bit of int.
std::uint32_t get_u32(const unsigned char *p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
}

// Tells the alerts by which a peer rejects this side's certificate from other handshake alerts.
// handshake_failure reports the former as a refusal by the peer.
bool is_certificate_alert(int alert) {
    switch (alert) {
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNKNOWN_CA:
        case SSL_AD_ACCESS_DENIED:
        case SSL_AD_CERTIFICATE_REQUIRED:
            return true;
        default:
            return false;
    }
}

// The alert the peer sent, as the queue has it; -1 when none came.
int received_alert() {
    for (const Record &r : CallRecords::records()) {
        // OpenSSL queues a received alert as an SSL error whose reason is SSL_AD_REASON_OFFSET
        // plus the alert number, so certificate_expired, 45, appears as offset + 45. The records
        // must have been collected before this runs.
        int reason = ERR_GET_REASON(r.code);
        if (ERR_GET_LIB(r.code) == ERR_LIB_SSL && reason > SSL_AD_REASON_OFFSET &&
            reason < SSL_AD_REASON_OFFSET + 256)
            return reason - SSL_AD_REASON_OFFSET;
    }
    return -1;
}

// Encodes in two passes: the null call gives the length, the second one writes. i2d moves the
// pointer it is given past the output, so it works on a copy. A failed encoding is thrown as
// bad_alloc.
std::string der_of(X509_REQ *req) {
    int n = i2d_X509_REQ(req, nullptr);
    if (n <= 0) throw std::bad_alloc();
    std::string out(static_cast<std::size_t>(n), '\0');
    auto *p = reinterpret_cast<unsigned char *>(out.data());
    i2d_X509_REQ(req, &p);
    return out;
}

// Same two passes for a certificate, used when the signed proxy is sent back.
std::string der_of(X509 *cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) throw std::bad_alloc();
    std::string out(static_cast<std::size_t>(n), '\0');
    auto *p = reinterpret_cast<unsigned char *>(out.data());
    i2d_X509(cert, &p);
    return out;
}

}  // namespace

// Turns off session caching and tickets because a resumed TLS session presents no certificates,
// and the peer's name and expiry come from verifying them. The extension goes out in the
// ClientHello and is answered in the EncryptedExtensions. False means that one of the three
// checked settings was refused and ctx must not be used.
bool prepare_ssl_ctx(SSL_CTX *ctx) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
           SSL_CTX_set_num_tickets(ctx, 0) == 1 &&
           SSL_CTX_add_custom_ext(
               ctx, kExtensionType, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS,
               extension_add, extension_free, nullptr, extension_parse, nullptr) == 1;
}

// Both sides hash their own bindings and the acceptor compares the results, so field order and
// encoding must be the same on each. Every buffer is preceded by its length, which keeps "ab" +
// "c" apart from "a" + "bc".
std::array<unsigned char, 32> bindings_digest(const gss_channel_bindings_struct &b) {
    std::string in;
    auto add = [&](const gss_buffer_desc &buf) {
        put_u32(in, static_cast<std::uint32_t>(buf.length));
        // A null value adds its stated length but no bytes.
        if (buf.length > 0 && buf.value != nullptr)
            in.append(static_cast<const char *>(buf.value), buf.length);
    };
    put_u32(in, b.initiator_addrtype);
    add(b.initiator_address);
    put_u32(in, b.acceptor_addrtype);
    add(b.acceptor_address);
    add(b.application_data);
    std::array<unsigned char, 32> digest{};
    unsigned int n = 0;
    if (!EVP_Digest(in.data(), in.size(), digest.data(), &n, EVP_sha256(), nullptr))
        throw std::bad_alloc();
    return digest;
}

// Shares ownership of the credential, since its SSL_CTX, key and certificate folder are used up to
// the end of the context. No TLS object exists until start_tls.
Context::Context(std::shared_ptr<Credential> cred, bool initiator)
    : cred_(std::move(cred)), initiator_(initiator) {}

// The session holds raw pointers to this object and to state_, so it has to go before state_ is
// released.
Context::~Context() {
    ssl_.reset();
    proxy_verify_release(&state_);
}

// Gives null for a session that start_tls did not set up; the callbacks check for that.
Context *Context::of(SSL *ssl) {
    return static_cast<Context *>(SSL_get_ex_data(ssl, context_slot()));
}

// Builds the session for either role and must run before a token is read or written, because in_
// and out_ come into being here. Allocation failures are thrown, not returned.
Status Context::start_tls() {
    ssl_.reset(SSL_new(cred_->ssl_ctx()));
    if (!ssl_) throw std::bad_alloc();
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
        // Until SSL_set_bio the session owns neither BIO, so whichever was made is freed here, and
        // the members are cleared so that they do not dangle.
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        throw std::bad_alloc();
    }
    // An empty input is "more to come", not the end of the session.
    BIO_set_mem_eof_return(in_, -1);
    // From here the session owns both BIOs; in_ and out_ are plain pointers that are valid only as
    // long as ssl_ is.
    SSL_set_bio(ssl_.get(), in_, out_);
    proxy_verify_ctx_init(&settings_);
    // Borrowed from the credential, which cred_ keeps alive. The settings are a member because
    // verification reads them later, during the handshake.
    settings_.cert_dir = const_cast<char *>(cred_->cert_dir());
    proxy_verify_init(&state_, &settings_);
    // Both slots must be filled before the handshake starts, as the extension and verify callbacks
    // look there.
    if (!SSL_set_ex_data(ssl_.get(), context_slot(), this) ||
        !SSL_set_ex_data(ssl_.get(), PROXY_VERIFY_SSL_STATE_SLOT, &state_))
        throw std::bad_alloc();
    // On the acceptor these flags ask the client for a certificate and make a missing one an
    // error; without the second flag an anonymous client would get through the handshake.
    SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
    if (initiator_)
        SSL_set_connect_state(ssl_.get());
    else
        SSL_set_accept_state(ssl_.get());
    return ok();
}

// Settles flags, delegation and bindings before TLS starts, because the first SSL_do_handshake
// writes the ClientHello and add_extension puts those values into it.
Status Context::initiate(const InitArgs &args, gss_buffer_t out) {
    target_ = args.target;
    time_req_ = args.time_req;
    req_flags_ = args.req_flags & kRequestFlags;
    if (req_flags_ & GSS_C_DELEG_FLAG) {
        bool limited = (req_flags_ & GSS_VARN_LIMITED_DELEG_FLAG) != 0;
        // A limited proxy may sign no proxy, and an RFC 3820 chain has no limited kind: such a
        // context goes on without delegation, as the flags it returns then say.
        delegate_ = !cred_->limited() && !(limited && cred_->kind() == ProxyKind::Rfc3820);
        // Set only when delegation will take place, so sign_delegation can rely on it without
        // looking at the flags again.
        limited_delegation_ = delegate_ && limited;
    }
    // Also drops a request for limited delegation that came without GSS_C_DELEG_FLAG.
    if (!delegate_) req_flags_ &= ~(GSS_C_DELEG_FLAG | GSS_VARN_LIMITED_DELEG_FLAG);
    if (args.bindings != GSS_C_NO_CHANNEL_BINDINGS) {
        bindings_digest_ = bindings_digest(*args.bindings);
        has_bindings_ = true;
    }
    start_tls();
    // With no input yet, the one good outcome is a ClientHello in out_ and a wait for the reply.
    // Any other result, even success, is treated as a failure.
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1 || SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ ||
        BIO_ctrl_pending(out_) == 0)
        return handshake_failure(out);
    // The true marks the opening token and pairs with the true in accept_first; later tokens pass
    // false on both sides.
    emit_context_token(out_, out, true);
    return {GSS_S_CONTINUE_NEEDED, 0};
}

// The digest is worked out before the token is read, since parse_extension compares it while the
// ClientHello is being processed. start_tls has to come before read_context_token, which fills
// in_.
Status Context::accept_first(const gss_buffer_desc &token,
                             const gss_channel_bindings_struct *bindings, gss_buffer_t out) {
    if (bindings != GSS_C_NO_CHANNEL_BINDINGS) {
        bindings_digest_ = bindings_digest(*bindings);
        has_bindings_ = true;
    }
    start_tls();
    Status s = read_context_token(token, true, in_);
    if (s.failed()) return failed(s);
    return drive_handshake(out);
}

// Takes each token after the first. The bindings argument is ignored here, because the digest was
// fixed on the first call.
Status Context::step(const gss_buffer_desc &token, const gss_channel_bindings_struct *,
                     gss_buffer_t out) {
    // Refused before the token is read, so the input of an open or failed session is not touched.
    if (stage_ == Stage::Open || stage_ == Stage::Failed)
        return fail(GSS_S_FAILURE, VARN_GSS_MINOR_CONTEXT_STATE);
    Status s = read_context_token(token, false, in_);
    if (s.failed()) return failed(s);
    // AwaitDelegationRequest occurs on the initiator and AwaitDelegatedProxy on the acceptor, so
    // the stage also settles which role runs.
    switch (stage_) {
        case Stage::Handshake:
            return drive_handshake(out);
        case Stage::AwaitDelegationRequest:
            return sign_delegation(out);
        case Stage::AwaitDelegatedProxy:
            return take_delegated_proxy();
        default:
            return fail(GSS_S_FAILURE, VARN_GSS_MINOR_CONTEXT_STATE);
    }
}

// Advances the handshake by one token for either role. Waiting for more input is normal only if
// this side has produced a flight to send.
Status Context::drive_handshake(gss_buffer_t out) {
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) return handshake_done(out);
    if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) return handshake_failure(out);
    if (BIO_ctrl_pending(out_) == 0) {
        // Every token holds a whole flight: one that leaves the session waiting was cut short.
        CallRecords::note("the token ends inside a TLS flight");
        return failed(fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_BAD_TOKEN));
    }
    emit_context_token(out_, out, false);
    return {GSS_S_CONTINUE_NEEDED, 0};
}

Status Context::handshake_done(gss_buffer_t out) {
    // OpenSSL completes a handshake without the extension as well, so a plain TLS peer has to be
    // turned away here.
    if (!extension_seen_) {
        CallRecords::note("the peer's TLS handshake carries no request of this mechanism");
        return failed(fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_WRONG_MECH));
    }
    if (BIO_ctrl_pending(in_) > 0) {
        CallRecords::note("the token holds more than the TLS flight");
        return failed(fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_BAD_TOKEN));
    }
    // verify_peer stores the name only after all its checks, so an empty name means that no peer
    // has been established.
    if (peer_subject_.empty())
        return failed(fail(GSS_S_DEFECTIVE_CREDENTIAL, VARN_GSS_MINOR_PEER_VERIFY));
    // The context ends with the shorter of the two chains, or earlier on request: own 3600 s, peer
    // 7200 s and a request of 600 s give 600 s. A request of 0 or GSS_C_INDEFINITE sets no limit.
    time_t end = std::min(cred_->expires(), expires_);
    if (time_req_ > 0 && time_req_ != GSS_C_INDEFINITE)
        end = std::min(end, time(nullptr) + static_cast<time_t>(time_req_));
    expires_ = end;
    if (!protection_.start(ssl_.get(), initiator_, req_flags_))
        return failed(fail(GSS_S_FAILURE, VARN_GSS_MINOR_HANDSHAKE));
    // Mutual authentication, confidentiality and integrity are reported whether or not they were
    // asked for; replay and sequence follow the request. The delegation flag is added only when
    // delegation has succeeded.
    ret_flags_ = GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG |
                 (req_flags_ & (GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG));
    if (delegate_) {
        // The acceptor finishes on the initiator's last flight, so it can send its request at
        // once. The initiator first has to send that flight and then waits for the request.
        if (!initiator_) return send_delegation_request(out);
        emit_context_token(out_, out, false);
        stage_ = Stage::AwaitDelegationRequest;
        return {GSS_S_CONTINUE_NEEDED, 0};
    }
    emit_context_token(out_, out, false);
    stage_ = Stage::Open;
    ret_flags_ |= GSS_C_PROT_READY_FLAG;
    return ok();
}

// Turns a failed TLS call into one status, testing this side's own findings before the alerts. The
// errors are collected first because received_alert and has search the collected records.
Status Context::handshake_failure(gss_buffer_t out) {
    CallRecords::collect();
    // The alert that tells the peer why goes out all the same.
    emit_context_token(out_, out, false);
    long verified = SSL_get_verify_result(ssl_.get());
    Status s{GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_HANDSHAKE};
    int alert = received_alert();
    if (bindings_mismatch_) {
        s = {GSS_S_BAD_BINDINGS, VARN_GSS_MINOR_BINDINGS};
    } else if (target_mismatch_) {
        // A wrong target also sets a verify error, so this has to be tested before the general
        // verification case or it would be reported as a bad chain.
        s = {GSS_S_DEFECTIVE_CREDENTIAL, VARN_GSS_MINOR_TARGET_MISMATCH};
    } else if (verified != X509_V_OK) {
        s = {verified == X509_V_ERR_CERT_HAS_EXPIRED ? GSS_S_CREDENTIALS_EXPIRED
                                                     : GSS_S_DEFECTIVE_CREDENTIAL,
             VARN_GSS_MINOR_PEER_VERIFY};
    } else if (CallRecords::has(ERR_LIB_SSL, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)) {
        // When no certificate arrives the verify callback does not run and the verify result stays
        // X509_V_OK, so only the error queue shows the cause.
        s = {GSS_S_DEFECTIVE_CREDENTIAL, VARN_GSS_MINOR_PEER_VERIFY};
    } else if (alert >= 0 && is_certificate_alert(alert)) {
        s = {alert == SSL_AD_CERTIFICATE_EXPIRED ? GSS_S_CREDENTIALS_EXPIRED
                                                 : GSS_S_DEFECTIVE_CREDENTIAL,
             VARN_GSS_MINOR_PEER_REFUSED};
    } else if (alert >= 0) {
        s = {GSS_S_FAILURE, VARN_GSS_MINOR_HANDSHAKE};
    }
    return failed(s);
}

// Writes the version, four bytes of flags and, from the initiator, a digest length with the
// digest: 6 or 38 bytes, against 5 from the acceptor. The acceptor sends back the flags it took
// from the request. The bytes sit in a member because OpenSSL reads them after the return.
int Context::add_extension(const unsigned char **out, size_t *outlen) {
    extension_out_.clear();
    extension_out_ += static_cast<char>(kExtensionVersion);
    put_u32(extension_out_, req_flags_);
    if (initiator_) {
        extension_out_ += static_cast<char>(has_bindings_ ? bindings_digest_.size() : 0);
        if (has_bindings_)
            extension_out_.append(reinterpret_cast<const char *>(bindings_digest_.data()),
                                  bindings_digest_.size());
    }
    *out = reinterpret_cast<const unsigned char *>(extension_out_.data());
    *outlen = extension_out_.size();
    return 1;
}

// Checks the peer's extension by role, with exact lengths, so surplus bytes are refused. The alert
// is preset to a decoding error, which covers the early returns.
int Context::parse_extension(const unsigned char *in, size_t inlen, int *alert) {
    *alert = SSL_AD_DECODE_ERROR;
    if (inlen < 5 || in[0] != kExtensionVersion) return 0;
    OM_uint32 flags = get_u32(in + 1) & kRequestFlags;
    if (initiator_) {
        // The acceptor grants at most what was asked.
        if (inlen != 5 || (flags & ~req_flags_) != 0) return 0;
        // An acceptor that did not grant delegation will send no request, so the initiator must
        // not wait for one.
        if (!(flags & GSS_C_DELEG_FLAG)) delegate_ = false;
        extension_seen_ = true;
        return 1;
    }
    if (inlen < 6) return 0;
    // Either 0 for no bindings or 32 for a SHA-256 digest, which makes the whole 6 or 38 bytes
    // long.
    std::size_t digest_len = in[5];
    if ((digest_len != 0 && digest_len != bindings_digest_.size()) || inlen != 6 + digest_len)
        return 0;
    req_flags_ = flags;
    delegate_ = (flags & GSS_C_DELEG_FLAG) != 0;
    extension_seen_ = true;
    // An acceptor with bindings refuses a peer that sent none as well as one whose digest differs.
    // An acceptor without bindings ignores a digest it receives.
    if (has_bindings_ &&
        (digest_len == 0 || std::memcmp(in + 6, bindings_digest_.data(), digest_len) != 0)) {
        // Remembered so that handshake_failure can report bad bindings rather than a general
        // handshake error.
        bindings_mismatch_ = true;
        *alert = SSL_AD_ILLEGAL_PARAMETER;
        return 0;
    }
    return 1;
}

// OpenSSL calls this for each certificate and reaches the leaf, depth 0, last. The kit's check
// runs every time; the expiry, name and target steps follow only once the leaf has passed.
int Context::verify_peer(int ok, X509_STORE_CTX *store) {
    int r = proxy_verify_callback(ok, store);
    if (r != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return r;
    // The leaf has passed, and with it the chain above. The peer is the user the proxies stand
    // for: below the state's count of proxies from the leaf.
    try {
        STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(store);
        // The chain starts at the leaf, so the proxy count is also the index of the user's
        // certificate: with two proxies at 0 and 1, the user is at 2.
        int user = state_.proxy_count;
        if (user < 0 || user >= sk_X509_num(chain)) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
            return 0;
        }
        // The certificate that ends first limits the context, whichever place in the chain it has.
        // An end already past is raised to 0 seconds, so expires_ becomes the present time.
        long left = LONG_MAX;
        for (int i = 0; i < sk_X509_num(chain); ++i)
            left = std::min(left, seconds_until(X509_get0_notAfter(sk_X509_value(chain, i))));
        expires_ = time(nullptr) + std::max(left, 0L);
        std::string subject = one_line(X509_get_subject_name(sk_X509_value(chain, user)));
        if (initiator_ && target_ && !name_matches_subject(*target_, subject)) {
            CallRecords::note("the peer is " + subject + ", not " + target_->text);
            target_mismatch_ = true;
            X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
            return 0;
        }
        // Stored last, so that a name in peer_subject_ stands for a peer that passed every check
        // above.
        peer_subject_ = std::move(subject);
        return 1;
    } catch (...) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_OUT_OF_MEM);
        return 0;
    }
}

// Encrypts one message into out_; the caller still has to emit the token. Type and length take 5
// bytes ahead of the body.
bool Context::write_message(unsigned char type, const std::string &body) {
    std::string m;
    m += static_cast<char>(type);
    put_u32(m, static_cast<std::uint32_t>(body.size()));
    m += body;
    return SSL_write(ssl_.get(), m.data(), static_cast<int>(m.size())) ==
           static_cast<int>(m.size());
}

// Gathers decrypted data until one whole message is there. body is set only on success and error
// only on failure.
bool Context::read_message(unsigned char type, std::string &body, Status &error) {
    std::string got;
    // The largest plaintext of one TLS record; longer messages arrive over several rounds.
    unsigned char buf[16384];
    for (;;) {
        int r = SSL_read(ssl_.get(), buf, sizeof buf);
        if (r <= 0) {
            if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) {
                CallRecords::note("the token ends inside a delegation message");
                error = fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_BAD_TOKEN);
            } else {
                // No reply buffer is passed, so an alert produced here has no way out.
                error = handshake_failure(GSS_C_NO_BUFFER);
            }
            return false;
        }
        got.append(reinterpret_cast<const char *>(buf), static_cast<std::size_t>(r));
        if (got.size() < 5) continue;
        std::size_t length = get_u32(reinterpret_cast<const unsigned char *>(got.data()) + 1);
        // A token must hold exactly one message. With a length of 100, 105 bytes and an empty in_
        // are accepted; a 106th byte, or input still unread, is refused.
        if (static_cast<unsigned char>(got[0]) != type || length > kMaxDelegationMessage ||
            got.size() > 5 + length || (got.size() == 5 + length && BIO_ctrl_pending(in_) > 0)) {
            CallRecords::note("the delegation message is not the one expected");
            error = fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_DELEGATION);
            return false;
        }
        if (got.size() == 5 + length) {
            body = got.substr(5);
            return true;
        }
    }
}

// Runs on the acceptor. The new private key stays in delegation_key_ and only the request travels,
// so the initiator signs without seeing the key.
Status Context::send_delegation_request(gss_buffer_t out) {
    X509 *peer = SSL_get0_peer_certificate(ssl_.get());
    X509_REQ *req = nullptr;
    EVP_PKEY *key = nullptr;
    if (peer == nullptr ||
        proxy_genreq(peer, &req, &key, kDelegationKeyBits, nullptr, nullptr) != 0)
        return failed(fail(GSS_S_FAILURE, VARN_GSS_MINOR_DELEGATION));
    // Takes ownership at once, so the request is freed on each return below.
    X509ReqPtr owned_req(req);
    delegation_key_.reset(key);
    if (!write_message(kDelegationRequest, der_of(req)))
        return failed(fail(GSS_S_FAILURE, VARN_GSS_MINOR_DELEGATION));
    emit_context_token(out_, out, false);
    stage_ = Stage::AwaitDelegatedProxy;
    return {GSS_S_CONTINUE_NEEDED, 0};
}

// Runs on the initiator: reads the request, signs a proxy with its own credential and sends it
// back. The context is open as soon as the proxy is written, as no confirmation follows.
Status Context::sign_delegation(gss_buffer_t out) {
    std::string der;
    Status error;
    if (!read_message(kDelegationRequest, der, error)) return failed(error);
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    // d2i moves p past what it read, so p must stand at the very end; anything left over makes the
    // request invalid.
    if (!req || p != reinterpret_cast<const unsigned char *>(der.data()) + der.size()) {
        CallRecords::note("the acceptor's delegation request cannot be read");
        return failed(fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_DELEGATION));
    }
    // The new proxy ends with this side's chain, or sooner when the caller asked for less.
    long seconds = cred_->seconds_left();
    if (time_req_ > 0 && time_req_ != GSS_C_INDEFINITE)
        seconds = std::min(seconds, static_cast<long>(time_req_));
    if (seconds <= 0) return failed(fail(GSS_S_CREDENTIALS_EXPIRED, VARN_GSS_MINOR_CRED_EXPIRED));
    // proxy_sign_ext takes an int, so a longer lifetime is cut to INT_MAX before the cast below.
    seconds = std::min(seconds, static_cast<long>(INT_MAX));
    X509 *made = nullptr;
    // The proxy is of the same kind as the signing credential. The limited flag goes only to the
    // second call, since initiate has already ruled out limited delegation for RFC 3820.
    int rc = cred_->kind() == ProxyKind::Rfc3820
                 ? proxy_sign_rfc3820(cred_->cert(), cred_->key(), EVP_sha256(), req.get(), &made,
                                      seconds, PROXY_RFC3820_INHERIT_ALL)
                 : proxy_sign_ext(0, cred_->cert(), cred_->key(), EVP_sha256(), req.get(), &made,
                                  static_cast<int>(seconds), limited_delegation_ ? 1 : 0, 0,
                                  "proxy", nullptr);
    // Owned before rc is looked at, so a certificate that was made despite an error is freed too.
    X509Ptr proxy(made);
    if (rc != 0 || !proxy) return failed(fail(GSS_S_FAILURE, VARN_GSS_MINOR_DELEGATION));
    if (!write_message(kDelegatedProxy, der_of(proxy.get())))
        return failed(fail(GSS_S_FAILURE, VARN_GSS_MINOR_DELEGATION));
    emit_context_token(out_, out, false);
    stage_ = Stage::Open;
    ret_flags_ |= GSS_C_DELEG_FLAG | GSS_C_PROT_READY_FLAG;
    return ok();
}

// Runs on the acceptor and completes delegation. The proxy must hold the key made in
// send_delegation_request, name the peer's leaf as issuer, carry that leaf's signature and then
// pass chain verification.
Status Context::take_delegated_proxy() {
    std::string der;
    Status error;
    if (!read_message(kDelegatedProxy, der, error)) return failed(error);
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    X509Ptr proxy(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    X509 *signer = SSL_get0_peer_certificate(ssl_.get());
    // The proxy must be for the key made here, and signed by the peer's own certificate.
    if (!proxy || p != reinterpret_cast<const unsigned char *>(der.data()) + der.size() ||
        signer == nullptr ||
        EVP_PKEY_eq(X509_get0_pubkey(proxy.get()), delegation_key_.get()) != 1 ||
        X509_NAME_cmp(X509_get_issuer_name(proxy.get()), X509_get_subject_name(signer)) != 0 ||
        X509_verify(proxy.get(), X509_get0_pubkey(signer)) != 1) {
        // Collected before the note is added, so that OpenSSL's own errors are kept along with it.
        CallRecords::collect();
        CallRecords::note("the delegated proxy is not one for this side's key, signed by the peer");
        return failed(fail(GSS_S_DEFECTIVE_CREDENTIAL, VARN_GSS_MINOR_DELEGATION));
    }
    // And it must pass as a chain of its own, as any peer will judge it.
    STACK_OF(X509) *chain = SSL_get0_verified_chain(ssl_.get());
    proxy_verify_settings settings;
    proxy_verify_ctx_init(&settings);
    settings.cert_dir = const_cast<char *>(cred_->cert_dir());
    // A state of its own, because state_ belongs to the verification of the peer's chain during
    // the handshake.
    proxy_verify_state state;
    proxy_verify_init(&state, &settings);
    int verified = proxy_verify_cert_chain(proxy.get(), chain, &state);
    // Released before the result is tested, so both outcomes free it.
    proxy_verify_release(&state);
    if (verified != 1) return failed(fail(GSS_S_DEFECTIVE_CREDENTIAL, VARN_GSS_MINOR_DELEGATION));
    // Hands over proxy and key by move; delegation_key_ is not to be used afterwards.
    Status s = Credential::from_delegation(std::move(proxy), std::move(delegation_key_), chain,
                                           delegated_);
    if (s.failed()) return failed(s);
    stage_ = Stage::Open;
    ret_flags_ |= GSS_C_DELEG_FLAG | GSS_C_PROT_READY_FLAG;
    return ok();
}

// Handles a token that arrives after establishment, where only an alert is expected.
Status Context::process_token(const gss_buffer_desc &token) {
    if (stage_ != Stage::Open) return fail(GSS_S_NO_CONTEXT, VARN_GSS_MINOR_CONTEXT_STATE);
    Status s = read_context_token(token, false, in_);
    if (s.failed()) return s;
    unsigned char byte;
    // One byte is enough: data of any amount is an error, and the read itself is what makes
    // OpenSSL process an alert.
    int r = SSL_read(ssl_.get(), &byte, 1);
    if (r > 0 || SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) {
        // Application data or a part of a record: nothing this mechanism sends after
        // establishment.
        CallRecords::note("the token is no alert of the peer's");
        return failed(fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_BAD_TOKEN));
    }
    if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_ZERO_RETURN) {
        // The peer closed the context.
        stage_ = Stage::Failed;
        return ok();
    }
    return handshake_failure(GSS_C_NO_BUFFER);
}

// Gives 0 once the end is reached. A longer remainder is held one below GSS_C_INDEFINITE, so that
// a limited lifetime is not taken for an unlimited one.
OM_uint32 Context::seconds_left() const {
    time_t now = time(nullptr);
    if (expires_ <= now) return 0;
    time_t left = expires_ - now;
    return left >= static_cast<time_t>(GSS_C_INDEFINITE) ? GSS_C_INDEFINITE - 1
                                                         : static_cast<OM_uint32>(left);
}

// Tests the stage before the time, so a context that is not open reports no context even if its
// lifetime is over too.
Status Context::usable() const {
    if (stage_ != Stage::Open) return fail(GSS_S_NO_CONTEXT, VARN_GSS_MINOR_CONTEXT_STATE);
    if (seconds_left() == 0) return fail(GSS_S_CONTEXT_EXPIRED, VARN_GSS_MINOR_CONTEXT_EXPIRED);
    return ok();
}

}  // namespace varn::gss
