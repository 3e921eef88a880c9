// A proxy certificate signed with the user's key on a SoftHSM token (through the card key's RSA
// method and PKCS#11), beside the same proxy signed with the same key held in software.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "pki/pki.h"
#include "scutils.h"
#include "softhsm/softhsm.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

struct Fixture {
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Bench CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=Bench User");
    SoftHsmToken token;
    CK_SESSION_HANDLE session = 0;
    EvpPkeyPtr card_key;
    X509ReqPtr request;
    bool ready = false;

    Fixture() {
        ERR_load_prxyerr_strings(0);
        EVP_PKEY *key = nullptr;
        X509_REQ *req = nullptr;
        if (sc_init(&session, "bench", nullptr, token.pin().c_str(), CKU_USER, 0) != 0 ||
            sc_create_priv_key_obj(session, "bench", user.key.get()) != 0 ||
            sc_get_priv_key_obj_by_label(session, "bench", &key) != 0)
            return;
        card_key.reset(key);
        EVP_PKEY *proxy_key = nullptr;
        if (proxy_genreq(user.cert.get(), &req, &proxy_key, 1024, nullptr, nullptr) != 0) return;
        EVP_PKEY_free(proxy_key);
        request.reset(req);
        ready = true;
    }
    ~Fixture() {
        card_key.reset();
        if (session != 0) sc_final(session);
    }
};

std::unique_ptr<Fixture> g_fixture;

Fixture &fixture() {
    if (!g_fixture) g_fixture = std::make_unique<Fixture>();
    return *g_fixture;
}

// Each proxy needs its own request: signing takes the request's public key over.
void sign_proxies(benchmark::State &state, EVP_PKEY *signer) {
    Fixture &f = fixture();
    if (!f.ready || signer == nullptr) {
        state.SkipWithError("the SoftHSM token could not be prepared");
        return;
    }
    for (auto _ : state) {
        X509_REQ *req = X509_REQ_dup(f.request.get());
        X509 *proxy = nullptr;
        if (proxy_sign(f.user.cert.get(), signer, EVP_sha256(), req, &proxy, 12, 0) != 0)
            state.SkipWithError("proxy_sign failed");
        X509_free(proxy);
        X509_REQ_free(req);
    }
}

void BM_ProxySignSoftwareKey(benchmark::State &state) {
    sign_proxies(state, fixture().user.key.get());
}

void BM_ProxySignSoftHsmKey(benchmark::State &state) {
    sign_proxies(state, fixture().card_key.get());
}

BENCHMARK(BM_ProxySignSoftwareKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProxySignSoftHsmKey)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!SoftHsmToken::available()) {
        std::fprintf(stderr, "SoftHSM2 is not installed\n");
        return 0;
    }
    benchmark::RunSpecifiedBenchmarks();
    // The session closes while the module is still whole, and the token folder goes with it.
    g_fixture.reset();
    benchmark::Shutdown();
    return 0;
}
