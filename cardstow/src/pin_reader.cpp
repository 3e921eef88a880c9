#include "pin_reader.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ui.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ossl_ptr.h"

namespace cardstow {
namespace {

using varn::UiPtr;

// The console reader takes lines up to this size; a longer PIN is refused here rather than by
// the reader, whose failure would look like the end of input.
constexpr int kLineSize = 8192;

// A line read from the console, wiped when dropped.
struct Line {
    char text[kLineSize];
    Line() { OPENSSL_cleanse(text, sizeof text); }
    ~Line() { OPENSSL_cleanse(text, sizeof text); }
};

// Echo off on the terminal for as long as it lives. OpenSSL's reader turns echo off only after it
// has shown the prompt, so a PIN typed at once (or typed ahead) would be shown in the clear.
class EchoOff {
  public:
    EchoOff() {
        fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;  // no terminal: the reader falls back to standard input
        if (tcgetattr(fd_, &saved_) != 0 || (saved_.c_lflag & ECHO) == 0) {
            close_fd();
            return;
        }
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSANOW: what was typed ahead stays to be read.
        if (tcsetattr(fd_, TCSANOW, &quiet) != 0) close_fd();
    }
    ~EchoOff() {
        if (fd_ < 0) return;
        tcsetattr(fd_, TCSANOW, &saved_);
        close_fd();
    }
    EchoOff(const EchoOff &) = delete;  // restores the terminal once
    EchoOff &operator=(const EchoOff &) = delete;

  private:
    void close_fd() {
        ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    termios saved_{};
};

int quiet_reader(UI *ui, UI_STRING *uis) {
    EchoOff echo_off;
    return UI_method_get_reader(UI_OpenSSL())(ui, uis);
}

// OpenSSL's console method with its reader wrapped; made once and kept for the process.
const UI_METHOD *console_method() {
    static UI_METHOD *method = [] {
        const UI_METHOD *base = UI_OpenSSL();
        UI_METHOD *m = UI_create_method("cardstow console");
        if (m == nullptr) return m;
        UI_method_set_opener(m, UI_method_get_opener(base));
        UI_method_set_writer(m, UI_method_get_writer(base));
        UI_method_set_flusher(m, UI_method_get_flusher(base));
        UI_method_set_reader(m, quiet_reader);
        UI_method_set_closer(m, UI_method_get_closer(base));
        return m;
    }();
    return method;
}

// Writes text where the console reader shows its prompts (the terminal, or the error stream
// when there is none), as OpenSSL's own confirmation does after a mismatch.
void show_at_prompts(const char *text) {
    const UI_METHOD *method = console_method();
    UiPtr ui(method != nullptr ? UI_new_method(method) : nullptr);
    ERR_set_mark();
    if (ui && UI_add_info_string(ui.get(), text) >= 0) UI_process(ui.get());
    ERR_pop_to_mark();
}

}  // namespace

void PinBuffer::clear() {
    OPENSSL_cleanse(buffer_, sizeof buffer_);
}

PinReading read_pin(PinBuffer &pin, const char *prompt, bool confirm) {
    pin.clear();
    Line first, second;
    const UI_METHOD *method = console_method();
    UiPtr ui(method != nullptr ? UI_new_method(method) : nullptr);
    if (!ui) return {-1, false};
    // The confirmation is a second prompt compared here, so that a mismatch can be told apart
    // from a console that has no more input (the reader reports both as -1). It is asked the
    // way OpenSSL's own confirmation asks.
    const std::string verify_prompt = std::string("Verifying - ") + prompt;
    ERR_set_mark();
    int rc = -1;
    if (UI_add_input_string(ui.get(), prompt, 0, first.text, 0, kLineSize - 1) >= 0 &&
        (!confirm || UI_add_input_string(ui.get(), verify_prompt.c_str(), 0, second.text, 0,
                                         kLineSize - 1) >= 0))
        rc = UI_process(ui.get());
    ui.reset();
    if (rc != 0) {
        // What the reader queued tells why it stopped; it stays for the caller to print.
        ERR_clear_last_mark();
        return {rc < 0 ? rc : -1, false};
    }
    ERR_pop_to_mark();
    if (confirm && std::strcmp(first.text, second.text) != 0) {
        show_at_prompts("Verify failure\n");
        return {-1, true};
    }
    std::size_t length = std::strlen(first.text);
    if (length >= PinBuffer::kSize) return {-1, true};
    std::memcpy(pin.data(), first.text, length + 1);
    return {0, false};
}

bool read_new_pin(PinBuffer &pin, const char *prompt) {
    for (;;) {
        PinReading r = read_pin(pin, prompt, true);
        if (r.result == 0) return true;
        std::fputs("PIN read failed\n", stderr);
        if (!r.may_retry) return false;
    }
}

}  // namespace cardstow
