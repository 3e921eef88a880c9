#pragma once
// Reading OpenSSL's error queue in tests: records are identified by (library, function text,
// reason) and their data text.
#include <ostream>
#include <string>
#include <vector>

namespace varn::testing {

struct ErrorRecord {
    int lib = 0;
    std::string func;
    int reason = 0;
    std::string data;
    std::string file;
    bool operator==(const ErrorRecord &o) const {
        return lib == o.lib && func == o.func && reason == o.reason && data == o.data;
    }
};

inline void PrintTo(const ErrorRecord &r, std::ostream *os) {
    *os << "{" << r.lib << ", \"" << r.func << "\", " << r.reason << ", \"" << r.data << "\"}";
}

// The system-library record that states why a file operation failed (its text is errno's).
inline ErrorRecord system_record(const std::string &call, int error) {
    return ErrorRecord{2, call, error, "", ""};
}

// Takes every record off the queue, earliest first.
std::vector<ErrorRecord> drain_errors();
// "lib/func/reason/data" lines, for readable failure messages.
std::string describe(const std::vector<ErrorRecord> &records);

}  // namespace varn::testing
