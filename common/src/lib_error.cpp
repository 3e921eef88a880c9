#include "lib_error.h"

namespace varn::err {

void push(const Source &source, int func, int reason, int line,
          std::initializer_list<std::string> data) {
    push_under(source.number, source.function_text(func), reason, source.unit, line, data);
}

void push_under(int number, const char *func_text, int reason, const char *unit, int line,
                std::initializer_list<std::string> data) {
    std::string text;
    for (const std::string &d : data) text += d;
    ERR_new();
    // OpenSSL keeps these two pointers, so both are static texts.
    ERR_set_debug(unit, line, func_text);
    ERR_set_error(number, reason, nullptr);
    // Added apart: a format would cut the text at OpenSSL's 1024-byte buffer, and a long card
    // label or file name must reach the user whole.
    if (!text.empty()) ERR_add_error_data(1, text.c_str());
}

void push_out_of_memory(const Source &source, int func) noexcept {
    try {
        push(source, func, kReasonOutOfMemory, __LINE__);
    } catch (...) {
        // Nothing more can be said.
    }
}

}  // namespace varn::err
