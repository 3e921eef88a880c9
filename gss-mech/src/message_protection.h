#pragma once
// Per-message tokens of an established context. Each is protected as TLS 1.3 protects a record
// (AES-256-GCM, the nonce the static IV XOR the sequence number, the header as additional data),
// with keys from the session's exporter, one per direction. Unlike a TLS record, a token carries
// its sequence number: GSS tokens may be lost, repeated or reordered, and each is judged on its
// own without ending the context (a TLS connection ends at its first bad record).
//
// Token: kind (1), 0x03 0x04, direction (1: 0 from the initiator, 1 from the acceptor),
// sequence number (8, big-endian), then
//   wrap with confidentiality (kind 0x17): the ciphertext and the 16-byte tag;
//   wrap without (kind 0x18): the message as it stands and a 16-byte tag over header + message;
//   MIC (kind 0x19): the 16-byte tag over header + message.
#include <gssapi/gssapi.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>

#include "status.h"

namespace varn::gss {

inline constexpr unsigned char kTokenWrapSealed = 0x17;
inline constexpr unsigned char kTokenWrapSigned = 0x18;
inline constexpr unsigned char kTokenMic = 0x19;
inline constexpr std::size_t kMessageHeaderSize = 12;
inline constexpr std::size_t kMessageTagSize = 16;
inline constexpr std::size_t kMessageOverhead = kMessageHeaderSize + kMessageTagSize;

// The sequence numbers seen, for replay and order detection: the next one expected and which of
// the 64 before it have come.
class SequenceWindow {
  public:
    // The supplementary status of seq (duplicate, old, unsequenced, gap), and whether it is
    // accepted into the window. Only a token whose tag verified is recorded.
    OM_uint32 judge(std::uint64_t seq) const;
    void record(std::uint64_t seq);

  private:
    std::uint64_t next_ = 0;
    std::uint64_t seen_ = 0;  // bit i: next_ - 1 - i has come
};

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

class MessageProtection {
  public:
    // Keys for this side (initiator or acceptor) from the established session; flags say which
    // of replay and sequence detection the context reports.
    bool start(SSL *ssl, bool initiator, OM_uint32 flags);

    Status wrap(bool confidential, const gss_buffer_desc &in, gss_buffer_t out);
    Status unwrap(const gss_buffer_desc &in, gss_buffer_t out, int *conf_state);
    Status get_mic(const gss_buffer_desc &message, gss_buffer_t token);
    Status verify_mic(const gss_buffer_desc &message, const gss_buffer_desc &token);

  private:
    void header(unsigned char kind, std::uint64_t seq, unsigned char *out) const;
    void nonce(const unsigned char *iv, std::uint64_t seq, unsigned char *out) const;
    Status take_sequence(std::uint64_t &seq);
    // Checks the header of a received token; its sequence number on success.
    Status received_header(const unsigned char *token, std::size_t length, unsigned char kind,
                           std::uint64_t &seq) const;
    OM_uint32 accept_sequence(std::uint64_t seq);

    CipherCtxPtr seal_, open_;
    unsigned char send_iv_[12] = {}, recv_iv_[12] = {};
    unsigned char send_direction_ = 0;
    std::uint64_t send_seq_ = 0;
    SequenceWindow window_;
    OM_uint32 flags_ = 0;
};

}  // namespace varn::gss
