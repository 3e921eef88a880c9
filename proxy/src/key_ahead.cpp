// Proxy keys made ahead: the generation runs in a thread of its own while the user types, and the
// key waits in the secure heap for the signing step. A key that is not used is cleansed with it.
#include "key_ahead.h"

#include <atomic>
#include <new>
#include <thread>

#include "cred_desc.h"
#include "errors.h"
#include "rsa_keygen.h"

struct proxy_key_ahead_struct {
    int bits = 0;
    std::atomic<bool> stop{false};
    varn::EvpPkeyPtr key;
    std::thread worker;

    ~proxy_key_ahead_struct() {
        stop = true;
        if (worker.joinable()) worker.join();
    }
};

namespace varn::keygen {

EvpPkeyPtr take_key_ahead(proxy_key_ahead *ahead, int bits) {
    if (ahead == nullptr || ahead->bits != bits) return nullptr;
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
    auto ahead = std::make_unique<proxy_key_ahead>();
    ahead->bits = bits;
    proxy_key_ahead *a = ahead.get();
    a->worker = std::thread([a] { a->key = keygen::generate_rsa(a->bits, nullptr, &a->stop); });
    return ahead.release();
}

VARN_API proxy_key_ahead *proxy_key_ahead_start(int bits) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_PROXY_GENREQ,
                               static_cast<proxy_key_ahead *>(nullptr),
                               [&] { return start_key_ahead(bits); });
}

VARN_API void proxy_key_ahead_free(proxy_key_ahead *ahead) {
    delete ahead;
}

VARN_API int proxy_cred_desc_set_key_ahead(proxy_cred_desc *pcd, proxy_key_ahead *ahead) {
    if (pcd == nullptr) {
        delete ahead;
        return -1;
    }
    varn::replace_key_ahead(pcd, ahead);
    return 0;
}

}  // extern "C"
