/* What the TLS example server and client share: TCP sockets, and a handshake, reads and writes
 * that each end by a deadline, so that a peer that stops talking cannot hold a thread or a
 * descriptor for as long as it likes; and what the peer's verified chain says about it. */
#ifndef VARN_TLS_EXAMPLE_H
#define VARN_TLS_EXAMPLE_H

#include <stddef.h>

#include "sslutils.h"

/* Milliseconds on a clock that does not jump with the time of day. */
long long example_now_ms(void);

/* A listening TCP socket on address (numeric IPv4 or IPv6) and port (0: a free one, whose number
 * goes to *bound). -1 on failure, with errno set. */
int example_listen(const char *address, int port, int *bound);

/* A TCP connection to host:port, given up at the deadline. -1 on failure. The socket is
 * non-blocking, as the functions below need it. */
int example_connect(const char *host, const char *port, long long deadline);

/* Makes fd non-blocking. 0, or -1. */
int example_nonblocking(int fd);

/* The outcome of a handshake, a read or a write. */
enum example_io { EXAMPLE_DONE = 1, EXAMPLE_FAILED = 0, EXAMPLE_TIMED_OUT = -1 };

/* The handshake (SSL_accept when server, else SSL_connect) on a non-blocking socket, waiting for
 * the peer at most until the deadline. */
enum example_io example_handshake(SSL *ssl, int server, long long deadline);

/* Reads what is there, up to size bytes, into buf; *got is 0 when the peer closed. */
enum example_io example_read(SSL *ssl, char *buf, int size, int *got, long long deadline);

/* Writes all n bytes. */
enum example_io example_write(SSL *ssl, const char *buf, int n, long long deadline);

/* Ends the sending side of fd and reads what the peer still sends until it closes or the
 * deadline passes. Closing a socket with unread input resets the connection, and the peer may
 * then lose the answer it has not read yet (a client that sends its close alert early). */
void example_linger(int fd, long long deadline);

/* The kind of proxy the peer authenticated with, after a handshake that proxy_verify_callback
 * accepted with state: "rfc3820", "legacy", "legacy limited", or "none" (an ordinary
 * certificate). */
const char *example_peer_kind(SSL *ssl, const proxy_verify_state *state);

/* The identity the peer stands for: the subject of the first certificate of its verified chain
 * that is no proxy, in OpenSSL's one-line form, into buf. */
void example_peer_identity(SSL *ssl, const proxy_verify_state *state, char *buf, size_t size);

#endif
