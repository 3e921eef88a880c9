#include "card_tool.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "ossl_ptr.h"
#include "platform/regular_file.h"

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

// Standard output is flushed line by line, so that it keeps its order with the error stream
// when both go to one place.
__attribute__((format(printf, 1, 2))) void out(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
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

// The key's pass phrase: -passin's, else OpenSSL's console reader (which reads standard input
// when there is no terminal). Notes when nothing could be read and there was no terminal.
struct KeyPassphrase {
    const varn::secrets::Secret *given;
    bool no_terminal = false;
};

int key_passphrase(char *buf, int size, int rwflag, void *userdata) {
    auto *ask = static_cast<KeyPassphrase *>(userdata);
    if (ask->given != nullptr)
        return static_cast<int>(ask->given->copy_to(buf, size > 0 ? size : 0));
    int n = PEM_def_callback(buf, size, rwflag, nullptr);
    if (n <= 0 && !have_terminal()) ask->no_terminal = true;
    return n;
}

const char *text(const unsigned char *field) {
    return reinterpret_cast<const char *>(field);
}

void log_line(ToolState &state, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_line(ToolState &state, const char *format, ...) {
    if (!state.log) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(state.log.get(), format, args);
    va_end(args);
    // On disk before the card is touched: the log keeps what was begun even if the tool dies.
    std::fflush(state.log.get());
}

// The initialisation up to its result code rc (0 when the card was initialised).
int initialization_steps(const Options &options, ToolState &state) {
    CK_FUNCTION_LIST_PTR f = state.functions;
    if (sc_init_one(&state.slot) != 0) {
        err("Failed to find card\n");
        return 1;
    }
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    if (sc_init_info(&state.slot, &info) != 0) {
        err("Failed to read token label\n");
        return 2;
    }
    out("Smart Card Info:\n");
    out(" Label:       %.32s\n", text(info.label));
    out(" Manufacturer:%.32s\n", text(info.manufacturerID));
    out(" Model:       %.16s\n", text(info.model));
    out(" SerialNumber:%.16s\n", text(info.serialNumber));

    unsigned char label[32];
    make_token_label(options.card, label);

    // A blank token has no SO PIN yet, and no session can be opened on it: nothing to check.
    const bool blank = (info.flags & CKF_TOKEN_INITIALIZED) == 0;
    PinBuffer typed_old_pin;
    const char *old_pin = options.oldsopin;
    CK_SESSION_HANDLE check_session = 0;
    if (!blank) {
        if (old_pin == nullptr) {
            PinReading r = read_pin(typed_old_pin, "Old SO PIN:", false);
            if (r.result != 0) {
                err("PIN read failed %d\n", r.result);
                return 3;
            }
            old_pin = typed_old_pin.c_str();
        }
        if (sc_init_open_login(&check_session, &state.slot, old_pin, CKU_SO) != 0) {
            err("Open/login failed\n");
            print_errors();
            return 4;
        }
    }

    PinBuffer typed_new_pin;
    const char *new_pin = options.sopin;
    if (new_pin == nullptr) {
        if (!read_new_pin(typed_new_pin, "New SO PIN:")) return 3;
        new_pin = typed_new_pin.c_str();
    }

    // Label and serial (as read before the initialisation) are fixed-width fields without a
    // NUL; the SO PIN is never written.
    char label_text[sizeof label + 1] = {};
    char serial_text[sizeof info.serialNumber + 1] = {};
    std::memcpy(label_text, label, sizeof label);
    std::memcpy(serial_text, info.serialNumber, sizeof info.serialNumber);
    log_line(state, "Label:%32.32s Serial:%16.16s SOpin:%s\n", label_text, serial_text, kPinMask);

    // The token refuses C_InitToken while any session is open on it.
    if (!blank) sc_final(check_session);

    // An initialised token is initialised again with its current SO PIN, and the new one is set
    // only once that has worked: a failed initialisation leaves the SO PIN as it was.
    const char *init_pin = blank ? new_pin : old_pin;
    out("Initalizing Token...\n");
    CK_RV rv = f->C_InitToken(state.slot, pin_bytes(init_pin), pin_length(init_pin), label);
    if (rv != CKR_OK) {
        err("C_InitToken Failed:0x%8.8lx\n", rv);
        return 7;
    }
    CK_SESSION_HANDLE session = 0;
    if (sc_init(&session, options.card, &state.slot, init_pin, CKU_SO, 1) != 0) return 8;
    if (std::strcmp(init_pin, new_pin) != 0) {
        rv = f->C_SetPIN(session, pin_bytes(init_pin), pin_length(init_pin), pin_bytes(new_pin),
                         pin_length(new_pin));
        if (rv != CKR_OK) {
            err("C_SetPIN Failed:0x%8.8lx\n", rv);
            return 8;
        }
    }
    typed_old_pin.clear();
    typed_new_pin.clear();

    const char *user_pin = options.userpin;
    if (user_pin == nullptr) {
        if (!read_new_pin(state.typed_user_pin, "New User PIN:")) return 3;
        user_pin = state.typed_user_pin.c_str();
        state.user_pin_typed = true;
    }
    out("Reseting User PIN...\n");
    rv = f->C_InitPIN(session, pin_bytes(user_pin), pin_length(user_pin));
    if (rv != CKR_OK) {
        err("C_InitPIN Failed:0x%8.8lx\n", rv);
        return 9;
    }
    rv = f->C_Logout(session);
    if (rv != CKR_OK) {
        err("C_Logout C_InitPIN failed:0x%8.8lx\n", rv);
        return 10;
    }
    rv = f->C_CloseSession(session);
    if (rv != CKR_OK) {
        err("C_CloseSession C_InitPIN failed:0x%8.8lx\n", rv);
        return 11;
    }
    state.just_initialized = true;
    return 0;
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
        return 13;
    }
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    if (sc_init_info(&state.slot, &info) != 0) {
        err("Unable to get info\n");
        return 13;
    }
    out("%.32s\n", text(info.label));
    return 0;
}

int initialize_card(const Options &options, ToolState &state) {
    int rc = initialization_steps(options, state);
    if (rc == 0) return 0;
    print_errors();
    err("Failed to initialize card rc = %d\n", rc);
    return 2;
}

int load_objects(const Options &options, ToolState &state) {
    if (state.just_initialized) out("Logging on with New User PIN...\n");
    const char *pin = options.userpin;
    if (pin == nullptr && state.user_pin_typed) pin = state.typed_user_pin.c_str();
    CK_SESSION_HANDLE session = 0;
    // Without a PIN the smart-card layer asks for it in its PIN dialog.
    if (sc_init(&session, options.card, &state.slot, pin, CKU_USER,
                state.just_initialized ? 1 : 0) != 0) {
        print_errors();
        return 3;
    }
    state.typed_user_pin.clear();

    if (options.data != nullptr && sc_create_data_obj(session, options.label, options.data) != 0) {
        print_errors();
        return 4;
    }
    if (options.cert != nullptr) {
        CredentialFile file;
        if (!file.read(options.cert)) {
            err(" failed to open %s\n", options.cert);
            err("  %s\n", file.why().c_str());
            return 5;
        }
        varn::X509Ptr cert(PEM_read_bio_X509(file.bio(), nullptr, nullptr, nullptr));
        if (!cert) {
            print_errors();
            return 6;
        }
        if (state.log) {
            // OpenSSL allocates the text with the tool's own allocator.
            char *subject = X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0);
            log_line(state, "CERT:%s\n", subject != nullptr ? subject : "");
            OPENSSL_free(subject);
        }
        if (sc_create_cert_obj(session, options.label, cert.get()) != 0) {
            print_errors();
            return 7;
        }
    }
    if (options.key != nullptr) {
        CredentialFile file;
        if (!file.read(options.key)) {
            err("failed to open %s\n", options.key);
            err("  %s\n", file.why().c_str());
            return 8;
        }
        KeyPassphrase ask{state.key_passphrase.get()};
        varn::EvpPkeyPtr key(PEM_read_bio_PrivateKey(file.bio(), nullptr, key_passphrase, &ask));
        if (!key) {
            out("PEM_read_privateKey failed\n");
            err("user key file=%s\n", options.key);
            print_errors();
            if (ask.no_terminal)
                err("no terminal to ask for the pass phrase of %s; give it with -passin\n",
                    options.key);
            return 9;
        }
        if (sc_create_priv_key_obj(session, options.label, key.get()) != 0) {
            print_errors();
            return 10;
        }
    }
    sc_final(session);
    return 0;
}

int read_key_passphrase(const Options &options, ToolState &state) {
    if (options.passin == nullptr) return 0;
    if (options.key == nullptr) {
        // It is not the card's PIN: a PIN taken from it would spend one of the card's tries.
        err("-passin gives the pass phrase of the -key file, and there is no -key\n");
        return 1;
    }
    std::string error;
    std::optional<varn::secrets::Source> source =
        varn::secrets::parse_source(options.passin, &error);
    if (!source) {
        err("-passin %s\n", error.c_str());
        return 1;
    }
    state.key_passphrase = std::make_unique<varn::secrets::Secret>();
    if (!varn::secrets::read_secret(*source, *state.key_passphrase, &error)) {
        err("cannot read the pass phrase of %s: %s\n", options.key, error.c_str());
        return 9;
    }
    return 0;
}

int run(int argc, char **argv) {
    Options options;
    if (!parse_options(argc, argv, options, stderr)) {
        print_usage(stderr, argv[0]);
        return 1;
    }
    ToolState state;
    // Before the card is touched: a run that cannot have the key's pass phrase changes nothing.
    if (int status = read_key_passphrase(options, state); status != 0) {
        if (status == 1) print_usage(stderr, argv[0]);
        return status;
    }
    if (options.log != nullptr) {
        state.log.reset(std::fopen(options.log, "a"));
        if (!state.log) {
            err("Unable to open logfile\n");
            return 12;
        }
    }
    state.functions = sc_get_function_list();
    if (state.functions == nullptr) {
        err("Unable to get PKCS#11 loaded\n");
        return 14;
    }
    int status = 0;
    if (options.info) status = show_info(state);
    if (status == 0 && options.init) status = initialize_card(options, state);
    if (status == 0 && (options.cert != nullptr || options.key != nullptr))
        status = load_objects(options, state);
    return status;
}

}  // namespace cardstow
