// Fuzzes the conversion of certificate times: ASN1_UTCTIME_mktime on UTCTime values of any
// bytes and length (held without a terminating NUL, so nothing past the length may be read),
// and the display's conversion of both certificate time types. Where OpenSSL itself reads a
// UTCTime whose century both readings agree on, the kit's result is the same instant.
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <ctime>
#include <optional>
#include <string>

#include "proxy_display.h"
#include "sslutils.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 64) return 0;
    const bool utc = (data[0] & 1) == 0;
    const size_t n = size - 1;
    auto *bytes = static_cast<unsigned char *>(OPENSSL_malloc(n > 0 ? n : 1));
    if (bytes == nullptr) abort();
    memcpy(bytes, data + 1, n);
    ASN1_TIME *t = ASN1_STRING_type_new(utc ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME);
    if (t == nullptr) abort();
    ASN1_STRING_set0(t, bytes, static_cast<int>(n));

    if (utc) {
        std::time_t ours = ASN1_UTCTIME_mktime(t);
        std::tm tm{};
        // OpenSSL takes years 50 to 99 as 19YY, the kit only from 70: compare where both agree.
        const int yy = n >= 2 ? (bytes[0] - '0') * 10 + (bytes[1] - '0') : -1;
        if (ASN1_TIME_to_tm(t, &tm) == 1 && (yy < 50 || yy >= 70)) {
            if (ours != timegm(&tm)) abort();
        }
    }
    std::optional<std::time_t> shown = varn::display::certificate_time(t);
    if (shown) {
        std::string text = varn::display::format_time(*shown);
        std::tm tm{};
        if (gmtime_r(&*shown, &tm) != nullptr && tm.tm_year + 1900 >= 1000 &&
            tm.tm_year + 1900 <= 9999 && text.size() != 24)
            abort();
    }
    ASN1_STRING_free(t);
    return 0;
}
