// proxy_verify_cert_chain on CA -> user -> proxy from a hashed folder with a CRL and a 100-entry
// signing policy, beside OpenSSL 3's own verification of the equivalent RFC 3820 proxy chain
// (proxyCertInfo, X509_V_FLAG_ALLOW_PROXY_CERTS, CRL checks on the whole chain) from the same
// folder. Both make their store per verification, as proxy_verify_cert_chain does. The CA's
// list holds 0, 1000 or 100000 other serials.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/conf.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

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
    Credential rfc_proxy;
    CaFolder folder;

    explicit Fixture(int revoked) {
        folder.add_ca(ca.cert.get());
        folder.add_crl(make_crl(ca, CrlSpec{.revoked_serials_hex = other_serials(revoked)}).get());
        // The user's own (empty) list, which a full CRL check of an RFC 3820 chain asks for.
        folder.add_crl(make_crl(user).get());
        std::string policy;
        for (int i = 0; i < 99; ++i)
            policy += policy_entry("/C=XX/O=Other Org " + std::to_string(i) + "/CN=CA",
                                   {"/C=XX/O=Other Org " + std::to_string(i) + "/*"});
        policy += policy_entry(ca.subject(), {"/C=YY/O=Nobody/*", "/C=XX/O=Example Org/*"});
        folder.write_policy(policy);
        rfc_proxy = rfc3820_proxy();
    }

    Credential rfc3820_proxy() {
        EvpPkeyPtr key = rsa_key(2048, 5);
        X509Ptr cert(X509_new());
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
        X509NamePtr n(X509_NAME_dup(X509_get_subject_name(user.cert.get())));
        X509_NAME_add_entry_by_txt(n.get(), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("4242"), -1, -1, 0);
        X509_set_subject_name(cert.get(), n.get());
        X509_set_issuer_name(cert.get(), X509_get_subject_name(user.cert.get()));
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 12 * 3600);
        X509_set_pubkey(cert.get(), key.get());
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, user.cert.get(), cert.get(), nullptr, nullptr, 0);
        CONF *conf = NCONF_new(nullptr);  // the proxyCertInfo parser wants a configuration
        X509V3_set_nconf(&ctx, conf);
        X509_EXTENSION *ext =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_proxyCertInfo, "critical,language:id-ppl-inheritAll");
        if (ext == nullptr || !X509_add_ext(cert.get(), ext, -1)) std::abort();
        X509_EXTENSION_free(ext);
        NCONF_free(conf);
        X509_sign(cert.get(), user.key.get(), EVP_sha256());
        return Credential{std::move(cert), std::move(key)};
    }
};

Fixture &fixture(int revoked) {
    static std::map<int, std::unique_ptr<Fixture>> made;
    std::unique_ptr<Fixture> &f = made[revoked];
    if (!f) f = std::make_unique<Fixture>(revoked);
    return *f;
}

void BM_ProxyVerifyCertChain(benchmark::State &state) {
    ERR_load_prxyerr_strings(0);
    Fixture &f = fixture(static_cast<int>(state.range(0)));
    proxy_verify_settings settings;
    proxy_verify_ctx_init(&settings);
    settings.cert_dir = const_cast<char *>(f.folder.path().c_str());
    X509StackPtr chain = stack_of({f.user.cert.get()});
    for (auto _ : state) {
        proxy_verify_state st;
        proxy_verify_init(&st, &settings);
        if (proxy_verify_cert_chain(f.proxy.cert.get(), chain.get(), &st) != 1)
            state.SkipWithError("chain did not verify");
        proxy_verify_release(&st);
    }
}

void BM_OpensslRfc3820(benchmark::State &state) {
    Fixture &f = fixture(static_cast<int>(state.range(0)));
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

}  // namespace

void revoked_counts(benchmark::internal::Benchmark *b) {
    b->ArgName("revoked")->Arg(0)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_OpensslRfc3820)->Apply(revoked_counts);
BENCHMARK(BM_ProxyVerifyCertChain)->Apply(revoked_counts);
