#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "dialog_host.h"
#include "platform/ui.h"

namespace varn::ui {
namespace {

class Tty {
  public:
    Tty() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~Tty() {
        if (fd_ >= 0) close(fd_);
    }
    Tty(const Tty &) = delete;  // one owner closes the terminal
    Tty &operator=(const Tty &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void write_text(const std::string &s) const {
        const char *p = s.data();
        std::size_t left = s.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

  private:
    int fd_;
};

// The terminal state a signal handler puts back. Plain data only: the handler may touch
// nothing else.
constexpr int kTerminalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
constexpr int kSignalCount = sizeof kTerminalSignals / sizeof kTerminalSignals[0];
volatile sig_atomic_t g_echo_off = 0;
int g_tty_fd = -1;
termios g_saved_mode;
termios g_quiet_mode;
struct sigaction g_previous[kSignalCount];

void install_restorer(int index);

// A signal at the prompt must not leave the terminal without echo: the terminal is restored,
// the signal goes where it would have gone without us (ending or stopping the program), and
// a program that carries on (continued after a stop, or ignoring the signal) is asked on
// with echo off again.
void restore_terminal_on_signal(int sig) {
    int saved_errno = errno;
    int index = 0;
    while (index < kSignalCount && kTerminalSignals[index] != sig) ++index;
    if (g_echo_off) tcsetattr(g_tty_fd, TCSANOW, &g_saved_mode);
    if (index < kSignalCount) {
        sigaction(sig, &g_previous[index], nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        install_restorer(index);
    }
    if (g_echo_off) tcsetattr(g_tty_fd, TCSANOW, &g_quiet_mode);
    errno = saved_errno;
}

void install_restorer(int index) {
    struct sigaction sa {};
    sa.sa_handler = restore_terminal_on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(kTerminalSignals[index], &sa, nullptr);
}

// Turns echo off for its lifetime (or until restore), for typing a secret.
class EchoOff {
  public:
    EchoOff(int fd, bool wanted) : fd_(fd) {
        if (!wanted) return;
        if (tcgetattr(fd_, &saved_) != 0) {
            failed_ = true;
            return;
        }
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        g_tty_fd = fd_;
        g_saved_mode = saved_;
        g_quiet_mode = quiet;
        for (int i = 0; i < kSignalCount; ++i) {
            sigaction(kTerminalSignals[i], nullptr, &g_previous[i]);
            install_restorer(i);
        }
        g_echo_off = 1;
        if (tcsetattr(fd_, TCSANOW, &quiet) != 0) {
            failed_ = true;
            release_signals();
            return;
        }
        active_ = true;
    }
    ~EchoOff() { restore(); }
    EchoOff(const EchoOff &) = delete;  // restores once
    EchoOff &operator=(const EchoOff &) = delete;

    bool failed() const { return failed_; }
    void restore() {
        if (!active_) return;
        active_ = false;
        tcsetattr(fd_, TCSANOW, &saved_);
        release_signals();
    }

  private:
    static void release_signals() {
        g_echo_off = 0;
        for (int i = 0; i < kSignalCount; ++i)
            sigaction(kTerminalSignals[i], &g_previous[i], nullptr);
    }

    int fd_;
    termios saved_{};
    bool active_ = false;
    bool failed_ = false;
};

// A line typed on the terminal, held in a fixed buffer so that it can be wiped without
// copies left behind by a growing string.
class LineBuffer {
  public:
    ~LineBuffer() { wipe(); }
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;  // wiped once
    LineBuffer &operator=(const LineBuffer &) = delete;

    // True for a line (Enter, or text ended by end of input); false for end of input alone.
    bool read(int fd) {
        len_ = 0;
        bool any = false;
        for (;;) {
            char c;
            ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            any = true;
            if (c == '\n') return true;
            if (len_ < sizeof buf_) buf_[len_++] = c;  // the rest of an overlong line is dropped
        }
        return any;
    }
    std::string text() const {
        std::size_t n = len_;
        if (n > 0 && buf_[n - 1] == '\r') --n;
        return std::string(buf_, n);
    }
    void wipe() {
        explicit_bzero(buf_, sizeof buf_);
        len_ = 0;
    }

  private:
    char buf_[1024];
    std::size_t len_ = 0;
};

const char *button_label(int id) {
    switch (id) {
        case IDOK:
            return "ok";
        case IDCANCEL:
            return "cancel";
        case IDABORT:
            return "abort";
        case IDRETRY:
            return "retry";
        case IDIGNORE:
            return "ignore";
        case IDYES:
            return "yes";
        case IDNO:
            return "no";
        default:
            return "?";
    }
}

class ConsoleBackend : public Backend {
  public:
    int message_box(WindowHandle, const std::string &text, const std::string &caption,
                    unsigned type) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        std::fflush(stderr);
        std::vector<int> buttons = buttons_of(type);
        int fallback = default_button_of(type);
        if (buttons.size() < 2) return fallback;
        Tty tty;
        if (!tty.ok()) return fallback;

        std::string prompt;
        for (int id : buttons) {
            const char *label = button_label(id);
            if (!prompt.empty()) prompt += '/';
            prompt += '[';
            prompt += label[0];
            prompt += ']';
            prompt += label + 1;
        }
        prompt += "? ";
        for (;;) {
            tty.write_text(prompt);
            LineBuffer line;
            if (!line.read(tty.fd())) {
                // End of input is the close box: Cancel where there is one.
                for (int id : buttons)
                    if (id == IDCANCEL) return IDCANCEL;
                return fallback;
            }
            std::string answer = line.text();
            std::size_t first = answer.find_first_not_of(" \t");
            if (first == std::string::npos) return fallback;
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(answer[first])));
            for (int id : buttons)
                if (button_label(id)[0] == c) return id;
        }
    }

    int run_dialog(WindowHandle, const DialogTemplate &tmpl, DialogProc &proc) override {
        Tty tty;
        if (!tty.ok()) return kDialogFailed;
        detail::TextHost host(tmpl);
        proc.on_init(host);

        const Control *edit = nullptr;
        for (const Control &c : tmpl.controls) {
            if (c.kind == ControlKind::Edit) {
                edit = &c;
                break;
            }
        }
        bool secret = edit != nullptr && (edit->flags & kPassword) != 0;

        // A procedure that keeps the dialog open after OK (say, the input was refused) is
        // asked again, as the dialog would stay on screen.
        while (!host.ended()) {
            // Echo goes off before the prompt, so nothing typed after it can appear.
            EchoOff echo(tty.fd(), secret);
            if (echo.failed()) return kDialogFailed;
            std::string prompt;
            for (std::size_t i = 0; i < tmpl.controls.size(); ++i) {
                if (tmpl.controls[i].kind != ControlKind::Static) continue;
                const std::string &t = host.text_at(i);
                if (t.empty()) continue;
                prompt += t;
                prompt += ' ';
            }
            tty.write_text(prompt);
            LineBuffer line;
            bool got = line.read(tty.fd());
            echo.restore();
            if (secret) tty.write_text("\n");
            if (!got) {
                line.wipe();
                proc.on_command(host, IDCANCEL);
                break;
            }
            if (edit != nullptr) {
                std::string typed = line.text();
                line.wipe();
                host.set_item_text(edit->id, typed);
                explicit_bzero(typed.data(), typed.size());
            }
            proc.on_command(host, IDOK);
        }
        return host.ended() ? host.result() : IDCANCEL;
    }

    std::optional<std::string> open_file(WindowHandle, const FileOpenRequest &request) override {
        Tty tty;
        if (!tty.ok()) return std::nullopt;
        tty.write_text((request.title.empty() ? std::string("Open") : request.title) + ": ");
        LineBuffer line;
        if (!line.read(tty.fd())) return std::nullopt;
        std::string path = line.text();
        if (path.empty()) return std::nullopt;
        return path;
    }

    void begin_wait_cursor() override {}
    void end_wait_cursor() override {}
};

}  // namespace

std::unique_ptr<Backend> make_console_backend() {
    return std::make_unique<ConsoleBackend>();
}

}  // namespace varn::ui
