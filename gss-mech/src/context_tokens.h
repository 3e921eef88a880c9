#pragma once
// The framing of context tokens around the TLS records they carry (see context.h).
#include <gssapi/gssapi.h>
#include <openssl/bio.h>

#include "status.h"

namespace varn::gss {

inline constexpr unsigned char kContextTokenTls = 0x16;
// A flight with a certificate chain of a few proxies is a few KiB; nothing sane comes near this.
inline constexpr std::size_t kMaxContextToken = 1024 * 1024;

// Checks a token's framing (the initiator's first token carries the mechanism's OID) and writes
// the TLS records it holds to in.
Status read_context_token(const gss_buffer_desc &token, bool first, BIO *in);
// The records waiting in pending as one token in out (empty when there are none); with out
// GSS_C_NO_BUFFER they are dropped.
void emit_context_token(BIO *pending, gss_buffer_t out, bool first);

}  // namespace varn::gss
