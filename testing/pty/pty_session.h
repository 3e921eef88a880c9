#pragma once
// A child process whose controlling terminal is the slave side of a new pseudo-terminal; the test
// holds the master side: it reads what the child shows and types what a user would.
//
//   auto s = varn::test::PtySession::spawn([] { return run_prompt(); });
//   ASSERT_TRUE(s.read_until("pass phrase: "));
//   s.write("secret\r");
//   EXPECT_EQ(s.wait(), 0);
//
// Everything the child writes to the terminal (and the terminal's echo of what was typed) is
// collected in output(). The destructor kills and reaps a child that is still running.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace varn::test {

class PtySession {
  public:
    using Millis = std::chrono::milliseconds;
    static constexpr Millis kDefaultTimeout{5000};
    // What wait() returns when the child did not end in time (it is killed then).
    static constexpr int kTimedOut = -1;

    // Forks; the child runs fn with stdin, stdout and stderr on the terminal and exits with
    // fn's return value (120 when fn throws). Check ok().
    static PtySession spawn(const std::function<int()> &fn);
    // Runs a program (looked up in PATH) with extra environment variables set.
    static PtySession spawn_program(const std::vector<std::string> &argv,
                                    const std::map<std::string, std::string> &env = {});
    // In a child: sets env and execs argv; returns 127 only when the exec failed.
    static int exec_program(const std::vector<std::string> &argv,
                            const std::map<std::string, std::string> &env);

    PtySession() = default;
    PtySession(PtySession &&other) noexcept;
    PtySession &operator=(PtySession &&other) noexcept;
    PtySession(const PtySession &) = delete;  // one owner reaps the child
    PtySession &operator=(const PtySession &) = delete;
    ~PtySession();

    bool ok() const { return pid_ > 0 && master_ >= 0; }
    pid_t pid() const { return pid_; }
    int master_fd() const { return master_; }

    // Types text as is (use "\r" for Enter, "\x04" for end of input). False on a write error.
    bool write(const std::string &text);
    // Reads until text appears in the output after the read mark (see consume), or until the
    // timeout or the end of output. True when it appeared.
    bool read_until(const std::string &text, Millis timeout = kDefaultTimeout);
    // read_until, and then the read mark moves to just past the text, so that what came after
    // it in the same read is still looked at by the next call.
    bool read_past(const std::string &text, Millis timeout = kDefaultTimeout);
    // Reads until the child closes the terminal or the timeout passes.
    void read_to_end(Millis timeout = kDefaultTimeout);
    // Everything read so far.
    const std::string &output() const { return output_; }
    // Moves the read mark to the end of the output: later read_until calls only look at what
    // comes after.
    void consume() { mark_ = output_.size(); }
    // The output after the read mark.
    std::string unread() const { return output_.substr(mark_); }

    // Waits for the child, reading its output meanwhile. The exit code, 128 + the signal for a
    // child killed by a signal, or kTimedOut (the child is then killed).
    int wait(Millis timeout = kDefaultTimeout);

  private:
    // Reads what arrives within the timeout: bytes read, 0 for none, -1 at the end of output.
    long pump(Millis timeout);
    // Kills and reaps a child still running and closes the terminal.
    void reset();

    pid_t pid_ = -1;
    int master_ = -1;
    bool eof_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::string output_;
    std::size_t mark_ = 0;
};

}  // namespace varn::test
