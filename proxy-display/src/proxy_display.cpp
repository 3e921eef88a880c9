#include "proxy_display.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "no_pass_phrase.h"
#include "ossl_ptr.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/write_all.h"
#include "sslutils.h"

namespace varn::display {
namespace {

using platform::write_all;

// Overwrites length bytes from the start with the destroy block, synced: the overwrite should
// reach the disk before the name goes.
bool overwrite(int fd, off_t length) {
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    const auto &block = destroy_block();
    for (off_t done = 0; done < length;) {
        std::size_t n = static_cast<std::size_t>(
            std::min<off_t>(static_cast<off_t>(block.size()), length - done));
        if (!write_all(fd, block.data(), n)) return false;
        done += static_cast<off_t>(n);
    }
    return fsync(fd) == 0;
}

bool within_bound(const struct stat &st) {
    return static_cast<unsigned long long>(st.st_size) <= platform::kCredentialFileLimit;
}

// The user's own regular file with no other name: the only kind the kit overwrites.
bool own_single_file(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Hidden temporaries that an earlier create, killed between naming its file and renaming it,
// left beside the proxy: they may hold its key, so they go with it, whole or cut short. Only the
// user's own single-named regular files of that exact name form are touched, and each is
// overwritten before it goes.
void remove_leftover_temporaries(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> found;
    while (dirent *e = readdir(d))
        if (platform::is_temp_name_of(base, e->d_name)) found.push_back(e->d_name);
    closedir(d);
    for (const std::string &name : found) {
        std::string p = (slash == std::string::npos ? "" : dir) + name;
        Fd f{open(p.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
        struct stat st;
        if (f.fd < 0 || fstat(f.fd, &st) != 0 || !own_single_file(st) || !within_bound(st))
            continue;
        overwrite(f.fd, st.st_size);
        unlink(p.c_str());
    }
}

// All size bytes of the file from its start; false with errno on a failed or short read.
bool read_exactly(int fd, std::size_t size, std::string &out) {
    out.assign(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // cut short since it was looked at
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool ends_with(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// What a proxy file holds: a PEM certificate as its first block, and a private key after it.
bool holds_proxy_credential(const std::string &bytes) {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return false;
    bool first = true, cert = false, key = false;
    ERR_set_mark();
    for (;;) {
        char *name = nullptr, *header = nullptr;
        unsigned char *data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
        if (first) {
            const unsigned char *p = data;
            X509Ptr x(std::strcmp(name, PEM_STRING_X509) == 0 ? d2i_X509(nullptr, &p, length)
                                                              : nullptr);
            cert = x != nullptr;
            first = false;
        } else if (ends_with(name, "PRIVATE KEY")) {
            key = true;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, static_cast<std::size_t>(length));
        if (!cert || key) break;
    }
    ERR_pop_to_mark();
    return cert && key;
}

// Opens the checked file for writing by its name, without following a link, and makes sure it
// is still that file. A read-only proxy is first made writable by its owner.
int open_for_overwrite(const std::string &path, int fd, const struct stat &st, int *error) {
    if ((st.st_mode & S_IWUSR) == 0 && fchmod(fd, (st.st_mode & 07777) | S_IWUSR) != 0) {
        *error = errno;
        return -1;
    }
    int w = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (w < 0) {
        *error = errno;
        return -1;
    }
    struct stat ws;
    if (fstat(w, &ws) != 0 || ws.st_dev != st.st_dev || ws.st_ino != st.st_ino) {
        *error = ENOENT;  // the name no longer leads to the file that was checked
        close(w);
        return -1;
    }
    return w;
}

DestroyResult destroy_file(const std::string &path) {
    using Refusal = DestroyResult::Refusal;
    DestroyResult r;
    auto refuse = [&r](Refusal why, int error = 0) {
        r.refusal = why;
        r.error = error;
        return r;
    };
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        r.removed = errno == ENOENT || errno == ENOTDIR;
        r.existed = !r.removed;
        if (!r.removed) r.error = errno;
        return r;
    }
    r.existed = true;
    if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_uid != geteuid()) {
        r.owner = st.st_uid;
        return refuse(Refusal::OtherUser);
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        r.link_target.assign(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        return refuse(Refusal::Link);
    }
    // Never a folder or a device.
    if (!S_ISREG(st.st_mode))
        return refuse(Refusal::NotAFile, S_ISDIR(st.st_mode) ? EISDIR : platform::kNotRegular);

    // The checks are made on the open file, so that they are about the file that is overwritten.
    Fd f{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0 || fstat(f.fd, &st) != 0) return refuse(Refusal::Unreadable, errno);
    if (!S_ISREG(st.st_mode)) return refuse(Refusal::NotAFile, platform::kNotRegular);
    if (st.st_uid != geteuid()) {
        r.owner = st.st_uid;
        return refuse(Refusal::OtherUser);
    }
    // Overwriting a file with other names would destroy it under those too, and leave nothing
    // gone but this name.
    if (st.st_nlink > 1) {
        r.links = static_cast<unsigned long>(st.st_nlink);
        return refuse(Refusal::HardLinks);
    }
    if (!within_bound(st)) return refuse(Refusal::TooLarge);
    if (st.st_size == 0) return refuse(Refusal::Empty);
    std::string bytes;
    bool read = read_exactly(f.fd, static_cast<std::size_t>(st.st_size), bytes);
    int read_error = errno;
    bool proxy = read && holds_proxy_credential(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());  // the proxy's key
    if (!read) return refuse(Refusal::Unreadable, read_error);
    if (!proxy) return refuse(Refusal::NotAProxy);

    Fd w{open_for_overwrite(path, f.fd, st, &r.error)};
    if (w.fd >= 0) {
        r.overwritten = overwrite(w.fd, st.st_size);
        if (!r.overwritten) r.error = errno;
    }
    // Deleted even when the overwrite failed: the name at least is gone.
    if (unlink(path.c_str()) == 0) {
        r.removed = true;
    } else if (r.error == 0) {
        r.error = errno;
    }
    return r;
}

// Why a refused destroy left the path as it was, as a clause.
std::string refusal_text(const DestroyResult &r) {
    using Refusal = DestroyResult::Refusal;
    switch (r.refusal) {
        case Refusal::None:
        case Refusal::NotAFile:  // said as a file that cannot be deleted
            break;
        case Refusal::Link:
            return "it is a symbolic link to " + r.link_target + ", not the proxy file itself";
        case Refusal::OtherUser:
            return "it belongs to another user (user id " + std::to_string(r.owner) + ")";
        case Refusal::HardLinks:
            return "it has " + std::to_string(r.links) +
                   " names (hard links), and overwriting it would change it under every name";
        case Refusal::TooLarge:
            return "it is larger than a proxy file can be (1 MiB)";
        case Refusal::Empty:
            return "it is empty, so it holds no proxy";
        case Refusal::NotAProxy:
            return "it holds no proxy credential (a certificate followed by its private key)";
        case Refusal::Unreadable:
            return "it cannot be read to check that it holds a proxy: " +
                   platform::file_error_text(r.error);
    }
    return {};
}

}  // namespace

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
    char *text = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    if (text == nullptr) return {};
    std::string s(text);
    OPENSSL_free(text);
    return s;
}

namespace {

void append_escaped(std::string &out, unsigned char byte) {
    static const char hex[] = "0123456789ABCDEF";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

// The UTF-8 text with its C0, DEL and C1 controls escaped byte by byte.
void append_text(std::string &out, const unsigned char *s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        bool c1 = c == 0xC2 && i + 1 < n && s[i + 1] >= 0x80 && s[i + 1] <= 0x9F;
        if (c1) {
            append_escaped(out, c);
            append_escaped(out, s[++i]);
        } else if (c < 0x20 || c == 0x7F) {
            append_escaped(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string readable_name(const X509_NAME *name) {
    std::string out;
    if (name == nullptr) return out;
    // What fails to decode is shown escaped: no error of the caller's, so none is left behind.
    ERR_set_mark();
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT *field = X509_NAME_ENTRY_get_object(entry);
        // The short name where OpenSSL has one, as the one-line form names fields.
        int nid = OBJ_obj2nid(field);
        const char *sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        char number[128];
        if (sn == nullptr) OBJ_obj2txt(number, sizeof number, field, 1);
        out += '/';
        out += sn != nullptr ? sn : number;
        out += '=';
        const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
        unsigned char *utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, value);
        if (n >= 0) {
            append_text(out, utf8, static_cast<std::size_t>(n));
        } else {
            // Not text in its own string type: its bytes, printable ASCII kept.
            const unsigned char *raw = ASN1_STRING_get0_data(value);
            for (int k = 0; k < ASN1_STRING_length(value); ++k) {
                if (raw[k] < 0x20 || raw[k] > 0x7E)
                    append_escaped(out, raw[k]);
                else
                    out += static_cast<char>(raw[k]);
            }
        }
        OPENSSL_free(utf8);
    }
    ERR_pop_to_mark();
    return out;
}

std::string readable_subject(const X509 *cert) {
    return readable_name(X509_get_subject_name(cert));
}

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
    return timegm(&tm);
}

std::string time_left(std::time_t not_after, std::time_t now) {
    if (not_after <= now) return "0";
    long long left = static_cast<long long>(not_after) - static_cast<long long>(now);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lldh %02lldm %02llds", left / 3600, (left / 60) % 60,
                  left % 60);
    return buf;
}

ProxyView read_proxy(const std::string &path, std::time_t now) {
    ProxyView view;
    // A FIFO or device planted at the proxy's place must not stall the caller: only a regular
    // file is read, and only so much of it.
    std::string bytes;
    int error = 0;
    bool read = platform::read_regular(path, platform::kCredentialFileLimit, bytes, &error);
    X509Ptr cert;
    if (read) {
        BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, refuse_pass_phrase, nullptr));
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());  // the proxy's key is in the file too
    if (!read && (error == ENOENT || error == ENOTDIR)) return view;
    if (!cert) {
        view.state = ProxyView::State::Unreadable;
        view.error = read ? 0 : error;
        return view;
    }
    view.subject = one_line_subject(cert.get());
    view.readable_subject = readable_subject(cert.get());
    view.not_before = certificate_time(X509_get0_notBefore(cert.get())).value_or(0);
    view.not_after = certificate_time(X509_get0_notAfter(cert.get())).value_or(0);
    view.state = view.not_after < now ? ProxyView::State::Expired : ProxyView::State::Live;
    return view;
}

std::optional<LifetimeCut> lifetime_cut(const X509 *signer, const STACK_OF(X509) * chain,
                                        long hours, std::time_t now) {
    if (signer == nullptr) return std::nullopt;
    std::optional<std::time_t> signer_end = certificate_time(X509_get0_notAfter(signer));
    if (!signer_end) return std::nullopt;
    std::time_t asked = hours != 0 ? now + hours * 3600 : *signer_end;
    std::optional<LifetimeCut> cut;
    auto consider = [&](const X509 *c, std::time_t end) {
        if (end < asked && (!cut || end < cut->end)) cut = LifetimeCut{end, readable_subject(c)};
    };
    consider(signer, *signer_end);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        const X509 *c = sk_X509_value(chain, i);
        if (auto end = certificate_time(X509_get0_notAfter(c))) consider(c, *end);
    }
    return cut;
}

std::string hours_minutes(long seconds) {
    if (seconds < 0) seconds = 0;
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

std::string lifetime_cut_text(const LifetimeCut &cut, std::time_t now) {
    return "The lifetime was cut to " + hours_minutes(static_cast<long>(cut.end - now)) +
           ": the proxy ends on " + format_time(cut.end) + ", when the certificate " + cut.subject +
           " ends.";
}

DisplayTexts display_texts(const ProxyView &view, const std::string &eol) {
    switch (view.state) {
        case ProxyView::State::NotFound:
            return {kNotFound, "", ""};
        case ProxyView::State::Unreadable:
            return {kUnableToRead, "", ""};
        case ProxyView::State::Expired:
            return {subject_text(view.readable_subject, eol), format_time(view.not_before),
                    kExpired};
        case ProxyView::State::Live:
            break;
    }
    return {subject_text(view.readable_subject, eol), format_time(view.not_before),
            format_time(view.not_after)};
}

const std::array<unsigned char, kDestroyBlockSize> &destroy_block() {
    static const std::array<unsigned char, kDestroyBlockSize> block = [] {
        std::array<unsigned char, kDestroyBlockSize> b{};
        const char text[] = "Destroyed by tolvex_proxy_destroy\r\n";
        for (std::size_t i = 0; i + 1 < sizeof text; ++i)
            b[i] = static_cast<unsigned char>(text[i]);
        return b;
    }();
    return block;
}

DestroyResult destroy_proxy_file(const std::string &path) {
    DestroyResult r = destroy_file(path);
    remove_leftover_temporaries(path);
    return r;
}

std::string destroy_problem(const DestroyResult &r, const std::string &path) {
    using Refusal = DestroyResult::Refusal;
    if (!r.existed) return {};
    std::string why = platform::file_error_text(r.error);
    if (r.refusal != Refusal::None && r.refusal != Refusal::NotAFile)
        return "not destroying " + path + ": " + refusal_text(r);
    if (!r.removed) return "cannot delete " + path + ": " + why;
    // Its key may still be on the disk.
    if (!r.overwritten) return path + " was deleted but could not be overwritten first: " + why;
    return {};
}

}  // namespace varn::display
