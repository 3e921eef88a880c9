/* tls-server: a TLS server whose clients authenticate with a proxy of either kind, built the way
 * the kit's README describes. For every client it prints who the proxy stands for and which
 * kind of proxy it is, and answers a plain HTTP request with the same, so that curl and
 * browsers-with-a-certificate can try it.
 *
 *   tls-server [-bind ADDRESS] [-port N] [-cert FILE -key FILE] [-timeout SECONDS]
 *              [-clients N]
 *
 * The server's own certificate and key are -cert and -key (an unencrypted key: a server asks no
 * one for a pass phrase); without them it serves with the proxy proxy_init_cred finds
 * (X509_USER_PROXY, the settings, /tmp/x509up_u<uid>). Clients are verified against the
 * trusted-certificate folder (X509_CERT_DIR, the settings, ~/.tolvex/certificates) with its
 * revocation lists and signing policies. */
#include <errno.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "tls_example.h"

static const char usage[] =
    "usage: tls-server [-bind ADDRESS] [-port N] [-cert FILE -key FILE] [-timeout SECONDS]\n"
    "                  [-clients N]\n"
    "  -bind      the address to listen on (default 127.0.0.1)\n"
    "  -port      the port (default 0: a free one, printed at start)\n"
    "  -cert      the server's certificate; -key its unencrypted key (default: your proxy)\n"
    "  -timeout   seconds a client has for its handshake, and again for its request (default 10)\n"
    "  -clients   clients served at once; more wait in the listen queue (default 64)\n";

struct server {
    SSL_CTX *ctx;
    proxy_verify_settings settings;
    int timeout_ms;
    int max_clients;
    int clients;
    pthread_mutex_t lock; /* clients, and the lines on standard output */
    pthread_cond_t slot_free;
};

struct connection {
    struct server *server;
    int fd;
    char peer[80];
};

/* One line on standard output; lines of different clients never mix. */
static void say(struct server *s, const char *format, ...) {
    va_list args;
    va_start(args, format);
    pthread_mutex_lock(&s->lock);
    vprintf(format, args);
    fflush(stdout);
    pthread_mutex_unlock(&s->lock);
    va_end(args);
}

/* The records of this thread's error queue on one line, each "function: reason detail". */
static void take_errors(char *buf, size_t size) {
    const char *func, *data;
    int flags;
    unsigned long e;
    size_t used = 0;
    buf[0] = '\0';
    while ((e = ERR_get_error_all(NULL, NULL, &func, &data, &flags)) != 0) {
        const char *reason = ERR_reason_error_string(e);
        int n = snprintf(buf + used, size - used, "%s%s%s%s%s", used > 0 ? "; " : "",
                         func != NULL && *func ? func : "", func != NULL && *func ? ": " : "",
                         reason != NULL ? reason : "error",
                         (flags & ERR_TXT_STRING) && data != NULL && *data ? " " : "");
        if (n < 0 || (size_t)n >= size - used) break;
        used += (size_t)n;
        /* The kit's details start each on a line of their own; here they share one. */
        for (; (flags & ERR_TXT_STRING) && data != NULL && *data && used + 1 < size; ++data)
            if (*data != '\n' && !(*data == ' ' && (used == 0 || buf[used - 1] == ' ')))
                buf[used++] = *data;
        buf[used] = '\0';
    }
}

/* The request ends at its first empty line; its content is not needed here. */
static int request_complete(const char *buf) {
    return strstr(buf, "\r\n\r\n") != NULL || strstr(buf, "\n\n") != NULL;
}

static void serve(struct connection *c) {
    struct server *s = c->server;
    char errors[1024], identity[512], request[8192];
    proxy_verify_state state;
    proxy_verify_init(&state, &s->settings);
    SSL *ssl = SSL_new(s->ctx);
    /* proxy_verify_callback finds the state of this connection in the SSL object. */
    if (ssl == NULL || !SSL_set_fd(ssl, c->fd) ||
        !SSL_set_ex_data(ssl, PROXY_VERIFY_SSL_STATE_SLOT, &state)) {
        take_errors(errors, sizeof errors);
        say(s, "failed %s: %s\n", c->peer, errors);
        goto done;
    }
    /* A deadline, not a timeout per read: a client that sends a byte now and then gets no
     * longer than one that sends nothing. */
    enum example_io r = example_handshake(ssl, 1, example_now_ms() + s->timeout_ms);
    if (r == EXAMPLE_TIMED_OUT) {
        say(s, "dropped %s: no handshake within %d s\n", c->peer, s->timeout_ms / 1000);
        goto done;
    }
    if (r == EXAMPLE_FAILED) {
        take_errors(errors, sizeof errors);
        say(s, "refused %s: %s\n", c->peer, errors[0] ? errors : "the connection ended");
        goto done;
    }
    example_peer_identity(ssl, &state, identity, sizeof identity);
    const char *kind = example_peer_kind(ssl, &state);
    say(s, "accepted %s identity=\"%s\" kind=%s proxies=%d\n", c->peer, identity, kind,
        state.proxy_count);

    long long deadline = example_now_ms() + s->timeout_ms;
    int used = 0, got = 0;
    request[0] = '\0';
    while (used < (int)sizeof request - 1 && !request_complete(request)) {
        r = example_read(ssl, request + used, (int)sizeof request - 1 - used, &got, deadline);
        if (r != EXAMPLE_DONE || got == 0) break;
        used += got;
        request[used] = '\0';
    }
    if (r == EXAMPLE_TIMED_OUT) {
        say(s, "dropped %s: no request within %d s\n", c->peer, s->timeout_ms / 1000);
        goto done;
    }
    char body[1024], answer[1536];
    int body_len = snprintf(body, sizeof body, "identity: %s\nkind: %s\nproxies: %d\n", identity,
                            kind, state.proxy_count);
    int n = snprintf(answer, sizeof answer,
                     "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                     "Connection: close\r\n\r\n%s",
                     body_len, body);
    if (example_write(ssl, answer, n, example_now_ms() + s->timeout_ms) == EXAMPLE_DONE) {
        SSL_shutdown(ssl); /* once: the client need not answer it */
        example_linger(c->fd, example_now_ms() + 1000);
    }

done:
    SSL_free(ssl);
    proxy_verify_release(&state);
    ERR_clear_error();
    close(c->fd);
}

static void *connection_thread(void *arg) {
    struct connection *c = arg;
    struct server *s = c->server;
    serve(c);
    free(c);
    pthread_mutex_lock(&s->lock);
    --s->clients;
    pthread_cond_signal(&s->slot_free);
    pthread_mutex_unlock(&s->lock);
    ERR_clear_error();
    return NULL;
}

static int number(const char *text, int low, int high, int *out) {
    char *end = NULL;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return 0;
    *out = (int)v;
    return 1;
}

int main(int argc, char **argv) {
    const char *bind_to = "127.0.0.1", *cert = NULL, *key = NULL;
    int port = 0, timeout = 10, max_clients = 64;
    for (int i = 1; i < argc; i += 2) {
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        int ok = value != NULL;
        if (ok && strcmp(argv[i], "-bind") == 0)
            bind_to = value;
        else if (ok && strcmp(argv[i], "-port") == 0)
            ok = number(value, 0, 65535, &port);
        else if (ok && strcmp(argv[i], "-cert") == 0)
            cert = value;
        else if (ok && strcmp(argv[i], "-key") == 0)
            key = value;
        else if (ok && strcmp(argv[i], "-timeout") == 0)
            ok = number(value, 1, 3600, &timeout);
        else if (ok && strcmp(argv[i], "-clients") == 0)
            ok = number(value, 1, 10000, &max_clients);
        else
            ok = 0;
        if (!ok) {
            fputs(usage, stderr);
            return 2;
        }
    }
    if ((cert == NULL) != (key == NULL)) {
        fputs("tls-server: -cert and -key go together\n", stderr);
        fputs(usage, stderr);
        return 2;
    }

    /* A client that sends its hello and goes makes the handshake write to a closed socket; by
     * default that signal ends the whole process. Ignored, the write fails with EPIPE and only
     * that connection ends. */
    signal(SIGPIPE, SIG_IGN);

    ERR_load_prxyerr_strings(0);
    OPENSSL_init_ssl(0, NULL);
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    if (pcd == NULL) return 1;
    /* A server's credential is loaded first; proxy_init_cred then only adds what is missing:
     * the trusted folder, the SSL context and its trust store. */
    if (cert != NULL &&
        (proxy_load_user_cert(pcd, cert, NULL, NULL) != 0 ||
         proxy_load_user_key(pcd, key, proxy_password_callback_no_prompt, NULL) != 0)) {
        fputs("tls-server: cannot load the server's certificate and key\n", stderr);
        ERR_print_errors_fp(stderr);
        proxy_cred_desc_free(pcd);
        return 1;
    }
    int rc = proxy_init_cred(pcd, proxy_password_callback_no_prompt, NULL);
    if (rc != 0) {
        fprintf(stderr, "tls-server: %s\n",
                rc == 120 ? "the server's certificate has expired" : "cannot set up TLS");
        ERR_print_errors_fp(stderr);
        proxy_cred_desc_free(pcd);
        return 1;
    }

    struct server s;
    memset(&s, 0, sizeof s);
    s.ctx = pcd->ssl_ctx;
    s.timeout_ms = timeout * 1000;
    s.max_clients = max_clients;
    pthread_mutex_init(&s.lock, NULL);
    pthread_cond_init(&s.slot_free, NULL);
    proxy_verify_ctx_init(&s.settings);
    s.settings.cert_dir = pcd->cert_dir;
    /* Every client must show a certificate, and proxy_verify_callback judges its chain. */
    SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       proxy_verify_callback);

    int bound = 0;
    int listener = example_listen(bind_to, port, &bound);
    if (listener < 0) {
        fprintf(stderr, "tls-server: cannot listen on %s port %d: %s\n", bind_to, port,
                strerror(errno));
        proxy_cred_desc_free(pcd);
        return 1;
    }
    say(&s, "listening on %s port %d\n", bind_to, bound);

    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    for (;;) {
        /* At the limit, the next clients wait in the listen queue, not in a thread. */
        pthread_mutex_lock(&s.lock);
        while (s.clients >= s.max_clients) pthread_cond_wait(&s.slot_free, &s.lock);
        pthread_mutex_unlock(&s.lock);

        struct sockaddr_storage from;
        socklen_t len = sizeof from;
        int fd = accept4(listener, (struct sockaddr *)&from, &len, SOCK_CLOEXEC);
        if (fd < 0) {
            /* Out of descriptors: wait for connections to end rather than spin. */
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                nanosleep(&(struct timespec){0, 100 * 1000 * 1000}, NULL);
            continue;
        }
        struct connection *c = calloc(1, sizeof *c);
        if (c == NULL || example_nonblocking(fd) != 0) {
            free(c);
            close(fd);
            continue;
        }
        c->server = &s;
        c->fd = fd;
        char host[64] = "?", service[16] = "?";
        getnameinfo((struct sockaddr *)&from, len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV);
        snprintf(c->peer, sizeof c->peer, "%s port %s", host, service);

        pthread_mutex_lock(&s.lock);
        ++s.clients;
        pthread_mutex_unlock(&s.lock);
        pthread_t thread;
        if (pthread_create(&thread, &detached, connection_thread, c) != 0) {
            close(fd);
            free(c);
            pthread_mutex_lock(&s.lock);
            --s.clients;
            pthread_mutex_unlock(&s.lock);
        }
    }
}
