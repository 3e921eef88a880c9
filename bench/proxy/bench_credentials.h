#pragma once
// The TLS benchmarks' credentials: a CA folder (certificate, revocation list, signing policy),
// a server and a client user, and for each an SSL context with a proxy made from it
// (proxy_init_cred, verified by proxy_verify_callback) and one with the plain certificate and
// OpenSSL's own verification against the same folder, revocation lists included. A proxy side
// sends proxy and user certificate, as proxy_init_cred sets it up (no CA); a plain side sends
// what OpenSSL sends by default, user certificate and CA.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pki/pki.h"
#include "sslutils.h"

namespace varn::bench {

using namespace varn::testing;

struct Side {
    SSL_CTX *ctx = nullptr;
    proxy_cred_desc *pcd = nullptr;
};

// Serials far from those the PKI builder gives its certificates.
inline std::vector<std::string> other_serials(int count) {
    std::vector<std::string> hex;
    char buf[24];
    for (int i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, "%X", 0x1000000 + 3 * i);
        hex.emplace_back(buf);
    }
    return hex;
}

struct TlsCredentials {
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Bench CA");
    Credential server_user = make_user(ca, "/C=XX/O=Example Org/CN=host server");
    Credential client_user =
        make_user(ca, "/C=XX/O=Example Org/CN=Bench User", CertSpec{.key_index = 1});
    CaFolder folder;
    TempDir dir;
    Side proxy_server, proxy_client, plain_server, plain_client;
    proxy_verify_settings settings;

    // revoked: how many other serials the CA's list holds.
    explicit TlsCredentials(int revoked = 0) {
        ERR_load_prxyerr_strings(0);
        folder.add_ca(ca.cert.get());
        folder.add_crl(make_crl(ca, CrlSpec{.revoked_serials_hex = other_serials(revoked)}).get());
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
        no_resumption(s.ctx);
        return s;
    }

    Side plain_side(const Credential &user, bool server) {
        Side s;
        s.ctx = SSL_CTX_new(TLS_method());
        SSL_CTX_use_certificate(s.ctx, user.cert.get());
        SSL_CTX_use_PrivateKey(s.ctx, user.key.get());
        SSL_CTX_load_verify_locations(s.ctx, nullptr, folder.path().c_str());
        // Revocation is checked on the whole chain, as the proxy side does.
        X509_STORE_set_flags(SSL_CTX_get_cert_store(s.ctx),
                             X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           nullptr);
        no_resumption(s.ctx);
        return s;
    }

    static void no_resumption(SSL_CTX *ctx) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(ctx, 0);
    }
};

}  // namespace varn::bench
