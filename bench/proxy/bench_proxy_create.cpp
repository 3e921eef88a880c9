// proxy_create_local at 2048 and 4096 bits, beside the same work done with OpenSSL alone: its
// default RSA key generation, a certificate signed by the user's key, and the PEM blocks written
// to a file.
//
// RSA key generation dominates both and its time varies widely with the primes it happens to
// find. So both benchmarks draw their random bytes from a seeded generator, reseeded with the
// iteration number: each run makes the same keys as the last, and the two sides meet the same
// random numbers (the kit's generator and OpenSSL's make different keys of them).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdint>

#include "pki/pki.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

// splitmix64: a small, fast generator that is fully determined by its seed.
std::uint64_t g_rand_state = 0;
std::uint64_t next_random() {
    std::uint64_t z = (g_rand_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}
int seeded_bytes(unsigned char *buf, int num) {
    for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(next_random());
    return 1;
}
int seeded_status() {
    return 1;
}
const RAND_METHOD kSeededRand = {nullptr, seeded_bytes, nullptr,
                                 nullptr, seeded_bytes, seeded_status};

// Installs the seeded generator for the benchmark's lifetime.
struct SeededRandom {
    SeededRandom() { RAND_set_rand_method(&kSeededRand); }
    ~SeededRandom() { RAND_set_rand_method(nullptr); }
    void reseed(std::uint64_t seed) { g_rand_state = seed * 0x2545F4914F6CDD1DULL; }
};

struct Fixture {
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Bench CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=Bench User");
    TempDir dir;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_ProxyCreateLocal(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    ERR_load_prxyerr_strings(0);
    Fixture &f = fixture();
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    X509_up_ref(f.user.cert.get());
    EVP_PKEY_up_ref(f.user.key.get());
    pcd->user_cert = f.user.cert.get();
    pcd->user_key = f.user.key.get();
    std::string path = f.dir.file("proxy-kit");
    SeededRandom random;
    std::uint64_t i = 0;
    for (auto _ : state) {
        random.reseed(i++);
        if (proxy_create_local(pcd, path.c_str(), 12, bits, 0, nullptr) != 0)
            state.SkipWithError("proxy_create_local failed");
    }
    proxy_cred_desc_free(pcd);
}

void BM_OpensslAlone(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    Fixture &f = fixture();
    std::string path = f.dir.file("proxy-openssl");
    SeededRandom random;
    std::uint64_t i = 0;
    for (auto _ : state) {
        random.reseed(i++);
        EVP_PKEY *key = EVP_RSA_gen(bits);
        X509 *cert = X509_new();
        X509_set_version(cert, 2);
        X509_set_serialNumber(cert, X509_get_serialNumber(f.user.cert.get()));
        X509_NAME *name = X509_NAME_dup(X509_get_subject_name(f.user.cert.get()));
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("proxy"), -1, -1, 0);
        X509_set_subject_name(cert, name);
        X509_set_issuer_name(cert, X509_get_subject_name(f.user.cert.get()));
        X509_gmtime_adj(X509_getm_notBefore(cert), -300);
        X509_gmtime_adj(X509_getm_notAfter(cert), 12 * 3600);
        X509_set_pubkey(cert, key);
        X509_sign(cert, f.user.key.get(), EVP_sha256());
        BIO *out = BIO_new_file(path.c_str(), "w");
        PEM_write_bio_X509(out, cert);
        PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        PEM_write_bio_X509(out, f.user.cert.get());
        BIO_free(out);
        X509_NAME_free(name);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
}

}  // namespace

// A fixed number of iterations per size, so that each run meets the same random numbers.
void sizes(benchmark::internal::Benchmark *b) {
    b->Unit(benchmark::kMillisecond)->Iterations(16)->Arg(2048);
}
void large(benchmark::internal::Benchmark *b) {
    b->Unit(benchmark::kMillisecond)->Iterations(6)->Arg(4096);
}
BENCHMARK(BM_OpensslAlone)->Apply(sizes);
BENCHMARK(BM_ProxyCreateLocal)->Apply(sizes);
BENCHMARK(BM_OpensslAlone)->Apply(large);
BENCHMARK(BM_ProxyCreateLocal)->Apply(large);
