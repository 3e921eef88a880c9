/* A GSS-API program built with pkg-config --cflags --libs varngss32 (or mechpick32): the
 * standard's header comes through the shim's .pc file, and only the shim is linked. */
#include <gssapi/gssapi.h>
#include <stdio.h>

int main(void) {
    printf("user name type: %u bytes\n", (unsigned)GSS_C_NT_USER_NAME->length);
    return 0;
}
