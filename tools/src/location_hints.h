#pragma once
// After the library's records, quillon says which location is missing and how to give it: the
// option, the environment variable, the settings value and the default.
#include <optional>
#include <string>
#include <vector>

namespace varn::quillon {

// One record of OpenSSL's error queue as quillon prints it.
struct ErrorRecord {
    unsigned long code = 0;
    std::string func;
    std::string text;  // the reason in words
    std::string data;  // the texts the library attached
};

enum class Place { TrustedFolder, TrustedFile, UserCert, UserKey, Proxy };

struct MissingLocation {
    Place place;
    std::string path;
};

// The location that the library's records say is missing: a trusted folder or file it could not
// reach, or a certificate or key file that does not exist.
std::optional<MissingLocation> missing_location(const std::vector<ErrorRecord> &records);

// "quillon: there is no ... at PATH" and the ways to give one, a line each.
std::string location_hint(const MissingLocation &missing);

}  // namespace varn::quillon
