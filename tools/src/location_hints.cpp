/*
 * Turns the library's error records into advice for the user about a missing file or folder.
 * missing_location walks the records and returns the first location that the file system confirms
 * is absent; location_hint then words the message for it. Both look up names in the one table
 * behind source_of, so the settings name that is matched in a record is also the one shown to the
 * user.
 */
#include "location_hints.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths.h"
#include "platform/settings.h"
#include "sslutils.h"

namespace varn::quillon {
namespace {

// The library's reasons for locations it could not use.
constexpr const char *kUndecidedFolder = "NEEDS_TO_BE_DETERMINED";

// One row for each Place: what the message calls it and the names by which a user can set it.
struct Source {
    const char *what;
    const char *option;  // nullptr: none on the command line
    const char *variable;
    const char *setting;
};

// The place's numeric value is the index, so the rows must stay in the order of the Place
// enumerators, and a new enumerator needs a row here.
const Source &source_of(Place place) {
    static const Source sources[] = {
        {"trusted-certificate folder", nullptr, "X509_CERT_DIR", "x509_cert_dir"},
        {"trusted-certificate file", nullptr, "X509_CERT_FILE", "x509_cert_file"},
        {"certificate", "-cert", "X509_USER_CERT", "x509_user_cert"},
        {"private key", "-key", "X509_USER_KEY", "x509_user_key"},
        {"proxy", "-out", "X509_USER_PROXY", "x509_user_proxy"},
    };
    return sources[static_cast<int>(place)];
}

// HOME wins over the password database; with neither, a literal "~" still gives the message a
// readable path.
std::string home() {
    if (const char *h = std::getenv("HOME")) return h;
    return paths::passwd_home().value_or("~");
}

// What to do when none of the sources is set.
std::string fallback(Place place) {
    // Proxy leaves the switch for the return at the end, which also covers a value outside the
    // enumerators.
    switch (place) {
        case Place::TrustedFolder:
            return "or make the folder " + paths::join(home(), ".tolvex/certificates") +
                   " with your CA certificates in it.";
        case Place::TrustedFile:
            return "or set neither, and the folder alone is used.";
        case Place::UserCert:
            return "or put it at " + paths::join(home(), ".tolvex/usercert.pem") + ".";
        case Place::UserKey:
            return "or put it at " + paths::join(home(), ".tolvex/userkey.pem") + ".";
        case Place::Proxy:
            break;
    }
    return "or make one at " + paths::default_proxy_file() + " with quillon.";
}

// The path after "File=" in a record's data.
std::optional<std::string> file_named(const std::string &data) {
    // For data "File=/tmp/a.pem\nmore" the result is "/tmp/a.pem"; with no line feed, find gives
    // npos and substr keeps the rest.
    const std::string label = "File=";
    std::size_t at = data.find(label);
    if (at == std::string::npos) return std::nullopt;
    std::string path = data.substr(at + label.size());
    return path.substr(0, path.find('\n'));
}

// Other stat errors, such as a denied permission, do not count as absence, so no hint claims that
// a file is missing when it merely cannot be reached.
bool does_not_exist(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

std::optional<MissingLocation> missing_location(const std::vector<ErrorRecord> &records) {
    int lib = ERR_user_lib_prxyerr_num();
    for (const ErrorRecord &r : records) {
        // Reason numbers are meaningful only within their own library, so records of other
        // libraries are skipped before the reason is compared.
        if (lib == 0 || ERR_GET_LIB(r.code) != lib) continue;
        int reason = ERR_GET_REASON(r.code);
        if (reason == PRXYERR_R_PROCESS_CERTS) {
            for (Place place : {Place::TrustedFolder, Place::TrustedFile}) {
                std::string label = std::string(source_of(place).setting) + "=";
                std::string path = r.data.substr(label.size());
                if (r.data.rfind(label, 0) == 0 && does_not_exist(path))
                    return MissingLocation{place, path};
            }
        } else if (reason == PRXYERR_R_PROBLEM_NOCERT_FILE ||
                   reason == PRXYERR_R_PROBLEM_NOKEY_FILE) {
            std::optional<std::string> path = file_named(r.data);
            if (path && does_not_exist(*path))
                return MissingLocation{
                    reason == PRXYERR_R_PROBLEM_NOCERT_FILE ? Place::UserCert : Place::UserKey,
                    *path};
        }
    }
    return std::nullopt;
}

std::string location_hint(const MissingLocation &missing) {
    const Source &s = source_of(missing.place);
    std::string settings = settings::key_file(settings::kVarnKey);
    // A place without an option starts at the variable: "Name one in X509_CERT_DIR or as ...",
    // against "Name one with -cert, in X509_USER_CERT or as ..." for the certificate.
    std::string ways = s.option ? std::string("with ") + s.option + ", in " : "in ";
    // The library names the folder so when nothing named one and no default place has one.
    std::string where = missing.path == kUndecidedFolder ? ": none is named or at a default place"
                                                         : " at " + missing.path;
    return std::string("quillon: there is no ") + s.what + where + "\n  Name one " + ways +
           s.variable + " or as \"" + s.setting + "\" in " + settings + ",\n  " +
           fallback(missing.place) + "\n";
}

}  // namespace varn::quillon
