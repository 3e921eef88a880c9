/* What the example client and server share: the connection, the framing of tokens on it, and
 * the printing of GSS-API statuses. Written to RFC 2744 alone: any mechanism library behind
 * <gssapi/gssapi.h> will do.
 *
 * On the connection every token travels as one frame: a kind byte, the length (4 bytes,
 * big-endian) and the token. */
#ifndef GSS_EXAMPLE_H
#define GSS_EXAMPLE_H

#include <gssapi/gssapi.h>
#include <stdio.h>

#define FRAME_CONTEXT 'C' /* a context token */
#define FRAME_SEALED 'M'  /* a message wrapped with confidentiality */
#define FRAME_SIGNED 'I'  /* a message wrapped for integrity only */
#define FRAME_MIC 'S'     /* the MIC of the last message received */
#define FRAME_ERROR 'E'   /* the sender gives up (with its last token, if any) */

/* The largest frame either side takes. */
#define FRAME_LIMIT (1024 * 1024)

/* A TCP connection to host:port, or -1 with a message on stderr. */
int connect_to(const char *host, const char *port);
/* A listening socket on host:port (port "0": one the system picks); its port in *bound. */
int listen_on(const char *host, const char *port, int *bound);

/* Ends the connection without losing what the peer has still to read: no more is sent, and
 * what the peer sends is read and dropped until it closes too (or a few seconds pass). A close
 * with unread input would reset the connection and take the last frames with it. */
void finish_connection(int fd);

/* 0 when the whole frame was sent or received; -1 on a closed or broken connection. A received
 * token is malloc'd (free it with free()). */
int send_frame(int fd, char kind, const gss_buffer_desc *token);
int recv_frame(int fd, char *kind, gss_buffer_desc *token);

/* The initiator's side of establishing a context over fd with the credential (GSS_C_NO_CREDENTIAL:
 * the default one) and target name (may be GSS_C_NO_NAME). 0 with *ctx established and its flags
 * in *ret_flags, or -1 after printing why. */
int initiate(const char *program, int fd, gss_cred_id_t cred, gss_name_t target, OM_uint32 flags,
             gss_ctx_id_t *ctx, OM_uint32 *ret_flags);
/* Sends message wrapped (with confidentiality or for integrity only) and checks the MIC the peer
 * answers with. With tamper, one byte of the wrapped message is changed on the way. 0, or -1 after
 * printing why. */
int send_message(const char *program, int fd, gss_ctx_id_t ctx, const char *message, int conf,
                 int tamper);

/* A name typed by the user: a host-based service (service@host), or, beginning with '/', a name in
 * the mechanism's own syntax. 0, or -1 after printing why. */
int import_name_text(const char *program, const char *text, gss_name_t *name);

/* Prints "<program>: <call>: <texts of the major status> (<its name>)" and then each text of
 * the minor status on a line of its own. */
void print_status(const char *program, const char *call, OM_uint32 major, OM_uint32 minor);
/* The name as gss_display_name gives it, malloc'd; "(unknown)" on failure. */
char *name_text(gss_name_t name);

#endif
