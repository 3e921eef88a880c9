// OpenSSL's random pool: seeded once, when the library first needs randomness, and told of each
// credential file or directory the library looks at. Seeding at start-up would cost every
// program the pool's set-up, also those that only read a file and exit.
#include "random_pool.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace varn::random_pool {
namespace {

// The entropy daemon's protocol: command 1 asks for up to 255 bytes without blocking; the answer
// is a count byte followed by that many bytes.
void query_entropy_daemon(const char *path) {
    sockaddr_un addr{};
    if (std::strlen(path) >= sizeof addr.sun_path) return;
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    auto wait_for = [fd](short events) {
        pollfd p{fd, events, 0};
        return poll(&p, 1, 1000) == 1 && (p.revents & events);
    };
    unsigned char request[2] = {1, 255};
    unsigned char answer[256];
    std::size_t got = 0, want = 1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
        while (got < want && wait_for(POLLIN)) {
            ssize_t n = recv(fd, answer + got, want - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            if (got == 1) want = 1 + answer[0];
        }
    }
    close(fd);
    if (got > 1) RAND_add(answer + 1, static_cast<int>(got - 1), static_cast<double>(got - 1));
    OPENSSL_cleanse(answer, sizeof answer);
}

// Missing sources only mean less entropy; nothing of this reaches the caller's queue.
void seed() {
    ERR_set_mark();
    char seed_file[200];
    if (RAND_file_name(seed_file, sizeof seed_file) != nullptr) RAND_load_file(seed_file, 1048576);
    const char *egd = std::getenv("EGD_PATH");
    query_entropy_daemon(egd ? egd : "/etc/entropy");
    if (RAND_status() == 0) {
        struct stat st;
        if (stat("/tmp", &st) == 0) RAND_add(&st, sizeof st, 16.0);
    }
    std::clock_t ticks = std::clock();
    RAND_add(&ticks, 4, 8.0);
    ERR_pop_to_mark();
}

}  // namespace

void ensure_seeded() {
    static std::once_flag once;
    std::call_once(once, seed);
}

void add_stat(const struct stat &st) {
    RAND_add(&st, sizeof st, 2.0);
}

}  // namespace varn::random_pool
