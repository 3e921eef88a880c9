#pragma once
// A fuzz input read as a command line: the words are separated by NUL bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace varn::fuzz {

inline std::vector<std::string> nul_separated_words(const uint8_t *data, size_t size) {
    std::vector<std::string> words;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            words.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (size > 0) words.push_back(current);
    return words;
}

}  // namespace varn::fuzz
