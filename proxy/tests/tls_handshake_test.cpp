// Real TLS handshakes on 127.0.0.1 between two processes that set up their credentials from
// proxy files, and with the openssl command line as a client nobody here wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "pki/error_queue.h"
#include "pki/pki.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

const std::string kPeer = std::string(VARN_BUILD_DIR) + "/tests/tls_peer";
const char *const kOrg = "/C=XX/O=Example Org";

// A child process whose standard output is read line by line.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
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
        out_ = fdopen(fds[0], "r");
    }
    ~Process() {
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

    // A proxy made by the library itself, as a user would make it.
    std::string make_local_proxy(const Credential &user, const std::string &name) {
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        pcd->user_cert = X509_dup(user.cert.get());
        EVP_PKEY_up_ref(user.key.get());
        pcd->user_key = user.key.get();
        std::string path = dir.file(name);
        EXPECT_EQ(proxy_create_local(pcd, path.c_str(), 1, 2048, 0, nullptr), 0);
        proxy_cred_desc_free(pcd);
        return path;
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
        return {{"X509_USER_PROXY", proxy}, {"X509_CERT_DIR", f.path()}, {"HOME", dir.path()},
                {"XDG_CONFIG_HOME", dir.path()}};
    }

    Credential ca = make_ca(std::string(kOrg) + "/CN=Example CA");
    Credential server_user = make_user(ca, std::string(kOrg) + "/CN=host server", CertSpec{.serial_hex = "51"});
    Credential client_user = make_user(ca, std::string(kOrg) + "/CN=Jane Roe", CertSpec{.serial_hex = "C1", .key_index = 1});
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
    EXPECT_EQ(records[0], record(124, "Serial number = 193 (0xC1) Subject=" + client_user.subject()));
    EXPECT_EQ(records[1], record(135, "\n        error=certificate revoked\n        subject=" + client_user.subject() +
                                          "\n        issuer =" + ca.subject()));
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
    EXPECT_EQ(records[1], record(135, "\n        error=certificate chain too long\n        subject=" + client_user.subject() +
                                          "\n        issuer =" + ca.subject()));
}

TEST_F(TlsHandshake, OpensslClientCompletesAHandshakeWithTheProxyCredential) {
    auto server_folder = folder({}, {std::string(kOrg) + "/*"});
    Process server({kPeer, "server"}, env(server_proxy, *server_folder));
    std::string port = listening_port(server);
    ASSERT_FALSE(port.empty());
    std::string signer = dir.file("client-signer.pem");
    write_file(signer, pem_of(client_user.cert.get()));
    CommandResult r = run_command("openssl s_client -brief -connect 127.0.0.1:" + port + " -cert " +
                                  client_proxy + " -key " + client_proxy + " -cert_chain " + signer +
                                  " -CApath " + client_folder->path() + " </dev/null");
    EXPECT_NE(r.out.find("CONNECTION ESTABLISHED"), std::string::npos) << r.out;
    EXPECT_EQ(server.line(), "ok " + client_user.subject() + "/CN=proxy proxies=1 certs=3");
}

TEST_F(TlsHandshake, ForgedCaSentByTheClientAnchorsNothing) {
    // The client sends a self-signed CA under the real CA's name and a user issued by it.
    Credential fake_ca = make_ca(ca.subject(), CertSpec{.key_index = 3});
    Credential forged = make_user(fake_ca, std::string(kOrg) + "/CN=Anyone At All", CertSpec{.key_index = 2});
    Credential forged_proxy = make_proxy(forged);
    std::string forged_file = dir.file("forged-proxy");
    write_file(forged_file, pem_of(forged_proxy.cert.get()) + pem_of(forged_proxy.key.get()) +
                                pem_of(forged.cert.get()) + pem_of(fake_ca.cert.get()));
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
            EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string &r) {
                return r.rfind("128|verify_callback|135|", 0) == 0;
            })) << ::testing::PrintToString(records);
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
            EXPECT_EQ(records[0], record(135, "\n        error=unsuitable certificate purpose\n        subject=" +
                                                  user.subject() + "\n        issuer =" + ca.subject()));
        }
        client.wait();
    }
}
