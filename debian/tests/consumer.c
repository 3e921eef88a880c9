/* A program of a user of the kit, built with pkg-config --cflags --libs varnlib32 azpol32: the
 * headers are found as <sslutils.h> and <gaa.h>, and the libraries load and answer. */
#include <gaa.h>
#include <sslutils.h>
#include <stdio.h>

int main(void) {
    ERR_load_prxyerr_strings(0);
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    if (pcd == NULL) return 1;
    proxy_cred_desc_free(pcd);
    gaa_principals *principals = NULL;
    int32_t minor = 0;
    if (gaa_allocate_principals(&principals) != 0) return 1;
    gaa_release_principals(&minor, &principals);
    printf("varnlib32 error library %d\n", ERR_user_lib_prxyerr_num());
    return 0;
}
