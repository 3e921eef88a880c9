/*
 * Routes OpenSSL's allocations, operator new and the wrapped malloc family through one gate,
 * refuse(), which numbers them and fails the chosen one. A constructor maps the shared counters
 * and installs the OpenSSL hooks early in start-up; arm() then clears the counters and turns
 * counting on for the calling thread, and disarm() turns it off but leaves the results to be read.
 * The counters are shared across fork, while the counting flag and the pause depth belong to each
 * thread. Blocks come from the real allocator, so plain free() releases them whichever way they
 * came.
 */
#include "failing_alloc/failing_alloc.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// The linker sends the statically linked code's calls of these here (--wrap); the originals are
// the __real_ names. This file calls only those, so that nothing here counts itself.
extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
char *__real_strdup(const char *text);
char *__real_strndup(const char *text, size_t size);
}

namespace varn::testing::failing_alloc {
namespace {

// Lives in a page shared with forked children. Zero means None for both enums kept here as ints,
// so a cleared struct reads as nothing injected.
struct Shared {
    int armed;
    unsigned long fail_at;
    unsigned long count;
    int injected_door;
    int injected_policy;
    int next_policy;
};

// Null until install() has run, or for good if the mapping failed; refuse() then lets every
// allocation through uncounted.
Shared *g_shared = nullptr;
bool g_openssl_hooked = false;
thread_local bool t_counting = false;
// A depth, not a flag, so that pauses can nest; counting resumes at zero.
thread_local int t_pause = 0;

// Where a failure is injected: a place for a debugger's breakpoint.
__attribute__((noinline)) void injection_point(Door door) {
    // The empty asm takes door as input and clobbers memory, which keeps the compiler from
    // dropping the call as having no effect.
    asm volatile("" : : "r"(door) : "memory");
}

// Counts one allocation of this thread; true when it is the one to fail.
bool refuse(Door door) {
    Shared *s = g_shared;
    if (s == nullptr || !t_counting || t_pause > 0 || !s->armed) return false;
    // A mark is for the allocation that follows it, and only the malloc family carries one.
    int policy = door == Door::Malloc ? s->next_policy : 0;
    // Cleared by any counted allocation, whatever its door, so that a mark cannot stick to a later
    // one.
    s->next_policy = 0;
    // The count starts at 1 and goes on after the failure, so just one allocation is refused: with
    // arm(3), numbers 1 and 2 pass, 3 fails and 4 passes. With fail_at 0 nothing matches and the
    // run only counts.
    if (++s->count != s->fail_at) return false;
    s->injected_door = static_cast<int>(door);
    s->injected_policy = policy;
    injection_point(door);
    return true;
}

void *openssl_malloc(size_t size, const char *, int) {
    return refuse(Door::OpenSsl) ? nullptr : __real_malloc(size);
}

void *openssl_realloc(void *block, size_t size, const char *, int) {
    // Size 0 is a release, so it is neither counted nor refused.
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return refuse(Door::OpenSsl) ? nullptr : __real_realloc(block, size);
}

void openssl_free(void *block, const char *, int) {
    std::free(block);
}

// Before any other constructor of the program: OpenSSL accepts an allocator only while it has
// allocated nothing.
__attribute__((constructor(101))) void install() {
    void *page =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) g_shared = static_cast<Shared *>(page);
    // The hooks go in even without the shared page; they then just pass calls on to the real
    // allocator.
    g_openssl_hooked = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;
}

void *new_or_throw(std::size_t size) {
    if (refuse(Door::New)) throw std::bad_alloc();
    // operator new must return a non-null pointer even for size 0, whereas malloc(0) may return
    // null, so at least one byte is asked for.
    void *p = __real_malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void *new_or_null(std::size_t size) noexcept {
    return refuse(Door::New) ? nullptr : __real_malloc(size != 0 ? size : 1);
}

void *aligned_new_or_null(std::size_t size, std::align_val_t align) noexcept {
    if (refuse(Door::New)) return nullptr;
    void *p = nullptr;
    std::size_t a = static_cast<std::size_t>(align);
    // posix_memalign demands a multiple of the pointer size: with 8-byte pointers, an alignment of
    // 4 is raised to 8.
    if (a < sizeof(void *)) a = sizeof(void *);
    return posix_memalign(&p, a, size != 0 ? size : 1) == 0 ? p : nullptr;
}

void *aligned_new_or_throw(std::size_t size, std::align_val_t align) {
    void *p = aligned_new_or_null(size, align);
    // Null here means either an injected failure or real exhaustion; both become bad_alloc.
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

const char *door_name(Door door) {
    switch (door) {
        case Door::OpenSsl:
            return "OpenSSL";
        case Door::New:
            return "new";
        case Door::Malloc:
            return "malloc";
        case Door::None:
            break;
    }
    return "none";
}

bool openssl_hooked() {
    return g_openssl_hooked;
}

void arm(unsigned long n) {
    if (g_shared == nullptr) return;
    *g_shared = Shared{};
    // The struct was just cleared, which wipes the last run's results, so read those before arming
    // again.
    g_shared->fail_at = n;
    g_shared->armed = 1;
    t_counting = true;
}

unsigned long disarm() {
    // Only the calling thread's flag is cleared, so call this on the thread that armed. The count
    // and the injected door stay readable until the next arm().
    t_counting = false;
    if (g_shared == nullptr) return 0;
    g_shared->armed = 0;
    return g_shared->count;
}

unsigned long counted() {
    return g_shared != nullptr ? g_shared->count : 0;
}

bool injected() {
    return g_shared != nullptr && g_shared->injected_door != 0;
}

Door injected_door() {
    return g_shared != nullptr ? static_cast<Door>(g_shared->injected_door) : Door::None;
}

PolicyPoint injected_policy_point() {
    return g_shared != nullptr ? static_cast<PolicyPoint>(g_shared->injected_policy)
                               : PolicyPoint::None;
}

void mark_policy_allocation(bool recoverable) {
    // A mark set while this thread is not counted would wait for some later, unrelated allocation,
    // so it is ignored.
    if (g_shared != nullptr && t_counting && t_pause == 0)
        g_shared->next_policy =
            static_cast<int>(recoverable ? PolicyPoint::Recoverable : PolicyPoint::Fatal);
}

Pause::Pause() {
    ++t_pause;
}

Pause::~Pause() {
    --t_pause;
}

}  // namespace varn::testing::failing_alloc

using varn::testing::failing_alloc::Door;
using varn::testing::failing_alloc::refuse;

extern "C" {

// Changes the same per-thread depth as Pause, so the two can be nested in each other. Each +1
// needs its -1 on the same thread. Default visibility and C linkage let dlsym find it by its plain
// name.
__attribute__((visibility("default"))) void varn_failing_alloc_pause(int delta) {
    varn::testing::failing_alloc::t_pause += delta;
}

void *__wrap_malloc(size_t size) {
    if (refuse(Door::Malloc)) {
        // Failing malloc calls set ENOMEM, so code that reports errno sees what real exhaustion
        // would show.
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

void *__wrap_calloc(size_t count, size_t size) {
    if (refuse(Door::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}

void *__wrap_realloc(void *block, size_t size) {
    // Resizing an existing block to 0 is passed on uncounted, but a null block with size 0 counts
    // as a new allocation.
    if (block != nullptr && size == 0) return __real_realloc(block, size);
    // On refusal the old block is untouched and still the caller's, as with a real failed realloc.
    if (refuse(Door::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(block, size);
}

char *__wrap_strdup(const char *text) {
    if (refuse(Door::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_strdup(text);
}

char *__wrap_strndup(const char *text, size_t size) {
    if (refuse(Door::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_strndup(text, size);
}

}  // extern "C"

// operator new and delete for the whole program (the kit's libraries and the fake module
// included, which is why the fake module pauses the count in its own entry points).
void *operator new(std::size_t size) {
    return varn::testing::failing_alloc::new_or_throw(size);
}
void *operator new[](std::size_t size) {
    return varn::testing::failing_alloc::new_or_throw(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return varn::testing::failing_alloc::new_or_null(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return varn::testing::failing_alloc::new_or_null(size);
}
void *operator new(std::size_t size, std::align_val_t align) {
    return varn::testing::failing_alloc::aligned_new_or_throw(size, align);
}
void *operator new[](std::size_t size, std::align_val_t align) {
    return varn::testing::failing_alloc::aligned_new_or_throw(size, align);
}
void *operator new(std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
    return varn::testing::failing_alloc::aligned_new_or_null(size, align);
}
void *operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
    return varn::testing::failing_alloc::aligned_new_or_null(size, align);
}
// Every form of delete can ignore its size and alignment arguments, because free() takes blocks
// from both malloc and posix_memalign.
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
