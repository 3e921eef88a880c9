#pragma once
// The return values the PKCS#11 standard (v2.40, section 5) lists for each function the kit
// calls, and the sessions a record of calls leaves open: for sweeping a failing token over every
// call of a run with the fake module's fail_call option.
#include <string>
#include <vector>

namespace varn::testing::fake_p11 {

// The values listed for function besides CKR_OK, and the six a broken, pulled or locked card
// gives whatever the call (CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID,
// CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_TOKEN_NOT_PRESENT): the values a sweep injects there.
std::vector<unsigned long> failures_of(const std::string &function);
// Whether rv is one of those six.
bool always_injected(unsigned long rv);
// "CKR_PIN_LOCKED (0xa4)".
std::string rv_name(unsigned long rv);

// What a record of calls (lines "C_Name field=value ... rv=0x..") leaves undone: each session
// opened and never given to C_CloseSession, each login on a session neither logged out nor
// closed afterwards. C_CloseAllSessions and C_Finalize end everything.
std::vector<std::string> sessions_left_open(const std::vector<std::string> &record);

// The samples a sweep takes: every call with the six above, and of the other values one in
// stride, rotating with the call (VARN_TOKEN_SWEEP_STRIDE overrides stride; 1 takes them all).
bool sampled(unsigned long call, std::size_t value_index, unsigned long rv, unsigned long stride);

}  // namespace varn::testing::fake_p11
