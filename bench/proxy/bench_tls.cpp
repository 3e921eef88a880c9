// Full TLS handshakes (no resumption) in one process over a BIO pair: both sides with proxy
// credentials set up by proxy_init_cred and verified by proxy_verify_callback (CRL and signing
// policy included), beside the same handshake with the users' ordinary certificates and
// OpenSSL's own verification against the same CA folder.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "bench_credentials.h"

namespace {

using Fixture = varn::bench::TlsCredentials;

Fixture &fixture() {
    static Fixture f;
    return f;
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
    for (int round = 0; round < 20 && !(client_done && server_done) && !failed; ++round) {
        if (!client_done) {
            int r = SSL_do_handshake(client);
            if (r == 1)
                client_done = true;
            else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ)
                failed = true;
        }
        if (!server_done) {
            int r = SSL_do_handshake(server);
            if (r == 1)
                server_done = true;
            else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ)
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

}  // namespace

BENCHMARK(BM_HandshakeOrdinaryCertificates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandshakeProxyCredentials)->Unit(benchmark::kMillisecond);
