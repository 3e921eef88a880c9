#pragma once
// Bytes as lower-case hexadecimal text, for comparing binary values in tests and fakes.
#include <cstddef>
#include <string>

namespace varn::testing {

inline std::string hex(const unsigned char *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace varn::testing
