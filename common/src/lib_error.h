#pragma once
// The one way VARNLIB32 queues its errors: a record with the library number, the function's text
// in OpenSSL's function field, the reason, the source unit as the file, the line, and the data
// texts joined without a separator. Each half of the library keeps its own tables and names its
// records through a Source of its own.
#include <openssl/err.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>

#include "varn/export.h"

namespace varn::err {

// One line of a function or reason table.
struct Entry {
    int code;
    const char *text;
};

template <std::size_t N>
const char *lookup(const Entry (&table)[N], int code) {
    for (const Entry &e : table)
        if (e.code == code) return e.text;
    return nullptr;
}

// OpenSSL keeps the string tables by pointer and patches the library number into them, so each
// table is a static array filled once. A reason without a text is left out: OpenSSL prints it by
// number.
template <std::size_t N>
void register_reasons(int lib, const Entry (&table)[N], ERR_STRING_DATA (&strings)[N + 1]) {
    std::size_t used = 0;
    for (const Entry &e : table)
        if (e.text != nullptr) strings[used++] = {ERR_PACK(0, 0, e.code), e.text};
    strings[used] = {0, nullptr};
    ERR_load_strings(lib, strings);
}

// The library's own name, printed in place of "lib(128)". It has its own one-entry table: the
// name's key has reason 0, which would end a reason table, and a function entry would take the
// same key (OpenSSL 3 packs no function codes).
inline void register_library_name(int lib, ERR_STRING_DATA (&name)[2], const char *text) {
    name[0] = {ERR_PACK(lib, 0, 0), text};
    name[1] = {0, nullptr};
    ERR_load_strings(lib, name);
}

// Who a record is from: the library number (0 until its tables are registered), the source unit
// named as the file, and the function's text by its code. The number is set once, by the thread
// that registers the tables, and read by every thread that pushes a record.
struct Source {
    std::atomic<int> number;
    const char *unit;
    const char *(*function_text)(int func);
};

// OpenSSL's general reasons that the library raises under its own number: out of memory, and the
// fatal flag alone (a verification callback without its state record).
inline constexpr int kReasonOutOfMemory = ERR_R_MALLOC_FAILURE;
inline constexpr int kReasonFatal = ERR_R_FATAL;

// Queues one record. data texts are joined as they stand (each detail brings its own
// "\n        " lead).
void push(const Source &source, int func, int reason, int line,
          std::initializer_list<std::string> data = {});

// Queues one record under another library's number (OpenSSL's own, for the proxy-file reader).
void push_under(int lib_number, const char *func_text, int reason, const char *unit, int line,
                std::initializer_list<std::string> data = {});

// Queues the out-of-memory record of an exported function; never throws.
void push_out_of_memory(const Source &source, int func) noexcept;

// The barrier of every exported function that may throw: its body is the one statement
// `return guarded(...);`, and an exception (only std::bad_alloc can come from inside) becomes the
// function's failure result with an out-of-memory record. An export defined outside it says
// "Cannot throw:" and why, above its definition; cmake/check_barrier.py holds both to it.
template <typename R, typename Fn>
R guarded(const Source &source, int func, R failure, Fn &&fn) noexcept {
    try {
        return fn();
    } catch (...) {
        push_out_of_memory(source, func);
        return failure;
    }
}

// The same barrier for an export that has no record to give: its result alone tells.
template <typename R, typename Fn>
R guarded(R failure, Fn &&fn) noexcept {
    try {
        return fn();
    } catch (...) {
        return failure;
    }
}

}  // namespace varn::err
