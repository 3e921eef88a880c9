/* gss-server: accepts gss-client's contexts over TCP with its default GSS-API credential, prints
 * who the client is, unwraps its messages and answers each with a MIC. With -forward it uses the
 * credential a client delegated to authenticate, as that client, to another gss-server. Written
 * to RFC 2744 alone.
 *
 *   gss-server [-host H] [-port N] [-name NAME] [-once] [-forward HOST:PORT] */
#include <gssapi/gssapi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gss_example.h"

/* Accepts one TCP connection at a time and acts as the GSS-API acceptor on it. main makes one
   acceptor credential and lends it to serve for each connection. serve exchanges context tokens
   until the context is complete, prints the peer's name, then answers wrapped messages until the
   connection ends. If forwarding is asked for, forward runs between those two stages with the
   credential the handshake delivered. main closes the connection; serve releases what the
   handshake produced. */
static const char *const program = "gss-server";

static int usage(void) {
    fprintf(stderr,
            "usage: gss-server [-host H] [-port N] [-name NAME] [-once] [-forward HOST:PORT]\n"
            "  -host H             the address to listen on (default 127.0.0.1)\n"
            "  -port N             the port (default 0: one the system picks, printed)\n"
            "  -name NAME          the name to accept as: service@host, or a subject\n"
            "  -once               serve one client, then exit with its outcome\n"
            "  -forward HOST:PORT  pass each client's message on to another gss-server, as\n"
            "                      the client, with the credential it delegated\n");
    return 2;
}

/* Authenticates to the next server with the client's delegated credential and sends it a note. */
static int forward(const char *where, gss_cred_id_t delegated, const char *client) {
    char host[256], note[1024];
    const char *colon = strrchr(where, ':');
    OM_uint32 minor, ret_flags;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    int fd, result = -1;
    if (colon == NULL || (size_t)(colon - where) >= sizeof host) {
        fprintf(stderr, "%s: -forward wants HOST:PORT, not %s\n", program, where);
        return -1;
    }
    memcpy(host, where, (size_t)(colon - where));
    host[colon - where] = '\0';
    if ((fd = connect_to(host, colon + 1)) < 0) return -1;
    snprintf(note, sizeof note, "forwarded for %s", client);
    /* A failure of either call leaves result at -1 and still reaches the cleanup. The delegated
       credential is borrowed; serve releases it. */
    if (initiate(program, fd, delegated, GSS_C_NO_NAME, GSS_C_MUTUAL_FLAG, &ctx, &ret_flags) == 0 &&
        send_message(program, fd, ctx, note, 1, 0) == 0) {
        printf("forwarded to %s as %s\n", where, client);
        result = 0;
    }
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    finish_connection(fd);
    return result;
}

/* The acceptor's side of one connection: 0 when the client was served. */
static int serve(int fd, gss_cred_id_t cred, const char *forward_to) {
    /* ignored takes the minor status of cleanup calls, so releasing a token can't overwrite the
       minor that print_status reports afterwards. */
    OM_uint32 major, minor, ignored, flags = 0;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_name_t client = GSS_C_NO_NAME;
    gss_cred_id_t delegated = GSS_C_NO_CREDENTIAL;
    gss_buffer_desc in = GSS_C_EMPTY_BUFFER, out;
    char kind = 0, *client_text = NULL;
    int result = -1;

    for (;;) {
        int sent = 0;
        if (recv_frame(fd, &kind, &in) != 0) {
            fprintf(stderr, "%s: the client closed the connection\n", program);
            goto done;
        }
        /* An empty error frame means the client stopped without a token. One that carries a token
           goes on to gss_accept_sec_context, so that the mechanism can process it. */
        if (kind == FRAME_ERROR && in.length == 0) {
            fprintf(stderr, "%s: the client gave up\n", program);
            goto done;
        }
        out.length = 0;
        out.value = NULL;
        major = gss_accept_sec_context(&minor, &ctx, cred, &in, GSS_C_NO_CHANNEL_BINDINGS, &client,
                                       NULL, &out, &flags, NULL, &delegated);
        free(in.value);
        in.value = NULL;
        if (out.length > 0) {
            sent = send_frame(fd, GSS_ERROR(major) ? FRAME_ERROR : FRAME_CONTEXT, &out) == 0;
            gss_release_buffer(&ignored, &out);
        }
        if (GSS_ERROR(major)) {
            print_status(program, "gss_accept_sec_context", major, minor);
            /* With no token sent, an empty error frame tells the client, the same convention this
               loop reads above. */
            if (!sent) send_frame(fd, FRAME_ERROR, GSS_C_NO_BUFFER);
            goto done;
        }
        /* Without an error or completion, another token is needed from the client, and ctx carries
           the half-built context into the next call. */
        if (major == GSS_S_COMPLETE) break;
    }
    client_text = name_text(client);
    printf("client: %s\n", client_text);
    if (delegated != GSS_C_NO_CREDENTIAL) printf("the client delegated a credential\n");
    if (forward_to != NULL) {
        if (delegated == GSS_C_NO_CREDENTIAL) {
            fprintf(stderr, "%s: the client delegated no credential to forward with\n", program);
            goto done;
        }
        /* This comes before the client's first message is read, so a failure ends the connection
           with no message answered. */
        if (forward(forward_to, delegated, client_text) != 0) goto done;
    }

    /* Each message is answered with its MIC, until the client closes. */
    while (recv_frame(fd, &kind, &in) == 0) {
        int conf = 0;
        gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
        if (kind != FRAME_SEALED && kind != FRAME_SIGNED) {
            fprintf(stderr, "%s: the client sent no message\n", program);
            goto done;
        }
        major = gss_unwrap(&minor, ctx, &in, &message, &conf, NULL);
        free(in.value);
        in.value = NULL;
        if (GSS_ERROR(major)) {
            print_status(program, "gss_unwrap", major, minor);
            send_frame(fd, FRAME_ERROR, GSS_C_NO_BUFFER);
            goto done;
        }
        printf("received (%s): %.*s\n", conf ? "encrypted" : "integrity only", (int)message.length,
               (char *)message.value);
        /* The MIC covers the unwrapped text, which lets the client check it against what it sent.
           message must stay allocated until this call returns. */
        major = gss_get_mic(&minor, ctx, GSS_C_QOP_DEFAULT, &message, &out);
        gss_release_buffer(&ignored, &message);
        if (GSS_ERROR(major)) {
            print_status(program, "gss_get_mic", major, minor);
            goto done;
        }
        if (send_frame(fd, FRAME_MIC, &out) != 0) {
            gss_release_buffer(&ignored, &out);
            goto done;
        }
        gss_release_buffer(&ignored, &out);
    }
    result = 0;
done:
    /* A frame is still held here after an exit such as the one for an unexpected kind. The loops
       set in.value to NULL after freeing it, so it is not freed twice. */
    free(in.value);
    free(client_text);
    gss_release_name(&ignored, &client);
    gss_release_cred(&ignored, &delegated);
    gss_delete_sec_context(&ignored, &ctx, GSS_C_NO_BUFFER);
    return result;
}

int main(int argc, char **argv) {
    const char *host = "127.0.0.1", *port = "0", *name_arg = NULL, *forward_to = NULL;
    gss_name_t name = GSS_C_NO_NAME;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 major, minor;
    int once = 0, listener, bound = 0, i;

    for (i = 1; i < argc; ++i) {
        /* An option that lacks its value falls through to usage: for "gss-server -port", i is 1
           and argc is 2, so more is 0. */
        int more = i + 1 < argc;
        if (strcmp(argv[i], "-host") == 0 && more)
            host = argv[++i];
        else if (strcmp(argv[i], "-port") == 0 && more)
            port = argv[++i];
        else if (strcmp(argv[i], "-name") == 0 && more)
            name_arg = argv[++i];
        else if (strcmp(argv[i], "-forward") == 0 && more)
            forward_to = argv[++i];
        else if (strcmp(argv[i], "-once") == 0)
            once = 1;
        else
            return usage();
    }
    /* Line buffering lets a reader on a pipe see the port while the server is still waiting for a
       client. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* Writing to a connection the client has closed then fails with an error instead of ending the
       process. */
    signal(SIGPIPE, SIG_IGN);

    if (name_arg != NULL && import_name_text(program, name_arg, &name) != 0) return 1;
    /* Without -name, name is still GSS_C_NO_NAME, which asks for the default identity. Acquiring
       before listening means a bad credential stops the program before it announces a port. */
    major = gss_acquire_cred(&minor, name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &cred,
                             NULL, NULL);
    if (GSS_ERROR(major)) {
        print_status(program, "gss_acquire_cred", major, minor);
        gss_release_name(&minor, &name);
        return 1;
    }
    gss_release_name(&minor, &name);
    if ((listener = listen_on(host, port, &bound)) < 0) return 1;
    printf("listening on %s:%d\n", host, bound);
    for (;;) {
        int fd = accept(listener, NULL, NULL), result;
        if (fd < 0) continue;
        result = serve(fd, cred, forward_to);
        finish_connection(fd);
        /* The outcome of serve becomes the exit status here; without -once it is dropped and the
           loop takes the next client. */
        if (once) {
            gss_release_cred(&minor, &cred);
            close(listener);
            return result == 0 ? 0 : 1;
        }
    }
}
