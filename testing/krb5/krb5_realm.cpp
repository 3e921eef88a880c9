/*
 * Builds a private Kerberos realm by writing its configuration and driving the MIT command-line
 * tools, then runs krb5kdc as a child process. create() must come first, because the folder, port
 * and passwords it sets are used by the later steps; start_kdc() must then succeed before kinit()
 * can get a ticket. The tools and the KDC receive the realm through environment variables that
 * point into the folder. Steps that fail store a message through fail() and return false.
 */
#include "krb5/krb5_realm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace varn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Turns 18 random bytes into 36 hexadecimal digits, so the password holds no line break that would
// end it early on a tool's stdin. getrandom may deliver fewer bytes than asked, hence the loop. An
// empty result means failure, and create() checks for it.
std::string random_password() {
    unsigned char bytes[18];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

// Port 0 lets the kernel choose a free one. The caller closes the returned descriptor; -1 means
// that the socket or the bind failed.
int bound_socket(int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A port on 127.0.0.1 that is free for both TCP and UDP just now.
int free_port() {
    // The kernel picks a TCP port, and the same number is tried for UDP while the TCP socket still
    // holds it. If UDP has it in use, another number is drawn, up to 20 times; 0 means none was
    // found.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int tcp = bound_socket(SOCK_STREAM, 0);
        if (tcp < 0) return 0;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(tcp, reinterpret_cast<sockaddr *>(&a), &len);
        int port = ntohs(a.sin_port);
        int udp = bound_socket(SOCK_DGRAM, port);
        close(tcp);
        if (udp >= 0) {
            close(udp);
            return port;
        }
    }
    return 0;
}

// Only the TCP connection is tested: nothing is sent, and the socket is closed at once.
bool accepts_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Keeps error messages short: of a 5000-byte log, the text from offset 3000 on. A file that cannot
// be opened gives an empty string.
std::string tail_of(const std::string &file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// Flushed before the state is read, so that an error in writing the buffered text is seen too.
bool write_file(const std::string &file, const std::string &text) {
    std::ofstream out(file, std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// The tools' full path: PATH first, then the system folders where krb5-kdc and
// krb5-admin-server put theirs (PATH may lack them outside a root login shell).
std::string find_program(const std::string &name) {
    const char *path = getenv("PATH");
    // Empty elements are skipped below, so an unset PATH, which leaves a leading colon here,
    // simply starts the search at /usr/sbin.
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

// The environment of a child: this process's, with the realm's variables in place.
struct ChildEnvironment {
    std::vector<std::string> text;
    std::vector<char *> pointers;
    explicit ChildEnvironment(const std::map<std::string, std::string> &overrides) {
        // Inherited entries that the realm overrides are left out, so each of those names appears
        // once, with the realm's value.
        for (char **e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            if (overrides.count(name) == 0) text.push_back(entry);
        }
        for (const auto &[k, v] : overrides) text.push_back(k + "=" + v);
        // The pointers refer to the strings' own storage, so they are taken after the last
        // push_back. The object must outlive the execve that uses them.
        for (std::string &s : text) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

// Built before the fork, so that the child needs no allocation or path search. argv[0] keeps the
// bare name while program holds the full path, which is empty if the tool was not found; callers
// check that before forking.
struct ChildArgs {
    std::vector<std::string> text;
    std::vector<char *> pointers;
    // Initialised from text, so it has to stay declared after it.
    std::string program;
    explicit ChildArgs(std::vector<std::string> argv)
        : text(std::move(argv)), program(find_program(text.at(0))) {
        for (std::string &s : text) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

}  // namespace

Krb5Realm::Krb5Realm(Options options) : options_(std::move(options)) {}

// The KDC is stopped first, because its database and log lie in the folder. The error code keeps
// remove_all from throwing out of a destructor.
Krb5Realm::~Krb5Realm() {
    stop_kdc();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

// Returns false so that a caller can record the reason and leave in one statement. A later success
// does not clear the message.
bool Krb5Realm::fail(const std::string &what) {
    error_ = what;
    return false;
}

// The paths are meaningful only after create(): with no folder yet, the first would be
// "/krb5.conf".
std::map<std::string, std::string> Krb5Realm::environment() const {
    return {
        {"KRB5_CONFIG", path("krb5.conf")},
        {"KRB5_KDC_PROFILE", path("kdc.conf")},
        {"KRB5CCNAME", "FILE:" + path("ccache")},
        {"KRB5_KTNAME", "FILE:" + path("keytab")},
        {"KRB5RCACHEDIR", folder_},
    };
}

// Replaces values already set. They stay in this process after the realm is gone.
void Krb5Realm::export_environment() const {
    for (const auto &[k, v] : environment()) setenv(k.c_str(), v.c_str(), 1);
}

bool Krb5Realm::create() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/varn-krb5-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return fail("mkdtemp: " + std::string(std::strerror(errno)));
    // Recorded at once, so that the destructor removes the folder even when a later step fails.
    folder_ = tmpl;
    master_password_ = random_password();
    user_password_ = random_password();
    if (master_password_.empty() || user_password_.empty()) return fail("no random password");
    // Chosen before the configuration is written, since both files name the port.
    port_ = free_port();
    if (port_ == 0) return fail("no free port on 127.0.0.1");

    const std::string &r = options_.realm;
    // The limit of 1 makes the client library prefer TCP, the protocol that start_kdc() probes.
    // The fixed kdc address and the disabled DNS lookups keep clients on this machine.
    std::ostringstream krb5;
    krb5 << "[libdefaults]\n"
         << " default_realm = " << r << "\n"
         << " dns_lookup_kdc = false\n dns_lookup_realm = false\n"
         << " dns_canonicalize_hostname = false\n rdns = false\n qualify_shortname = \"\"\n"
         << " udp_preference_limit = 1\n"
         << "[realms]\n " << r << " = {\n  kdc = 127.0.0.1:" << port_ << "\n }\n"
         << "[domain_realm]\n localhost = " << r << "\n";
    // The stash file holds the master key, so krb5kdc and kadmin.local can open the database
    // without asking for the master password.
    std::ostringstream kdc;
    kdc << "[kdcdefaults]\n"
        << " kdc_listen = 127.0.0.1:" << port_ << "\n kdc_tcp_listen = 127.0.0.1:" << port_ << "\n"
        << "[realms]\n " << r << " = {\n"
        << "  database_name = " << path("principal") << "\n"
        << "  key_stash_file = " << path("stash") << "\n }\n"
        << "[logging]\n kdc = FILE:" << path("kdc.log") << "\n default = FILE:" << path("kdc.log")
        << "\n";
    if (!write_file(path("krb5.conf"), krb5.str()) || !write_file(path("kdc.conf"), kdc.str()))
        return fail("cannot write the configuration in " + folder_);

    // Passwords go in on stdin, never on a command line.
    const std::string twice_master = master_password_ + "\n" + master_password_ + "\n";
    // The tools ask for a new password and then for its repetition, so each is sent twice.
    const std::string twice_user = user_password_ + "\n" + user_password_ + "\n";
    // The order matters: the database must exist before principals are added, and the service
    // principal before ktadd writes its key to the keytab. The first failure ends the chain and
    // its message stays in error().
    return run({"kdb5_util", "create", "-s", "-r", r}, twice_master) &&
           run({"kadmin.local", "-r", r, "-q", "addprinc -randkey " + options_.service}, "") &&
           run({"kadmin.local", "-r", r, "-q",
                "ktadd -k " + path("keytab") + " " + options_.service},
               "") &&
           run({"kadmin.local", "-r", r, "-q", "addprinc " + options_.user}, twice_user);
}

bool Krb5Realm::run(const std::vector<std::string> &argv, const std::string &input) {
    ChildEnvironment env(environment());
    ChildArgs args(argv);
    if (args.program.empty()) return fail("cannot find " + argv[0] + " (MIT Kerberos tools)");
    const std::string log = path("tools.log");
    int in[2];
    // A socket rather than a pipe, so that a tool that exits unread cannot raise SIGPIPE here.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        return fail("socketpair: " + std::string(std::strerror(errno)));
    pid_t pid = fork();
    if (pid < 0) {
        close(in[0]);
        close(in[1]);
        return fail("fork: " + std::string(std::strerror(errno)));
    }
    if (pid == 0) {
        setsid();  // no controlling terminal: the tools read their passwords from stdin
        // Opened for appending, so the log gathers the output of successive tools, and the tail in
        // an error message may include earlier ones.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // dup2 leaves the copy open across execve, while both original ends close there. The tool
        // thus holds no writing end that would hide the end of its input.
        dup2(in[0], 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execve(args.program.c_str(), args.pointers.data(), env.pointers.data());
        _exit(127);
    }
    // With this end closed here, send fails once the tool is gone instead of filling a buffer
    // nobody reads.
    close(in[0]);
    std::size_t done = 0;
    while (done < input.size()) {
        ssize_t n = send(in[1], input.data() + done, input.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A tool that stops reading early is not an error in itself; its exit status below
        // decides.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Closed before the wait, as a tool that reads to the end of its input would otherwise never
    // finish.
    close(in[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(argv[0] + " failed:\n" + tail_of(log));
    return true;
}

// Calling it again while a KDC is recorded as running does nothing and succeeds.
bool Krb5Realm::start_kdc() {
    if (kdc_running()) return true;
    if (folder_.empty()) return fail("create() first");
    ChildEnvironment env(environment());
    // -n keeps krb5kdc in the foreground, so the pid from fork is the server itself and can be
    // watched and stopped.
    ChildArgs args({"krb5kdc", "-n", "-r", options_.realm});
    if (args.program.empty()) return fail("cannot find krb5kdc (krb5-kdc)");
    const std::string log = path("kdc.out");
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return fail("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        // The KDC goes when the test process goes, whatever way it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no signal would come; the changed parent
        // pid reveals that case.
        if (getppid() != parent) _exit(1);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execve(args.program.c_str(), args.pointers.data(), env.pointers.data());
        _exit(127);
    }
    // Stored before the wait for the port, so that stop_kdc() can end the process if the deadline
    // passes.
    kdc_pid_ = pid;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        int status = 0;
        // Checked before the connection attempt, so an early exit is reported with its logs
        // instead of using up the 10 seconds. The child is reaped here, so the pid is forgotten
        // and never signalled later.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            kdc_pid_ = -1;
            return fail("krb5kdc ended at start:\n" + tail_of(log) + tail_of(path("kdc.log")));
        }
        if (accepts_connections(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_kdc();
    return fail("krb5kdc did not listen on 127.0.0.1:" + std::to_string(port_));
}

bool Krb5Realm::kdc_answers() const {
    // The port is 0 until create() has chosen one.
    return port_ != 0 && accepts_connections(port_);
}

bool Krb5Realm::kinit() {
    // The ticket lands in the folder's ccache, which run() passes on as KRB5CCNAME. An existing
    // password is asked for once, so one line is enough.
    return run({"kinit", user_principal()}, user_password_ + "\n");
}

void Krb5Realm::stop_kdc() {
    if (kdc_pid_ <= 0) return;
    kill(kdc_pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // waitpid gives 0 while the KDC still runs. After 5 seconds SIGKILL replaces the polite
    // request, and the blocking wait reaps the process.
    while (waitpid(kdc_pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(kdc_pid_, SIGKILL);
            waitpid(kdc_pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Marks the KDC as stopped, so a second call, such as the destructor's, returns at once and
    // start_kdc() can start a new one.
    kdc_pid_ = -1;
}

}  // namespace varn::testing
