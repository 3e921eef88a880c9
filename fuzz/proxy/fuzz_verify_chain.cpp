// Fuzzes proxy_verify_cert_chain with chains of a fixed PKI (chain/chain.h): the mutator changes
// one field of one certificate (names, serials, times, extensions, keys, the order of the chain)
// and signs it again, mostly with its signer's key, so that most inputs reach the verifier's own
// checks. Whatever the verifier accepts must keep the promises of chain::judge_accepted.
//
// VARN_FUZZ_WRITE_SEEDS=<folder> writes the seeds there and ends.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "chain/chain.h"
#include "sslutils.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace chain = varn::fuzz::chain;

namespace {

const chain::Fixture &the_fixture() {
    return chain::fixture(1024);
}

size_t put(const std::string &s, uint8_t *data, size_t max_size) {
    if (s.size() > max_size) return 0;
    std::memcpy(data, s.data(), s.size());
    return s.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ERR_load_prxyerr_strings(0);
    const chain::Fixture &f = the_fixture();
    if (const char *dir = getenv("VARN_FUZZ_WRITE_SEEDS")) {
        for (const chain::Seed &s : chain::seeds(f)) {
            std::ofstream out(std::string(dir) + "/" + s.name, std::ios::binary);
            out << chain::serialize(s.chain);
        }
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string problem = chain::verify_and_judge(the_fixture(), data, size);
    if (!problem.empty()) {
        fprintf(stderr, "fuzz_verify_chain: %s\n", problem.c_str());
        abort();
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    std::minstd_rand rng(seed);
    chain::Chain c;
    bool framed = chain::parse(data, size, c);
    unsigned how = rng() % 8;
    if (framed && how < 6 && chain::mutate(c, the_fixture(), rng)) {
        if (size_t n = put(chain::serialize(c), data, max_size)) return n;
    }
    if (framed && how < 7) {  // bytes of one certificate, the framing kept
        std::string &d = c.ders[rng() % c.ders.size()];
        std::size_t old = d.size();
        d.resize(old + 64);
        d.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t *>(&d[0]), old, d.size()));
        if (size_t n = put(chain::serialize(c), data, max_size)) return n;
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t *data1, size_t size1,
                                            const uint8_t *data2, size_t size2, uint8_t *out,
                                            size_t max_size, unsigned int seed) {
    std::minstd_rand rng(seed);
    chain::Chain a, b;
    if (!chain::parse(data1, size1, a) || !chain::parse(data2, size2, b)) return 0;
    return put(chain::serialize(chain::cross(a, b, rng)), out, max_size);
}
