/*
 * Keeps, for each thread, the error records and notes of the call in progress and the text of the
 * last failure, and turns status values into messages. A CallScope sets the caller's queued
 * OpenSSL errors aside when a call starts; finish() then collects what the call queued, turns it
 * into lines if the call failed, and puts the caller's errors back. status_messages later adds
 * those lines to the minor status they belong to. It must therefore be asked on the thread that
 * failed, before another failure there replaces them.
 */
#include "status.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace varn::gss {
namespace {

// The records and notes of the call in progress, and those of this thread's last failure.
struct ThreadRecords {
    std::vector<Record> records;
    std::vector<std::string> notes;
    // Says which minor status failure_lines explain; the two are replaced together, by a failed
    // call only.
    OM_uint32 failed_minor = 0;
    std::vector<std::string> failure_lines;
};

// One object per thread, made at first use, so calls on different threads need no lock and do not
// see each other's errors.
ThreadRecords &thread_records() {
    thread_local ThreadRecords t;
    return t;
}

// Empties this thread's OpenSSL queue, oldest record first. The texts are copied because the
// pointers handed out belong to OpenSSL's queue, which may reuse their storage.
std::vector<Record> take_queue() {
    std::vector<Record> out;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
        Record r;
        r.code = e;
        r.file = file ? file : "";
        r.line = line;
        r.function = func ? func : "";
        // Data is readable text only if the flag says so; without it the pointer is not taken for
        // a string.
        r.has_data = data != nullptr && (flags & ERR_TXT_STRING) != 0;
        if (r.has_data) r.data = data;
        out.push_back(std::move(r));
    }
    return out;
}

// Puts a record back on the queue as it was taken off, for the caller who had queued it.
void requeue(const Record &r) {
    // OpenSSL 3 builds a record in this order: ERR_new opens it, ERR_set_debug gives its place,
    // ERR_set_error fills in the code. The data goes through "%s" so that a percent sign in it is
    // not read as a format.
    ERR_new();
    ERR_set_debug(r.file.c_str(), r.line, r.function.c_str());
    if (r.has_data)
        ERR_set_error(ERR_GET_LIB(r.code), ERR_GET_REASON(r.code), "%s", r.data.c_str());
    else
        ERR_set_error(ERR_GET_LIB(r.code), ERR_GET_REASON(r.code), nullptr);
}

// Indexed by the routine error field of a major status, so the order must follow the GSS_S_
// values. Entry 0 means no error and is not looked up.
const char *const kRoutineErrors[] = {
    nullptr,
    "An unsupported mechanism was requested",
    "An invalid name was supplied",
    "A supplied name was of an unsupported type",
    "Incorrect channel bindings were supplied",
    "An invalid status code was supplied",
    "A token had an invalid signature",
    "No credentials were supplied, or the credentials were unavailable or inaccessible",
    "No context has been established",
    "A token was invalid",
    "A credential was invalid",
    "The referenced credentials have expired",
    "The context has expired",
    "Unspecified GSS failure; the minor status may say more",
    "The quality-of-protection requested could not be provided",
    "The operation is forbidden by local security policy",
    "The operation or option is not available",
    "The requested credential element already exists",
    "The provided name was not a mechanism name",
};

// Indexed by the calling error field in the same way, with entry 0 again unused.
const char *const kCallingErrors[] = {
    nullptr,
    "A required input parameter could not be read",
    "A required output parameter could not be written",
    "A parameter was malformed",
};

// Indexed by bit position, not by value: bit 0 is GSS_S_CONTINUE_NEEDED and bit 4 is
// GSS_S_GAP_TOKEN.
const char *const kSupplementary[] = {
    "The routine must be called again to complete its function",
    "The token was a duplicate of an earlier token",
    "The token's validity period has expired",
    "A later token has already been processed",
    "An expected per-message token was not received",
};

// Gives null for a value it does not know, which status_messages turns into a text with the number
// in it. A new minor code needs its case here.
const char *minor_text(OM_uint32 minor) {
    switch (minor) {
        case 0:
            return "No mechanism error";
        case VARN_GSS_MINOR_NO_PROXY:
            return "No usable proxy credential was found";
        case VARN_GSS_MINOR_CRED_EXPIRED:
            return "The proxy credential has expired";
        case VARN_GSS_MINOR_PEER_VERIFY:
            return "The peer's certificate chain did not verify";
        case VARN_GSS_MINOR_PEER_REFUSED:
            return "The peer refused this side's credential";
        case VARN_GSS_MINOR_HANDSHAKE:
            return "The TLS handshake failed";
        case VARN_GSS_MINOR_BAD_TOKEN:
            return "The token is malformed or cut short";
        case VARN_GSS_MINOR_WRONG_MECH:
            return "The token is not a token of this mechanism";
        case VARN_GSS_MINOR_TARGET_MISMATCH:
            return "The peer is not the target name";
        case VARN_GSS_MINOR_BAD_MIC:
            return "The token's integrity check failed (changed, forged, or of another context)";
        case VARN_GSS_MINOR_CONTEXT_STATE:
            return "The security context is not in a state for this call";
        case VARN_GSS_MINOR_DELEGATION:
            return "The delegated proxy could not be made or accepted";
        case VARN_GSS_MINOR_NO_MEMORY:
            return "Out of memory";
        case VARN_GSS_MINOR_BAD_NAME:
            return "The name cannot be read";
        case VARN_GSS_MINOR_UNSUPPORTED:
            return "This mechanism does not offer that";
        case VARN_GSS_MINOR_CONTEXT_EXPIRED:
            return "The security context's lifetime is over";
        case VARN_GSS_MINOR_NAME_NOT_CRED:
            return "The credential is not for the desired name";
        case VARN_GSS_MINOR_BINDINGS:
            return "The channel bindings of the two sides differ";
        case VARN_GSS_MINOR_CRED_USAGE:
            return "The credential may not be used this way";
        case VARN_GSS_MINOR_TOO_LARGE:
            return "The message or token is too large";
        case VARN_GSS_MINOR_BAD_ARGUMENT:
            return "The handle is unknown or was released";
        default:
            return nullptr;
    }
}

// Drops empty lines: "a\n\nb\n" gives "a" and "b". After a final newline start equals the size,
// where substr still gives an empty string instead of throwing.
void split_lines(const std::string &text, std::vector<std::string> &out) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (!line.empty()) out.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

}  // namespace

std::vector<Record> &CallRecords::records() {
    return thread_records().records;
}

std::vector<std::string> &CallRecords::notes() {
    return thread_records().notes;
}

// Appends, so a call may collect several times; the queue is empty after each.
void CallRecords::collect() {
    for (Record &r : take_queue()) records().push_back(std::move(r));
}

// Looks only at records already collected; what still sits in OpenSSL's queue is not seen until
// collect() has run.
bool CallRecords::has(int lib, int reason) {
    for (const Record &r : records())
        if (ERR_GET_LIB(r.code) == lib && ERR_GET_REASON(r.code) == reason) return true;
    return false;
}

// Also clears this thread's records and notes, so opening a second scope inside a running call
// would lose what the outer one had collected.
CallScope::CallScope() {
    // The usual case is an empty queue, which costs one look.
    if (ERR_peek_error() != 0) saved_ = take_queue();
    thread_records().records.clear();
    thread_records().notes.clear();
}

void CallScope::finish(const Status &status) {
    // Only the first finish counts; a second would put the caller's records on the queue twice.
    if (finished_) return;
    finished_ = true;
    ThreadRecords &t = thread_records();
    // Runs on success too, so that errors the call queued and got over do not stay behind for the
    // caller. It must come before the requeue below, or the caller's records would be taken for
    // the call's own.
    CallRecords::collect();
    // A successful call leaves the earlier failure's text alone, so it can still be asked for
    // afterwards.
    if (status.failed()) {
        t.failed_minor = status.minor;
        t.failure_lines.clear();
        for (const Record &r : t.records) split_lines(record_text(r), t.failure_lines);
        for (const std::string &n : t.notes) t.failure_lines.push_back(n);
    }
    t.records.clear();
    t.notes.clear();
    for (const Record &r : saved_) requeue(r);
}

// Covers a call left without finish(): the default Status counts as success, so the caller's
// records return but no failure text is stored.
CallScope::~CallScope() {
    if (!finished_) finish(Status{});
}

std::string record_text(const Record &r) {
    // OpenSSL may have no string for a reason; system errors then use strerror and others show the
    // bare number.
    const char *reason = ERR_reason_error_string(r.code);
    std::string text = reason != nullptr ? reason
                       : ERR_SYSTEM_ERROR(r.code)
                           ? std::strerror(ERR_GET_REASON(r.code))
                           : "reason " + std::to_string(ERR_GET_REASON(r.code));
    std::string line = r.function.empty() ? text : r.function + ": " + text;
    // Data "x" makes "f: reason: x", but a reason that already ends in a colon gets only a space.
    // Data that starts with a newline is joined as it is, and split_lines later makes separate
    // lines of it.
    if (r.has_data && !r.data.empty())
        line += r.data[0] == '\n' ? r.data : (text.back() == ':' ? " " : ": ") + r.data;
    return line;
}

std::vector<std::string> status_messages(OM_uint32 status, int type) {
    std::vector<std::string> out;
    if (type == GSS_C_MECH_CODE) {
        const char *text = minor_text(status);
        if (text != nullptr) {
            out.emplace_back(text);
        } else {
            char buf[64];
            std::snprintf(buf, sizeof buf, "Unknown minor status 0x%08x", status);
            out.emplace_back(buf);
        }
        const ThreadRecords &t = thread_records();
        // The kept lines are added only for the minor status of the last failure. Zero is left out
        // because failed_minor starts at zero.
        if (status != 0 && status == t.failed_minor)
            for (const std::string &line : t.failure_lines) out.push_back(line);
        return out;
    }
    // A major status packs three fields. GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CRED, for
    // example, gives calling 1 and routine 7, and so two messages, the calling error first.
    OM_uint32 calling = GSS_CALLING_ERROR(status) >> GSS_C_CALLING_ERROR_OFFSET;
    OM_uint32 routine = GSS_ROUTINE_ERROR(status) >> GSS_C_ROUTINE_ERROR_OFFSET;
    OM_uint32 supplementary = GSS_SUPPLEMENTARY_INFO(status);
    if (calling != 0)
        out.emplace_back(calling < std::size(kCallingErrors) ? kCallingErrors[calling]
                                                             : "Unknown calling error");
    if (routine != 0)
        out.emplace_back(routine < std::size(kRoutineErrors) ? kRoutineErrors[routine]
                                                             : "Unknown routine error");
    for (std::size_t bit = 0; bit < std::size(kSupplementary); ++bit)
        if (supplementary & (1u << bit)) out.emplace_back(kSupplementary[bit]);
    // Whatever remains above the five known bits gets one message in all, however many bits are
    // set.
    if (supplementary >> std::size(kSupplementary)) out.emplace_back("Unknown supplementary info");
    if (out.empty()) out.emplace_back("The routine completed successfully");
    return out;
}

}  // namespace varn::gss
