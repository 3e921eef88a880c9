// The console backend driven through a real pseudo-terminal, as a user at a terminal meets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "platform/ui.h"
#include "pty/pty_session.h"
#include "test_dialog.h"

namespace varn::ui {
namespace {

using test::PtySession;

// Called in the child, on its own stdin. A failing tcgetattr, as on a stdin that is no terminal,
// counts as echo off.
bool echo_is_on() {
    termios t;
    return tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Exit codes of the dialog child.
enum : int { kChildOk = 0, kWrongResult = 1, kWrongText = 2, kEchoLeftOff = 3 };

// The lambda runs in the child, where a failed expectation would not reach the parent's test, so
// it reports through its exit code, which the tests get from wait(). The first mismatch decides
// the code. Echo is looked at after run_dialog has returned, which catches a backend that leaves
// the terminal silent. Everything is captured by value because the child outlives no reference it
// could need from here.
PtySession spawn_dialog(unsigned edit_flags, int expected_result, std::string expected_text) {
    return PtySession::spawn([=] {
        auto console = make_console_backend();
        test::PassPhraseProc proc;
        int result = console->run_dialog(nullptr, test::pass_phrase_template(edit_flags), proc);
        if (result != expected_result) return kWrongResult;
        if (proc.typed != expected_text) return kWrongText;
        if (!echo_is_on()) return kEchoLeftOff;
        return kChildOk;
    });
}

// PassPhraseProc's prompt plus the one space the backend puts after it; a change to the text there
// has to be made here too.
const char kPrompt[] = "Enter pass phrase for alice: ";

// consume() moves the place read_until searches from but keeps the text, which is why output()
// still begins with the prompt below. The exact comparison then fails on an echoed character as
// well as on a missing newline.
TEST(ConsoleUiTest, PasswordIsReadWithoutEcho) {
    PtySession s = spawn_dialog(kPassword, IDOK, "secret");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.read_until(kPrompt)) << s.output();
    s.consume();
    ASSERT_TRUE(s.write("secret\r"));
    EXPECT_EQ(s.wait(), kChildOk) << s.output();
    EXPECT_EQ(s.output(), std::string(kPrompt) + "\r\n");  // the backend's newline, no echo
    EXPECT_EQ(s.output().find("secret"), std::string::npos);
}

// The parent asks through the master end, which shows the settings of the child's terminal, so it
// can look while the child is blocked at its prompt or after it has gone.
bool terminal_echoes(const PtySession &s) {
    termios t;
    return tcgetattr(s.master_fd(), &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// A signal at the pass-phrase prompt, sent or typed, ends the program the way it would have
// without the prompt, and the terminal has its echo back.
TEST(ConsoleUiTest, SignalAtThePromptRestoresEcho) {
    struct Case {
        const char *label;
        int sig;
        const char *typed;  // nullptr: sent with kill
    };
    // The typed bytes are the terminal's default interrupt and quit characters: the terminal
    // driver turns them into a signal for the foreground process group, while kill reaches just
    // the one process. Both ways have to restore the echo.
    const Case cases[] = {
        {"SIGINT", SIGINT, nullptr}, {"Ctrl-C", SIGINT, "\x03"},    {"SIGTERM", SIGTERM, nullptr},
        {"SIGHUP", SIGHUP, nullptr}, {"SIGQUIT", SIGQUIT, nullptr}, {"Ctrl-\\", SIGQUIT, "\x1c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PtySession s = PtySession::spawn([] {
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);  // SIGQUIT would otherwise leave a core file
            auto console = make_console_backend();
            test::PassPhraseProc proc;
            // The result is ignored because the signal should end the child in this call. Coming
            // back would give exit code 0 and fail the check on wait() below.
            console->run_dialog(nullptr, test::pass_phrase_template(kPassword), proc);
            return kChildOk;
        });
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.read_until(kPrompt)) << s.output();
        // Echo has to be off by the time the prompt is visible. Without this check the one at the
        // end would also pass for a backend that never touched the terminal.
        EXPECT_FALSE(terminal_echoes(s));
        if (c.typed != nullptr)
            ASSERT_TRUE(s.write(c.typed));
        else
            ASSERT_EQ(kill(s.pid(), c.sig), 0);
        // The shell's convention for death by a signal: 130 for SIGINT, 131 for SIGQUIT, 129 for
        // SIGHUP and 143 for SIGTERM.
        EXPECT_EQ(s.wait(), 128 + c.sig) << s.output();
        EXPECT_TRUE(terminal_echoes(s));
    }
}

// Ctrl-Z at the prompt: while the program is stopped the shell has a terminal that echoes;
// continued, the program asks on without echo. The child plays the shell: the dialog runs in a
// process group of its own in the foreground, as a job.
TEST(ConsoleUiTest, StopAtThePromptRestoresEchoUntilContinued) {
    // Codes 10 to 12 mark a failure of the job control itself and stay clear of the dialog codes 0
    // to 3, which are passed on from the job.
    PtySession s = PtySession::spawn([] {
        pid_t job = fork();
        if (job == 0) {
            // Both job and parent make this call, since either may run first after fork and both
            // rely on the group existing.
            setpgid(0, 0);
            // The job's new group is still in the background, where tcsetpgrp raises SIGTTOU and
            // would stop the process. The default action is put back before the dialog runs, so
            // the backend meets the signals as an ordinary job does.
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(STDIN_FILENO, getpgrp());
            signal(SIGTTOU, SIG_DFL);
            auto console = make_console_backend();
            test::PassPhraseProc proc;
            int result = console->run_dialog(nullptr, test::pass_phrase_template(kPassword), proc);
            // _exit keeps the forked copy from running exit handlers and flushing buffers
            // inherited from its parent. A wrong result, wrong text and lost echo share one code
            // here.
            _exit(result == IDOK && proc.typed == "secret" && echo_is_on() ? kChildOk : kWrongText);
        }
        setpgid(job, job);
        int status = 0;
        // WUNTRACED makes waitpid return when the job stops; without it the wait would last until
        // the job ended. A job that exited instead of stopping gives 10.
        if (waitpid(job, &status, WUNTRACED) != job || !WIFSTOPPED(status)) return 10;
        // The parent is now the background group and needs the same protection to take the
        // terminal back.
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        std::printf("[stopped]\n");
        std::fflush(stdout);
        char line[64];
        if (read(STDIN_FILENO, line, sizeof line) <= 0) return 11;  // the user's "fg"
        // The terminal is handed over before SIGCONT. In the other order the job could wake in the
        // background and be stopped again as soon as it read or changed the terminal.
        tcsetpgrp(STDIN_FILENO, job);
        kill(job, SIGCONT);
        if (waitpid(job, &status, 0) != job || !WIFEXITED(status)) return 12;
        return WEXITSTATUS(status);
    });
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.read_until(kPrompt)) << s.output();
    EXPECT_FALSE(terminal_echoes(s));
    // The suspend character goes to the foreground group, which is the job, so the parent keeps
    // running and can report the stop.
    ASSERT_TRUE(s.write("\x1a"));  // Ctrl-Z
    ASSERT_TRUE(s.read_until("[stopped]")) << s.output();
    // The marker is printed after waitpid has seen the stop, so this looks at the terminal as the
    // stopped job left it.
    EXPECT_TRUE(terminal_echoes(s));
    s.consume();
    ASSERT_TRUE(s.write("fg\r"));
    // Back in the foreground the dialog turns echo off again before it reads on.
    for (int i = 0; i < 100 && terminal_echoes(s); ++i) usleep(10000);
    // The loop above gives up after 100 waits of 10 ms, about a second, so this is the line that
    // fails if echo stays on. The pass phrase must not be sent earlier, or the terminal itself
    // would echo it.
    EXPECT_FALSE(terminal_echoes(s));
    ASSERT_TRUE(s.write("secret\r"));
    EXPECT_EQ(s.wait(), kChildOk) << s.output();
    EXPECT_EQ(s.unread().find("secret"), std::string::npos) << s.output();
}

// PassPhraseProc answers the empty line with a box and does not end the dialog, so run_dialog has
// to go back to the prompt by itself. The second text is then the one that ends up in typed.
TEST(ConsoleUiTest, RefusedInputIsAskedAgain) {
    PtySession s = spawn_dialog(kPassword, IDOK, "second try");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.read_until(kPrompt));
    s.consume();
    ASSERT_TRUE(s.write("\r"));
    // The procedure's box goes to stderr (the terminal here), then the prompt comes again.
    ASSERT_TRUE(s.read_until(std::string("Pass phrase: The pass phrase is empty.\r\n") + kPrompt))
        << s.output();
    s.consume();
    ASSERT_TRUE(s.write("second try\r"));
    EXPECT_EQ(s.wait(), kChildOk) << s.output();
    EXPECT_EQ(s.output().find("second"), std::string::npos);
}

// End of input has to come out as IDCANCEL with nothing typed, whether or not echo was switched
// off for the field. spawn_dialog checks the echo on this path too.
TEST(ConsoleUiTest, EndOfInputCancels) {
    struct Case {
        const char *label;
        unsigned flags;
    };
    const Case cases[] = {{"password field", kPassword}, {"plain field", kNone}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PtySession s = spawn_dialog(c.flags, IDCANCEL, "");
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.read_until(kPrompt));
        ASSERT_TRUE(s.write("\x04"));  // Ctrl-D on an empty line
        EXPECT_EQ(s.wait(), kChildOk) << s.output();
    }
}

// The line end here is the terminal's echo of the typed return. A backend that added its own
// newline, as it does for a password, would fail the exact comparison.
TEST(ConsoleUiTest, PlainFieldIsEchoed) {
    PtySession s = spawn_dialog(kNone, IDOK, "alice");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.read_until(kPrompt));
    ASSERT_TRUE(s.write("alice\r"));
    EXPECT_EQ(s.wait(), kChildOk) << s.output();
    EXPECT_EQ(s.output(), std::string(kPrompt) + "alice\r\n");
}

TEST(ConsoleUiTest, MessageBoxAsksOnTerminal) {
    struct Case {
        const char *label;
        unsigned type;
        const char *prompt;
        std::vector<std::string> typed;
        int expected;
    };
    // An empty line picks the default, so MB_DEFBUTTON2 on yes/no gives IDNO. End of input gives
    // IDCANCEL if the box has that button and otherwise the default, here the third, IDIGNORE. An
    // unknown letter such as x brings the prompt back, and the next answer, c, counts.
    const Case cases[] = {
        {"yes/no answered no", MB_YESNO, "[y]es/[n]o? ", {"n\r"}, IDNO},
        {"capital letter", MB_YESNO, "[y]es/[n]o? ", {"Yes\r"}, IDYES},
        {"empty line takes the default", MB_YESNO | MB_DEFBUTTON2, "[y]es/[n]o? ", {"\r"}, IDNO},
        {"unknown answer asks again", MB_OKCANCEL, "[o]k/[c]ancel? ", {"x\r", "c\r"}, IDCANCEL},
        {"end of input is cancel", MB_YESNOCANCEL, "[y]es/[n]o/[c]ancel? ", {"\x04"}, IDCANCEL},
        {"end of input without cancel: default",
         MB_ABORTRETRYIGNORE | MB_DEFBUTTON3,
         "[a]bort/[r]etry/[i]gnore? ",
         {"\x04"},
         IDIGNORE},
        {"retry", MB_RETRYCANCEL, "[r]etry/[c]ancel? ", {"r\r"}, IDRETRY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        unsigned type = c.type;
        // The button id itself is the child's exit code, which works because the ids are small
        // enough for the eight bits an exit code keeps.
        PtySession s = PtySession::spawn([type] {
            return make_console_backend()->message_box(nullptr, "Replace the proxy?", "Quillon",
                                                       type);
        });
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.read_until(std::string("Quillon: Replace the proxy?\r\n") + c.prompt))
            << s.output();
        // read_until leaves the matched text in place, so the first round finds the prompt already
        // matched above. After consume() the next round has to wait for a new prompt, which proves
        // that the question was asked again.
        for (const std::string &t : c.typed) {
            ASSERT_TRUE(s.read_until(c.prompt));
            s.consume();
            ASSERT_TRUE(s.write(t));
        }
        EXPECT_EQ(s.wait(), c.expected) << s.output();
    }
}

// No input is sent, so a backend that waited for an answer would not come back by itself. The
// exact output also rules out a prompt.
TEST(ConsoleUiTest, SingleButtonBoxDoesNotAsk) {
    PtySession s = PtySession::spawn([] {
        return make_console_backend()->message_box(nullptr, "Proxy created.", "Quillon",
                                                   MB_OK | MB_ICONINFORMATION);
    });
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.wait(), IDOK);
    EXPECT_EQ(s.output(), "Quillon: Proxy created.\r\n");
}

TEST(ConsoleUiTest, OpenFileReadsAPath) {
    struct Case {
        const char *label;
        const char *typed;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"path", "/home/alice/cert.pem\r", "/home/alice/cert.pem"},
        {"empty line", "\r", std::nullopt},
        {"end of input", "\x04", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<std::string> expected = c.expected;
        // A path does not fit an exit code, so the child compares and returns 0 for a match. An
        // empty line and end of input both have to give no path.
        PtySession s = PtySession::spawn([expected] {
            FileOpenRequest req{"Open certificate", "PEM files (*.pem)|*.pem", ""};
            return make_console_backend()->open_file(nullptr, req) == expected ? 0 : 1;
        });
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.read_until("Open certificate: "));
        ASSERT_TRUE(s.write(c.typed));
        EXPECT_EQ(s.wait(), 0) << s.output();
    }
}

// A process without a controlling terminal: dialogs cannot be shown, boxes take their default.
TEST(ConsoleUiTest, NoTerminal) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    // A plain fork instead of PtySession, which would supply the terminal this test must do
    // without.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(err[0]);
        dup2(err[1], STDERR_FILENO);
        // A new session has no controlling terminal, even if the test runner has one. The call
        // works because a freshly forked child does not lead a process group.
        if (setsid() < 0) _exit(10);
        int probe = open("/dev/tty", O_RDWR | O_NOCTTY);
        if (probe >= 0) _exit(11);
        auto console = make_console_backend();
        test::PassPhraseProc proc;
        if (console->run_dialog(nullptr, test::pass_phrase_template(), proc) != kDialogFailed)
            _exit(12);
        // The dialog has to fail before the procedure hears of it, so on_init must not have run.
        if (proc.init_calls != 0) _exit(13);
        if (console->message_box(nullptr, "Delete?", "Zuvane", MB_YESNO | MB_DEFBUTTON2) != IDNO)
            _exit(14);
        if (console->open_file(nullptr, {"Open", "", ""}) != std::nullopt) _exit(15);
        console->begin_wait_cursor();
        console->end_wait_cursor();
        _exit(0);
    }
    // The parent's copy of the write end has to go, or the loop below would not see end of file
    // when the child exits. Reading comes before waitpid so that a full pipe can't block the
    // child.
    close(err[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: has a terminal, 12: dialog, 13: proc, 14: box";
    // A pipe does no newline translation, hence a bare \n where the terminal tests expect \r\n.
    // The refused dialog, the file request and the wait cursor must have written nothing to
    // stderr.
    EXPECT_EQ(text, "Zuvane: Delete?\n");
}

}  // namespace
}  // namespace varn::ui
