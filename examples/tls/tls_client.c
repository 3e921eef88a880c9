/* tls-client: connects to a TLS server with the user's proxy, verifies the server against the
 * trusted-certificate folder (its name or address must be the one the server's certificate
 * names), sends one HTTP request and prints the answer's body.
 *
 *   tls-client [-timeout SECONDS] [-path PATH] HOST PORT
 *
 * The proxy is the one proxy_init_cred finds (X509_USER_PROXY, the settings, /tmp/x509up_u<uid>);
 * make one with quillon first. Exit status 0 when the server answered 200, 1 otherwise, 2 for a
 * bad command line. */
#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tls_example.h"

static const char usage[] =
    "usage: tls-client [-timeout SECONDS] [-path PATH] HOST PORT\n"
    "  -timeout  seconds for the connection, the handshake and the answer each (default 10)\n"
    "  -path     the path asked for (default /)\n";

static int fail(const char *what) {
    fprintf(stderr, "tls-client: %s\n", what);
    ERR_print_errors_fp(stderr);
    return 1;
}

/* The handshake, the request and the answer on one connection. */
static int talk(SSL *ssl, int fd, proxy_verify_state *state, const char *host, const char *path,
                int timeout) {
    if (ssl == NULL || !SSL_set_fd(ssl, fd) ||
        !SSL_set_ex_data(ssl, PROXY_VERIFY_SSL_STATE_SLOT, state))
        return fail("cannot make the connection");
    /* The server's certificate must name the host asked for: an address or a DNS name. */
    unsigned char address[16];
    int is_address =
        inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
    if (is_address ? !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host)
                   : !SSL_set1_host(ssl, host) || !SSL_set_tlsext_host_name(ssl, host))
        return fail("cannot ask for the server's name");

    long long step = timeout * 1000LL;
    enum example_io r = example_handshake(ssl, 0, example_now_ms() + step);
    if (r == EXAMPLE_TIMED_OUT) {
        fprintf(stderr, "tls-client: no handshake with %s within %d s\n", host, timeout);
        return 1;
    }
    if (r != EXAMPLE_DONE) return fail("the handshake failed");

    char request[4096];
    int n = snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", path, host);
    if (n < 0 || n >= (int)sizeof request) return fail("the path is too long");
    if (example_write(ssl, request, n, example_now_ms() + step) != EXAMPLE_DONE)
        return fail("cannot send the request");

    static char answer[65536];
    int used = 0, got = 0;
    long long deadline = example_now_ms() + step;
    while (used < (int)sizeof answer - 1) {
        r = example_read(ssl, answer + used, (int)sizeof answer - 1 - used, &got, deadline);
        if (r != EXAMPLE_DONE || got == 0) break;
        used += got;
    }
    answer[used] = '\0';
    if (r == EXAMPLE_TIMED_OUT) {
        fprintf(stderr, "tls-client: no answer within %d s\n", timeout);
        return 1;
    }
    if (r == EXAMPLE_FAILED) return fail("the answer was cut short");
    const char *body = strstr(answer, "\r\n\r\n");
    fputs(body != NULL ? body + 4 : answer, stdout);
    SSL_shutdown(ssl);
    if (strncmp(answer, "HTTP/1.0 200 ", 13) == 0 || strncmp(answer, "HTTP/1.1 200 ", 13) == 0)
        return 0;
    fprintf(stderr, "tls-client: the server answered %.*s\n", (int)strcspn(answer, "\r\n"), answer);
    return 1;
}

/* Everything after the command line; what it makes is freed on every way out. */
static int run(proxy_cred_desc *pcd, const char *host, const char *port, const char *path,
               int timeout) {
    int rc = proxy_init_cred(pcd, proxy_password_callback_no_prompt, NULL);
    if (rc == 120) return fail("your proxy has expired; make a new one with quillon");
    if (rc != 0) return fail("cannot set up TLS with your proxy");
    SSL_CTX *ctx = pcd->ssl_ctx;
    /* The server is verified as a client's peer is: trusted folder, lists, signing policies. */
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, proxy_verify_callback);
    /* The answer ends when the server closes the connection, with or without its close alert. */
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    proxy_verify_settings settings;
    proxy_verify_ctx_init(&settings);
    settings.cert_dir = pcd->cert_dir;
    proxy_verify_state state;
    proxy_verify_init(&state, &settings);

    long long step = timeout * 1000LL;
    int fd = example_connect(host, port, example_now_ms() + step);
    if (fd < 0) {
        fprintf(stderr, "tls-client: cannot connect to %s port %s: %s\n", host, port,
                strerror(errno));
        return 1;
    }
    SSL *ssl = SSL_new(ctx);
    int status = talk(ssl, fd, &state, host, path, timeout);
    SSL_free(ssl);
    close(fd);
    proxy_verify_release(&state);
    return status;
}

int main(int argc, char **argv) {
    const char *path = "/", *host = NULL, *port = NULL;
    int timeout = 10;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-timeout") == 0 && i + 1 < argc) {
            char *end = NULL;
            long v = strtol(argv[++i], &end, 10);
            if (*end != '\0' || v < 1 || v > 3600) {
                fputs(usage, stderr);
                return 2;
            }
            timeout = (int)v;
        } else if (strcmp(argv[i], "-path") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (host == NULL && argv[i][0] != '-') {
            host = argv[i];
        } else if (port == NULL && argv[i][0] != '-') {
            port = argv[i];
        } else {
            fputs(usage, stderr);
            return 2;
        }
    }
    if (host == NULL || port == NULL || strpbrk(path, "\r\n") != NULL) {
        fputs(usage, stderr);
        return 2;
    }

    ERR_load_prxyerr_strings(0);
    OPENSSL_init_ssl(0, NULL);
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    if (pcd == NULL) return 1;
    int status = run(pcd, host, port, path, timeout);
    proxy_cred_desc_free(pcd);
    return status;
}
