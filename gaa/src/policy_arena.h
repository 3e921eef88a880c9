// Memory of the records a policy file is read into.
//
// A policy is read afresh for every check, and giving each of its thousands of records and
// strings a malloc block of its own was most of what a check cost. Instead they are cut from
// chunks of one stretch of address space that the library reserves at first use. Whether a
// record or a string lies in that stretch tells the release functions how to give it back, so
// a record the caller made with malloc may still be linked into a policy and the other way
// round. Each chunk's header names its arena; the arena counts the records still alive (and
// the parser's own hold) and returns its chunks when the count reaches zero. Strings are not
// counted: they go with their arena, and a string of a policy record that is replaced (through
// gaa_strcopy) is simply left in place.
//
// Like the records, an arena is used by one thread at a time; only the chunk pool is shared.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define GAA_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GAA_ARENA_ASAN 1
#endif
#endif

struct gaa_arena;

// A new arena holding the opener's hold, or null when no address space could be reserved
// (then the records are made with malloc as before).
gaa_arena *gaa_arena_open();
// Drops the opener's hold; the arena goes when no record of it is left either.
void gaa_arena_close(gaa_arena *arena);

// A zeroed block of size bytes for one record, counted on the arena; with a null arena (or when
// the reserved space is used up) a calloc block. Never null: out of memory is fatal.
void *gaa_arena_record(gaa_arena *arena, size_t size);
// The same, with copies of three texts (lengths[k] bytes each, and a terminator) stored at
// copies[k]: from the arena in the record's own block, else each from malloc.
void *gaa_arena_record(gaa_arena *arena, size_t size, const char *const texts[3],
                       const size_t lengths[3], char *copies[3]);

namespace gaa_arena_detail {
// The reserved stretch; both zero until it is reserved. Written once, and read on every release
// without a lock: a record of an arena cannot reach a thread before the stretch that holds it
// was published to it.
extern std::atomic<uintptr_t> region_begin;
extern std::atomic<uintptr_t> region_end;

inline bool in_region(const void *p) {
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return at >= region_begin.load(std::memory_order_relaxed) &&
           at < region_end.load(std::memory_order_relaxed);
}

// A record of an arena is given back: one hold less.
void record_left(void *record, size_t size);
// The sanitizer marks a string of an arena as gone.
void text_left(char *text);
}  // namespace gaa_arena_detail

// Give back a record or a string of any origin: free for a malloc block, the arena's count (for
// a record) for one cut from an arena. size is the record's size, for the address sanitizer's
// bookkeeping only. Both are on the path of every release, so they are inline.
inline void gaa_free_record(void *record, size_t size) {
    if (record == nullptr) return;
    if (gaa_arena_detail::in_region(record)) {
        gaa_arena_detail::record_left(record, size);
    } else {
        free(record);
    }
}

inline void gaa_free_text(char *text) {
    if (text == nullptr) return;
    if (!gaa_arena_detail::in_region(text)) {
        free(text);
        return;
    }
#ifdef GAA_ARENA_ASAN
    gaa_arena_detail::text_left(text);
#endif
}

// For the tests: arenas alive now, and a bound on the chunks in use at once (0: as many as the
// reserved space holds) beyond which records come from malloc.
long gaa_arena_live_count();
extern size_t gaa_arena_chunk_limit;

template <typename T>
void gaa_free_record(T *record) {
    gaa_free_record(static_cast<void *>(record), sizeof(T));
}
