#pragma once
// An interactive bash on a pseudo-terminal, with job control, for tests of what a program does
// when the user stops it with Ctrl-Z and brings it back with fg:
//
//   varn::test::JobShell sh;
//   sh.run("quillon -hours 2");
//   ASSERT_TRUE(sh.wait_for("PassPhrase or PIN: "));
//   ASSERT_TRUE(sh.suspend());   // Ctrl-Z; the shell reports the job stopped
//   ASSERT_TRUE(sh.resume());    // fg
//
// The shell reads no start-up files and keeps no history. Killed with what it runs at the end.
#include <map>
#include <optional>
#include <string>

#include "pty/pty_session.h"

namespace varn::test {

class JobShell {
  public:
    static constexpr const char *kPrompt = "varn-shell$ ";
    static bool available();

    explicit JobShell(const std::map<std::string, std::string> &env = {});
    bool ok() const { return ready_; }

    // Types a command line and Enter.
    void run(const std::string &command_line);
    // Types text as is ("\r" for Enter).
    void type(const std::string &text) { session_.write(text); }
    // Waits for text after the read mark and moves the mark past it.
    bool wait_for(const std::string &text,
                  PtySession::Millis timeout = std::chrono::milliseconds(20000));
    // Ctrl-Z, and the shell's report that the job stopped, and its prompt.
    bool suspend();
    // fg at the shell's prompt; the job's command line is echoed back.
    bool resume();
    // The exit status of the last command, asked at the shell's prompt.
    std::optional<int> last_status();

    PtySession &session() { return session_; }
    const std::string &output() const { return session_.output(); }

  private:
    PtySession session_;
    bool ready_ = false;
};

// Quotes a word for the shell.
std::string shell_quote(const std::string &word);

}  // namespace varn::test
