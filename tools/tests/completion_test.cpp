// The bash completion of quillon and cardstow (common/completion/varn.bash): the options each
// program's -help lists, the values and file names after them, and TAB at an interactive bash on
// a real pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pty/pty_session.h"
#include "temp_dir.h"

using varn::test::PtySession;
using varn::testing::TempDir;

namespace {

const std::string kScript = VARN_SOURCE_DIR "/common/completion/varn.bash";

// Runs argv with its standard output read into *out; the exit status, or -1.
int run(const std::vector<std::string> &argv, std::string *out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the completion registered for the line's command offers with the cursor at its end.
std::set<std::string> complete(const std::string &line) {
    std::string out;
    std::string command = line.substr(0, line.find(' '));
    int status = run({"bash", "--norc", "--noprofile", "-c",
                      "source \"$1\" || exit 1; f=$(complete -p \"$2\") || exit 1\n"
                      "f=${f#*-F }; f=${f%% *}; COMP_LINE=$3; COMP_POINT=${#3}\n"
                      "\"$f\" 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\"",
                      "bash", kScript, command, line},
                     &out);
    EXPECT_EQ(status, 0) << line;
    std::set<std::string> words;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start) words.insert(out.substr(start, end - start));
    return words;
}

// The options a program's -help names: each word "-name" that starts a line or follows a space
// or a bracket.
std::set<std::string> help_options(const std::string &program) {
    std::string out;
    EXPECT_EQ(run({program, "-help"}, &out), 0);
    std::set<std::string> options;
    std::regex option(R"((^|[\s\[|])(-[a-z]+)\b)");
    for (std::sregex_iterator i(out.begin(), out.end(), option), end; i != end; ++i)
        options.insert((*i)[2]);
    return options;
}

struct Program {
    const char *name;
    std::string path;
};

std::vector<Program> programs() {
    std::vector<Program> list{{"quillon", QUILLON}};
    if (std::string(CARDSTOW).size() > 0) list.push_back({"cardstow", CARDSTOW});
    return list;
}

TEST(Completion, OffersEveryOptionOfHelp) {
    for (const Program &p : programs()) {
        SCOPED_TRACE(p.name);
        std::set<std::string> listed = help_options(p.path);
        ASSERT_GT(listed.size(), 10u);
        EXPECT_EQ(complete(std::string(p.name) + " -"), listed);
        EXPECT_EQ(complete(std::string(p.name) + " "), listed);
    }
}

TEST(Completion, ValuesAndFileNames) {
    TempDir dir("varn-completion");
    dir.write("usercert.pem", "");
    dir.write("userkey.pem", "");
    dir.write("other.txt", "");
    const std::string d = dir.path();
    using Words = std::set<std::string>;
    struct Case {
        std::string line;
        Words expected;
    } cases[] = {
        {"quillon -ho", {"-hours"}},
        {"quillon -i", {"-independent", "-info", "-identity", "-issuer"}},
        {"quillon -cert " + d + "/user", {d + "/usercert.pem", d + "/userkey.pem"}},
        {"quillon -out " + d + "/o", {d + "/other.txt"}},
        {"quillon -key " + d + "/userk", {d + "/userkey.pem"}},
        {"quillon -hours ", {}},
        {"quillon -valid ", {}},
        {"quillon -bits 40", {"4096"}},
        {"quillon -passin ", {"file:", "fd:", "env:", "stdin"}},
        {"quillon -passin s", {"stdin"}},
        // bash replaces only what follows the colon
        {"quillon -passin file:" + d + "/userk", {d + "/userkey.pem"}},
        {"quillon -hours 12 -l", {"-limited", "-legacy"}},
        {"cardstow -l", {"-label", "-log"}},
        {"cardstow -log " + d + "/oth", {d + "/other.txt"}},
        {"cardstow -label ", {}},
        {"cardstow -sopin ", {}},
        {"cardstow -passin file:" + d + "/o", {d + "/other.txt"}},
    };
    for (const Case &c : cases) EXPECT_EQ(complete(c.line), c.expected) << c.line;
}

// An interactive bash at a terminal: TAB after "quillon -ho" writes the rest of "-hours", and
// after a folder's prefix the rest of the one file name that fits.
TEST(Completion, TabAtATerminal) {
    TempDir dir("varn-completion");
    dir.write("usercert.pem", "");
    PtySession s = PtySession::spawn_program(
        {"bash", "--norc", "--noprofile", "-i"},
        {{"HOME", dir.path()}, {"PS1", "ready$ "}, {"TERM", "dumb"}, {"INPUTRC", "/dev/null"}});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.write("source " + kScript + "\r"));
    ASSERT_TRUE(s.read_past("ready$ ")) << s.output();
    ASSERT_TRUE(s.read_past("ready$ ")) << s.output();
    ASSERT_TRUE(s.write("quillon -ho\t"));
    EXPECT_TRUE(s.read_until("quillon -hours ")) << s.output();
    // Ctrl-U drops the line; the next keys once it is redrawn (keys typed sooner may be lost)
    s.consume();
    ASSERT_TRUE(s.write("\x15"));
    ASSERT_TRUE(s.read_past("ready$ ")) << s.output();
    ASSERT_TRUE(s.write("cardstow -cert " + dir.path() + "/userc\t"));
    EXPECT_TRUE(s.read_until("usercert.pem ")) << s.output();
    s.consume();
    ASSERT_TRUE(s.write("\x15"));
    ASSERT_TRUE(s.read_past("ready$ ")) << s.output();
    ASSERT_TRUE(s.write("exit\r"));
    EXPECT_EQ(s.wait(), 0) << s.output();
}

}  // namespace
