// RSA key generation (two primes, e = 65537): the kit's generator beside the candidates it was
// chosen from, in one run.
//   OpensslDefault   EVP_RSA_gen, OpenSSL 3.0's SP 800-56B road for 2048 bits and more
//   OpensslPrimes    OpenSSL's own prime generation (BN_generate_prime_ex2) outside that road,
//                    the primes put together into a key
//   Nettle           Nettle's rsa_generate_keypair (provable primes, GMP numbers), as GnuTLS
//                    makes keys
//   Kit              varn::keygen::generate_rsa
//   KitTwoThreads    the same, p and q looked for at once (a key made while the user types;
//                    wall time)
// Every iteration draws on OpenSSL's random pool afresh, so the figures carry the spread of
// real use; compare medians over the repetitions.
#include <benchmark/benchmark.h>
#include <nettle/rsa.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "rsa_keygen.h"

namespace {

void BM_OpensslDefault(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    for (auto _ : state) {
        EVP_PKEY *key = EVP_RSA_gen(bits);
        if (key == nullptr) state.SkipWithError("EVP_RSA_gen failed");
        EVP_PKEY_free(key);
    }
}

// A prime with gcd(p - 1, e) = 1, as OpenSSL's multi-prime road picks them.
bool openssl_prime(BIGNUM *p, int bits, const BIGNUM *e, BN_CTX *ctx) {
    BIGNUM *p1 = BN_CTX_get(ctx), *g = BN_CTX_get(ctx);
    for (;;) {
        if (g == nullptr || !BN_generate_prime_ex2(p, bits, 0, nullptr, nullptr, nullptr, ctx) ||
            !BN_sub(p1, p, BN_value_one()) || !BN_gcd(g, p1, e, ctx))
            return false;
        if (BN_is_one(g)) return true;
    }
}

// Two primes of OpenSSL's, with n, d and the CRT numbers, into a key of the default provider.
EVP_PKEY *openssl_primes_key(int bits) {
    BN_CTX *ctx = BN_CTX_secure_new();
    BN_CTX_start(ctx);
    BIGNUM *e = BN_CTX_get(ctx), *p = BN_CTX_get(ctx), *q = BN_CTX_get(ctx), *n = BN_CTX_get(ctx);
    BIGNUM *p1 = BN_CTX_get(ctx), *q1 = BN_CTX_get(ctx), *phi = BN_CTX_get(ctx);
    BIGNUM *d = BN_CTX_get(ctx), *dp = BN_CTX_get(ctx), *dq = BN_CTX_get(ctx);
    BIGNUM *qi = BN_CTX_get(ctx);
    EVP_PKEY *key = nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    if (qi != nullptr && bld != nullptr && BN_set_word(e, RSA_F4) &&
        openssl_prime(p, (bits + 1) / 2, e, ctx) && openssl_prime(q, bits / 2, e, ctx) &&
        BN_mul(n, p, q, ctx) && BN_sub(p1, p, BN_value_one()) && BN_sub(q1, q, BN_value_one()) &&
        BN_mul(phi, p1, q1, ctx) && BN_mod_inverse(d, e, phi, ctx) && BN_mod(dp, d, p1, ctx) &&
        BN_mod(dq, d, q1, ctx) && BN_mod_inverse(qi, q, p, ctx) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi)) {
        OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (params == nullptr || pctx == nullptr || EVP_PKEY_fromdata_init(pctx) <= 0 ||
            EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params) <= 0)
            key = nullptr;
        EVP_PKEY_CTX_free(pctx);
        OSSL_PARAM_free(params);
    }
    OSSL_PARAM_BLD_free(bld);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return key;
}

void BM_OpensslPrimes(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    for (auto _ : state) {
        EVP_PKEY *key = openssl_primes_key(bits);
        if (key == nullptr) state.SkipWithError("key assembly failed");
        EVP_PKEY_free(key);
    }
}

void nettle_random(void *, size_t length, uint8_t *dst) {
    RAND_priv_bytes(dst, static_cast<int>(length));
}

void BM_Nettle(benchmark::State &state) {
    const unsigned bits = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        rsa_public_key pub;
        rsa_private_key priv;
        rsa_public_key_init(&pub);
        rsa_private_key_init(&priv);
        mpz_set_ui(pub.e, 65537);
        if (!rsa_generate_keypair(&pub, &priv, nullptr, nettle_random, nullptr, nullptr, bits, 0))
            state.SkipWithError("rsa_generate_keypair failed");
        rsa_private_key_clear(&priv);
        rsa_public_key_clear(&pub);
    }
}

void BM_Kit(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!varn::keygen::generate_rsa(bits, nullptr)) state.SkipWithError("generate_rsa failed");
    }
}

// The same with the two primes looked for at once, as for a key made while the user types.
void BM_KitTwoThreads(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!varn::keygen::generate_rsa(bits, nullptr, nullptr, true))
            state.SkipWithError("generate_rsa failed");
    }
}

void sizes(benchmark::internal::Benchmark *b) {
    b->Unit(benchmark::kMillisecond)->Arg(2048)->Arg(4096)->MinTime(2.0);
}

}  // namespace

BENCHMARK(BM_OpensslDefault)->Apply(sizes);
BENCHMARK(BM_OpensslPrimes)->Apply(sizes);
BENCHMARK(BM_Nettle)->Apply(sizes);
BENCHMARK(BM_Kit)->Apply(sizes);
BENCHMARK(BM_KitTwoThreads)->Apply(sizes)->UseRealTime();
