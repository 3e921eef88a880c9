// Fuzzes cardstow's command line. The input is the argument list, arguments separated by NUL
// bytes. The parse must agree with the rules the tool documents: whole-word options in any
// order, a value option takes the next argument, the last occurrence wins, anything else is an
// unknown option (reported) and a value option at the end has none; -help and -version (also
// with two dashes) end the reading. PINs given as values are
// wiped from the argument list once copied.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_words.h"
#include "options.h"

namespace {

using cardstow::Options;

struct ValueName {
    const char *name;
    const char *Options::*field;
    bool pin;
};
const ValueName kValues[] = {
    {"-cert", &Options::cert, false},        {"-key", &Options::key, false},
    {"-label", &Options::label, false},      {"-data", &Options::data, false},
    {"-log", &Options::log, false},          {"-card", &Options::card, false},
    {"-userpin", &Options::userpin, true},   {"-sopin", &Options::sopin, true},
    {"-oldsopin", &Options::oldsopin, true}, {"-passin", &Options::passin, false},
    {"-module", &Options::module, false},
};

// What the documented rules make of the arguments.
struct Expected {
    bool ok = true;
    std::string err;
    std::map<std::string, bool> flags{{"-debug", false}, {"-init", false}, {"-info", false}};
    bool help = false, version = false;
    std::map<std::string, std::optional<std::string>> values{{"-label", "Tolvex"},
                                                             {"-card", "Tolvex"}};
    std::vector<size_t> pin_args;  // indexes of the arguments taken as PINs
};

const ValueName *value_name(const std::string &arg) {
    for (const ValueName &v : kValues)
        if (arg == v.name) return &v;
    return nullptr;
}

Expected expected(const std::vector<std::string> &args) {
    Expected e;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Help and version end the reading: nothing after them is looked at.
        if (arg == "-help" || arg == "--help" || arg == "-version" || arg == "--version") {
            (arg.find("help") != std::string::npos ? e.help : e.version) = true;
            return e;
        }
        if (e.flags.count(arg) != 0) {
            e.flags[arg] = true;
        } else if (const ValueName *v = value_name(arg)) {
            if (i + 1 >= args.size()) {
                e.ok = false;
                return e;
            }
            e.values[arg] = args[++i];
            if (v->pin) e.pin_args.push_back(i);
        } else {
            e.err = "unknown option " + arg + "\n";
            e.ok = false;
            return e;
        }
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> args = {"cardstow"};
    for (std::string &word : varn::fuzz::nul_separated_words(data, size))
        args.push_back(std::move(word));
    if (args.size() > 64) return 0;

    // argv as a program gets it: writable strings the parser may wipe.
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    for (const std::string &a : args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    for (std::vector<char> &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    char *err_text = nullptr;
    size_t err_size = 0;
    FILE *err = open_memstream(&err_text, &err_size);
    if (err == nullptr) abort();
    Options options;
    bool ok = cardstow::parse_options(static_cast<int>(args.size()), argv.data(), options, err);
    fclose(err);
    std::string printed(err_text, err_size);
    free(err_text);

    Expected want = expected(args);
    if (ok != want.ok || printed != want.err) abort();
    if (!ok) return 0;
    if (options.debug != want.flags["-debug"] || options.init != want.flags["-init"] ||
        options.info != want.flags["-info"] || options.help != want.help ||
        options.version != want.version)
        abort();
    for (const ValueName &v : kValues) {
        const char *got = options.*(v.field);
        const std::optional<std::string> &value = want.values[v.name];
        if ((got != nullptr) != value.has_value()) abort();
        if (got != nullptr && *value != got) abort();
    }
    for (size_t i : want.pin_args) {
        for (size_t k = 0; k < args[i].size(); ++k)
            if (argv[i][k] != '\0') abort();
    }
    return 0;
}
