// Full TLS handshakes (no resumption) in one process over a BIO pair: both sides with proxy
// credentials set up by proxy_init_cred and verified by proxy_verify_callback (CRL and signing
// policy included), beside the same handshake with the users' ordinary certificates and
// OpenSSL's own verification against the same CA folder; and clients that send chains of many
// proxies, refused past the server's limit or verified with the limit raised.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_credentials.h"

namespace {

using Fixture = varn::bench::TlsCredentials;

Fixture &fixture() {
    static Fixture f;
    return f;
}

// A side waits for the other: to read its next message, or for room in the pair's buffer.
bool wants_io(SSL *ssl, int r) {
    int e = SSL_get_error(ssl, r);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

bool handshake(SSL_CTX *server_ctx, SSL_CTX *client_ctx, const proxy_verify_settings *settings) {
    SSL *server = SSL_new(server_ctx), *client = SSL_new(client_ctx);
    BIO *sb = nullptr, *cb = nullptr;
    BIO_new_bio_pair(&sb, 0, &cb, 0);
    SSL_set_bio(server, sb, sb);
    SSL_set_bio(client, cb, cb);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    proxy_verify_state server_state, client_state;
    if (settings) {
        proxy_verify_init(&server_state, const_cast<proxy_verify_settings *>(settings));
        proxy_verify_init(&client_state, const_cast<proxy_verify_settings *>(settings));
        SSL_set_ex_data(server, PROXY_VERIFY_SSL_STATE_SLOT, &server_state);
        SSL_set_ex_data(client, PROXY_VERIFY_SSL_STATE_SLOT, &client_state);
    }
    bool client_done = false, server_done = false, failed = false;
    // (A long chain crosses the pair's buffer in many rounds.)
    for (int round = 0; round < 200 && !(client_done && server_done) && !failed; ++round) {
        if (!client_done) {
            int r = SSL_do_handshake(client);
            if (r == 1)
                client_done = true;
            else if (!wants_io(client, r))
                failed = true;
        }
        if (!server_done) {
            int r = SSL_do_handshake(server);
            if (r == 1)
                server_done = true;
            else if (!wants_io(server, r))
                failed = true;
        }
    }
    SSL_free(server);
    SSL_free(client);
    if (settings) {
        proxy_verify_release(&server_state);
        proxy_verify_release(&client_state);
    }
    ERR_clear_error();
    return client_done && server_done && !failed;
}

void BM_HandshakeOrdinaryCertificates(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state)
        if (!handshake(f.plain_server.ctx, f.plain_client.ctx, nullptr))
            state.SkipWithError("handshake failed");
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HandshakeProxyCredentials(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state)
        if (!handshake(f.proxy_server.ctx, f.proxy_client.ctx, &f.settings))
            state.SkipWithError("handshake failed");
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A client whose proxy file holds a chain of n proxies below its user, all of which it sends.
SSL_CTX *deep_client(Fixture &f, int n) {
    static std::map<int, SSL_CTX *> made;
    SSL_CTX *&ctx = made[n];
    if (ctx != nullptr) return ctx;
    std::vector<varn::testing::Credential> proxies;
    for (int i = 0; i < n; ++i)
        proxies.push_back(
            varn::testing::make_proxy(i == 0 ? f.client_user : proxies.back(),
                                      varn::testing::ProxySpec{.key_index = 2 + i % 2}));
    std::string text = varn::testing::pem_of(proxies.back().cert.get()) +
                       varn::testing::pem_of(proxies.back().key.get());
    for (int i = n - 2; i >= 0; --i) text += varn::testing::pem_of(proxies[i].cert.get());
    std::string path = f.dir.file("deep-" + std::to_string(n));
    varn::testing::write_file(path, text + varn::testing::pem_of(f.client_user.cert.get()), 0600);
    setenv("X509_USER_PROXY", path.c_str(), 1);
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    if (proxy_init_cred(pcd, proxy_password_callback_no_prompt, nullptr) != 0) std::abort();
    ctx = pcd->ssl_ctx;
    SSL_CTX_set1_chain(ctx, pcd->chain);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, proxy_verify_callback);
    Fixture::no_resumption(ctx);
    return ctx;  // lives with the process, as the fixture's
}

// Handshakes of a client that sends 1, 10 or 50 proxies: under the default limit (10) the server
// refuses the 50 before it builds the chain; with the limit raised to 60 it verifies them all,
// as it did before there was a limit.
void BM_HandshakeDeepProxyChain(benchmark::State &state) {
    Fixture &f = fixture();
    int n = static_cast<int>(state.range(0));
    SSL_CTX *client = deep_client(f, n);
    proxy_verify_settings settings = f.settings;
    if (state.range(1) != 0) settings.max_proxies = static_cast<int>(state.range(1));
    bool accepted = n <= settings.max_proxies;
    for (auto _ : state)
        if (handshake(f.proxy_server.ctx, client, &settings) != accepted)
            state.SkipWithError("unexpected verdict");
}

}  // namespace

BENCHMARK(BM_HandshakeOrdinaryCertificates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandshakeProxyCredentials)->Unit(benchmark::kMillisecond);
// limit 0: the default (10).
BENCHMARK(BM_HandshakeDeepProxyChain)
    ->ArgNames({"proxies", "limit"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({50, 0})
    ->Args({50, 60})
    ->Unit(benchmark::kMillisecond);
