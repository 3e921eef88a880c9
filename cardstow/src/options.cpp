/*
 * Turns the argument list into an Options and prints the help text. Flags are matched one by one
 * in parse_options, while options that take a value are looked up in a table that says which field
 * to set. Plain values stay pointers into argv, so argv must outlive the Options; PINs are moved
 * into storage the Options owns.
 */
#include "options.h"

#include <cstring>

namespace cardstow {
namespace {

struct ValueOption {
    const char *name;
    const char *Options::*field;
    int pin = -1;  // index into Options::pin_copies for a PIN
};

// The PIN indexes must differ and stay below the size of pin_copies, 3: two options sharing a slot
// would overwrite each other's PIN. Rows without an index keep -1.
const ValueOption kValueOptions[] = {
    {"-cert", &Options::cert},
    {"-key", &Options::key},
    {"-label", &Options::label},
    {"-data", &Options::data},
    {"-log", &Options::log},
    {"-card", &Options::card},
    {"-userpin", &Options::userpin, 0},
    {"-sopin", &Options::sopin, 1},
    {"-oldsopin", &Options::oldsopin, 2},
    {"-passin", &Options::passin},
    {"-module", &Options::module},
};

const ValueOption *value_option(const char *arg) {
    for (const ValueOption &o : kValueOptions)
        if (std::strcmp(arg, o.name) == 0) return &o;
    return nullptr;
}

}  // namespace

bool parse_options(int argc, char **argv, Options &options, std::FILE *err) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-debug") == 0) {
            options.debug = true;
        } else if (std::strcmp(arg, "-init") == 0) {
            options.init = true;
        } else if (std::strcmp(arg, "-info") == 0) {
            options.info = true;
        } else if (std::strcmp(arg, "-help") == 0 || std::strcmp(arg, "--help") == 0) {
            // Later arguments are not looked at: "-help -x" succeeds, "-x -help" fails at "-x".
            options.help = true;
            return true;
        } else if (std::strcmp(arg, "-version") == 0 || std::strcmp(arg, "--version") == 0) {
            options.version = true;
            return true;
        } else if (const ValueOption *o = value_option(arg)) {
            if (i + 1 >= argc) return false;
            // Taken whatever it looks like: "-cert -key" makes "-key" the certificate's file name.
            char *value = argv[++i];
            if (o->pin >= 0) {
                std::string &copy = options.pin_copies[o->pin];
                // A repeated PIN option: the old PIN is wiped first, since the assignment may free
                // its memory or overwrite only part of it.
                if (!copy.empty()) OPENSSL_cleanse(copy.data(), copy.size());
                copy = value;
                OPENSSL_cleanse(value, std::strlen(value));
                // Set after the assignment, which can move the string's buffer.
                options.*(o->field) = copy.c_str();
            } else {
                options.*(o->field) = value;
            }
        } else {
            std::fprintf(err, "unknown option %s\n", arg);
            return false;
        }
    }
    return true;
}

// This text is separate from the option table, so a new option has to be added in both places. A
// program of "/usr/bin/cardstow" prints "cardstow [options]"; a name without a slash is printed
// whole.
void print_usage(std::FILE *out, const char *program) {
    const char *slash = std::strrchr(program, '/');
    std::fprintf(out, "%s [options]\n", slash != nullptr ? slash + 1 : program);
    std::fprintf(out, "where options  are\n");
    std::fprintf(out, " -debug   set debugging on\n");
    std::fprintf(out, " -cert    file name of long term certificate\n");
    std::fprintf(out, " -key     file name of the key for the certificate\n");
    std::fprintf(out, " -label   object label for cert and key on card\n");
    std::fprintf(out, " -init    Initialize a card. For SO user only\n");
    std::fprintf(out, " -card    card label\n");
    std::fprintf(out, " -userpin New User PIN\n");
    std::fprintf(out, " -sopin   New SO PIN\n");
    std::fprintf(out, " -oldsopin Old SO PIN\n");
    std::fprintf(out, "-log      file name of SO User info \n");
    std::fprintf(out, " -data    text stored as a data object with -cert or -key\n");
    std::fprintf(out, " -info    print the card's label\n");
    std::fprintf(out,
                 " -passin  where the key's pass phrase is read: file:PATH, fd:N, env:VAR, "
                 "stdin\n");
    std::fprintf(out, " -module  the PKCS#11 module to load, before the PKCS11.DLL setting\n");
    std::fprintf(out, " -help    show this text\n");
    std::fprintf(out, " -version show the version\n");
}

}  // namespace cardstow
