// A server under load while its CA folder is updated: a thread-per-connection TLS server on
// 127.0.0.1 (proxy_init_cred, proxy_verify_callback) and 8 client threads handshaking without
// pause, while a writer replaces a revocation list and the signing policy every 100 ms (written
// aside, renamed over). Whatever a handshake met from its start to its end was one version of
// the folder: what that version revokes or forbids is refused, the rest accepted.
// VARN_SOAK_SECONDS sets the length: 3 s in the suite, 30 s as bench_revocation_soak.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pki/pki.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

const char *const kOrg = "/C=XX/O=Example Org";
#ifdef VARN_SOAK_DEFAULT_SECONDS
constexpr int kDefaultSeconds = VARN_SOAK_DEFAULT_SECONDS;
#else
constexpr int kDefaultSeconds = 3;
#endif

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

void replace(const std::string &path, const std::string &content) {
    write_file(path + ".new", content, 0644);
    std::rename((path + ".new").c_str(), path.c_str());
}

// The clients and what each version of the folder says of them.
enum Client { kAnn, kBob, kCarol, kDave, kClients };
const char *const kNames[kClients] = {"Ann", "Bob", "Carol", "Dave"};
const char *const kSerials[kClients] = {"A1", "B2", "C3", "D4"};

// Version k revokes Ann when k is even and Bob when it is odd; every third version forbids
// Carol in the policy. Dave is never refused.
bool refused_in(int client, long version) {
    switch (client) {
        case kAnn:
            return version % 2 == 0;
        case kBob:
            return version % 2 == 1;
        case kCarol:
            return version % 3 == 0;
        default:
            return false;
    }
}

struct Folder {
    Credential ca = make_ca(std::string(kOrg) + "/CN=Example CA");
    CaFolder folder;
    std::string list, policy;

    Folder() {
        folder.add_ca(ca.cert.get());
        // A second file of the CA's that stays as it is; the writer replaces the first.
        list = folder.add_crl(make_crl(ca).get());
        folder.add_crl(make_crl(ca, CrlSpec{.revoked_serials_hex = {"10", "11"}}).get());
        policy = folder.write_policy("");
        write_version(0);
    }
    void write_version(long k) {
        std::vector<std::string> revoked = {"99"};
        for (int c = 0; c < kClients; ++c)
            if (c != kCarol && refused_in(c, k)) revoked.push_back(kSerials[c]);
        replace(list, pem_of(make_crl(ca, CrlSpec{.revoked_serials_hex = revoked}).get()));
        std::vector<std::string> allowed = {std::string(kOrg) + "/CN=host*"};
        for (int c = 0; c < kClients; ++c)
            if (c != kCarol || !refused_in(kCarol, k))
                allowed.push_back(std::string(kOrg) + "/CN=" + kNames[c] + "*");
        replace(policy, policy_entry(ca.subject(), allowed));
    }
};

// A proxy context for user, as a program sets one up with proxy_init_cred.
proxy_cred_desc *proxy_context(const Credential &user, const std::string &file, bool server) {
    proxy_cred_desc *maker = proxy_cred_desc_new();
    maker->user_cert = X509_dup(user.cert.get());
    EVP_PKEY_up_ref(user.key.get());
    maker->user_key = user.key.get();
    EXPECT_EQ(proxy_create_local(maker, file.c_str(), 1, 2048, 0, nullptr), 0);
    proxy_cred_desc_free(maker);
    setenv("X509_USER_PROXY", file.c_str(), 1);
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    EXPECT_EQ(proxy_init_cred(pcd, proxy_password_callback_no_prompt, nullptr), 0);
    SSL_CTX_set_verify(pcd->ssl_ctx,
                       SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       proxy_verify_callback);
    // Each handshake is a full one, and the client hears the server's verdict in the same
    // round as its own: a byte when its certificate was taken, an alert when not.
    SSL_CTX_set_session_cache_mode(pcd->ssl_ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(pcd->ssl_ctx, 0);
    SSL_CTX_set_min_proto_version(pcd->ssl_ctx, TLS1_3_VERSION);
    return pcd;
}

// The server: a thread for each connection, each with its own verification state.
class ConnectionServer {
  public:
    ConnectionServer(SSL_CTX *ctx, proxy_verify_settings *settings)
        : ctx_(ctx), settings_(settings) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bool up = bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  listen(listener_, 64) == 0 &&
                  getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) == 0;
        EXPECT_TRUE(up);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ConnectionServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (std::thread &t : connections_) t.join();
        close(listener_);
    }
    ConnectionServer(const ConnectionServer &) = delete;  // owns its threads and socket
    ConnectionServer &operator=(const ConnectionServer &) = delete;
    int port() const { return port_; }

  private:
    void accept_loop() {
        while (!stopping_) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Threads that are done are joined as new ones come.
            connections_.emplace_back([this, fd] { serve(fd); });
            if (connections_.size() > 64) {
                for (std::thread &t : connections_) t.join();
                connections_.clear();
            }
        }
    }
    void serve(int fd) {
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        proxy_verify_state state;
        proxy_verify_init(&state, settings_);
        SSL_set_ex_data(ssl, PROXY_VERIFY_SSL_STATE_SLOT, &state);
        if (SSL_accept(ssl) == 1 && SSL_write(ssl, "k", 1) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        proxy_verify_release(&state);
        ERR_clear_error();
        close(fd);
    }

    SSL_CTX *ctx_;
    proxy_verify_settings *settings_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

enum class Outcome { Accepted, Refused, ClientFailed };

Outcome handshake(int port, SSL_CTX *ctx, proxy_verify_settings *settings) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    Outcome outcome = Outcome::ClientFailed;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        proxy_verify_state state;
        proxy_verify_init(&state, settings);
        SSL_set_ex_data(ssl, PROXY_VERIFY_SSL_STATE_SLOT, &state);
        char byte = 0;
        if (SSL_connect(ssl) == 1)
            outcome =
                SSL_read(ssl, &byte, 1) == 1 && byte == 'k' ? Outcome::Accepted : Outcome::Refused;
        SSL_free(ssl);
        proxy_verify_release(&state);
    }
    ERR_clear_error();
    close(fd);
    return outcome;
}

}  // namespace

TEST(RevocationSoak, UpdatesCountFromTheNextHandshakeUnderLoad) {
    signal(SIGPIPE, SIG_IGN);  // a refused client may be gone before its alert is written
    const char *length = std::getenv("VARN_SOAK_SECONDS");
    const auto run_for = std::chrono::seconds(length ? std::atoi(length) : kDefaultSeconds);
    constexpr int kClientThreads = 8;

    ERR_load_prxyerr_strings(0);
    Folder f;
    TempDir dir;
    setenv("X509_CERT_DIR", f.folder.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    proxy_verify_settings settings;
    proxy_verify_ctx_init(&settings);
    settings.cert_dir = const_cast<char *>(f.folder.path().c_str());
    Credential server_user = make_user(f.ca, std::string(kOrg) + "/CN=host server");
    proxy_cred_desc *server = proxy_context(server_user, dir.file("server"), true);
    std::vector<proxy_cred_desc *> clients;
    for (int c = 0; c < kClients; ++c) {
        Credential user = make_user(f.ca, std::string(kOrg) + "/CN=" + kNames[c] + " Roe",
                                    CertSpec{.serial_hex = kSerials[c], .key_index = 1 + c});
        clients.push_back(proxy_context(user, dir.file(kNames[c]), false));
    }
    ConnectionServer listener(server->ssl_ctx, &settings);

    // Even while a version stands; odd while the writer is changing the files.
    std::atomic<long> sequence{0};
    std::atomic<bool> stop{false};
    std::atomic<long> handshakes{0}, judged{0}, refused{0}, revoked_accepted{0}, good_refused{0},
        client_failures{0};
    auto client_loop = [&](int first) {
        for (int i = first; !stop.load(); ++i) {
            int c = i % kClients;
            long before = sequence.load();
            Outcome outcome = handshake(listener.port(), clients[c]->ssl_ctx, &settings);
            long after = sequence.load();
            handshakes.fetch_add(1);
            if (outcome == Outcome::ClientFailed) {
                client_failures.fetch_add(1);
                continue;
            }
            if (outcome == Outcome::Refused) refused.fetch_add(1);
            if (before != after || before % 2 != 0) continue;  // met two versions
            judged.fetch_add(1);
            bool must_refuse = refused_in(c, before / 2);
            if (must_refuse && outcome == Outcome::Accepted) revoked_accepted.fetch_add(1);
            if (!must_refuse && outcome == Outcome::Refused) good_refused.fetch_add(1);
        }
    };
    // A first round of every client before the memory is measured.
    for (int c = 0; c < kClients; ++c) handshake(listener.port(), clients[c]->ssl_ctx, &settings);
    long rss_start = resident_kib();

    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) threads.emplace_back(client_loop, t);
    long versions = 0;
    auto end = std::chrono::steady_clock::now() + run_for;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sequence.fetch_add(1);
        f.write_version(++versions);
        sequence.fetch_add(1);
    }
    stop = true;
    for (std::thread &t : threads) t.join();
    long rss_end = resident_kib();

    std::printf(
        "soak: %lld s, %ld versions, %ld handshakes (%ld judged, %ld refused), "
        "RSS %ld KiB at start, %ld KiB at end\n",
        static_cast<long long>(run_for.count()), versions, handshakes.load(), judged.load(),
        refused.load(), rss_start, rss_end);
    EXPECT_EQ(revoked_accepted.load(), 0) << "a revoked or forbidden client was accepted";
    EXPECT_EQ(good_refused.load(), 0) << "a client in good standing was refused";
    EXPECT_EQ(client_failures.load(), 0) << "a client could not complete its side";
    EXPECT_GE(judged.load(), versions) << "too few handshakes to judge";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Lists and policies replaced many times over leave nothing behind (the sanitizers keep
    // memory of their own).
    EXPECT_LT(rss_end - rss_start, 32 * 1024);
#endif

    for (proxy_cred_desc *pcd : clients) proxy_cred_desc_free(pcd);
    proxy_cred_desc_free(server);
}
