/*
 * Strips the framing from an incoming context token, passing its TLS records to a BIO, and wraps
 * the records waiting in another BIO as an outgoing token. Reading checks every length before
 * using the bytes it covers and writes to the BIO only once the whole frame has passed. A bad
 * token comes back as a status, while a failed allocation or BIO transfer is thrown as
 * std::bad_alloc, so callers must handle both.
 */
#include "context_tokens.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "names.h"
#include "oids.h"

namespace varn::gss {
namespace {

Status defective(const char *why) {
    CallRecords::note(why);
    return fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_BAD_TOKEN);
}

// Below 0x80 the length is its own single byte; otherwise a byte of 0x80 plus the count of length
// bytes comes first, then the length, high byte first. So 300 (0x12c) becomes 82 01 2c.
std::string der_length(std::size_t n) {
    std::string out;
    if (n < 0x80) {
        out += static_cast<char>(n);
        return out;
    }
    std::string bytes;
    for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
    out += static_cast<char>(0x80 | bytes.size());
    return out + bytes;
}

}  // namespace

Status read_context_token(const gss_buffer_desc &token, bool first, BIO *in) {
    const auto *p = static_cast<const unsigned char *>(token.value);
    std::size_t n = token.length;
    if (p == nullptr || n == 0) return defective("the token is empty");
    if (n > kMaxContextToken) return fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_TOO_LARGE);
    std::size_t pos = 0;
    if (first) {
        // 0x60, the DER length of the rest, the mechanism's OID (RFC 2743, section 3.1).
        if (n < 2 || p[0] != 0x60) return defective("the token does not begin a context");
        std::size_t length = 0;
        pos = 2;
        if (p[1] < 0x80) {
            length = p[1];
        } else {
            std::size_t k = p[1] & 0x7f;
            // A count of 0 is DER's forbidden indefinite form, and at most 4 bytes keeps the
            // shifts below within range.
            if (k == 0 || k > 4 || n < 2 + k) return defective("the token's length cannot be read");
            for (std::size_t i = 0; i < k; ++i) length = (length << 8) | p[2 + i];
            pos = 2 + k;
        }
        if (length != n - pos) return defective("the token's length is not its size");
        // The first test guarantees two bytes, so the unsigned n - pos - 2 in the last one cannot
        // wrap.
        if (n - pos < 2 || p[pos] != 0x06 || p[pos + 1] >= 0x80 || n - pos - 2 < p[pos + 1])
            return defective("the token names no mechanism");
        gss_OID_desc mech{p[pos + 1], const_cast<unsigned char *>(p + pos + 2)};
        if (!oid_equal(&mech, mech_oid())) {
            CallRecords::note("the token is for another mechanism");
            return fail(GSS_S_BAD_MECH, VARN_GSS_MINOR_WRONG_MECH);
        }
        pos += 2 + p[pos + 1];
    }
    if (pos >= n || p[pos] != kContextTokenTls) return defective("the token is no context token");
    ++pos;
    if (pos == n) return defective("the token holds no TLS records");
    // The size limit checked at the top makes this cast to int lossless.
    int length = static_cast<int>(n - pos);
    if (BIO_write(in, p + pos, length) != length) throw std::bad_alloc();
    return ok();
}

void emit_context_token(BIO *pending, gss_buffer_t out, bool first) {
    std::size_t n = BIO_ctrl_pending(pending);
    if (out == GSS_C_NO_BUFFER) {
        (void)BIO_reset(pending);
        return;
    }
    if (out->value != nullptr) std::free(out->value);
    clear_buffer(out);
    if (n == 0) return;
    std::string head;
    if (first) {
        const gss_OID_desc *mech = mech_oid();
        // Counts the OID's tag and length bytes, the OID, the 0x16 byte and the records: a 9-byte
        // OID with 200 bytes of records gives 212, encoded as 81 d4.
        std::size_t inner = 2 + mech->length + 1 + n;
        head += '\x60';
        head += der_length(inner);
        head += '\x06';
        head += static_cast<char>(mech->length);
        head.append(static_cast<const char *>(mech->elements), mech->length);
    }
    head += static_cast<char>(kContextTokenTls);
    std::size_t total = head.size() + n;
    // The extra byte holds a terminating zero that out->length leaves out.
    auto *buf = static_cast<unsigned char *>(std::malloc(total + 1));
    if (buf == nullptr) throw std::bad_alloc();
    std::memcpy(buf, head.data(), head.size());
    if (BIO_read(pending, buf + head.size(), static_cast<int>(n)) != static_cast<int>(n)) {
        std::free(buf);
        throw std::bad_alloc();
    }
    buf[total] = 0;
    out->value = buf;
    out->length = total;
}

}  // namespace varn::gss
