#pragma once
// The proxy's RSA keys: two primes, e = 65537, made and kept in OpenSSL's secure heap.
#include <atomic>
#include <functional>

#include "ossl_ptr.h"
#include "sslutils.h"

namespace varn::keygen {

constexpr int kMinBits = 512;
constexpr int kMaxBits = 16384;

// Sets up OpenSSL's secure heap unless the program already has one. false when it cannot be had.
bool ensure_secure_heap();

// The Miller-Rabin rounds with random bases that a candidate of prime_bits bits must pass.
int miller_rabin_rounds(int prime_bits);

// Progress as OpenSSL's key generation reports it: (0, n) per candidate, (1, n) per test round,
// (2, n) per prime found, then (3, 0) for p and (3, 1) for q.
using Progress = std::function<void(int stage, int n)>;

// A new RSA key of bits bits (kMinBits to kMaxBits). Its private numbers are secure BIGNUMs in an
// RSA object that OpenSSL uses as it stands, so that no copy of them is made outside the secure
// heap. When stop is given and becomes true the generation ends early. With two_threads the two
// primes are looked for at once (progress is then called from both threads). Nothing (with no
// error queued) on failure or when stopped.
EvpPkeyPtr generate_rsa(int bits, const Progress &progress, const std::atomic<bool> *stop = nullptr,
                        bool two_threads = false);

// true for a key made by generate_rsa (an RSA object of its own, not a provider's key).
bool is_own_rsa(EVP_PKEY *key);

// A key holding only key's public numbers (key is one of generate_rsa's).
EvpPkeyPtr public_part(EVP_PKEY *key);

// Signs req with SHA-256 and key, one of generate_rsa's, through its RSA object.
bool sign_request(X509_REQ *req, EVP_PKEY *key);

// Writes key's PKCS#1 PEM block as PEM_write_bio_PrivateKey_traditional does, encoding it in
// secure memory.
bool write_private_key(BIO *bio, EVP_PKEY *key);

}  // namespace varn::keygen
