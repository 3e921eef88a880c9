// Proxy keys made ahead: the generation runs in a thread of its own while the user types, and the
// key waits in the secure heap for the signing step. A key that is not used is cleansed with it.
#include "key_ahead.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "cred_desc.h"
#include "errors.h"
#include "random_pool.h"
#include "rsa_keygen.h"

struct proxy_key_ahead_struct {
    int bits = 0;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    // Progress is kept only while someone waits for the key: before that it would land in the
    // middle of a pass-phrase prompt.
    bool relaying = false;
    std::vector<std::pair<int, int>> events;
    bool done = false;
    varn::EvpPkeyPtr key;
    std::thread worker;

    ~proxy_key_ahead_struct() {
        stop = true;
        if (worker.joinable()) worker.join();
    }
};

namespace varn::keygen {
namespace {

void note_progress(proxy_key_ahead *a, int stage, int n) {
    std::lock_guard<std::mutex> lock(a->mutex);
    if (!a->relaying) return;
    a->events.emplace_back(stage, n);
    a->changed.notify_one();
}

// Both primes are looked for at once: the user's typing leaves the machine to the generation.
void make(proxy_key_ahead *a) {
    EvpPkeyPtr key = generate_rsa(
        a->bits, [a](int stage, int n) { note_progress(a, stage, n); }, &a->stop, true);
    std::lock_guard<std::mutex> lock(a->mutex);
    a->key = std::move(key);
    a->done = true;
    a->changed.notify_one();
}

}  // namespace

EvpPkeyPtr take_key_ahead(proxy_key_ahead *ahead, int bits, proxy_keygen_cb progress) {
    if (ahead == nullptr || ahead->bits != bits) return nullptr;
    if (progress != nullptr) {
        // What remains of the generation shows, on the caller's thread.
        std::unique_lock<std::mutex> lock(ahead->mutex);
        ahead->relaying = true;
        for (bool finished = false; !finished;) {
            ahead->changed.wait(lock, [&] { return ahead->done || !ahead->events.empty(); });
            std::vector<std::pair<int, int>> events = std::move(ahead->events);
            ahead->events.clear();
            finished = ahead->done;
            lock.unlock();
            for (auto [stage, n] : events) progress(stage, n, nullptr);
            lock.lock();
        }
    }
    if (ahead->worker.joinable()) ahead->worker.join();
    return std::move(ahead->key);
}

}  // namespace varn::keygen

extern "C" {

static proxy_key_ahead *start_key_ahead(int bits) {
    using namespace varn;
    if (bits < keygen::kMinBits || bits > keygen::kMaxBits || !keygen::ensure_secure_heap()) {
        PRXYERR(PRXYERR_F_PROXY_GENREQ, PRXYERR_R_PROCESS_PROXY_KEY,
                "\n        Key size=" + std::to_string(bits));
        return nullptr;
    }
    // The pool is seeded before the thread draws on it.
    random_pool::ensure_seeded();
    auto ahead = std::make_unique<proxy_key_ahead>();
    ahead->bits = bits;
    proxy_key_ahead *a = ahead.get();
    // The thread takes no signals: a program's handlers (a stopped prompt that asks again, an
    // interrupt that cleans up) run on its own threads, where they expect to.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        a->worker = std::thread(keygen::make, a);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ahead.release();
}

VARN_API proxy_key_ahead *proxy_key_ahead_start(int bits) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_PROXY_GENREQ,
                               static_cast<proxy_key_ahead *>(nullptr),
                               [&] { return start_key_ahead(bits); });
}

// Cannot throw: a destructor.
VARN_API void proxy_key_ahead_free(proxy_key_ahead *ahead) {
    delete ahead;
}

// Cannot throw: a destructor and a pointer handed over.
VARN_API int proxy_cred_desc_set_key_ahead(proxy_cred_desc *pcd, proxy_key_ahead *ahead) {
    if (pcd == nullptr) {
        delete ahead;
        return -1;
    }
    varn::replace_key_ahead(pcd, ahead);
    return 0;
}

}  // extern "C"
