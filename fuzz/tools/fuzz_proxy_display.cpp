// Fuzzes what `quillon -info` and the GUI do with the proxy file: read its first certificate
// and turn it into the display texts. The input is the file itself, or (first byte 'D') a DER
// certificate that is written as PEM, so that mutations reach the certificate's names and times
// rather than only the PEM armour.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "proxy_display.h"
#include "scratch_dir.h"

namespace {

using varn::display::ProxyView;

std::string g_path;
// A fixed now, so that the same input always takes the same path.
constexpr std::time_t kNow = 1700000000;

std::string as_pem(const uint8_t *der, size_t size) {
    std::string b64(4 * ((size + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&b64[0]), der, static_cast<int>(size));
    b64.resize(static_cast<size_t>(n));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

// The 24-character form, or empty; years of other widths make it longer or shorter.
bool looks_like_a_time(const std::string &t) {
    if (t.empty()) return true;
    if (t.size() < 21) return false;
    return t[3] == ' ' && t[7] == ' ' && t[10] == ' ' && t[13] == ':' && t[16] == ':' &&
           t[19] == ' ';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_path = varn::fuzz::make_scratch_dir("display") + "/x509up_fuzz";
    // Times show in one zone whatever the machine's.
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string file = size > 0 && data[0] == 'D'
                           ? as_pem(data + 1, size - 1)
                           : std::string(reinterpret_cast<const char *>(data), size);
    FILE *f = fopen(g_path.c_str(), "wb");
    if (f == nullptr) abort();
    bool written = fwrite(file.data(), 1, file.size(), f) == file.size();
    if (fclose(f) != 0 || !written) abort();

    ProxyView view = varn::display::read_proxy(g_path, kNow);
    varn::display::DisplayTexts texts = varn::display::display_texts(view, "\r\n");
    switch (view.state) {
        case ProxyView::State::NotFound:
            abort();  // the file is there
        case ProxyView::State::Unreadable:
            if (texts.subject != varn::display::kUnableToRead || !texts.created.empty() ||
                !texts.good_till.empty())
                abort();
            break;
        case ProxyView::State::Expired:
            if (view.not_after >= kNow || texts.good_till != varn::display::kExpired) abort();
            if (!looks_like_a_time(texts.created)) abort();
            break;
        case ProxyView::State::Live:
            if (view.not_after < kNow || !looks_like_a_time(texts.good_till) ||
                !looks_like_a_time(texts.created))
                abort();
            break;
    }
    if (view.state == ProxyView::State::Live || view.state == ProxyView::State::Expired) {
        if (texts.subject != varn::display::subject_text(view.readable_subject, "\r\n")) abort();
        std::string joined;
        for (const std::string &line : varn::display::subject_lines(view.subject)) joined += line;
        if (joined != view.subject) abort();
        varn::display::time_left(view.not_after, kNow);
    }
    return 0;
}
