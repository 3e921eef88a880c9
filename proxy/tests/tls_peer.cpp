// A TLS peer for the handshake tests: sets up its credential with proxy_init_cred from the
// environment (X509_USER_PROXY, X509_CERT_DIR) and verifies its peer's proxy chain.
//   tls_peer server           listens on 127.0.0.1, prints "port N", then one line per client
//   tls_peer client PORT      connects once and prints one line
//   tls_peer client PORT any  as client, but takes any server (a hostile client need not check)
//                             and sends every further certificate of its proxy file
//   tls_peer server chain     as server, but takes any client at the TLS level and then checks
//                             the client's certificates with proxy_verify_cert_chain
// A line is "ok <peer subject> proxies=N certs=N" or "fail" followed by the error records,
// one "lib|func|reason|data" line each (data with line feeds shown as \n).
// VARN_TLS_VERSION=1.2 or 1.3 allows only that protocol version.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sslutils.h"

namespace {

std::string escaped(const char *s) {
    std::string out;
    for (; s && *s; ++s) out += *s == '\n' ? std::string("\\n") : std::string(1, *s);
    return out;
}

void print_records() {
    const char *file, *func, *data;
    int line, flags;
    while (unsigned long e = ERR_get_error_all(&file, &line, &func, &data, &flags))
        std::printf("%d|%s|%d|%s\n", ERR_GET_LIB(e), func ? func : "", ERR_GET_REASON(e),
                    flags & ERR_TXT_STRING ? escaped(data).c_str() : "");
    std::printf("end\n");
    std::fflush(stdout);
}

int accept_any(int, X509_STORE_CTX *) {
    return 1;
}

void print_ok(SSL *ssl, const proxy_verify_state &state) {
    X509 *peer = SSL_get1_peer_certificate(ssl);
    char *subject = peer ? X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0) : nullptr;
    std::printf("ok %s proxies=%d certs=%d\n", subject ? subject : "-", state.proxy_count,
                state.cert_count);
    std::fflush(stdout);
    OPENSSL_free(subject);
    X509_free(peer);
}

void print_fail() {
    std::printf("fail\n");
    print_records();
}

// The peer's certificate and the further certificates it sent, through the chain check.
void check_chain(SSL *ssl, proxy_verify_settings *settings) {
    proxy_verify_state state;
    proxy_verify_init(&state, settings);
    X509 *peer = SSL_get1_peer_certificate(ssl);
    if (proxy_verify_cert_chain(peer, SSL_get_peer_cert_chain(ssl), &state) == 1)
        print_ok(ssl, state);
    else
        print_fail();
    X509_free(peer);
    proxy_verify_release(&state);
}

void run(SSL_CTX *ctx, int fd, bool server, bool chain_check) {
    proxy_verify_settings settings;
    proxy_verify_ctx_init(&settings);
    settings.cert_dir = std::getenv("X509_CERT_DIR");
    proxy_verify_state state;
    proxy_verify_init(&state, &settings);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_ex_data(ssl, PROXY_VERIFY_SSL_STATE_SLOT, &state);
    int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r == 1 && chain_check) {
        check_chain(ssl, &settings);
        SSL_shutdown(ssl);
    } else if (r == 1) {
        print_ok(ssl, state);
        // One application record each way shows the session carries data.
        char buf[16] = {0};
        if (server) {
            if (SSL_read(ssl, buf, 5) == 5) SSL_write(ssl, buf, 5);
        } else {
            SSL_write(ssl, "hello", 5);
            SSL_read(ssl, buf, 5);
        }
        SSL_shutdown(ssl);
    } else {
        print_fail();
    }
    SSL_free(ssl);
    proxy_verify_release(&state);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    bool server = std::strcmp(argv[1], "server") == 0;
    bool chain_check = server && argc > 2 && std::strcmp(argv[2], "chain") == 0;
    bool any_server = !server && argc > 3 && std::strcmp(argv[3], "any") == 0;
    ERR_load_prxyerr_strings(0);
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    if (proxy_init_cred(pcd, proxy_password_callback_no_prompt, nullptr) != 0) {
        std::printf("init failed\n");
        print_records();
        return 1;
    }
    SSL_CTX *ctx = pcd->ssl_ctx;
    if (const char *version = std::getenv("VARN_TLS_VERSION")) {
        int v = std::strcmp(version, "1.2") == 0   ? TLS1_2_VERSION
                : std::strcmp(version, "1.3") == 0 ? TLS1_3_VERSION
                                                   : 0;
        if (v == 0 || !SSL_CTX_set_min_proto_version(ctx, v) ||
            !SSL_CTX_set_max_proto_version(ctx, v))
            return 2;
    }
    // A hostile client sends what it likes: the whole chain of its file, its own CA included.
    if (any_server && pcd->chain != nullptr && !SSL_CTX_set1_chain(ctx, pcd->chain)) return 1;
    int mode = SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    SSL_CTX_set_verify(ctx, mode, chain_check || any_server ? accept_any : proxy_verify_callback);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server) {
        // A refused client may be gone before the alert that refuses it is written.
        signal(SIGPIPE, SIG_IGN);
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(ls, 8) != 0)
            return 3;
        socklen_t len = sizeof addr;
        getsockname(ls, reinterpret_cast<sockaddr *>(&addr), &len);
        std::printf("port %d\n", ntohs(addr.sin_port));
        std::fflush(stdout);
        for (;;) {
            int c = accept(ls, nullptr, nullptr);
            if (c < 0) break;
            run(ctx, c, true, chain_check);
            close(c);
        }
    } else {
        if (argc < 3) return 2;
        addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 4;
        run(ctx, s, false, false);
        close(s);
    }
    proxy_cred_desc_free(pcd);
    return 0;
}
