#include "pin_reader.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ui.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ossl_ptr.h"
#include "platform/echo_off.h"
#include "platform/line_reader.h"
#include "platform/write_all.h"

namespace cardstow {
namespace {

using varn::UiPtr;
using varn::platform::LineBuffer;

// What OpenSSL's console method uses: the terminal for prompts and answers, or the error stream
// for prompts and standard input for answers when there is no terminal.
struct Console {
    int in = -1;
    int out = -1;
    bool terminal = false;  // in is the terminal, opened here
};
Console g_console;

void show(const std::string &text) {
    varn::platform::write_all(g_console.out, text.data(), text.size());
}

int open_console(UI *) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    g_console = fd >= 0 ? Console{fd, fd, true} : Console{STDIN_FILENO, STDERR_FILENO, false};
    return 1;
}

int close_console(UI *) {
    if (g_console.terminal) ::close(g_console.in);
    g_console = Console{};
    return 1;
}

int write_console(UI *, UI_STRING *uis) {
    UI_string_types type = UI_get_string_type(uis);
    if (type == UIT_INFO || type == UIT_ERROR) show(UI_get0_output_string(uis));
    return 1;
}

int flush_console(UI *) {
    return 1;
}

// The prompt, then a line with echo off. Echo is off before the prompt is shown, so that a PIN
// typed at once (or typed ahead) is never shown. 0 at the end of input: the console method's
// answer, which UI_process reports as a processing error.
int read_console(UI *ui, UI_STRING *uis) {
    UI_string_types type = UI_get_string_type(uis);
    if (type != UIT_PROMPT && type != UIT_VERIFY) return 1;
    const bool echo = (UI_get_input_flags(uis) & UI_INPUT_FLAG_ECHO) != 0;
    const std::string prompt = UI_get0_output_string(uis);
    LineBuffer line;
    bool got;
    {
        varn::platform::EchoOff quiet(g_console.in, g_console.terminal && !echo);
        unsigned long resumes = varn::platform::resume_count();
        show(prompt);
        got = line.read(
            g_console.in, [&] { show(prompt); }, resumes);
    }
    if (!echo) show("\n");
    if (!got) return 0;
    int rc = UI_set_result_ex(ui, uis, line.data(), static_cast<int>(line.size()));
    line.wipe();
    return rc >= 0 ? 1 : 0;
}

const UI_METHOD *console_method() {
    static UI_METHOD *method = [] {
        UI_METHOD *m = UI_create_method("cardstow console");
        if (m == nullptr) return m;
        UI_method_set_opener(m, open_console);
        UI_method_set_writer(m, write_console);
        UI_method_set_flusher(m, flush_console);
        UI_method_set_reader(m, read_console);
        UI_method_set_closer(m, close_console);
        return m;
    }();
    return method;
}

// Writes text where the prompts are shown, as OpenSSL's own confirmation does after a mismatch.
void show_at_prompts(const char *text) {
    const UI_METHOD *method = console_method();
    UiPtr ui(method != nullptr ? UI_new_method(method) : nullptr);
    ERR_set_mark();
    if (ui && UI_add_info_string(ui.get(), text) >= 0) UI_process(ui.get());
    ERR_pop_to_mark();
}

// An answer, wiped when dropped; room for the longest line the reader keeps.
struct Answer {
    static constexpr int kMax = static_cast<int>(LineBuffer::kCapacity);
    char text[LineBuffer::kCapacity + 1];
    Answer() { OPENSSL_cleanse(text, sizeof text); }
    ~Answer() { OPENSSL_cleanse(text, sizeof text); }
};

}  // namespace

void PinBuffer::clear() {
    OPENSSL_cleanse(buffer_, sizeof buffer_);
}

PinReading read_pin(PinBuffer &pin, const char *prompt, bool confirm) {
    pin.clear();
    Answer first, second;
    const UI_METHOD *method = console_method();
    UiPtr ui(method != nullptr ? UI_new_method(method) : nullptr);
    if (!ui) return {-1, false};
    // The confirmation is a second prompt compared here, so that a mismatch can be told apart
    // from a console that has no more input (the reader reports both as -1). It is asked the
    // way OpenSSL's own confirmation asks.
    const std::string verify_prompt = std::string("Verifying - ") + prompt;
    ERR_set_mark();
    int rc = -1;
    if (UI_add_input_string(ui.get(), prompt, 0, first.text, 0, Answer::kMax) >= 0 &&
        (!confirm || UI_add_input_string(ui.get(), verify_prompt.c_str(), 0, second.text, 0,
                                         Answer::kMax) >= 0))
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

void say_pin_length(const char *what, const PinLengths &lengths) {
    std::fprintf(stderr, "The %s must have %zu to %zu characters\n", what, lengths.min,
                 lengths.max);
}

bool read_new_pin(PinBuffer &pin, const char *prompt, const char *what, const PinLengths &lengths) {
    for (;;) {
        PinReading r = read_pin(pin, prompt, true);
        if (r.result == 0 && !lengths.fit(std::strlen(pin.c_str()))) {
            pin.clear();
            say_pin_length(what, lengths);
            r = {-1, true};
        }
        if (r.result == 0) return true;
        std::fputs("PIN read failed\n", stderr);
        if (!r.may_retry) return false;
    }
}

}  // namespace cardstow
