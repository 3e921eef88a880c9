#include "card_tool.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "no_pass_phrase.h"
#include "ossl_ptr.h"
#include "platform/module_setting.h"
#include "platform/regular_file.h"
#include "platform/settings.h"
#include "platform/standard_output.h"
#include "signal_hold.h"
#include "sslutils.h"

namespace cardstow {
namespace {

// A certificate or key file read whole, as a regular file of bounded size (a FIFO or device
// named on the command line must not hang the tool), and wiped when done with.
class CredentialFile {
  public:
    CredentialFile() = default;
    ~CredentialFile() {
        BIO_free(bio_);
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    CredentialFile(const CredentialFile &) = delete;  // wiped once
    CredentialFile &operator=(const CredentialFile &) = delete;

    bool read(const char *name) {
        if (!varn::platform::read_regular(name, varn::platform::kCredentialFileLimit, bytes_,
                                          &error_))
            return false;
        bio_ = BIO_new_mem_buf(bytes_.data(), static_cast<int>(bytes_.size()));
        if (bio_ == nullptr) error_ = ENOMEM;
        return bio_ != nullptr;
    }
    BIO *bio() const { return bio_; }
    std::string why() const { return varn::platform::file_error_text(error_); }

  private:
    std::string bytes_;
    int error_ = 0;
    BIO *bio_ = nullptr;
};

// A session the tool opened (the handle sc_init leaves, also after a failed login): logged out
// and closed however the step that opened it ends.
class CardSession {
  public:
    CardSession() = default;
    ~CardSession() {
        if (handle != 0) sc_final(handle);
    }
    CardSession(const CardSession &) = delete;  // ended once
    CardSession &operator=(const CardSession &) = delete;
    CK_SESSION_HANDLE handle = 0;
};

// What the loading writes, read and checked before anything is written.
struct LoadFiles {
    varn::X509Ptr cert;
    varn::EvpPkeyPtr key;
};

// What the initialisation writes, gathered and checked before the token is changed.
struct InitPlan {
    unsigned char label[32];
    CK_TOKEN_INFO info;
    bool blank = false;
    PinBuffer typed_old_pin;
    PinBuffer typed_new_pin;
    const char *old_pin = nullptr;
    const char *new_pin = nullptr;
    const char *user_pin = nullptr;
};

// Standard output is flushed line by line, so that it keeps its order with the error stream
// when both go to one place.
__attribute__((format(printf, 1, 2))) void out(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    varn::platform::flush_standard_output();  // a failure is kept for the end
}

__attribute__((format(printf, 1, 2))) void err(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void print_errors() {
    ERR_print_errors_fp(stderr);
}

// Why the settings named no module the library could take: a settings file someone else could
// write, or a name too long to read. Empty when neither.
std::string module_setting_problem() {
    namespace settings = varn::settings;
    std::string problem;
    if (auto key = settings::Key::open(settings::kVarnKey, false, &problem))
        key->query_value("PKCS11.DLL", settings::kValueLimit, &problem);
    return problem;
}

CK_UTF8CHAR_PTR pin_bytes(const char *pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin));
}

CK_ULONG pin_length(const char *pin) {
    return static_cast<CK_ULONG>(std::strlen(pin));
}

bool have_terminal() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The key's pass phrase: -passin's; else, at a terminal, the kit's pass-phrase dialog (which gives
// the terminal its echo back and lets a signal act, and asks again after Ctrl-Z and fg); else
// OpenSSL's console reader, which reads standard input. Nothing given is a refusal, not asked
// again when OpenSSL tries its next decoder; without a terminal that is noted.
struct KeyPassphrase {
    const varn::secrets::Secret *given;
    bool no_terminal = false;
    bool refused = false;
};

int key_passphrase(char *buf, int size, int rwflag, void *userdata) {
    auto *ask = static_cast<KeyPassphrase *>(userdata);
    if (ask->given != nullptr)
        return static_cast<int>(ask->given->copy_to(buf, size > 0 ? size : 0));
    if (ask->refused) return -1;
    int n = 0;
    if (have_terminal()) {
        read_passphrase_win32_prompt("Enter PEM pass phrase:", 0);
        n = read_passphrase_win32(buf, size, rwflag, nullptr);
    } else {
        n = PEM_def_callback(buf, size, rwflag, nullptr);
        if (n <= 0) ask->no_terminal = true;
    }
    if (n <= 0) {
        if (buf != nullptr && size > 0) OPENSSL_cleanse(buf, static_cast<std::size_t>(size));
        ask->refused = true;
        return -1;
    }
    return n;
}

const char *text(const unsigned char *field) {
    return reinterpret_cast<const char *>(field);
}

int log_failed(const ToolState &state) {
    err("Unable to write logfile\n  %s: %s\n", state.log.path().c_str(), state.log.error().c_str());
    return kLogFailed;
}

// The PIN lengths the token takes; the tool's own buffers hold 255 characters at most.
PinLengths pin_lengths(const CK_TOKEN_INFO &info) {
    PinLengths lengths;
    lengths.min = info.ulMinPinLen;
    if (info.ulMaxPinLen >= info.ulMinPinLen && info.ulMaxPinLen > 0)
        lengths.max = std::min<std::size_t>(info.ulMaxPinLen, lengths.max);
    return lengths;
}

// Reads the certificate and the key that the loading will write, and checks that they can be
// written together. The exit status of the loading step that failed, or 0.
int read_load_files(const Options &options, const ToolState &state, LoadFiles &files) {
    if (options.cert != nullptr) {
        CredentialFile file;
        if (!file.read(options.cert)) {
            err(" failed to open %s\n", options.cert);
            err("  %s\n", file.why().c_str());
            return kCertFileNotOpened;
        }
        files.cert.reset(PEM_read_bio_X509(file.bio(), nullptr, varn::refuse_pass_phrase, nullptr));
        if (!files.cert) {
            print_errors();
            return kCertNotRead;
        }
    }
    if (options.key != nullptr) {
        CredentialFile file;
        if (!file.read(options.key)) {
            err("failed to open %s\n", options.key);
            err("  %s\n", file.why().c_str());
            return kKeyFileNotOpened;
        }
        KeyPassphrase ask{state.key_passphrase.get()};
        files.key.reset(PEM_read_bio_PrivateKey(file.bio(), nullptr, key_passphrase, &ask));
        if (!files.key) {
            out("PEM_read_privateKey failed\n");
            err("user key file=%s\n", options.key);
            print_errors();
            if (ask.no_terminal)
                err("no terminal to ask for the pass phrase of %s; give it with -passin\n",
                    options.key);
            return kKeyNotRead;
        }
        // The layer refuses a key that is not RSA before it sends anything to the card; asked
        // now, nothing is written for a key that could not be.
        if (EVP_PKEY_get_base_id(files.key.get()) != EVP_PKEY_RSA) {
            sc_create_priv_key_obj(CK_INVALID_HANDLE, options.label, files.key.get());
            print_errors();
            return kKeyObjectNotCreated;
        }
    }
    if (files.cert && files.key) {
        ERR_set_mark();
        bool match = X509_check_private_key(files.cert.get(), files.key.get()) == 1;
        ERR_clear_last_mark();
        if (!match) {
            err("The key in %s does not match the certificate in %s\n", options.key, options.cert);
            print_errors();
            return kKeyNotRead;
        }
    }
    return 0;
}

// The "CERT:" line, on disk before the first object is written.
bool log_certificate(ToolState &state, const LoadFiles &files) {
    if (!state.log.is_open() || !files.cert) return true;
    // OpenSSL allocates the text with the tool's own allocator.
    char *subject = X509_NAME_oneline(X509_get_subject_name(files.cert.get()), nullptr, 0);
    bool written = state.log.line("CERT:%s\n", subject != nullptr ? subject : "");
    OPENSSL_free(subject);
    return written;
}

// Logs in for the loading: 0, or 3.
int open_load_session(const Options &options, ToolState &state, CardSession &session) {
    if (state.just_initialized) out("Logging on with New User PIN...\n");
    const char *pin = options.userpin;
    if (pin == nullptr && state.user_pin_typed) pin = state.typed_user_pin.c_str();
    // Without a PIN the smart-card layer asks for it in its PIN dialog.
    int rc = sc_init(&session.handle, options.card, &state.slot, pin, CKU_USER,
                     state.just_initialized ? 1 : 0);
    state.typed_user_pin.clear();
    if (rc != 0) {
        print_errors();
        return kLoadLoginFailed;
    }
    return 0;
}

// Writes data, certificate and key: 0, or the status of the object that was refused. The
// session ends either way.
int write_objects(const Options &options, CardSession &loading, const LoadFiles &files) {
    const CK_SESSION_HANDLE session = loading.handle;
    if (options.data != nullptr && sc_create_data_obj(session, options.label, options.data) != 0) {
        print_errors();
        return kDataObjectNotCreated;
    }
    if (files.cert && sc_create_cert_obj(session, options.label, files.cert.get()) != 0) {
        print_errors();
        return kCertObjectNotCreated;
    }
    // The public half too, under the same label and ID: tools that pair a private key with its
    // public key (pkcs11-tool --test) find one.
    if (files.key && (sc_create_priv_key_obj(session, options.label, files.key.get()) != 0 ||
                      sc_create_pub_key_obj(session, options.label, files.key.get()) != 0)) {
        print_errors();
        return kKeyObjectNotCreated;
    }
    return 0;
}

// A new PIN: the one given on the command line, which must fit the token, or one typed and
// confirmed. 0, or the failure code rc.
int choose_new_pin(const char *given, PinBuffer &typed, const char *prompt, const char *what,
                   const PinLengths &lengths, int length_rc, const char *&pin) {
    if (given != nullptr) {
        if (!lengths.fit(std::strlen(given))) {
            say_pin_length(what, lengths);
            return length_rc;
        }
        pin = given;
        return 0;
    }
    if (!read_new_pin(typed, prompt, what, lengths)) return kPinReadFailed;
    pin = typed.c_str();
    return 0;
}

// Everything the initialisation needs, asked and checked before the token is touched: the
// token, the current SO PIN (proven by a login), and the new SO and user PINs. 0, or rc.
int plan_initialization(const Options &options, ToolState &state, InitPlan &plan) {
    if (sc_init_one(&state.slot) != 0) {
        err("Failed to find card\n");
        return kNoSlot;
    }
    CK_TOKEN_INFO &info = plan.info;
    std::memset(&info, 0, sizeof info);
    if (sc_init_info(&state.slot, &info) != 0) {
        err("Failed to read token label\n");
        return kNoTokenInfo;
    }
    out("Smart Card Info:\n");
    out(" Label:       %.32s\n", text(info.label));
    out(" Manufacturer:%.32s\n", text(info.manufacturerID));
    out(" Model:       %.16s\n", text(info.model));
    out(" SerialNumber:%.16s\n", text(info.serialNumber));
    make_token_label(options.card, plan.label);

    // A blank token has no SO PIN yet, and no session can be opened on it: nothing to check.
    plan.blank = (info.flags & CKF_TOKEN_INITIALIZED) == 0;
    if (!plan.blank) {
        plan.old_pin = options.oldsopin;
        if (plan.old_pin == nullptr) {
            PinReading r = read_pin(plan.typed_old_pin, "Old SO PIN:", false);
            if (r.result != 0) {
                err("PIN read failed %d\n", r.result);
                return kPinReadFailed;
            }
            plan.old_pin = plan.typed_old_pin.c_str();
        }
        // A login may update the token's own records (its PIN counters): held like the
        // writes. The session is closed at once: the token refuses C_InitToken while any
        // session is open on it.
        SignalHold hold;
        CardSession check;
        if (sc_init_open_login(&check.handle, &state.slot, plan.old_pin, CKU_SO) != 0) {
            err("Open/login failed\n");
            print_errors();
            return kOldSoLoginFailed;
        }
    }

    const PinLengths lengths = pin_lengths(info);
    if (int rc = choose_new_pin(options.sopin, plan.typed_new_pin, "New SO PIN:", "new SO PIN",
                                lengths, kNewSoPinDoesNotFit, plan.new_pin))
        return rc;
    if (int rc = choose_new_pin(options.userpin, state.typed_user_pin, "New User PIN:",
                                "new user PIN", lengths, kNewUserPinDoesNotFit, plan.user_pin))
        return rc;
    state.user_pin_typed = options.userpin == nullptr;
    return 0;
}

// The writes of the initialisation: 0, or rc.
int initialize_token(const Options &options, ToolState &state, InitPlan &plan) {
    CK_FUNCTION_LIST_PTR f = state.functions;
    // An initialised token is initialised again with its current SO PIN, and the new one is set
    // only once that has worked: a failed initialisation leaves the SO PIN as it was.
    const char *init_pin = plan.blank ? plan.new_pin : plan.old_pin;
    out("Initalizing Token...\n");
    CK_RV rv = f->C_InitToken(state.slot, pin_bytes(init_pin), pin_length(init_pin), plan.label);
    if (rv != CKR_OK) {
        err("C_InitToken Failed:0x%8.8lx\n", rv);
        return kInitTokenFailed;
    }
    CardSession so;
    if (sc_init(&so.handle, options.card, &state.slot, init_pin, CKU_SO, 1) != 0)
        return kNewSoLoginFailed;
    const CK_SESSION_HANDLE session = so.handle;
    if (std::strcmp(init_pin, plan.new_pin) != 0) {
        rv = f->C_SetPIN(session, pin_bytes(init_pin), pin_length(init_pin),
                         pin_bytes(plan.new_pin), pin_length(plan.new_pin));
        // Part of the SO's login with the new PIN, which it makes possible: the same code.
        if (rv != CKR_OK) {
            err("C_SetPIN Failed:0x%8.8lx\n", rv);
            return kNewSoLoginFailed;
        }
    }
    plan.typed_old_pin.clear();
    plan.typed_new_pin.clear();

    out("Reseting User PIN...\n");
    rv = f->C_InitPIN(session, pin_bytes(plan.user_pin), pin_length(plan.user_pin));
    if (rv != CKR_OK) {
        err("C_InitPIN Failed:0x%8.8lx\n", rv);
        return kInitPinFailed;
    }
    rv = f->C_Logout(session);
    if (rv != CKR_OK) {
        err("C_Logout C_InitPIN failed:0x%8.8lx\n", rv);
        return kLogoutFailed;
    }
    // Tried once: a session the token would not close is not asked again.
    so.handle = 0;
    rv = f->C_CloseSession(session);
    if (rv != CKR_OK) {
        err("C_CloseSession C_InitPIN failed:0x%8.8lx\n", rv);
        return kCloseSessionFailed;
    }
    state.just_initialized = true;
    return 0;
}

int initialization_failed(int rc) {
    print_errors();
    err("Failed to initialize card rc = %d\n", rc);
    return kInitFailed;
}

bool loading(const Options &options) {
    return options.cert != nullptr || options.key != nullptr;
}

}  // namespace

void make_token_label(const char *text, unsigned char label[32]) {
    std::memset(label, ' ', 32);
    std::size_t n = std::strlen(text);
    std::memcpy(label, text, n < 32 ? n : 32);
}

int show_info(ToolState &state) {
    if (sc_init_one(&state.slot) != 0) {
        err("Failed to find card\n");
        err("Unable to get info\n");
        return kInfoFailed;
    }
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    if (sc_init_info(&state.slot, &info) != 0) {
        err("Unable to get info\n");
        return kInfoFailed;
    }
    out("%.32s\n", text(info.label));
    return 0;
}

int initialize_card(const Options &options, ToolState &state) {
    InitPlan plan;
    if (int rc = plan_initialization(options, state, plan)) return initialization_failed(rc);
    LoadFiles files;
    if (loading(options)) {
        if (int status = read_load_files(options, state, files)) return status;
    }
    // Label and serial (as read before the initialisation) are fixed-width fields without a
    // NUL; the SO PIN is never written.
    char label_text[sizeof plan.label + 1] = {};
    char serial_text[sizeof plan.info.serialNumber + 1] = {};
    std::memcpy(label_text, plan.label, sizeof plan.label);
    std::memcpy(serial_text, plan.info.serialNumber, sizeof plan.info.serialNumber);
    if (!state.log.line("Label:%32.32s Serial:%16.16s SOpin:%s\n", label_text, serial_text,
                        kPinMask) ||
        !log_certificate(state, files))
        return log_failed(state);

    // From C_InitToken to the last object the token is neither as it was nor finished.
    SignalHold hold;
    if (int rc = initialize_token(options, state, plan)) return initialization_failed(rc);
    if (!loading(options)) return 0;
    CardSession session;
    if (int status = open_load_session(options, state, session)) return status;
    return write_objects(options, session, files);
}

int load_objects(const Options &options, ToolState &state) {
    CardSession session;
    if (int status = open_load_session(options, state, session)) return status;
    LoadFiles files;
    if (int status = read_load_files(options, state, files)) return status;
    if (!log_certificate(state, files)) return log_failed(state);
    SignalHold hold;
    return write_objects(options, session, files);
}

int read_key_passphrase(const Options &options, ToolState &state) {
    if (options.passin == nullptr) return 0;
    if (options.key == nullptr) {
        // It is not the card's PIN: a PIN taken from it would spend one of the card's tries.
        err("-passin gives the pass phrase of the -key file, and there is no -key\n");
        return kUsage;
    }
    std::string error;
    std::optional<varn::secrets::Source> source =
        varn::secrets::parse_source(options.passin, &error);
    if (!source) {
        err("-passin %s\n", error.c_str());
        return kUsage;
    }
    state.key_passphrase = std::make_unique<varn::secrets::Secret>();
    if (!varn::secrets::read_secret(*source, *state.key_passphrase, &error)) {
        err("cannot read the pass phrase of %s: %s\n", options.key, error.c_str());
        return kKeyNotRead;
    }
    return 0;
}

int run(int argc, char **argv) {
    Options options;
    if (!parse_options(argc, argv, options, stderr)) {
        print_usage(stderr, argv[0]);
        return kUsage;
    }
    if (options.help) {
        print_usage(stdout, argv[0]);
        return 0;
    }
    if (options.version) {
        out("cardstow (Varn) %s\n", VARN_VERSION);
        return 0;
    }
    ToolState state;
    // Before the card is touched: a run that cannot have the key's pass phrase changes nothing.
    if (int status = read_key_passphrase(options, state); status != 0) {
        if (status == kUsage) print_usage(stderr, argv[0]);
        return status;
    }
    if (options.log != nullptr && !state.log.open(options.log)) {
        err("Unable to open logfile\n  %s: %s\n", options.log, state.log.error().c_str());
        return kLogFailed;
    }
    if (options.module != nullptr) sc_use_module(options.module);
    state.functions = sc_get_function_list();
    if (state.functions == nullptr) {
        err("Unable to get PKCS#11 loaded\n");
        if (options.module == nullptr) {
            if (std::string problem = module_setting_problem(); !problem.empty())
                err("  %s\n", problem.c_str());
            else if (!varn::settings::module_configured())
                err("%s", varn::settings::module_hint("cardstow").c_str());
        }
        return kNoModule;
    }
    int status = 0;
    if (options.info) status = show_info(state);
    if (status == 0 && options.init)
        status = initialize_card(options, state);
    else if (status == 0 && loading(options))
        status = load_objects(options, state);
    if (status == 0 && !state.log.close()) return log_failed(state);
    return status;
}

}  // namespace cardstow
