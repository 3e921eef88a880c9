/*
 * Shows message boxes, dialogs and file prompts as lines of text on a terminal. Prompts and
 * answers go through /dev/tty, opened anew for each call that needs one, so they still work when
 * standard input and output are redirected; the text of a message box goes to stderr instead. A
 * dialog lives in a TextHost: its static texts form the prompt, one typed line goes into its first
 * edit field, and the procedure gets OK again and again until it ends the dialog or the input
 * ends.
 */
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
#include "platform/echo_off.h"
#include "platform/line_reader.h"
#include "platform/ui.h"
#include "platform/write_all.h"

namespace varn::ui {
namespace {

class Tty {
  public:
    // O_NOCTTY keeps the open from changing the controlling terminal, and O_CLOEXEC keeps the
    // descriptor out of programs started later. Where the process has no terminal the open fails
    // and ok() is false.
    Tty() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~Tty() {
        if (fd_ >= 0) close(fd_);
    }
    Tty(const Tty &) = delete;  // one owner closes the terminal
    Tty &operator=(const Tty &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void write_text(const std::string &s) const { platform::write_all(fd_, s.data(), s.size()); }

  private:
    int fd_;
};

using platform::EchoOff;

using platform::LineBuffer;

// message_box takes the first letter as the key for the button and compares it with a lowercased
// answer. So a label must be non-empty, start in lower case, and differ in its first letter from
// the others in the same box.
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
        // With a single button there is nothing to choose, so no terminal is needed. The text has
        // gone to stderr by now and is shown even if no question follows.
        if (buttons.size() < 2) return fallback;
        Tty tty;
        if (!tty.ok()) return fallback;

        std::string prompt;
        // Yes and No, for example, become "[y]es/[n]o? ".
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
            // A blank line takes the default button.
            if (first == std::string::npos) return fallback;
            // The cast to unsigned char matters: tolower is undefined for a negative char, which a
            // non-ASCII byte can be. Only this one character counts, so "  Nope" chooses No.
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(answer[first])));
            // An answer that matches no button falls through, and the loop asks again.
            for (int id : buttons)
                if (button_label(id)[0] == c) return id;
        }
    }

    int run_dialog(WindowHandle, const DialogTemplate &tmpl, DialogProc &proc) override {
        Tty tty;
        if (!tty.ok()) return kDialogFailed;
        detail::TextHost host(tmpl);
        proc.on_init(host);

        // Only the first edit field is asked for; further ones keep the text they have.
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
            // If echo cannot be turned off, the dialog fails rather than show a password as it is
            // typed.
            if (echo.failed()) return kDialogFailed;
            std::string prompt;
            // The texts come from the host, not the template, and are read anew each round, so a
            // message the procedure has put into a static control shows in the next prompt.
            for (std::size_t i = 0; i < tmpl.controls.size(); ++i) {
                if (tmpl.controls[i].kind != ControlKind::Static) continue;
                const std::string &t = host.text_at(i);
                if (t.empty()) continue;
                prompt += t;
                prompt += ' ';
            }
            // Counted before the prompt is written, so that a stop between the prompt and the read
            // is noticed too.
            unsigned long resumes = platform::resume_count();
            tty.write_text(prompt);
            LineBuffer line;
            // After a stop the terminal has dropped what was typed: the prompt comes again.
            bool got = line.read(
                tty.fd(), [&] { tty.write_text(prompt); }, resumes);
            echo.restore();
            // The Enter that ended the line was not echoed, so the cursor is still behind the
            // prompt.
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
                // The string is a second copy of the line, so wiping the buffer does not cover it.
                // Unlike memset, explicit_bzero is not optimized away just before the string is
                // freed.
                explicit_bzero(typed.data(), typed.size());
            }
            proc.on_command(host, IDOK);
        }
        // The host can still be open here only after the end of input, when the procedure took
        // Cancel without ending the dialog.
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
