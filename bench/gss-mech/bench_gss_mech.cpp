// The mechanism beside plain TLS with the same credentials, in one process over memory:
//   a whole security context (three tokens, both chains verified by proxy_verify_callback,
//   names and per-message keys made) beside a TLS 1.3 handshake between SSL contexts that
//   proxy_init_cred set up from the same proxy files, verified by the same callback (target:
//   the context no more than 1.1 times as long);
//   gss_wrap and gss_unwrap of 16 KiB beside SSL_write and SSL_read of 16 KiB on an established
//   session (target: at least 0.9 times the throughput).
#include <benchmark/benchmark.h>
#include <gssapi/gssapi.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include "gssapi_varn.h"
#include "pki/pki.h"
#include "sslutils.h"

namespace {

using namespace varn::testing;

// Builds one set of test credentials on first use and drives both ends of every exchange on the
// calling thread. The credentials hold GSS handles and TLS descriptors made from the same two
// proxy files. gss_context passes tokens between initiator and acceptor by hand, while TlsPair
// joins two SSL objects and steps them in turn. The establishment benchmarks make and destroy a
// whole session in each iteration; the 16 KiB ones set up a session before the timed loop and time
// only the messages. A failure is reported through SkipWithError, so it does not pass for a
// figure.
constexpr std::size_t kMessage = 16 * 1024;

struct Credentials {
    TempDir dir{"varn-bench-gss"};
    CaFolder folder;
    std::string client_proxy, server_proxy;
    gss_cred_id_t initiator = GSS_C_NO_CREDENTIAL, acceptor = GSS_C_NO_CREDENTIAL;
    proxy_cred_desc *client_tls = nullptr, *server_tls = nullptr;
    proxy_verify_settings settings{};

    // The order matters. The folder gets the CA, its list and a policy whose pattern covers both
    // subjects, then the environment points at it, and only then are the proxies loaded.
    // X509_USER_PROXY is rewritten for each load and ends up naming the server's proxy, so
    // benchmarks must use the stored handles rather than acquire by default.
    Credentials() {
        ERR_load_prxyerr_strings(0);
        Credential ca = make_ca("/C=XX/O=Example Org/CN=Bench CA");
        Credential client = make_user(ca, "/C=XX/O=Example Org/CN=Bench User");
        Credential server =
            make_user(ca, "/C=XX/O=Example Org/CN=gss.example.org", CertSpec{.key_index = 1});
        folder.add_ca(ca.cert.get());
        folder.add_crl(make_crl(ca).get());
        folder.write_policy(policy_entry(ca.subject(), {"/C=XX/O=Example Org/*"}));
        setenv("X509_CERT_DIR", folder.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        client_proxy = proxy_file("client", client);
        server_proxy = proxy_file("server", server);
        initiator = acquire(client_proxy, GSS_C_INITIATE);
        acceptor = acquire(server_proxy, GSS_C_ACCEPT);
        client_tls = tls_side(client_proxy, false);
        server_tls = tls_side(server_proxy, true);
        proxy_verify_ctx_init(&settings);
        // Comes after tls_side, which fills the descriptor, and after proxy_verify_ctx_init, which
        // sets up the structure. The pointer is shared with client_tls, so that descriptor must
        // outlive the settings.
        settings.cert_dir = client_tls->cert_dir;
    }

    std::string proxy_file(const std::string &name, const Credential &user) {
        Credential p = make_proxy(user, ProxySpec{.key_index = 2});
        std::string path = dir.file(name);
        // The user certificate follows the proxy's own certificate and key because it issued the
        // proxy: without it the peer could not link the proxy to the CA in its folder.
        write_file(path, pem_of(p.cert.get()) + pem_of(p.key.get()) + pem_of(user.cert.get()),
                   0600);
        return path;
    }

    static gss_cred_id_t acquire(const std::string &proxy, gss_cred_usage_t usage) {
        setenv("X509_USER_PROXY", proxy.c_str(), 1);
        OM_uint32 minor;
        gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
        if (gss_acquire_cred(&minor, GSS_C_NO_NAME, 0, GSS_C_NO_OID_SET, usage, &cred, nullptr,
                             nullptr) != GSS_S_COMPLETE)
            std::abort();
        return cred;
    }

    // The same proxy file as a plain TLS 1.3 side, as a program using VARNLIB32 sets it up.
    static proxy_cred_desc *tls_side(const std::string &proxy, bool server) {
        setenv("X509_USER_PROXY", proxy.c_str(), 1);
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        if (proxy_init_cred(pcd, proxy_password_callback_no_prompt, nullptr) != 0) std::abort();
        SSL_CTX *ctx = pcd->ssl_ctx;
        // Both sides verify their peer. Only a server needs the extra flag: without it a client
        // that sent no certificate would be accepted, and its chain would go unverified.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           proxy_verify_callback);
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        // With no tickets the server writes nothing after the handshake, so the client has no late
        // messages to read and each handshake is a full one.
        SSL_CTX_set_num_tickets(ctx, 0);
        return pcd;
    }
};

// The static is built by whichever benchmark asks first. Callers fetch it before their timed loop,
// so making keys and certificates is not measured.
Credentials &credentials() {
    static Credentials c;
    return c;
}

// A whole context; false when it did not complete.
bool gss_context(Credentials &c, gss_ctx_id_t *init, gss_ctx_id_t *accept) {
    OM_uint32 minor;
    gss_buffer_desc t1{0, nullptr}, t2{0, nullptr}, t3{0, nullptr}, t4{0, nullptr};
    // The && chain stops at the first status that is not the expected one. t1 goes to the
    // acceptor, t2 back to the initiator, which is then complete, and t3 completes the acceptor;
    // t4 only receives what the last call may put out. The second call on each side continues the
    // context that its first call stored in the handle.
    bool done =
        gss_init_sec_context(&minor, c.initiator, init, GSS_C_NO_NAME, GSS_C_NO_OID, 0, 0, nullptr,
                             nullptr, nullptr, &t1, nullptr, nullptr) == GSS_S_CONTINUE_NEEDED &&
        gss_accept_sec_context(&minor, accept, c.acceptor, &t1, nullptr, nullptr, nullptr, &t2,
                               nullptr, nullptr, nullptr) == GSS_S_CONTINUE_NEEDED &&
        gss_init_sec_context(&minor, c.initiator, init, GSS_C_NO_NAME, GSS_C_NO_OID, 0, 0, nullptr,
                             &t2, nullptr, &t3, nullptr, nullptr) == GSS_S_COMPLETE &&
        gss_accept_sec_context(&minor, accept, c.acceptor, &t3, nullptr, nullptr, nullptr, &t4,
                               nullptr, nullptr, nullptr) == GSS_S_COMPLETE;
    // Runs on failure too: buffers the chain never reached are still empty, and releasing those
    // does nothing.
    for (gss_buffer_desc *b : {&t1, &t2, &t3, &t4}) gss_release_buffer(&minor, b);
    return done;
}

// A TLS session between the two sides over a BIO pair, as in the kit's TLS benchmarks.
struct TlsPair {
    SSL *client = nullptr, *server = nullptr;
    proxy_verify_state client_state{}, server_state{};

    explicit TlsPair(Credentials &c) {
        client = SSL_new(c.client_tls->ssl_ctx);
        server = SSL_new(c.server_tls->ssl_ctx);
        BIO *cb = nullptr, *sb = nullptr;
        // Each direction holds 65536 bytes. A 16 KiB message is one full TLS 1.3 record of about
        // 16406 bytes, so SSL_write can finish before the other side, on the same thread, reads
        // anything.
        BIO_new_bio_pair(&cb, 64 * 1024, &sb, 64 * 1024);
        // Passing the same BIO for reading and writing hands over its single reference, so
        // SSL_free also frees the BIO.
        SSL_set_bio(client, cb, cb);
        SSL_set_bio(server, sb, sb);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        proxy_verify_init(&client_state, &c.settings);
        proxy_verify_init(&server_state, &c.settings);
        // The slot keeps the address of a member, so the pair must stay where it is while its
        // sessions live. It is set before the handshake, during which the verify callback runs.
        SSL_set_ex_data(client, PROXY_VERIFY_SSL_STATE_SLOT, &client_state);
        SSL_set_ex_data(server, PROXY_VERIFY_SSL_STATE_SLOT, &server_state);
    }
    ~TlsPair() {
        // Sessions go first, since they still point at the verify states released after them.
        SSL_free(client);
        SSL_free(server);
        proxy_verify_release(&client_state);
        proxy_verify_release(&server_state);
    }
    TlsPair(const TlsPair &) = delete;  // one owner frees the sessions
    TlsPair &operator=(const TlsPair &) = delete;

    bool handshake() {
        bool client_done = false, server_done = false;
        // Normally two rounds do: in the first the client sends its hello and the server its
        // flight, in the second the client finishes and the server reads that. The limit of 20
        // keeps a stalled pair from looping forever. Wanting to read is the only reason to try
        // again; a full BIO would count as failure.
        for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
            for (auto [ssl, done] : {std::pair{client, &client_done}, {server, &server_done}}) {
                if (*done) continue;
                int r = SSL_do_handshake(ssl);
                if (r == 1)
                    *done = true;
                else if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ)
                    return false;
            }
        }
        // The server has read the client's Finished once it has nothing left to do.
        return client_done && server_done;
    }
};

void BM_TlsHandshakeSameCredentials(benchmark::State &state) {
    Credentials &c = credentials();
    for (auto _ : state) {
        TlsPair pair(c);
        if (!pair.handshake()) state.SkipWithError("handshake failed");
    }
    // SSL_get_error also looks at this thread's error queue, so entries left here could make a
    // later benchmark's ordinary wait for data look like a failure.
    ERR_clear_error();
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GssContextEstablishment(benchmark::State &state) {
    Credentials &c = credentials();
    OM_uint32 minor;
    for (auto _ : state) {
        gss_ctx_id_t init = GSS_C_NO_CONTEXT, accept = GSS_C_NO_CONTEXT;
        if (!gss_context(c, &init, &accept)) state.SkipWithError("context failed");
        gss_delete_sec_context(&minor, &init, nullptr);
        gss_delete_sec_context(&minor, &accept, nullptr);
    }
    state.counters["contexts/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SslWriteRead16KiB(benchmark::State &state) {
    Credentials &c = credentials();
    TlsPair pair(c);
    if (!pair.handshake()) state.SkipWithError("handshake failed");
    std::string message(kMessage, 'm'), got(kMessage, '\0');
    for (auto _ : state) {
        // One read is enough to get everything back because 16384 bytes is the largest plaintext a
        // record carries; a bigger kMessage would need a loop.
        if (SSL_write(pair.client, message.data(), static_cast<int>(kMessage)) !=
                static_cast<int>(kMessage) ||
            SSL_read(pair.server, got.data(), static_cast<int>(kMessage)) !=
                static_cast<int>(kMessage))
            state.SkipWithError("record lost");
        benchmark::DoNotOptimize(got.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}

// conf is passed to gss_wrap as the request for confidentiality: 1 asks for encryption, 0 for
// integrity protection alone.
void wrap_unwrap(benchmark::State &state, int conf) {
    Credentials &c = credentials();
    OM_uint32 minor;
    gss_ctx_id_t init = GSS_C_NO_CONTEXT, accept = GSS_C_NO_CONTEXT;
    if (!gss_context(c, &init, &accept)) state.SkipWithError("context failed");
    std::string message(kMessage, 'm');
    gss_buffer_desc in{kMessage, message.data()};
    for (auto _ : state) {
        gss_buffer_desc token{0, nullptr}, out{0, nullptr};
        if (gss_wrap(&minor, init, conf, 0, &in, nullptr, &token) != GSS_S_COMPLETE ||
            gss_unwrap(&minor, accept, &token, &out, nullptr, nullptr) != GSS_S_COMPLETE ||
            out.length != kMessage)
            state.SkipWithError("message lost");
        benchmark::DoNotOptimize(out.value);
        // Both buffers are allocated anew by each wrap and unwrap, so they are released every
        // time, and that cost is part of the figure.
        gss_release_buffer(&minor, &token);
        gss_release_buffer(&minor, &out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
    gss_delete_sec_context(&minor, &init, nullptr);
    gss_delete_sec_context(&minor, &accept, nullptr);
}

void BM_GssWrapUnwrap16KiB(benchmark::State &state) {
    wrap_unwrap(state, 1);
}

void BM_GssWrapUnwrap16KiBIntegrityOnly(benchmark::State &state) {
    wrap_unwrap(state, 0);
}

}  // namespace

BENCHMARK(BM_TlsHandshakeSameCredentials)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GssContextEstablishment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SslWriteRead16KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GssWrapUnwrap16KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GssWrapUnwrap16KiBIntegrityOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
