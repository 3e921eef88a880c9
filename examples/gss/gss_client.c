/* gss-client: authenticates to gss-server over TCP with the user's default GSS-API credential,
 * sends a message wrapped with confidentiality and one wrapped for integrity only, and checks the
 * MIC the server answers each with. Written to RFC 2744 alone.
 *
 *   gss-client -port N [-host H] [-target NAME] [-deleg] [-replay] [-message TEXT] [-tamper] */
#include <gssapi/gssapi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "gss_example.h"

static const char *const program = "gss-client";

/* Returns 2 so that main can pass it on as the exit status, apart from the 1 of a failed run. */
static int usage(void) {
    fprintf(stderr,
            "usage: gss-client -port N [-host H] [-target NAME] [-deleg] [-replay]\n"
            "                  [-message TEXT] [-tamper]\n"
            "  -host H        the server (default 127.0.0.1)\n"
            "  -target NAME   who the server must be: service@host, or a subject /C=../CN=..\n"
            "  -deleg         delegate a credential to the server\n"
            "  -replay        ask for replay and sequence detection\n"
            "  -message TEXT  what to send (default \"hello\")\n"
            "  -tamper        change a byte of the encrypted message on its way\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *host = "127.0.0.1", *port = NULL, *target_text = NULL, *message = "hello";
    OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG, ret_flags = 0, minor;
    gss_name_t target = GSS_C_NO_NAME, server = GSS_C_NO_NAME;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    /* status stays 1 until both messages have been answered with a good MIC, so each earlier way
       out of the exchange counts as failure. */
    int tamper = 0, fd, status = 1, i;
    char *server_text;

    for (i = 1; i < argc; ++i) {
        /* An option that takes a value matches only when another argument follows. With "-port" as
           the last word, more is 0, every branch is passed over and the usage text is shown. */
        int more = i + 1 < argc;
        if (strcmp(argv[i], "-host") == 0 && more)
            host = argv[++i];
        else if (strcmp(argv[i], "-port") == 0 && more)
            port = argv[++i];
        else if (strcmp(argv[i], "-target") == 0 && more)
            target_text = argv[++i];
        else if (strcmp(argv[i], "-message") == 0 && more)
            message = argv[++i];
        else if (strcmp(argv[i], "-deleg") == 0)
            flags |= GSS_C_DELEG_FLAG;
        else if (strcmp(argv[i], "-replay") == 0)
            flags |= GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG;
        else if (strcmp(argv[i], "-tamper") == 0)
            tamper = 1;
        else
            return usage();
    }
    if (port == NULL) return usage();
    /* Line buffering makes each result appear at once, even when stdout is a pipe or a file. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* Without this, writing to a connection the server has closed would kill the process; now
       write fails and the send functions report it. */
    signal(SIGPIPE, SIG_IGN);

    if (target_text != NULL && import_name_text(program, target_text, &target) != 0) return 1;
    if ((fd = connect_to(host, port)) < 0) return 1;
    if (initiate(program, fd, GSS_C_NO_CREDENTIAL, target, flags, &ctx, &ret_flags) == 0) {
        /* The name is asked for only once the context is established, and comes from the context
           rather than from what the user typed. */
        if (gss_inquire_context(&minor, ctx, NULL, &server, NULL, NULL, NULL, NULL, NULL) ==
            GSS_S_COMPLETE) {
            server_text = name_text(server);
            printf("server: %s\n", server_text);
            free(server_text);
            gss_release_name(&minor, &server);
        }
        /* Delegation is a request that may go unmet without failing the context, so the granted
           flags are compared with those asked for. */
        if ((flags & GSS_C_DELEG_FLAG) && !(ret_flags & GSS_C_DELEG_FLAG))
            printf("no credential was delegated\n");
        /* Only the encrypted message is tampered with. If it fails, the integrity-only one is not
           sent. */
        if (send_message(program, fd, ctx, message, 1, tamper) == 0) {
            printf("the encrypted message came back as a verified MIC\n");
            if (send_message(program, fd, ctx, message, 0, 0) == 0) {
                printf("the integrity-only message came back as a verified MIC\n");
                status = 0;
            }
        }
    }
    /* Reached after failure too, since initiate can leave a half-built context behind. */
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &target);
    finish_connection(fd);
    return status;
}
