#pragma once
// Failing the n-th allocation of a piece of work, to see what the kit does when memory runs out
// there. Three doors are counted as one sequence: OpenSSL's allocator (installed with
// CRYPTO_set_mem_functions before OpenSSL allocates anything in the process), operator new
// (replaced), and the malloc family of the statically linked code (malloc, calloc, realloc,
// strdup and strndup, wrapped by the linker). A binary gets all three by linking
// varn_testing_failing_alloc.
//
// Only the thread that armed the count is counted. The counters live in memory shared with
// forked children, so a parent sees what its child reached even when the child aborted.
#include <cstddef>
#include <string>

namespace varn::testing::failing_alloc {

enum class Door { None = 0, OpenSsl, New, Malloc };
const char *door_name(Door door);

// Whether OpenSSL's allocations pass through here (false: OpenSSL had allocated before).
bool openssl_hooked();

// From now on count the allocations of this thread and fail the n-th one (1-based); n = 0
// only counts.
void arm(unsigned long n);
// Stops counting; returns the number of allocations counted since arm().
unsigned long disarm();
unsigned long counted();
// Whether the n-th allocation came (and was failed), through which door, and whether it was
// one the signing-policy library marked as its own (mark_policy_allocation).
bool injected();
Door injected_door();
enum class PolicyPoint { None = 0, Fatal, Recoverable };
PolicyPoint injected_policy_point();

// Marks the next malloc-family allocation as the signing-policy library's, fatal or recoverable
// when refused (its allocation gate calls this).
void mark_policy_allocation(bool recoverable);

// Allocations inside are neither counted nor failed: a stand-in's own (the fake token's), a
// fixture's.
class Pause {
  public:
    Pause();
    ~Pause();
    Pause(const Pause &) = delete;
    Pause &operator=(const Pause &) = delete;
};

}  // namespace varn::testing::failing_alloc

// The same pause for code that cannot include this header (a PKCS#11 module looks it up with
// dlsym): +1 to enter, -1 to leave.
extern "C" void varn_failing_alloc_pause(int delta);
