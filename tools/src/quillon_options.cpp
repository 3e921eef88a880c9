/*
 * Turns the command-line words into an Options value in one pass from left to right, or stops at
 * the first usage error with its message. Small helpers check numbers, times and field names,
 * while lambdas inside the loop share the index, the mode and the two remembered option names.
 * Rules that depend on the mode or on a pair of options wait until every word is read, so the
 * order of the options does not matter to them.
 */
#include "quillon_options.h"

#include <cstddef>

namespace varn::quillon {
namespace {

// A whole number in [low, high], digits only.
bool parse_number(const std::string &text, unsigned long low, unsigned long high,
                  unsigned long &out) {
    // At most nine digits, leading zeros included, so the value stays below 1000000000 and cannot
    // overflow even a 32-bit unsigned long.
    if (text.empty() || text.size() > 9) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // out is written only on success; a refused number leaves the caller's default in place.
    if (value < low || value > high) return false;
    out = value;
    return true;
}

// "H:M", minutes below 60, in seconds.
bool parse_hours_minutes(const std::string &text, long &seconds) {
    // Splits at the first colon. Both sides must be non-empty and the minutes at most two digits,
    // so "2:" and "1:2:3" fail, while "2:5" means two hours and five minutes.
    std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
        text.size() - colon - 1 > 2)
        return false;
    unsigned long hours = 0, minutes = 0;
    if (!parse_number(text.substr(0, colon), 0, 9999999, hours) ||
        !parse_number(text.substr(colon + 1), 0, 59, minutes))
        return false;
    // "2:30" gives 2 * 3600 + 30 * 60 = 9000.
    seconds = static_cast<long>(hours * 3600 + minutes * 60);
    return true;
}

struct FieldName {
    const char *option;
    Field field;
};
const FieldName kFields[] = {
    {"-timeleft", Field::TimeLeft}, {"-subject", Field::Subject}, {"-identity", Field::Identity},
    {"-issuer", Field::Issuer},     {"-path", Field::Path},       {"-strength", Field::Strength},
    {"-type", Field::Type},         {"-verify", Field::Verify},
};

// The result points into the static table, or is null when arg names no field, which lets the
// caller test and bind it in one condition.
const FieldName *field_named(const std::string &arg) {
    for (const FieldName &f : kFields)
        if (arg == f.option) return &f;
    return nullptr;
}

}  // namespace

ParsedOptions parse_options(const std::vector<std::string> &args) {
    Options o;
    std::string mode_option;    // the option that chose the mode
    std::string create_option;  // the first option that only a creation takes
    auto fail = [](std::string message) { return ParsedOptions{std::nullopt, std::move(message)}; };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const std::string *value = nullptr;
        auto take_value = [&] {
            // Advancing i makes the loop skip the value, and arg still refers to the option itself
            // for messages. The next word is taken even if it starts with a dash.
            value = i + 1 < args.size() ? &args[++i] : nullptr;
            return value != nullptr;
        };
        auto missing = [&] { return fail("option " + arg + " needs a value"); };
        auto creation_only = [&] {
            if (create_option.empty()) create_option = arg;
        };
        // Each of -info, -exists, -destroy and the fields asks for something else to be done.
        auto choose = [&](Options::Mode m) {
            // Create doubles as "nothing chosen yet". Repeating the same mode is accepted, which
            // is how several fields add up, and mode_option keeps the first word: "-subject -info"
            // reports "-subject and -info cannot be combined".
            if (o.mode != Options::Mode::Create && o.mode != m) return false;
            if (o.mode == Options::Mode::Create) mode_option = arg;
            o.mode = m;
            return true;
        };

        if (arg == "-hours" || arg == "-bits") {
            bool hours = arg == "-hours";
            creation_only();
            if (!take_value()) return missing();
            bool ok = hours ? parse_number(*value, 1, 9999999, o.hours)
                            : parse_number(*value, 512, 4096, o.bits);
            if (!ok)
                return fail(hours ? "-hours takes a whole number from 1 to 9999999"
                                  : "-bits takes a whole number from 512 to 4096");
        } else if (arg == "-limited" || arg == "-rfc" || arg == "-independent" ||
                   arg == "-legacy") {
            creation_only();
            (arg == "-limited"  ? o.limited
             : arg == "-rfc"    ? o.rfc3820
             : arg == "-legacy" ? o.legacy
                                : o.independent) = true;
        } else if (arg == "-cert" || arg == "-key" || arg == "-out" || arg == "-passin" ||
                   arg == "-module") {
            // -out is left out of the creation-only options, so the other modes accept it too.
            if (arg != "-out") creation_only();
            if (!take_value()) return missing();
            (arg == "-cert"     ? o.cert
             : arg == "-key"    ? o.key
             : arg == "-out"    ? o.out
             : arg == "-module" ? o.module
                                : o.passin) = *value;
        } else if (arg == "-valid") {
            if (!take_value()) return missing();
            long seconds = 0;
            if (!parse_hours_minutes(*value, seconds))
                return fail("-valid takes hours:minutes, such as 2:30");
            o.valid_seconds = seconds;
        } else if (const FieldName *f = field_named(arg)) {
            if (!choose(Options::Mode::Fields))
                return fail(mode_option + " and " + arg + " cannot be combined");
            // Order and duplicates are kept.
            o.fields.push_back(f->field);
        } else if (arg == "-info" || arg == "-destroy" || arg == "-exists") {
            Options::Mode m = arg == "-info"      ? Options::Mode::Info
                              : arg == "-destroy" ? Options::Mode::Destroy
                                                  : Options::Mode::Exists;
            if (!choose(m)) return fail(mode_option + " and " + arg + " cannot be combined");
        } else if (arg == "-help" || arg == "--help") {
            // Returns at once: later words are not read and the closing checks are skipped, but an
            // error in an earlier word has already won.
            o.mode = Options::Mode::Help;
            return {o, ""};
        } else if (arg == "-version" || arg == "--version") {
            o.mode = Options::Mode::Version;
            return {o, ""};
        } else {
            return fail("unknown option " + arg);
        }
    }

    // A mode other than Create was set through choose here, so mode_option is not empty. "-hours
    // 12 -info" gives "-info takes no -hours".
    if (o.mode != Options::Mode::Create && !create_option.empty())
        return fail(mode_option + " takes no " + create_option);
    // Tests whether the option was given, not its value, so "-valid 0:00" counts as well.
    if (o.valid_seconds && o.mode != Options::Mode::Exists)
        return fail(o.mode == Options::Mode::Create ? "-valid needs -exists"
                                                    : mode_option + " takes no -valid");
    if (o.legacy && o.rfc3820) return fail("-legacy and -rfc cannot be combined");
    // Without -rfc the settings may still choose an RFC 3820 proxy; the program decides.
    if (o.independent && o.legacy) return fail("-independent needs -rfc");
    // An RFC 3820 proxy says what it may do in its policy language, not in its name.
    if (o.limited && o.rfc3820) return fail("-limited and -rfc cannot be combined");
    return {o, ""};
}

}  // namespace varn::quillon
