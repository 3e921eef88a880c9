#pragma once
// How the kit shows a proxy and how it destroys one, shared by quillon and zuvane: the subject one
// component per line, times in the 24-character form, the state of the proxy file, and the
// overwrite-then-delete of Destroy.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace varn::display {

inline constexpr const char *kNotFound = "Not found";
inline constexpr const char *kUnableToRead = "Unable to read";
inline constexpr const char *kExpired = "   EXPIRED";

// The components of a one-line name ("/C=XX/O=Org/CN=Jane"), each keeping its leading '/'. Every
// '/' after the first character starts a new component, as the proxy manager has always split.
std::vector<std::string> subject_lines(const std::string &one_line);
// The components joined by eol, with none after the last.
std::string subject_text(const std::string &one_line, const std::string &eol);
// X509_NAME_oneline of the certificate's subject: the escaped form ("\xC3\xAB") that scripts
// read and compare.
std::string one_line_subject(const X509 *cert);
// The same layout for people to read: every value decoded to UTF-8 text ("/CN=Zoë"). Control
// characters, and the bytes of a value that cannot be decoded, are escaped as in the one-line
// form, so the text never holds a line break or a terminal control of the certificate's.
std::string readable_name(const X509_NAME *name);
std::string readable_subject(const X509 *cert);

// "Www Mmm dd hh:mm:ss yyyy" in local time, in English whatever the locale (the day right-aligned
// in three characters). Empty when the time cannot be converted.
std::string format_time(std::time_t t);
// Seconds since 1970 UTC of a certificate time; nothing when it cannot be read. UTCTime goes
// through the kit's own ASN1_UTCTIME_mktime; a GeneralizedTime (years from 2050 on) is read as
// such rather than misread as a UTCTime.
std::optional<std::time_t> certificate_time(const ASN1_TIME *t);
// "7h 05m 09s"; "0" when nothing is left.
std::string time_left(std::time_t not_after, std::time_t now);

// What the proxy file holds.
struct ProxyView {
    enum class State { NotFound, Unreadable, Live, Expired };
    State state = State::NotFound;
    std::string subject;           // one-line form
    std::string readable_subject;  // the same decoded to text, as the displays show it
    std::time_t not_before = 0;
    std::time_t not_after = 0;
    int error = 0;  // why an unreadable file could not be read (errno or kNotRegular), else 0
};
// Reads the first certificate of the proxy file. A proxy whose end is before now has expired;
// one that ends in the current second is still live. Only a regular file is read (a FIFO,
// device or folder is unreadable and never blocks); only a missing file is "not found".
ProxyView read_proxy(const std::string &path, std::time_t now);

// A proxy asked for `hours` (0: the signer's own end) is cut to end with the first certificate of
// its signer's chain to end, the signer included: that end, and whose it is (readable). Nothing
// when the lifetime is not cut.
struct LifetimeCut {
    std::time_t end = 0;
    std::string subject;
};
std::optional<LifetimeCut> lifetime_cut(const X509 *signer, const STACK_OF(X509) * chain,
                                        long hours, std::time_t now);
// "7 h 52 min", whole minutes, for a number of seconds (0 below a minute).
std::string hours_minutes(long seconds);
// What the proxy manager and quillon tell the user when the lifetime was cut.
std::string lifetime_cut_text(const LifetimeCut &cut, std::time_t now);

// The proxy manager's three display texts for a view: subject (lines joined by eol), created and
// good till; "Not found" / "Unable to read" with empty times, "   EXPIRED" for an expired proxy.
struct DisplayTexts {
    std::string subject;
    std::string created;
    std::string good_till;
};
DisplayTexts display_texts(const ProxyView &view, const std::string &eol);

// 35 characters "Destroyed by tolvex_proxy_destroy\r\n" and 29 zero bytes.
inline constexpr std::size_t kDestroyBlockSize = 64;
const std::array<unsigned char, kDestroyBlockSize> &destroy_block();

struct DestroyResult {
    // Why a destroy left what it found as it was.
    enum class Refusal {
        None,
        NotAFile,    // a folder, FIFO or device (error EISDIR or kNotRegular)
        Link,        // a symbolic link: not followed, and not the proxy file itself
        OtherUser,   // a file or link of another user
        HardLinks,   // a file with more names than this one
        TooLarge,    // beyond what a proxy file can hold
        Empty,       // an empty file
        NotAProxy,   // no certificate first, or no private key after it
        Unreadable,  // could not be read to check what it holds (error)
    };
    bool existed = false;      // something was at the path
    bool overwritten = false;  // a regular file whose every byte was overwritten
    bool removed = false;      // the path is gone
    int error = 0;             // errno of the failed step
    Refusal refusal = Refusal::None;
    unsigned long owner = 0;  // the other user's id (OtherUser)
    unsigned long links = 0;  // the file's number of names (HardLinks)
    std::string link_target;  // where a link points (Link)
};
// Overwrites every byte of the proxy file with the destroy block (repeated, the last one cut to
// fit), then deletes it. Only the user's own proxy credential is destroyed: a regular file with
// one name, of at most the credential-file bound, holding a PEM certificate first and a private
// key after it. A read-only one is made writable by its owner for the overwrite. Anything else
// (a link, another user's file, a file with other names, one that holds no proxy) is refused and
// left as it was. A proxy that could not be overwritten is still deleted, and says so
// (overwritten false, error set). Hidden temporaries that an interrupted create left beside the
// proxy are overwritten and removed in every case.
DestroyResult destroy_proxy_file(const std::string &path);

// What went wrong, as a sentence that names the path: why it was left as it was ("not destroying
// <path>: it is empty, so it holds no proxy"), or that it was deleted without its overwrite.
// Empty when the proxy was destroyed or there was none.
std::string destroy_problem(const DestroyResult &r, const std::string &path);

}  // namespace varn::display
