// UTCTime to calendar time, for showing a proxy's dates.
#include "sslutils.h"
#include "varn/export.h"

namespace {

int two_digits(const unsigned char *p) {
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Days since 1970-01-01 of a proleptic Gregorian date; month 1 to 12.
long long days_from_civil(long long y, int m, int d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

// Cannot throw: arithmetic on the string's bytes.
extern "C" VARN_API time_t ASN1_UTCTIME_mktime(ASN1_UTCTIME *ctm) {
    if (ctm == nullptr) return 0;
    int len = ASN1_STRING_length(ctm);
    const unsigned char *s = ASN1_STRING_get0_data(ctm);
    if (len < 11 || len > 17) return 0;

    int yy = two_digits(s), mon = two_digits(s + 2), day = two_digits(s + 4);
    int hour = two_digits(s + 6), min = two_digits(s + 8);
    int sec = 0;
    int zone = 10;
    if (s[10] != 'Z' && s[10] != '+' && s[10] != '-') {
        // Seconds, then the zone: eleven characters cannot hold both.
        if (len < 13) return 0;
        sec = two_digits(s + 10);
        zone = 12;
    }
    long offset_minutes = 0;
    if (zone >= len) return 0;
    if (s[zone] == 'Z') {
        offset_minutes = 0;
    } else if ((s[zone] == '+' || s[zone] == '-') && zone + 5 <= len) {
        offset_minutes = two_digits(s + zone + 1) * 60 + two_digits(s + zone + 3);
        if (s[zone] == '-') offset_minutes = -offset_minutes;
    } else {
        return 0;
    }
    long long year = yy < 70 ? 2000 + yy : 1900 + yy;
    long long t = days_from_civil(year, mon, day) * 86400LL + hour * 3600LL + min * 60LL + sec;
    return static_cast<time_t>(t - offset_minutes * 60);
}
