// Comparing distinguished names entry by entry, as proxy signing and verification need it: the
// string type of a value and the grouping into multi-valued RDNs do not count.
#include <openssl/objects.h>

#include "sslutils.h"
#include "varn/export.h"

// Cannot throw: OpenSSL's accessors and a byte comparison.
extern "C" VARN_API int name_entries_cmp(X509_NAME *a, X509_NAME *b) {
    int count_a = X509_NAME_entry_count(a);
    int count_b = X509_NAME_entry_count(b);
    if (count_a != count_b) return count_a - count_b;

    for (int i = count_a - 1; i >= 0; --i) {
        const ASN1_STRING *va = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(a, i));
        const ASN1_STRING *vb = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(b, i));
        int len_a = ASN1_STRING_length(va), len_b = ASN1_STRING_length(vb);
        if (len_a != len_b) return len_a - len_b;
        const unsigned char *da = ASN1_STRING_get0_data(va), *db = ASN1_STRING_get0_data(vb);
        for (int k = 0; k < len_a; ++k)
            if (da[k] != db[k]) return da[k] < db[k] ? -1 : 1;
    }
    for (int i = count_a - 1; i >= 0; --i) {
        int c = OBJ_cmp(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(a, i)),
                        X509_NAME_ENTRY_get_object(X509_NAME_get_entry(b, i)));
        if (c != 0) return c;
    }
    return 0;
}
