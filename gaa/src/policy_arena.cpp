// Arenas for policy records: a reserved stretch of address space cut into chunks, a pool of
// chunks shared by all threads, and bump allocation within an arena's chunks.
#include "policy_arena.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <mutex>
#include <new>

#include "gaa_internal.h"

#ifdef GAA_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#define GAA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define GAA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define GAA_POISON(p, n) ((void)(p), (void)(n))
#define GAA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kChunkSize = size_t{64} << 10;
// Address space only: chunks are made usable as they are first needed. Beyond it, records are
// made with malloc.
constexpr size_t kRegionSize = size_t{1} << 30;
// Chunks given back beyond this many keep their place but lose their pages.
constexpr size_t kWarmChunks = 128;
#ifdef GAA_ARENA_ASAN
// Poisoned bytes between blocks, so that running off the end of one is reported.
constexpr size_t kRedZone = 16;
constexpr size_t kTextAlign = 8;  // the sanitizer poisons in granules of eight bytes
#else
constexpr size_t kRedZone = 0;
constexpr size_t kTextAlign = 1;
#endif
constexpr size_t kRecordAlign = alignof(void *);

struct Chunk {
    gaa_arena *arena;
    Chunk *next;  // the arena's chunks, or the pool's free list
};

}  // namespace

struct gaa_arena {
    long holds;     // records alive, and the opener's hold while it is open
    Chunk *chunks;  // the first one holds this record
    char *cursor;   // free space of the newest chunk
    char *limit;
};

namespace {

constexpr size_t kChunkStart = (sizeof(Chunk) + 15) & ~size_t{15};
constexpr size_t kArenaStart = kChunkStart + ((sizeof(gaa_arena) + 15) & ~size_t{15});

std::atomic<long> live_arenas{0};

class ChunkPool {
  public:
    ChunkPool() {
        void *p = mmap(nullptr, kRegionSize + kChunkSize, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return;
        uintptr_t base = (reinterpret_cast<uintptr_t>(p) + kChunkSize - 1) & ~(kChunkSize - 1);
        fresh_ = reinterpret_cast<char *>(base);
        end_ = fresh_ + kRegionSize;
        gaa_arena_detail::region_end.store(base + kRegionSize, std::memory_order_release);
        gaa_arena_detail::region_begin.store(base, std::memory_order_release);
        // A child forked while another thread held the lock must not wait for it forever.
        pthread_atfork([] { pool().lock_.lock(); }, [] { pool().lock_.unlock(); },
                       [] { pool().lock_.unlock(); });
    }
    ChunkPool(const ChunkPool &) = delete;  // one per process
    ChunkPool &operator=(const ChunkPool &) = delete;

    static ChunkPool &pool() {
        // Never destroyed: records may outlive main. In static storage, so that making it cannot
        // run out of memory (an exception would leave the library through its C functions).
        alignas(ChunkPool) static unsigned char storage[sizeof(ChunkPool)];
        static ChunkPool *the_pool = ::new (storage) ChunkPool();
        return *the_pool;
    }

    bool usable() const { return end_ != nullptr; }

    Chunk *take() {
        std::lock_guard<std::mutex> hold(lock_);
        if (gaa_arena_chunk_limit != 0 && in_use_ >= gaa_arena_chunk_limit) return nullptr;
        Chunk *c = nullptr;
        if (warm_ != nullptr) {
            c = warm_;
            warm_ = c->next;
            --warm_count_;
        } else if (cold_ != nullptr) {
            c = cold_;
            cold_ = c->next;
        } else if (fresh_ != end_) {
            if (mprotect(fresh_, kChunkSize, PROT_READ | PROT_WRITE) != 0) return nullptr;
            c = reinterpret_cast<Chunk *>(fresh_);
            fresh_ += kChunkSize;
        }
        if (c != nullptr) ++in_use_;
        return c;
    }

    void give_back(Chunk *list) {
        std::lock_guard<std::mutex> hold(lock_);
        while (list != nullptr) {
            Chunk *c = list;
            list = c->next;
            --in_use_;
            if (warm_count_ < kWarmChunks) {
                c->next = warm_;
                warm_ = c;
                ++warm_count_;
            } else {
                madvise(c, kChunkSize, MADV_DONTNEED);  // reads back as zeros
                c->next = cold_;
                cold_ = c;
            }
        }
    }

  private:
    std::mutex lock_;
    char *fresh_ = nullptr;  // the first chunk never used
    char *end_ = nullptr;
    Chunk *warm_ = nullptr;
    size_t warm_count_ = 0;
    Chunk *cold_ = nullptr;
    size_t in_use_ = 0;
};

Chunk *chunk_of(const void *p) {
    return reinterpret_cast<Chunk *>(reinterpret_cast<uintptr_t>(p) & ~(kChunkSize - 1));
}

void start_chunk(gaa_arena *a, Chunk *c, size_t start) {
    GAA_POISON(reinterpret_cast<char *>(c) + start, kChunkSize - start);
    c->arena = a;
    a->cursor = reinterpret_cast<char *>(c) + start;
    a->limit = reinterpret_cast<char *>(c) + kChunkSize;
}

// size bytes at at, which the caller has aligned, and the sanitizer's red zone behind them.
void *take_block(gaa_arena *a, uintptr_t at, size_t size) {
    a->cursor = reinterpret_cast<char *>(at + size + kRedZone);
    void *block = reinterpret_cast<void *>(at);
    GAA_UNPOISON(block, size);
    return block;
}

uintptr_t aligned_cursor(const gaa_arena *a, size_t align) {
    return (reinterpret_cast<uintptr_t>(a->cursor) + align - 1) & ~(align - 1);
}

// The newest chunk is full: size bytes from a new one, or null when none is left.
[[gnu::noinline]] void *cut_from_new_chunk(gaa_arena *a, size_t size, size_t align) {
    if (size + kRedZone > kChunkSize - kChunkStart) return nullptr;
    Chunk *c = ChunkPool::pool().take();
    if (c == nullptr) return nullptr;
    c->next = a->chunks->next;  // behind the first, which holds the arena
    a->chunks->next = c;
    start_chunk(a, c, kChunkStart);
    return take_block(a, aligned_cursor(a, align), size);
}

// size bytes aligned to align from the arena, or null when no chunk is left.
inline void *cut(gaa_arena *a, size_t size, size_t align) {
    if (a == nullptr) return nullptr;
    uintptr_t at = aligned_cursor(a, align);
    if (at + size + kRedZone > reinterpret_cast<uintptr_t>(a->limit)) {
        return cut_from_new_chunk(a, size, align);
    }
    return take_block(a, at, size);
}

void drop_hold(gaa_arena *a) {
    if (--a->holds > 0) return;
    Chunk *chunks = a->chunks;
    for (Chunk *c = chunks; c != nullptr; c = c->next) {
        GAA_POISON(reinterpret_cast<char *>(c) + kChunkStart, kChunkSize - kChunkStart);
    }
    ChunkPool::pool().give_back(chunks);
    live_arenas.fetch_sub(1, std::memory_order_relaxed);
}

// A record and its words are a few dozen bytes each: copied in place rather than through a
// call to memset or memcpy for each.
void zero_record(char *block, size_t size) {
    if (size % 8 != 0) {
        memset(block, 0, size);
        return;
    }
    const uint64_t zero = 0;
    for (size_t i = 0; i < size; i += 8) memcpy(block + i, &zero, 8);
}

void copy_text(char *to, const char *from, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t head, tail;  // overlapping when n < 16
        memcpy(&head, from, 8);
        memcpy(&tail, from + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
    } else {
        memcpy(to, from, n);
    }
}

bool allocation_allowed() {
    return gaa_allocation_gate == nullptr || gaa_allocation_gate(false);
}

}  // namespace

size_t gaa_arena_chunk_limit = 0;

long gaa_arena_live_count() {
    return live_arenas.load(std::memory_order_relaxed);
}

gaa_arena *gaa_arena_open() {
    ChunkPool &pool = ChunkPool::pool();
    if (!pool.usable()) return nullptr;
    Chunk *c = pool.take();
    if (c == nullptr) return nullptr;
    gaa_arena *a = reinterpret_cast<gaa_arena *>(reinterpret_cast<char *>(c) + kChunkStart);
    GAA_UNPOISON(a, sizeof *a);
    live_arenas.fetch_add(1, std::memory_order_relaxed);
    a->holds = 1;
    a->chunks = c;
    c->next = nullptr;
    start_chunk(a, c, kArenaStart);
    return a;
}

void gaa_arena_close(gaa_arena *arena) {
    if (arena != nullptr) drop_hold(arena);
}

void *gaa_arena_record(gaa_arena *arena, size_t size) {
    if (!allocation_allowed()) gaa_out_of_memory(__FILE__, __LINE__);
    void *block = cut(arena, size, kRecordAlign);
    if (block == nullptr) return GAA_CALLOC(1, size);
    zero_record(static_cast<char *>(block), size);
    ++arena->holds;
    return block;
}

void *gaa_arena_record(gaa_arena *arena, size_t size, const char *const texts[3],
                       const size_t lengths[3], char *copies[3]) {
    if (!allocation_allowed()) gaa_out_of_memory(__FILE__, __LINE__);
    // Each text on a boundary of its own (one byte, unless the sanitizer needs whole granules).
    size_t at[3];
    size_t total = size;
    for (int k = 0; k < 3; ++k) {
        total = (total + kRedZone + kTextAlign - 1) & ~(kTextAlign - 1);
        at[k] = total;
        total += lengths[k] + 1;
    }
    char *block = static_cast<char *>(cut(arena, total, kRecordAlign));
    if (block == nullptr) {
        block = static_cast<char *>(GAA_CALLOC(1, size));
        for (int k = 0; k < 3; ++k) {
            copies[k] = static_cast<char *>(GAA_MALLOC(lengths[k] + 1));
            memcpy(copies[k], texts[k], lengths[k]);
            copies[k][lengths[k]] = '\0';
        }
        return block;
    }
    zero_record(block, size);
    for (int k = 0; k < 3; ++k) {
        copies[k] = block + at[k];
        copy_text(copies[k], texts[k], lengths[k]);
        copies[k][lengths[k]] = '\0';
    }
    GAA_POISON(block + size, total - size);
    for (int k = 0; k < 3; ++k) GAA_UNPOISON(copies[k], lengths[k] + 1);
    ++arena->holds;
    return block;
}

namespace gaa_arena_detail {

std::atomic<uintptr_t> region_begin{0};
std::atomic<uintptr_t> region_end{0};

void record_left(void *record, size_t size) {
    GAA_POISON(record, size);
    drop_hold(chunk_of(record)->arena);
}

void text_left(char *text) {
    GAA_POISON(text, strlen(text) + 1);
}

}  // namespace gaa_arena_detail
