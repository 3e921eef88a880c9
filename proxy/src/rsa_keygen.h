#pragma once
// The proxy's RSA keys: two primes, e = 65537, made and kept in OpenSSL's secure heap.
#include <atomic>

#include "ossl_ptr.h"
#include "sslutils.h"

namespace varn::keygen {

constexpr int kMinBits = 512;
constexpr int kMaxBits = 16384;

// Sets up OpenSSL's secure heap unless the program already has one. false when it cannot be had.
bool ensure_secure_heap();

// The Miller-Rabin rounds with random bases that a candidate of prime_bits bits must pass.
int miller_rabin_rounds(int prime_bits);

// A new RSA key of bits bits (kMinBits to kMaxBits). Its private numbers are secure BIGNUMs in an
// RSA object that OpenSSL uses as it stands, so that no copy of them is made outside the secure
// heap. progress is called as OpenSSL's key generation calls it (0 per candidate, 1 per test
// round, 2 per prime found, then 3 with 0 for p and 1 for q), with NULL user data. When stop is
// given and becomes true the generation ends early. Nothing (with no error queued) on failure or
// when stopped.
EvpPkeyPtr generate_rsa(int bits, proxy_keygen_cb progress,
                        const std::atomic<bool> *stop = nullptr);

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
