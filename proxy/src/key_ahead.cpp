// Proxy keys made ahead: the generation runs in a thread of its own while the user types, and the
// key waits in the secure heap for the signing step. A key that is not used is cleansed with it.
#include "key_ahead.h"

#include <openssl/err.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cred_desc.h"
#include "errors.h"
#include "proxy_sign.h"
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
    // The thread has nothing left to do; a request asked for later starts one again.
    bool done = false;
    varn::EvpPkeyPtr key;
    // The subject a request is wanted for (a copy, and its encoding), and the last request made
    // with the encoding of the subject it names.
    varn::X509NamePtr wanted;
    std::string wanted_der;
    varn::X509ReqPtr request;
    std::string request_for;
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

// The encoding a subject is compared by; empty when it cannot be had.
std::string name_der(const X509_NAME *name) {
    ERR_set_mark();
    unsigned char *der = nullptr;
    int len = i2d_X509_NAME(name, &der);
    OsslBytes owned(der);
    ERR_pop_to_mark();
    return len > 0 ? std::string(reinterpret_cast<const char *>(der), static_cast<std::size_t>(len))
                   : std::string();
}

// Makes the key (both primes are looked for at once: the user's typing leaves the machine to the
// generation), then signs its request for each subject asked for meanwhile. Until done is set,
// the key is this thread's alone.
void work(proxy_key_ahead *a, bool generate) {
    EvpPkeyPtr key;
    if (generate)
        key = generate_rsa(
            a->bits, [a](int stage, int n) { note_progress(a, stage, n); }, &a->stop, true);
    std::unique_lock<std::mutex> lock(a->mutex);
    if (generate) a->key = std::move(key);
    while (a->key && a->wanted && !a->stop) {
        X509NamePtr name = std::move(a->wanted);
        std::string der = std::move(a->wanted_der);
        lock.unlock();
        int reason = 0;
        X509ReqPtr request = make_proxy_request(a->key.get(), name.get(), &reason);
        lock.lock();
        a->request = std::move(request);
        a->request_for = a->request ? std::move(der) : std::string();
    }
    a->wanted.reset();
    // What failed here is made again, and reported, on the caller's thread.
    ERR_clear_error();
    a->done = true;
    a->changed.notify_one();
}

// The thread takes no signals: a program's handlers (a stopped prompt that asks again, an
// interrupt that cleans up) run on its own threads, where they expect to.
void start_worker(proxy_key_ahead *a, bool generate) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        a->worker = std::thread(work, a, generate);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

MadeAhead take_key_ahead(proxy_key_ahead *ahead, int bits, proxy_keygen_cb progress, X509 *signer) {
    if (ahead == nullptr || ahead->bits != bits) return {};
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
    MadeAhead made;
    made.key = std::move(ahead->key);
    // A request named after another subject (the descriptor's certificate changed, or the caller
    // signs for another one) is not this signer's.
    if (made.key && signer != nullptr && ahead->request &&
        ahead->request_for == name_der(X509_get_subject_name(signer)))
        made.request = std::move(ahead->request);
    return made;
}

void sign_request_ahead(proxy_key_ahead *ahead, X509 *signer) {
    if (ahead == nullptr || signer == nullptr) return;
    try {
        ERR_set_mark();
        X509NamePtr name(X509_NAME_dup(X509_get_subject_name(signer)));
        ERR_pop_to_mark();
        std::string der = name_der(X509_get_subject_name(signer));
        if (!name || der.empty()) return;
        std::unique_lock<std::mutex> lock(ahead->mutex);
        // A thread at work may still sign another subject: then this one is signed after it.
        if (ahead->done && ahead->request && ahead->request_for == der) return;
        ahead->wanted = std::move(name);
        ahead->wanted_der = std::move(der);
        // A thread still at work takes the subject up when it is done with the key.
        if (!ahead->done) return;
        if (!ahead->key) {
            ahead->wanted.reset();
            return;
        }
        ahead->done = false;
        lock.unlock();
        if (ahead->worker.joinable()) ahead->worker.join();
        try {
            start_worker(ahead, false);
        } catch (...) {
            // No thread: proxy_genreq signs the request itself.
            lock.lock();
            ahead->wanted.reset();
            ahead->done = true;
        }
    } catch (...) {
        // Made later, as without a thread.
    }
}

bool has_request_for(proxy_key_ahead *ahead, X509 *signer) {
    if (ahead == nullptr || signer == nullptr) return false;
    std::string der = name_der(X509_get_subject_name(signer));
    std::lock_guard<std::mutex> lock(ahead->mutex);
    return ahead->request && !der.empty() && ahead->request_for == der;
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
    keygen::start_worker(ahead.get(), true);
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
