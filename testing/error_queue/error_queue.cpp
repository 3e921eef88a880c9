/*
 * Empties OpenSSL's error queue into plain records that own their strings, and prints such records
 * one a line. Because draining removes the entries, a second call returns only errors raised
 * since.
 */
#include "error_queue/error_queue.h"

#include <openssl/err.h>

#include <sstream>

namespace varn::testing {

std::vector<ErrorRecord> drain_errors() {
    std::vector<ErrorRecord> out;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    while (unsigned long e = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
        ErrorRecord r;
        r.lib = ERR_GET_LIB(e);
        r.reason = ERR_GET_REASON(e);
        r.func = func ? func : "";
        r.file = file ? file : "";
        // The data pointer is text only when ERR_TXT_STRING is set.
        if (data && (flags & ERR_TXT_STRING)) r.data = data;
        out.push_back(r);
    }
    return out;
}

std::string describe(const std::vector<ErrorRecord> &records) {
    std::ostringstream s;
    // The file is left out, as it is in operator==; system_record("fopen", 2) prints as
    // "2/fopen/2/".
    for (const ErrorRecord &r : records)
        s << r.lib << "/" << r.func << "/" << r.reason << "/" << r.data << "\n";
    return s.str();
}

}  // namespace varn::testing
