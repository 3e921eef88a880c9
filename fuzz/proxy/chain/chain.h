#pragma once
// Certificate chains for the verifier's fuzz targets: a fixed PKI (keys from keys.h, a CA, a list
// that revokes one user, a signing policy, all in a hashed folder), the seeds built from it, a
// mutator that changes one field of one certificate at a time and signs again where that keeps
// the chain worth verifying, and the promises an accepted chain must keep.
//
// The input of fuzz_verify_chain: one byte of settings, then each certificate as a big-endian
// 16-bit length and its DER, the one to verify first.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ossl_ptr.h"

namespace varn::fuzz::chain {

constexpr int kFixtureKeys = 5;

struct Fixture {
    int bits = 0;
    EvpPkeyPtr keys[kFixtureKeys];  // 0: the CA's, 1 and 2: the users', 3 and 4: proxies'
    X509Ptr ca;
    X509CrlPtr crl;  // revokes the serial kRevokedSerial
    std::string folder;
};

constexpr long kRevokedSerial = 0x2B;

// The fixture of keys of that size (1024 or 2048), made once per process; its folder is removed
// when the process ends.
const Fixture &fixture(int bits);

struct Chain {
    unsigned char settings = 0;
    std::vector<std::string> ders;  // the certificate to verify first
};

bool parse(const uint8_t *data, size_t size, Chain &out);
std::string serialize(const Chain &chain);

struct Seed {
    std::string name;
    Chain chain;
    bool accepted;  // what the verifier must answer for it unchanged
};
// Both kinds of proxy, RFC 3820 proxies of proxies, a limited proxy, a revoked user's proxy.
std::vector<Seed> seeds(const Fixture &f);

// Changes the chain in one place; false when it found nothing to change.
bool mutate(Chain &chain, const Fixture &f, std::minstd_rand &rng);
// Certificates from the front of a and the back of b.
Chain cross(const Chain &a, const Chain &b, std::minstd_rand &rng);

// proxy_verify_cert_chain's settings from the input's byte.
int max_proxies_of(const Chain &chain);
bool leaf_in_stack(const Chain &chain);

// Empty when the chain the verifier accepted keeps every promise; else what it broke. leaf is
// the certificate it was given to verify, accepted the state's record of the path it took (the
// CA first). OpenSSL is given that path: among several signers of one name it may take another
// and not look further.
std::string judge_accepted(const Fixture &f, X509 *leaf, STACK_OF(X509) * accepted);

// Runs proxy_verify_cert_chain on the input as fuzz_verify_chain does; *accepted tells its answer.
// Empty, or the promise broken.
std::string verify_and_judge(const Fixture &f, const uint8_t *data, size_t size,
                             bool *accepted = nullptr);

}  // namespace varn::fuzz::chain
