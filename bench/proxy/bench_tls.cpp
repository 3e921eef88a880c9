// Full TLS handshakes (no resumption) in one process over a BIO pair: both sides with proxy
// credentials set up by proxy_init_cred and verified by proxy_verify_callback (CRL and signing
// policy included), beside the same handshake with the users' ordinary certificates and
// OpenSSL's own verification against the same CA folder.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "pki/pki.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

struct Side {
    SSL_CTX *ctx = nullptr;
    proxy_cred_desc *pcd = nullptr;
};

struct Fixture {
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Bench CA");
    Credential server_user = make_user(ca, "/C=XX/O=Example Org/CN=host server");
    Credential client_user = make_user(ca, "/C=XX/O=Example Org/CN=Bench User", CertSpec{.key_index = 1});
    CaFolder folder;
    TempDir dir;
    Side proxy_server, proxy_client, plain_server, plain_client;
    proxy_verify_settings settings;

    Fixture() {
        ERR_load_prxyerr_strings(0);
        folder.add_ca(ca.cert.get());
        folder.add_crl(make_crl(ca).get());
        folder.write_policy(policy_entry(ca.subject(), {"/C=XX/O=Example Org/*"}));
        proxy_verify_ctx_init(&settings);
        settings.cert_dir = const_cast<char *>(folder.path().c_str());
        setenv("X509_CERT_DIR", folder.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        proxy_server = proxy_side(server_user, "server-proxy", true);
        proxy_client = proxy_side(client_user, "client-proxy", false);
        plain_server = plain_side(server_user, true);
        plain_client = plain_side(client_user, false);
    }

    Side proxy_side(const Credential &user, const std::string &name, bool server) {
        proxy_cred_desc *maker = proxy_cred_desc_new();
        maker->user_cert = X509_dup(user.cert.get());
        EVP_PKEY_up_ref(user.key.get());
        maker->user_key = user.key.get();
        std::string path = dir.file(name);
        proxy_create_local(maker, path.c_str(), 12, 2048, 0, nullptr);
        proxy_cred_desc_free(maker);
        setenv("X509_USER_PROXY", path.c_str(), 1);
        Side s;
        s.pcd = proxy_cred_desc_new();
        if (proxy_init_cred(s.pcd, proxy_password_callback_no_prompt, nullptr) != 0) std::abort();
        s.ctx = s.pcd->ssl_ctx;
        SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           proxy_verify_callback);
        SSL_CTX_set_session_cache_mode(s.ctx, SSL_SESS_CACHE_OFF);
        return s;
    }

    Side plain_side(const Credential &user, bool server) {
        Side s;
        s.ctx = SSL_CTX_new(TLS_method());
        SSL_CTX_use_certificate(s.ctx, user.cert.get());
        SSL_CTX_use_PrivateKey(s.ctx, user.key.get());
        SSL_CTX_load_verify_locations(s.ctx, nullptr, folder.path().c_str());
        SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
        SSL_CTX_set_session_cache_mode(s.ctx, SSL_SESS_CACHE_OFF);
        return s;
    }
};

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
            if (r == 1) client_done = true;
            else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) failed = true;
        }
        if (!server_done) {
            int r = SSL_do_handshake(server);
            if (r == 1) server_done = true;
            else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) failed = true;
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
        if (!handshake(f.plain_server.ctx, f.plain_client.ctx, nullptr)) state.SkipWithError("handshake failed");
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HandshakeProxyCredentials(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state)
        if (!handshake(f.proxy_server.ctx, f.proxy_client.ctx, &f.settings)) state.SkipWithError("handshake failed");
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_HandshakeOrdinaryCertificates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandshakeProxyCredentials)->Unit(benchmark::kMillisecond);
