/*
 * Carries GSS-API tokens over a TCP socket and reports what the mechanism says. initiate
 * alternates gss_init_sec_context with send_frame and recv_frame until the context stands;
 * send_message then wraps a text, sends it and has check_answer verify the returned MIC. The two
 * frame functions rest on write_all and read_all, which hide short transfers. Received tokens come
 * from malloc and are released with free, while tokens made by the GSS library go back through
 * gss_release_buffer; the two must not be mixed.
 */
#include "gss_example.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int connect_to(const char *host, const char *port) {
    struct addrinfo hints, *found = NULL, *a;
    int fd = -1, rc;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if ((rc = getaddrinfo(host, port, &hints, &found)) != 0) {
        fprintf(stderr, "%s:%s: %s\n", host, port, gai_strerror(rc));
        return -1;
    }
    /* Tries the addresses in the resolver's order and stops at the first that connects. A failed
       socket is closed and fd reset to -1, which keeps the loop going and marks failure if the
       list runs out. */
    for (a = found; a != NULL && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) fprintf(stderr, "%s:%s: %s\n", host, port, strerror(errno));
    freeaddrinfo(found);
    return fd;
}

/* Unlike connect_to, this uses only the first address the resolver gives. */
int listen_on(const char *host, const char *port, int *bound) {
    struct addrinfo hints, *found = NULL;
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    int fd, rc, one = 1;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    if ((rc = getaddrinfo(host, port, &hints, &found)) != 0) {
        fprintf(stderr, "%s:%s: %s\n", host, port, gai_strerror(rc));
        return -1;
    }
    fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    /* SO_REUSEADDR must be set before bind to let a restarted server take a port with old
       connections in TIME_WAIT. getsockname comes last because port "0" gets its real number at
       binding. */
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, (struct sockaddr *)&addr, &len) != 0) {
        fprintf(stderr, "%s:%s: %s\n", host, port, strerror(errno));
        if (fd >= 0) close(fd);
        freeaddrinfo(found);
        return -1;
    }
    freeaddrinfo(found);
    *bound = ntohs(addr.ss_family == AF_INET6 ? ((struct sockaddr_in6 *)&addr)->sin6_port
                                              : ((struct sockaddr_in *)&addr)->sin_port);
    return fd;
}

void finish_connection(int fd) {
    char drop[4096];
    struct pollfd p;
    /* Closes the sending half only: the peer sees end of input but can still send. */
    shutdown(fd, SHUT_WR);
    p.fd = fd;
    p.events = POLLIN;
    /* The 5000 ms wait starts afresh for each read, so it limits silence from the peer, not the
       total time. */
    while (poll(&p, 1, 5000) > 0 && read(fd, drop, sizeof drop) > 0) {
    }
    close(fd);
}

/* write may take fewer bytes than offered, so this advances by what was taken until n reaches 0.
   An interrupted call is repeated. */
static int write_all(int fd, const void *data, size_t n) {
    const char *p = data;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static int read_all(int fd, void *data, size_t n) {
    char *p = data;
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        /* A return of 0 means the peer closed; as bytes are still owed here, even a close in
           mid-frame is a failure. */
        if (r <= 0) return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

int send_frame(int fd, char kind, const gss_buffer_desc *token) {
    size_t n = token != GSS_C_NO_BUFFER ? token->length : 0;
    unsigned char head[5];
    /* Checked before anything is written, so a refused token leaves no partial frame on the
       stream. */
    if (n > FRAME_LIMIT) return -1;
    head[0] = (unsigned char)kind;
    /* Most significant byte first: a 300-byte token gives 0, 0, 1, 44. */
    head[1] = (unsigned char)(n >> 24);
    head[2] = (unsigned char)(n >> 16);
    head[3] = (unsigned char)(n >> 8);
    head[4] = (unsigned char)n;
    if (write_all(fd, head, sizeof head) != 0) return -1;
    return n == 0 ? 0 : write_all(fd, token->value, n);
}

int recv_frame(int fd, char *kind, gss_buffer_desc *token) {
    unsigned char head[5];
    uint32_t n;
    /* Cleared first, so the caller may free token->value whatever the result. */
    token->length = 0;
    token->value = NULL;
    if (read_all(fd, head, sizeof head) != 0) return -1;
    /* The casts come before the shifts because a byte promotes to signed int, where 255 << 24
       would overflow. Bytes 0, 0, 1, 44 give 256 + 44 = 300. */
    n = ((uint32_t)head[1] << 24) | ((uint32_t)head[2] << 16) | ((uint32_t)head[3] << 8) | head[4];
    /* The length is the peer's claim, so it is limited before memory is allocated for it. */
    if (n > FRAME_LIMIT) return -1;
    *kind = (char)head[0];
    if (n == 0) return 0;
    token->value = malloc(n);
    if (token->value == NULL || read_all(fd, token->value, n) != 0) {
        free(token->value);
        token->value = NULL;
        return -1;
    }
    token->length = n;
    return 0;
}

/* The standard's names of the routine errors, by number. */
static const char *const routine_names[] = {
    "GSS_S_COMPLETE",
    "GSS_S_BAD_MECH",
    "GSS_S_BAD_NAME",
    "GSS_S_BAD_NAMETYPE",
    "GSS_S_BAD_BINDINGS",
    "GSS_S_BAD_STATUS",
    "GSS_S_BAD_SIG",
    "GSS_S_NO_CRED",
    "GSS_S_NO_CONTEXT",
    "GSS_S_DEFECTIVE_TOKEN",
    "GSS_S_DEFECTIVE_CREDENTIAL",
    "GSS_S_CREDENTIALS_EXPIRED",
    "GSS_S_CONTEXT_EXPIRED",
    "GSS_S_FAILURE",
    "GSS_S_BAD_QOP",
    "GSS_S_UNAUTHORIZED",
    "GSS_S_UNAVAILABLE",
    "GSS_S_DUPLICATE_ELEMENT",
    "GSS_S_NAME_NOT_MN",
};

/* One status can hold several texts. gss_display_status returns one per call and keeps its place
   in context, which is 0 again after the last. lead goes before the first text, sep between texts,
   and tail is printed only if there was a text. */
static void print_texts(OM_uint32 status, int type, const char *lead, const char *sep,
                        const char *tail) {
    OM_uint32 context = 0, minor;
    int first = 1;
    do {
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &text) !=
            GSS_S_COMPLETE)
            break;
        /* The text is printed by its length, as a GSS buffer need not end in a NUL. */
        fprintf(stderr, "%s%.*s", first ? lead : sep, (int)text.length, (char *)text.value);
        gss_release_buffer(&minor, &text);
        first = 0;
    } while (context != 0);
    if (!first) fputs(tail, stderr);
}

void print_status(const char *program, const char *call, OM_uint32 major, OM_uint32 minor) {
    /* Masks out the calling-error and supplementary bits, then shifts the routine error down to a
       table index: GSS_S_NO_CRED is 7 << 16, giving 7 and routine_names[7]. */
    OM_uint32 routine = GSS_ROUTINE_ERROR(major) >> GSS_C_ROUTINE_ERROR_OFFSET;
    fprintf(stderr, "%s: %s: ", program, call);
    print_texts(major, GSS_C_GSS_CODE, "", "; ", "");
    if (routine < sizeof routine_names / sizeof routine_names[0])
        fprintf(stderr, " (%s)", routine_names[routine]);
    fputc('\n', stderr);
    if (minor != 0) print_texts(minor, GSS_C_MECH_CODE, "  ", "\n  ", "\n");
}

int import_name_text(const char *program, const char *text, gss_name_t *name) {
    OM_uint32 major, minor;
    gss_buffer_desc buf;
    buf.value = (void *)text;
    buf.length = strlen(text);
    major = gss_import_name(&minor, &buf,
                            text[0] == '/' ? GSS_C_NO_OID : GSS_C_NT_HOSTBASED_SERVICE, name);
    if (GSS_ERROR(major)) {
        print_status(program, "gss_import_name", major, minor);
        return -1;
    }
    return 0;
}

char *name_text(gss_name_t name) {
    OM_uint32 minor;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    char *out;
    if (gss_display_name(&minor, name, &text, NULL) != GSS_S_COMPLETE) return strdup("(unknown)");
    /* Copied with room for a terminator that the GSS buffer does not promise. The result is NULL
       if malloc fails. */
    out = malloc(text.length + 1);
    if (out != NULL) {
        memcpy(out, text.value, text.length);
        out[text.length] = '\0';
    }
    gss_release_buffer(&minor, &text);
    return out;
}

int initiate(const char *program, int fd, gss_cred_id_t cred, gss_name_t target, OM_uint32 flags,
             gss_ctx_id_t *ctx, OM_uint32 *ret_flags) {
    gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
    int first = 1;
    for (;;) {
        OM_uint32 minor, ignored, major;
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        char kind = 0;
        int sent = 0;
        major = gss_init_sec_context(&minor, cred, ctx, target, GSS_C_NO_OID, flags, 0,
                                     GSS_C_NO_CHANNEL_BINDINGS, first ? GSS_C_NO_BUFFER : &in, NULL,
                                     &out, ret_flags, NULL);
        /* The mechanism has consumed the peer's token. On the first round this is free(NULL), as
           nothing has been received yet. */
        free(in.value);
        in.value = NULL;
        first = 0;
        /* A token goes to the peer even with a failure: it tells the peer why. */
        if (out.length > 0) {
            sent = send_frame(fd, GSS_ERROR(major) ? FRAME_ERROR : FRAME_CONTEXT, &out) == 0;
            gss_release_buffer(&ignored, &out);
        }
        if (GSS_ERROR(major)) {
            print_status(program, "gss_init_sec_context", major, minor);
            /* If no token explained the failure to the peer, an empty error frame tells it to stop
               waiting. */
            if (!sent) send_frame(fd, FRAME_ERROR, GSS_C_NO_BUFFER);
            return -1;
        }
        /* Tested after sending, because the last call may both complete the context and produce a
           token the peer still needs. */
        if (major == GSS_S_COMPLETE) return 0;
        if (recv_frame(fd, &kind, &in) != 0) {
            fprintf(stderr, "%s: the peer closed the connection\n", program);
            return -1;
        }
        if (kind == FRAME_ERROR && in.length == 0) {
            fprintf(stderr, "%s: the peer gave up\n", program);
            return -1;
        }
        /* An error frame's token (the peer's alert) makes the next call fail with the reason. */
    }
}

/* The peer's answer to a message: its MIC, or why it has none. */
static int check_answer(const char *program, int fd, gss_ctx_id_t ctx, gss_buffer_desc *message) {
    OM_uint32 major, minor;
    gss_buffer_desc answer = GSS_C_EMPTY_BUFFER;
    char kind = 0;
    if (recv_frame(fd, &kind, &answer) != 0) {
        fprintf(stderr, "%s: the peer closed the connection\n", program);
        return -1;
    }
    if (kind == FRAME_MIC) {
        /* The MIC is checked against the original plaintext, so success shows that the peer
           unwrapped exactly what was sent. */
        major = gss_verify_mic(&minor, ctx, message, &answer, NULL);
        free(answer.value);
        if (GSS_ERROR(major)) {
            print_status(program, "gss_verify_mic", major, minor);
            return -1;
        }
        return 0;
    }
    if (answer.length > 0) {
        /* The peer ended the context after all (it refused this side's credential). */
        major = gss_process_context_token(&minor, ctx, &answer);
        print_status(program, "gss_process_context_token", major, minor);
    } else {
        fprintf(stderr, "%s: the peer refused the message\n", program);
    }
    free(answer.value);
    return -1;
}

int send_message(const char *program, int fd, gss_ctx_id_t ctx, const char *message, int conf,
                 int tamper) {
    OM_uint32 major, minor, ignored;
    gss_buffer_desc in, out = GSS_C_EMPTY_BUFFER;
    int conf_state = 0, result;
    in.value = (void *)message;
    in.length = strlen(message);
    major = gss_wrap(&minor, ctx, conf, GSS_C_QOP_DEFAULT, &in, &conf_state, &out);
    if (GSS_ERROR(major)) {
        print_status(program, "gss_wrap", major, minor);
        return -1;
    }
    /* Flips the lowest bit of the middle byte, such as byte 50 of a 100-byte token; the length
       stays the same, so the framing still holds. */
    if (tamper && out.length > 0) ((unsigned char *)out.value)[out.length / 2] ^= 0x01;
    /* The kind follows conf_state, which tells whether the mechanism really encrypted, not the
       conf that was asked for. */
    result = send_frame(fd, conf_state ? FRAME_SEALED : FRAME_SIGNED, &out);
    gss_release_buffer(&ignored, &out);
    if (result != 0) {
        fprintf(stderr, "%s: the peer closed the connection\n", program);
        return -1;
    }
    return check_answer(program, fd, ctx, &in);
}
