/*
 * Seals and opens per-message tokens. start must succeed first, since it loads one key into each
 * of the two cipher contexts. Sending takes a fresh sequence number, writes it into the header,
 * mixes it into the nonce and appends the tag. Receiving reads the number back, rebuilds the
 * nonce, and passes the number to the window once the tag has verified. Wrap tokens and MICs share
 * the send counter and the receive window. Nothing here locks, so calls on one object must not
 * overlap.
 */
#include "message_protection.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "names.h"

namespace varn::gss {
namespace {

constexpr char kExporterLabel[] = "EXPORTER-Varn-GSS-message-keys";
constexpr std::size_t kKeySize = 32, kIvSize = 12;
// OpenSSL's cipher calls count in int.
constexpr std::size_t kMaxMessage = INT_MAX - 1024;

std::uint64_t read_u64(const unsigned char *p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// The message as additional data, in pieces OpenSSL's int lengths can take.
bool add_aad(EVP_CIPHER_CTX *c, const unsigned char *p, std::size_t n) {
    int out = 0;
    return n == 0 || EVP_CipherUpdate(c, nullptr, &out, p, static_cast<int>(n)) == 1;
}

// Owns the output while it is being built, so an early return or a throw frees it. The extra byte
// is room for the zero that hand_over writes at index length.
class OutputBuffer {
  public:
    explicit OutputBuffer(std::size_t n) : p_(static_cast<unsigned char *>(std::malloc(n + 1))) {
        if (p_ == nullptr) throw std::bad_alloc();
    }
    ~OutputBuffer() { std::free(p_); }
    OutputBuffer(const OutputBuffer &) = delete;  // one owner frees it
    OutputBuffer &operator=(const OutputBuffer &) = delete;
    unsigned char *get() { return p_; }
    void hand_over(gss_buffer_t out, std::size_t length) {
        p_[length] = 0;
        out->length = length;
        out->value = p_;
        p_ = nullptr;
    }

  private:
    unsigned char *p_;
};

}  // namespace

// Places seq by its distance behind the highest number recorded. With next_ at 10, 10 is in order,
// 12 is a gap, and 7 has age 2: a duplicate if bit 2 is set, otherwise merely late. Past age 63 a
// repeat can't be told from a late arrival, so the answer is old. With next_ at 0 the first branch
// takes every number, so the subtraction can't wrap.
OM_uint32 SequenceWindow::judge(std::uint64_t seq) const {
    if (seq >= next_) return seq == next_ ? 0 : GSS_S_GAP_TOKEN;
    std::uint64_t age = next_ - 1 - seq;
    if (age >= 64) return GSS_S_OLD_TOKEN;
    if ((seen_ >> age) & 1) return GSS_S_DUPLICATE_TOKEN;
    return GSS_S_UNSEQ_TOKEN;
}

void SequenceWindow::record(std::uint64_t seq) {
    if (seq >= next_) {
        // Moves the bits so that age 0 stands for seq: with next_ at 10, recording 12 shifts by 3
        // and leaves 11 and 10 unset at ages 1 and 2. Shifting by 64 or more is undefined in C++,
        // hence the separate zero.
        std::uint64_t shift = seq - next_ + 1;
        seen_ = (shift >= 64 ? 0 : seen_ << shift) | 1;
        next_ = seq + 1;
    } else if (std::uint64_t age = next_ - 1 - seq; age < 64) {
        seen_ |= std::uint64_t{1} << age;
    }
}

bool MessageProtection::start(SSL *ssl, bool initiator, OM_uint32 flags) {
    unsigned char km[2 * (kKeySize + kIvSize)];
    if (SSL_export_keying_material(ssl, km, sizeof km, kExporterLabel, sizeof kExporterLabel - 1,
                                   nullptr, 0, 0) != 1)
        return false;
    // The 88 bytes split into initiator key 0-31, its IV 32-43, acceptor key 44-75 and its IV
    // 76-87. Both sides cut them alike and swap roles, so one side's sending pair is the other's
    // receiving pair.
    const unsigned char *initiator_key = km, *initiator_iv = km + kKeySize;
    const unsigned char *acceptor_key = km + kKeySize + kIvSize;
    const unsigned char *acceptor_iv = acceptor_key + kKeySize;
    seal_.reset(EVP_CIPHER_CTX_new());
    open_.reset(EVP_CIPHER_CTX_new());
    bool made = seal_ && open_ &&
                EVP_EncryptInit_ex(seal_.get(), EVP_aes_256_gcm(), nullptr,
                                   initiator ? initiator_key : acceptor_key, nullptr) == 1 &&
                EVP_DecryptInit_ex(open_.get(), EVP_aes_256_gcm(), nullptr,
                                   initiator ? acceptor_key : initiator_key, nullptr) == 1;
    std::memcpy(send_iv_, initiator ? initiator_iv : acceptor_iv, kIvSize);
    std::memcpy(recv_iv_, initiator ? acceptor_iv : initiator_iv, kIvSize);
    OPENSSL_cleanse(km, sizeof km);
    send_direction_ = initiator ? 0 : 1;
    flags_ = flags;
    return made;
}

void MessageProtection::header(unsigned char kind, std::uint64_t seq, unsigned char *out) const {
    out[0] = kind;
    out[1] = 0x03;
    out[2] = 0x04;
    out[3] = send_direction_;
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
}

// XORs the number, big-endian, into the last eight IV bytes; number 1 changes just the final byte.
// Different numbers under one IV so give different nonces, which GCM needs under a single key.
void MessageProtection::nonce(const unsigned char *iv, std::uint64_t seq,
                              unsigned char *out) const {
    std::memcpy(out, iv, kIvSize);
    for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<unsigned char>(seq >> (56 - 8 * i));
}

Status MessageProtection::take_sequence(std::uint64_t &seq) {
    // A nonce is never used twice: the context ends before its numbers would wrap.
    if (send_seq_ == UINT64_MAX) return fail(GSS_S_CONTEXT_EXPIRED, VARN_GSS_MINOR_CONTEXT_EXPIRED);
    // Advances before any sealing, so a call that fails later has used up its number: the peer may
    // see a gap, but no nonce is reused.
    seq = send_seq_++;
    return ok();
}

Status MessageProtection::received_header(const unsigned char *token, std::size_t length,
                                          unsigned char kind, std::uint64_t &seq) const {
    // The length test comes first because the reads after it rely on it. Direction only has to be
    // 0 or 1 here; a token this side sealed itself fails later at the tag, having been made under
    // the other key.
    if (length < kMessageOverhead || token[0] != kind || token[1] != 0x03 || token[2] != 0x04 ||
        token[3] > 1)
        return fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_BAD_TOKEN);
    seq = read_u64(token + 4);
    // take_sequence doesn't hand out this number, and recording it would wrap next_ to 0.
    if (seq == UINT64_MAX) return fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_BAD_TOKEN);
    return ok();
}

// Judges before recording, or a fresh token would look like its own duplicate. The window advances
// whatever the flags, which only choose what is reported: with replay detection alone, a gap or a
// late token yields 0.
OM_uint32 MessageProtection::accept_sequence(std::uint64_t seq) {
    OM_uint32 supplementary = window_.judge(seq);
    window_.record(seq);
    if (flags_ & GSS_C_SEQUENCE_FLAG) return supplementary;
    if (flags_ & GSS_C_REPLAY_FLAG)
        return supplementary & (GSS_S_DUPLICATE_TOKEN | GSS_S_OLD_TOKEN);
    return 0;
}

Status MessageProtection::wrap(bool confidential, const gss_buffer_desc &in, gss_buffer_t out) {
    if (in.length > kMaxMessage) return fail(GSS_S_FAILURE, VARN_GSS_MINOR_TOO_LARGE);
    std::uint64_t seq;
    if (Status s = take_sequence(seq); s.failed()) return s;
    const auto *msg = static_cast<const unsigned char *>(in.value);
    std::size_t total = kMessageOverhead + in.length;
    OutputBuffer buf(total);
    unsigned char *p = buf.get(), iv[kIvSize];
    header(confidential ? kTokenWrapSealed : kTokenWrapSigned, seq, p);
    nonce(send_iv_, seq, iv);
    EVP_CIPHER_CTX *c = seal_.get();
    int n = 0;
    // The null cipher and key keep what start loaded and change only the IV. GCM takes additional
    // data before any payload, so the header goes first.
    bool sealed = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
                  add_aad(c, p, kMessageHeaderSize);
    if (confidential)
        sealed = sealed && (in.length == 0 || EVP_EncryptUpdate(c, p + kMessageHeaderSize, &n, msg,
                                                                static_cast<int>(in.length)) == 1);
    else
        sealed = sealed && add_aad(c, msg, in.length);
    // The tag can be read only after the final call. It lands behind the body: for a 5-byte
    // message, at offset 17 of a 33-byte token.
    sealed = sealed && EVP_EncryptFinal_ex(c, p + kMessageHeaderSize + n, &n) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kMessageTagSize,
                                 p + kMessageHeaderSize + in.length) == 1;
    if (!sealed) return fail(GSS_S_FAILURE, VARN_GSS_MINOR_NO_MEMORY);
    if (!confidential && in.length > 0) std::memcpy(p + kMessageHeaderSize, msg, in.length);
    buf.hand_over(out, total);
    return ok();
}

Status MessageProtection::unwrap(const gss_buffer_desc &in, gss_buffer_t out, int *conf_state) {
    const auto *token = static_cast<const unsigned char *>(in.value);
    if (in.length < kMessageOverhead || token == nullptr)
        return fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_BAD_TOKEN);
    bool confidential = token[0] == kTokenWrapSealed;
    std::uint64_t seq;
    if (Status s = received_header(token, in.length,
                                   confidential ? kTokenWrapSealed : kTokenWrapSigned, seq);
        s.failed())
        return s;
    std::size_t body = in.length - kMessageOverhead;
    const unsigned char *payload = token + kMessageHeaderSize;
    OutputBuffer buf(body);
    unsigned char iv[kIvSize];
    nonce(recv_iv_, seq, iv);
    EVP_CIPHER_CTX *c = open_.get();
    int n = 0;
    bool opened = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
                  add_aad(c, token, kMessageHeaderSize);
    if (confidential)
        opened = opened && (body == 0 || EVP_DecryptUpdate(c, buf.get(), &n, payload,
                                                           static_cast<int>(body)) == 1);
    else
        opened = opened && add_aad(c, payload, body);
    opened = opened &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kMessageTagSize,
                                 const_cast<unsigned char *>(payload + body)) == 1 &&
             EVP_DecryptFinal_ex(c, buf.get() + n, &n) == 1;
    if (!opened) {
        // Decryption has already written plaintext that the tag did not confirm, so it is wiped
        // before the buffer is freed.
        if (confidential) OPENSSL_cleanse(buf.get(), body);
        return fail(GSS_S_BAD_SIG, VARN_GSS_MINOR_BAD_MIC);
    }
    if (!confidential && body > 0) std::memcpy(buf.get(), payload, body);
    // Runs after the tag check because a forged number could push the window ahead and make
    // genuine tokens look old. A duplicate is still delivered, with the supplementary bits left
    // for the caller to act on.
    OM_uint32 supplementary = accept_sequence(seq);
    buf.hand_over(out, body);
    if (conf_state != nullptr) *conf_state = confidential ? 1 : 0;
    return ok(supplementary);
}

// Encrypts nothing: header and message both go in as additional data, so an empty message still
// gives a 28-byte token bound to its number.
Status MessageProtection::get_mic(const gss_buffer_desc &message, gss_buffer_t token) {
    if (message.length > kMaxMessage) return fail(GSS_S_FAILURE, VARN_GSS_MINOR_TOO_LARGE);
    std::uint64_t seq;
    if (Status s = take_sequence(seq); s.failed()) return s;
    OutputBuffer buf(kMessageOverhead);
    unsigned char *p = buf.get(), iv[kIvSize];
    header(kTokenMic, seq, p);
    nonce(send_iv_, seq, iv);
    EVP_CIPHER_CTX *c = seal_.get();
    int n = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
        !add_aad(c, p, kMessageHeaderSize) ||
        !add_aad(c, static_cast<const unsigned char *>(message.value), message.length) ||
        EVP_EncryptFinal_ex(c, p + kMessageHeaderSize, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kMessageTagSize, p + kMessageHeaderSize) != 1)
        return fail(GSS_S_FAILURE, VARN_GSS_MINOR_NO_MEMORY);
    buf.hand_over(token, kMessageOverhead);
    return ok();
}

Status MessageProtection::verify_mic(const gss_buffer_desc &message, const gss_buffer_desc &token) {
    const auto *t = static_cast<const unsigned char *>(token.value);
    // A MIC token has no body, so its length must match exactly, where a wrap token may be longer.
    if (token.length != kMessageOverhead || t == nullptr)
        return fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_BAD_TOKEN);
    if (message.length > kMaxMessage) return fail(GSS_S_FAILURE, VARN_GSS_MINOR_TOO_LARGE);
    std::uint64_t seq;
    if (Status s = received_header(t, token.length, kTokenMic, seq); s.failed()) return s;
    unsigned char iv[kIvSize], none[1];
    nonce(recv_iv_, seq, iv);
    EVP_CIPHER_CTX *c = open_.get();
    int n = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
        !add_aad(c, t, kMessageHeaderSize) ||
        !add_aad(c, static_cast<const unsigned char *>(message.value), message.length) ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kMessageTagSize,
                            const_cast<unsigned char *>(t + kMessageHeaderSize)) != 1 ||
        EVP_DecryptFinal_ex(c, none, &n) != 1)
        return fail(GSS_S_BAD_SIG, VARN_GSS_MINOR_BAD_MIC);
    return ok(accept_sequence(seq));
}

}  // namespace varn::gss
