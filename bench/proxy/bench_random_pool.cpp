// What telling the random pool of a file's status record costs a busy process: every chain
// check adds the policy file's stat record. Threads that draw random bytes (as handshakes do)
// with and without one such addition per draw; the same draws alone are the baseline.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <sys/stat.h>

namespace {

void draw(bool add_stat) {
    unsigned char bytes[64];
    if (add_stat) {
        struct stat st;
        stat("/tmp", &st);
        RAND_add(&st, sizeof st, 2.0);
    }
    // About what one handshake draws: a random, a key share, a session ticket.
    for (int i = 0; i < 3; ++i) RAND_bytes(bytes, sizeof bytes);
    benchmark::DoNotOptimize(bytes);
}

void BM_DrawsAlone(benchmark::State &state) {
    for (auto _ : state) draw(false);
}
void BM_DrawsWithStatAdded(benchmark::State &state) {
    for (auto _ : state) draw(true);
}
// The stat record's system call alone, to tell it from the pool's own work.
void BM_StatAlone(benchmark::State &state) {
    for (auto _ : state) {
        struct stat st;
        benchmark::DoNotOptimize(stat("/tmp", &st));
    }
}
BENCHMARK(BM_DrawsAlone)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_DrawsWithStatAdded)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_StatAlone)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
