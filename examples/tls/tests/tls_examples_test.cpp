// The TLS examples as users run them: tls-server and tls-client against each other and against
// the programs of others over 127.0.0.1, for each kind of proxy; the servers of others and the
// verifiers of others with the same proxies (the README's table of peers); and clients that
// send a hello and go, or say nothing at all, against the example server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child/child_process.h"
#include "pki/pki.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

const std::string kIdentity = "/C=XX/O=Example Org/CN=Jane Roe";

// The user's proxies of each kind, a host credential for the servers, and the trusted folder.
struct Credentials {
    TempDir dir;
    CaFolder cas;
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Example Org CA");
    Credential host =
        make_user(ca, "/C=XX/O=Example Org/CN=localhost",
                  CertSpec{.subject_alt_name = "IP:127.0.0.1,DNS:localhost", .key_index = 1});
    Credential user = make_user(ca, kIdentity, CertSpec{.key_index = 2});
    std::string ca_file = dir.file("ca.pem"), host_cert = dir.file("host.pem"),
                host_key = dir.file("hostkey.pem");

    Credentials() {
        ERR_load_prxyerr_strings(0);
        cas.add_ca(ca.cert.get());
        cas.write_policy(policy_entry(ca.subject(), {"/C=XX/O=Example Org/*"}));
        write_file(ca_file, pem_of(ca.cert.get()));
        write_file(host_cert, pem_of(host.cert.get()));
        write_file(host_key, pem_of(host.key.get()));
    }

    // A proxy file made by the kit: "legacy", "legacy limited" or "rfc3820".
    std::string proxy(const std::string &kind) {
        std::string path = dir.file("proxy-" + kind);
        if (file_exists(path)) return path;
        proxy_cred_desc *d = proxy_cred_desc_new();
        d->user_cert = X509_dup(user.cert.get());
        EVP_PKEY_up_ref(user.key.get());
        d->user_key = user.key.get();
        int rc = kind == "rfc3820" ? proxy_create_local_rfc3820(d, path.c_str(), 12, 2048,
                                                                PROXY_RFC3820_INHERIT_ALL, nullptr)
                                   : proxy_create_local(d, path.c_str(), 12, 2048,
                                                        kind == "legacy limited", nullptr);
        proxy_cred_desc_free(d);
        EXPECT_EQ(rc, 0) << kind;
        return path;
    }

    // What the kit's programs need: the trusted folder, the proxy, no settings of the user's.
    std::map<std::string, std::string> env(const std::string &proxy_file = {}) const {
        std::map<std::string, std::string> e = {{"X509_CERT_DIR", cas.path()},
                                                {"XDG_CONFIG_HOME", dir.file("config")},
                                                {"HOME", dir.path()}};
        if (!proxy_file.empty()) e["X509_USER_PROXY"] = proxy_file;
        return e;
    }
    std::string env_words(const std::string &proxy_file = {}) const {
        std::string words;
        for (const auto &[name, value] : env(proxy_file)) words += name + "='" + value + "' ";
        return words;
    }
};

Credentials &credentials() {
    static Credentials *c = new Credentials;
    return *c;
}

bool installed(const char *program) {
    return run_command(std::string("command -v ") + program + " >/dev/null").status == 0;
}

// A server that prints its port in its first line: the example ("listening on ... port N"),
// openssl s_server ("ACCEPT 127.0.0.1:N") or the Python one ("port N").
struct Server {
    std::unique_ptr<ChildProcess> process;
    std::string port;
};

Server start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
             const std::string &port_line) {
    Server s{std::make_unique<ChildProcess>(argv, env), ""};
    std::optional<std::string> line = s.process->line_starting(port_line);
    EXPECT_TRUE(line) << "no port from " << argv[0] << ":\n" << s.process->seen();
    if (line) s.port = line->substr(line->find_last_of(" :") + 1);
    return s;
}

Server example_server(const std::vector<std::string> &options = {}) {
    Credentials &c = credentials();
    std::vector<std::string> argv = {TLS_SERVER, "-cert", c.host_cert, "-key", c.host_key};
    argv.insert(argv.end(), options.begin(), options.end());
    return start(argv, c.env(), "listening on ");
}

// The commands of each client program, with their own time limits, for one proxy file.
struct ClientProgram {
    const char *name;
    const char *program;  // what must be installed
    std::string (*command)(const std::string &port, const std::string &proxy);
};

std::string tls_client(const std::string &port, const std::string &proxy) {
    return credentials().env_words(proxy) + TLS_CLIENT + " 127.0.0.1 " + port;
}
std::string curl_client(const std::string &port, const std::string &proxy) {
    return "curl -sS --max-time 20 --cacert '" + credentials().ca_file + "' --cert '" + proxy +
           "' --key '" + proxy + "' https://127.0.0.1:" + port + "/";
}
std::string python_client(const std::string &port, const std::string &proxy) {
    return std::string("/usr/bin/python3 ") + PEER_SCRIPTS + "/peer_client.py " + port + " '" +
           credentials().ca_file + "' '" + proxy + "'";
}
std::string gnutls_client(const std::string &port, const std::string &proxy) {
    return "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 gnutls-cli --x509cafile '" +
           credentials().ca_file + "' --x509certfile '" + proxy + "' --x509keyfile '" + proxy +
           "' -p " + port + " 127.0.0.1";
}
// openssl s_client sends only the certificate unless -cert_chain gives it the rest.
std::string openssl_client(const std::string &port, const std::string &proxy) {
    return "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -quiet -connect "
           "127.0.0.1:" +
           port + " -cert '" + proxy + "' -key '" + proxy + "' -cert_chain '" + proxy +
           "' -CAfile '" + credentials().ca_file + "' -verify_return_error";
}

const ClientProgram kClients[] = {
    {"tls-client", "true", tls_client},
    {"curl", "curl", curl_client},
    {"python", "/usr/bin/python3", python_client},
    {"gnutls-cli", "gnutls-cli", gnutls_client},
    {"openssl s_client -cert_chain", "openssl", openssl_client},
};

void require_programs() {
    for (const ClientProgram &c : kClients)
        if (!installed(c.program)) GTEST_SKIP() << c.program << " is not installed";
    if (!installed("certtool")) GTEST_SKIP() << "certtool is not installed";
}

std::string body_for(const std::string &kind) {
    return "identity: " + kIdentity + "\nkind: " + kind + "\nproxies: 1\n";
}

TEST(TlsExamples, EveryClientWithEveryKindOfProxyAgainstTheExampleServer) {
    require_programs();
    Server server = example_server();
    ASSERT_FALSE(server.port.empty());
    for (const char *kind : {"legacy", "legacy limited", "rfc3820"}) {
        for (const ClientProgram &client : kClients) {
            SCOPED_TRACE(std::string(client.name) + ", " + kind);
            CommandResult r = run_command(client.command(server.port, credentials().proxy(kind)));
            EXPECT_NE(r.out.find(body_for(kind)), std::string::npos) << r.out;
            std::optional<std::string> line = server.process->line();
            ASSERT_TRUE(line) << server.process->seen();
            EXPECT_EQ(line->substr(0, 18), "accepted 127.0.0.1");
            EXPECT_NE(line->find(" identity=\"" + kIdentity + "\" kind=" + kind + " proxies=1"),
                      std::string::npos)
                << *line;
        }
    }
    EXPECT_TRUE(server.process->running());
}

// The example client's own answer, and what the server refuses.
TEST(TlsExamples, WhatTheExamplesRefuse) {
    require_programs();
    Credentials &c = credentials();
    Server server = example_server();
    ASSERT_FALSE(server.port.empty());

    // The client prints the body only; its exit status says the server answered 200.
    CommandResult ok = run_command(tls_client(server.port, c.proxy("rfc3820")));
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, body_for("rfc3820"));
    server.process->line();

    // No certificate at all.
    CommandResult bare = run_command("curl -sS --max-time 20 --cacert '" + c.ca_file +
                                     "' https://127.0.0.1:" + server.port + "/");
    EXPECT_NE(bare.status, 0);
    std::optional<std::string> line = server.process->line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("refused 127.0.0.1 port ", 0), 0u) << *line;
    EXPECT_NE(line->find("peer did not return a certificate"), std::string::npos) << *line;

    // A proxy of a user whose CA this server does not trust.
    Credential other_ca = make_ca("/C=XX/O=Example Org/CN=Other CA");
    Credential stranger = make_user(other_ca, "/C=XX/O=Example Org/CN=Stranger");
    std::string stranger_file = c.dir.file("stranger-proxy");
    write_file(stranger_file, [&] {
        Credential p = make_proxy(stranger);
        return pem_of(p.cert.get()) + pem_of(p.key.get()) + pem_of(stranger.cert.get());
    }());
    run_command(curl_client(server.port, stranger_file));
    line = server.process->line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("refused 127.0.0.1 port ", 0), 0u) << *line;
    EXPECT_NE(line->find("verify_callback: Certificate verify failed:"), std::string::npos)
        << *line;
    EXPECT_TRUE(server.process->running());

    // A server whose certificate names another address: the client refuses it.
    Credential elsewhere = make_user(c.ca, "/C=XX/O=Example Org/CN=elsewhere",
                                     CertSpec{.subject_alt_name = "IP:10.0.0.1", .key_index = 1});
    std::string elsewhere_cert = c.dir.file("elsewhere.pem");
    write_file(elsewhere_cert, pem_of(elsewhere.cert.get()));
    Server wrong =
        start({TLS_SERVER, "-cert", elsewhere_cert, "-key", c.host_key}, c.env(), "listening on ");
    CommandResult refused = run_command(tls_client(wrong.port, c.proxy("rfc3820")));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("tls-client: the handshake failed"), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("error=IP address mismatch"), std::string::npos) << refused.out;
}

// The README's table of peers, row by row: which kind of proxy each verifier of others accepts.
TEST(TlsPeers, VerifiersOfOthers) {
    require_programs();
    Credentials &c = credentials();
    struct Row {
        const char *label;
        std::string command;  // {proxy} and {chain} are replaced
        bool legacy, rfc3820;
        const char *refusal;  // what the refusal of the kit's own proxy says
    };
    const Row rows[] = {
        {"openssl verify -allow_proxy_certs",
         "openssl verify -allow_proxy_certs -CApath '" + c.cas.path() +
             "' -untrusted {chain} {proxy}",
         false, true, "invalid CA certificate"},
        {"openssl verify",
         "openssl verify -CApath '" + c.cas.path() + "' -untrusted {chain} {proxy}", false, false,
         "invalid CA certificate"},
        {"GnuTLS certtool --verify",
         "cat {proxy} {chain} | certtool --verify --load-ca-certificate '" + c.ca_file + "'", false,
         false, "The certificate issuer is not a CA"},
    };
    for (const char *kind : {"legacy", "rfc3820"}) {
        std::vector<X509Ptr> certs = read_certs(read_file(c.proxy(kind)));
        std::string leaf = c.dir.file(std::string("leaf-") + kind),
                    chain = c.dir.file(std::string("chain-") + kind);
        write_file(leaf, pem_of(certs.at(0).get()));
        write_file(chain, pem_of(certs.at(1).get()));
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.label) + ", " + kind);
            std::string command = row.command;
            command.replace(command.find("{chain}"), 7, chain);
            command.replace(command.find("{proxy}"), 7, leaf);
            CommandResult r = run_command(command);
            bool accepted = std::string(kind) == "legacy" ? row.legacy : row.rfc3820;
            EXPECT_EQ(r.status == 0, accepted) << r.out;
            if (std::string(kind) == "legacy")
                EXPECT_NE(r.out.find(row.refusal), std::string::npos) << r.out;
        }
    }
}

// Servers of others that verify client certificates: openssl s_server and Python's ssl with the
// proxy flag take the RFC 3820 proxy and refuse the kit's own; Python without the flag refuses
// both.
TEST(TlsPeers, ServersOfOthers) {
    require_programs();
    Credentials &c = credentials();
    struct Row {
        const char *label;
        std::vector<std::string> argv;
        const char *port_line;
        bool rfc3820;
        const char *answer;  // what the server's answer holds
    };
    const std::string scripts = PEER_SCRIPTS;
    const Row rows[] = {
        {"openssl s_server -allow_proxy_certs",
         {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-allow_proxy_certs",
          "-Verify", "3", "-verify_return_error", "-CApath", c.cas.path(), "-cert", c.host_cert,
          "-key", c.host_key},
         "ACCEPT ",
         true,
         "Client certificate"},
        {"python ssl, VERIFY_ALLOW_PROXY_CERTS",
         {"/usr/bin/python3", scripts + "/peer_server.py", c.host_cert, c.host_key, c.ca_file,
          "allow"},
         "port ",
         true,
         "/commonName=Jane Roe/commonName="},
        {"python ssl without the flag",
         {"/usr/bin/python3", scripts + "/peer_server.py", c.host_cert, c.host_key, c.ca_file,
          "refuse"},
         "port ",
         false,
         ""},
    };
    for (const Row &row : rows) {
        Server server = start(row.argv, {}, row.port_line);
        ASSERT_FALSE(server.port.empty()) << row.label;
        for (const char *kind : {"legacy", "rfc3820"}) {
            for (auto client : {tls_client, curl_client}) {
                SCOPED_TRACE(std::string(row.label) + ", " + kind +
                             (client == tls_client ? ", tls-client" : ", curl"));
                CommandResult r = run_command(client(server.port, c.proxy(kind)));
                bool accepted = std::string(kind) == "rfc3820" && row.rfc3820;
                EXPECT_EQ(r.status == 0, accepted) << r.out;
                if (accepted) EXPECT_NE(r.out.find(row.answer), std::string::npos) << r.out;
            }
        }
    }
}

// ---- clients that misbehave ----

int connect_to(const std::string &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The bytes of a ClientHello, as OpenSSL's client sends them first.
std::string client_hello() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    char *data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return hello;
}

// A client that sends its hello and goes makes the server write to a closed connection; that
// must cost the server that connection, never the process.
TEST(TlsExampleServer, SurvivesClientsThatSendAHelloAndGo) {
    Server server = example_server();
    ASSERT_FALSE(server.port.empty());
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 100u);
    for (int i = 0; i < 300; ++i) {
        int fd = connect_to(server.port);
        ASSERT_GE(fd, 0) << "client " << i << ": " << server.process->seen();
        ASSERT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
        // Every other one resets the connection at once rather than closing it.
        if (i % 2 == 1) {
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else {
            // The server's answer arrives at a socket that is gone.
            usleep(200);
        }
        close(fd);
    }
    CommandResult r = run_command(tls_client(server.port, credentials().proxy("rfc3820")));
    EXPECT_EQ(r.status, 0) << r.out << server.process->seen();
    EXPECT_TRUE(server.process->running()) << "exit " << server.process->stop();
}

// A client that says nothing, or one byte, holds neither a thread nor a descriptor past the
// deadline; while it waits, others are served.
TEST(TlsExampleServer, SilentClientsAreServedAroundAndDroppedAtTheDeadline) {
    Server server = example_server({"-timeout", "1"});
    ASSERT_FALSE(server.port.empty());
    std::vector<int> silent;
    for (int i = 0; i < 16; ++i) {
        int fd = connect_to(server.port);
        ASSERT_GE(fd, 0);
        if (i % 2 == 1) ASSERT_EQ(write(fd, "\x16", 1), 1);  // the first byte of a record
        silent.push_back(fd);
    }
    CommandResult r = run_command(tls_client(server.port, credentials().proxy("legacy")));
    EXPECT_EQ(r.status, 0) << r.out;
    int dropped = 0;
    for (int i = 0; i < 17; ++i) {
        std::optional<std::string> line = server.process->line(std::chrono::seconds(10));
        if (!line) break;
        dropped += line->find("no handshake within 1 s") != std::string::npos;
    }
    EXPECT_EQ(dropped, 16) << server.process->seen();
    // The server closed each of them: they read the end of the connection (a server that kept
    // them would leave the read waiting; it gives up after a few seconds).
    for (int fd : silent) {
        timeval wait{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte;
        EXPECT_EQ(read(fd, &byte, 1), 0);
        close(fd);
    }
    EXPECT_TRUE(server.process->running());
}

// At its limit of clients, the next one waits only as long as the deadline gives the silent
// ones; and a client that shakes hands but never asks is dropped as well.
TEST(TlsExampleServer, AtItsLimitTheDeadlineFreesTheSlots) {
    Server server = example_server({"-timeout", "1", "-clients", "2"});
    ASSERT_FALSE(server.port.empty());
    int a = connect_to(server.port), b = connect_to(server.port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    CommandResult r = run_command(tls_client(server.port, credentials().proxy("rfc3820")));
    EXPECT_EQ(r.status, 0) << r.out << server.process->seen();
    EXPECT_TRUE(server.process->line_starting("accepted ")) << server.process->seen();
    close(a);
    close(b);

    // openssl s_client shakes hands and then waits for input that never comes.
    ChildProcess idle({"/usr/bin/openssl", "s_client", "-ign_eof", "-connect",
                       "127.0.0.1:" + server.port, "-cert", credentials().proxy("rfc3820"), "-key",
                       credentials().proxy("rfc3820"), "-cert_chain",
                       credentials().proxy("rfc3820"), "-CAfile", credentials().ca_file});
    std::optional<std::string> line = server.process->line_starting("accepted ");
    ASSERT_TRUE(line) << server.process->seen();
    line = server.process->line_starting("dropped ");
    ASSERT_TRUE(line) << server.process->seen();
    EXPECT_NE(line->find("no request within 1 s"), std::string::npos) << *line;
}

}  // namespace
