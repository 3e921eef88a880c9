/*
 * Gives TLS code sockets and SSL calls that end by an absolute deadline on the monotonic clock.
 * The handshake, read and write functions share one pattern: try the OpenSSL call, let wanted turn
 * its error into a poll event, sleep in wait_for, try again. This works only on a non-blocking
 * descriptor, since a blocking one would wait inside OpenSSL, where the deadline is not looked at.
 * The two peer functions read the verified chain together with the proxy count in the verify
 * state, so they belong after a completed handshake.
 */
#include "tls_example.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

long long example_now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* Widened before multiplying, so a 32-bit time_t cannot overflow; 12 s and 345678901 ns give
       12345. */
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int example_nonblocking(int fd) {
    /* The flags already set are read first and kept, because F_SETFL replaces the whole set. */
    int flags = fcntl(fd, F_GETFL);
    return flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ? -1 : 0;
}

int example_listen(const char *address, int port, int *bound) {
    struct sockaddr_storage addr;
    socklen_t len;
    memset(&addr, 0, sizeof addr);
    /* Both pointers view the same storage, so whichever family parses fills addr in place. */
    struct sockaddr_in *v4 = (struct sockaddr_in *)&addr;
    struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)&addr;
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((unsigned short)port);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((unsigned short)port);
        len = sizeof *v6;
    } else {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* getsockname writes the real address back into addr, which is how port 0 turns into the
       number the kernel picked. */
    if (bind(fd, (struct sockaddr *)&addr, len) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, (struct sockaddr *)&addr, &len) != 0) {
        /* close may change errno, and the caller reports the reason from it. */
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    *bound = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return fd;
}

/* Waits until fd is ready for events or the deadline has passed. 1 ready, 0 too late. */
static int wait_for(int fd, short events, long long deadline) {
    for (;;) {
        long long left = deadline - example_now_ms();
        if (left <= 0) return 0;
        struct pollfd p = {fd, events, 0};
        /* One poll lasts at most 60 s, which keeps the value within an int; with 150000 ms left it
           takes slices of 60000, 60000 and 30000. An empty slice or a signal just recomputes what
           is left. */
        int n = poll(&p, 1, left > 60000 ? 60000 : (int)left);
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return 0;
    }
}

int example_connect(const char *host, const char *port, long long deadline) {
    struct addrinfo hints, *found = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
    int fd = -1;
    /* All addresses share the one deadline, so a slow first one leaves less time for the next. */
    for (struct addrinfo *a = found; a != NULL && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int error = 0;
        socklen_t len = sizeof error;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        /* POLLOUT also comes when the connection was refused; SO_ERROR tells the two apart. */
        if (errno == EINPROGRESS && wait_for(fd, POLLOUT, deadline) &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            break;
        close(fd);
        /* Back to -1, so that the loop tries the next address and the function returns failure
           after the last. */
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

/* What to wait for after a call that could not go on, or 0 when it failed. */
static short wanted(SSL *ssl, int result) {
    /* SSL_get_error depends on the call just made, so this must follow it directly, on the same
       thread. */
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return POLLIN;
        case SSL_ERROR_WANT_WRITE:
            return POLLOUT;
        default:
            return 0;
    }
}

enum example_io example_handshake(SSL *ssl, int server, long long deadline) {
    for (;;) {
        int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (r == 1) return EXAMPLE_DONE;
        /* Either direction can be wanted at any step, whichever side this is. */
        short events = wanted(ssl, r);
        if (events == 0) return EXAMPLE_FAILED;
        if (!wait_for(SSL_get_fd(ssl), events, deadline)) return EXAMPLE_TIMED_OUT;
    }
}

enum example_io example_read(SSL *ssl, char *buf, int size, int *got, long long deadline) {
    *got = 0;
    for (;;) {
        int r = SSL_read(ssl, buf, size);
        if (r > 0) {
            *got = r;
            return EXAMPLE_DONE;
        }
        /* The peer's close alert is a normal end, with *got left at 0; wanted would report it as a
           failure. */
        if (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN) return EXAMPLE_DONE;
        short events = wanted(ssl, r);
        if (events == 0) return EXAMPLE_FAILED;
        if (!wait_for(SSL_get_fd(ssl), events, deadline)) return EXAMPLE_TIMED_OUT;
    }
}

enum example_io example_write(SSL *ssl, const char *buf, int n, long long deadline) {
    while (n > 0) {
        /* After a wait the same buf and n are passed again, as OpenSSL expects of a repeated
           write; they move on only past bytes it accepted. */
        int r = SSL_write(ssl, buf, n);
        if (r > 0) {
            buf += r;
            n -= r;
            continue;
        }
        short events = wanted(ssl, r);
        if (events == 0) return EXAMPLE_FAILED;
        if (!wait_for(SSL_get_fd(ssl), events, deadline)) return EXAMPLE_TIMED_OUT;
    }
    return EXAMPLE_DONE;
}

void example_linger(int fd, long long deadline) {
    char discard[4096];
    shutdown(fd, SHUT_WR);
    while (wait_for(fd, POLLIN, deadline)) {
        ssize_t n = read(fd, discard, sizeof discard);
        /* EAGAIN means the readiness was false and the wait goes on; end of file or another error
           ends it. */
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
}

const char *example_peer_kind(SSL *ssl, const proxy_verify_state *state) {
    X509 *peer = SSL_get0_peer_certificate(ssl);
    /* OpenSSL sets this flag for the RFC 3820 proxy extension. Legacy proxies lack it, so they are
       known only from the count in state. */
    if (peer != NULL && (X509_get_extension_flags(peer) & EXFLAG_PROXY) != 0) return "rfc3820";
    if (state->proxy_count > 0) return state->limited_proxy ? "legacy limited" : "legacy";
    return "none";
}

/* With two proxies, entries 0 and 1 are skipped and entry 2 is named. buf becomes empty when there
   is no chain or it holds nothing beyond the proxies; size must be at least 1. */
void example_peer_identity(SSL *ssl, const proxy_verify_state *state, char *buf, size_t size) {
    /* The verified chain starts with the peer's own certificate; the proxies come first. */
    STACK_OF(X509) *chain = SSL_get0_verified_chain(ssl);
    X509 *who = NULL;
    if (chain != NULL && state->proxy_count < sk_X509_num(chain))
        who = sk_X509_value(chain, state->proxy_count);
    buf[0] = '\0';
    if (who != NULL) X509_NAME_oneline(X509_get_subject_name(who), buf, (int)size);
}
