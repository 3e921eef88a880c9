// quillon: the console proxy tool. Creates a proxy from the user's certificate and key, shows the
// current proxy, or destroys it, as the proxy manager's Create, view and Destroy do.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "location_hints.h"
#include "ossl_ptr.h"
#include "platform/atomic_file.h"
#include "platform/dynload.h"
#include "platform/module_setting.h"
#include "platform/not_dumpable.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/regular_file.h"
#include "platform/secret_source.h"
#include "platform/settings.h"
#include "platform/standard_output.h"
#include "proxy_display.h"
#include "proxy_exists.h"
#include "proxy_kind.h"
#include "proxy_query.h"
#include "quillon_options.h"
#include "scutils.h"
#include "sslutils.h"

namespace {

using varn::display::ProxyView;
using varn::quillon::ErrorRecord;
using varn::quillon::Field;
using varn::quillon::Options;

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
    kOutput = 9,  // standard output closed, or what was printed could not be written
};

const char kUsage[] =
    "Usage: quillon [-hours N] [-bits N] [-limited | -legacy | -rfc [-independent]]\n"
    "               [-cert FILE] [-key FILE] [-passin SOURCE] [-module PATH] [-out FILE]\n"
    "       quillon -info [-out FILE]\n"
    "       quillon -exists [-valid H:M] [-out FILE]\n"
    "       quillon -timeleft | -subject | -identity | -issuer | -path | -strength | -type |\n"
    "               -verify ... [-out FILE]\n"
    "       quillon -destroy [-out FILE]\n"
    "       quillon -help | -version\n"
    "\n"
    "Makes a proxy credential from your certificate and key, shows or checks the current one,\n"
    "or destroys it.\n"
    "\n"
    "  -hours N     lifetime of the proxy in hours, 1 to 9999999 (default 8)\n"
    "  -bits N      size of the proxy's new RSA key, 512 to 4096 (default 2048)\n"
    "  -limited     make a limited proxy\n"
    "  -legacy      make the kit's own kind of proxy (the default)\n"
    "  -rfc         make an RFC 3820 proxy, which standard TLS verifiers accept\n"
    "               (\"proxy_type\": \"rfc3820\" in the settings makes it the default)\n"
    "  -independent an RFC 3820 proxy that holds none of your rights (default: all of them)\n"
    "  -cert FILE   your certificate file, or a card reference SC:card:label\n"
    "  -key FILE    your private-key file, or a card reference SC:card:label\n"
    "  -passin SOURCE\n"
    "               read the key's pass phrase or the card's PIN from SOURCE, not at the\n"
    "               terminal: file:PATH (its first line), fd:N, env:VAR or stdin\n"
    "  -module PATH the PKCS#11 module for card references (before the PKCS11.DLL setting)\n"
    "  -out FILE    the proxy file\n"
    "  -info        show the proxy; exit 0 when it is live, 1 otherwise\n"
    "  -exists      exit 0 when a usable proxy exists, 1 otherwise; prints nothing\n"
    "  -valid H:M   with -exists: one that is valid for at least H hours and M minutes more\n"
    "  -timeleft    seconds the proxy has left (0 when it is not live)\n"
    "  -subject     the proxy's subject\n"
    "  -identity    your subject, the one the proxy stands for\n"
    "  -issuer      the proxy's issuer\n"
    "  -path        the proxy file\n"
    "  -strength    the bits of the proxy's key\n"
    "  -type        full, limited, or RFC 3820 and its policy language\n"
    "  -verify      verify the proxy against the trusted certificates, revocation lists and\n"
    "               signing policies; prints OK or what failed, exit 0 only when it verifies\n"
    "  -destroy     overwrite and delete the proxy file\n"
    "  -help        show this text\n"
    "  -version     show the version\n"
    "\n"
    "The fields print one line each, in the order given.\n"
    "Locations not given come from X509_USER_CERT, X509_USER_KEY and X509_USER_PROXY,\n"
    "then from the settings that zuvane's Options dialog writes, then from the defaults\n"
    "~/.tolvex/usercert.pem, ~/.tolvex/userkey.pem and /tmp/x509up_u<uid>.\n";

int usage_error(const std::string &message) {
    std::fprintf(stderr, "quillon: %s\nTry 'quillon -help' for more information.\n",
                 message.c_str());
    return kUsageError;
}

// Takes every record off OpenSSL's error queue, earliest first.
std::vector<ErrorRecord> take_errors() {
    std::vector<ErrorRecord> records;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
        const char *reason = ERR_reason_error_string(e);
        // A system record carries errno, which OpenSSL leaves to the caller to put in words.
        std::string text = reason != nullptr     ? reason
                           : ERR_SYSTEM_ERROR(e) ? std::strerror(ERR_GET_REASON(e))
                                                 : "reason " + std::to_string(ERR_GET_REASON(e));
        bool has_data = data != nullptr && (flags & ERR_TXT_STRING) != 0;
        records.push_back({e, func ? func : "", text, has_data ? data : ""});
    }
    return records;
}

// One line per record, each record's details on their own lines as the library wrote them.
void print_records(std::FILE *out, const std::vector<ErrorRecord> &records, const char *indent) {
    for (const ErrorRecord &r : records) {
        std::string detail;
        if (!r.data.empty())
            detail = r.data[0] == '\n' ? r.data : (r.text.back() == ':' ? " " : ": ") + r.data;
        bool named = !r.func.empty();
        std::fprintf(out, "%s%s%s%s%s\n", indent, r.func.c_str(), named ? ": " : "", r.text.c_str(),
                     detail.c_str());
    }
}

// Prints the step that failed (with its cause, when one is known), then the records, then which
// location is missing, if one is.
void print_errors(const char *caption, const std::vector<ErrorRecord> &records,
                  const std::string &cause = {}) {
    std::fprintf(stderr, "quillon: %s%s%s\n", caption, cause.empty() ? "" : ": ", cause.c_str());
    print_records(stderr, records, "  ");
    if (auto missing = varn::quillon::missing_location(records))
        std::fputs(varn::quillon::location_hint(*missing).c_str(), stderr);
    // A card reference with no module named anywhere: how to name one.
    for (const ErrorRecord &r : records) {
        if (r.data == "Name of DLL=NONE" && !varn::settings::module_configured()) {
            std::fputs(varn::settings::module_hint("quillon").c_str(), stderr);
            break;
        }
    }
}

// What a card reference's failure comes down to, for the first line: a wrong PIN, or a PKCS#11
// module that cannot be loaded (the card layer's records say only which call failed). module is
// the one in use; empty when the records say neither.
std::string card_cause(const std::vector<ErrorRecord> &records, const std::string &reference,
                       const std::string &module) {
    if (reference.rfind("SC:", 0) != 0) return {};
    const std::string wrong_pin = sc_ERR_code(CKR_PIN_INCORRECT);
    const std::string named = "Name of DLL=";
    for (const ErrorRecord &r : records) {
        if (ERR_GET_LIB(r.code) != ERR_user_lib_scerr_num()) continue;
        int reason = ERR_GET_REASON(r.code);
        if (reason == SCERR_R_LOGIN && r.data.find(wrong_pin) != std::string::npos) {
            std::string card = reference.substr(3, reference.find(':', 3) - 3);
            return "wrong PIN for card " + card;
        }
        if (reason != SCERR_R_NO_PKCS11_DLL) continue;
        if (r.data.rfind(named, 0) == 0 && r.data != named + "NONE") {
            // The loader's own words, without the name it repeats.
            std::string name = r.data.substr(named.size());
            std::string why = varn::dynload::last_error_text();
            if (why.rfind(name + ": ", 0) == 0) why.erase(0, name.size() + 2);
            return "the PKCS#11 module " + name + " cannot be loaded" +
                   (why.empty() ? "" : ": " + why);
        }
        if (r.data == "Cant find C_GetFunctionList" && !module.empty())
            return "the PKCS#11 module " + module +
                   " cannot be loaded: it has no C_GetFunctionList";
    }
    return {};
}

// The PKCS#11 module card references use: -module, else the setting.
std::string module_in_use(const Options &o) {
    namespace settings = varn::settings;
    if (o.module) return *o.module;
    if (auto key = settings::Key::open(settings::kVarnKey, false))
        if (auto value = key->query_value(settings::kModuleValue, settings::kValueLimit))
            return *value;
    return {};
}

// The same for the error queue, which is emptied.
void print_errors(const char *caption) {
    print_errors(caption, take_errors());
}

// The library's strings, freed with OpenSSL's allocator.
using varn::OsslString;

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
    // The kind, in -type's words: peers accept one kind and not the other.
    int error = 0;
    if (auto file = varn::quillon::read_proxy_file(path, &error))
        std::printf("Type:        %s\n",
                    varn::quillon::proxy_type(file->certs.front().get()).c_str());
}

// Flushes what was printed: true when it could not be written.
bool output_lost() {
    return varn::platform::flush_standard_output() != 0;
}

struct DescFree {
    void operator()(proxy_cred_desc *p) const { proxy_cred_desc_free(p); }
};

const char *kind_words(const Options &o) {
    if (o.rfc3820) return o.independent ? "an independent RFC 3820" : "an RFC 3820";
    return o.limited ? "a limited" : "a";
}

// A 4096-bit key can take a while: on a terminal the key generation shows that it goes on.
void show_keygen_progress(int stage, int, void *) {
    static const char marks[] = ".+*\n";
    std::fputc(stage >= 0 && stage < 4 ? marks[stage] : '.', stderr);
    std::fflush(stderr);
}

// The proxy's key is made in a thread of its own while the certificate and key are loaded and
// their PIN or pass phrase is typed; signing waits for it. Should the thread not start, the
// signing step makes the key itself.
void make_key_ahead(proxy_cred_desc *desc, unsigned long bits) {
    ERR_set_mark();
    proxy_cred_desc_set_key_ahead(desc, proxy_key_ahead_start(static_cast<int>(bits)));
    ERR_pop_to_mark();
}

void hint_another_path() {
    std::fputs("  Remove it, or give another path with -out or in X509_USER_PROXY.\n", stderr);
}

// Another user's file or link at the proxy's place is never replaced: say whose it is and what to
// do, since the records alone say only that the file could not be written.
void hint_if_other_users(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || st.st_uid == geteuid()) return;
    std::fprintf(stderr, "quillon: %s belongs to another user (user id %lu)\n", path.c_str(),
                 static_cast<unsigned long>(st.st_uid));
    hint_another_path();
}

// The kit's named proxy, or with -rfc one that standard verifiers accept.
int make_proxy(proxy_cred_desc *desc, const Options &o, const std::string &path) {
    proxy_keygen_cb progress = isatty(STDERR_FILENO) ? show_keygen_progress : nullptr;
    int hours = static_cast<int>(o.hours), bits = static_cast<int>(o.bits);
    if (!o.rfc3820)
        return proxy_create_local(desc, path.c_str(), hours, bits, o.limited ? 1 : 0, progress);
    int language = o.independent ? PROXY_RFC3820_INDEPENDENT : PROXY_RFC3820_INHERIT_ALL;
    return proxy_create_local_rfc3820(desc, path.c_str(), hours, bits, language, progress);
}

// Whether anyone could be asked at a terminal.
bool have_terminal() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Set when the key's pass phrase was asked for with no terminal to ask at.
bool g_no_terminal_for_key = false;

// The library's own dialog, noting when it could not be shown.
int ask_key_passphrase(char *buf, int size, int rwflag, void *userdata) {
    int n = read_passphrase_win32(buf, size, rwflag, userdata);
    if (n <= 0 && !have_terminal()) g_no_terminal_for_key = true;
    return n;
}

// A card's PIN dialog that could not be shown leaves this record of the card layer.
bool pin_dialog_not_shown(const std::vector<ErrorRecord> &records) {
    for (const ErrorRecord &r : records)
        if (ERR_GET_LIB(r.code) == ERR_user_lib_scerr_num() &&
            r.data.find("PIN dialog could not be shown") != std::string::npos)
            return true;
    return false;
}

void say_no_terminal(const char *what, const std::string &where) {
    std::fprintf(stderr, "quillon: no terminal to ask for the %s of %s; give it with -passin\n",
                 what, where.c_str());
}

// -passin: the secret is read once, before anything is loaded, and every pass-phrase or PIN
// dialog of this run answers with it. It is wiped when the run ends.
class DialogAnswer {
  public:
    DialogAnswer() = default;
    ~DialogAnswer() { varn::secrets::set_dialog_answer(nullptr); }
    DialogAnswer(const DialogAnswer &) = delete;  // installed and removed once
    DialogAnswer &operator=(const DialogAnswer &) = delete;

    bool install(const varn::secrets::Source &source) {
        std::string error;
        auto secret = std::make_shared<varn::secrets::Secret>();
        if (!varn::secrets::read_secret(source, *secret, &error)) {
            std::fprintf(stderr, "quillon: cannot read the pass phrase or PIN: %s\n",
                         error.c_str());
            return false;
        }
        varn::secrets::set_dialog_answer(std::move(secret));
        return true;
    }
};

int create(const Options &o, const std::optional<varn::secrets::Source> &passin) {
    DialogAnswer answer;
    if (passin && !answer.install(*passin)) return kLoadKey;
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
    if (o.module) sc_use_module(o.module->c_str());
    make_key_ahead(desc.get(), o.bits);
    if (proxy_load_user_cert(desc.get(), loc.cert.c_str(), nullptr, nullptr) != 0) {
        std::vector<ErrorRecord> records = take_errors();
        if (pin_dialog_not_shown(records) && !have_terminal())
            say_no_terminal("PIN", loc.cert);
        else
            print_errors("Create - Load Cert", records,
                         card_cause(records, loc.cert, module_in_use(o)));
        return kLoadCert;
    }
    std::string subject = varn::display::readable_subject(desc->user_cert);
    std::printf("Your identity:\n%s\n", varn::display::subject_text(subject, "\n").c_str());
    // The pass-phrase prompt goes to the terminal; what was printed comes first. Output that
    // is lost stops the run before anything is asked or made.
    if (output_lost()) return kOutput;
    if (proxy_load_user_key(desc.get(), loc.key.c_str(), ask_key_passphrase, nullptr) != 0) {
        // OpenSSL's records of a pass phrase that nobody could give say no more than this.
        std::vector<ErrorRecord> records = take_errors();
        if (g_no_terminal_for_key)
            say_no_terminal("pass phrase", loc.key);
        else if (pin_dialog_not_shown(records) && !have_terminal())
            say_no_terminal("PIN", loc.key);
        else
            print_errors("Create - Load Key", records,
                         card_cause(records, loc.key, module_in_use(o)));
        return kLoadKey;
    }
    std::printf("Creating %s proxy of %lu bits for %lu hours\n", kind_words(o), o.bits, o.hours);
    if (output_lost()) return kOutput;
    std::time_t started = std::time(nullptr);
    std::optional<varn::display::LifetimeCut> cut = varn::display::lifetime_cut(
        desc->user_cert, desc->chain, static_cast<long>(o.hours), started);
    if (make_proxy(desc.get(), o, loc.proxy) != 0) {
        print_errors("Create");
        hint_if_other_users(loc.proxy);
        return kCreate;
    }
    std::time_t now = std::time(nullptr);
    if (cut) std::printf("%s\n", varn::display::lifetime_cut_text(*cut, now).c_str());
    ProxyView view = varn::display::read_proxy(loc.proxy, now);
    if (view.state == ProxyView::State::NotFound || view.state == ProxyView::State::Unreadable) {
        std::fprintf(stderr, "quillon: the new proxy cannot be read back from %s\n",
                     loc.proxy.c_str());
        return kReadBack;
    }
    show_proxy(loc.proxy, view, now);
    return kOk;
}

// -info, -exists, the fields and -destroy need only the proxy file, which is found as the library
// finds it (the option, X509_USER_PROXY, the settings, the default) without asking for the
// trusted-certificate folder.
// Nothing, said on the error stream, when the settings would give it but cannot: a settings
// file someone else could write, or a value too long to read. The default in its place would
// be another file than the one the settings name (and -destroy would delete it).
std::optional<std::string> proxy_location(const Options &o) {
    namespace settings = varn::settings;
    if (o.out) return *o.out;
    if (const char *env = std::getenv("X509_USER_PROXY")) return env;
    std::string unreadable;
    std::optional<std::string> value;
    if (auto key = settings::Key::open(settings::kVarnKey, false, &unreadable))
        value = key->query_value("x509_user_proxy", settings::kValueLimit, &unreadable);
    if (!unreadable.empty()) {
        std::fprintf(stderr, "quillon: %s\n", unreadable.c_str());
        return std::nullopt;
    }
    return value ? *value : varn::paths::default_proxy_file();
}

void hint_missing_proxy(const std::string &path) {
    std::fputs(varn::quillon::location_hint({varn::quillon::Place::Proxy, path}).c_str(), stderr);
}

// The file holds an unencrypted key: one that someone else could have planted, or that others
// may read or change, is no proxy of the user's. quiet: refused without a word (-exists).
bool proxy_file_is_private(const std::string &path, bool quiet) {
    std::optional<std::string> problem = varn::paths::private_file_problem(path);
    if (problem && !quiet)
        std::fprintf(stderr, "quillon: refusing the proxy file %s: %s\n", path.c_str(),
                     problem->c_str());
    return !problem;
}

int info(const Options &o) {
    std::optional<std::string> location = proxy_location(o);
    if (!location) return kLocations;
    const std::string &proxy = *location;
    if (!proxy_file_is_private(proxy, false)) return kNoLiveProxy;
    std::time_t now = std::time(nullptr);
    ProxyView view = varn::display::read_proxy(proxy, now);
    show_proxy(proxy, view, now);
    if (view.state == ProxyView::State::NotFound) hint_missing_proxy(proxy);
    if (view.state != ProxyView::State::Live) return kNoLiveProxy;
    // Live means usable now: the proxy and every signer in the file are within their validity.
    int error = 0;
    auto file = varn::quillon::read_proxy_file(proxy, &error);
    if (!file) return kNoLiveProxy;
    if (auto out = varn::quillon::first_out_of_validity(*file, now)) {
        std::printf("Not usable:  certificate %d (%s) %s %s\n", out->position, out->subject.c_str(),
                    out->not_yet_valid ? "is not valid before" : "expired",
                    varn::display::format_time(out->when).c_str());
        return kNoLiveProxy;
    }
    // A proxy, and its key beside it: what a program that authenticates with the file needs.
    X509 *first = file->certs.front().get();
    if (!varn::quillon::is_proxy(first)) {
        std::printf("Not usable:  certificate 1 (%s) is not a proxy\n",
                    varn::display::one_line_subject(first).c_str());
        return kNoLiveProxy;
    }
    if (auto problem = varn::quillon::key_problem(*file)) {
        std::printf("Not usable:  %s\n", problem->c_str());
        return kNoLiveProxy;
    }
    return kOk;
}

// -exists: a usable proxy, valid for at least as long as asked. Nothing is printed.
int exists(const Options &o) {
    std::optional<std::string> location = proxy_location(o);
    if (!location) return kLocations;
    const std::string &proxy = *location;
    if (!proxy_file_is_private(proxy, true)) return kNoLiveProxy;
    bool yes = varn::quillon::usable_proxy_exists(proxy, o.valid_seconds.value_or(0));
    return yes ? kOk : kNoLiveProxy;
}

// -verify: the kit's own verification against the trusted-certificate folder, revocation lists
// and signing policies included, as a server using the kit would verify the proxy: the file's key
// must be the certificate's (a client proves it holds it), and each certificate must suit a TLS
// client. Prints "OK" or the records of the failure.
int verify(const varn::quillon::ProxyFile &file) {
    if (auto problem = varn::quillon::key_problem(file)) {
        std::string text = *problem;
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        std::printf("%s\n", text.c_str());
        return kNoLiveProxy;
    }
    // Only what this verification says is printed.
    ERR_clear_error();
    char *dir = nullptr;
    int rc = proxy_get_filenames(1, nullptr, &dir, nullptr, nullptr, nullptr);
    OsslString folder(dir);
    if (rc != 0 || !folder) {
        std::fflush(stdout);
        print_errors("One or more of the files are not valid");
        return kLocations;
    }
    struct ChainFree {
        void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
    };
    std::unique_ptr<STACK_OF(X509), ChainFree> chain(sk_X509_new_null());
    for (std::size_t i = 1; chain && i < file.certs.size(); ++i)
        if (!sk_X509_push(chain.get(), file.certs[i].get())) chain.reset();
    if (!chain) {
        std::fprintf(stderr, "quillon: out of memory\n");
        return kNoLiveProxy;
    }
    proxy_verify_settings settings;
    proxy_verify_ctx_init(&settings);
    settings.cert_dir = folder.get();
    proxy_verify_state state;
    proxy_verify_init(&state, &settings);
    int verified = proxy_verify_cert_chain(file.certs[0].get(), chain.get(), &state);
    std::vector<ErrorRecord> records = take_errors();
    if (verified == 1) {
        X509 *unsuitable = varn::quillon::unsuitable_for_tls_client(state.chain);
        if (unsuitable != nullptr) {
            verified = 0;
            records.clear();
            OsslString subject(X509_NAME_oneline(X509_get_subject_name(unsuitable), nullptr, 0));
            OsslString issuer(X509_NAME_oneline(X509_get_issuer_name(unsuitable), nullptr, 0));
            records.push_back({0, "", "Certificate verify failed:",
                               std::string("\n        error=") +
                                   X509_verify_cert_error_string(X509_V_ERR_INVALID_PURPOSE) +
                                   "\n        subject=" + (subject ? subject.get() : "") +
                                   "\n        issuer =" + (issuer ? issuer.get() : "")});
        }
    }
    proxy_verify_release(&state);
    if (verified == 1) {
        std::puts("OK");
        return kOk;
    }
    if (records.empty()) records.push_back({0, "", "certificate verify failed", ""});
    print_records(stdout, records, "");
    return kNoLiveProxy;
}

// The one-line fields, in the order asked. 0 when all of them could be given (and a -verify
// verified), 1 when there is no proxy to ask about.
int fields(const Options &o) {
    namespace q = varn::quillon;
    std::optional<std::string> location = proxy_location(o);
    if (!location) return kLocations;
    const std::string &path = *location;
    if (!proxy_file_is_private(path, false)) return kNoLiveProxy;
    int error = 0;
    std::optional<q::ProxyFile> file = q::read_proxy_file(path, &error);
    if (!file) {
        if (error == ENOENT || error == ENOTDIR)
            hint_missing_proxy(path);
        else if (error != 0)
            std::fprintf(stderr, "quillon: cannot read %s: %s\n", path.c_str(),
                         varn::platform::file_error_text(error).c_str());
        else
            std::fprintf(stderr, "quillon: no proxy certificate in %s\n", path.c_str());
        return kNoLiveProxy;
    }
    X509 *proxy = file->certs.front().get();
    std::time_t now = std::time(nullptr);
    int status = kOk;
    for (Field field : o.fields) {
        switch (field) {
            case Field::TimeLeft:
                std::printf("%ld\n", q::seconds_left(*file, now));
                break;
            case Field::Subject:
                std::printf("%s\n", varn::display::one_line_subject(proxy).c_str());
                break;
            case Field::Identity:
                std::printf("%s\n", q::identity_of(*file).c_str());
                break;
            case Field::Issuer: {
                OsslString issuer(X509_NAME_oneline(X509_get_issuer_name(proxy), nullptr, 0));
                std::printf("%s\n", issuer ? issuer.get() : "");
                break;
            }
            case Field::Path:
                std::printf("%s\n", path.c_str());
                break;
            case Field::Strength:
                std::printf("%d\n", EVP_PKEY_get_bits(X509_get0_pubkey(proxy)));
                break;
            case Field::Type:
                std::printf("%s\n", q::proxy_type(proxy).c_str());
                break;
            case Field::Verify: {
                int verified = verify(*file);
                if (status == kOk) status = verified;
                break;
            }
        }
    }
    return status;
}

int destroy(const Options &o) {
    using Refusal = varn::display::DestroyResult::Refusal;
    std::optional<std::string> location = proxy_location(o);
    if (!location) return kLocations;
    const std::string &proxy = *location;
    varn::display::DestroyResult r = varn::display::destroy_proxy_file(proxy);
    std::string problem = varn::display::destroy_problem(r, proxy);
    if (problem.empty()) {
        std::printf("%s: %s\n", r.existed ? "Proxy destroyed" : "No proxy to destroy",
                    proxy.c_str());
        return kOk;
    }
    std::fprintf(stderr, "quillon: %s\n", problem.c_str());
    if (r.refusal == Refusal::OtherUser) hint_another_path();
    if (r.refusal == Refusal::Link)
        std::fprintf(stderr, "  Give the file itself with -out %s, or remove the link.\n",
                     r.link_target.c_str());
    return kDestroy;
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
    varn::platform::never_dumpable();
    struct sigaction sa {};
    sa.sa_handler = end_on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old {};
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
    // A file-size limit fails the write ("File too large"), which is reported and cleaned up,
    // rather than killing the process half-way through a file.
    signal(SIGXFSZ, SIG_IGN);
}

// Everything after the check of standard output; the exit status.
int run(int argc, char **argv) {
    guard_secrets();
    ERR_load_prxyerr_strings(0);
    OPENSSL_init_ssl(0, nullptr);

    varn::quillon::ParsedOptions parsed =
        varn::quillon::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) return usage_error(parsed.error);
    const std::optional<Options> &options = parsed.options;
    switch (options->mode) {
        case Options::Mode::Help:
            std::fputs(kUsage, stdout);
            return kOk;
        case Options::Mode::Version:
            std::printf("quillon (Varn) %s\n", VARN_VERSION);
            return kOk;
        case Options::Mode::Info:
            return info(*options);
        case Options::Mode::Exists:
            return exists(*options);
        case Options::Mode::Fields:
            return fields(*options);
        case Options::Mode::Destroy:
            return destroy(*options);
        case Options::Mode::Create:
            break;
    }
    // The kind of proxy: -rfc or -legacy, else the settings.
    Options o = *options;
    if (!o.rfc3820 && !o.legacy) {
        std::string error;
        std::optional<varn::display::ProxyKind> kind = varn::display::proxy_kind_setting(&error);
        if (!kind) {
            std::fprintf(stderr, "quillon: %s\n", error.c_str());
            return kLocations;
        }
        o.rfc3820 = *kind == varn::display::ProxyKind::Rfc3820;
        if (o.rfc3820 && o.limited)
            return usage_error(
                "-limited makes the kit's own kind of proxy, and \"proxy_type\" in the settings "
                "is rfc3820; add -legacy");
    }
    if (o.independent && !o.rfc3820) return usage_error("-independent needs -rfc");
    std::optional<varn::secrets::Source> passin;
    if (options->passin) {
        std::string error;
        passin = varn::secrets::parse_source(*options->passin, &error);
        if (!passin) return usage_error("-passin " + error);
    }
    return create(o, passin);
}

}  // namespace

int main(int argc, char **argv) {
    // With no standard output nothing quillon says can be seen, and a file it opens could take
    // its number: nothing is done.
    if (!varn::platform::claim_standard_output()) {
        std::fputs("quillon: standard output is closed\n", stderr);
        return kOutput;
    }
    int status = run(argc, argv);
    if (int error = varn::platform::close_standard_output()) {
        std::fprintf(stderr, "quillon: cannot write to standard output: %s\n",
                     std::strerror(error));
        if (status == kOk) status = kOutput;
    }
    return status;
}
