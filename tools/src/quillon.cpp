// quillon: the console proxy tool. Creates a proxy from the user's certificate and key, shows the
// current proxy, or destroys it, as the proxy manager's Create, view and Destroy do.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "proxy_display.h"
#include "sslutils.h"

namespace {

using varn::display::ProxyView;

// One status per step that can fail, so that scripts can tell them apart.
enum Exit {
    kOk = 0,
    kNoLiveProxy = 1,  // -info: no proxy, or not a live one
    kUsageError = 2,
    kLocations = 3,
    kLoadCert = 4,
    kLoadKey = 5,
    kCreate = 6,
    kReadBack = 7,
    kDestroy = 8,
};

constexpr unsigned long kDefaultHours = 8;
// 2048 rather than the proxy manager's historical 512: a 512-bit proxy is refused by TLS peers.
constexpr unsigned long kDefaultBits = 2048;

const char kUsage[] =
    "Usage: quillon [-hours N] [-bits N] [-limited] [-cert FILE] [-key FILE] [-out FILE]\n"
    "       quillon -info [-out FILE]\n"
    "       quillon -destroy [-out FILE]\n"
    "       quillon -help | -version\n"
    "\n"
    "Makes a proxy credential from your certificate and key, shows the current one, or\n"
    "destroys it.\n"
    "\n"
    "  -hours N    lifetime of the proxy in hours, 1 to 9999999 (default 8)\n"
    "  -bits N     size of the proxy's new RSA key, 512 to 4096 (default 2048)\n"
    "  -limited    make a limited proxy\n"
    "  -cert FILE  your certificate file, or a card reference SC:card:label\n"
    "  -key FILE   your private-key file, or a card reference SC:card:label\n"
    "  -out FILE   the proxy file\n"
    "  -info       show the proxy; exit 0 when it is live, 1 otherwise\n"
    "  -destroy    overwrite and delete the proxy file\n"
    "  -help       show this text\n"
    "  -version    show the version\n"
    "\n"
    "Locations not given come from X509_USER_CERT, X509_USER_KEY and X509_USER_PROXY,\n"
    "then from the settings that zuvane's Options dialog writes, then from the defaults\n"
    "~/.tolvex/usercert.pem, ~/.tolvex/userkey.pem and /tmp/x509up_u<uid>.\n";

struct Options {
    enum class Mode { Create, Info, Destroy, Help, Version };
    Mode mode = Mode::Create;
    unsigned long hours = kDefaultHours;
    unsigned long bits = kDefaultBits;
    bool limited = false;
    std::optional<std::string> cert, key, out;
    const char *create_option = nullptr;  // the first option that only Create takes
};

int usage_error(const std::string &message) {
    std::fprintf(stderr, "quillon: %s\nTry 'quillon -help' for more information.\n",
                 message.c_str());
    return kUsageError;
}

// A whole number in [low, high], digits only.
bool parse_number(const char *text, unsigned long low, unsigned long high, unsigned long &out) {
    if (text == nullptr || *text == '\0' || std::strlen(text) > 9) return false;
    unsigned long value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (value < low || value > high) return false;
    out = value;
    return true;
}

// The parsed options, or the exit status of a usage error (already reported).
std::optional<Options> parse(int argc, char **argv, int &status) {
    Options o;
    auto set_mode = [&o](Options::Mode m) {
        if (o.mode != Options::Mode::Create && o.mode != m) return false;
        o.mode = m;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        auto missing = [&]() {
            status = usage_error("option " + arg + " needs a value");
            return std::nullopt;
        };
        if (arg == "-hours" || arg == "-bits") {
            bool hours = arg == "-hours";
            if (!o.create_option) o.create_option = argv[i];
            const char *v = value();
            if (v == nullptr) return missing();
            bool ok =
                hours ? parse_number(v, 1, 9999999, o.hours) : parse_number(v, 512, 4096, o.bits);
            if (!ok) {
                status = usage_error(hours ? "-hours takes a whole number from 1 to 9999999"
                                           : "-bits takes a whole number from 512 to 4096");
                return std::nullopt;
            }
        } else if (arg == "-limited") {
            if (!o.create_option) o.create_option = argv[i];
            o.limited = true;
        } else if (arg == "-cert" || arg == "-key" || arg == "-out") {
            if (arg != "-out" && !o.create_option) o.create_option = argv[i];
            const char *v = value();
            if (v == nullptr) return missing();
            (arg == "-cert" ? o.cert : arg == "-key" ? o.key : o.out) = std::string(v);
        } else if (arg == "-info" || arg == "-destroy") {
            if (!set_mode(arg == "-info" ? Options::Mode::Info : Options::Mode::Destroy)) {
                status = usage_error("-info and -destroy cannot be combined");
                return std::nullopt;
            }
        } else if (arg == "-help" || arg == "--help") {
            o.mode = Options::Mode::Help;
            return o;
        } else if (arg == "-version" || arg == "--version") {
            o.mode = Options::Mode::Version;
            return o;
        } else {
            status = usage_error("unknown option " + arg);
            return std::nullopt;
        }
    }
    if (o.mode != Options::Mode::Create && o.create_option != nullptr) {
        status = usage_error(std::string(o.mode == Options::Mode::Info ? "-info" : "-destroy") +
                             " takes no " + o.create_option);
        return std::nullopt;
    }
    return o;
}

// Prints the step that failed and then the error queue, earliest record first, each record's
// details on their own lines as the library wrote them.
void print_errors(const char *caption) {
    std::fprintf(stderr, "quillon: %s\n", caption);
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
        const char *reason = ERR_reason_error_string(e);
        // A system record carries errno, which OpenSSL leaves to the caller to put in words.
        std::string text = reason != nullptr     ? reason
                           : ERR_SYSTEM_ERROR(e) ? std::strerror(ERR_GET_REASON(e))
                                                 : "reason " + std::to_string(ERR_GET_REASON(e));
        std::string detail;
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0')
            detail = data[0] == '\n' ? std::string(data)
                                     : (text.back() == ':' ? " " : ": ") + std::string(data);
        bool named = func != nullptr && *func != '\0';
        std::fprintf(stderr, "  %s%s%s%s\n", named ? func : "", named ? ": " : "", text.c_str(),
                     detail.c_str());
    }
}

// The library's strings, freed with OpenSSL's allocator.
struct OsslFree {
    void operator()(char *p) const { OPENSSL_free(p); }
};
using OsslString = std::unique_ptr<char, OsslFree>;

OsslString copy_of(const std::optional<std::string> &s) {
    return OsslString(s ? OPENSSL_strdup(s->c_str()) : nullptr);
}

struct Locations {
    std::string proxy, cert, key;
};

// The locations as the library decides them, with the options as the caller's own values.
bool find_locations(const Options &o, Locations &loc) {
    OsslString in_proxy = copy_of(o.out), in_cert = copy_of(o.cert), in_key = copy_of(o.key);
    char *dir = nullptr, *proxy = in_proxy.get(), *cert = in_cert.get(), *key = in_key.get();
    int rc = proxy_get_filenames(0, nullptr, &dir, &proxy, &cert, &key);
    // What came back are new copies; what went in stays ours.
    OsslString out_dir(dir);
    OsslString out_proxy(proxy != in_proxy.get() ? proxy : nullptr);
    OsslString out_cert(cert != in_cert.get() ? cert : nullptr);
    OsslString out_key(key != in_key.get() ? key : nullptr);
    if (rc != 0 || !out_proxy || !out_cert || !out_key) return false;
    loc = {out_proxy.get(), out_cert.get(), out_key.get()};
    // Without a certificate setting the library takes the default pair and passes over the
    // key's sources; a key named on the command line still counts.
    if (o.key) loc.key = *o.key;
    return true;
}

void show_proxy(const std::string &path, const ProxyView &view, std::time_t now) {
    namespace d = varn::display;
    d::DisplayTexts t = d::display_texts(view, "\n");
    std::printf("Proxy file:  %s\n", path.c_str());
    if (view.state == ProxyView::State::NotFound || view.state == ProxyView::State::Unreadable) {
        std::printf("%s\n", t.subject.c_str());
        if (view.error != 0)
            std::fprintf(stderr, "quillon: cannot read %s: %s\n", path.c_str(),
                         varn::platform::file_error_text(view.error).c_str());
        return;
    }
    bool expired = view.state == ProxyView::State::Expired;
    std::printf("Subject:\n%s\n", t.subject.c_str());
    std::printf("Valid from:  %s\n", t.created.c_str());
    std::printf("Valid until: %s\n", expired ? "EXPIRED" : t.good_till.c_str());
    std::printf("Time left:   %s\n", d::time_left(view.not_after, now).c_str());
}

struct DescFree {
    void operator()(proxy_cred_desc *p) const { proxy_cred_desc_free(p); }
};

int create(const Options &o) {
    Locations loc;
    if (!find_locations(o, loc)) {
        print_errors("One or more of the files are not valid");
        return kLocations;
    }
    std::unique_ptr<proxy_cred_desc, DescFree> desc(proxy_cred_desc_new());
    if (!desc) {
        std::fprintf(stderr, "quillon: out of memory\n");
        return kLoadCert;
    }
    if (proxy_load_user_cert(desc.get(), loc.cert.c_str(), nullptr, nullptr) != 0) {
        print_errors("Create - Load Cert");
        return kLoadCert;
    }
    std::string subject = varn::display::one_line_subject(desc->user_cert);
    std::printf("Your identity:\n%s\n", varn::display::subject_text(subject, "\n").c_str());
    // The pass-phrase prompt goes to the terminal; what was printed comes first.
    std::fflush(stdout);
    if (proxy_load_user_key(desc.get(), loc.key.c_str(), nullptr, nullptr) != 0) {
        print_errors("Create - Load Key");
        return kLoadKey;
    }
    std::printf("Creating a%s proxy of %lu bits for %lu hours\n", o.limited ? " limited" : "",
                o.bits, o.hours);
    std::fflush(stdout);
    if (proxy_create_local(desc.get(), loc.proxy.c_str(), static_cast<int>(o.hours),
                           static_cast<int>(o.bits), o.limited ? 1 : 0, nullptr) != 0) {
        print_errors("Create");
        return kCreate;
    }
    std::time_t now = std::time(nullptr);
    ProxyView view = varn::display::read_proxy(loc.proxy, now);
    if (view.state == ProxyView::State::NotFound || view.state == ProxyView::State::Unreadable) {
        std::fprintf(stderr, "quillon: the new proxy cannot be read back from %s\n",
                     loc.proxy.c_str());
        return kReadBack;
    }
    show_proxy(loc.proxy, view, now);
    return kOk;
}

// -info and -destroy need only the proxy file; a location given on the command line is used
// as it stands.
bool proxy_location(const Options &o, std::string &proxy) {
    if (o.out) {
        proxy = *o.out;
        return true;
    }
    Locations loc;
    if (!find_locations(o, loc)) return false;
    proxy = loc.proxy;
    return true;
}

int info(const Options &o) {
    std::string proxy;
    if (!proxy_location(o, proxy)) {
        print_errors("One or more of the files are not valid");
        return kNoLiveProxy;
    }
    std::time_t now = std::time(nullptr);
    ProxyView view = varn::display::read_proxy(proxy, now);
    show_proxy(proxy, view, now);
    return view.state == ProxyView::State::Live ? kOk : kNoLiveProxy;
}

int destroy(const Options &o) {
    std::string proxy;
    if (!proxy_location(o, proxy)) {
        print_errors("One or more of the files are not valid");
        return kLocations;
    }
    varn::display::DestroyResult r = varn::display::destroy_proxy_file(proxy);
    if (!r.existed) {
        std::printf("No proxy to destroy: %s\n", proxy.c_str());
        return kOk;
    }
    std::string why = varn::platform::file_error_text(r.error);
    if (!r.removed) {
        std::fprintf(stderr, "quillon: cannot delete %s: %s\n", proxy.c_str(), why.c_str());
        return kDestroy;
    }
    if (!r.overwritten && r.error != 0)
        std::fprintf(stderr, "quillon: %s was deleted but could not be overwritten first: %s\n",
                     proxy.c_str(), why.c_str());
    std::printf("Proxy destroyed: %s\n", proxy.c_str());
    return kOk;
}

// An interrupted run takes with it any temporary it had named, then ends as the signal says.
void end_on_signal(int sig) {
    varn::platform::remove_pending_temp_files();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The user's key, pass phrase and the new proxy key pass through this process: no core dump
// may hold them.
void guard_secrets() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct sigaction sa {};
    sa.sa_handler = end_on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

int main(int argc, char **argv) {
    guard_secrets();
    ERR_load_prxyerr_strings(0);
    OPENSSL_init_ssl(0, nullptr);

    int status = kOk;
    std::optional<Options> options = parse(argc, argv, status);
    if (!options) return status;
    switch (options->mode) {
        case Options::Mode::Help:
            std::fputs(kUsage, stdout);
            return kOk;
        case Options::Mode::Version:
            std::printf("quillon (Varn) %s\n", VARN_VERSION);
            return kOk;
        case Options::Mode::Info:
            return info(*options);
        case Options::Mode::Destroy:
            return destroy(*options);
        case Options::Mode::Create:
            break;
    }
    return create(*options);
}
