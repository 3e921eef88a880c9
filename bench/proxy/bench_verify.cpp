// proxy_verify_cert_chain on CA -> user -> proxy (the kit's named proxy, and an RFC 3820 one)
// from a hashed folder with a CRL and a 100-entry signing policy (or a folder of 1000 CAs, each
// with its entry), beside OpenSSL 3's own
// verification of the RFC 3820 proxy chain (proxyCertInfo, X509_V_FLAG_ALLOW_PROXY_CERTS, CRL
// checks on the whole chain) from the same folder. Both make their store per verification, as
// proxy_verify_cert_chain does. The CA's list holds 0, 1000 or 100000 other serials. Chains of
// many proxies, refused past the limit or verified with the limit raised.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench_credentials.h"
#include "pki/pki.h"
#include "sslutils.h"

using namespace varn::testing;
using varn::bench::other_serials;

namespace {

struct Fixture {
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Bench CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=Bench User");
    Credential proxy = make_proxy(user);
    Credential rfc_proxy = make_proxy(
        user, ProxySpec{.key_index = 5, .proxy_cert_info = "critical,language:id-ppl-inheritAll"});
    CaFolder folder;

    Fixture(int revoked, int cas) {
        folder.add_ca(ca.cert.get());
        folder.add_crl(make_crl(ca, CrlSpec{.revoked_serials_hex = other_serials(revoked)}).get());
        // The user's own (empty) list, which a full CRL check of an RFC 3820 chain asks for.
        folder.add_crl(make_crl(user).get());
        std::string policy;
        for (int i = 0; i < std::max(99, cas - 1); ++i) {
            std::string other = "/C=XX/O=Other Org " + std::to_string(i) + "/CN=CA";
            policy += policy_entry(other, {"/C=XX/O=Other Org " + std::to_string(i) + "/*"});
            if (i < cas - 1)
                folder.add_ca(make_ca(other, CertSpec{.key_index = 2 + i % 4}).cert.get());
        }
        policy += policy_entry(ca.subject(), {"/C=YY/O=Nobody/*", "/C=XX/O=Example Org/*"});
        folder.write_policy(policy);
    }
};

// The fixture of a benchmark's arguments: revoked serials, CAs in the folder.
Fixture &fixture(const benchmark::State &state) {
    static std::map<std::pair<int, int>, std::unique_ptr<Fixture>> made;
    int revoked = static_cast<int>(state.range(0)), cas = static_cast<int>(state.range(1));
    std::unique_ptr<Fixture> &f = made[{revoked, cas}];
    if (!f) {
        f = std::make_unique<Fixture>(revoked, cas);
        // Files changed a moment ago are always read again; these are left to settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return *f;
}

// The kit's verification of the chain that ends in proxy (CA revocation and policy checks; an
// RFC 3820 proxy also goes through OpenSSL's proxy checks).
void verify_with_kit(benchmark::State &state, const Credential &(*proxy_of)(const Fixture &)) {
    ERR_load_prxyerr_strings(0);
    Fixture &f = fixture(state);
    proxy_verify_settings settings;
    proxy_verify_ctx_init(&settings);
    settings.cert_dir = const_cast<char *>(f.folder.path().c_str());
    X509StackPtr chain = stack_of({f.user.cert.get()});
    X509 *proxy = proxy_of(f).cert.get();
    for (auto _ : state) {
        proxy_verify_state st;
        proxy_verify_init(&st, &settings);
        if (proxy_verify_cert_chain(proxy, chain.get(), &st) != 1)
            state.SkipWithError("chain did not verify");
        proxy_verify_release(&st);
    }
}

void BM_ProxyVerifyCertChain(benchmark::State &state) {
    verify_with_kit(state, [](const Fixture &f) -> const Credential & { return f.proxy; });
}

void BM_ProxyVerifyCertChainRfc3820(benchmark::State &state) {
    verify_with_kit(state, [](const Fixture &f) -> const Credential & { return f.rfc_proxy; });
}

void BM_OpensslRfc3820(benchmark::State &state) {
    Fixture &f = fixture(state);
    X509StackPtr untrusted = stack_of({f.user.cert.get()});
    for (auto _ : state) {
        X509_STORE *store = X509_STORE_new();
        X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
        X509_LOOKUP_add_dir(lookup, f.folder.path().c_str(), X509_FILETYPE_PEM);
        X509_STORE_set_flags(store, X509_V_FLAG_ALLOW_PROXY_CERTS | X509_V_FLAG_CRL_CHECK |
                                        X509_V_FLAG_CRL_CHECK_ALL);
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, f.rfc_proxy.cert.get(), untrusted.get());
        if (X509_verify_cert(ctx) != 1) {
            state.SkipWithError(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
        }
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
    }
}

// A chain of n of the kit's proxies below the fixture's user, the leaf first.
struct ProxyChain {
    std::vector<Credential> proxies;  // [0] signed by the user
    X509StackPtr above;
};

const ProxyChain &proxy_chain(const Fixture &f, int n) {
    static std::map<int, std::unique_ptr<ProxyChain>> made;
    std::unique_ptr<ProxyChain> &c = made[n];
    if (!c) {
        c = std::make_unique<ProxyChain>();
        for (int i = 0; i < n; ++i)
            c->proxies.push_back(
                make_proxy(i == 0 ? f.user : c->proxies.back(), ProxySpec{.key_index = 1 + i % 2}));
        c->above.reset(sk_X509_new_null());
        for (int i = n - 2; i >= 0; --i)
            X509_add_cert(c->above.get(), c->proxies[i].cert.get(), X509_ADD_FLAG_UP_REF);
        X509_add_cert(c->above.get(), f.user.cert.get(), X509_ADD_FLAG_UP_REF);
    }
    return *c;
}

// Chains of 1, 10 and 50 proxies, with the settings' limit (10: a longer chain is refused before
// it is built) and with the limit raised above them (each verified in full, as every chain was
// before the limit). One proxy under the default limit is the usual chain.
void BM_ProxyChainDepth(benchmark::State &state) {
    ERR_load_prxyerr_strings(0);
    static Fixture f(0, 1);
    static bool settled = (std::this_thread::sleep_for(std::chrono::milliseconds(50)), true);
    (void)settled;
    int n = static_cast<int>(state.range(0));
    const ProxyChain &chain = proxy_chain(f, n);
    proxy_verify_settings settings;
    proxy_verify_ctx_init(&settings);
    settings.cert_dir = const_cast<char *>(f.folder.path().c_str());
    if (state.range(1) != 0) settings.max_proxies = static_cast<int>(state.range(1));
    int expected = n <= settings.max_proxies ? 1 : 0;
    for (auto _ : state) {
        proxy_verify_state st;
        proxy_verify_init(&st, &settings);
        if (proxy_verify_cert_chain(chain.proxies.back().cert.get(), chain.above.get(), &st) !=
            expected)
            state.SkipWithError("unexpected verdict");
        proxy_verify_release(&st);
        ERR_clear_error();
    }
}

}  // namespace

void revoked_counts(benchmark::internal::Benchmark *b) {
    b->ArgNames({"revoked", "cas"})->Args({0, 1})->Args({1000, 1})->Args({100000, 1});
    b->Args({0, 1000})->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_OpensslRfc3820)->Apply(revoked_counts);
BENCHMARK(BM_ProxyVerifyCertChain)->Apply(revoked_counts);
BENCHMARK(BM_ProxyVerifyCertChainRfc3820)->Apply(revoked_counts);
// limit 0: the default (10).
BENCHMARK(BM_ProxyChainDepth)
    ->ArgNames({"proxies", "limit"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({50, 0})
    ->Args({50, 60})
    ->Unit(benchmark::kMicrosecond);
