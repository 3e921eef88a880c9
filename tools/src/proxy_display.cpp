/*
 * Reads proxy certificates for display, finds certificates outside their validity, and overwrites
 * and deletes a proxy file. For display, read_proxy reduces the file to a ProxyView, and
 * display_texts turns that view into strings by way of subject_text and format_time. The validity
 * walk shares certificate_time and one_line_subject with it but goes on through the file's later
 * certificates. Callers pass in the current time, so results do not depend on a clock read here.
 */
#include "proxy_display.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "sslutils.h"

namespace varn::display {
namespace {

// Lets unique_ptr close the file on each return path; unique_ptr does not call it for a null
// pointer, so a failed fopen is fine.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};

// Writes everything or reports the error; a short write is retried.
bool write_all(int fd, const unsigned char *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write moves on by what was taken: 10 bytes with 4 written leaves 6 to go.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

// Splits before each slash after the first character and keeps the slash: "/C=IT/O=Lab/CN=Jo"
// gives "/C=IT", "/O=Lab" and "/CN=Jo". Starting at index 1 avoids an empty first piece.
std::vector<std::string> subject_lines(const std::string &one_line) {
    std::vector<std::string> lines;
    if (one_line.empty()) return lines;
    std::size_t start = 0;
    for (std::size_t i = 1; i < one_line.size(); ++i) {
        if (one_line[i] != '/') continue;
        lines.push_back(one_line.substr(start, i - start));
        start = i;
    }
    lines.push_back(one_line.substr(start));
    return lines;
}

// The separator goes between lines and not after the last, so an empty subject gives an empty
// text.
std::string subject_text(const std::string &one_line, const std::string &eol) {
    std::string text;
    std::vector<std::string> lines = subject_lines(one_line);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += eol;
        text += lines[i];
    }
    return text;
}

std::string one_line_subject(const X509 *cert) {
    // Given no buffer, OpenSSL allocates the text itself, so it must go back through OPENSSL_free
    // once copied.
    char *text = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    if (text == nullptr) return {};
    std::string s(text);
    OPENSSL_free(text);
    return s;
}

// Gives local time with fixed English names whatever the locale, such as "Mon Jan  5 09:03:07
// 2026", the day padded to three columns. A time that cannot be broken down gives an empty string,
// and the range checks keep the table indexes in bounds.
std::string format_time(std::time_t t) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11)
        return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s%3d %02d:%02d:%02d %d", days[tm.tm_wday],
                  months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_year + 1900);
    return buf;
}

std::optional<std::time_t> certificate_time(const ASN1_TIME *t) {
    if (t == nullptr) return std::nullopt;
    if (ASN1_STRING_type(t) == V_ASN1_UTCTIME) {
        std::time_t s = ASN1_UTCTIME_mktime(const_cast<ASN1_UTCTIME *>(t));
        // 0 is also what a value that cannot be read gives; a real 1970 certificate is unlikely.
        if (s == 0) return std::nullopt;
        return s;
    }
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    // The fields are in UTC, so timegm is needed; mktime would shift them by the local zone.
    return timegm(&tm);
}

// Hours are not folded into days: 90061 seconds left gives "25h 01m 01s". At or past the end the
// answer is a plain "0".
std::string time_left(std::time_t not_after, std::time_t now) {
    if (not_after <= now) return "0";
    long long left = static_cast<long long>(not_after) - static_cast<long long>(now);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lldh %02lldm %02llds", left / 3600, (left / 60) % 60,
                  left % 60);
    return buf;
}

// Looks at the first certificate in the file only. A file that cannot be opened returns the view
// as constructed, while one that opens without a readable certificate is Unreadable.
ProxyView read_proxy(const std::string &path, std::time_t now) {
    ProxyView view;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) return view;
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    file.reset();
    if (!cert) {
        view.state = ProxyView::State::Unreadable;
        return view;
    }
    view.subject = one_line_subject(cert.get());
    view.not_before = certificate_time(X509_get0_notBefore(cert.get())).value_or(0);
    // An end that cannot be read becomes 0, which the next comparison treats as expired. The last
    // valid second itself still counts as Live.
    view.not_after = certificate_time(X509_get0_notAfter(cert.get())).value_or(0);
    view.state = view.not_after < now ? ProxyView::State::Expired : ProxyView::State::Live;
    return view;
}

std::optional<OutOfValidity> first_out_of_validity(const std::string &path, std::time_t now) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) return std::nullopt;
    // The end of the file shows as a reader error; only this function's own go.
    ERR_set_mark();
    std::optional<OutOfValidity> found;
    // Positions count certificates from 1, and the walk stops at the first one outside its
    // validity. Both limits are inclusive, and the start is tested first, so a certificate with
    // neither time readable is reported for its start.
    for (int position = 1; !found; ++position) {
        // The key between the certificates is passed over by the certificate reader.
        std::unique_ptr<X509, X509Free> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
        // A null certificate ends the walk, whether the file is finished or a certificate in it
        // does not decode.
        if (!cert) break;
        std::optional<std::time_t> start = certificate_time(X509_get0_notBefore(cert.get()));
        std::optional<std::time_t> end = certificate_time(X509_get0_notAfter(cert.get()));
        // A time that cannot be read is no validity.
        if (!start || now < *start)
            found = OutOfValidity{position, one_line_subject(cert.get()), true, start.value_or(0)};
        else if (!end || *end < now)
            found = OutOfValidity{position, one_line_subject(cert.get()), false, end.value_or(0)};
    }
    ERR_pop_to_mark();
    return found;
}

// An expired proxy keeps its subject and start time, and just the end time is replaced by a fixed
// text.
DisplayTexts display_texts(const ProxyView &view, const std::string &eol) {
    switch (view.state) {
        case ProxyView::State::NotFound:
            return {kNotFound, "", ""};
        case ProxyView::State::Unreadable:
            return {kUnableToRead, "", ""};
        case ProxyView::State::Expired:
            return {subject_text(view.subject, eol), format_time(view.not_before), kExpired};
        case ProxyView::State::Live:
            break;
    }
    return {subject_text(view.subject, eol), format_time(view.not_before),
            format_time(view.not_after)};
}

const std::array<unsigned char, kDestroyBlockSize> &destroy_block() {
    // Built once on first use. The braces zero the whole block, so the bytes after the text stay
    // 0.
    static const std::array<unsigned char, kDestroyBlockSize> block = [] {
        std::array<unsigned char, kDestroyBlockSize> b{};
        const char text[] = "Destroyed by tolvex_proxy_destroy\r\n";
        for (std::size_t i = 0; i + 1 < sizeof text; ++i)
            b[i] = static_cast<unsigned char>(text[i]);
        return b;
    }();
    return block;
}

// Overwrites a regular file in place, then unlinks the name. The unlink is tried even if the
// overwrite failed, so removed and overwritten must be read separately.
DestroyResult destroy_proxy_file(const std::string &path) {
    DestroyResult r;
    struct stat st;
    // lstat does not follow links, so a dangling link still counts as existing and is unlinked.
    // When lstat fails, the file is reported as removed, since nothing is left to do.
    r.existed = lstat(path.c_str(), &st) == 0;
    if (!r.existed) {
        r.removed = true;
        return r;
    }
    // O_NOFOLLOW: a link planted at the proxy's place must not lead the overwrite elsewhere.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        // The check is made on the open descriptor because the path may have changed since lstat;
        // anything but a regular file is left unwritten.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            off_t length = lseek(fd, 0, SEEK_END);
            bool ok = length >= 0 && lseek(fd, 0, SEEK_SET) == 0;
            const auto &block = destroy_block();
            for (off_t done = 0; ok && done < length;) {
                // The last piece is cut to what remains, so the overwrite does not make the file
                // longer.
                std::size_t n = static_cast<std::size_t>(
                    std::min<off_t>(static_cast<off_t>(block.size()), length - done));
                ok = write_all(fd, block.data(), n);
                done += static_cast<off_t>(n);
            }
            // The overwrite should reach the disk before the name goes.
            ok = ok && fsync(fd) == 0;
            r.overwritten = ok;
            // Saved before close and unlink, which may change errno. An error kept here is not
            // replaced by a later one from unlink.
            if (!ok) r.error = errno;
        }
        close(fd);
    }
    if (unlink(path.c_str()) == 0) {
        r.removed = true;
    } else if (r.error == 0) {
        r.error = errno;
    }
    return r;
}

}  // namespace varn::display
