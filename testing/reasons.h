#pragma once
// The reason codes the tests expect in VARNLIB32's records, written down once and apart from the
// library's own tables, so that a changed code in the library shows as a failed test.
namespace varn::testing {

// prxyerr (library 128 after ERR_load_prxyerr_strings(0)).
namespace prxy_reason {
inline constexpr int kProcessKey = 113, kProcessCert = 114, kKeyFile = 117, kNoCertFile = 118;
}  // namespace prxy_reason

// scerr (library 129 after ERR_load_prxyerr_strings(0)).
namespace sc_reason {
inline constexpr int kSignInit = 102, kSign = 103, kSignRecInit = 104, kSignRec = 105;
inline constexpr int kInitialize = 106, kSlotList = 107, kOpenSession = 108, kLogin = 109;
inline constexpr int kCreateObj = 110, kUnsupported = 111, kGetAttr = 112;
inline constexpr int kFindInit = 113, kFind = 114, kBadCert = 116, kNoObj = 117, kNoDll = 118;
}  // namespace sc_reason

}  // namespace varn::testing
