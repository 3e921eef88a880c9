// Real TLS handshakes on 127.0.0.1 between two processes that set up their credentials from
// proxy files, and with the openssl command line as a client nobody here wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "error_queue/error_queue.h"
#include "pki/pki.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

const std::string kPeer = std::string(VARN_BUILD_DIR) + "/tests/tls_peer";
const char *const kOrg = "/C=XX/O=Example Org";

// A child process whose standard output is read line by line. With talk, its standard input is a
// pipe the test writes to, and its standard error joins its output.
class Process {
  public:
    Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
            bool talk = false) {
        int fds[2], in[2] = {-1, -1};
        if (pipe(fds) != 0 || (talk && pipe(in) != 0)) return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            if (talk) {
                dup2(fds[1], 2);
                dup2(in[0], 0);
                close(in[0]);
                close(in[1]);
            }
            close(fds[0]);
            close(fds[1]);
            for (auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        if (talk) {
            close(in[0]);
            in_ = in[1];
        }
        out_ = fdopen(fds[0], "r");
    }
    ~Process() {
        close_input();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    std::string line() {
        char buf[4096];
        if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void type(const std::string &text) {
        if (in_ >= 0)
            EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Every line up to the end of the output.
    std::string rest() {
        std::string all;
        char buf[4096];
        while (out_ && fgets(buf, sizeof buf, out_)) all += buf;
        return all;
    }
    // The records after a "fail" line, up to "end".
    std::vector<std::string> records() {
        std::vector<std::string> out;
        for (std::string l = line(); !l.empty() && l != "end"; l = line()) out.push_back(l);
        return out;
    }
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
    int in_ = -1;
};

// The port a server prints first ("port N"); empty when it printed something else.
std::string listening_port(Process &server) {
    std::string line = server.line();
    EXPECT_EQ(line.rfind("port ", 0), 0u) << line;
    return line.rfind("port ", 0) == 0 ? line.substr(5) : "";
}

std::string record(int reason, const std::string &data = "") {
    std::string escaped;
    for (char c : data) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "128|verify_callback|" + std::to_string(reason) + "|" + escaped;
}

class TlsHandshake : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ERR_load_prxyerr_strings(0); }

    void SetUp() override {
        server_proxy = make_local_proxy(server_user, "server-proxy");
        client_proxy = make_local_proxy(client_user, "client-proxy");
    }

    // A proxy made by the library itself, as a user would make it: one of the kit's named proxies,
    // or an RFC 3820 proxy.
    std::string make_local_proxy(const Credential &user, const std::string &name,
                                 bool rfc3820 = false) {
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        pcd->user_cert = X509_dup(user.cert.get());
        EVP_PKEY_up_ref(user.key.get());
        pcd->user_key = user.key.get();
        std::string path = dir.file(name);
        EXPECT_EQ(rfc3820 ? proxy_create_local_rfc3820(pcd, path.c_str(), 1, 2048,
                                                       PROXY_RFC3820_INHERIT_ALL, nullptr)
                          : proxy_create_local(pcd, path.c_str(), 1, 2048, 0, nullptr),
                  0);
        proxy_cred_desc_free(pcd);
        return path;
    }

    // A proxy file written by hand: the proxy, its key, then the certificates given.
    std::string proxy_file(const std::string &name, const Credential &proxy,
                           std::initializer_list<const Credential *> chain) {
        std::string path = dir.file(name);
        std::string text = pem_of(proxy.cert.get()) + pem_of(proxy.key.get());
        for (const Credential *c : chain) text += pem_of(c->cert.get());
        write_file(path, text);
        return path;
    }

    // A self-signed CA under the real CA's name (another key), a user of the forger's choice
    // issued by it, and that user's proxy.
    struct Forgery {
        Credential ca, user, proxy;
    };
    Forgery forge() const {
        Forgery f{make_ca(ca.subject(), CertSpec{.key_index = 3}), {}, {}};
        f.user = make_user(f.ca, std::string(kOrg) + "/CN=Anyone At All", CertSpec{.key_index = 2});
        f.proxy = make_proxy(f.user);
        return f;
    }

    // A trusted folder for one side: the CA, its CRL and a policy.
    std::unique_ptr<CaFolder> folder(CrlSpec crl, const std::vector<std::string> &allowed) {
        auto f = std::make_unique<CaFolder>();
        f->add_ca(ca.cert.get());
        f->add_crl(make_crl(ca, std::move(crl)).get());
        f->write_policy(policy_entry(ca.subject(), allowed));
        return f;
    }

    std::map<std::string, std::string> env(const std::string &proxy, const CaFolder &f) {
        return {{"X509_USER_PROXY", proxy},
                {"X509_CERT_DIR", f.path()},
                {"HOME", dir.path()},
                {"XDG_CONFIG_HOME", dir.path()}};
    }

    Credential ca = make_ca(std::string(kOrg) + "/CN=Example CA");
    Credential server_user =
        make_user(ca, std::string(kOrg) + "/CN=host server", CertSpec{.serial_hex = "51"});
    Credential client_user = make_user(ca, std::string(kOrg) + "/CN=Jane Roe",
                                       CertSpec{.serial_hex = "C1", .key_index = 1});
    TempDir dir;
    std::string server_proxy, client_proxy;
    std::unique_ptr<CaFolder> client_folder = folder({}, {std::string(kOrg) + "/*"});
};

}  // namespace

TEST_F(TlsHandshake, BothSidesVerifyEachOthersProxyChain) {
    auto server_folder = folder({}, {std::string(kOrg) + "/*"});
    Process server({kPeer, "server"}, env(server_proxy, *server_folder));
    std::string port = listening_port(server);
    ASSERT_FALSE(port.empty());
    Process client({kPeer, "client", port}, env(client_proxy, *client_folder));
    EXPECT_EQ(client.line(), "ok " + server_user.subject() + "/CN=proxy proxies=1 certs=3");
    EXPECT_EQ(server.line(), "ok " + client_user.subject() + "/CN=proxy proxies=1 certs=3");
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(TlsHandshake, ServerRefusesARevokedClient) {
    auto server_folder = folder(CrlSpec{.revoked_serials_hex = {"C1"}}, {std::string(kOrg) + "/*"});
    Process server({kPeer, "server"}, env(server_proxy, *server_folder));
    std::string port = listening_port(server);
    ASSERT_FALSE(port.empty());
    Process client({kPeer, "client", port}, env(client_proxy, *client_folder));
    EXPECT_EQ(server.line(), "fail");
    std::vector<std::string> records = server.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0],
              record(124, "Serial number = 193 (0xC1) Subject=" + client_user.subject()));
    EXPECT_EQ(records[1],
              record(135, "\n        error=certificate revoked\n        subject=" +
                              client_user.subject() + "\n        issuer =" + ca.subject()));
}

TEST_F(TlsHandshake, ServerRefusesAClientItsCaMayNotSign) {
    auto server_folder = folder({}, {std::string(kOrg) + "/CN=host*"});
    Process server({kPeer, "server"}, env(server_proxy, *server_folder));
    std::string port = listening_port(server);
    ASSERT_FALSE(port.empty());
    Process client({kPeer, "client", port}, env(client_proxy, *client_folder));
    EXPECT_EQ(server.line(), "fail");
    std::vector<std::string> records = server.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0], record(130));
    EXPECT_EQ(records[1],
              record(135, "\n        error=certificate chain too long\n        subject=" +
                              client_user.subject() + "\n        issuer =" + ca.subject()));
}

TEST_F(TlsHandshake, OpensslClientCompletesAHandshakeWithTheProxyCredential) {
    auto server_folder = folder({}, {std::string(kOrg) + "/*"});
    Process server({kPeer, "server"}, env(server_proxy, *server_folder));
    std::string port = listening_port(server);
    ASSERT_FALSE(port.empty());
    std::string signer = dir.file("client-signer.pem");
    write_file(signer, pem_of(client_user.cert.get()));
    CommandResult r = run_command("openssl s_client -brief -connect 127.0.0.1:" + port + " -cert " +
                                  client_proxy + " -key " + client_proxy + " -cert_chain " +
                                  signer + " -CApath " + client_folder->path() + " </dev/null");
    EXPECT_NE(r.out.find("CONNECTION ESTABLISHED"), std::string::npos) << r.out;
    EXPECT_EQ(server.line(), "ok " + client_user.subject() + "/CN=proxy proxies=1 certs=3");
}

// The subject of a proxy file's proxy certificate.
std::string proxy_subject(const std::string &path) {
    std::vector<X509Ptr> certs = read_certs(read_file(path));
    return certs.empty() ? "" : subject_of(certs[0].get());
}

// What a kit server sends, as the openssl command line sees it: the proxy and the chain up to,
// not including, the self-signed CA, which the peer has in its own trusted folder (also when
// the proxy file carries it). The openssl client still verifies the RFC 3820 proxy from its
// folder.
TEST_F(TlsHandshake, TheCaAtTheTopOfTheChainIsNotSent) {
    std::string server_rfc = make_local_proxy(server_user, "server-rfc", true);
    std::string with_ca = dir.file("server-rfc-with-ca");
    write_file(with_ca, read_file(server_rfc) + pem_of(ca.cert.get()), 0600);
    static const struct {
        const char *label;
        bool ca_in_file;
    } cases[] = {{"proxy and signer in the file", false}, {"the CA in the file too", true}};
    auto server_folder = folder({}, {std::string(kOrg) + "/*"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string &proxy = c.ca_in_file ? with_ca : server_rfc;
        Process server({kPeer, "server", "chain"}, env(proxy, *server_folder));
        std::string port = listening_port(server);
        ASSERT_FALSE(port.empty());
        CommandResult r = run_command(
            "openssl s_client -showcerts -verify_return_error "
            "-allow_proxy_certs -connect 127.0.0.1:" +
            port + " -CApath " + client_folder->path() + " </dev/null");
        std::vector<std::string> sent;
        for (std::size_t at = r.out.find("\n "); at != std::string::npos;
             at = r.out.find("\n ", at + 1)) {
            std::size_t s_at = r.out.find(" s:", at);
            if (s_at == std::string::npos || s_at > r.out.find('\n', at + 1)) continue;
            sent.push_back(r.out.substr(s_at + 3, r.out.find('\n', s_at) - s_at - 3));
        }
        EXPECT_EQ(sent, (std::vector<std::string>{
                            "C = XX, O = Example Org, CN = host server, CN = " +
                                proxy_subject(server_rfc).substr(server_user.subject().size() + 4),
                            "C = XX, O = Example Org, CN = host server"}))
            << r.out;
        EXPECT_NE(r.out.find("Verification: OK"), std::string::npos) << r.out;
    }
}

TEST_F(TlsHandshake, KitProcessesVerifyEachOthersRfc3820Proxies) {
    std::string server_rfc = make_local_proxy(server_user, "server-rfc", true);
    std::string client_rfc = make_local_proxy(client_user, "client-rfc", true);
    auto server_folder = folder({}, {std::string(kOrg) + "/*"});
    Process server({kPeer, "server"}, env(server_rfc, *server_folder));
    std::string port = listening_port(server);
    ASSERT_FALSE(port.empty());
    Process client({kPeer, "client", port}, env(client_rfc, *client_folder));
    EXPECT_EQ(client.line(), "ok " + proxy_subject(server_rfc) + " proxies=1 certs=3");
    EXPECT_EQ(server.line(), "ok " + proxy_subject(client_rfc) + " proxies=1 certs=3");
    EXPECT_EQ(client.wait(), 0);
}

// openssl s_server as a verifier nobody here wrote: it asks for a client certificate and accepts
// proxies only through its own RFC 3820 checks.
TEST_F(TlsHandshake, OpensslServerAcceptsOnlyTheRfc3820Proxy) {
    write_file(dir.file("server.pem"), pem_of(server_user.cert.get()));
    write_file(dir.file("server.key"), pem_of(server_user.key.get()));
    const struct {
        const char *label;
        bool rfc3820;
    } cases[] = {{"RFC 3820 proxy", true}, {"the kit's named proxy", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string proxy =
            c.rfc3820 ? make_local_proxy(client_user, "client-rfc", true) : client_proxy;
        Process server(
            {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert",
             dir.file("server.pem"), "-key", dir.file("server.key"), "-CApath",
             client_folder->path(), "-Verify", "5", "-verify_return_error", "-allow_proxy_certs"},
            {}, true);
        std::string port;
        while (port.empty()) {
            std::string l = server.line();
            if (l.empty()) break;
            if (l.rfind("ACCEPT 127.0.0.1:", 0) == 0) port = l.substr(17);
        }
        ASSERT_FALSE(port.empty());
        // What the server sends the client once connected; the client reads five bytes.
        server.type("world\n");
        Process client({kPeer, "client", port}, env(proxy, *client_folder));
        std::string answer = client.line();
        server.close_input();
        std::string server_out = server.rest();
        // In TLS 1.3 the client is done before the server has judged its certificate: only the
        // server's account tells whether it accepted the proxy.
        if (c.rfc3820) {
            EXPECT_EQ(answer, "ok " + server_user.subject() + " proxies=0 certs=2");
            std::string serial = proxy_subject(proxy).substr(client_user.subject().size() + 4);
            EXPECT_NE(server_out.find("depth=0 C = XX, O = Example Org, CN = Jane Roe, CN = " +
                                      serial + "\nverify return:1\n"),
                      std::string::npos)
                << server_out;
            EXPECT_NE(server_out.find("1 server accepts that finished"), std::string::npos)
                << server_out;
        } else {
            EXPECT_NE(server_out.find("invalid CA certificate"), std::string::npos) << server_out;
            EXPECT_NE(server_out.find("0 server accepts that finished"), std::string::npos)
                << server_out;
        }
    }
}

TEST_F(TlsHandshake, ForgedCaSentByTheClientAnchorsNothing) {
    // The client sends a self-signed CA under the real CA's name and a user issued by it.
    Forgery forged = forge();
    std::string forged_file = proxy_file("forged-proxy", forged.proxy, {&forged.user, &forged.ca});
    static const struct {
        const char *label;
        bool chain_check;  // the server checks with proxy_verify_cert_chain after the handshake
        bool crl;
        bool forged_client;
    } cases[] = {
        {"chain check, no list, forged", true, false, true},
        {"chain check, a list, forged", true, true, true},
        {"chain check, real client", true, true, false},
        {"verification callback, forged", false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        auto server_folder = std::make_unique<CaFolder>();
        server_folder->add_ca(ca.cert.get());
        if (c.crl) server_folder->add_crl(make_crl(ca).get());
        server_folder->write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
        std::vector<std::string> argv = {kPeer, "server"};
        if (c.chain_check) argv.push_back("chain");
        Process server(argv, env(server_proxy, *server_folder));
        std::string port = listening_port(server);
        ASSERT_FALSE(port.empty());
        // The forger's own store cannot tell the two CAs apart, so it takes any server.
        Process client(c.forged_client ? std::vector<std::string>{kPeer, "client", port, "any"}
                                       : std::vector<std::string>{kPeer, "client", port},
                       env(c.forged_client ? forged_file : client_proxy, *client_folder));
        std::string line = server.line();
        if (c.forged_client) {
            ASSERT_EQ(line, "fail");
            std::vector<std::string> records = server.records();
            // The callback's report, followed by TLS's own records when the handshake failed.
            // The forged CA came on the wire and is found there, untrusted.
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records[0], record(135,
                                         "\n        error=self-signed certificate in "
                                         "certificate chain\n        subject=" +
                                             ca.subject() + "\n        issuer =" + ca.subject()))
                << ::testing::PrintToString(records);
        } else {
            EXPECT_EQ(line, "ok " + client_user.subject() + "/CN=proxy proxies=1 certs=3");
        }
    }
}

TEST_F(TlsHandshake, ClientWhoseKeyUsageForbidsTlsIsRefused) {
    static const struct {
        const char *label;
        std::optional<std::string> ext_key_usage;
        bool logs_in;
    } cases[] = {
        {"no extended key usage", std::nullopt, true},
        {"client authentication", "clientAuth", true},
        {"e-mail and client authentication", "emailProtection,clientAuth", true},
        {"e-mail protection only", "emailProtection", false},
        {"server authentication only", "serverAuth", false},
    };
    auto server_folder = folder({}, {std::string(kOrg) + "/*"});
    Process server({kPeer, "server"}, env(server_proxy, *server_folder));
    std::string port = listening_port(server);
    ASSERT_FALSE(port.empty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Credential user = make_user(ca, std::string(kOrg) + "/CN=Mail User",
                                    CertSpec{.ext_key_usage = c.ext_key_usage, .key_index = 1});
        std::string proxy = make_local_proxy(user, "usage-proxy");
        Process client({kPeer, "client", port}, env(proxy, *client_folder));
        std::string line = server.line();
        if (c.logs_in) {
            EXPECT_EQ(line, "ok " + user.subject() + "/CN=proxy proxies=1 certs=3");
        } else {
            ASSERT_EQ(line, "fail");
            std::vector<std::string> records = server.records();
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(
                records[0],
                record(135, "\n        error=unsuitable certificate purpose\n        subject=" +
                                user.subject() + "\n        issuer =" + ca.subject()));
        }
        client.wait();
    }
}

// The server's own proxy file carries a self-signed CA named like the real one (a delegated
// proxy made by someone else can). Only the server's trusted folder, and a trusted file it is
// given, anchor a client's chain; the file's CA anchors nothing.
TEST_F(TlsHandshake, ACaInTheServersProxyFileAnchorsNoClient) {
    Forgery forged = forge();
    std::string forged_file = proxy_file("forged-proxy", forged.proxy, {&forged.user});
    std::string server_with_ca = dir.file("server-with-fake-ca");
    write_file(server_with_ca, read_file(server_proxy) + pem_of(forged.ca.cert.get()));
    // A folder without the CA, which a trusted file names instead.
    auto bare_folder = std::make_unique<CaFolder>();
    bare_folder->write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
    std::string ca_file = dir.file("trusted-ca.pem");
    write_file(ca_file, pem_of(ca.cert.get()));
    auto server_folder = folder({}, {std::string(kOrg) + "/*"});
    static const struct {
        const char *label;
        bool forged_client;
        bool trusted_file;  // the CA only in the server's trusted file
    } cases[] = {
        {"a client of the fake CA", true, false},
        {"a real client", false, false},
        {"a real client, the CA in a trusted file", false, true},
        {"a client of the fake CA, the CA in a trusted file", true, true},
    };
    for (const char *version : {"1.2", "1.3"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string("TLS ") + version + ", " + c.label);
            auto server_env = env(server_with_ca, c.trusted_file ? *bare_folder : *server_folder);
            if (c.trusted_file) server_env["X509_CERT_FILE"] = ca_file;
            server_env["VARN_TLS_VERSION"] = version;
            Process server({kPeer, "server"}, server_env);
            std::string port = listening_port(server);
            ASSERT_FALSE(port.empty());
            auto client_env = env(c.forged_client ? forged_file : client_proxy, *client_folder);
            client_env["VARN_TLS_VERSION"] = version;
            Process client({kPeer, "client", port}, client_env);
            std::string line = server.line();
            if (!c.forged_client) {
                EXPECT_EQ(line, "ok " + client_user.subject() + "/CN=proxy proxies=1 certs=3");
                continue;
            }
            ASSERT_EQ(line, "fail");
            std::vector<std::string> records = server.records();
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records[0],
                      record(135,
                             "\n        error=unable to get local issuer certificate"
                             "\n        subject=" +
                                 forged.user.subject() + "\n        issuer =" + ca.subject()))
                << ::testing::PrintToString(records);
        }
    }
}

// A "proxy" of the CA's own name, signed by the CA, would log in as the CA and skip the checks
// its subjects get; a proxy that says CA:TRUE is no proxy either.
TEST_F(TlsHandshake, ServerRefusesProxiesThatOnlyAnEndEntityMayHaveSigned) {
    Credential by_ca = make_proxy(ca, ProxySpec{.key_index = 2});
    Credential says_ca = make_proxy(
        client_user,
        ProxySpec{.key_index = 2, .extensions = {{NID_basic_constraints, "critical,CA:TRUE"}}});
    const struct {
        const char *label;
        std::string file;
        const Credential &proxy;
    } cases[] = {
        {"signed by the CA", proxy_file("by-ca", by_ca, {&ca}), by_ca},
        {"says CA:TRUE", proxy_file("says-ca", says_ca, {&client_user}), says_ca},
    };
    auto server_folder = folder({}, {std::string(kOrg) + "/*"});
    for (const char *version : {"1.2", "1.3"}) {
        auto server_env = env(server_proxy, *server_folder);
        server_env["VARN_TLS_VERSION"] = version;
        Process server({kPeer, "server"}, server_env);
        std::string port = listening_port(server);
        ASSERT_FALSE(port.empty());
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string("TLS ") + version + ", " + c.label);
            auto client_env = env(c.file, *client_folder);
            client_env["VARN_TLS_VERSION"] = version;
            Process client({kPeer, "client", port}, client_env);
            ASSERT_EQ(server.line(), "fail");
            std::vector<std::string> records = server.records();
            ASSERT_GE(records.size(), 2u);
            EXPECT_EQ(records[0], record(110));
            EXPECT_EQ(
                records[1],
                record(135, "\n        error=certificate signature failure\n        subject=" +
                                c.proxy.subject() +
                                "\n        issuer =" + issuer_of(c.proxy.cert.get())));
            client.wait();
        }
        // A sound client still logs in on the same server.
        auto client_env = env(client_proxy, *client_folder);
        client_env["VARN_TLS_VERSION"] = version;
        Process client({kPeer, "client", port}, client_env);
        EXPECT_EQ(server.line(), "ok " + client_user.subject() + "/CN=proxy proxies=1 certs=3");
    }
}

namespace {

// The CA's list file in a folder made by the fixture (its first one).
std::string list_file(const CaFolder &f, const Credential &ca) {
    char leaf[32];
    std::snprintf(leaf, sizeof leaf, "/%08lx.r0", X509_subject_name_hash(ca.cert.get()));
    return f.path() + leaf;
}

// Written aside and renamed over the old file, as list updaters do.
void replace_list(const std::string &path, const Credential &ca, CrlSpec spec) {
    write_file(path + ".new", pem_of(make_crl(ca, std::move(spec)).get()), 0644);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

}  // namespace

// A server that runs for a long time sees each new list at the next handshake: a client the
// replaced list revokes is refused from then on.
TEST_F(TlsHandshake, ALongRunningServerRefusesAClientOnceANewListRevokesIt) {
    auto server_folder = folder({}, {std::string(kOrg) + "/*"});
    Process server({kPeer, "server"}, env(server_proxy, *server_folder));
    std::string port = listening_port(server);
    ASSERT_FALSE(port.empty());
    {
        Process client({kPeer, "client", port}, env(client_proxy, *client_folder));
        EXPECT_EQ(server.line(), "ok " + client_user.subject() + "/CN=proxy proxies=1 certs=3");
    }
    replace_list(list_file(*server_folder, ca), ca, CrlSpec{.revoked_serials_hex = {"C1"}});
    for (int handshake = 2; handshake <= 3; ++handshake) {
        SCOPED_TRACE(handshake);
        Process client({kPeer, "client", port}, env(client_proxy, *client_folder));
        ASSERT_EQ(server.line(), "fail");
        std::vector<std::string> records = server.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0],
                  record(124, "Serial number = 193 (0xC1) Subject=" + client_user.subject()));
    }
}

// Rotating lists: the list a server started with runs out, but a current one replaced it in
// time, so the server goes on accepting clients without a restart.
TEST_F(TlsHandshake, ARotatedListKeepsARunningServerOpen) {
    auto server_folder = folder(CrlSpec{.next_update = 3}, {std::string(kOrg) + "/*"});
    std::time_t first_ends = std::time(nullptr) + 3;
    Process server({kPeer, "server"}, env(server_proxy, *server_folder));
    std::string port = listening_port(server);
    ASSERT_FALSE(port.empty());
    {
        Process client({kPeer, "client", port}, env(client_proxy, *client_folder));
        ASSERT_EQ(server.line(), "ok " + client_user.subject() + "/CN=proxy proxies=1 certs=3");
    }
    replace_list(list_file(*server_folder, ca), ca, CrlSpec{});
    while (std::time(nullptr) <= first_ends + 1) sleep(1);
    for (int handshake = 2; handshake <= 3; ++handshake) {
        SCOPED_TRACE(handshake);
        Process client({kPeer, "client", port}, env(client_proxy, *client_folder));
        std::string line = server.line();
        EXPECT_EQ(line, "ok " + client_user.subject() + "/CN=proxy proxies=1 certs=3");
        if (line == "fail")
            EXPECT_EQ(server.records(), std::vector<std::string>{}) << "refused for this";
    }
}

// A client that sends a chain of more proxies than the server allows (ten by default) is refused
// at the server with a record that says so, whichever way the server checks: in the handshake, or
// with proxy_verify_cert_chain after a handshake that took any client.
TEST_F(TlsHandshake, ServerRefusesAChainOfMoreProxiesThanItsLimit) {
    // [0] is signed by the client's user, [k] by [k - 1].
    std::vector<Credential> proxies;
    for (int i = 0; i < 50; ++i)
        proxies.push_back(
            make_proxy(i == 0 ? client_user : proxies.back(), ProxySpec{.key_index = 2 + i % 2}));
    // A proxy file of the first n: the last of them with its key, then the rest and the user.
    auto proxy_file = [&](int n) {
        std::string text = pem_of(proxies[n - 1].cert.get()) + pem_of(proxies[n - 1].key.get());
        for (int i = n - 2; i >= 0; --i) text += pem_of(proxies[i].cert.get());
        std::string path = dir.file("chain-of-" + std::to_string(n));
        write_file(path, text + pem_of(client_user.cert.get()), 0600);
        return path;
    };
    static const struct {
        const char *label;
        int proxies;
        int refused_at;  // the proxy the records name; -1: logs in
    } cases[] = {
        {"nine proxies", 9, -1},
        {"ten proxies", 10, -1},
        {"eleven proxies", 11, 0},
        {"fifty proxies", 50, 39},
    };
    auto server_folder = folder({}, {std::string(kOrg) + "/*"});
    for (const char *version : {"1.2", "1.3"}) {
        for (bool chain_check : {false, true}) {
            auto server_env = env(server_proxy, *server_folder);
            server_env["VARN_TLS_VERSION"] = version;
            std::vector<std::string> argv = {kPeer, "server"};
            if (chain_check) argv.push_back("chain");
            Process server(argv, server_env);
            std::string port = listening_port(server);
            ASSERT_FALSE(port.empty());
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string("TLS ") + version +
                             (chain_check ? ", chain check, " : ", ") + c.label);
                auto client_env = env(proxy_file(c.proxies), *client_folder);
                client_env["VARN_TLS_VERSION"] = version;
                // The client sends its file's whole chain.
                Process client({kPeer, "client", port, "any"}, client_env);
                std::string line = server.line();
                if (c.refused_at < 0) {
                    EXPECT_EQ(line, "ok " + proxies[c.proxies - 1].subject() +
                                        " proxies=" + std::to_string(c.proxies) +
                                        " certs=" + std::to_string(c.proxies + 2));
                } else {
                    ASSERT_EQ(line, "fail");
                    std::vector<std::string> records = server.records();
                    ASSERT_GE(records.size(), 2u);
                    const Credential &at = proxies[c.refused_at];
                    EXPECT_EQ(records[0], record(144, "\n        limit=10"));
                    EXPECT_EQ(
                        records[1],
                        record(135,
                               "\n        error=proxy path length constraint exceeded"
                               "\n        subject=" +
                                   at.subject() + "\n        issuer =" + issuer_of(at.cert.get())));
                }
                client.wait();
            }
        }
    }
}
