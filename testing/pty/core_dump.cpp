/*
 * Finds out whether a program may dump its memory, in two ways: by signalling it at a prompt and
 * listing the folder it ran in, or by watching who owns its /proc files. Both fork through
 * PtySession::spawn, set up the child in a lambda before the exec, and follow it from the parent.
 * machine_writes_cores is the control for the first way, since an empty folder proves nothing
 * where a plain program leaves no core either.
 */
#include "pty/core_dump.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>

#include "pty/pty_session.h"

namespace varn::test {
namespace {

// A folder that cannot be opened gives an empty list, the same as a folder with nothing in it.
std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

}  // namespace

SignalResult signal_at_prompt(const std::vector<std::string> &argv,
                              const std::map<std::string, std::string> &env,
                              const std::string &prompt, const std::string &folder, int sig) {
    SignalResult r;
    PtySession s = PtySession::spawn([&]() -> int {
        // Set in the child, so the limit carries over the exec while the test process keeps its
        // own.
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
        // A core pattern without a path writes into the working directory. On failure the child
        // ends before any prompt, so prompted stays false.
        if (chdir(folder.c_str()) != 0) return 126;
        return PtySession::exec_program(argv, env);
    });
    if (!s.ok()) return r;
    r.prompted = s.read_until(prompt, std::chrono::seconds(30));
    if (!r.prompted) return r;
    kill(s.pid(), sig);
    r.status = s.wait(std::chrono::seconds(30));
    termios t;
    r.echo_after = tcgetattr(s.master_fd(), &t) == 0 && (t.c_lflag & ECHO) != 0;
    r.core_files = entries(folder);
    return r;
}

bool machine_writes_cores(const std::string &folder) {
    // exec keeps the pid, so the signal sent to s.pid() reaches sleep itself and not a shell
    // waiting for it.
    SignalResult r = signal_at_prompt({"sh", "-c", "printf 'ready: '; exec sleep 60"}, {},
                                      "ready: ", folder, SIGQUIT);
    bool wrote = !r.core_files.empty();
    // Leaves the folder empty again, as signal_at_prompt needs it for the next run.
    for (const std::string &n : r.core_files) unlink((folder + "/" + n).c_str());
    return wrote;
}

std::optional<bool> dumpable_as_nobody(const std::vector<std::string> &argv,
                                       const std::map<std::string, std::string> &env,
                                       const std::string &prompt) {
    if (geteuid() != 0 || argv.empty()) return std::nullopt;
    PtySession s = PtySession::spawn([&]() -> int {
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        // Groups go first: once the user ids are no longer root's, the process may not change its
        // group ids.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 126;
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        return 127;
    });
    if (!s.ok()) return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(s.pid());
    auto owner = [&]() -> std::optional<uid_t> {
        struct stat st;
        if (stat((proc + "/status").c_str(), &st) != 0) return std::nullopt;
        return st.st_uid;
    };
    if (!prompt.empty()) {
        if (!s.read_until(prompt, std::chrono::seconds(30))) return std::nullopt;
        std::optional<uid_t> uid = owner();
        if (!uid) return std::nullopt;
        return *uid != 0;
    }
    // Until the exec the child is root's; then the program's own, until it hides itself.
    char exe[4096];
    // The exe link holds a resolved path, so argv[0] is resolved as well before the two are
    // compared.
    auto running = [&] {
        ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0) return false;
        exe[n] = '\0';
        char want[4096];
        return realpath(argv[0].c_str(), want) != nullptr && std::string(exe) == want;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!running()) {
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        usleep(2000);
    }
    // The program may hide itself at any moment after starting, so one root-owned reading settles
    // on false, while true takes the whole five seconds.
    until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        std::optional<uid_t> uid = owner();
        if (!uid) return std::nullopt;
        if (*uid == 0) return false;
        usleep(5000);
    }
    return true;
}

}  // namespace varn::test
