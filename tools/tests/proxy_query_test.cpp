// What quillon's -info, -exists and -timeleft ask of a proxy file, on the exact seconds where the
// answers change: a fixed clock, not the real one with minutes of margin.
#include "proxy_query.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "pki/pki.h"
#include "proxy_display.h"

using namespace varn::quillon;
using namespace varn::testing;

namespace {

ProxyFile file_of(const Credential &proxy, const Credential &signer) {
    ProxyFile file;
    file.certs.emplace_back(X509_dup(proxy.cert.get()));
    file.certs.emplace_back(X509_dup(signer.cert.get()));
    EVP_PKEY_up_ref(proxy.key.get());
    file.key.reset(proxy.key.get());
    return file;
}

std::time_t start_of(const Credential &c) {
    return *varn::display::certificate_time(X509_get0_notBefore(c.cert.get()));
}

std::time_t end_of(const Credential &c) {
    return *varn::display::certificate_time(X509_get0_notAfter(c.cert.get()));
}

}  // namespace

// A certificate is valid from its first second to its last, both included. The file is live
// while every certificate in it is; the first one out of its validity is named.
TEST(ProxyQuery, LiveFromTheFirstToTheLastSecondOfEveryCertificate) {
    const Credential &user = test_pki().user;
    Credential proxy = make_proxy(user, ProxySpec{.seconds = 3600});
    // A signer that ends half an hour before its proxy would.
    Credential short_user = make_user(test_pki().ca, "/C=XX/O=Example Org/CN=Short Lived",
                                      CertSpec{.not_after = 1800, .key_index = 1});
    Credential outlived = make_proxy(short_user, ProxySpec{.seconds = 3600});
    const ProxyFile plain = file_of(proxy, user), cut = file_of(outlived, short_user);
    const std::time_t start = start_of(proxy), end = end_of(proxy), signer_end = end_of(short_user);
    ASSERT_LT(signer_end, end_of(outlived));
    static const struct {
        const char *label;
        bool cut;
        long at;       // seconds from
        bool at_end;   // the end (of the first to end), else the proxy's start
        int position;  // the first certificate out of its validity; 0: live
        bool not_yet_valid;
        long left;
    } cases[] = {
        {"a second before the start", false, -1, false, 1, true, 0},
        {"the first second", false, 0, false, 0, false, 3600 + 300},
        {"a second before the end", false, -1, true, 0, false, 1},
        {"the last second", false, 0, true, 0, false, 0},
        {"a second after the end", false, 1, true, 1, false, 0},
        {"the signer's last second", true, 0, true, 0, false, 0},
        {"a second after the signer's end", true, 1, true, 2, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const ProxyFile &file = c.cut ? cut : plain;
        std::time_t now = (c.at_end ? (c.cut ? signer_end : end) : start) + c.at;
        auto out = first_out_of_validity(file, now);
        EXPECT_EQ(is_live(file, now), c.position == 0);
        EXPECT_EQ(is_usable(file, now), c.position == 0);
        EXPECT_EQ(out ? out->position : 0, c.position);
        if (out) {
            EXPECT_EQ(out->not_yet_valid, c.not_yet_valid);
            EXPECT_EQ(out->when, c.not_yet_valid ? start : c.position == 2 ? signer_end : end);
        }
        EXPECT_EQ(seconds_left(file, now), c.left);
    }
}

// -exists -valid H:M: usable now and for at least that long, to the second.
TEST(ProxyQuery, UsableForAtLeastTheTimeAskedToTheSecond) {
    Credential proxy = make_proxy(test_pki().user, ProxySpec{.seconds = 3600});
    const ProxyFile file = file_of(proxy, test_pki().user);
    const std::time_t end = end_of(proxy);
    static const struct {
        const char *label;
        long before_end;
        long asked;
        bool usable;
    } cases[] = {
        {"exactly as long as asked", 3600, 3600, true},
        {"a second short", 3599, 3600, false},
        {"a second more", 3601, 3600, true},
        {"nothing asked, the last second", 0, 0, true},
        {"nothing asked, a second after the end", -1, 0, false},
        {"a minute asked, in the last minute", 59, 60, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(usable_for(file, end - c.before_end, c.asked), c.usable);
    }
    // The key beside the proxy is part of being usable.
    ProxyFile keyless = file_of(proxy, test_pki().user);
    keyless.key.reset();
    EXPECT_FALSE(usable_for(keyless, end - 3600, 60));
}
