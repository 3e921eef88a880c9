// RSA key generation for proxies: random primes found by a sieved search and Miller-Rabin tests,
// every secret number in OpenSSL's secure heap.
//
// OpenSSL 3.0 makes two-prime keys of 2048 bits and more on its slowest road (the SP 800-56B
// search with auxiliary primes and per-candidate trial division, then 64 or 128 Miller-Rabin
// rounds meant for numbers an adversary chose). A proxy key's candidates are our own random
// numbers, so the average-case error bound of Damgard, Landrock and Pomerance applies, and a few
// rounds give a smaller error than those 64 do against chosen numbers.
#include "rsa_keygen.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "random_pool.h"

// An RSA object is the one form in which OpenSSL 3.0 keeps secure numbers as they are: a
// provider's import copies them into ordinary BIGNUMs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace varn::keygen {
namespace {

// Large enough for the key being made, one made ahead, their search state and the proxy file's
// text; a program that set up a heap of its own keeps it.
constexpr std::size_t kSecureHeapSize = 512 * 1024;
constexpr unsigned long kPublicExponent = RSA_F4;
// The error bound each prime is held to, before the factor of the search (see prime_candidates).
constexpr double kErrorBits = 144;
// Odd candidates per sieved window, and the small primes that the sieve strikes out.
constexpr int kMaxWindow = 8192;
constexpr unsigned kSieveLimit = 1u << 16;

// Memory from OpenSSL's secure heap for the search's own numbers, cleansed when given back.
template <typename T>
class SecureArray {
  public:
    explicit SecureArray(std::size_t n)
        : data_(static_cast<T *>(OPENSSL_secure_zalloc(n * sizeof(T)))), size_(n) {}
    ~SecureArray() { OPENSSL_secure_clear_free(data_, size_ * sizeof(T)); }
    SecureArray(const SecureArray &) = delete;  // cleansed once
    SecureArray &operator=(const SecureArray &) = delete;
    explicit operator bool() const { return data_ != nullptr; }
    T &operator[](std::size_t i) { return data_[i]; }
    T *data() { return data_; }

  private:
    T *data_;
    std::size_t size_;
};

using BnCtxPtr = std::unique_ptr<BN_CTX, OsslDeleter<BN_CTX, BN_CTX_free>>;
using MontPtr = std::unique_ptr<BN_MONT_CTX, OsslDeleter<BN_MONT_CTX, BN_MONT_CTX_free>>;
using SecureBn = std::unique_ptr<BIGNUM, OsslDeleter<BIGNUM, BN_clear_free>>;

// The odd primes below kSieveLimit.
const std::vector<std::uint32_t> &small_primes() {
    static const std::vector<std::uint32_t> primes = [] {
        std::vector<bool> composite(kSieveLimit);
        std::vector<std::uint32_t> found;
        for (unsigned i = 3; i < kSieveLimit; i += 2) {
            if (composite[i]) continue;
            found.push_back(i);
            for (unsigned long j = static_cast<unsigned long>(i) * i; j < kSieveLimit; j += 2 * i)
                composite[j] = true;
        }
        return found;
    }();
    return primes;
}

// One BN_CTX frame, ended on every path.
class CtxFrame {
  public:
    explicit CtxFrame(BN_CTX *ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
    ~CtxFrame() { BN_CTX_end(ctx_); }
    CtxFrame(const CtxFrame &) = delete;  // ends once
    CtxFrame &operator=(const CtxFrame &) = delete;
    BIGNUM *get() { return BN_CTX_get(ctx_); }

  private:
    BN_CTX *ctx_;
};

struct Search {
    BN_CTX *ctx;
    const Progress *progress;
    const std::atomic<bool> *stop;
    int candidates = 0;

    bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
    void report(int stage, int n) const {
        if (progress != nullptr && *progress) (*progress)(stage, n);
    }
};

enum class Verdict { Prime, Composite, Failed };

// Miller-Rabin with random bases in [2, w - 2] on an odd w > 3. The exponentiation is the
// constant-time one: the candidate that passes is a secret prime.
Verdict miller_rabin(const BIGNUM *w, int rounds, Search &s) {
    CtxFrame frame(s.ctx);
    BIGNUM *w1 = frame.get(), *w3 = frame.get(), *m = frame.get(), *base = frame.get();
    BIGNUM *z = frame.get(), *one_m = frame.get(), *w1_m = frame.get();
    MontPtr mont(BN_MONT_CTX_new());
    if (z == nullptr || !mont || !BN_sub(w1, w, BN_value_one()) || !BN_copy(w3, w1) ||
        !BN_sub_word(w3, 2))
        return Verdict::Failed;
    int shift = 1;
    while (!BN_is_bit_set(w1, shift)) ++shift;
    if (!BN_rshift(m, w1, shift) || !BN_MONT_CTX_set(mont.get(), w, s.ctx) ||
        !BN_to_montgomery(one_m, BN_value_one(), mont.get(), s.ctx) ||
        !BN_to_montgomery(w1_m, w1, mont.get(), s.ctx))
        return Verdict::Failed;
    BN_set_flags(m, BN_FLG_CONSTTIME);
    for (int round = 0; round < rounds; ++round) {
        if (!BN_priv_rand_range_ex(base, w3, 0, s.ctx) || !BN_add_word(base, 2) ||
            !BN_mod_exp_mont_consttime(z, base, m, w, s.ctx, mont.get()))
            return Verdict::Failed;
        s.report(1, round);
        if (BN_is_one(z) || BN_cmp(z, w1) == 0) continue;
        // The squarings run in Montgomery form, so that they take no division.
        if (!BN_to_montgomery(z, z, mont.get(), s.ctx)) return Verdict::Failed;
        bool reached_minus_one = false;
        for (int j = 1; j < shift && !reached_minus_one; ++j) {
            if (!BN_mod_mul_montgomery(z, z, z, mont.get(), s.ctx)) return Verdict::Failed;
            if (BN_cmp(z, w1_m) == 0)
                reached_minus_one = true;
            else if (BN_cmp(z, one_m) == 0)
                break;
        }
        if (!reached_minus_one) return Verdict::Composite;
    }
    return Verdict::Prime;
}

// A random prime of exactly bits bits with its two top bits set (so that two of them make a
// modulus of the full size) and gcd(prime - 1, e) = 1.
//
// Each window starts at a uniformly random odd number; its candidates c, c + 2, c + 4, ... that
// no small prime divides, and that are not 1 modulo e, get the Miller-Rabin rounds in turn. Every
// candidate, taken alone, is uniformly distributed, so the chance that a composite passes is at
// most the random-choice bound for each candidate looked at; the rounds are chosen so that this
// bound times the candidates of a window stays below 2^-128.
bool random_prime(BIGNUM *out, int bits, Search &s) {
    const std::vector<std::uint32_t> &primes = small_primes();
    const int window = std::clamp(4 * bits, 1024, kMaxWindow);
    const int rounds = miller_rabin_rounds(bits);
    // Both arrays determine the candidate, so they are as secret as it is.
    SecureArray<std::uint16_t> residue(primes.size());
    SecureArray<unsigned char> struck(window);
    CtxFrame frame(s.ctx);
    BIGNUM *start = frame.get(), *candidate = frame.get();
    if (!residue || !struck || candidate == nullptr) return false;
    for (;;) {
        if (s.stopped()) return false;
        if (!BN_priv_rand_ex(start, bits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD, 0, s.ctx))
            return false;
        // Two primes below 2^16 at a time: BN_mod_word is quick for a divisor of 32 bits.
        for (std::size_t i = 0; i < primes.size(); i += 2) {
            std::uint64_t divisor =
                primes[i] * std::uint64_t{i + 1 < primes.size() ? primes[i + 1] : 1};
            BN_ULONG r = BN_mod_word(start, static_cast<BN_ULONG>(divisor));
            if (r == static_cast<BN_ULONG>(-1)) return false;
            residue[i] = static_cast<std::uint16_t>(r % primes[i]);
            if (i + 1 < primes.size())
                residue[i + 1] = static_cast<std::uint16_t>(r % primes[i + 1]);
        }
        std::memset(struck.data(), 0, window);
        // Offset j holds start + 2j: the first j that p divides is (p - r) / 2 modulo p.
        for (std::size_t i = 0; i < primes.size(); ++i) {
            std::uint32_t p = primes[i];
            std::uint32_t j = (p - residue[i]) % p * ((p + 1) / 2) % p;
            for (; j < static_cast<std::uint32_t>(window); j += p) struck[j] = 1;
        }
        BN_ULONG re = BN_mod_word(start, kPublicExponent);
        if (re == static_cast<BN_ULONG>(-1)) return false;
        for (unsigned long target : {0ul, 1ul}) {
            // start + 2j = target modulo e; e > the window, so at most one j each.
            unsigned long j = (target + kPublicExponent - re) % kPublicExponent *
                              ((kPublicExponent + 1) / 2) % kPublicExponent;
            if (j < static_cast<unsigned long>(window)) struck[j] = 1;
        }
        for (int j = 0; j < window; ++j) {
            if (struck[j]) continue;
            if (s.stopped()) return false;
            if (!BN_copy(candidate, start) || !BN_add_word(candidate, 2 * static_cast<BN_ULONG>(j)))
                return false;
            // Past the top: a new window.
            if (BN_num_bits(candidate) != bits) break;
            s.report(0, s.candidates++);
            Verdict v = miller_rabin(candidate, rounds, s);
            if (v == Verdict::Failed) return false;
            if (v == Verdict::Prime) {
                s.report(2, s.candidates - 1);
                return BN_copy(out, candidate) != nullptr;
            }
        }
    }
}

SecureBn secure_bn() {
    SecureBn bn(BN_secure_new());
    if (bn) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    return bn;
}

// n, d and the CRT numbers of the primes p > q; d is the inverse of e modulo lcm(p - 1, q - 1).
struct KeyNumbers {
    BignumPtr n, e;
    SecureBn p, q, d, dmp1, dmq1, iqmp;
};

bool derive(KeyNumbers &k, BN_CTX *ctx) {
    CtxFrame frame(ctx);
    BIGNUM *p1 = frame.get(), *q1 = frame.get(), *g = frame.get(), *phi = frame.get();
    BIGNUM *lcm = frame.get();
    if (lcm == nullptr) return false;
    BN_set_flags(p1, BN_FLG_CONSTTIME);
    BN_set_flags(q1, BN_FLG_CONSTTIME);
    BN_set_flags(lcm, BN_FLG_CONSTTIME);
    k.n.reset(BN_new());
    k.e.reset(BN_new());
    k.d = secure_bn();
    k.dmp1 = secure_bn();
    k.dmq1 = secure_bn();
    k.iqmp = secure_bn();
    return k.n && k.e && k.d && k.dmp1 && k.dmq1 && k.iqmp &&
           BN_set_word(k.e.get(), kPublicExponent) &&
           BN_mul(k.n.get(), k.p.get(), k.q.get(), ctx) && BN_sub(p1, k.p.get(), BN_value_one()) &&
           BN_sub(q1, k.q.get(), BN_value_one()) && BN_gcd(g, p1, q1, ctx) &&
           BN_mul(phi, p1, q1, ctx) && BN_div(lcm, nullptr, phi, g, ctx) &&
           BN_mod_inverse(k.d.get(), k.e.get(), lcm, ctx) &&
           BN_mod(k.dmp1.get(), k.d.get(), p1, ctx) && BN_mod(k.dmq1.get(), k.d.get(), q1, ctx) &&
           BN_mod_inverse(k.iqmp.get(), k.q.get(), k.p.get(), ctx);
}

// p, looked for in a thread of its own with a context of its own when two_threads is set, while
// this thread looks for q.
bool find_primes(KeyNumbers &k, int p_bits, int q_bits, Search &s, bool two_threads) {
    if (!two_threads) {
        if (!random_prime(k.p.get(), p_bits, s)) return false;
        s.report(3, 0);
        return random_prime(k.q.get(), q_bits, s);
    }
    bool p_found = false;
    std::thread helper([&] {
        BnCtxPtr ctx(BN_CTX_secure_new());
        Search own{ctx.get(), s.progress, s.stop};
        p_found = ctx && random_prime(k.p.get(), p_bits, own);
        ERR_clear_error();
    });
    bool q_found = random_prime(k.q.get(), q_bits, s);
    helper.join();
    if (p_found) s.report(3, 0);
    return p_found && q_found;
}

EvpPkeyPtr make_key(int bits, Search &s, bool two_threads) {
    const int p_bits = (bits + 1) / 2, q_bits = bits - p_bits;
    for (;;) {
        KeyNumbers k;
        k.p = secure_bn();
        k.q = secure_bn();
        if (!k.p || !k.q || !find_primes(k, p_bits, q_bits, s, two_threads)) return nullptr;
        // Primes close together would give the modulus away to Fermat's method.
        for (;;) {
            CtxFrame frame(s.ctx);
            BIGNUM *diff = frame.get();
            if (diff == nullptr || !BN_sub(diff, k.p.get(), k.q.get())) return nullptr;
            if (BN_num_bits(diff) > q_bits - 100) break;
            if (!random_prime(k.q.get(), q_bits, s)) return nullptr;
        }
        s.report(3, 1);
        if (BN_cmp(k.p.get(), k.q.get()) < 0) std::swap(k.p, k.q);
        if (!derive(k, s.ctx)) return nullptr;
        // A private exponent below the square root of n is open to Wiener's attack.
        if (BN_num_bits(k.d.get()) <= bits / 2) continue;

        RsaPtr rsa(RSA_new());
        if (!rsa || !RSA_set0_key(rsa.get(), k.n.get(), k.e.get(), k.d.get())) return nullptr;
        k.n.release(), k.e.release(), k.d.release();
        if (!RSA_set0_factors(rsa.get(), k.p.get(), k.q.get())) return nullptr;
        k.p.release(), k.q.release();
        if (!RSA_set0_crt_params(rsa.get(), k.dmp1.get(), k.dmq1.get(), k.iqmp.get()))
            return nullptr;
        k.dmp1.release(), k.dmq1.release(), k.iqmp.release();
        EvpPkeyPtr key(EVP_PKEY_new());
        if (!key || !EVP_PKEY_assign_RSA(key.get(), rsa.get())) return nullptr;
        rsa.release();
        return key;
    }
}

}  // namespace

bool ensure_secure_heap() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!CRYPTO_secure_malloc_initialized()) CRYPTO_secure_malloc_init(kSecureHeapSize, 16);
    });
    return CRYPTO_secure_malloc_initialized() != 0;
}

// The least t for which the bound of Damgard, Landrock and Pomerance (Math. Comp. 61, 1993) on
// the chance that a random k-bit odd number passing t rounds is composite,
//   k^(3/2) 2^t t^(-1/2) 4^(2 - sqrt(t k))   (k >= 21, 3 <= t <= k/9),
// is at most 2^-kErrorBits. Below the bound's range, Rabin's 4^-t for any odd composite.
int miller_rabin_rounds(int prime_bits) {
    const double k = prime_bits;
    for (int t = 3; t <= prime_bits / 9; ++t) {
        double log2_bound =
            1.5 * std::log2(k) + t - 0.5 * std::log2(double(t)) + 2.0 * (2.0 - std::sqrt(t * k));
        if (log2_bound <= -kErrorBits) return t;
    }
    return static_cast<int>(std::ceil(kErrorBits / 2));
}

EvpPkeyPtr generate_rsa(int bits, const Progress &progress, const std::atomic<bool> *stop,
                        bool two_threads) {
    if (bits < kMinBits || bits > kMaxBits || !ensure_secure_heap()) return nullptr;
    random_pool::ensure_seeded();
    // Whatever the search leaves on this thread's queue is not the caller's.
    ERR_set_mark();
    EvpPkeyPtr key;
    if (BnCtxPtr ctx{BN_CTX_secure_new()}) {
        Search s{ctx.get(), &progress, stop};
        key = make_key(bits, s, two_threads);
    }
    ERR_pop_to_mark();
    return key;
}

bool is_own_rsa(EVP_PKEY *key) {
    return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
           EVP_PKEY_get0_provider(key) == nullptr && EVP_PKEY_get0_RSA(key) != nullptr;
}

EvpPkeyPtr public_part(EVP_PKEY *key) {
    const RSA *rsa = EVP_PKEY_get0_RSA(key);
    RsaPtr pub(rsa ? RSAPublicKey_dup(rsa) : nullptr);
    EvpPkeyPtr out(EVP_PKEY_new());
    if (!pub || !out || !EVP_PKEY_assign_RSA(out.get(), pub.get())) return nullptr;
    pub.release();
    return out;
}

bool sign_request(X509_REQ *req, EVP_PKEY *key) {
    const RSA *rsa = EVP_PKEY_get0_RSA(key);
    if (rsa == nullptr) return false;
    using AlgorPtr = std::unique_ptr<X509_ALGOR, OsslDeleter<X509_ALGOR, X509_ALGOR_free>>;
    using BitStringPtr =
        std::unique_ptr<ASN1_BIT_STRING, OsslDeleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
    AlgorPtr alg(X509_ALGOR_new());
    if (!alg ||
        !X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL,
                         nullptr) ||
        !X509_REQ_set1_signature_algo(req, alg.get()))
        return false;
    unsigned char *raw_tbs = nullptr;
    int tbs_len = i2d_re_X509_REQ_tbs(req, &raw_tbs);
    OsslBytes tbs(raw_tbs);
    if (tbs_len <= 0) return false;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    std::vector<unsigned char> sig(static_cast<std::size_t>(RSA_size(rsa)));
    unsigned int sig_len = 0;
    BitStringPtr bits(ASN1_BIT_STRING_new());
    if (!bits || SHA256(tbs.get(), static_cast<std::size_t>(tbs_len), digest) == nullptr ||
        RSA_sign(NID_sha256, digest, sizeof digest, sig.data(), &sig_len, const_cast<RSA *>(rsa)) !=
            1 ||
        !ASN1_BIT_STRING_set(bits.get(), sig.data(), static_cast<int>(sig_len)))
        return false;
    // A signature is whole bytes: no unused bits.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    X509_REQ_set0_signature(req, bits.release());
    return true;
}

bool write_private_key(BIO *bio, EVP_PKEY *key) {
    const RSA *rsa = EVP_PKEY_get0_RSA(key);
    int der_len = rsa ? i2d_RSAPrivateKey(rsa, nullptr) : 0;
    if (der_len <= 0) return false;
    // 64 characters and a line end per 48 bytes.
    const std::size_t text_size = (static_cast<std::size_t>(der_len) + 47) / 48 * 65 + 1;
    SecureArray<unsigned char> der(static_cast<std::size_t>(der_len));
    SecureArray<unsigned char> text(text_size);
    unsigned char *p = der.data();
    if (!der || !text || i2d_RSAPrivateKey(rsa, &p) != der_len) return false;
    std::size_t used = 0;
    for (int off = 0; off < der_len; off += 48) {
        int n = EVP_EncodeBlock(text.data() + used, der.data() + off, std::min(48, der_len - off));
        used += static_cast<std::size_t>(n);
        text[used++] = '\n';
    }
    static const char kBegin[] = "-----BEGIN RSA PRIVATE KEY-----\n";
    static const char kEnd[] = "-----END RSA PRIVATE KEY-----\n";
    return BIO_write(bio, kBegin, sizeof kBegin - 1) == int(sizeof kBegin - 1) &&
           BIO_write(bio, text.data(), static_cast<int>(used)) == static_cast<int>(used) &&
           BIO_write(bio, kEnd, sizeof kEnd - 1) == int(sizeof kEnd - 1);
}

}  // namespace varn::keygen

#pragma GCC diagnostic pop
