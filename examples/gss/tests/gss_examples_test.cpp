// The example client and server as real processes on 127.0.0.1, through VARNGSS32 and
// mechpick32, with proxies quillon made of both kinds: whole standard outputs compared, and the
// lines that say why a refusal happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pki/pki.h"

using namespace varn::testing;

namespace {

// Starts the example programs as child processes and checks their exit statuses and what they
// print. The fixture writes certificates, a trust folder and a folder of GSS libraries, and has
// quillon make the proxies. start launches a server with -once and waits for its port line, so a
// client runs only after the server is listening. The tests then run the client to its end and
// collect the server's output, whose exit status is the outcome of that one client.
const std::string kExamples = std::string(VARN_BUILD_DIR) + "/examples/";
const char *const kJane = "/C=XX/O=Example Org/CN=Jane Roe";
const char *const kService = "/C=XX/O=Example Org/CN=gss.example.org";

using Env = std::map<std::string, std::optional<std::string>>;

// The status of -1 remains when there was no child to wait for, which keeps it apart from a real
// exit status.
struct Output {
    int status = -1;
    std::string out, err;
};

// A program of the test's own, with its own environment, no terminal and no input.
class Program {
  public:
    Program(const std::vector<std::string> &argv, const Env &env) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // A new session has no controlling terminal, so a child that wants to ask something
            // can't reach the terminal the tests run in.
            setsid();
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // The copies on 0, 1 and 2 stay open. The originals have to go, or the child would
            // keep extra ends of its own pipes after closing its standard streams.
            for (int fd : {out[0], out[1], err[0], err[1], null_fd}) close(fd);
            // These entries change the inherited environment: a value replaces the variable, an
            // empty optional removes it, and variables not listed pass through.
            for (const auto &[k, v] : env) {
                if (v)
                    setenv(k.c_str(), v->c_str(), 1);
                else
                    unsetenv(k.c_str());
            }
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            // execv does no PATH search, so the first argument must be a path. It uses the
            // environment just changed above.
            execv(args[0], args.data());
            // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
            // from the test process, which exit would run and flush a second time.
            _exit(127);
        }
        // The parent must drop its write ends, or its reads would not see the end of the output
        // when the child exits.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // Ends a child that finish has not collected, for instance when a test returns early. finish
    // sets pid_ to -1, so a process number that has been waited for, and may be in use again, is
    // not signalled.
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    Program(const Program &) = delete;  // one owner waits for the child
    Program &operator=(const Program &) = delete;

    // The first line of its standard output (kept in the output too).
    std::string first_line() {
        // The limit of 30 seconds applies to each wait, not to the whole line. Standard error is
        // collected along the way. If the output stops before a newline, the text so far is
        // returned.
        while (out_text_.find('\n') == std::string::npos && read_some(30000)) {
        }
        return out_text_.substr(0, out_text_.find('\n'));
    }
    // Everything it writes until it ends, and its exit status.
    Output finish() {
        // The pipes are drained before waitpid because a child that fills a pipe blocks in its
        // write and would not exit.
        while (read_some(60000)) {
        }
        Output o;
        int status = 0;
        // An exit code is passed on as it is, and death by a signal becomes 128 plus its number:
        // SIGKILL, 9, gives 137.
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        o.out = out_text_;
        o.err = err_text_;
        return o;
    }

  private:
    // Reads what is there from either pipe; false once both are closed or nothing came in time.
    bool read_some(int timeout_ms) {
        // poll skips a negative descriptor, so a stream that has closed can keep its place in the
        // array while the other is still read.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if ((out_ < 0 && err_ < 0) || poll(fds, 2, timeout_ms) <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            // When the writer has gone, a pipe may report POLLHUP without POLLIN. Reading in that
            // case too returns 0, which is how the stream gets closed below.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // A reference to the member, so that the -1 set on closing is seen by the next call
            // and by the destructor.
            int &fd = i == 0 ? out_ : err_;
            if (n <= 0) {
                close(fd);
                fd = -1;
            } else {
                (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
            }
        }
        return true;
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
};

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A user's certificate and key in files, and the proxies quillon makes of them.
struct User {
    std::string cert, key;
};

class GssExamples : public ::testing::Test {
  protected:
    // Jane and the service are issued by one CA, and the folder holds that CA, its CRL and a
    // policy for names under Example Org. Each test gets a new fixture, so files saved by one test
    // are not shared through it with the next.
    void SetUp() override {
        const TestPki &pki = test_pki();
        jane = save("jane", pki.user);
        service = save("service", make_user(pki.ca, kService, CertSpec{.key_index = 1}));
        folder.add_ca(pki.ca.cert.get());
        folder.add_crl(make_crl(pki.ca).get());
        folder.write_policy(policy_entry(pki.ca.subject(), {"/C=XX/O=Example Org/*"}));
    }

    User save(const std::string &name, const Credential &c) {
        User u{dir.file(name + "-cert.pem"), dir.file(name + "-key.pem")};
        write_file(u.cert, pem_of(c.cert.get()), 0644);
        write_file(u.key, pem_of(c.key.get()), 0600);
        return u;
    }

    // quillon makes the proxy, as a user would.
    std::string proxy(const User &user, const std::string &name, bool rfc = false) {
        // The name becomes the file name in dir, so two proxies in one test need different names.
        // A failure of quillon is recorded, yet the path is still returned and the test goes on.
        std::string out = dir.file(name);
        std::vector<std::string> argv = {QUILLON,  "-cert", user.cert, "-key",
                                         user.key, "-out",  out};
        if (rfc) argv.push_back("-rfc");
        Output made = Program(argv, base_env(folder.path())).finish();
        EXPECT_EQ(made.status, 0) << made.out << made.err;
        return out;
    }

    // Settings from the account that runs the tests must not leak into the children: the X509
    // variables for certificate, key and proxy are removed, and HOME and XDG_CONFIG_HOME point
    // into the temporary folder.
    Env base_env(const std::string &cert_dir) {
        return {{"X509_CERT_DIR", cert_dir},
                {"X509_CERT_FILE", std::nullopt},
                {"X509_USER_CERT", std::nullopt},
                {"X509_USER_KEY", std::nullopt},
                {"X509_USER_PROXY", std::nullopt},
                {"XDG_CONFIG_HOME", dir.path()},
                {"HOME", dir.path()}};
    }

    // The loader's folder of a shim: the mechanism under the names the shim loads.
    std::string mechanism_folder(bool with_kerberos) {
        // The two variants have separate folders, so the Kerberos link can't show up in a case
        // that expects one mechanism. A second call for the same variant finds the folder and
        // links in place; the errors from mkdir and symlink are ignored for that.
        std::string d = dir.file(with_kerberos ? "gss-k5" : "gss");
        mkdir(d.c_str(), 0755);
        for (const char *n : {"gssapi32.dll", "gssapi32varn.dll"})
            symlink(VARN_MECH_PATH, (d + "/" + n).c_str());
        if (with_kerberos) symlink(VARN_MIT_GSSAPI_PATH, (d + "/gssapi32k5.dll").c_str());
        return d;
    }

    Env env(const std::string &proxy_file, const std::string &cert_dir, const std::string &libs) {
        Env e = base_env(cert_dir);
        e["X509_USER_PROXY"] = proxy_file;
        // The dynamic loader reads this variable when a program starts, so it has to be in the
        // child's environment before execv.
        e["LD_LIBRARY_PATH"] = libs;
        return e;
    }

    // A server that serves one client; its port.
    std::string start(std::optional<Program> &server, const std::string &binary, const Env &e,
                      std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {kExamples + binary, "-once"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        server.emplace(argv, e);
        std::string line = server->first_line();
        const std::string lead = "listening on 127.0.0.1:";
        // The streamed finish runs only when the check fails, since gtest evaluates the message
        // just then; on success the server keeps running.
        EXPECT_EQ(line.rfind(lead, 0), 0u) << line << server->finish().err;
        return line.rfind(lead, 0) == 0 ? line.substr(lead.size()) : "0";
    }

    TempDir dir{"varn-gss-examples"};
    CaFolder folder;
    User jane, service;
};

std::string served(const std::string &port, const std::string &client,
                   const std::string &message = "hello") {
    // The order is part of the check: the encrypted message comes first, then the one with
    // integrity only. The port varies from run to run and is filled in.
    return "listening on 127.0.0.1:" + port + "\nclient: " + client +
           "\nreceived (encrypted): " + message + "\nreceived (integrity only): " + message + "\n";
}

const std::string kClientOutput = std::string("server: ") + kService +
                                  "\nthe encrypted message came back as a verified MIC\n"
                                  "the integrity-only message came back as a verified MIC\n";

TEST_F(GssExamples, ClientAndServerAuthenticateThroughEitherShimWithEitherKindOfProxy) {
    std::string service_proxy = proxy(service, "service-proxy");
    std::string own = proxy(jane, "jane-proxy"), rfc = proxy(jane, "jane-rfc", true);
    struct {
        const char *label;
        const char *suffix;  // of the programs' names: the shim they are linked with
        bool kerberos_too;
        std::string client_proxy;
        std::vector<std::string> client_args, server_args;
    } cases[] = {
        {"VARNGSS32, the kit's own proxy, the server named",
         "",
         false,
         own,
         {},
         {"-name", "host@gss.example.org"}},
        {"VARNGSS32, RFC 3820, host-based target",
         "",
         false,
         rfc,
         {"-target", "host@gss.example.org"}},
        {"mechpick32, the kit's own proxy", "-mechpick32", false, own, {"-replay"}},
        {"mechpick32 beside Kerberos, RFC 3820", "-mechpick32", true, rfc, {"-target", kService}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Three of the four cases share the folder without Kerberos; the last gets its own.
        std::string libs = mechanism_folder(c.kerberos_too);
        std::optional<Program> server;
        std::string port = start(server, std::string("gss-server") + c.suffix,
                                 env(service_proxy, folder.path(), libs), c.server_args);
        std::vector<std::string> argv = {kExamples + "gss-client" + c.suffix, "-port", port};
        argv.insert(argv.end(), c.client_args.begin(), c.client_args.end());
        Output client = Program(argv, env(c.client_proxy, folder.path(), libs)).finish();
        // The server exits after its one client, so this can wait for its end. What it printed
        // meanwhile is still in the pipes.
        Output s = server->finish();
        EXPECT_EQ(client.status, 0) << client.err;
        EXPECT_EQ(client.out, kClientOutput);
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.out, served(port, kJane));
        if (c.kerberos_too) {
            // Both libraries are there: mechpick32 asks (on the console, without a terminal the
            // default Yes), and the kit's own mechanism answers.
            EXPECT_TRUE(contains(s.err, "GSSAPI32.DLL: Select which GSSAPI to use:")) << s.err;
        } else {
            EXPECT_EQ(s.err, "");
            EXPECT_EQ(client.err, "");
        }
    }
}

TEST_F(GssExamples, ATamperedMessageIsRefused) {
    std::string libs = mechanism_folder(false);
    std::string service_proxy = proxy(service, "s");
    // A server told to be another than its proxy says does not start.
    Output other = Program({kExamples + "gss-server", "-once", "-name", "host@elsewhere.example"},
                           env(service_proxy, folder.path(), libs))
                       .finish();
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err.substr(0, other.err.find('\n')),
              "gss-server: gss_acquire_cred: No credentials were supplied, or the credentials were "
              "unavailable or inaccessible (GSS_S_NO_CRED)");
    EXPECT_TRUE(contains(other.err, "not host@elsewhere.example")) << other.err;
    std::optional<Program> server;
    std::string port = start(server, "gss-server", env(service_proxy, folder.path(), libs));
    Output client = Program({kExamples + "gss-client", "-port", port, "-tamper"},
                            env(proxy(jane, "j"), folder.path(), libs))
                        .finish();
    Output s = server->finish();
    EXPECT_EQ(s.status, 1);
    // The client line is there because the handshake succeeded before the altered message arrived.
    // No "received" line follows, as the server prints that only after gss_unwrap succeeds.
    EXPECT_EQ(s.out, "listening on 127.0.0.1:" + port + "\nclient: " + kJane + "\n");
    EXPECT_EQ(s.err,
              "gss-server: gss_unwrap: A token had an invalid signature (GSS_S_BAD_SIG)\n"
              "  The token's integrity check failed (changed, forged, or of another context)\n");
    EXPECT_EQ(client.status, 1);
    // This is the client's view of the empty error frame the server sends when gss_unwrap fails.
    EXPECT_EQ(client.err, "gss-client: the peer refused the message\n");
}

TEST_F(GssExamples, ARevokedUserAnUnknownCaAndAnExpiredProxyAreRefused) {
    const TestPki &pki = test_pki();
    std::string libs = mechanism_folder(false);
    std::string service_proxy = proxy(service, "service-proxy");
    std::string own = proxy(jane, "jane-proxy");
    // Jane revoked in a folder of her CA's.
    CaFolder revoked;
    // The CA and the policy are the same as in the usual folder and the CRL differs, so the
    // refusal can be put down to the revocation.
    revoked.add_ca(pki.ca.cert.get());
    revoked.add_crl(
        make_crl(pki.ca, CrlSpec{.revoked_serials_hex = {serial_hex(pki.user.cert.get())}}).get());
    revoked.write_policy(policy_entry(pki.ca.subject(), {"/C=XX/O=Example Org/*"}));
    // A user of a CA the server does not know; quillon needs a folder of her own CA's.
    Credential other_ca = make_ca("/C=XX/O=Elsewhere/CN=Other CA");
    // Her name lies under Example Org just as Jane's does, so it is her issuer that sets her
    // apart.
    User stranger =
        save("stranger", make_user(other_ca, "/C=XX/O=Example Org/CN=Stranger", {.key_index = 1}));
    std::string stranger_proxy = proxy(stranger, "stranger-proxy");
    // A user whose certificate ends in a few seconds: quillon's proxy ends with it.
    User brief = save("brief", make_user(pki.ca, "/C=XX/O=Example Org/CN=Brief", {.not_after = 3}));
    std::string brief_proxy = proxy(brief, "brief-proxy");
    // The proxy has to be made while the certificate is still valid. The wait of 4 seconds then
    // passes its end at 3.
    std::this_thread::sleep_for(std::chrono::seconds(4));

    struct {
        const char *label;
        std::string client_proxy;
        std::string server_folder;
        std::string server_err;  // its first line
        std::string server_record;
        std::string client_out;  // the initiator finishes before the acceptor refuses it
        std::string client_err;
        std::string client_record;
    } cases[] = {
        {"revoked user", own, revoked.path(),
         "gss-server: gss_accept_sec_context: A credential was invalid "
         "(GSS_S_DEFECTIVE_CREDENTIAL)",
         "Certificate revoked per CRL", std::string("server: ") + kService + "\n",
         "gss-client: gss_process_context_token: A credential was invalid "
         "(GSS_S_DEFECTIVE_CREDENTIAL)",
         "certificate revoked"},
        {"unknown CA", stranger_proxy, folder.path(),
         "gss-server: gss_accept_sec_context: A credential was invalid "
         "(GSS_S_DEFECTIVE_CREDENTIAL)",
         "unable to get local issuer certificate", std::string("server: ") + kService + "\n",
         "gss-client: gss_process_context_token: A credential was invalid "
         "(GSS_S_DEFECTIVE_CREDENTIAL)",
         "unknown ca"},
        {"expired proxy", brief_proxy, folder.path(), "gss-server: the client gave up", "", "",
         "gss-client: gss_init_sec_context: The referenced credentials have expired "
         "(GSS_S_CREDENTIALS_EXPIRED)",
         "User cert has expired"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<Program> server;
        // The server alone gets the folder of the case. The client uses the usual one, so it still
        // accepts the service's certificate.
        std::string port = start(server, "gss-server", env(service_proxy, c.server_folder, libs));
        Output client = Program({kExamples + "gss-client", "-port", port},
                                env(c.client_proxy, folder.path(), libs))
                            .finish();
        Output s = server->finish();
        EXPECT_EQ(s.status, 1);
        // No client name appears, because the server prints it only once the context is complete.
        EXPECT_EQ(s.out, "listening on 127.0.0.1:" + port + "\n");
        EXPECT_EQ(s.err.substr(0, s.err.find('\n')), c.server_err) << s.err;
        EXPECT_TRUE(contains(s.err, c.server_record)) << s.err;
        EXPECT_EQ(client.status, 1);
        EXPECT_EQ(client.out, c.client_out);
        EXPECT_TRUE(contains(client.err, c.client_err)) << client.err;
        EXPECT_TRUE(contains(client.err, c.client_record)) << client.err;
    }
}

TEST_F(GssExamples, DelegationTwoHopsBSeesTheClient) {
    std::string libs = mechanism_folder(false);
    User bob = save("bob", make_user(test_pki().ca, "/C=XX/O=Example Org/CN=Bob Stone",
                                     CertSpec{.key_index = 2}));
    std::optional<Program> b, a;
    // The second server starts first, since the first one needs its port for -forward.
    std::string port_b = start(b, "gss-server", env(proxy(bob, "bob-proxy"), folder.path(), libs));
    std::string port_a =
        start(a, "gss-server-mechpick32", env(proxy(service, "service-proxy"), folder.path(), libs),
              {"-forward", "127.0.0.1:" + port_b});
    Output client = Program({kExamples + "gss-client", "-port", port_a, "-deleg"},
                            env(proxy(jane, "jane-proxy", true), folder.path(), libs))
                        .finish();
    // The first server is collected before the second, which ends only when the first closes the
    // forwarded connection.
    Output out_a = a->finish(), out_b = b->finish();
    EXPECT_EQ(client.status, 0) << client.err;
    EXPECT_EQ(client.out, kClientOutput);
    EXPECT_EQ(out_a.status, 0) << out_a.err;
    // The "forwarded" line stands before the received messages because the server forwards as soon
    // as the context is complete, before it reads from the client.
    EXPECT_EQ(out_a.out,
              "listening on 127.0.0.1:" + port_a + "\nclient: " + kJane +
                  "\nthe client delegated a credential\nforwarded to 127.0.0.1:" + port_b + " as " +
                  kJane + "\nreceived (encrypted): hello\nreceived (integrity only): hello\n");
    EXPECT_EQ(out_b.status, 0) << out_b.err;
    // The second server names Jane although the service's process connected to it, which shows
    // that the delegated credential was used. There is a single message, the note that forward
    // sends.
    EXPECT_EQ(out_b.out, "listening on 127.0.0.1:" + port_b + "\nclient: " + kJane +
                             "\nreceived (encrypted): forwarded for " + kJane + "\n");
}

}  // namespace
