// Fuzzes quillon's command line. The input is the argument list, arguments separated by NUL
// bytes. The parse must keep the rules the tool documents: an option that takes a value takes the
// next argument whatever it is, the last -out wins, the fields are kept in the order given, no
// other option goes with -info, -exists, -destroy or the fields than -out (and -valid with
// -exists), the numbers stay in their ranges, and a refused command line says why.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz_words.h"
#include "quillon_options.h"

namespace {

using varn::quillon::Field;
using varn::quillon::Options;

bool takes_value(const std::string &arg) {
    return arg == "-hours" || arg == "-bits" || arg == "-cert" || arg == "-key" || arg == "-out" ||
           arg == "-valid" || arg == "-passin" || arg == "-module";
}

std::optional<Field> field_of(const std::string &arg) {
    static const std::pair<const char *, Field> fields[] = {
        {"-timeleft", Field::TimeLeft}, {"-subject", Field::Subject},
        {"-identity", Field::Identity}, {"-issuer", Field::Issuer},
        {"-path", Field::Path},         {"-strength", Field::Strength},
        {"-type", Field::Type},         {"-verify", Field::Verify},
    };
    for (const auto &[name, field] : fields)
        if (arg == name) return field;
    return std::nullopt;
}

// The fields and the -out value the words ask for, values skipped as values.
struct Scan {
    std::vector<Field> fields;
    std::optional<std::string> out;
    bool help = false;
};
Scan scan(const std::vector<std::string> &args) {
    Scan s;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-help" || args[i] == "--help" || args[i] == "-version" ||
            args[i] == "--version") {
            s.help = true;
            return s;
        }
        if (takes_value(args[i]) && i + 1 < args.size()) {
            if (args[i] == "-out") s.out = args[i + 1];
            ++i;
        } else if (auto f = field_of(args[i])) {
            s.fields.push_back(*f);
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> args = varn::fuzz::nul_separated_words(data, size);
    if (args.size() > 64) return 0;

    varn::quillon::ParsedOptions parsed = varn::quillon::parse_options(args);
    if (parsed.options.has_value() == !parsed.error.empty()) abort();
    if (!parsed.options) {
        const std::string &e = parsed.error;
        if (e.rfind("option ", 0) != 0 && e.rfind("unknown option ", 0) != 0 && e[0] != '-')
            abort();
        return 0;
    }
    const Options &o = *parsed.options;
    Scan want = scan(args);
    if (want.help != (o.mode == Options::Mode::Help || o.mode == Options::Mode::Version)) abort();
    if (want.help) return 0;
    if (o.out != want.out) abort();
    if ((o.mode == Options::Mode::Fields) != !o.fields.empty() || o.fields != want.fields) abort();
    if (o.hours < 1 || o.hours > 9999999 || o.bits < 512 || o.bits > 4096) abort();
    // Without -rfc or -legacy the settings choose the kind, so -independent alone is taken.
    if ((o.limited && o.rfc3820) || (o.legacy && (o.rfc3820 || o.independent))) abort();
    if (o.valid_seconds && (o.mode != Options::Mode::Exists || *o.valid_seconds < 0)) abort();
    if (o.mode != Options::Mode::Create &&
        (o.hours != varn::quillon::kDefaultHours || o.bits != varn::quillon::kDefaultBits ||
         o.limited || o.rfc3820 || o.legacy || o.independent || o.cert || o.key || o.passin ||
         o.module))
        abort();
    return 0;
}
