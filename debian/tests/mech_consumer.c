/* A program built with pkg-config --cflags --libs varnmech32: what gssapi_varn.h adds. */
#include <gssapi_varn.h>
#include <stdio.h>

int main(void) {
    printf("varn mechanism: %u bytes\n", (unsigned)gss_mech_varn->length);
    return gss_mech_varn->length == 0;
}
