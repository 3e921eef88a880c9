#pragma once
// quillon's command line: single-dash whole words, as with cardstow. The parser only reads the
// words; it prints nothing and touches no file, so it can be run on any input.
#include <optional>
#include <string>
#include <vector>

namespace varn::quillon {

inline constexpr unsigned long kDefaultHours = 8;
// 2048 rather than the proxy manager's historical 512: a 512-bit proxy is refused by TLS peers.
inline constexpr unsigned long kDefaultBits = 2048;

// The one-line answers a script can ask for, printed in the order asked.
enum class Field { TimeLeft, Subject, Identity, Issuer, Path, Strength, Type, Verify };

struct Options {
    enum class Mode { Create, Info, Exists, Fields, Destroy, Help, Version };
    Mode mode = Mode::Create;
    unsigned long hours = kDefaultHours;
    unsigned long bits = kDefaultBits;
    bool limited = false;
    bool rfc3820 = false;      // -rfc
    bool legacy = false;       // -legacy: the kit's own kind, whatever the settings say
    bool independent = false;  // -independent: the RFC 3820 policy language
    std::optional<std::string> cert, key, out;
    // -passin: where the key's pass phrase or the card's PIN is read from, as the user wrote it
    // (checked by the program, which reads it).
    std::optional<std::string> passin;
    std::optional<std::string> module;  // -module: the PKCS#11 module, before the setting
    std::optional<long> valid_seconds;  // -exists -valid H:M
    std::vector<Field> fields;          // Mode::Fields
};

// Options, or the message of a usage error.
struct ParsedOptions {
    std::optional<Options> options;
    std::string error;
};

// args are the words after the program name.
ParsedOptions parse_options(const std::vector<std::string> &args);

}  // namespace varn::quillon
