// Handshakes per second against one threaded TLS server on 127.0.0.1: 1, 4 and 8 clients at
// once, each connecting afresh for every handshake (no resumption). With proxies on both sides
// (proxy_init_cred contexts, proxy_verify_callback with a state record per connection), beside
// the same server and clients with the users' ordinary certificates and OpenSSL's own checks,
// revocation lists included; the CA's list holds 0 or 100000 other serials.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_credentials.h"

namespace {

using varn::bench::TlsCredentials;

constexpr int kServerThreads = 8;
// A client that stops talking gives its thread back after this long, for its handshake and for
// each read or write after it (socket timeouts; the example server keeps one deadline instead).
constexpr timeval kIoTimeout = {10, 0};

// Every server thread accepts on the one listening socket and serves a connection at a time:
// handshake, one byte that tells the client its certificate was accepted, close.
class ThreadedServer {
  public:
    ThreadedServer(SSL_CTX *ctx, proxy_verify_settings *settings) : ctx_(ctx), settings_(settings) {
        // A client that sends its hello and goes makes the handshake write to a closed socket:
        // the write must fail with EPIPE, not end the process with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, 256) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < kServerThreads; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~ThreadedServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);  // wakes the threads blocked in accept
        for (std::thread &t : threads_) t.join();
        close(listener_);
    }
    ThreadedServer(const ThreadedServer &) = delete;  // owns its threads and socket
    ThreadedServer &operator=(const ThreadedServer &) = delete;

    int port() const { return port_; }
    long failures() const { return failures_; }

  private:
    void serve() {
        while (!stopping_) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kIoTimeout, sizeof kIoTimeout);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kIoTimeout, sizeof kIoTimeout);
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            proxy_verify_state state;
            if (settings_ != nullptr) {
                proxy_verify_init(&state, settings_);
                SSL_set_ex_data(ssl, PROXY_VERIFY_SSL_STATE_SLOT, &state);
            }
            if (SSL_accept(ssl) == 1 && SSL_write(ssl, "k", 1) == 1) {
                SSL_shutdown(ssl);
            } else {
                ++failures_;
            }
            SSL_free(ssl);
            if (settings_ != nullptr) proxy_verify_release(&state);
            ERR_clear_error();
            close(fd);
        }
    }

    SSL_CTX *ctx_;
    proxy_verify_settings *settings_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<long> failures_{0};
    std::vector<std::thread> threads_;
};

// One full handshake as a client; true when the server accepted the client's chain too.
bool client_handshake(int port, SSL_CTX *ctx, proxy_verify_settings *settings) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        proxy_verify_state state;
        if (settings != nullptr) {
            proxy_verify_init(&state, settings);
            SSL_set_ex_data(ssl, PROXY_VERIFY_SSL_STATE_SLOT, &state);
        }
        char byte = 0;
        ok = SSL_connect(ssl) == 1 && SSL_read(ssl, &byte, 1) == 1 && byte == 'k';
        SSL_shutdown(ssl);
        SSL_free(ssl);
        if (settings != nullptr) proxy_verify_release(&state);
    }
    ERR_clear_error();
    close(fd);
    return ok;
}

struct Setup {
    TlsCredentials credentials;
    ThreadedServer proxy_server{credentials.proxy_server.ctx, &credentials.settings};
    ThreadedServer plain_server{credentials.plain_server.ctx, nullptr};
    explicit Setup(int revoked) : credentials(revoked) {}
};

Setup &setup(int revoked) {
    static std::mutex lock;
    static std::map<int, std::unique_ptr<Setup>> made;
    std::lock_guard<std::mutex> hold(lock);
    std::unique_ptr<Setup> &s = made[revoked];
    if (!s) s = std::make_unique<Setup>(revoked);
    return *s;
}

void run_clients(benchmark::State &state, bool proxies) {
    Setup &s = setup(static_cast<int>(state.range(0)));
    TlsCredentials &c = s.credentials;
    int port = proxies ? s.proxy_server.port() : s.plain_server.port();
    SSL_CTX *ctx = proxies ? c.proxy_client.ctx : c.plain_client.ctx;
    proxy_verify_settings *settings = proxies ? &c.settings : nullptr;
    for (auto _ : state) {
        if (!client_handshake(port, ctx, settings)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ThreadedServerOrdinaryCertificates(benchmark::State &state) {
    run_clients(state, false);
}
void BM_ThreadedServerProxies(benchmark::State &state) {
    run_clients(state, true);
}

void cases(benchmark::internal::Benchmark *b) {
    b->ArgName("revoked")->Arg(0)->Arg(100000);
    b->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ThreadedServerOrdinaryCertificates)->Apply(cases);
BENCHMARK(BM_ThreadedServerProxies)->Apply(cases);

}  // namespace
