// quillon run as a real process: against a test credential in a temporary HOME, with the pass
// phrase typed at a real pseudo-terminal, comparing whole outputs and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fresh_process/fresh_process.h"
#include "pki/pki.h"
#include "pty/core_dump.h"
#include "pty/job_shell.h"
#include "pty/pty_session.h"
#include "softhsm/softhsm.h"

using namespace varn::testing;
using varn::test::PtySession;

namespace {

// The pass phrase that SetUp encrypts the user's key with. The tests look for this exact text in
// terminal output, stdout and stderr to show that it is never echoed or printed, so it must not
// occur in any path, name or message that quillon prints.
constexpr const char *kPassphrase = "quillon test pass";
// It is also handed to encrypted_key beside the right one, so both texts take part in making the
// test key. Changing it affects the key files as well as the tests that type it.
constexpr const char *kWrongPassphrase = "not the pass phrase";
// run_at_terminal waits for this text before it types, and CreateInfoDestroyRoundTrip compares it
// as part of the whole terminal output. A changed prompt therefore shows up first as a 30-second
// wait that fails.
constexpr const char *kPrompt = "PassPhrase or PIN: ";

// These are unset in the child before a test's own map is applied, so a name missing from the map
// is really missing. Tests that erase X509_USER_PROXY or X509_CERT_DIR from their map depend on
// this: without it, a value from the shell that started the tests would reach quillon and point it
// at the tester's own files.
const char *const kCleared[] = {
    "X509_CERT_DIR",       "X509_CERT_FILE",   "X509_USER_PROXY",
    "X509_USER_CERT",      "X509_USER_KEY",    "TOLVEX_DEPLOY_PATH",
    "TOLVEX_INSTALL_PATH", "VARN_DEPLOY_PATH", "VARN_INSTALL_PATH",
};

using Env = std::map<std::string, std::string>;

// In a child about to run quillon: its own environment and nothing of the test's.
[[noreturn]] void exec_quillon(const std::vector<std::string> &args, const Env &env) {
    // Clearing comes before setting because names such as X509_USER_PROXY are in both lists. The
    // other way round, the values the test chose would be removed again.
    for (const char *v : kCleared) unsetenv(v);
    for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // execv wants pointers to non-const characters but does not write through them, so the casts
    // hold. The pointers go straight into the strings of args, which must stay unchanged until the
    // exec replaces the process.
    std::vector<char *> argv{const_cast<char *>(QUILLON)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUILLON, argv.data());
    // Reached when execv itself fails, for instance because the binary is not there. _exit skips
    // the exit handlers and stdio buffers copied from the test process by fork, which would
    // otherwise run or be printed twice. The caller sees status 127, as from a shell.
    _exit(127);
}

// What one finished run left behind. status is the exit code, or 128 plus the signal number for a
// run ended by a signal; it stays -1 when the pipes could not be made and nothing was started, a
// value no test expects.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs quillon without a terminal (as in CI): stdin is /dev/null and there is no controlling
// terminal, so no prompt can be shown.
// in_child runs in the child just before quillon starts (a limit, another user).
Outcome run(const std::vector<std::string> &args, const Env &env,
            const std::function<void()> &in_child = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so quillon cannot reach the tester's terminal
        // through /dev/tty even when the tests are started from one. Without this a prompt would
        // appear there and the run would wait for someone to type.
        setsid();
        // Reading /dev/null gives end of input at once. That is what makes "-passin stdin" fail
        // with "nothing to read" unless in_child puts something else on descriptor 0.
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        // Runs after the redirections, so it can replace descriptor 0 or 1 with a file or a full
        // device, and before exec_quillon, so limits and a changed user carry over into quillon.
        // Called before the dup2 lines, its changes to those descriptors would be overwritten.
        if (in_child) in_child();
        exec_quillon(args, env);
    }
    // The parent has to give up its own copies of the write ends. While one is open the pipe has a
    // writer left, so read would never report the end and the loop below would sit until its poll
    // times out.
    close(out[1]);
    close(err[1]);
    Outcome r;
    // Both pipes are watched together. Reading one to its end first could block both sides:
    // quillon would stop once the other pipe's buffer was full, and the first pipe would then
    // never end.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        // The 30 seconds count silence, not the length of the run: each piece of output, and each
        // pipe that ends, starts them again.
        if (poll(fds, 2, 30000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writer has gone may report POLLHUP without POLLIN. Leaving POLLHUP out
            // would skip the read that finds the end, and the loop would spin because poll keeps
            // returning at once.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // Zero is the end of the pipe, and an error is treated the same way. Setting the
            // descriptor to -1 makes poll ignore the slot from then on, while open_fds counts down
            // from 2 to end the loop.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit codes and signals are folded into one number as a shell does it: an exit with 5 gives
    // 5, an end by SIGKILL (9) gives 137. Quillon's own codes in these tests are small, so the two
    // cannot be confused.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// A terminal turns each line feed written to it into carriage return and line feed. Dropping the
// carriage returns lets terminal output be compared with texts written with plain "\n".
std::string without_cr(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

// A certificate time in the 24-character form, computed apart from the module under test.
std::string utc_text(const ASN1_TIME *t) {
    // ASN1_TIME_to_tm gives the time in UTC and strftime formats those fields as they are, so the
    // tester's time zone does not matter. It matches quillon's output because the fixture gives
    // the child TZ=UTC. The %e pads a one-digit day with a space, which keeps the length at
    // 3+1+3+1+2+1+8+1+4 = 24.
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    return buf;
}

// Every test gets a temporary folder of its own with the user's certificate, an encrypted key and
// an empty home, a trusted folder with the test CA, and an environment that names them all. The
// proxy path is named but no file is there yet. Tests copy env and change the copy, or add files
// below dir, then start quillon through run or run_at_terminal.
class QuillonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The trusted folder holds the CA and nothing more. Tests that run -verify must add a
        // policy themselves with write_policy, or build a folder with trusted_folder.
        cas.add_ca(test_pki().ca.cert.get());
        write_file(cert, pem_of(test_pki().user.cert.get()));
        // The key is protected, so a run that uses it needs the terminal or -passin. Tests about
        // other things write the same key without protection and name it with -key.
        write_file(key, encrypted_key(test_pki().user.key.get(), KeyForm::Pkcs8, kPassphrase,
                                      kWrongPassphrase));
        // The home folder exists but has no .tolvex in it, so nothing can be found at a default
        // place. The config folder is only named in env: a test that wants a settings file makes
        // "config" and "config/Tolvex" first.
        mkdir(dir.file("home").c_str(), 0700);
        // HOME, XDG_CONFIG_HOME and TZ are not among the cleared names, so it is these entries
        // that keep the tester's own home, settings and time zone away from quillon. A test that
        // replaces the map must keep them.
        env = {{"HOME", dir.file("home")},
               {"XDG_CONFIG_HOME", dir.file("config")},
               {"X509_CERT_DIR", cas.path()},
               {"X509_USER_CERT", cert},
               {"X509_USER_KEY", key},
               {"X509_USER_PROXY", proxy},
               {"TZ", "UTC"}};
    }

    // Runs quillon at a terminal; stderr goes to a file of its own.
    struct PtyRun {
        // Exit status as in Outcome. terminal holds what was shown there without carriage returns,
        // and err holds what went to standard error.
        int status;
        std::string terminal, err;
    };
    // Starts quillon on a pseudo-terminal, waits for the prompt, sends the typed bytes and
    // collects the result. It suits runs that do prompt: without a prompt the wait fails the test
    // after 30 seconds. An Enter has to be part of typed, as "\r".
    PtyRun run_at_terminal(const std::vector<std::string> &args, const std::string &typed) {
        // A terminal would mix both streams into one text. With standard error in a file, a test
        // can compare the whole terminal output and show that nothing went to standard error.
        std::string err_file = dir.file("stderr");
        PtySession s = PtySession::spawn([&]() -> int {
            int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            exec_quillon(args, env);
        });
        EXPECT_TRUE(s.ok());
        // Typing starts only once the prompt has been seen. Bytes sent earlier could arrive while
        // the terminal still echoes, and the test that looks for an echoed pass phrase would then
        // fail for a reason of its own.
        EXPECT_TRUE(s.read_until(kPrompt, std::chrono::seconds(30))) << s.output();
        s.write(typed);
        int status = s.wait(std::chrono::seconds(60));
        // The error file is read after wait has returned, when quillon has ended and can write no
        // more to it.
        return {status, without_cr(s.output()), read_file(err_file)};
    }

    // What -info and the end of a creation print for the proxy in the file.
    std::string info_text(const std::string &time_left) {
        // The expected text is built from the certificate now in the proxy file, so call this
        // after the file has been written. Subject and type are fixed: it fits a full proxy of the
        // test user and no other kind. With an empty or unreadable file, at(0) throws instead of
        // giving a text that compares wrongly.
        std::vector<X509Ptr> certs = read_certs(read_file(proxy));
        X509 *p = certs.at(0).get();
        return "Proxy file:  " + proxy +
               "\nSubject:\n/C=XX\n/O=Example Org\n/CN=Jane Roe\n/CN=proxy\n" +
               "Valid from:  " + utc_text(X509_get0_notBefore(p)) +
               "\nValid until: " + utc_text(X509_get0_notAfter(p)) + "\nTime left:   " + time_left +
               "\nType:        full\n";
    }

    // Order matters here: members are initialised as they are declared, and the paths below,
    // plain_key and work_dir among them, call dir.file in their initialisers. dir must therefore
    // stay above them.
    TempDir dir;
    CaFolder cas;
    std::string cert = dir.file("usercert.pem"), key = dir.file("userkey.pem"),
                proxy = dir.file("proxy");
    Env env;

    // The user's key without a pass phrase, and a folder of its own for the proxy, so that a
    // test sees everything a run leaves there.
    void make_work_folder() {
        // plain_key and work_dir are only paths until this has run. The proxy goes into a folder
        // apart from the key and certificate so that the folder's listing shows just what quillon
        // left there.
        write_file(plain_key, pem_of(test_pki().user.key.get()));
        ASSERT_EQ(mkdir(work_dir.c_str(), 0700), 0);
    }
    std::string plain_key = dir.file("plain"), work_dir = dir.file("work");
};

// The time left, which depends on the second quillon printed it, is replaced by a mark.
std::string mark_time_left(const std::string &text) {
    // Texts without the line, such as "Not found", come back unchanged. The label with its three
    // spaces is 13 characters long, which is the 13 added below to reach the value.
    std::size_t p = text.find("Time left:   ");
    if (p == std::string::npos) return text;
    std::size_t start = p + 13, end = text.find('\n', start);
    // The value must be followed by a newline, because the last substr starts at that position and
    // throws when there is none. Every text quillon prints with this label goes on with the Type
    // line.
    std::string left = text.substr(start, end - start);
    // An eight-hour proxy read in the same second shows "8h 00m 00s", and a moment later "7h 59m
    // 58s"; both become "~8h". Anything else, such as "0" or "6h 10m 00s", is left standing and
    // fails the comparison, so a run may take up to a minute.
    bool about_eight_hours = left == "8h 00m 00s" || left.rfind("7h 59m", 0) == 0;
    return text.substr(0, start) + (about_eight_hours ? "~8h" : left) + text.substr(end);
}

// Follows one proxy through its life with the default settings: made at the terminal, looked at by
// OpenSSL and by -info, destroyed, then asked for again. The steps build on each other, so the
// first ones stop the test when they fail.
TEST_F(QuillonTest, CreateInfoDestroyRoundTrip) {
    PtyRun created = run_at_terminal({}, std::string(kPassphrase) + "\r");
    ASSERT_EQ(created.status, 0) << created.terminal << created.err;
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(created.terminal.find(kPassphrase), std::string::npos) << "echoed";
    EXPECT_EQ(mark_time_left(created.terminal),
              "Your identity:\n/C=XX\n/O=Example Org\n/CN=Jane Roe\n" + std::string(kPrompt) +
                  "\nCreating a proxy of 2048 bits for 8 hours\n" + info_text("~8h"));

    // The proxy is a PEM file that OpenSSL itself reads: 2048-bit key, eight hours, owner only.
    CommandResult subject = run_command("openssl x509 -in '" + proxy + "' -noout -subject");
    EXPECT_EQ(subject.status, 0);
    EXPECT_EQ(subject.out, "subject=C = XX, O = Example Org, CN = Jane Roe, CN = proxy\n");
    // A null callback with no pass phrase can read this block because the proxy's key is stored
    // unencrypted; the reader passes over the certificate that stands before it. This is also why
    // the file mode checked below matters.
    BioPtr bio(BIO_new_file(proxy.c_str(), "r"));
    EvpPkeyPtr proxy_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(proxy_key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(proxy_key.get()), 2048);
    struct stat st;
    ASSERT_EQ(stat(proxy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Outcome info = run({"-info"}, env);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(mark_time_left(info.out), info_text("~8h"));
    EXPECT_EQ(info.err, "");

    Outcome destroyed = run({"-destroy"}, env);
    EXPECT_EQ(destroyed.status, 0);
    EXPECT_EQ(destroyed.out, "Proxy destroyed: " + proxy + "\n");
    EXPECT_EQ(destroyed.err, "");
    EXPECT_FALSE(file_exists(proxy));

    // Asking for a proxy that is gone is a failure, status 1, but destroying it again is not:
    // -destroy reports that there was nothing to do and exits with 0, so a clean-up script can run
    // it twice.
    Outcome gone = run({"-info"}, env);
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.out, "Proxy file:  " + proxy + "\nNot found\n");
    Outcome again = run({"-destroy"}, env);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "No proxy to destroy: " + proxy + "\n");
}

// Uses the traditional PEM form of the key where SetUp writes PKCS #8, so that form goes through
// the wrong-pass-phrase path here. The old proxy is a plain marker text: it has to survive byte
// for byte, which shows that the file is not touched before the key is open.
TEST_F(QuillonTest, WrongPassphraseChangesNoProxy) {
    write_file(key, encrypted_key(test_pki().user.key.get(), KeyForm::Traditional, kPassphrase,
                                  kWrongPassphrase));
    write_file(proxy, "the old proxy\n");
    PtyRun r = run_at_terminal({}, std::string(kWrongPassphrase) + "\r");
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "quillon: Create - Load Key\n  proxy_init_cred: Wrong pass phrase\n");
    EXPECT_EQ(read_file(proxy), "the old proxy\n");
}

// Byte 4 is what Ctrl-D sends. Giving up at the prompt has the same status 5 as a wrong pass
// phrase, but the message must not claim that one was typed. The lines between the first and the
// last record are not compared.
TEST_F(QuillonTest, EndOfInputAtThePromptIsCancel) {
    PtyRun r = run_at_terminal({}, "\x04");
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err.rfind("quillon: Create - Load Key\n", 0), 0u) << r.err;
    const std::string last = "  proxy_init_cred: processing key\n        File=" + key + "\n";
    // Checked before the subtraction below: with a shorter text the unsigned difference would wrap
    // round and substr would throw.
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
    EXPECT_EQ(r.err.find("Wrong pass phrase"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(proxy));
}

// Without a terminal a protected key cannot be opened: the dialog could not be shown, and the
// user is told how to give the pass phrase.
TEST_F(QuillonTest, ProtectedKeyWithoutATerminal) {
    // The identity is already on standard output when the run fails, because the certificate is
    // read and shown before the key is opened. The message names the key file and the way out, and
    // nothing waits for input.
    Outcome r = run({}, env);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "Your identity:\n/C=XX\n/O=Example Org\n/CN=Jane Roe\n");
    EXPECT_EQ(r.err, "quillon: no terminal to ask for the pass phrase of " + key +
                         "; give it with -passin\n");
}

// A job without a terminal gives the pass phrase with -passin, from each source openssl users
// know; a wrong one changes nothing. The secret is never printed.
TEST_F(QuillonTest, PassinFromEachSourceWithoutATerminal) {
    // Four sources with the right and the wrong pass phrase make eight runs. The wrong ones show
    // that the value read from the source is really used, and that a refused one leaves the old
    // proxy alone.
    for (const char *secret : {kPassphrase, kWrongPassphrase}) {
        // This compares pointers, not text. It works because the loop copies the two constants
        // themselves; a std::string or a separately built literal here would need a comparison of
        // contents.
        const bool right = secret == kPassphrase;
        std::string file = dir.file("pass");
        // The second line is there to be ignored. If a source handed over more than the first
        // line, the right pass phrase would fail too.
        write_file(file, std::string(secret) + "\nnot this line\n");
        // Group and others must not be able to change the file: the next test shows that quillon
        // refuses a pass-phrase file with mode 0666.
        chmod(file.c_str(), 0600);
        const struct {
            const char *label;
            std::string source;
            int fd;  // the descriptor the file is opened on in the child, or -1
            Env extra;
        } cases[] = {
            {"file", "file:" + file, -1, {}},
            {"fd", "fd:3", 3, {}},
            {"env", "env:QUILLON_TEST_PASS", -1, {{"QUILLON_TEST_PASS", secret}}},
            {"stdin", "stdin", 0, {}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.label) + (right ? ", right" : ", wrong"));
            write_file(proxy, "the old proxy\n");
            chmod(proxy.c_str(), 0600);
            Env e = env;
            // insert keeps an entry that exists already, which does no harm here since the extra
            // name is in no fixture environment. To replace a fixture value, assign with [] as
            // FailingSteps does.
            e.insert(c.extra.begin(), c.extra.end());
            Outcome r = run({"-passin", c.source}, e, [&] {
                // Happens in the child after run has put /dev/null on descriptor 0, so for the
                // stdin case the file takes its place. Should open return the very number wanted,
                // dup2 leaves that descriptor open as it is.
                if (c.fd >= 0) dup2(open(file.c_str(), O_RDONLY), c.fd);
            });
            // Both streams are searched, for the right and the wrong secret alike, since an error
            // message would be the likeliest place for a wrong one to turn up.
            EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
            if (right) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                std::vector<X509Ptr> certs = read_certs(read_file(proxy));
                ASSERT_FALSE(certs.empty());
                EXPECT_EQ(subject_of(certs[0].get()), "/C=XX/O=Example Org/CN=Jane Roe/CN=proxy");
            } else {
                EXPECT_EQ(r.status, 5);
                EXPECT_EQ(r.err,
                          "quillon: Create - Load Key\n  proxy_init_cred: Wrong pass phrase\n");
                EXPECT_EQ(read_file(proxy), "the old proxy\n");
            }
        }
    }
}

// A source that cannot give a pass phrase stops the run before anything is loaded; a value
// that is no source is a usage error that never repeats it.
TEST_F(QuillonTest, PassinThatCannotGiveAPassPhrase) {
    // The missing file is never created. The shared one holds the right pass phrase, so its case
    // can fail for nothing but its mode.
    std::string missing = dir.file("no-such-file"), open_to_all = dir.file("shared");
    write_file(open_to_all, std::string(kPassphrase) + "\n");
    chmod(open_to_all.c_str(), 0666);
    // Ends the errors that come from the command line itself, status 2. Failures to read a
    // well-formed source have no such hint and give status 5, the same as a key that cannot be
    // opened.
    const std::string usage = "\nTry 'quillon -help' for more information.\n";
    const std::string cannot = "quillon: cannot read the pass phrase or PIN: ";
    // Each row fixes the arguments, the status and the whole of standard error. Comparing the
    // whole text is what proves that a secret given in the wrong form, "hunter2" here, is not
    // repeated in the message.
    const struct {
        const char *label;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"a pass phrase on the command line",
         {"-passin", "pass:hunter2"},
         2,
         "quillon: -passin pass: would show the secret to everyone who lists processes; use "
         "file:PATH, fd:N, env:VAR or stdin" +
             usage},
        {"no source at all",
         {"-passin", "hunter2"},
         2,
         "quillon: -passin takes file:PATH, fd:N, env:VAR or stdin" + usage},
        {"without its value", {"-passin"}, 2, "quillon: option -passin needs a value" + usage},
        {"only for making a proxy",
         {"-info", "-passin", "stdin"},
         2,
         "quillon: -info takes no -passin" + usage},
        {"a file that is not there",
         {"-passin", "file:" + missing},
         5,
         cannot + "file:" + missing + ": No such file or directory\n"},
        {"a file others may change",
         {"-passin", "file:" + open_to_all},
         5,
         cannot + "file:" + open_to_all + ": mode 0666: group or others may change it\n"},
        {"a variable that is not set",
         {"-passin", "env:QUILLON_TEST_UNSET"},
         5,
         cannot + "env:QUILLON_TEST_UNSET: the variable is not set\n"},
        {"a descriptor that is not open",
         {"-passin", "fd:250"},
         5,
         cannot + "fd:250: the descriptor is not open\n"},
        {"standard input at its end", {"-passin", "stdin"}, 5, cannot + "stdin: nothing to read\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // run gives quillon /dev/null as standard input, which is what the last row needs to find
        // its input at the end.
        Outcome r = run(c.args, env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Holds for all rows because SetUp writes no proxy. A file here would mean that the run
        // had gone on past the refused pass phrase.
        EXPECT_FALSE(file_exists(proxy));
    }
}

// The test user's certificate and key on a token, under the label "me", written by pkcs11-tool.
void put_user_on(const SoftHsmToken &token) {
    // Both objects are written after a login with the token's PIN. Certificate and key share the
    // label "me", so one reference such as "SC:card:me" can serve for both X509_USER_CERT and
    // X509_USER_KEY.
    std::string login = " --login --pin " + token.pin();
    std::string cert_der = token.write_temp("cert.der", der_of(test_pki().user.cert.get()));
    std::string key_der = token.write_temp("key.der", der_of(test_pki().user.key.get()));
    // A failed ASSERT leaves this helper but not the test that called it. Callers therefore check
    // HasFailure() right after the call, or they would go on with an empty token.
    ASSERT_EQ(
        token.pkcs11_tool("--write-object " + cert_der + " --type cert --label me" + login).status,
        0);
    ASSERT_EQ(token.pkcs11_tool("--write-object " + key_der + " --type privkey --label me" + login)
                  .status,
              0);
}

// A card's PIN comes from -passin too; without it and without a terminal the user is told so,
// and the card is not asked (a login with nothing would spend one of its tries).
TEST_F(QuillonTest, CardPinFromPassin) {
    // Skips before the token is built, because a machine without SoftHSM2 has nothing to build it
    // with.
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    SoftHsmToken token;
    put_user_on(token);
    ASSERT_FALSE(HasFailure());
    Env e = env;
    // The token's own settings folder replaces the fixture's. Its settings name the PKCS#11
    // module, so this test needs no -module option.
    e["XDG_CONFIG_HOME"] = token.config().path();
    e["X509_USER_CERT"] = e["X509_USER_KEY"] = "SC:card:me";

    e["QUILLON_TEST_PIN"] = token.pin();
    Outcome made = run({"-passin", "env:QUILLON_TEST_PIN"}, e);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    std::vector<X509Ptr> certs = read_certs(read_file(proxy));
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(subject_of(certs[0].get()), "/C=XX/O=Example Org/CN=Jane Roe/CN=proxy");
    // X509_verify checks the proxy's signature with the public key of the user's certificate. It
    // returns 1 only for a signature made with the matching private key, which quillon could reach
    // only through the card in this run.
    EXPECT_EQ(X509_verify(certs[0].get(), X509_get0_pubkey(test_pki().user.cert.get())), 1)
        << "signed by the card's key";

    // The status is 4, not 5, because the certificate is on the card too and is loaded first: the
    // login for it fails before the key is asked for. The return value 0xa0 is the PKCS#11 code
    // for an incorrect PIN.
    e["QUILLON_TEST_PIN"] = "9999";
    Outcome wrong = run({"-passin", "env:QUILLON_TEST_PIN"}, e);
    EXPECT_EQ(wrong.status, 4);
    EXPECT_NE(wrong.err.find("sc_init: C_Login: PKCS#11 return=0x000000a0"), std::string::npos)
        << wrong.err;

    // The same settings without -passin. The error is the whole of standard error, so no C_Login
    // record is in it, which shows that no login was tried.
    Outcome unasked = run({}, e);
    EXPECT_EQ(unasked.status, 4);
    EXPECT_EQ(unasked.err,
              "quillon: no terminal to ask for the PIN of SC:card:me; give it with -passin\n");
}

// -module names the PKCS#11 module for card references, before the settings value; with none
// anywhere the user is told how to name one.
TEST_F(QuillonTest, ModuleForCardReferences) {
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    SoftHsmToken token;
    put_user_on(token);
    ASSERT_FALSE(HasFailure());
    Env e = env;  // its settings name no module
    e["X509_USER_CERT"] = e["X509_USER_KEY"] = "SC:card:me";
    e["QUILLON_TEST_PIN"] = token.pin();
    // Shared by the runs of this test. It gives the right PIN each time, so the failures below
    // come from the module and not from the login.
    const std::vector<std::string> pin = {"-passin", "env:QUILLON_TEST_PIN"};

    Outcome made = run({"-module", SoftHsmToken::kModule, pin[0], pin[1]}, e);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    EXPECT_TRUE(file_exists(proxy));

    // The fixture's config folder was never made, so there is no settings file, and this run
    // passes no -module. The hint must name both ways to give a module, with the full path of the
    // settings file.
    Outcome none = run(pin, e);
    EXPECT_EQ(none.status, 4);
    const std::string hint =
        "quillon: no PKCS#11 module is configured\n"
        "  Name one with -module PATH or as \"PKCS11.DLL\" in " +
        dir.file("config") + "/Tolvex/Varn.json.\n";
    // The hint is compared as the end of the text, because records of the card layer may stand
    // before it. The size check keeps the subtraction in the next step from wrapping round.
    ASSERT_GE(none.err.size(), hint.size()) << none.err;
    EXPECT_EQ(none.err.substr(none.err.size() - hint.size()), hint) << none.err;

    // The option comes before the setting, which names SoftHSM here.
    e["XDG_CONFIG_HOME"] = token.config().path();
    const std::string missing = dir.file("no-such-module.so");
    // The setting now names a module that works, and the option one that does not exist. The run
    // can fail on the option's path only if the option wins; if the setting won, it would succeed.
    Outcome chosen = run({"-module", missing, pin[0], pin[1]}, e);
    EXPECT_EQ(chosen.status, 4);
    EXPECT_NE(chosen.err.find("Name of DLL=" + missing), std::string::npos) << chosen.err;
    EXPECT_EQ(chosen.err.find("no PKCS#11 module is configured"), std::string::npos);

    // Looking at a proxy file needs no card, so -module beside -info is a usage error. It is found
    // before the module path is looked at, which is why a missing file gives status 2 here.
    Outcome info = run({"-info", "-module", missing}, e);
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.err,
              "quillon: -info takes no -module\nTry 'quillon -help' for more information.\n");
}

// A card that cannot be used says why on quillon's first line, before the card layer's records:
// a wrong PIN, or a PKCS#11 module that cannot be loaded.
TEST_F(QuillonTest, CardFailuresNameTheCause) {
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    SoftHsmToken token;
    put_user_on(token);
    ASSERT_FALSE(HasFailure());
    // The PINs come from files because each row picks one by path. write_file must leave them
    // unwritable for group and others, or -passin would refuse them before the card is reached.
    const std::string pin = dir.file("pin"), wrong = dir.file("wrong-pin");
    write_file(pin, token.pin() + "\n");
    write_file(wrong, "9999\n");
    const std::string missing = dir.file("no-such-module.so");
    // A shared library that is no PKCS#11 module.
    const std::string not_pkcs11 = VARN_NO_TMPFILE_SHIM;
    // The middle part is free text that ends up in the message: the same token answers to "card"
    // in the tests above and to "Jane's card" here. The apostrophe and the space check that such a
    // name comes through unharmed.
    const std::string card = "SC:Jane's card:me";
    const std::string login_failed = "  sc_init: C_Login: PKCS#11 return=0x000000a0\n";
    // The last record of each failure, which differs only in whether the certificate or the key
    // was being read.
    auto no_session = [](const char *what) {
        return "  proxy_init_cred: " + std::string(what) +
               "\n        Failed to open session to smartcard\n";
    };
    // Selects the value written to the PKCS11.DLL setting for a row: the module that works, a path
    // with no file, or a library that loads but lacks the function every PKCS#11 module must
    // export.
    enum Module { SoftHsm, Missing, NotPkcs11 };
    // cert is where the certificate comes from, a file or the card; the key is always on the card.
    // A certificate from a file moves the first login to the key step, so the same wrong PIN gives
    // status 5 and "Load Key" instead of 4 and "Load Cert".
    const struct {
        const char *label;
        Module module;
        std::string cert;
        std::string passin;
        int status;
        std::string err;
    } cases[] = {
        {"the right PIN", SoftHsm, card, pin, 0, ""},
        {"a wrong PIN for the certificate", SoftHsm, card, wrong, 4,
         "quillon: Create - Load Cert: wrong PIN for card Jane's card\n" + login_failed +
             no_session("processing cert")},
        {"a wrong PIN for the key", SoftHsm, cert, wrong, 5,
         "quillon: Create - Load Key: wrong PIN for card Jane's card\n" + login_failed +
             no_session("processing key")},
        {"a module that is not there", Missing, card, pin, 4,
         "quillon: Create - Load Cert: the PKCS#11 module " + missing +
             " cannot be loaded: cannot open shared object file: No such file or directory\n"
             "  sc_init: Unable to load the PKCS11 support: Name of DLL=" +
             missing + "\n" + no_session("processing cert")},
        {"a library that is no PKCS#11 module", NotPkcs11, card, pin, 4,
         "quillon: Create - Load Cert: the PKCS#11 module " + not_pkcs11 +
             " cannot be loaded: it has no C_GetFunctionList\n"
             "  sc_get_function_list: Unable to load the PKCS11 support: Cant find "
             "C_GetFunctionList\n" +
             no_session("processing cert")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Rewritten in every round, since the rows share one token and one settings file. A value
        // left from the row before would make the next one test the wrong module.
        token.config().set("PKCS11.DLL", c.module == SoftHsm   ? SoftHsmToken::kModule
                                         : c.module == Missing ? missing
                                                               : not_pkcs11);
        Env e = env;
        e["XDG_CONFIG_HOME"] = token.config().path();
        // SoftHSM finds its tokens through the file that this variable names. Without it the
        // module would load but not see the token made above.
        e["SOFTHSM2_CONF"] = token.conf_file();
        e["X509_USER_CERT"] = c.cert;
        e["X509_USER_KEY"] = card;
        Outcome r = run({"-passin", "file:" + c.passin, "-bits", "1024"}, e);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// The environment still names the encrypted key and the usual proxy place. The run has no terminal
// and no -passin, so it can succeed only if -key replaces the first, and the empty usual place
// shows that -out replaces the second.
TEST_F(QuillonTest, OptionsOverrideTheLocations) {
    std::string plain_key = dir.file("plain.pem"), out = dir.file("limited");
    write_file(plain_key, pem_of(test_pki().user.key.get()));
    Outcome r =
        run({"-limited", "-hours", "2", "-bits", "1024", "-key", plain_key, "-out", out}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(file_exists(proxy));
    std::vector<X509Ptr> certs = read_certs(read_file(out));
    // The proxy and the certificate that signed it; the CA's certificate is not put into the file.
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(subject_of(certs[0].get()), "/C=XX/O=Example Org/CN=Jane Roe/CN=limited proxy");
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certs[0].get()),
                   X509_get0_notAfter(certs[0].get()));
    // The validity starts 300 seconds before the moment of creation, to allow for clocks that run
    // behind, so two hours measure 7200 + 300 = 7500 seconds from start to end.
    EXPECT_EQ(days * 86400 + seconds, 2 * 3600 + 300);
    BioPtr bio(BIO_new_file(out.c_str(), "r"));
    EvpPkeyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 1024);
    EXPECT_NE(r.out.find("Creating a limited proxy of 1024 bits for 2 hours\n"), std::string::npos);
}

// Names are shown decoded for people (the create and -info) and escaped where scripts read them
// (-subject, -identity, -issuer); a lifetime past the certificate's end is cut, and quillon says
// so and to what.
TEST_F(QuillonTest, ReadableNamesAndALifetimeCutToTheCertificate) {
    // This CA is not added to the trusted folder. Making a proxy needs that folder to be there but
    // does not check the user's certificate against it, so the run succeeds all the same.
    Credential ca = make_ca("/C=XX/O=Varn Démo/CN=Démo CA");
    // The names mix two-byte and three-byte UTF-8 characters. The certificate lasts 30 days, which
    // is the 720 hours expected in the message below.
    Credential user = make_user(ca, "/C=XX/O=Varn Démo/CN=Zoë Ñandú 漢字",
                                CertSpec{.not_after = 30L * 24 * 3600});
    std::string plain_key = dir.file("plain.pem");
    write_file(cert, pem_of(user.cert.get()));
    write_file(plain_key, pem_of(user.key.get()));
    const std::string readable = "/C=XX\n/O=Varn Démo\n/CN=Zoë Ñandú 漢字";
    // The form for scripts is pure ASCII: each byte above 0x7F becomes \x and two hex digits. One
    // "é" is two bytes and so turns into \xC3\xA9, and one of the Chinese characters into three
    // such groups.
    const std::string escaped =
        "/C=XX/O=Varn D\\xC3\\xA9mo/CN=Zo\\xC3\\xAB \\xC3\\x91and\\xC3\\xBA "
        "\\xE6\\xBC\\xA2\\xE5\\xAD\\x97";

    // The largest number of hours that -hours accepts, far beyond the 30 days. The request is not
    // an error: it is cut to the certificate's end and quillon still exits with 0.
    Outcome made = run({"-hours", "9999999", "-bits", "1024", "-key", plain_key}, env);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    std::vector<X509Ptr> certs = read_certs(read_file(proxy));
    ASSERT_FALSE(certs.empty());
    // Zero means the same second. The proxy must end exactly with its signer: a second later and
    // the chain would be out of date before the proxy is.
    EXPECT_EQ(
        ASN1_TIME_compare(X509_get0_notAfter(certs[0].get()), X509_get0_notAfter(user.cert.get())),
        0);
    std::string end = utc_text(X509_get0_notAfter(user.cert.get()));
    // 720 hours from when the certificate was made, less the seconds the run took.
    const std::string tail = ": the proxy ends on " + end +
                             ", when the certificate /C=XX/O=Varn Démo/CN=Zoë Ñandú 漢字 ends.\n";
    // Whole minutes are shown, rounded down. Read within the same second the rest is 720 h 0 min;
    // a few seconds later it is 719 h 59 min. A run that needs more than a minute matches neither.
    EXPECT_TRUE(made.out.find("The lifetime was cut to 720 h 0 min" + tail) != std::string::npos ||
                made.out.find("The lifetime was cut to 719 h 59 min" + tail) != std::string::npos)
        << made.out;
    EXPECT_EQ(made.out.rfind("Your identity:\n" + readable + "\n", 0), 0u) << made.out;
    EXPECT_NE(made.out.find("Subject:\n" + readable + "\n/CN=proxy\n"), std::string::npos)
        << made.out;

    Outcome info = run({"-info"}, env);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Subject:\n" + readable + "\n/CN=proxy\nValid from:"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("Valid until: " + end + "\n"), std::string::npos) << info.out;

    // Three fields in one run give three lines in the order asked. For a proxy signed directly by
    // the user, the identity and the issuer are the same name, and the subject is that name with
    // /CN=proxy added.
    Outcome fields = run({"-subject", "-identity", "-issuer"}, env);
    EXPECT_EQ(fields.status, 0) << fields.err;
    EXPECT_EQ(fields.out, escaped + "/CN=proxy\n" + escaped + "\n" + escaped + "\n");
}

// A lifetime within the certificate's is not cut, and nothing is said about it.
TEST_F(QuillonTest, LifetimeWithinTheCertificatesIsNotCut) {
    std::string plain_key = dir.file("plain.pem");
    write_file(plain_key, pem_of(test_pki().user.key.get()));
    // Two hours end well before the test user's certificate, so this is the ordinary case beside
    // the cut one above and guards against a message that appears every time.
    Outcome made = run({"-hours", "2", "-bits", "1024", "-key", plain_key}, env);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out.find("cut"), std::string::npos) << made.out;
}

// One row for each way a create can stop, in the order the steps are taken: 4 for the certificate,
// 5 for the key, 3 for the trusted folder and 6 for writing the proxy. Each row spoils one thing
// and leaves the rest of the fixture in order, and the whole of standard error is compared, with
// the system's reason before the kit's records.
TEST_F(QuillonTest, FailingSteps) {
    const std::string missing = dir.file("missing.pem");
    const struct {
        const char *label;
        std::vector<std::string> args;
        // Environment entries for this row. They replace fixture values, so a row can point
        // X509_CERT_DIR at a folder that is not there.
        Env extra;
        int status;
        std::string err;
    } cases[] = {
        {"missing certificate file",
         {"-cert", missing},
         {},
         4,
         "quillon: Create - Load Cert\n  open: No such file or directory\n"
         "  proxy_init_cred: open failed for user cert file\n        File=" +
             missing + "\nquillon: there is no certificate at " + missing +
             "\n  Name one with -cert, in X509_USER_CERT or as \"x509_user_cert\" in " +
             dir.file("config/Tolvex/Varn.json") + ",\n  or put it at " +
             dir.file("home/.tolvex/usercert.pem") + ".\n"},
        {"certificate location is a folder",
         {"-cert", dir.path()},
         {},
         4,
         "quillon: Create - Load Cert\n  read: Is a directory\n"
         "  proxy_init_cred: processing cert\n        File=" +
             dir.path() + "\n"},
        {"certificate location is a FIFO",
         {"-cert", dir.file("fifo")},
         {},
         4,
         "quillon: Create - Load Cert\n  proxy_init_cred: processing cert\n        File=" +
             dir.file("fifo") + "\n        Not a regular file\n"},
        {"key location is an endless device",
         {"-key", "/dev/zero"},
         {},
         5,
         "quillon: Create - Load Key\n  proxy_init_cred: processing key\n"
         "        File=/dev/zero\n        Not a regular file\n"},
        {"missing key file",
         {"-key", missing},
         {},
         5,
         "quillon: Create - Load Key\n  open: No such file or directory\n"
         "  proxy_init_cred: open failed for private key file\n        File=" +
             missing + "\nquillon: there is no private key at " + missing +
             "\n  Name one with -key, in X509_USER_KEY or as \"x509_user_key\" in " +
             dir.file("config/Tolvex/Varn.json") + ",\n  or put it at " +
             dir.file("home/.tolvex/userkey.pem") + ".\n"},
        {"empty key file",
         {"-key", dir.file("empty")},
         {},
         5,
         "quillon: Create - Load Key\n  proxy_init_cred: Problems with security of private key\n"
         "        File=" +
             dir.file("empty") + "\n        The file is empty\n"},
        {"no trusted certificate folder",
         {},
         {{"X509_CERT_DIR", dir.file("nowhere")}},
         3,
         "quillon: One or more of the files are not valid\n"
         "  proxy_init_cred: unable to access trusted certificates in: x509_cert_dir=" +
             dir.file("nowhere") + "\nquillon: there is no trusted-certificate folder at " +
             dir.file("nowhere") + "\n  Name one in X509_CERT_DIR or as \"x509_cert_dir\" in " +
             dir.file("config/Tolvex/Varn.json") + ",\n  or make the folder " +
             dir.file("home/.tolvex/certificates") + " with your CA certificates in it.\n"},
        {"the proxy file cannot be written",
         {"-key", dir.file("plain"), "-out", dir.file("no/dir")},
         {},
         6,
         "quillon: Create\n  open: No such file or directory\n"
         "  proxy_local_create: Problems creating proxy file\n        Open failed for File=" +
             dir.file("no/dir") + "\n"},
        {"the proxy location is a FIFO",
         {"-key", dir.file("plain"), "-out", dir.file("fifo")},
         {},
         6,
         "quillon: Create\n  proxy_local_create: Problems creating proxy file\n"
         "        Open failed for File=" +
             dir.file("fifo") + "\n        Not a regular file\n"},
        {"the proxy location is a folder",
         {"-key", dir.file("plain"), "-out", dir.file("folder")},
         {},
         6,
         "quillon: Create\n  open: Is a directory\n"
         "  proxy_local_create: Problems creating proxy file\n        Open failed for File=" +
             dir.file("folder") + "\n"},
    };
    // The table holds only paths, so the things they name can be made after it, as long as that
    // happens before the first run.
    write_file(dir.file("empty"), "");
    // Opening a FIFO in the ordinary way waits until someone opens the other end, and here nobody
    // does. Rows that use it as certificate or proxy location would hang if quillon opened it
    // without looking first.
    mkfifo(dir.file("fifo").c_str(), 0600);
    mkdir(dir.file("folder").c_str(), 0700);
    write_file(dir.file("plain"), pem_of(test_pki().user.key.get()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Env e = env;
        for (const auto &[k, v] : c.extra) e[k] = v;
        Outcome r = run(c.args, e);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // Checked at the place the environment names. A create that fails must not fall back to
        // it, not even in the rows that give another place with -out.
        EXPECT_FALSE(file_exists(proxy));
    }
}

TEST_F(QuillonTest, InfoOnAProxyThatIsNoLongerLive) {
    // A negative lifetime puts the end 60 seconds before now. The file holds no signer, so the
    // answer rests on the proxy's own dates.
    Credential expired = make_proxy(test_pki().user, ProxySpec{.seconds = -60});
    write_file(proxy, pem_of(expired.cert.get()) + pem_of(expired.key.get()));
    Outcome r = run({"-info"}, env);
    EXPECT_EQ(r.status, 1);
    // An ended proxy is still described in full, with EXPIRED in place of the end and 0 for the
    // time left. Only the status 1 and these two lines set it apart from a live one.
    EXPECT_EQ(r.out,
              "Proxy file:  " + proxy +
                  "\nSubject:\n/C=XX\n/O=Example Org\n/CN=Jane Roe\n/CN=proxy\nValid from:  " +
                  utc_text(X509_get0_notBefore(expired.cert.get())) +
                  "\nValid until: EXPIRED\nTime left:   0\nType:        full\n");

    // A file without any certificate has nothing to describe, so the path and "Unable to read" are
    // all that is printed. A missing file says "Not found" instead.
    write_file(proxy, "no certificate\n");
    r = run({"-info", "-out", proxy}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Proxy file:  " + proxy + "\nUnable to read\n");

    // A FIFO planted at the proxy's place is read as unreadable, not waited on.
    ASSERT_EQ(unlink(proxy.c_str()), 0);
    // Takes the place of the file just removed. run has to come back with an answer; a reader that
    // opened the FIFO and waited would never let it.
    ASSERT_EQ(mkfifo(proxy.c_str(), 0600), 0);
    r = run({"-info", "-out", proxy}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Proxy file:  " + proxy + "\nUnable to read\n");
}

// All of these are refused while the arguments are read: status 2, nothing on standard output, one
// message with the hint. The fixture's files are all in order, so no other error can come first.
TEST_F(QuillonTest, UsageErrors) {
    const std::string hint = "\nTry 'quillon -help' for more information.\n";
    // The limits are tested from outside here, 0 and 10000000, and from inside in
    // RangeEndsAreAccepted, 1 and 9999999. Change both tests together if the range changes.
    const std::string hours = "quillon: -hours takes a whole number from 1 to 9999999" + hint;
    // The same pairing as for -hours: 511 and 4097 must be refused here, and 512 and 4096 are
    // accepted in RangeEndsAreAccepted.
    const std::string bits = "quillon: -bits takes a whole number from 512 to 4096" + hint;
    // A message about options that do not go together names the mode first and the creation option
    // second, whichever came first on the command line: "-limited -destroy" is answered with
    // "-destroy takes no -limited".
    const struct {
        const char *label;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"unknown option", {"-bogus"}, "quillon: unknown option -bogus" + hint},
        {"double-dash form of an option",
         {"--hours", "8"},
         "quillon: unknown option --hours" + hint},
        {"missing value", {"-hours"}, "quillon: option -hours needs a value" + hint},
        {"missing file name", {"-cert"}, "quillon: option -cert needs a value" + hint},
        {"hours 0", {"-hours", "0"}, hours},
        {"hours 10000000", {"-hours", "10000000"}, hours},
        {"hours not a number", {"-hours", "8h"}, hours},
        {"hours negative", {"-hours", "-1"}, hours},
        {"bits 511", {"-bits", "511"}, bits},
        {"bits 4097", {"-bits", "4097"}, bits},
        {"bits empty", {"-bits", ""}, bits},
        {"info and destroy",
         {"-info", "-destroy"},
         "quillon: -info and -destroy cannot be combined" + hint},
        {"info takes no creation option",
         {"-info", "-bits", "1024"},
         "quillon: -info takes no -bits" + hint},
        {"destroy takes no creation option",
         {"-limited", "-destroy"},
         "quillon: -destroy takes no -limited" + hint},
        {"exists and info",
         {"-exists", "-info"},
         "quillon: -exists and -info cannot be combined" + hint},
        {"a field and destroy",
         {"-subject", "-type", "-destroy"},
         "quillon: -subject and -destroy cannot be combined" + hint},
        {"info and a field",
         {"-info", "-timeleft"},
         "quillon: -info and -timeleft cannot be combined" + hint},
        {"a field takes no creation option",
         {"-rfc", "-strength"},
         "quillon: -strength takes no -rfc" + hint},
        {"exists takes no creation option",
         {"-exists", "-hours", "2"},
         "quillon: -exists takes no -hours" + hint},
        {"valid without exists", {"-valid", "2:00"}, "quillon: -valid needs -exists" + hint},
        {"valid with a field",
         {"-timeleft", "-valid", "2:00"},
         "quillon: -timeleft takes no -valid" + hint},
        {"valid without a value",
         {"-exists", "-valid"},
         "quillon: option -valid needs a value" + hint},
        {"valid in hours alone",
         {"-exists", "-valid", "2"},
         "quillon: -valid takes hours:minutes, such as 2:30" + hint},
        {"valid with 60 minutes",
         {"-exists", "-valid", "1:60"},
         "quillon: -valid takes hours:minutes, such as 2:30" + hint},
        {"valid without hours",
         {"-exists", "-valid", ":30"},
         "quillon: -valid takes hours:minutes, such as 2:30" + hint},
        {"valid with three minute digits",
         {"-exists", "-valid", "1:005"},
         "quillon: -valid takes hours:minutes, such as 2:30" + hint},
        {"valid negative",
         {"-exists", "-valid", "-1:00"},
         "quillon: -valid takes hours:minutes, such as 2:30" + hint},
        {"independent without rfc", {"-independent"}, "quillon: -independent needs -rfc" + hint},
        {"limited rfc proxy",
         {"-rfc", "-limited"},
         "quillon: -limited and -rfc cannot be combined" + hint},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = run(c.args, env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// Whatever lies at the proxy's place, -info and -destroy return at once; only a regular file or
// a link is ever removed, and anything else is left as it was.
TEST_F(QuillonTest, ProxyPathThatIsNotAFile) {
    std::string fifo = dir.file("fifo"), folder = dir.file("folder"), device = dir.file("null"),
                loop = dir.file("loop");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A link that points to itself. Following it can never reach a file, and the system gives up
    // with "Too many levels of symbolic links".
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    // A device of our own, so that a fault here could never remove the machine's /dev/null.
    bool have_device = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    write_file(dir.file("plain"), pem_of(test_pki().user.key.get()));
    struct Case {
        const char *label;
        std::string path;
        bool by_environment;  // X509_USER_PROXY rather than -out
        std::string why;
        // The file type expected after the three commands, compared under S_IFMT. A path that was
        // removed and replaced by a regular file would show up here even though something still
        // stands at it.
        mode_t kind;
    };
    std::vector<Case> cases = {
        {"FIFO named by -out", fifo, false, "Not a regular file", S_IFIFO},
        {"FIFO planted at the proxy location", fifo, true, "Not a regular file", S_IFIFO},
        {"folder", folder, false, "Is a directory", S_IFDIR},
    };
    // mknod for a device needs privileges that an ordinary user lacks. Without them the row is
    // left out and the others still run.
    if (have_device) cases.push_back({"device", device, false, "Not a regular file", S_IFCHR});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Env e = env;
        std::vector<std::string> out_arg;
        // The same FIFO is reached in two ways, since a path from the environment and one from
        // -out must be treated alike. For the first, out_arg stays empty and nothing is added to
        // the command line.
        if (c.by_environment)
            e["X509_USER_PROXY"] = c.path;
        else
            out_arg = {"-out", c.path};
        // Takes its arguments by value because it appends to them; the list built for one command
        // does not leak into the next.
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), out_arg.begin(), out_arg.end());
            return args;
        };
        Outcome info = run(with({"-info"}), e);
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.out, "Proxy file:  " + c.path + "\nUnable to read\n");
        EXPECT_EQ(info.err, "quillon: cannot read " + c.path + ": " + c.why + "\n");

        // Status 8 means that nothing was deleted. Standard output stays empty so that a script
        // cannot take the answer for "Proxy destroyed".
        Outcome destroy = run(with({"-destroy"}), e);
        EXPECT_EQ(destroy.status, 8);
        EXPECT_EQ(destroy.out, "");
        EXPECT_EQ(destroy.err, "quillon: cannot delete " + c.path + ": " + c.why + "\n");

        // A create must refuse as well, although it could replace the path by a rename. The
        // unprotected key gets the run as far as the writing step, status 6.
        Outcome create = run(with({"-key", dir.file("plain")}), e);
        EXPECT_EQ(create.status, 6);
        EXPECT_NE(create.err.find("Open failed for File=" + c.path), std::string::npos)
            << create.err;

        struct stat st;
        // lstat looks at the path itself and follows no link, so a link put in place of the FIFO
        // or folder would not pass for the original.
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    }
    // A link loop cannot be read, and says why; -destroy leaves a link as it is.
    Outcome info = run({"-info", "-out", loop}, env);
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.out, "Proxy file:  " + loop + "\nUnable to read\n");
    EXPECT_EQ(info.err, "quillon: cannot read " + loop + ": Too many levels of symbolic links\n");
    Outcome destroy = run({"-destroy", "-out", loop}, env);
    EXPECT_EQ(destroy.status, 8);
    EXPECT_EQ(destroy.err, "quillon: not destroying " + loop + ": it is a symbolic link to " +
                               loop +
                               ", not the proxy file itself\n  Give the file itself with -out " +
                               loop + ", or remove the link.\n");
    struct stat st;
    // Shows that the link is still there. stat would fail on it in any case because it follows the
    // loop.
    EXPECT_EQ(lstat(loop.c_str(), &st), 0);
}

// -destroy overwrites and deletes only a proxy credential of the user's own with no other name;
// anything else is refused, says why, and is left as it was.
TEST_F(QuillonTest, DestroyRefusesWhatIsNoProxyOfTheUsers) {
    const Credential p = make_proxy(test_pki().user, ProxySpec{.bits = 1024});
    // An ended proxy must be removable too: its private key is still in the file, and what makes
    // it a proxy does not depend on the date.
    const Credential expired = make_proxy(test_pki().user, ProxySpec{.seconds = -60, .bits = 1024});
    const std::string whole =
        pem_of(p.cert.get()) + pem_of(p.key.get()) + pem_of(test_pki().user.cert.get());
    // target is what the link rows point to, and second is the other name in the hard-link row.
    // Both are checked after the run, since damage would show there and not at the proxy path.
    const std::string target = dir.file("target"), second = dir.file("second");
    // Giving a file to another user takes root. Without it the two rows that need this are
    // reported and passed over in the loop.
    const bool root = geteuid() == 0;
    // How the thing at the proxy's place is built before the run: the content as it is, with a
    // second hard link, as a 3 GiB hole, behind a symbolic link, or given to user 65534 as a file
    // or as a link.
    enum Make { Plain, HardLink, Sparse, SymLink, OthersFile, OthersLink };
    const struct {
        const char *label;
        Make make;
        // The random data contains a zero byte, so it is built with its length, 18; from the bare
        // literal the string would end at that byte. The padded proxy comes to 1048577 bytes, one
        // more than 1 MiB.
        std::string content;
        int status;
        std::string err;  // after "quillon: not destroying <proxy>: "
    } cases[] = {
        {"a proxy", Plain, whole, 0, ""},
        {"an expired proxy", Plain, pem_of(expired.cert.get()) + pem_of(expired.key.get()), 0, ""},
        {"random data", Plain, std::string("\x13\x9f random \x00\x01 bytes", 18), 8,
         "it holds no proxy credential (a certificate followed by its private key)\n"},
        {"an empty file", Plain, "", 8, "it is empty, so it holds no proxy\n"},
        {"a certificate without a key", Plain, pem_of(p.cert.get()), 8,
         "it holds no proxy credential (a certificate followed by its private key)\n"},
        {"a key before the certificate", Plain, pem_of(p.key.get()) + pem_of(p.cert.get()), 8,
         "it holds no proxy credential (a certificate followed by its private key)\n"},
        {"a proxy with a second name", HardLink, whole, 8,
         "it has 2 names (hard links), and overwriting it would change it under every name\n"},
        {"a proxy padded past 1 MiB", Plain,
         whole + std::string((1 << 20) + 1 - whole.size(), '\n'), 8,
         "it is larger than a proxy file can be (1 MiB)\n"},
        {"a sparse file of 3 GiB", Sparse, "", 8,
         "it is larger than a proxy file can be (1 MiB)\n"},
        {"a link to a proxy", SymLink, whole, 8,
         "it is a symbolic link to " + target + ", not the proxy file itself\n" +
             "  Give the file itself with -out " + target + ", or remove the link.\n"},
        {"another user's proxy", OthersFile, whole, 8,
         "it belongs to another user (user id 65534)\n"
         "  Remove it, or give another path with -out or in X509_USER_PROXY.\n"},
        {"another user's link", OthersLink, whole, 8,
         "it belongs to another user (user id 65534)\n"
         "  Remove it, or give another path with -out or in X509_USER_PROXY.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if ((c.make == OthersFile || c.make == OthersLink) && !root) {
            std::fprintf(stderr, "skipped \"%s\": only root can give a file to another user\n",
                         c.label);
            continue;
        }
        // Removes what the row before left. This must come first: with an old link still at the
        // proxy path, write_file would write through it into the target.
        for (const std::string &f : {proxy, target, second}) unlink(f.c_str());
        if (c.make == SymLink || c.make == OthersLink) {
            write_file(target, c.content);
            ASSERT_EQ(symlink(target.c_str(), proxy.c_str()), 0);
            if (c.make == OthersLink) {
                // lchown changes the owner of the link itself. The target stays the user's own, so
                // the refusal has to come from looking at the link.
                ASSERT_EQ(lchown(proxy.c_str(), 65534, 65534), 0);
            }
        } else if (c.make == Sparse) {
            write_file(proxy, "");
            // truncate sets the size without writing, so 3 GiB take no space on the disk. If
            // quillon started to overwrite such a file it would fill the disk; the block count
            // below shows that it did not.
            ASSERT_EQ(truncate(proxy.c_str(), 3LL << 30), 0);
        } else {
            write_file(proxy, c.content);
            if (c.make == HardLink) {
                ASSERT_EQ(link(proxy.c_str(), second.c_str()), 0);
            }
            if (c.make == OthersFile) {
                ASSERT_EQ(chown(proxy.c_str(), 65534, 65534), 0);
            }
        }
        Outcome r = run({"-destroy"}, env);
        EXPECT_EQ(r.status, c.status);
        // The two rows that are real proxies with a single name. They also show that the refusals
        // below are not simply what -destroy says to everything.
        if (c.status == 0) {
            EXPECT_EQ(r.out, "Proxy destroyed: " + proxy + "\n");
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(file_exists(proxy));
            continue;
        }
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quillon: not destroying " + proxy + ": " + c.err);
        struct stat st;
        ASSERT_EQ(lstat(proxy.c_str(), &st), 0);
        if (c.make == Sparse) {
            EXPECT_EQ(st.st_size, 3LL << 30);
            // Overwriting even a part would allocate blocks, while the size alone could stay the
            // same.
            EXPECT_EQ(st.st_blocks, 0);  // nothing was written into it
        } else if (c.make == SymLink || c.make == OthersLink) {
            // The link is still a link, and the file behind it still has its content. Overwriting
            // through the link and removing just the target would be caught here.
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(read_file(target), c.content);
        } else {
            EXPECT_EQ(read_file(proxy), c.content);
            if (c.make == HardLink) {
                // Both names lead to the same data, so this would also show an overwrite done
                // through the other name.
                EXPECT_EQ(read_file(second), c.content);
            }
        }
    }
}

// Another user's file or link at the proxy's place is never replaced, and the message says whose
// it is and what to do. As root the files are given to nobody; as nobody, in a folder open to
// all (as /tmp is), the file is root's, where the system itself would refuse the rename.
TEST_F(QuillonTest, CreateLeavesAnotherUsersFileAndSaysWhatToDo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user (nobody)";
    write_file(dir.file("plain"), pem_of(test_pki().user.key.get()));
    const std::string shared = dir.file("shared"), theirs = dir.file("theirs");
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    // mkdir's mode is reduced by the umask, so it is set again here. Without write permission for
    // others, nobody could not make a file in the folder at all, and the refusal would have
    // another cause.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    // Where the link of the second row points. Its content is compared after the run, so a create
    // that wrote through the link would be noticed.
    write_file(theirs, "their file\n");
    enum Place { OthersFile, OthersLink, RootsFileAsNobody };
    const struct {
        const char *label;
        Place place;
        std::string path;
        unsigned owner;
    } cases[] = {
        {"another user's file", OthersFile, proxy, 65534},
        {"another user's link", OthersLink, proxy, 65534},
        {"root's file in a shared folder, quillon run by nobody", RootsFileAsNobody,
         shared + "/proxy", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(c.path.c_str());
        // Stays empty for the rows run as root; run calls it only when it holds something.
        std::function<void()> as;
        Env e = env;
        if (c.place == OthersLink) {
            ASSERT_EQ(symlink(theirs.c_str(), c.path.c_str()), 0);
            ASSERT_EQ(lchown(c.path.c_str(), c.owner, c.owner), 0);
        } else {
            // Readable for everyone, so quillon cannot fail on reading the file and has to refuse
            // because of its owner.
            write_file(c.path, "their file\n", 0644);
            ASSERT_EQ(chown(c.path.c_str(), c.owner, c.owner), 0);
        }
        if (c.place == RootsFileAsNobody) {
            // nobody reads the credential and the trusted folder, and writes nothing else.
            for (const std::string &f : {cert, dir.file("plain")})
                ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
            // Others may pass through the test's folder to the files they know by name but may not
            // list it. The trusted folder has to be listable as well, hence 0755. Without both,
            // nobody would fail on the credentials before reaching the proxy.
            ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
            ASSERT_EQ(chmod(cas.path().c_str(), 0755), 0);
            as = [] {
                // If the change of user fails, the run must not go on as root, where it would test
                // something else. Status 125 is not one of quillon's and makes the cause easy to
                // spot.
                if (!varn::testing::drop_privileges()) _exit(125);
            };
        }
        Outcome r = run({"-key", dir.file("plain"), "-bits", "1024", "-out", c.path}, e, as);
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err,
                  "quillon: Create\n  proxy_local_create: Problems creating proxy file\n"
                  "        Open failed for File=" +
                      c.path + "\n        Belongs to another user\nquillon: " + c.path +
                      " belongs to another user (user id " + std::to_string(c.owner) +
                      ")\n  Remove it, or give another path with -out or in "
                      "X509_USER_PROXY.\n");
        struct stat st;
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
        // Reads the owner of the path itself, so for the link row it is the link's owner that must
        // be unchanged.
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(read_file(c.path), "their file\n");
        // The shared folder is empty until the last row puts root's file there, so one entry means
        // that quillon left no temporary file of its own beside it.
        EXPECT_EQ(TempDir::entries(shared).size(), c.place == RootsFileAsNobody ? 1u : 0u);
    }
}

// What scripts read is never lost in silence: a full standard output fails every mode that
// prints, with a message; a closed one stops quillon before it does anything.
TEST_F(QuillonTest, OutputThatCannotBeWrittenFails) {
    Credential p = make_proxy(test_pki().user, ProxySpec{.seconds = 8 * 3600, .bits = 1024});
    const std::string file =
        pem_of(p.cert.get()) + pem_of(p.key.get()) + pem_of(test_pki().user.cert.get());
    const std::string plain = dir.file("plain");
    write_file(plain, pem_of(test_pki().user.key.get()));
    // Needed by the -verify row: without a policy that allows the user, it would answer with a
    // refusal instead of OK.
    cas.write_policy(policy_entry(test_pki().ca.subject(), {"/C=XX/O=Example Org/*"}));
    const struct {
        const char *label;
        std::vector<std::string> args;
        // False for a mode with no output to lose. It must then succeed with a full standard
        // output, while a closed one stops it like the others.
        bool prints;        // -exists prints nothing, so a full output loses nothing
        // True for -destroy alone: it reports after it has deleted, so the failure to print comes
        // too late to keep the file.
        bool full_removes;  // with a full output the proxy is gone all the same
    } cases[] = {
        {"-timeleft", {"-timeleft"}, true, false},
        {"-subject", {"-subject"}, true, false},
        {"-info", {"-info"}, true, false},
        {"-verify", {"-verify"}, true, false},
        {"-exists", {"-exists"}, false, false},
        {"-destroy", {"-destroy"}, true, true},
        {"-help", {"-help"}, true, false},
        {"-version", {"-version"}, true, false},
        {"a new proxy: nothing is asked or made", {"-key", plain, "-bits", "1024"}, true, false},
    };
    for (const auto &c : cases) {
        for (bool closed : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (closed ? ", closed" : ", /dev/full"));
            // Written afresh for each of the 18 runs, because the run with -destroy and a full
            // output takes it away.
            write_file(proxy, file);
            Outcome r = run(c.args, env, [closed] {
                if (closed) {
                    close(1);
                } else {
                    // Every write to /dev/full fails with "No space left on device", as on a full
                    // disk, while opening it works. Opening goes well and the failure shows only
                    // when quillon prints.
                    int fd = open("/dev/full", O_WRONLY);
                    dup2(fd, 1);
                }
            });
            EXPECT_EQ(r.out, "");
            if (closed) {
                // The check for a closed output comes before anything else, so even -destroy
                // leaves the proxy and even -exists fails. A file opened later could otherwise get
                // number 1, and printed text would land in it.
                EXPECT_EQ(r.status, 9);
                EXPECT_EQ(r.err, "quillon: standard output is closed\n");
            } else if (c.prints) {
                EXPECT_EQ(r.status, 9);
                EXPECT_EQ(r.err,
                          "quillon: cannot write to standard output: No space left on device\n");
            } else {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
            }
            if (c.full_removes && !closed) {
                EXPECT_FALSE(file_exists(proxy));
            } else {
                EXPECT_EQ(read_file(proxy), file);
            }
        }
    }
}

// A read-only proxy is overwritten, not only deleted: as its owner, without root's right to
// write anything. The overwrite is seen through a descriptor the test opened before.
TEST_F(QuillonTest, DestroyOverwritesAReadOnlyProxy) {
    // Root may write to a file whatever its mode says, so as root the test could not show that a
    // read-only file needs special care.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run quillon as another user (nobody)";
    const Credential p = make_proxy(test_pki().user, ProxySpec{.bits = 1024});
    const std::string whole = pem_of(p.cert.get()) + pem_of(p.key.get());
    // A folder of nobody's own, reachable through the test's.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    std::string own = dir.file("nobody"), path = own + "/proxy";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    // Mode 0400 denies writing to the owner as well. quillon has to get write access before it can
    // overwrite, which the owner of a file is allowed to do.
    write_file(path, whole, 0400);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    // Keeps the file's data reachable after its name is gone: the system frees it only when the
    // last descriptor is closed. It must be opened before the run, as there is no name to open
    // afterwards.
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Outcome r = run({"-destroy", "-out", path}, env, [] {
        if (!varn::testing::drop_privileges()) _exit(125);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Proxy destroyed: " + path + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(file_exists(path));
    // Filled with a letter first, so that a short read cannot pass for erased content. Getting the
    // full size back shows that the file was overwritten in place and not cut to nothing, which
    // would leave the old data on the disk.
    std::string left(whole.size(), 'x');
    EXPECT_EQ(pread(fd, left.data(), left.size(), 0), static_cast<ssize_t>(whole.size()));
    close(fd);
    EXPECT_EQ(left.find("PRIVATE KEY"), std::string::npos);
    // The overwriting text starts the file, so the bytes read were replaced and did not just lose
    // the words searched for above.
    EXPECT_EQ(left.rfind("Destroyed by tolvex_proxy_destroy\r\n", 0), 0u);
}

// An overwrite that fails part way (a file-size limit below the proxy's size) still deletes the
// proxy, says that it was not overwritten, and fails.
TEST_F(QuillonTest, DestroyThatCannotOverwriteSaysSo) {
    const Credential p = make_proxy(test_pki().user, ProxySpec{.bits = 1024});
    write_file(proxy, pem_of(p.cert.get()) + pem_of(p.key.get()));
    Outcome r = run({"-destroy"}, env, [] {
        // 1024 bytes is less than a certificate and its key take, so the overwrite starts and then
        // hits the limit. Limits survive the exec, so this binds quillon itself.
        rlimit limit{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    // The status is 8 and not 128 plus a signal number: writing past the limit raises SIGXFSZ,
    // which by default would end the process before it could delete the file.
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillon: " + proxy +
                         " was deleted but could not be overwritten first: File too large\n");
    EXPECT_FALSE(file_exists(proxy));
}

// A settings file nested beyond the bound is refused before it is parsed (no stack runs out),
// and named: it may hold the kind of proxy to make, so no default is taken in its place.
TEST_F(QuillonTest, DeeplyNestedSettingsAreRefusedAndNamed) {
    mkdir(dir.file("config").c_str(), 0700);
    mkdir(dir.file("config/Tolvex").c_str(), 0700);
    const std::string settings = dir.file("config/Tolvex/Varn.json");
    // 100000 levels against a bound of 64. The JSON is otherwise well formed, with as many closing
    // brackets as opening ones, so the depth is the reason for the refusal.
    write_file(settings,
               "{\"x509_cert_file\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    write_file(dir.file("plain"), pem_of(test_pki().user.key.get()));
    // Certificate, key and proxy place are all given as options, so nothing in the settings seems
    // to be needed. The run is refused all the same because the kind of proxy could still come
    // from there.
    Outcome r =
        run({"-cert", cert, "-key", dir.file("plain"), "-out", proxy, "-bits", "1024"}, env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quillon: the settings file " + settings +
                         " is not used: it nests deeper than 64 levels\n");
    EXPECT_FALSE(file_exists(proxy));
}

// The settings value "proxy_type" chooses the kind quillon makes; -legacy and -rfc override it
// for one run. A value that is neither kind is refused, never taken for the default.
TEST_F(QuillonTest, ProxyTypeSettingAndItsOverrides) {
    mkdir(dir.file("config").c_str(), 0700);
    mkdir(dir.file("config/Tolvex").c_str(), 0700);
    const std::string settings = dir.file("config/Tolvex/Varn.json");
    const std::string plain = dir.file("plain");
    write_file(plain, pem_of(test_pki().user.key.get()));
    const std::string usage = "\nTry 'quillon -help' for more information.\n";
    // The {} marks where bad() puts the refused value. replace changes the first {} in the text,
    // so the path in front of it must not contain one.
    const std::string bad_value = "quillon: the settings value \"proxy_type\" in " + settings +
                                  " is \"{}\"; it takes \"legacy\" or \"rfc3820\"\n";
    // Works on a copy, as the template serves several rows. The shown value is not always the raw
    // one: in the last row the escape character from the settings is expected as "?", so that it
    // cannot steer the terminal.
    auto bad = [&](const std::string &shown) {
        std::string text = bad_value;
        return text.replace(text.find("{}"), 2, shown);
    };
    const struct {
        const char *label;
        // JSON text and not a plain string, quotes included, so a row can also put a number there.
        // With nullptr the file is written as an empty object: it exists but does not name a kind.
        const char *setting;  // the JSON text of the value; nullptr: none
        std::vector<std::string> args;
        int status;
        // nullptr marks a row that must be refused; err is then compared and no proxy may exist.
        // Otherwise it is the text expected both in the create's own report and from -type.
        const char *type;  // what -type says of the new proxy
        std::string err;
    } cases[] = {
        {"no setting", nullptr, {}, 0, "full", ""},
        {"legacy", "\"legacy\"", {}, 0, "full", ""},
        {"rfc3820", "\"rfc3820\"", {}, 0, "RFC 3820 inherit-all", ""},
        {"rfc3820 and -independent",
         "\"rfc3820\"",
         {"-independent"},
         0,
         "RFC 3820 independent",
         ""},
        {"rfc3820 and -legacy", "\"rfc3820\"", {"-legacy"}, 0, "full", ""},
        {"rfc3820, -legacy and -limited", "\"rfc3820\"", {"-legacy", "-limited"}, 0, "limited", ""},
        {"legacy and -rfc", "\"legacy\"", {"-rfc"}, 0, "RFC 3820 inherit-all", ""},
        {"a bad value is not asked when an option decides",
         "\"RFC3820\"",
         {"-rfc"},
         0,
         "RFC 3820 inherit-all",
         ""},
        {"rfc3820 and -limited",
         "\"rfc3820\"",
         {"-limited"},
         2,
         nullptr,
         "quillon: -limited makes the kit's own kind of proxy, and \"proxy_type\" in the "
         "settings is rfc3820; add -legacy" +
             usage},
        {"no setting and -independent",
         nullptr,
         {"-independent"},
         2,
         nullptr,
         "quillon: -independent needs -rfc" + usage},
        {"-legacy and -independent",
         nullptr,
         {"-legacy", "-independent"},
         2,
         nullptr,
         "quillon: -independent needs -rfc" + usage},
        {"-legacy and -rfc",
         nullptr,
         {"-legacy", "-rfc"},
         2,
         nullptr,
         "quillon: -legacy and -rfc cannot be combined" + usage},
        {"another spelling", "\"RFC3820\"", {}, 3, nullptr, bad("RFC3820")},
        {"empty", "\"\"", {}, 3, nullptr, bad("")},
        {"a number", "3820", {}, 3, nullptr, bad("3820")},
        {"a terminal control", "\"rfc\\u001b[2J\"", {}, 3, nullptr, bad("rfc?[2J")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        write_file(settings, c.setting ? std::string("{\"proxy_type\": ") + c.setting + "}" : "{}");
        // Settings that group or others may write are refused as a whole, so the mode is set
        // outright. Otherwise a loose umask could make every row fail with that message.
        chmod(settings.c_str(), 0600);
        // A proxy from the row before would make the check for a missing file fail, and could hide
        // a create that wrote nothing.
        unlink(proxy.c_str());
        std::vector<std::string> args = {"-key", plain, "-bits", "1024"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = run(args, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.type == nullptr) {
            EXPECT_EQ(r.err, c.err);
            EXPECT_FALSE(file_exists(proxy));
            continue;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(std::string("\nType:        ") + c.type + "\n"), std::string::npos)
            << r.out;
        // Asks the finished file as well: the create's report says what was meant to be made, and
        // -type reads what is really in the certificate.
        Outcome type = run({"-type"}, env);
        EXPECT_EQ(type.out, std::string(c.type) + "\n");
    }
}

// A full disk: the system's reason comes before the kit's record, and the old proxy is whole.
TEST_F(QuillonTest, FullDiskSaysSo) {
    std::string small = dir.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    // A file system of its own, small enough to fill.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        // Unmounts on every way out of the test, failed assertions included. A local object is
        // destroyed before the fixture's members, so the file system is gone when the temporary
        // folder is cleared. MNT_DETACH lets it go even while something still uses it.
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    write_file(dir.file("plain"), pem_of(test_pki().user.key.get()));
    std::string target = small + "/proxy";
    // The first proxy has to fit into the 16 KiB. It is the old one that must survive the failed
    // replacement.
    ASSERT_EQ(run({"-key", dir.file("plain"), "-bits", "1024", "-out", target}, env).status, 0);
    std::string old = read_file(target);
    // Fill what is left.
    int fd = open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Small blocks, so that the filler gets close to the end of the space. The loop stops at the
    // first write that fails or takes nothing.
    std::string block(512, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);

    Outcome r = run({"-key", dir.file("plain"), "-bits", "1024", "-out", target}, env);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err,
              "quillon: Create\n  write: No space left on device\n"
              "  proxy_local_create: Problems creating proxy file\n"
              "        Write failed for File=" +
                  target + "\n");
    // Keeping the old proxy whole is possible because the new one is written beside it and takes
    // its name only when complete. Writing in place would have cut the old file first.
    EXPECT_EQ(read_file(target), old);
    // The proxy and the filler. A third entry would be a half-written new proxy left behind.
    EXPECT_EQ(TempDir::entries(small).size(), 2u);
}

// A name as long as the file system takes, and a path near PATH_MAX, work for every command.
TEST_F(QuillonTest, LongNames) {
    write_file(dir.file("plain"), pem_of(test_pki().user.key.get()));
    std::string deep = dir.path();
    // Adds folders of 201 characters, slash included, while the path is shorter than PATH_MAX -
    // 296. The room kept is for the last name, which the second entry of the table then makes as
    // long as needed.
    while (deep.size() + 256 < PATH_MAX - 40) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
    }
    // A name of 250 bytes leaves five up to the usual limit of 255, little room for a temporary
    // name built by adding to it. The second path is PATH_MAX - 2 characters long, that is 4094
    // where PATH_MAX is 4096, so hardly anything can be appended to it.
    const std::string paths[] = {
        dir.file(std::string(250, 'n')),
        deep + "/" + std::string(PATH_MAX - 2 - deep.size() - 1, 'p'),
    };
    for (const std::string &p : paths) {
        SCOPED_TRACE(p.size());
        Outcome create = run({"-key", dir.file("plain"), "-bits", "1024", "-out", p}, env);
        EXPECT_EQ(create.status, 0) << create.err;
        Outcome again = run({"-key", dir.file("plain"), "-bits", "1024", "-out", p}, env);
        EXPECT_EQ(again.status, 0) << again.err;  // replacing an existing one too
        EXPECT_EQ(run({"-info", "-out", p}, env).status, 0);
        EXPECT_EQ(run({"-destroy", "-out", p}, env).status, 0);
        EXPECT_FALSE(file_exists(p));
    }
}

// What a proxy file holds, checked apart from the code under test: a certificate, the key that
// belongs to it, and the signer.
bool whole_proxy(const std::string &text) {
    // The order of the tests in the return matters: the count is checked before certs[0] is used,
    // and the key before it is compared. A file cut anywhere gives false and not a crash. The key
    // is read without a pass phrase, as a proxy's key has none.
    std::vector<X509Ptr> certs = read_certs(text);
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // Reading a damaged file leaves entries in OpenSSL's error queue. They are dropped so that
    // they do not turn up in a later call that has nothing to do with this one.
    ERR_clear_error();
    return certs.size() == 2 && key && X509_check_private_key(certs[0].get(), key.get()) == 1;
}

// As on a file system without unnamed files (NFS home folders, for instance): the shim makes
// every open with O_TMPFILE fail with EOPNOTSUPP.
Env without_unnamed_files(Env env) {
    // Changes its own copy of the environment, so the caller's env stays without the shim. The
    // library is loaded into quillon alone, not into the test process.
    env["LD_PRELOAD"] = VARN_NO_TMPFILE_SHIM;
    const char *asan = std::getenv("ASAN_OPTIONS");
    // The sanitizers' runtime wants to come first; the shim comes before it.
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    return env;
}

// Kills at random moments of a create: the old proxy is intact or the new one whole, and no
// other file of the folder holds a key, except after a SIGKILL in the few system calls that name
// the new file: then one hidden name, which -destroy removes. Catchable signals take away what
// the run made.
void kill_creates_at_random(const Env &env, const std::string &plain, const std::string &work,
                            bool unnamed_files) {
    std::string target = work + "/x509up_u" + std::to_string(getuid());
    const std::vector<std::string> create = {"-key", plain, "-bits", "1024", "-out", target};
    // Starts a create and returns at once, so that the caller can send a signal while it runs. Its
    // output goes to /dev/null because it would be cut at random places; the files are what is
    // judged.
    auto start = [&]() {
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            exec_quillon(create, env);
        }
        return pid;
    };
    auto run_whole = [&]() {
        int status = 0;
        pid_t pid = start();
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    // The first run may be slower than the rest, as programs and libraries are read from the disk.
    // It is not measured; it leaves the old proxy that the kills must not damage.
    ASSERT_EQ(run_whole(), 0);
    ASSERT_TRUE(whole_proxy(read_file(target)));
    // How long a whole run takes here, so that the kills fall all over it.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run_whole(), 0);
    // In microseconds, and used as the yardstick for the pauses below: a measured 40000 gives
    // pauses from 0 to 80000.
    auto span =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::string old = read_file(target);

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Six of the ten are SIGKILL, which no program can catch; the other four can be handled.
    // Eighty rounds go through the list eight times, giving 48 kills and 32 signals that quillon
    // can clean up after.
    const int signals[] = {SIGKILL, SIGKILL, SIGKILL, SIGKILL, SIGKILL,
                           SIGKILL, SIGTERM, SIGHUP,  SIGINT,  SIGQUIT};
    const std::string base = "x509up_u" + std::to_string(getuid());
    int kills = 0, replaced = 0, kept = 0, named_but_not_renamed = 0;
    for (int round = 0; round < 80; ++round) {
        int sig = signals[round % (sizeof signals / sizeof signals[0])];
        pid_t pid = start();
        ASSERT_GT(pid, 0);
        // Up to twice the measured run, so that some kills land after the end even when a
        // loaded machine makes later runs slower than the first.
        usleep(static_cast<useconds_t>(std::rand() % (2 * span + 1)));
        // The process may have ended already. Its number cannot have gone to another one, because
        // it stays reserved until the waitpid below collects it.
        kill(pid, sig);
        int status = 0;
        // The folder is looked at only after the process is gone. Before that, a file still being
        // written could be taken for one left behind.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (sig == SIGKILL) ++kills;
        SCOPED_TRACE("round " + std::to_string(round) + " signal " + std::to_string(sig));
        std::vector<std::string> others;
        for (const std::string &name : TempDir::entries(work))
            if (name != base) others.push_back(name);
        // Each create makes a new key, so a replaced proxy differs from the old one. Equal text
        // means that the signal came before the rename.
        std::string now = read_file(target);
        if (now == old) {
            ++kept;
        } else {
            ++replaced;
            EXPECT_TRUE(whole_proxy(now));
            struct stat st;
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            // The new proxy is the old one for the next round. Without this, every later round
            // would count as replaced.
            old = now;
        }
        if (others.empty()) continue;
        // A SIGKILL between naming the new proxy and renaming it over the old one (nothing can
        // hold SIGKILL off) leaves it under its hidden name: private, and gone with -destroy.
        // With unnamed files it is whole, since it is named only once synced; without them it
        // may be cut short by the kill. No other kind of leftover, and never after a signal
        // quillon can catch.
        EXPECT_EQ(sig, SIGKILL);
        // Never more than one, since the end of this block removes the leftover before the next
        // round starts. Two would mean that one run leaves several files.
        ASSERT_EQ(others.size(), 1u) << others[0];
        EXPECT_EQ(others[0].rfind("." + base + ".", 0), 0u) << others[0];
        std::string left = work + "/" + others[0];
        if (unnamed_files) EXPECT_TRUE(whole_proxy(read_file(left)));
        struct stat st;
        ASSERT_EQ(lstat(left.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ++named_but_not_renamed;
        // -destroy is given the proxy's path and has to find the hidden name beside it by itself.
        // The folder must be empty afterwards, so both files are gone.
        Outcome destroyed = run({"-destroy", "-out", target}, env);
        EXPECT_EQ(destroyed.status, 0) << destroyed.err;
        EXPECT_EQ(TempDir::entries(work), std::vector<std::string>{}) << "after -destroy";
        // The loop needs a proxy in place again, and its text as the one to compare with.
        ASSERT_EQ(run_whole(), 0);
        old = read_file(target);
    }
    // That window is a few microseconds of each run; a kill lands in it only when the process is
    // descheduled there. Files named from the start would be left by most kills.
    EXPECT_LE(named_but_not_renamed, kills / 4);
    // The kills fell both before and after the new proxy was in place.
    EXPECT_GT(kept, 0);
    // Without kills on both sides of the rename, the checks above would have seen just one kind of
    // outcome and would prove little.
    EXPECT_GT(replaced, 0);
}

// The ordinary case, where the new file has no name until it is complete. A leftover after SIGKILL
// must then be a whole proxy.
TEST_F(QuillonTest, InterruptedCreatesLeaveNoKeyBehind) {
    make_work_folder();
    kill_creates_at_random(env, plain_key, work_dir, true);
}

// The same eighty rounds with the shim. Here the new file has a name while it is being written, so
// a leftover may be cut short, but it must still be private, hidden and removable.
TEST_F(QuillonTest, InterruptedCreatesLeaveNoKeyBehindWithoutUnnamedFiles) {
    make_work_folder();
    kill_creates_at_random(without_unnamed_files(env), plain_key, work_dir, false);
}

// Without unnamed files the new proxy's file is made only when the whole proxy is in memory: while
// its key is being generated (the progress marks show it at a terminal) nothing new is in the
// folder, and a kill then leaves the old proxy alone.
TEST_F(QuillonTest, WithoutUnnamedFilesNothingIsNamedWhileTheKeyIsMade) {
    make_work_folder();
    const std::string &plain = plain_key, &work = work_dir, target = work + "/proxy";
    ASSERT_EQ(run({"-key", plain, "-bits", "1024", "-out", target}, env).status, 0);
    const std::string old = read_file(target);
    const Env shimmed = without_unnamed_files(env);
    PtySession s = PtySession::spawn([&]() -> int {
        // 4096 bits take long enough to generate that the test can stop the process in the middle.
        // The key that signs is unprotected, so no prompt comes in between.
        exec_quillon({"-key", plain, "-bits", "4096", "-out", target}, shimmed);
    });
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.read_past("Creating a proxy of 4096 bits for 8 hours", std::chrono::seconds(30)))
        << s.output();
    // Looks for a dot after the line that announces the key, where the progress marks are shown.
    // Seeing one means that the generation is under way.
    ASSERT_TRUE(s.read_until(".", std::chrono::seconds(30))) << s.output();
    // Freezes quillon, so the listing cannot race with it. SIGKILL ends a stopped process too, so
    // it never gets to run again and tidy up; what is listed afterwards is what it had really
    // left.
    ASSERT_EQ(kill(s.pid(), SIGSTOP), 0);
    EXPECT_EQ(TempDir::entries(work), std::vector<std::string>{"proxy"});
    ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
    EXPECT_EQ(s.wait(std::chrono::seconds(10)), 128 + SIGKILL);
    EXPECT_EQ(TempDir::entries(work), std::vector<std::string>{"proxy"});
    EXPECT_EQ(read_file(target), old);
}

// Under a file-size limit the write fails with "File too large" (quillon ignores SIGXFSZ, which
// would end it half-way), nothing but the old proxy is left, with unnamed files or without.
TEST_F(QuillonTest, AFileSizeLimitSaysFileTooLargeAndLeavesTheOldProxy) {
    make_work_folder();
    const std::string &work = work_dir, target = work + "/proxy";
    const std::vector<std::string> create = {"-key", plain_key, "-bits", "1024", "-out", target};
    // The first create runs without the limit, to have an old proxy. In the loop both rows must
    // fail and leave it byte for byte.
    ASSERT_EQ(run(create, env).status, 0);
    const std::string old = read_file(target);
    const struct {
        const char *label;
        bool unnamed_files;
    } cases[] = {{"unnamed files", true}, {"no unnamed files", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = run(create, c.unnamed_files ? env : without_unnamed_files(env), [] {
            // The write has to fail part way, so the limit lies below the size of a proxy file.
            // The status 6 shows that quillon lived through the failed write and reported it.
            rlimit limit{1024, 1024};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err,
                  "quillon: Create\n  write: File too large\n"
                  "  proxy_local_create: Problems creating proxy file\n"
                  "        Write failed for File=" +
                      target + "\n");
        EXPECT_EQ(read_file(target), old);
        EXPECT_EQ(TempDir::entries(work), std::vector<std::string>{"proxy"});
    }
}

// SIGQUIT at the pass-phrase prompt: the terminal gets its echo back and no core file holds
// the user's secrets.
TEST_F(QuillonTest, QuitAtThePromptDumpsNoCore) {
    std::string cores = dir.file("cores");
    ASSERT_EQ(mkdir(cores.c_str(), 0700), 0);
    // Finds out whether a crash here would leave a core file in that folder at all. If not, the
    // empty list below says nothing about quillon, and the test ends as skipped after its other
    // checks have run.
    bool machine_dumps = varn::test::machine_writes_cores(cores);
    varn::test::SignalResult r =
        varn::test::signal_at_prompt({QUILLON}, env, kPrompt, cores, SIGQUIT);
    ASSERT_TRUE(r.prompted);
    // Quillon must still end by the signal, 128 + 3 = 131, so that whoever started it sees a quit.
    // Giving the echo back may not turn this into an ordinary exit.
    EXPECT_EQ(r.status, 128 + SIGQUIT);
    EXPECT_TRUE(r.echo_after);
    EXPECT_EQ(r.core_files, std::vector<std::string>{});
    if (!machine_dumps) GTEST_SKIP() << "this machine writes no core files, so none was expected";
}

// The ends of the ranges are accepted: the run gets as far as the certificate.
TEST_F(QuillonTest, RangeEndsAreAccepted) {
    static const std::vector<std::string> cases[] = {
        {"-hours", "1"}, {"-hours", "9999999"}, {"-bits", "512"}, {"-bits", "4096"}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::vector<std::string> a = args;
        // A certificate that does not exist stops the run soon after the options are accepted.
        // Status 4 in place of 2 shows that the number passed, and no 4096-bit key has to be made
        // for it.
        a.insert(a.end(), {"-cert", dir.file("missing.pem")});
        EXPECT_EQ(run(a, env).status, 4);
    }
}

TEST_F(QuillonTest, HelpAndVersion) {
    // Both texts go to standard output, since they were asked for, and the status is 0. The usage
    // line is compared from the very start, so nothing may be printed before it.
    Outcome help = run({"-help"}, env);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(
        help.out.rfind(
            "Usage: quillon [-hours N] [-bits N] [-limited | -legacy | -rfc [-independent]]", 0),
        0u)
        << help.out;
    EXPECT_NE(help.out.find("(default 2048)"), std::string::npos);
    EXPECT_EQ(help.err, "");
    Outcome version = run({"-version"}, env);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("quillon (Varn) ", 0), 0u) << version.out;
    EXPECT_EQ(version.out.back(), '\n');
}

}  // namespace

TEST_F(QuillonTest, InfoCallsAProxyLiveOnlyWhileEveryCertificateIsValid) {
    const std::string jane = "/C=XX/O=Example Org/CN=Jane Roe";
    // Ended two minutes ago. It signs the user's certificate in the last row, where it is also put
    // into the file as the third certificate.
    Credential old_ca =
        make_ca("/C=XX/O=Example Org/CN=Old CA", CertSpec{.not_after = -120, .key_index = 3});
    // Signer times are seconds relative to the moment the certificates are made. position counts
    // the file's certificates from 1, so the signer is 2 and the CA 3; 0 means that the proxy is
    // usable.
    static const struct {
        const char *label;
        long signer_start, signer_end;  // relative to now
        bool old_ca_in_file;            // an expired CA as the third certificate
        int position;                   // 0: usable
        bool not_yet_valid;
    } cases[] = {
        {"all valid", -3600, 3600 * 24, false, 0, false},
        {"signer expired", -7200, -60, false, 2, false},
        {"signer not yet valid", 3600, 7200, false, 2, true},
        {"chain CA expired", -3600, 3600 * 24, true, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const Credential &issuer = c.old_ca_in_file ? old_ca : test_pki().ca;
        Credential signer = make_user(
            issuer, jane, CertSpec{.not_before = c.signer_start, .not_after = c.signer_end});
        // The proxy itself has eight hours in every row, even when its signer has ended. That is
        // why the expected text shows "~8h" throughout and the trouble appears as a line of its
        // own at the end.
        Credential p = make_proxy(signer, ProxySpec{.seconds = 8 * 3600});
        write_file(proxy, pem_of(p.cert.get()) + pem_of(p.key.get()) + pem_of(signer.cert.get()) +
                              (c.old_ca_in_file ? pem_of(old_ca.cert.get()) : ""));
        Outcome r = run({"-info"}, env);
        // Built after the file is written, since info_text reads the dates from it. The signer has
        // the test user's name so that the fixed subject in that text fits.
        std::string expected = info_text("~8h");
        if (c.position == 2)
            expected +=
                "Not usable:  certificate 2 (" + jane + ") " +
                (c.not_yet_valid
                     ? "is not valid before " + utc_text(X509_get0_notBefore(signer.cert.get()))
                     : "expired " + utc_text(X509_get0_notAfter(signer.cert.get()))) +
                "\n";
        if (c.position == 3)
            expected += "Not usable:  certificate 3 (" + old_ca.subject() + ") expired " +
                        utc_text(X509_get0_notAfter(old_ca.cert.get())) + "\n";
        // The description is the same for a usable and an unusable proxy; scripts go by the
        // status.
        EXPECT_EQ(r.status, c.position == 0 ? 0 : 1);
        EXPECT_EQ(mark_time_left(r.out), expected);
        EXPECT_EQ(r.err, "");
    }
}

// -info and -exists say yes only for what a program can authenticate with: a proxy (of either
// kind) first in the file, and its own key beside it.
TEST_F(QuillonTest, InfoAndExistsNeedAProxyFirstWithItsKey) {
    // The table changes what comes first in the file and which key is beside it. All the dates are
    // good, so each refusal must come from the kind of certificate or from the key.
    const Credential &user = test_pki().user;
    Credential named = make_proxy(user, ProxySpec{.seconds = 8 * 3600});
    Credential rfc = make_proxy(
        user,
        ProxySpec{.seconds = 8 * 3600, .proxy_cert_info = "critical,language:id-ppl-inheritAll"});
    const std::string cert = pem_of(user.cert.get()), named_cert = pem_of(named.cert.get());
    const std::string not_a_proxy =
        "Not usable:  certificate 1 (" + user.subject() + ") is not a proxy\n";
    const struct {
        const char *label;
        std::string file;
        std::string refusal;  // the last line -info prints; empty: usable
    } cases[] = {
        {"a proxy and its key", named_cert + pem_of(named.key.get()) + cert, ""},
        {"an RFC 3820 proxy and its key", pem_of(rfc.cert.get()) + pem_of(rfc.key.get()) + cert,
         ""},
        {"a user certificate alone", cert, not_a_proxy},
        {"a user certificate and its key", cert + pem_of(user.key.get()), not_a_proxy},
        {"a proxy without its key", named_cert + cert,
         "Not usable:  the file holds no key for its first certificate\n"},
        {"a proxy and another key", named_cert + pem_of(rsa_key(2048, 2).get()) + cert,
         "Not usable:  the key in the file does not match its first certificate\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        write_file(proxy, c.file);
        Outcome info = run({"-info"}, env);
        EXPECT_EQ(info.status, c.refusal.empty() ? 0 : 1);
        EXPECT_EQ(info.err, "");
        // Guards the substr below against a text shorter than the refusal expected at its end.
        ASSERT_GE(info.out.size(), c.refusal.size());
        if (c.refusal.empty())
            EXPECT_EQ(info.out.find("Not usable"), std::string::npos) << info.out;
        else
            EXPECT_EQ(info.out.substr(info.out.size() - c.refusal.size()), c.refusal) << info.out;
        Outcome exists = run({"-exists"}, env);
        EXPECT_EQ(exists.status, c.refusal.empty() ? 0 : 1);
        // -exists gives its answer by status alone. Both streams are joined, so a word on either
        // one fails the check.
        EXPECT_EQ(exists.out + exists.err, "");
    }
}

// A settings file someone else could write, or a proxy location in it too long to read, names no
// proxy: quillon says so and acts on no file, where it took the default proxy before (and
// -destroy deleted that one instead of the proxy the settings name).
TEST_F(QuillonTest, SettingsThatCannotBeUsedNameNoProxy) {
    mkdir(dir.file("config").c_str(), 0700);
    mkdir(dir.file("config/Tolvex").c_str(), 0700);
    const std::string settings = dir.file("config/Tolvex/Varn.json");
    // Names the very proxy the fixture uses. The second row and the last part of the test use the
    // same text, once with a mode others may write and once with 0600, so the mode alone decides.
    const std::string named = "{\"x509_user_proxy\": \"" + proxy + "\"}";
    const struct {
        const char *label;
        std::string text;
        int mode;
        std::string why;
    } cases[] = {
        {"a proxy location of 512 characters",
         "{\"x509_user_proxy\": \"" + std::string(512, 'x') + "\"}", 0600,
         "the settings value \"x509_user_proxy\" in " + settings + " is longer than 511 bytes"},
        {"a settings file others may write", named, 0666,
         "the settings file " + settings + " is not used: " + settings +
             " may be written by its group or others (mode 0666)"},
    };
    // The environment comes before the settings, so while this variable is set the value in the
    // settings would not be needed. exec_quillon clears the name, so it is really gone in the
    // child.
    Env e = env;
    e.erase("X509_USER_PROXY");
    // A marker that is no proxy. It must be unchanged after all the runs, which include -destroy
    // with settings that name this file but may not be used.
    write_file(proxy, "the proxy the settings name\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        write_file(settings, c.text, c.mode);
        // Even -exists speaks here and gives 3, not 1: the question was not answered with no, it
        // could not be asked.
        for (const char *mode : {"-destroy", "-info", "-exists", "-path"}) {
            SCOPED_TRACE(mode);
            Outcome r = run({mode}, e);
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "quillon: " + c.why + "\n");
        }
        // Making a proxy says the same, through the library or on reading the proxy's kind.
        Outcome r = run({"-hours", "1"}, e);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find(c.why + "\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(proxy), "the proxy the settings name\n");
    // Set right, the same settings name the proxy again.
    Credential p = make_proxy(test_pki().user);
    write_file(proxy, pem_of(p.cert.get()) + pem_of(p.key.get()));
    write_file(settings, named, 0600);
    // The counterpart to the refusals: a settings file in order is used, and -path shows that the
    // place comes from it.
    Outcome r = run({"-path"}, e);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, proxy + "\n");
}

// A proxy file holds an unprotected key, so quillon trusts one only when it belongs to the user
// and no one else can read or write it. The content is a good proxy in every row; owner and mode
// make the difference.
TEST_F(QuillonTest, InfoRefusesAProxyFileOfSomeoneElseOrOpenToOthers) {
    static const struct {
        const char *label;
        mode_t mode;
        bool someone_else;
        const char *problem;
    } cases[] = {
        {"readable by all", 0644, false, "mode 0644: group or others may read or write it"},
        {"writable by the group", 0620, false, "mode 0620: group or others may read or write it"},
        {"planted by another user", 0600, true, "owned by user id 65534, not by you (0)"},
    };
    Credential p = make_proxy(test_pki().user, ProxySpec{.seconds = 8 * 3600});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Giving the file away needs root, and the message in that row expects the user id 0 as
        // "you".
        if (c.someone_else && geteuid() != 0) continue;
        write_file(proxy,
                   pem_of(p.cert.get()) + pem_of(p.key.get()) + pem_of(test_pki().user.cert.get()));
        // Set after writing, because the mode with which a file is created is reduced by the umask
        // and the group's write bit could get lost.
        ASSERT_EQ(chmod(proxy.c_str(), c.mode), 0);
        if (c.someone_else) ASSERT_EQ(chown(proxy.c_str(), 65534, 65534), 0);
        const std::string refused =
            "quillon: refusing the proxy file " + proxy + ": " + c.problem + "\n";
        for (const char *option : {"-info", "-subject", "-exists"}) {
            SCOPED_TRACE(option);
            Outcome r = run({option}, env);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // -exists prints nothing in any case.
            EXPECT_EQ(r.err, std::string(option) == "-exists" ? "" : refused);
        }
        // Removed so that the next row starts with a file of its own and does not write into one
        // that has another owner or mode.
        std::remove(proxy.c_str());
    }
}

// ---- quillon for scripts: one-line fields, -exists, -verify, RFC 3820 proxies ----

namespace {

// A PKI of its own, with a user whose serial the revocation records show, and signers that end
// soon or have ended.
struct ScriptPki {
    // The three users share one name and differ in serial number and end. A revocation by serial
    // therefore hits one of them alone: "2A" is 42 in decimal, the number shown by -verify.
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Example CA");
    Credential user =
        make_user(ca, "/C=XX/O=Example Org/CN=Jane Roe", CertSpec{.serial_hex = "2A"});
    Credential ending_user = make_user(ca, "/C=XX/O=Example Org/CN=Jane Roe",
                                       CertSpec{.not_after = 3600, .serial_hex = "2B"});
    Credential ended_user = make_user(ca, "/C=XX/O=Example Org/CN=Jane Roe",
                                      CertSpec{.not_after = -60, .serial_hex = "2C"});
};
const ScriptPki &spki() {
    // Built at the first call and then shared by all tests of the process, which saves signing the
    // certificates again. The ends of the short-lived users count from that moment, and the tests
    // may not change what is in here.
    static const ScriptPki p;
    return p;
}

// The text in OpenSSL's form for the proxyCertInfo extension. The policy language inherit-all
// gives the proxy all the rights of its signer.
const char *const kInheritAll = "critical,language:id-ppl-inheritAll";

// A proxy file as the kit writes it: the proxy certificate, its key (unless left out) and the
// certificates of its chain.
std::string proxy_file(const Credential &proxy, std::initializer_list<const Credential *> chain,
                       bool with_key = true) {
    // The order is what quillon expects of a proxy: its certificate first, then its key, then the
    // signers from the nearest upwards. The chain is passed as pointers, which need to be valid
    // just for the call.
    std::string text = pem_of(proxy.cert.get());
    if (with_key) text += pem_of(proxy.key.get());
    for (const Credential *c : chain) text += pem_of(c->cert.get());
    return text;
}

// A trusted folder with the CA, its revocation list and a policy for the subjects given.
std::unique_ptr<CaFolder> trusted_folder(const Credential &ca, CrlSpec crl,
                                         const std::string &allowed) {
    // Held by a pointer, so the folder lives as long as the caller keeps it. The caller must do so
    // until quillon has ended, because only the path is handed over.
    auto f = std::make_unique<CaFolder>();
    f->add_ca(ca.cert.get());
    f->add_crl(make_crl(ca, std::move(crl)).get());
    f->write_policy(policy_entry(ca.subject(), {allowed}));
    return f;
}

}  // namespace

TEST_F(QuillonTest, FieldsOfEachKindOfProxy) {
    const ScriptPki &k = spki();
    const Credential full = make_proxy(k.user, ProxySpec{.bits = 1024});
    const Credential limited = make_proxy(k.user, ProxySpec{.limited = true});
    const Credential inherit = make_proxy(k.user, ProxySpec{.proxy_cert_info = kInheritAll});
    const Credential independent =
        make_proxy(k.user, ProxySpec{.proxy_cert_info = "critical,language:id-ppl-independent"});
    // A policy language without a name of its own: -type has to show its number instead of
    // failing.
    const Credential other_language = make_proxy(
        k.user, ProxySpec{.proxy_cert_info = "critical,language:1.3.6.1.4.1.3536.1.1.1.9"});
    const Credential second = make_proxy(full, ProxySpec{.key_index = 1});
    const Credential rfc_second =
        make_proxy(inherit, ProxySpec{.key_index = 1, .proxy_cert_info = kInheritAll});
    // The identity expected in every row, however many proxies lie between. It is the name of the
    // person, not that of the nearest signer, and must be found even when the file holds no
    // certificate but the proxy's.
    const std::string jane = k.user.subject();
    const struct {
        const char *label;
        std::string file;
        std::string type;
        std::string subject, issuer;
        int bits;
    } cases[] = {
        {"full", proxy_file(full, {&k.user}), "full", jane + "/CN=proxy", jane, 1024},
        {"limited", proxy_file(limited, {&k.user}), "limited", jane + "/CN=limited proxy", jane,
         2048},
        {"RFC 3820, inherit all", proxy_file(inherit, {&k.user}), "RFC 3820 inherit-all",
         inherit.subject(), jane, 2048},
        {"RFC 3820, independent", proxy_file(independent, {&k.user}), "RFC 3820 independent",
         independent.subject(), jane, 2048},
        {"RFC 3820, another language", proxy_file(other_language, {&k.user}),
         "RFC 3820 1.3.6.1.4.1.3536.1.1.1.9", other_language.subject(), jane, 2048},
        {"proxy of a proxy", proxy_file(second, {&full, &k.user}), "full",
         jane + "/CN=proxy/CN=proxy", jane + "/CN=proxy", 2048},
        {"proxy of a proxy without its chain", proxy_file(second, {}), "full",
         jane + "/CN=proxy/CN=proxy", jane + "/CN=proxy", 2048},
        {"RFC 3820 proxy of a proxy", proxy_file(rfc_second, {&inherit, &k.user}),
         "RFC 3820 inherit-all", rfc_second.subject(), inherit.subject(), 2048},
        {"a user certificate", proxy_file(k.user, {&k.ca}), "not a proxy", jane, k.ca.subject(),
         2048},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        write_file(proxy, c.file);
        // Six fields in one run, each with a line of its own in the order asked. A user
        // certificate in place of a proxy is described too, with status 0: the fields report and
        // do not judge.
        Outcome r = run({"-subject", "-identity", "-issuer", "-path", "-strength", "-type"}, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.subject + "\n" + jane + "\n" + c.issuer + "\n" + proxy + "\n" +
                             std::to_string(c.bits) + "\n" + c.type + "\n");
        EXPECT_EQ(r.err, "");
    }
    // Fields come in the order asked, a field asked twice twice.
    write_file(proxy, cases[0].file);
    Outcome r = run({"-type", "-out", proxy, "-strength", "-type"}, env);
    // -out stands between the fields here. It says where to look and must not add a line or
    // disturb the order.
    EXPECT_EQ(r.out, "full\n1024\nfull\n");
}

TEST_F(QuillonTest, ExistsAndTimeLeft) {
    const ScriptPki &k = spki();
    const Credential twelve_hours = make_proxy(k.user);  // 12 hours
    const Credential rfc = make_proxy(k.user, ProxySpec{.proxy_cert_info = kInheritAll});
    const Credential expired = make_proxy(k.user, ProxySpec{.seconds = -60});
    const Credential of_ending = make_proxy(k.ending_user);
    const Credential of_ended = make_proxy(k.ended_user);
    // The certificate of a good proxy beside a key that belongs to something else. The dates are
    // fine, so -timeleft answers as usual while -exists says no.
    Credential foreign_key{X509Ptr(X509_dup(twelve_hours.cert.get())), rsa_key(2048, 2)};
    // The default life of a proxy made by make_proxy, 43200 seconds, in spite of the short name.
    const long day = 12 * 3600;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The two questions differ on purpose. left follows the earliest end among the certificates in
    // the file and does not care for the key; exists also wants the key. The rows ask for 11:58
    // and 12:01 so that a few seconds of running time cannot change the answer.
    const struct {
        const char *label;
        std::optional<std::string> file;                  // nothing: no proxy file
        long left;                                        // -1: no proxy to ask
        std::vector<std::pair<std::string, int>> exists;  // -valid value ("" none) and status
    } cases[] = {
        {"twelve hours",
         proxy_file(twelve_hours, {&k.user}),
         day,
         {{"", 0}, {"0:00", 0}, {"11:58", 0}, {"12:01", 1}, {"9999999:59", 1}}},
        {"RFC 3820 proxy", proxy_file(rfc, {&k.user}), day, {{"", 0}, {"11:58", 0}, {"12:01", 1}}},
        {"expired", proxy_file(expired, {&k.user}), 0, {{"", 1}, {"0:00", 1}}},
        {"signer in the file ends in an hour",
         proxy_file(of_ending, {&k.ending_user}),
         3600,
         {{"", 0}, {"0:58", 0}, {"2:00", 1}}},
        {"signer in the file has ended", proxy_file(of_ended, {&k.ended_user}), 0, {{"", 1}}},
        {"no key", proxy_file(twelve_hours, {&k.user}, false), day, {{"", 1}}},
        {"the key of another certificate", proxy_file(foreign_key, {&k.user}), day, {{"", 1}}},
        {"no proxy file", std::nullopt, -1, {{"", 1}}},
        {"no certificate in the file", std::string("not a proxy\n"), -1, {{"", 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Rows without a file need the place to be empty, so the proxy of the row before goes
        // first.
        unlink(proxy.c_str());
        if (c.file) write_file(proxy, *c.file);
        for (const auto &[valid, status] : c.exists) {
            SCOPED_TRACE("-valid " + valid);
            std::vector<std::string> args{"-exists"};
            if (!valid.empty()) args.insert(args.end(), {"-valid", valid});
            Outcome r = run(args, env);
            EXPECT_EQ(r.status, status);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
        }
        Outcome r = run({"-timeleft"}, env);
        if (c.left < 0) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err, "");
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
        long left = std::atol(r.out.c_str());
        EXPECT_LE(left, c.left) << r.out;
        // The time can only get shorter, so the exact value is the upper bound, and 30 seconds are
        // allowed for building and running. An ended proxy must give exactly 0, never a negative
        // number.
        EXPECT_GE(left, c.left == 0 ? 0 : c.left - 30) << r.out;
    }
    // What stands at the proxy's place is never waited on.
    Outcome fifo = run({"-exists", "-out", dir.file("fifo")}, env);
    EXPECT_EQ(fifo.status, 1);
    // -exists stays silent even for something that cannot be read, while -subject below explains
    // itself for the same path. Both have status 1.
    EXPECT_EQ(fifo.err, "");
    fifo = run({"-subject", "-out", dir.file("fifo")}, env);
    EXPECT_EQ(fifo.status, 1);
    EXPECT_EQ(fifo.err, "quillon: cannot read " + dir.file("fifo") + ": Not a regular file\n");
}

// -info, -exists and the fields read the proxy file alone: no trusted folder needs to exist, and
// a missing proxy is explained.
TEST_F(QuillonTest, ViewingNeedsOnlyTheProxyFile) {
    Credential p = make_proxy(test_pki().user, ProxySpec{.seconds = 8 * 3600});
    write_file(proxy, proxy_file(p, {&test_pki().user}));
    Env fresh = env;
    // Creating a proxy without a trusted folder fails with status 3, as FailingSteps shows. The
    // viewing modes must not ask for it.
    fresh.erase("X509_CERT_DIR");  // and HOME holds no .tolvex folder
    Outcome info = run({"-info"}, fresh);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(mark_time_left(info.out), info_text("~8h"));
    EXPECT_EQ(info.err, "");
    Outcome fields = run({"-exists"}, fresh);
    EXPECT_EQ(fields.status, 0);
    fields = run({"-subject", "-type"}, fresh);
    EXPECT_EQ(fields.status, 0);
    EXPECT_EQ(fields.out, test_pki().user.subject() + "/CN=proxy\nfull\n");

    // The proxy's place from the settings when the environment names none.
    std::string elsewhere = dir.file("elsewhere");
    mkdir(dir.file("config").c_str(), 0700);
    mkdir(dir.file("config/Tolvex").c_str(), 0700);
    write_file(dir.file("config/Tolvex/Varn.json"), "{\"x509_user_proxy\": \"" + elsewhere + "\"}");
    fresh.erase("X509_USER_PROXY");
    // Names the three ways to give a place, and the default one with the number of the current
    // user. The settings path in it is complete, so the user can see which file was read.
    const std::string hint =
        "quillon: there is no proxy at " + elsewhere +
        "\n  Name one with -out, in X509_USER_PROXY or as \"x509_user_proxy\" in " +
        dir.file("config/Tolvex/Varn.json") + ",\n  or make one at /tmp/x509up_u" +
        std::to_string(getuid()) + " with quillon.\n";
    // -info prints its usual head before "Not found", the others leave standard output empty, and
    // -exists says nothing at all. -verify appears here with the hint alone: a missing proxy is
    // reported before the missing trusted folder.
    const struct {
        std::vector<std::string> args;
        std::string out, err;
    } missing[] = {
        {{"-info"}, "Proxy file:  " + elsewhere + "\nNot found\n", hint},
        {{"-identity"}, "", hint},
        {{"-verify"}, "", hint},
        {{"-exists"}, "", ""},
    };
    for (const auto &m : missing) {
        SCOPED_TRACE(m.args[0]);
        Outcome r = run(m.args, fresh);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, m.out);
        EXPECT_EQ(r.err, m.err);
    }
    // -verify does need the folder, and says so.
    fresh["X509_USER_PROXY"] = proxy;
    // Now the proxy is there, so the missing folder is what stops -verify. Status 3 keeps this
    // apart from a proxy that was checked and refused, which gives 1.
    Outcome verify = run({"-verify"}, fresh);
    EXPECT_EQ(verify.status, 3);
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(
        verify.err,
        "quillon: One or more of the files are not valid\n"
        "  proxy_init_cred: unable to access trusted certificates in: "
        "x509_cert_dir=NEEDS_TO_BE_DETERMINED\n"
        "quillon: there is no trusted-certificate folder: none is named or at a default place\n"
        "  Name one in X509_CERT_DIR or as \"x509_cert_dir\" in " +
            dir.file("config/Tolvex/Varn.json") + ",\n  or make the folder " +
            dir.file("home/.tolvex/certificates") + " with your CA certificates in it.\n");
}

TEST_F(QuillonTest, VerifyAsAServerWould) {
    const ScriptPki &k = spki();
    const std::string org = "/C=XX/O=Example Org/*";
    const Credential named = make_proxy(k.user);
    const Credential rfc = make_proxy(k.user, ProxySpec{.proxy_cert_info = kInheritAll});
    const Credential expired = make_proxy(k.user, ProxySpec{.seconds = -60});
    // A proxy named in the kit's own way, signed by an RFC 3820 proxy. Each kind is accepted
    // alone, but a chain may not mix them.
    const Credential mixed = make_proxy(rfc, ProxySpec{.key_index = 1});
    // A TLS server refuses a client whose signer is for e-mail only.
    const Credential mail = make_user(k.ca, "/C=XX/O=Example Org/CN=Mail User",
                                      CertSpec{.ext_key_usage = "emailProtection", .key_index = 1});
    const Credential client = make_user(k.ca, "/C=XX/O=Example Org/CN=Client User",
                                        CertSpec{.ext_key_usage = "clientAuth", .key_index = 1});
    const Credential of_mail = make_proxy(mail, ProxySpec{.key_index = 2});
    const Credential rfc_of_mail =
        make_proxy(mail, ProxySpec{.key_index = 2, .proxy_cert_info = kInheritAll});
    const Credential of_client = make_proxy(client, ProxySpec{.key_index = 2});
    const Credential foreign_key{X509Ptr(X509_dup(named.cert.get())), rsa_key(2048, 3)};
    // The record for one refused certificate, with the subject and issuer of the one at fault.
    // That need not be the proxy: for a revoked user it is the user's certificate.
    auto failed = [&](const std::string &error, const Credential &at) {
        return "verify_callback: Certificate verify failed:\n        error=" + error +
               "\n        subject=" + at.subject() +
               "\n        issuer =" + issuer_of(at.cert.get()) + "\n";
    };
    // Differs from failed() by having no "verify_callback:" in front. It names the mail user's
    // certificate, not the proxy, since the purpose is laid down there.
    const std::string unsuitable_mail =
        "Certificate verify failed:\n        error=unsuitable certificate purpose\n        "
        "subject=" +
        mail.subject() + "\n        issuer =" + k.ca.subject() + "\n";
    const struct {
        const char *label;
        std::string file;
        // The revocation list for this row; an empty one revokes nobody. The row that revokes
        // serial 2A expects the number back as "42 (0x2A)".
        CrlSpec crl;
        std::string allowed;
        std::string out;
        int status;
    } cases[] = {
        {"named proxy", proxy_file(named, {&k.user}), {}, org, "OK\n", 0},
        {"RFC 3820 proxy", proxy_file(rfc, {&k.user}), {}, org, "OK\n", 0},
        {"user revoked", proxy_file(rfc, {&k.user}), CrlSpec{.revoked_serials_hex = {"2A"}}, org,
         "verify_callback: Certificate revoked per CRL: Serial number = 42 (0x2A) Subject=" +
             k.user.subject() + "\n" + failed("certificate revoked", k.user),
         1},
        {"policy forbids the user",
         proxy_file(named, {&k.user}),
         {},
         "/C=XX/O=Example Org/CN=John*",
         "verify_callback: CA policy violation\n" + failed("certificate chain too long", k.user),
         1},
        {"proxy expired",
         proxy_file(expired, {&k.user}),
         {},
         org,
         failed("certificate has expired", expired),
         1},
        {"two kinds in one chain",
         proxy_file(mixed, {&rfc, &k.user}),
         {},
         org,
         "verify_callback: RFC 3820 proxy and other proxy in one chain\n" +
             failed("certificate signature failure", mixed),
         1},
        {"signer for e-mail only", proxy_file(of_mail, {&mail}), {}, org, unsuitable_mail, 1},
        {"RFC 3820, signer for e-mail only",
         proxy_file(rfc_of_mail, {&mail}),
         {},
         org,
         unsuitable_mail,
         1},
        {"signer for client authentication", proxy_file(of_client, {&client}), {}, org, "OK\n", 0},
        {"the key of another certificate",
         proxy_file(foreign_key, {&k.user}),
         {},
         org,
         "The key in the file does not match its first certificate\n",
         1},
        {"no key",
         proxy_file(named, {&k.user}, false),
         {},
         org,
         "The file holds no key for its first certificate\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Each row gets a trusted folder of its own, as the list and the policy differ. It must
        // stay alive until both runs below are done.
        auto folder = trusted_folder(k.ca, c.crl, c.allowed);
        write_file(proxy, c.file);
        Env e = env;
        e["X509_CERT_DIR"] = folder->path();
        Outcome r = run({"-verify"}, e);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // A refusal is an answer and not a failure of quillon, so it goes to standard output, and
        // standard error stays empty.
        EXPECT_EQ(r.err, "");
        // Together with a field, each answers on its own line.
        r = run({"-path", "-verify", "-path"}, e);
        EXPECT_EQ(r.status, c.status);
        // The answer comes between the two paths, where it was asked for, and a refusal does not
        // stop the fields after it. The status is still that of the check.
        EXPECT_EQ(r.out, proxy + "\n" + c.out + proxy + "\n");
    }
}

// Proxies that verifiers nobody here wrote accept: the openssl command line checks them with its
// own RFC 3820 rules, and refuses the kit's named proxies.
TEST_F(QuillonTest, RfcProxiesPassOpensslVerify) {
    std::string plain_key = dir.file("plain.pem");
    write_file(plain_key, pem_of(test_pki().user.key.get()));
    // For quillon's own -verify at the end of each round, which wants a policy for the CA. The
    // openssl command does not use it.
    cas.write_policy(policy_entry(test_pki().ca.subject(), {"/C=XX/O=Example Org/*"}));
    const struct {
        const char *label;
        std::vector<std::string> options;
        std::string creating, type;
        // Separates the two verifiers: openssl accepts the two standard kinds and not the named
        // one, while quillon's -verify says OK to all three.
        bool openssl_accepts;
    } cases[] = {
        {"RFC 3820",
         {"-rfc"},
         "Creating an RFC 3820 proxy of 1024 bits for 2 hours\n",
         "RFC 3820 inherit-all",
         true},
        {"RFC 3820, independent",
         {"-independent", "-rfc"},
         "Creating an independent RFC 3820 proxy of 1024 bits for 2 hours\n",
         "RFC 3820 independent",
         true},
        {"the kit's named proxy", {}, "Creating a proxy of 1024 bits for 2 hours\n", "full", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args{"-hours", "2", "-bits", "1024", "-key", plain_key};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome made = run(args, env);
        ASSERT_EQ(made.status, 0) << made.err;
        // Without a terminal nothing but the answer is printed: no key-generation progress.
        EXPECT_EQ(made.err, "");
        EXPECT_NE(made.out.find(c.creating), std::string::npos) << made.out;
        std::vector<X509Ptr> certs = read_certs(read_file(proxy));
        ASSERT_EQ(certs.size(), 2u);
        int days = 0, seconds = 0;
        ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certs[0].get()),
                       X509_get0_notAfter(certs[0].get()));
        // The five minutes before the start are there in each kind of proxy: 7200 + 300 = 7500
        // seconds.
        EXPECT_EQ(days * 86400 + seconds, 2 * 3600 + 300);

        // The proxy file is passed twice: as the certificate to check, of which openssl takes the
        // first, and as the source of the signer, which is not trusted by itself. The CA comes
        // from the trusted folder.
        CommandResult v = run_command("openssl verify -allow_proxy_certs -CApath '" + cas.path() +
                                      "' -untrusted '" + proxy + "' '" + proxy + "'");
        if (c.openssl_accepts) {
            EXPECT_EQ(v.status, 0) << v.out;
            EXPECT_EQ(v.out, proxy + ": OK\n");
        } else {
            EXPECT_NE(v.status, 0);
            // Depth 1 is the user's certificate. Without the RFC 3820 extension openssl sees the
            // proxy as an ordinary certificate, whose signer would have to be a CA.
            EXPECT_NE(v.out.find("error 79 at 1 depth lookup: invalid CA certificate"),
                      std::string::npos)
                << v.out;
        }
        Outcome asked = run({"-type", "-verify", "-strength"}, env);
        EXPECT_EQ(asked.status, 0) << asked.out;
        EXPECT_EQ(asked.out, c.type + "\nOK\n1024\n");
    }
}

// The key is made while the pass phrase is typed; at a terminal, what is left of it after a quick
// Enter shows that it goes on, on standard error (a 4096-bit key takes far longer than the typing
// here).
TEST_F(QuillonTest, KeyGenerationShowsProgressAtATerminal) {
    // Standard error is left on the terminal here, unlike in run_at_terminal, because the progress
    // marks go there and have to be seen in their place among the other output.
    PtySession s = PtySession::spawn([&]() -> int { exec_quillon({"-bits", "4096"}, env); });
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.read_until(kPrompt, std::chrono::seconds(30))) << s.output();
    s.write(std::string(kPassphrase) + "\r");
    EXPECT_EQ(s.wait(std::chrono::seconds(60)), 0) << s.output();
    std::string out = without_cr(s.output());
    const std::string creating = "Creating a proxy of 4096 bits for 8 hours\n";
    std::size_t from = out.find(creating), to = out.find("Proxy file:  ");
    ASSERT_NE(from, std::string::npos) << out;
    ASSERT_NE(to, std::string::npos) << out;
    // The text between the line that announces the key and the report of the finished proxy.
    // Nothing else may stand there, so it can be checked character by character.
    std::string progress = out.substr(from + creating.size(), to - from - creating.size());
    EXPECT_NE(progress.find('.'), std::string::npos) << progress;
    EXPECT_NE(progress.find('*'), std::string::npos) << progress;
    // find_first_not_of gives npos when there is no other character. An error message or a stray
    // warning between the marks would be found here.
    EXPECT_EQ(progress.find_first_not_of(".+*\n"), std::string::npos) << progress;
    EXPECT_EQ(progress.back(), '\n');
}

// Ctrl-Z at the pass-phrase prompt and fg: the prompt is asked again (the terminal dropped what
// was typed), what was typed never reaches the shell, and the proxy is made.
TEST_F(QuillonTest, StoppedAndContinuedAtThePromptAsksAgain) {
    if (!varn::test::JobShell::available()) GTEST_SKIP() << "no bash to run a job in";
    varn::test::JobShell sh(env);
    ASSERT_TRUE(sh.ok()) << sh.output();
    sh.run(varn::test::shell_quote(QUILLON) + " -hours 2");
    ASSERT_TRUE(sh.wait_for(kPrompt)) << sh.output();
    // The first ten characters of the pass phrase, without Enter. If quillon kept them, the full
    // phrase typed later would be wrong; if the shell got them, it would try to run them as a
    // command.
    sh.type("quillon te");
    ASSERT_TRUE(sh.suspend()) << sh.output();
    // Proves that the shell has the terminal back. The newline in the text waited for tells the
    // output of echo from the command line itself, where the same words follow "echo ".
    sh.run("echo shell-sees-this");
    ASSERT_TRUE(sh.wait_for("\nshell-sees-this")) << sh.output();
    ASSERT_TRUE(sh.resume()) << sh.output();
    ASSERT_TRUE(sh.wait_for(kPrompt)) << "asked again\n" << sh.output();
    sh.type(std::string(kPassphrase) + "\r");
    ASSERT_TRUE(sh.wait_for("Creating a proxy of 2048 bits for 2 hours")) << sh.output();
    // Waits for the shell's own prompt, which means that the job has ended. Only then is its
    // status there to be asked.
    ASSERT_TRUE(sh.wait_for(varn::test::JobShell::kPrompt, std::chrono::seconds(60)));
    EXPECT_EQ(sh.last_status(), 0) << sh.output();
    // What bash would say if the dropped characters had reached it after the stop. The next check
    // covers the other leak: the pass phrase must not be echoed after the return to the prompt
    // either.
    EXPECT_EQ(sh.output().find("command not found"), std::string::npos) << sh.output();
    EXPECT_EQ(sh.output().find(kPassphrase), std::string::npos) << sh.output();
    EXPECT_TRUE(file_exists(proxy));
}
