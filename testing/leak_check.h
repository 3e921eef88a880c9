#pragma once
// VARN_LEAK_CHECK is defined, and LeakSanitizer's interface included, in an AddressSanitizer build
// (GCC says so with __SANITIZE_ADDRESS__, clang through __has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define VARN_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARN_LEAK_CHECK 1
#endif
#endif
#ifdef VARN_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif
