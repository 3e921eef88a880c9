#pragma once
// The command line of cardstow: options in any order, each recognised only by its whole name;
// an option with a value takes the next argument, and the last occurrence wins.
#include <openssl/crypto.h>

#include <cstdio>
#include <string>

namespace cardstow {

struct Options {
    bool debug = false;  // accepted; has no effect
    bool init = false;
    bool info = false;
    const char *cert = nullptr;
    const char *key = nullptr;
    const char *label = "Tolvex";
    const char *data = nullptr;
    const char *log = nullptr;
    const char *card = "Tolvex";
    const char *userpin = nullptr;
    const char *sopin = nullptr;
    const char *oldsopin = nullptr;
    const char *passin =
        nullptr;  // where -key's pass phrase is read from (file:, fd:, env:, stdin)
    const char *module = nullptr;  // the PKCS#11 module, before the settings value
    bool help = false;             // -help: the usage text on standard output
    bool version = false;

    // PINs given on the command line are kept here, and their arguments wiped, so that the
    // process list stops showing them once the options are read.
    std::string pin_copies[3];

    Options() = default;
    Options(const Options &) = delete;  // the PIN fields point into pin_copies
    Options &operator=(const Options &) = delete;
    ~Options() {
        for (std::string &pin : pin_copies)
            if (!pin.empty()) OPENSSL_cleanse(pin.data(), pin.size());
    }
};

// Fills options from argv. False after an unknown option (reported on err) or an option
// missing its value; the caller then shows the usage text. -help and -version (or --help,
// --version) end the reading: the caller shows what they ask for and nothing else is done.
bool parse_options(int argc, char **argv, Options &options, std::FILE *err);

// The usage text, line by line, with the name the program was started by (without its folder).
void print_usage(std::FILE *out, const char *program);

}  // namespace cardstow
