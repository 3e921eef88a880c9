// Fuzzes what the mechanism's acceptor does with the tokens a peer sends it. The first byte of
// an input picks the door:
//   0  context tokens (each a 2-byte big-endian length and the token) given in turn to a new
//      acceptor context, as gss_accept_sec_context takes them;
//   1  the acceptor's second token, after a real initiator's first (the next byte its request
//      flags): a live TLS session in its handshake;
//   2  per-message tokens for an established context, each a call byte (0 gss_unwrap,
//      1 gss_verify_mic, 2 gss_process_context_token), a 2-byte length and the token.
// The credentials are proxies of a CA made at start; with VARN_FUZZ_WRITE_SEEDS=<folder> the
// target first writes seeds there from the real tokens of a real exchange.
#include <gssapi/gssapi.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gssapi_varn.h"
#include "pki/pki.h"
#include "scratch_dir.h"

namespace {

using namespace varn::testing;

// Acquired once in LLVMFuzzerInitialize and reused by every input, so the doors pass them on and
// must not release them.
gss_cred_id_t g_initiator = GSS_C_NO_CREDENTIAL, g_acceptor = GSS_C_NO_CREDENTIAL;
// An established context pair, for the per-message tokens.
gss_ctx_id_t g_sender = GSS_C_NO_CONTEXT, g_receiver = GSS_C_NO_CONTEXT;

// Copies the bytes out, so the caller can release the GSS buffer straight afterwards. A null value
// gives an empty string, whatever the length says.
std::string text_of(const gss_buffer_desc &b) {
    return b.value == nullptr ? std::string()
                              : std::string(static_cast<const char *>(b.value), b.length);
}

// The proxy is chosen through the environment: with GSS_C_NO_NAME the call asks for the default
// credential, so X509_USER_PROXY has to point at the right file before each acquisition. The
// variable keeps the last path afterwards.
gss_cred_id_t acquire(const std::string &proxy, gss_cred_usage_t usage) {
    setenv("X509_USER_PROXY", proxy.c_str(), 1);
    OM_uint32 minor;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    if (gss_acquire_cred(&minor, GSS_C_NO_NAME, 0, GSS_C_NO_OID_SET, usage, &cred, nullptr,
                         nullptr) != GSS_S_COMPLETE)
        abort();
    return cred;
}

// A whole exchange between the two credentials; the tokens as they went.
std::vector<std::string> exchange(OM_uint32 flags, gss_ctx_id_t *init, gss_ctx_id_t *accept) {
    std::vector<std::string> tokens;
    // Both sides start as unfinished so that the loop is entered. It ends when both are complete
    // or when either one fails, and the token count bounds an exchange that does not settle.
    OM_uint32 minor, major_i = GSS_S_CONTINUE_NEEDED, major_a = GSS_S_CONTINUE_NEEDED;
    std::string in;
    while (!GSS_ERROR(major_i) && !GSS_ERROR(major_a) &&
           (major_i != GSS_S_COMPLETE || major_a != GSS_S_COMPLETE) && tokens.size() < 8) {
        gss_buffer_desc input{in.size(), in.data()}, out{0, nullptr};
        if (major_i != GSS_S_COMPLETE) {
            // The very first call has no peer token to pass, hence the null input while tokens is
            // still empty.
            major_i = gss_init_sec_context(&minor, g_initiator, init, GSS_C_NO_NAME, GSS_C_NO_OID,
                                           flags, 0, nullptr, tokens.empty() ? nullptr : &input,
                                           nullptr, &out, nullptr, nullptr);
            in = text_of(out);
            gss_release_buffer(&minor, &out);
            // The initiator's token is recorded even when empty, the acceptor's only when it has
            // bytes. As long as the acceptor answers each time, the initiator's tokens are
            // therefore at 0, 2 and 4, the places write_seeds reads.
            tokens.push_back(in);
        }
        input = {in.size(), in.data()};
        major_a = gss_accept_sec_context(&minor, accept, g_acceptor, &input, nullptr, nullptr,
                                         nullptr, &out, nullptr, nullptr, nullptr);
        in = text_of(out);
        gss_release_buffer(&minor, &out);
        if (!in.empty()) tokens.push_back(in);
    }
    // Both credentials are made by this target, so an error here means a broken setup and not a
    // finding about an input.
    if (GSS_ERROR(major_i) || GSS_ERROR(major_a)) abort();
    return tokens;
}

// Writes the form tokens_of reads back: a token of 300 bytes gets the length bytes 0x01 0x2c and
// then its body.
std::string framed(const std::string &token) {
    std::string out;
    out += static_cast<char>(token.size() >> 8);
    out += static_cast<char>(token.size() & 0xff);
    return out + token.substr(0, 0xffff);
}

// One entry of the per-message door: the call byte, then the framed token. Call 0 wraps, sealed or
// not as conf says; any other call makes a MIC, for which conf plays no part.
std::string per_message(gss_ctx_id_t ctx, int call, bool conf) {
    OM_uint32 minor;
    // The same four bytes as the message per_message_tokens hands to gss_verify_mic; change both
    // together.
    gss_buffer_desc msg{4, const_cast<char *>("fuzz")}, out{0, nullptr};
    if (call == 0)
        gss_wrap(&minor, ctx, conf, 0, &msg, nullptr, &out);
    else
        gss_get_mic(&minor, ctx, 0, &msg, &out);
    std::string token = text_of(out);
    gss_release_buffer(&minor, &out);
    return std::string(1, static_cast<char>(call)) + framed(token);
}

void write_seeds(const std::string &dir) {
    gss_ctx_id_t i = GSS_C_NO_CONTEXT, a = GSS_C_NO_CONTEXT;
    // The indexes below need at least five tokens from this exchange, which is run with delegation
    // asked for. GSS_C_REPLAY_FLAG is set for the per-message seeds made from the same context.
    std::vector<std::string> t = exchange(GSS_C_DELEG_FLAG | GSS_C_REPLAY_FLAG, &i, &a);
    auto save = [&](const char *name, const std::string &content) {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
    };
    save("context_client_hello", std::string(1, '\0') + framed(t[0]));
    save("context_two_flights", std::string(1, '\0') + framed(t[0]) + framed(t[2]));
    // The length 2 is needed because the literal contains a NUL, where the string would otherwise
    // end. The token goes in without a length, since accept_after_real_hello takes all the
    // remaining bytes as one token.
    save("handshake_client_flight", std::string("\x01\x00", 2) + t[2]);
    save("handshake_delegation_asked", std::string("\x01\x01", 2) + t[2]);
    save("messages_sealed_signed_mic", std::string(1, '\x02') + per_message(i, 0, true) +
                                           per_message(i, 0, false) + per_message(i, 1, false));
    // The first \x02 picks the door, the second is the call byte that leads to
    // gss_process_context_token.
    save("messages_context_token", std::string(1, '\x02') + std::string(1, '\x02') + framed(t[4]));
    OM_uint32 minor;
    gss_delete_sec_context(&minor, &i, nullptr);
    gss_delete_sec_context(&minor, &a, nullptr);
}

// The tokens of an input, each after a 2-byte length (the last one cut where the input ends).
std::vector<std::string> tokens_of(const uint8_t *p, size_t n, bool with_call_byte) {
    std::vector<std::string> out;
    // The length is in the last two bytes of the head, after the call byte if there is one. Fewer
    // bytes than a head at the end of the input are ignored.
    size_t head = with_call_byte ? 3 : 2;
    while (n >= head) {
        size_t len = (size_t(p[head - 2]) << 8) | p[head - 1];
        // With 10 bytes left, a 2-byte head and a stated length of 255, take is min(255, 8) = 8
        // and the loop ends with n at 0.
        size_t take = std::min(len, n - head);
        // Keeps the call byte in front of the token, so with_call_byte entries have at least one
        // byte, which per_message_tokens relies on for t[0] and size() - 1.
        std::string t(reinterpret_cast<const char *>(p), head - 2);
        t += std::string(reinterpret_cast<const char *>(p + head), take);
        out.push_back(t);
        p += head + take;
        n -= head + take;
    }
    return out;
}

// All tokens of the input go to one context, so a later token meets the state the earlier ones
// left.
void accept_series(const uint8_t *p, size_t n) {
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    OM_uint32 minor;
    for (std::string &t : tokens_of(p, n, false)) {
        gss_buffer_desc in{t.size(), t.data()}, out{0, nullptr};
        gss_name_t src = GSS_C_NO_NAME;
        gss_cred_id_t deleg = GSS_C_NO_CREDENTIAL;
        OM_uint32 major = gss_accept_sec_context(&minor, &ctx, g_acceptor, &in, nullptr, &src,
                                                 nullptr, &out, nullptr, nullptr, &deleg);
        // Released whatever the call returned, so that output left by a failed step is not lost
        // either.
        gss_release_buffer(&minor, &out);
        gss_release_name(&minor, &src);
        gss_release_cred(&minor, &deleg);
        // Completion and failure both end the series: only a context that still waits for a token
        // gets the next one.
        if (major != GSS_S_CONTINUE_NEEDED) break;
    }
    gss_delete_sec_context(&minor, &ctx, nullptr);
}

void accept_after_real_hello(const uint8_t *p, size_t n) {
    if (n < 1) return;
    // Only the lowest bit counts: 0x01 and 0x03 ask for delegation, 0x00 and 0x02 do not.
    OM_uint32 minor, flags = (p[0] & 1) ? GSS_C_DELEG_FLAG : 0;
    gss_ctx_id_t init = GSS_C_NO_CONTEXT, accept = GSS_C_NO_CONTEXT;
    gss_buffer_desc hello{0, nullptr}, reply{0, nullptr}, out{0, nullptr};
    gss_init_sec_context(&minor, g_initiator, &init, GSS_C_NO_NAME, GSS_C_NO_OID, flags, 0, nullptr,
                         nullptr, nullptr, &hello, nullptr, nullptr);
    if (gss_accept_sec_context(&minor, &accept, g_acceptor, &hello, nullptr, nullptr, nullptr,
                               &reply, nullptr, nullptr, nullptr) == GSS_S_CONTINUE_NEEDED) {
        // An input of just the flag byte gives an empty token here, which is a case of its own for
        // the acceptor.
        gss_buffer_desc fuzzed{n - 1, const_cast<uint8_t *>(p + 1)};
        gss_cred_id_t deleg = GSS_C_NO_CREDENTIAL;
        gss_accept_sec_context(&minor, &accept, g_acceptor, &fuzzed, nullptr, nullptr, nullptr,
                               &out, nullptr, nullptr, &deleg);
        gss_release_cred(&minor, &deleg);
    }
    // Released here once for both outcomes; out is still empty if the acceptor did not ask for a
    // second token.
    for (gss_buffer_desc *b : {&hello, &reply, &out}) gss_release_buffer(&minor, b);
    gss_delete_sec_context(&minor, &init, nullptr);
    gss_delete_sec_context(&minor, &accept, nullptr);
}

// g_receiver outlives the input, so whatever the mechanism records in it for replay and sequence
// checks carries over to later inputs.
void per_message_tokens(const uint8_t *p, size_t n) {
    OM_uint32 minor;
    gss_buffer_desc message{4, const_cast<char *>("fuzz")};
    // A context token may end the context it is given to: that one is made for the input.
    gss_ctx_id_t ending_init = GSS_C_NO_CONTEXT, ending = GSS_C_NO_CONTEXT;
    for (std::string &t : tokens_of(p, n, true)) {
        gss_buffer_desc token{t.size() - 1, t.data() + 1}, out{0, nullptr};
        // The cast keeps the remainder from going negative where char is signed: 0xff counts as
        // 255, and 255 % 3 = 0 picks gss_unwrap.
        switch (static_cast<unsigned char>(t[0]) % 3) {
            case 0:
                gss_unwrap(&minor, g_receiver, &token, &out, nullptr, nullptr);
                gss_release_buffer(&minor, &out);
                break;
            case 1:
                gss_verify_mic(&minor, g_receiver, &message, &token, nullptr);
                break;
            default:
                // Made at the first context token and kept for the later ones of the same input,
                // so inputs without such a token do not pay for a handshake.
                if (ending == GSS_C_NO_CONTEXT) exchange(0, &ending_init, &ending);
                gss_process_context_token(&minor, ending, &token);
                break;
        }
    }
    gss_delete_sec_context(&minor, &ending_init, nullptr);
    gss_delete_sec_context(&minor, &ending, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string &dir = varn::fuzz::make_scratch_dir("gss-mech");
    Credential ca = make_ca("/C=XX/O=Fuzz Org/CN=Fuzz CA");
    Credential client = make_user(ca, "/C=XX/O=Fuzz Org/CN=Client");
    Credential server = make_user(ca, "/C=XX/O=Fuzz Org/CN=Server", CertSpec{.key_index = 1});
    std::string folder = dir + "/ca";
    mkdir(folder.c_str(), 0700);
    // Names the file by the hash of the CA's subject, eight hex digits and then ".0" for an empty
    // suffix, the form in which OpenSSL looks certificates up in a folder.
    auto hashed = [&](const char *suffix, const std::string &pem) {
        char name[32];
        snprintf(name, sizeof name, "/%08lx.%s0",
                 X509_NAME_hash_ex(X509_get_subject_name(ca.cert.get()), nullptr, nullptr, nullptr),
                 suffix);
        write_file(folder + name, pem, 0644);
    };
    hashed("", pem_of(ca.cert.get()));
    write_file(folder + "/ca-signing-policy.conf",
               policy_entry(ca.subject(), {"/C=XX/O=Fuzz Org/*"}), 0644);
    // The file holds the proxy's certificate, its key and then the user's certificate. It has mode
    // 0600 because of the private key.
    auto proxy_file = [&](const char *name, const Credential &user) {
        Credential p = make_proxy(user, ProxySpec{.key_index = 1});
        std::string path = dir + "/" + name;
        write_file(path, pem_of(p.cert.get()) + pem_of(p.key.get()) + pem_of(user.cert.get()),
                   0600);
        return path;
    };
    // The environment has to be complete before the first acquire, and the scratch folder takes
    // the place of the caller's own configuration.
    setenv("X509_CERT_DIR", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    unsetenv("X509_CERT_FILE");
    g_initiator = acquire(proxy_file("client-proxy", client), GSS_C_INITIATE);
    g_acceptor = acquire(proxy_file("server-proxy", server), GSS_C_ACCEPT);
    exchange(GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG, &g_sender, &g_receiver);
    // Comes after the credentials are acquired, because write_seeds runs an exchange of its own
    // with them.
    if (const char *seeds = getenv("VARN_FUZZ_WRITE_SEEDS")) write_seeds(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The remainder makes every first byte valid: 4 opens door 1, just as 1 does.
    switch (data[0] % 3) {
        case 0:
            accept_series(data + 1, size - 1);
            break;
        case 1:
            accept_after_real_hello(data + 1, size - 1);
            break;
        default:
            per_message_tokens(data + 1, size - 1);
            break;
    }
    return 0;
}
