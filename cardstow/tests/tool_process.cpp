/*
 * Runs the built cardstow program as a child process with its standard streams on pipes, and
 * reduces what it prints to text that tests can compare exactly. run_tool forks, feeds the input,
 * gathers both output streams until they end or 30 seconds pass, and then reaps the child for its
 * status. stable_errors takes error text line by line through two helpers that drop the thread id
 * and the source line number, which would otherwise differ between runs and builds. No state is
 * kept between calls.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace cardstow_test {

std::string tool_path() {
    return std::string(VARN_BUILD_DIR) + "/bin/cardstow";
}

// Throws only when a pipe or the fork fails. A program that cannot be executed comes back as
// status 127, and one ended by a signal as 128 plus the signal number, so a killed hang reads 137.
ToolResult run_tool(const std::vector<std::string> &args, const std::string &input,
                    const std::map<std::string, std::string> &env,
                    const std::function<void()> &in_child) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // A new session has no controlling terminal, so the tool cannot prompt on the terminal the
        // tests run from.
        setsid();
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its own copy of in[1], or its standard input would never reach an
        // end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        if (in_child) in_child();
        std::string path = tool_path();
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and buffered output
        // inherited from the parent.
        _exit(127);
    }
    // While the parent held a write end, the reads below would never see the end of that stream.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The input is small: it fits the pipe, and closing it gives the tool its end of input.
    for (std::size_t done = 0; done < input.size();) {
        ssize_t n = write(in[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(in[1]);

    ToolResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    // Both streams are drained together, so a tool that fills one pipe is not stuck while the
    // other is read. The 200 ms poll lets the deadline be checked even in silence.
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, and the closing loop below does too.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    if (open_fds > 0) kill(pid, SIGKILL);  // a tool that hangs fails its test, not the suite
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

namespace {

// "<hex thread id>:error:..." -> "error:..."
std::string without_thread(const std::string &line) {
    std::size_t colon = line.find(":error:");
    if (colon == 0 || colon == std::string::npos) return line;
    // Only upper-case hex digits count as a thread id; any other prefix leaves the line unchanged.
    for (std::size_t i = 0; i < colon; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(line[i])) ||
            std::islower(static_cast<unsigned char>(line[i])))
            return line;
    return line.substr(colon + 1);
}

// ":scutils:168:" or ":../crypto/pem/pem_lib.c:760:" -> the same with "N" for the number
std::string without_line_numbers(std::string line) {
    // Each colon in turn opens a candidate name, so a file name is found in whichever field it
    // stands.
    for (std::size_t at = 0; (at = line.find(':', at)) != std::string::npos; ++at) {
        std::size_t name_end = line.find(':', at + 1);
        if (name_end == std::string::npos) break;
        std::string name = line.substr(at + 1, name_end - at - 1);
        bool source = name == "scutils" || name == "sslutils" ||
                      (name.size() > 2 && name.compare(name.size() - 2, 2, ".c") == 0);
        std::size_t digits_end = name_end + 1;
        while (digits_end < line.size() &&
               std::isdigit(static_cast<unsigned char>(line[digits_end])))
            ++digits_end;
        // The number needs at least one digit and a closing colon, otherwise the field is left
        // alone.
        if (!source || digits_end == name_end + 1 || digits_end >= line.size() ||
            line[digits_end] != ':')
            continue;
        line.replace(name_end + 1, digits_end - name_end - 1, "N");
        // The line may have shrunk, so the scan resumes from name_end, which lies before the
        // replaced text.
        at = name_end;
    }
    return line;
}

}  // namespace

std::string stable_errors(const std::string &err) {
    std::string out;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        // The newline stays with its line, and a last line without one is still handled.
        end = end == std::string::npos ? err.size() : end + 1;
        out += without_line_numbers(without_thread(err.substr(start, end - start)));
        start = end;
    }
    return out;
}

std::string usage_text(const std::string &path) {
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is used.
    return path.substr(path.rfind('/') + 1) +
           " [options]\n"
           "where options  are\n"
           " -debug   set debugging on\n"
           " -cert    file name of long term certificate\n"
           " -key     file name of the key for the certificate\n"
           " -label   object label for cert and key on card\n"
           " -init    Initialize a card. For SO user only\n"
           " -card    card label\n"
           " -userpin New User PIN\n"
           " -sopin   New SO PIN\n"
           " -oldsopin Old SO PIN\n"
           "-log      file name of SO User info \n"
           " -data    text stored as a data object with -cert or -key\n"
           " -info    print the card's label\n"
           " -passin  where the key's pass phrase is read: file:PATH, fd:N, env:VAR, stdin\n"
           " -module  the PKCS#11 module to load, before the PKCS11.DLL setting\n"
           " -help    show this text\n"
           " -version show the version\n";
}

}  // namespace cardstow_test
