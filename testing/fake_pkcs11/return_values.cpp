/*
 * Supplies the return-value side of testing against the fake PKCS#11 module: which failure codes
 * to try for a function, how to print a code, which combinations to keep in a shortened run, and
 * what a call record shows was never cleaned up. failures_of merges a per-function table with
 * kAlways, and sampled exempts the same kAlways codes from thinning, so that one list decides both
 * what is added and what is never skipped. sessions_left_open works apart from these, replaying
 * record lines as text. Nothing here calls the module; the only outside input is an environment
 * variable that sampled reads.
 */
#include "fake_pkcs11/return_values.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace varn::testing::fake_p11 {
namespace {

// Added to every function's list, even where the table does not name the code, and kept by sampled
// at any stride. Adding a code here therefore lengthens even the thinned runs.
const std::vector<unsigned long> kAlways = {
    CKR_DEVICE_ERROR,  CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID,
    CKR_PIN_INCORRECT, CKR_PIN_LOCKED,     CKR_TOKEN_NOT_PRESENT};

// Common to almost every function.
#define COMMON CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR, CKR_HOST_MEMORY
// These macros expand to bare comma-separated codes, so they work only inside a braced list.
// C_GetFunctionList and C_Initialize spell their codes out because COMMON would bring in
// CKR_CRYPTOKI_NOT_INITIALIZED.
#define DEVICE CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED
#define SESSION CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID

const std::map<std::string, std::vector<unsigned long>> &listed() {
    static const std::map<std::string, std::vector<unsigned long>> table = {
        {"C_GetFunctionList",
         {CKR_ARGUMENTS_BAD, CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR, CKR_HOST_MEMORY}},
        {"C_Initialize",
         {CKR_ARGUMENTS_BAD, CKR_CANT_LOCK, CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_FUNCTION_FAILED,
          CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_NEED_TO_CREATE_THREADS}},
        {"C_GetSlotList", {COMMON, CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL}},
        {"C_GetTokenInfo",
         {COMMON, DEVICE, CKR_ARGUMENTS_BAD, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT,
          CKR_TOKEN_NOT_RECOGNIZED}},
        {"C_InitToken",
         {COMMON, DEVICE, CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED, CKR_PIN_INCORRECT,
          CKR_PIN_LOCKED, CKR_SESSION_EXISTS, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT,
          CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED}},
        {"C_InitPIN",
         {COMMON, DEVICE, SESSION, CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED, CKR_PIN_INVALID,
          CKR_PIN_LEN_RANGE, CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED,
          CKR_USER_NOT_LOGGED_IN}},
        {"C_SetPIN",
         {COMMON, DEVICE, SESSION, CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED, CKR_PIN_INCORRECT,
          CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_LOCKED, CKR_SESSION_READ_ONLY,
          CKR_TOKEN_WRITE_PROTECTED}},
        {"C_OpenSession",
         {COMMON, DEVICE, CKR_ARGUMENTS_BAD, CKR_SESSION_COUNT, CKR_SESSION_PARALLEL_NOT_SUPPORTED,
          CKR_SESSION_READ_WRITE_SO_EXISTS, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT,
          CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED}},
        {"C_CloseSession", {COMMON, DEVICE, SESSION}},
        {"C_Login",
         {COMMON, DEVICE, SESSION, CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED,
          CKR_OPERATION_NOT_INITIALIZED, CKR_PIN_INCORRECT, CKR_PIN_LOCKED,
          CKR_SESSION_READ_ONLY_EXISTS, CKR_USER_ALREADY_LOGGED_IN,
          CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TOO_MANY_TYPES,
          CKR_USER_TYPE_INVALID}},
        {"C_Logout", {COMMON, DEVICE, SESSION, CKR_USER_NOT_LOGGED_IN}},
        {"C_CreateObject",
         {COMMON, DEVICE, SESSION, CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_READ_ONLY,
          CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_CURVE_NOT_SUPPORTED,
          CKR_DOMAIN_PARAMS_INVALID, CKR_PIN_EXPIRED, CKR_SESSION_READ_ONLY,
          CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED,
          CKR_USER_NOT_LOGGED_IN}},
        {"C_GetAttributeValue",
         {COMMON, DEVICE, SESSION, CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_SENSITIVE,
          CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL, CKR_OBJECT_HANDLE_INVALID}},
        {"C_FindObjectsInit",
         {COMMON, DEVICE, SESSION, CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_TYPE_INVALID,
          CKR_ATTRIBUTE_VALUE_INVALID, CKR_OPERATION_ACTIVE, CKR_PIN_EXPIRED}},
        {"C_FindObjects",
         {COMMON, DEVICE, SESSION, CKR_ARGUMENTS_BAD, CKR_OPERATION_NOT_INITIALIZED}},
        {"C_FindObjectsFinal", {COMMON, DEVICE, SESSION, CKR_OPERATION_NOT_INITIALIZED}},
        {"C_SignInit",
         {COMMON, DEVICE, SESSION, CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED,
          CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE,
          CKR_KEY_TYPE_INCONSISTENT, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID,
          CKR_OPERATION_ACTIVE, CKR_PIN_EXPIRED, CKR_USER_NOT_LOGGED_IN}},
        {"C_Sign",
         {COMMON, DEVICE, SESSION, CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_DATA_INVALID,
          CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED,
          CKR_USER_NOT_LOGGED_IN, CKR_FUNCTION_REJECTED}},
    };
    return table;
}

#undef COMMON
#undef DEVICE
#undef SESSION

// "C_Name k=v k=v": the value of one field, "" when absent.
std::string field(const std::string &line, const std::string &key) {
    std::istringstream words(line);
    // Matching key plus "=" at the start of a word keeps "rv" from matching a longer key that
    // merely begins or ends with it. The first match wins, and a value ends at the first
    // whitespace.
    for (std::string w; words >> w;)
        if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
    return "";
}

}  // namespace

// A function missing from the table still gets the kAlways codes, so the result is never empty.
std::vector<unsigned long> failures_of(const std::string &function) {
    std::vector<unsigned long> out;
    auto it = listed().find(function);
    if (it != listed().end()) out = it->second;
    out.insert(out.end(), kAlways.begin(), kAlways.end());
    // unique drops only adjacent repeats, so the sort must come first. Repeats are normal: C_Sign
    // gets CKR_DEVICE_ERROR from both DEVICE and kAlways. Sorting also gives each code a fixed
    // position in the list.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool always_injected(unsigned long rv) {
    return std::find(kAlways.begin(), kAlways.end(), rv) != kAlways.end();
}

// A known code gives its name and number, such as "CKR_DEVICE_ERROR (0x30)"; any other gives the
// hex alone.
std::string rv_name(unsigned long rv) {
    static const std::map<unsigned long, const char *> names = {
        {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
        {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
        {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
        {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
        {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
        {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
        {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
        {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
        {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
        {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    };
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", rv);
    auto it = names.find(rv);
    return it == names.end() ? std::string(hex) : std::string(it->second) + " (" + hex + ")";
}

// Replays the record in order and returns one message per leftover, empty when all was ended. A
// session opened and logged in as 0x1 and then abandoned gives two: "session 0x1 left open" and
// "session 0x1 left logged in".
std::vector<std::string> sessions_left_open(const std::vector<std::string> &record) {
    std::set<std::string> open, logged_in;
    for (const std::string &line : record) {
        std::string name = line.substr(0, line.find(' '));
        std::string session = field(line, "session");
        // Compared as text, so a line without an rv field counts as not successful.
        bool ok = field(line, "rv") == "0x0";
        if (name == "C_OpenSession" && ok) {
            open.insert(session);
        } else if (name == "C_Login" && ok) {
            // A login is held against the session that made it, so a logout naming another session
            // does not clear it.
            logged_in.insert(session);
        } else if (name == "C_Logout") {
            // As with closing, the attempt is enough; rv is not checked.
            logged_in.erase(session);
        } else if (name == "C_CloseSession") {
            // Tried: a session the token would not close is not the caller's to end.
            open.erase(session);
            logged_in.erase(session);
        } else if (name == "C_CloseAllSessions" || name == "C_Finalize") {
            // Both end every session at once, so no session field is consulted.
            open.clear();
            logged_in.clear();
        }
    }
    std::vector<std::string> out;
    for (const std::string &s : open) out.push_back("session " + s + " left open");
    for (const std::string &s : logged_in) out.push_back("session " + s + " left logged in");
    return out;
}

// Picks about one in stride of the function and code pairs, shifting the choice with the call
// number. With stride 3, call 0 keeps indexes 0, 3, 6 and call 1 keeps 2, 5, 8, so any three
// consecutive calls cover every index between them.
bool sampled(unsigned long call, std::size_t value_index, unsigned long rv, unsigned long stride) {
    if (const char *s = std::getenv("VARN_TOKEN_SWEEP_STRIDE")) {
        unsigned long v = std::strtoul(s, nullptr, 10);
        // Text that is not a number parses as 0 and leaves the caller's stride in force, as does
        // an explicit 0. Setting 1 runs everything.
        if (v > 0) stride = v;
    }
    // Testing for stride 0 or 1 here also keeps the modulo below from dividing by zero.
    if (stride <= 1 || always_injected(rv)) return true;
    return (value_index + call) % stride == 0;
}

}  // namespace varn::testing::fake_p11
