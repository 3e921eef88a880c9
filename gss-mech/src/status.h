#pragma once
// Results of the mechanism's calls (major and minor status), the records behind a failure, and
// the texts gss_display_status gives for both.
#include <gssapi/gssapi.h>

#include <string>
#include <vector>

#include "gssapi_varn.h"

namespace varn::gss {

struct Status {
    OM_uint32 major = GSS_S_COMPLETE;
    OM_uint32 minor = 0;
    bool failed() const { return GSS_ERROR(major) != 0; }
};

inline Status ok(OM_uint32 supplementary = 0) {
    return {GSS_S_COMPLETE | supplementary, 0};
}
inline Status fail(OM_uint32 major, OM_uint32 minor) {
    return {major, minor};
}

// One record of OpenSSL's error queue, as the queue had it.
struct Record {
    unsigned long code = 0;
    std::string file;
    int line = 0;
    std::string function;
    std::string data;  // only when the record carries text
    bool has_data = false;
};

// The records of the call in progress on this thread: what OpenSSL and the kit queued since the
// call began, and lines of the mechanism's own. collect() moves the queue's records here so that
// a call may judge them.
class CallRecords {
  public:
    static std::vector<Record> &records();
    static std::vector<std::string> &notes();
    static void collect();
    static void note(std::string line) { notes().push_back(std::move(line)); }
    // Whether a collected record has this library and reason.
    static bool has(int lib, int reason);
};

// What an exported call does around its work: the caller's own records are set aside (so that
// nothing of theirs is judged, and none of them is lost), and the call's records, when it
// failed, become the text gss_display_status gives for its minor status on this thread.
class CallScope {
  public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope &) = delete;  // one call, one scope
    CallScope &operator=(const CallScope &) = delete;
    void finish(const Status &status);

  private:
    std::vector<Record> saved_;
    bool finished_ = false;
};

// The messages of one status value, in the order gss_display_status hands them out.
std::vector<std::string> status_messages(OM_uint32 status, int type);

// The record as one line of text, in the form the kit's tools print: "function: reason" with the
// record's own data after it.
std::string record_text(const Record &r);

}  // namespace varn::gss
