// A small PKCS#11 module for the faults a real token cannot be made to show. One token per
// process, objects in memory, RSA signing done with OpenSSL from the key's own numbers.
//
// Behaviour comes from an option text (FAKE_PKCS11_OPTIONS at load time, or fake_p11_configure):
//   slots=N          slots listed (default 1); the first has the token
//   first_slot=N     id of the first slot (default 5)
//   pin=TEXT         user PIN (default 1234); so_pin=TEXT (default 5678)
//   min_pin=N        the token's ulMinPinLen (default 4); max_pin=N its ulMaxPinLen (255)
//   hide_public      private keys do not reveal CKA_MODULUS / CKA_PUBLIC_EXPONENT
//   no_list          C_GetFunctionList answers CKR_OK without giving a list
//   fail=C_Name:RV   C_Name returns RV; fail=C_Name:RV@K from its K-th call on (1-based)
//   fail_call=N:RV   the N-th call answered since the options were set (1-based, whatever its
//                    name; the N-th line of the record) returns RV, and only that one: run
//                    once to count the calls, then once per call to sweep failures over a run
//   objects=PATH     the token holds the objects of the C_CreateObject lines in that file
//                    (lines of the record, their attrs= field) and no others, as if they had
//                    been created
// Options are separated by commas. Every call is recorded as one line
//   "C_Name key=value ... rv=0x..", read back with fake_p11_record(); with FAKE_PKCS11_RECORD set
// the lines are appended to that file too. PIN values are never recorded, only their length.
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hex.h"

// C linkage keeps the names unmangled and default visibility exports them, so that dlsym finds
// them.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<unsigned char>;

// One fail= option: calls of the function numbered from and above get rv, so the default of 1 hits
// every call.
struct Fail {
    std::string function;
    CK_RV rv = CKR_OK;
    unsigned long from = 1;
};

// Attribute values are kept as the raw bytes the caller passed, numbers included, in the machine's
// own layout. Template matching and ulong_attr rely on that.
struct Object {
    CK_OBJECT_HANDLE handle = 0;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;
};

// A search (finding, matches, next_match) and a signature (op, mechanism, key) are tracked
// separately, so both may be active in one session. The key is held as a handle and looked up
// again at signing, because the object may be gone by then.
struct Session {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> matches;
    std::size_t next_match = 0;
    enum Op { None, Sign, SignRecover } op = None;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
};

// Everything the module knows, shared by all its entries and reached through state(). There is no
// lock, so calls must not overlap between threads.
struct State {
    unsigned long slots = 1;
    CK_SLOT_ID first_slot = 5;
    std::string pin = "1234";
    std::string so_pin = "5678";
    unsigned long min_pin = 4;
    unsigned long max_pin = 255;
    bool hide_public = false;
    bool no_list = false;
    std::vector<Fail> fails;
    unsigned long fail_call = 0;  // 0: none
    CK_RV fail_call_rv = CKR_OK;
    // Starts again at each configure, so fail_call counts from the moment the options were set.
    unsigned long calls_answered = 0;
    // Per function name, and not reset by configure: the K of fail=C_Name:RV@K counts from the
    // load of the module.
    std::map<std::string, unsigned long> calls;
    bool initialized = false;
    enum Login { Nobody, User, SecurityOfficer } login = Nobody;
    std::string label = "fake token";
    std::map<CK_SESSION_HANDLE, Session> sessions;
    // Only ever counts up, so the handle of a closed session is not given out again and stays
    // recognisably invalid. next_object does the same for objects.
    CK_SESSION_HANDLE next_session = 1;
    std::vector<Object> objects;
    CK_OBJECT_HANDLE next_object = 100;
    std::string record;
};

State &state() {
    static State *s = new State;  // lives as long as the module: never unloaded
    return *s;
}

using varn::testing::hex;

// The 0x prefix lets strtoul with base 0 read the number back, as the readers of the record do.
std::string num(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", v);
    return buf;
}

// Writes type:length:hex items joined by '|', the form load_objects parses. A two-byte label "me"
// becomes "0x3:2:6d65". A null value pointer gives "-" with the length still shown, which is how a
// size query appears in the record.
std::string attrs_text(const CK_ATTRIBUTE *t, CK_ULONG n) {
    std::string out;
    for (CK_ULONG i = 0; t != nullptr && i < n; ++i) {
        if (i) out += '|';
        out += num(t[i].type) + ":" + std::to_string(t[i].ulValueLen) + ":";
        if (t[i].pValue != nullptr && t[i].ulValueLen != CK_UNAVAILABLE_INFORMATION)
            out += hex(static_cast<const unsigned char *>(t[i].pValue), t[i].ulValueLen);
        else
            out += "-";
    }
    return out;
}

void record(const std::string &line) {
    State &s = state();
    s.record += line + "\n";
    // The file is opened and closed for each line, so what was recorded survives if the process
    // dies later.
    if (const char *file = std::getenv("FAKE_PKCS11_RECORD")) {
        if (FILE *f = std::fopen(file, "a")) {
            std::fputs((line + "\n").c_str(), f);
            std::fclose(f);
        }
    }
}

// A program that fails its own allocations in turn (testing/failing_alloc) does not count the
// module's: the token's memory is not the caller's.
void pause_callers_count(int delta) {
    using Pause = void (*)(int);
    // Looked up once, on the first entry. The symbol is there only when the program links the
    // allocation-failure support; otherwise the pointer is null and pausing does nothing.
    static const Pause pause =
        reinterpret_cast<Pause>(dlsym(RTLD_DEFAULT, "varn_failing_alloc_pause"));
    if (pause != nullptr) pause(delta);
}

// The destructor takes the pause back, so the many early returns in the entries cannot leave the
// caller's count paused.
struct CountPause {
    CountPause() { pause_callers_count(+1); }
    ~CountPause() { pause_callers_count(-1); }
};

// Every entry of the function list runs inside such a pause.
template <auto F>
struct Entry;
// Rebuilds F's parameter list to give a plain function of the same signature, as the function list
// needs. The pause outlives F's own locals, so their release falls inside it too.
template <typename... A, CK_RV (*F)(A...)>
struct Entry<F> {
    static CK_RV call(A... args) {
        CountPause pause;
        return F(args...);
    }
};

// Counts the call and answers with a configured failure when one applies.
bool failing(const char *function, CK_RV *rv) {
    // Both counters advance before any rule is looked at, so injected failures count as calls.
    // With fail=C_Sign:0x5@2 the first C_Sign passes (1 < 2), while the second and later ones get
    // 5.
    State &s = state();
    unsigned long n = ++s.calls[function];
    // The counter is at least 1 here, so a fail_call of 0 never matches. Equality makes it hit a
    // single call, and it takes precedence over the fail= rules.
    if (++s.calls_answered == s.fail_call) {
        *rv = s.fail_call_rv;
        return true;
    }
    // The first rule that fits wins, in the order the options were given.
    for (const Fail &f : s.fails) {
        if (f.function == function && n >= f.from) {
            *rv = f.rv;
            return true;
        }
    }
    return false;
}

// Each entry leaves through here exactly once, after one call to failing. That keeps the N-th line
// of a fresh record equal to the N-th call answered, which fail_call depends on; a new return path
// must do the same.
CK_RV done(const std::string &line, CK_RV rv) {
    record(line + " rv=" + num(rv));
    return rv;
}

// Objects from record lines: "C_CreateObject ... attrs=0x0:4:01000000|0x3:2:6d65 ...".
void load_objects(const std::string &path) {
    // Replaces whatever the token held, so a file that cannot be opened leaves it empty.
    state().objects.clear();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // rfind from position 0 tests for the prefix. The trailing space belongs to it, so that a
        // longer function name would not match.
        if (line.rfind("C_CreateObject ", 0) != 0) continue;
        std::size_t at = line.find(" attrs=");
        if (at == std::string::npos) continue;
        // " attrs=" is 7 characters long. The list runs to the next space, or to the end of the
        // line when none follows.
        std::string attrs = line.substr(at + 7, line.find(' ', at + 7) - (at + 7));
        Object o;
        // Takes fresh handles from the running counter, not those in the file, so a test has to
        // search for the objects.
        o.handle = state().next_object++;
        std::size_t start = 0;
        while (start < attrs.size()) {
            std::size_t end = attrs.find('|', start);
            if (end == std::string::npos) end = attrs.size();
            std::string item = attrs.substr(start, end - start);
            start = end + 1;
            // Only the type and the hex digits are used; the length between the colons is ignored
            // because the digits already give it. An item lacking a colon is skipped.
            std::size_t c1 = item.find(':'), c2 = item.find(':', c1 + 1);
            if (c1 == std::string::npos || c2 == std::string::npos) continue;
            CK_ATTRIBUTE_TYPE type = std::strtoul(item.substr(0, c1).c_str(), nullptr, 0);
            std::string hex_value = item.substr(c2 + 1);
            Bytes value;
            // Two digits make one byte, so "6d65" becomes 0x6d 0x65. A lone "-" gives an empty
            // value, and an odd last digit is dropped.
            for (std::size_t i = 0; hex_value != "-" && i + 1 < hex_value.size(); i += 2)
                value.push_back(static_cast<unsigned char>(
                    std::strtoul(hex_value.substr(i, 2).c_str(), nullptr, 16)));
            o.attrs[type] = value;
        }
        state().objects.push_back(o);
    }
}

// Clears the failure rules, the call counter and no_list, then applies the text on top. Slots,
// PINs, limits, hide_public, objects and sessions keep their earlier values unless an option names
// them, so settings add up over several calls.
void configure(const char *text) {
    State &s = state();
    s.fails.clear();
    s.fail_call = 0;
    s.calls_answered = 0;
    s.no_list = false;
    std::string all = text != nullptr ? text : "";
    std::size_t start = 0;
    // The end position is included so that the text after the last comma is handled; start then
    // becomes size + 1 and the loop stops. Empty pieces are skipped, which covers an empty text. A
    // value cannot contain a comma.
    while (start <= all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string opt = all.substr(start, end - start);
        start = end + 1;
        if (opt.empty()) continue;
        std::size_t eq = opt.find('=');
        // Without '=' eq is npos and the whole option becomes the key, as with hide_public and
        // no_list. Unknown keys fall through without effect.
        std::string key = opt.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : opt.substr(eq + 1);
        if (key == "slots")
            s.slots = std::strtoul(value.c_str(), nullptr, 0);
        else if (key == "first_slot")
            s.first_slot = std::strtoul(value.c_str(), nullptr, 0);
        else if (key == "pin")
            s.pin = value;
        else if (key == "so_pin")
            s.so_pin = value;
        else if (key == "min_pin")
            s.min_pin = std::strtoul(value.c_str(), nullptr, 0);
        else if (key == "max_pin")
            s.max_pin = std::strtoul(value.c_str(), nullptr, 0);
        else if (key == "hide_public")
            s.hide_public = true;
        else if (key == "no_list")
            s.no_list = true;
        else if (key == "fail_call") {
            // "3:0x30" makes the third call return 0x30; a bare "3" makes it return
            // CKR_GENERAL_ERROR.
            std::size_t colon = value.find(':');
            s.fail_call = std::strtoul(value.substr(0, colon).c_str(), nullptr, 0);
            s.fail_call_rv = colon == std::string::npos
                                 ? CKR_GENERAL_ERROR
                                 : std::strtoul(value.c_str() + colon + 1, nullptr, 0);
        } else if (key == "objects") {
            load_objects(value);
        } else if (key == "fail") {
            Fail f;
            // "C_Sign:0x30@2" splits into the function C_Sign, rv 0x30 and from 2. Without a code
            // the answer is 0x5, which is CKR_GENERAL_ERROR, and without '@' the rule holds from
            // the first call.
            std::size_t colon = value.find(':');
            f.function = value.substr(0, colon);
            std::string rest = colon == std::string::npos ? "0x5" : value.substr(colon + 1);
            std::size_t at = rest.find('@');
            f.rv = std::strtoul(rest.substr(0, at).c_str(), nullptr, 0);
            if (at != std::string::npos) f.from = std::strtoul(rest.c_str() + at + 1, nullptr, 0);
            s.fails.push_back(f);
        }
    }
}

// The pointer stays good while other sessions come and go, as map nodes do not move, but not once
// this session is erased.
Session *session_of(CK_SESSION_HANDLE h) {
    auto it = state().sessions.find(h);
    return it == state().sessions.end() ? nullptr : &it->second;
}

// Points into a vector: creating or destroying an object may invalidate it, so use it within the
// one call and keep the handle instead.
Object *object_of(CK_OBJECT_HANDLE h) {
    for (Object &o : state().objects)
        if (o.handle == h) return &o;
    return nullptr;
}

// Only the first slot ever holds a token, and with slots=0 there is none at all.
bool token_slot(CK_SLOT_ID slot) {
    return state().slots > 0 && slot == state().first_slot;
}

// With first_slot=5 and slots=2 the ids 5 and 6 are valid; 6 is an empty reader.
bool valid_slot(CK_SLOT_ID slot) {
    return slot >= state().first_slot && slot < state().first_slot + state().slots;
}

// A missing or empty attribute counts as false; otherwise the first byte decides, CK_BBOOL being
// one byte wide.
bool flag(const Object &o, CK_ATTRIBUTE_TYPE type) {
    auto it = o.attrs.find(type);
    return it != o.attrs.end() && !it->second.empty() && it->second[0] != 0;
}

// A value of any other size than CK_ULONG gives the fallback, for instance 4 bytes where CK_ULONG
// has 8. memcpy avoids reading through a pointer that may not be aligned.
CK_ULONG ulong_attr(const Object &o, CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) {
    auto it = o.attrs.find(type);
    if (it == o.attrs.end() || it->second.size() != sizeof(CK_ULONG)) return fallback;
    CK_ULONG v;
    std::memcpy(&v, it->second.data(), sizeof v);
    return v;
}

// PKCS#11 text fields are filled with blanks and have no terminating zero. Longer text is cut to
// the field.
void pad_text(unsigned char *field, std::size_t size, const char *text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

// ---- general and slots ----

CK_RV fake_Initialize(void *args) {
    CK_RV rv;
    std::string line = std::string("C_Initialize args=") + (args ? "set" : "null");
    if (failing("C_Initialize", &rv)) {
        // That answer means the module is initialised, whoever asked first.
        if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) state().initialized = true;
        return done(line, rv);
    }
    // A second C_Initialize without C_Finalize gets the standard's answer and changes nothing.
    if (state().initialized) return done(line, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    state().initialized = true;
    return done(line, CKR_OK);
}

CK_RV fake_Finalize(void *) {
    CK_RV rv;
    if (failing("C_Finalize", &rv)) return done("C_Finalize", rv);
    if (!state().initialized) return done("C_Finalize", CKR_CRYPTOKI_NOT_INITIALIZED);
    // Sessions and login end with the library's use. Objects, PINs and label stay, as on a real
    // token, so a test can initialise again and find them.
    state().initialized = false;
    state().sessions.clear();
    state().login = State::Nobody;
    return done("C_Finalize", CKR_OK);
}

// Answers whether or not C_Initialize has run, and does not check info.
CK_RV fake_GetInfo(CK_INFO *info) {
    CK_RV rv;
    if (failing("C_GetInfo", &rv)) return done("C_GetInfo", rv);
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 20};
    pad_text(info->manufacturerID, sizeof info->manufacturerID, "Varn tests");
    pad_text(info->libraryDescription, sizeof info->libraryDescription, "fake module");
    return done("C_GetInfo", CKR_OK);
}

CK_RV fake_GetSlotList(CK_BBOOL present, CK_SLOT_ID *list, CK_ULONG *count) {
    CK_RV rv;
    // The count is read for the record before any check, so it must point to a number even when
    // the call is about to fail.
    std::string line = "C_GetSlotList present=" + std::to_string(present) +
                       " list=" + (list ? "set" : "null") + " count_in=" + std::to_string(*count);
    if (failing("C_GetSlotList", &rv)) return done(line, rv);
    if (!state().initialized) return done(line, CKR_CRYPTOKI_NOT_INITIALIZED);
    // With slots=3 a caller asking for slots with a token gets 1, others get 3; with slots=0 both
    // get 0.
    CK_ULONG n = present ? std::min<CK_ULONG>(state().slots, 1) : state().slots;
    // A null list is a size query and skips this. A short array is not written to, and the caller
    // learns the size it needs.
    if (list != nullptr && *count < n) {
        *count = n;
        return done(line, CKR_BUFFER_TOO_SMALL);
    }
    for (CK_ULONG i = 0; list != nullptr && i < n; ++i) list[i] = state().first_slot + i;
    *count = n;
    return done(line + " count=" + std::to_string(n), CKR_OK);
}

CK_RV fake_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO *info) {
    CK_RV rv;
    std::string line = "C_GetSlotInfo slot=" + num(slot);
    if (failing("C_GetSlotInfo", &rv)) return done(line, rv);
    if (!valid_slot(slot)) return done(line, CKR_SLOT_ID_INVALID);
    std::memset(info, 0, sizeof *info);
    pad_text(info->slotDescription, sizeof info->slotDescription, "fake reader");
    pad_text(info->manufacturerID, sizeof info->manufacturerID, "Varn tests");
    // The slots after the first are valid but report no token, so callers can be tested against
    // empty readers.
    info->flags = CKF_REMOVABLE_DEVICE | (token_slot(slot) ? CKF_TOKEN_PRESENT : 0);
    return done(line, CKR_OK);
}

CK_RV fake_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info) {
    CK_RV rv;
    std::string line = "C_GetTokenInfo slot=" + num(slot);
    if (failing("C_GetTokenInfo", &rv)) return done(line, rv);
    // An unknown id and a known but empty slot get different answers, so this order must stay:
    // token_slot is false for both.
    if (!valid_slot(slot)) return done(line, CKR_SLOT_ID_INVALID);
    if (!token_slot(slot)) return done(line, CKR_TOKEN_NOT_PRESENT);
    std::memset(info, 0, sizeof *info);
    pad_text(info->label, sizeof info->label, state().label.c_str());
    pad_text(info->manufacturerID, sizeof info->manufacturerID, "Varn tests");
    pad_text(info->model, sizeof info->model, "fake");
    pad_text(info->serialNumber, sizeof info->serialNumber, "0001");
    info->flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_RNG;
    // The configured limits are only reported here; the PIN entries below do not enforce them.
    info->ulMaxPinLen = state().max_pin;
    info->ulMinPinLen = state().min_pin;
    return done(line, CKR_OK);
}

CK_RV fake_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR *pin, CK_ULONG pin_len, CK_UTF8CHAR *label) {
    CK_RV rv;
    std::string line = "C_InitToken slot=" + num(slot) + " pin_len=" + std::to_string(pin_len);
    if (failing("C_InitToken", &rv)) return done(line, rv);
    if (!token_slot(slot)) return done(line, CKR_SLOT_ID_INVALID);
    // PKCS#11 forbids initialising a token while a session is open on it. This comes before the
    // PIN check, so a wrong PIN is not noticed until the sessions are closed.
    for (auto &entry : state().sessions)
        if (entry.second.slot == slot) return done(line, CKR_SESSION_EXISTS);
    if (std::string(reinterpret_cast<char *>(pin), pin_len) != state().so_pin)
        return done(line, CKR_PIN_INCORRECT);
    // Initialising wipes the objects but leaves both PINs as they were.
    state().objects.clear();
    // The label is exactly 32 bytes, padded with blanks and not terminated, so the length is given
    // here. For an all-blank label find_last_not_of returns npos, npos + 1 is 0, and the erase
    // leaves an empty text.
    std::string text(reinterpret_cast<char *>(label), 32);
    text.erase(text.find_last_not_of(' ') + 1);
    state().label = text;
    return done(line + " label=" + text, CKR_OK);
}

CK_RV fake_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR *pin, CK_ULONG pin_len) {
    CK_RV rv;
    std::string line = "C_InitPIN session=" + num(h) + " pin_len=" + std::to_string(pin_len);
    if (failing("C_InitPIN", &rv)) return done(line, rv);
    if (session_of(h) == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    // Only the security officer may set the user PIN this way; a logged-in user gets the same
    // answer as nobody.
    if (state().login != State::SecurityOfficer) return done(line, CKR_USER_NOT_LOGGED_IN);
    state().pin.assign(reinterpret_cast<char *>(pin), pin_len);
    return done(line, CKR_OK);
}

CK_RV fake_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR *old_pin, CK_ULONG old_len, CK_UTF8CHAR *new_pin,
                  CK_ULONG new_len) {
    CK_RV rv;
    std::string line = "C_SetPIN session=" + num(h) + " old_len=" + std::to_string(old_len) +
                       " new_len=" + std::to_string(new_len);
    if (failing("C_SetPIN", &rv)) return done(line, rv);
    if (session_of(h) == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    // The login state picks the PIN to change: the security officer's when that role is logged in,
    // otherwise the user's, even with nobody logged in. It is a reference, so the assignment below
    // changes the stored PIN itself.
    std::string &target = state().login == State::SecurityOfficer ? state().so_pin : state().pin;
    if (std::string(reinterpret_cast<char *>(old_pin), old_len) != target)
        return done(line, CKR_PIN_INCORRECT);
    target.assign(reinterpret_cast<char *>(new_pin), new_len);
    return done(line, CKR_OK);
}

// ---- sessions ----

CK_RV fake_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void *app, CK_NOTIFY notify,
                       CK_SESSION_HANDLE *h) {
    CK_RV rv;
    std::string line = "C_OpenSession slot=" + num(slot) + " flags=" + num(flags) +
                       " app=" + (app ? "set" : "null") + " notify=" + (notify ? "set" : "null");
    if (failing("C_OpenSession", &rv)) return done(line, rv);
    if (!state().initialized) return done(line, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!valid_slot(slot)) return done(line, CKR_SLOT_ID_INVALID);
    if (!token_slot(slot)) return done(line, CKR_TOKEN_NOT_PRESENT);
    // The standard requires this flag on every session, a remnant of the parallel sessions it once
    // had.
    if (!(flags & CKF_SERIAL_SESSION)) return done(line, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    // Handles start at 1, since 0 is the standard's invalid handle. It is taken only after all
    // checks, so refused calls use up no number.
    CK_SESSION_HANDLE handle = state().next_session++;
    Session session;
    session.slot = slot;
    session.flags = flags;
    state().sessions[handle] = session;
    *h = handle;
    return done(line + " session=" + num(handle), CKR_OK);
}

CK_RV fake_CloseSession(CK_SESSION_HANDLE h) {
    CK_RV rv;
    std::string line = "C_CloseSession session=" + num(h);
    if (failing("C_CloseSession", &rv)) return done(line, rv);
    // erase returns how many entries it removed, so 0 means the handle was unknown or already
    // closed.
    if (state().sessions.erase(h) == 0) return done(line, CKR_SESSION_HANDLE_INVALID);
    // The login belongs to the application and ends with its last session.
    if (state().sessions.empty()) state().login = State::Nobody;
    return done(line, CKR_OK);
}

CK_RV fake_CloseAllSessions(CK_SLOT_ID slot) {
    CK_RV rv;
    std::string line = "C_CloseAllSessions slot=" + num(slot);
    if (failing("C_CloseAllSessions", &rv)) return done(line, rv);
    // Clears without comparing slots: sessions can exist only on the one slot with a token. The
    // slot given is recorded but not checked.
    state().sessions.clear();
    state().login = State::Nobody;
    return done(line, CKR_OK);
}

CK_RV fake_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO *info) {
    CK_RV rv;
    std::string line = "C_GetSessionInfo session=" + num(h);
    if (failing("C_GetSessionInfo", &rv)) return done(line, rv);
    Session *s = session_of(h);
    if (s == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    info->slotID = s->slot;
    info->flags = s->flags;
    info->ulDeviceError = 0;
    // Read-write or read-only comes from the flags of this session, while the login is shared by
    // all of them. One C_Login therefore changes the state reported for each open session.
    bool rw = s->flags & CKF_RW_SESSION;
    switch (state().login) {
        case State::Nobody:
            info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
            break;
        case State::User:
            info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
            break;
        case State::SecurityOfficer:
            // The standard has no read-only state for the security officer, so the session's flags
            // do not matter here.
            info->state = CKS_RW_SO_FUNCTIONS;
            break;
    }
    return done(line, CKR_OK);
}

}  // namespace

// Where the last C_Login found its PIN, so that a test can see the caller clear it afterwards.
extern "C" {
// Holds the caller's own address, not a copy, so it may be read only while that buffer still
// exists. It is null until the first C_Login.
__attribute__((visibility("default"))) const unsigned char *fake_p11_last_pin = nullptr;
}

namespace {

CK_RV fake_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG pin_len) {
    CK_RV rv;
    // Noted before any check, so that a test can also look at the buffer after a refused or
    // injected failure.
    fake_p11_last_pin = pin;
    std::string line =
        "C_Login session=" + num(h) + " user=" + num(user) + " pin_len=" + std::to_string(pin_len);
    if (failing("C_Login", &rv)) return done(line, rv);
    if (session_of(h) == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    // Tested before the PIN, so a second login gets this answer even with a wrong PIN.
    if (state().login != State::Nobody) return done(line, CKR_USER_ALREADY_LOGGED_IN);
    std::string given(reinterpret_cast<char *>(pin), pin_len);
    // For an unknown user type this picks the user PIN, but the next line refuses such a type
    // before the comparison.
    const std::string &expected = user == CKU_SO ? state().so_pin : state().pin;
    if (user != CKU_SO && user != CKU_USER) return done(line, CKR_USER_TYPE_INVALID);
    if (given != expected) return done(line, CKR_PIN_INCORRECT);
    state().login = user == CKU_SO ? State::SecurityOfficer : State::User;
    return done(line, CKR_OK);
}

CK_RV fake_Logout(CK_SESSION_HANDLE h) {
    CK_RV rv;
    std::string line = "C_Logout session=" + num(h);
    if (failing("C_Logout", &rv)) return done(line, rv);
    if (session_of(h) == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    if (state().login == State::Nobody) return done(line, CKR_USER_NOT_LOGGED_IN);
    // Ends the login for the application as a whole. Sessions stay open, and a signature already
    // begun is not cancelled.
    state().login = State::Nobody;
    return done(line, CKR_OK);
}

// ---- objects ----

CK_RV fake_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_HANDLE *out) {
    CK_RV rv;
    std::string line = "C_CreateObject session=" + num(h) + " count=" + std::to_string(n) +
                       " attrs=" + attrs_text(t, n);
    if (failing("C_CreateObject", &rv)) return done(line, rv);
    Session *s = session_of(h);
    if (s == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    if (!(s->flags & CKF_RW_SESSION)) return done(line, CKR_SESSION_READ_ONLY);
    Object o;
    // The number is used up even when a check below refuses the object, so tests should not assume
    // consecutive handles.
    o.handle = state().next_object++;
    for (CK_ULONG i = 0; i < n; ++i) {
        const auto *p = static_cast<const unsigned char *>(t[i].pValue);
        // The bytes are copied, so the caller may reuse its template. A null pointer stores an
        // empty value whatever the length says, and a type given twice keeps the last value.
        o.attrs[t[i].type] = p ? Bytes(p, p + t[i].ulValueLen) : Bytes();
    }
    // The class is the one attribute insisted on. Other gaps show up later, for example as a
    // failed signature when a key number is missing.
    if (o.attrs.find(CKA_CLASS) == o.attrs.end()) return done(line, CKR_TEMPLATE_INCOMPLETE);
    // A private key counts as private even when its template omits CKA_PRIVATE. Creating it takes
    // a user login; the security officer's is not enough.
    bool is_private = flag(o, CKA_PRIVATE) || ulong_attr(o, CKA_CLASS, CKO_DATA) == CKO_PRIVATE_KEY;
    if (is_private && state().login != State::User) return done(line, CKR_USER_NOT_LOGGED_IN);
    state().objects.push_back(o);
    *out = o.handle;
    return done(line + " object=" + num(o.handle), CKR_OK);
}

CK_RV fake_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
    CK_RV rv;
    std::string line = "C_DestroyObject session=" + num(h) + " object=" + num(obj);
    if (failing("C_DestroyObject", &rv)) return done(line, rv);
    if (session_of(h) == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    auto &objs = state().objects;
    auto it =
        std::find_if(objs.begin(), objs.end(), [obj](const Object &o) { return o.handle == obj; });
    // Needs a valid session, but neither a read-write one nor a login. A signature begun with the
    // destroyed key fails later, when finish looks its handle up again.
    if (it == objs.end()) return done(line, CKR_OBJECT_HANDLE_INVALID);
    objs.erase(it);
    return done(line, CKR_OK);
}

// Applies to private keys alone, so the matching public key or certificate still shows its numbers
// under hide_public.
bool hidden(const Object &o, CK_ATTRIBUTE_TYPE type) {
    bool key = ulong_attr(o, CKA_CLASS, CKO_DATA) == CKO_PRIVATE_KEY;
    if (!key) return false;
    if (state().hide_public && (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT)) return true;
    return false;
}

// The secret RSA numbers of a key marked CKA_SENSITIVE. Modulus and public exponent are not among
// them and stay readable unless hidden.
bool sensitive(const Object &o, CK_ATTRIBUTE_TYPE type) {
    if (ulong_attr(o, CKA_CLASS, CKO_DATA) != CKO_PRIVATE_KEY || !flag(o, CKA_SENSITIVE))
        return false;
    switch (type) {
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
            return true;
        default:
            return false;
    }
}

CK_RV fake_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE *t,
                             CK_ULONG n) {
    CK_RV rv;
    std::string line = "C_GetAttributeValue session=" + num(h) + " object=" + num(obj) +
                       " count=" + std::to_string(n) + " query=" + attrs_text(t, n);
    if (failing("C_GetAttributeValue", &rv)) return done(line, rv);
    if (session_of(h) == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    const Object *o = object_of(obj);
    if (o == nullptr) return done(line, CKR_OBJECT_HANDLE_INVALID);
    // One bad attribute does not stop the loop: the others are still filled in, as PKCS#11 asks.
    // When several fail, the code of the last one is returned.
    rv = CKR_OK;
    for (CK_ULONG i = 0; i < n; ++i) {
        auto it = o->attrs.find(t[i].type);
        // Checked before presence, so a secret number the object lacks is also reported as
        // sensitive. The iterator may be at the end here and is not used until the next branch has
        // ruled that out.
        if (sensitive(*o, t[i].type)) {
            t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_SENSITIVE;
        } else if (it == o->attrs.end() || hidden(*o, t[i].type)) {
            t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (t[i].pValue == nullptr) {
            // A null buffer asks for the size. The usual caller does this first, allocates, and
            // calls again.
            t[i].ulValueLen = it->second.size();
        } else if (t[i].ulValueLen < it->second.size()) {
            // For a 256-byte modulus and a 128-byte buffer nothing is copied, and the length
            // becomes CK_UNAVAILABLE_INFORMATION, not the 256 that would be needed.
            t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(t[i].pValue, it->second.data(), it->second.size());
            t[i].ulValueLen = it->second.size();
        }
    }
    return done(line, rv);
}

CK_RV fake_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE *t, CK_ULONG n) {
    CK_RV rv;
    std::string line = "C_FindObjectsInit session=" + num(h) + " count=" + std::to_string(n) +
                       " attrs=" + attrs_text(t, n);
    if (failing("C_FindObjectsInit", &rv)) return done(line, rv);
    Session *s = session_of(h);
    if (s == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    // One search at a time per session: C_FindObjectsFinal must come before the next
    // C_FindObjectsInit, even when all matches were read.
    if (s->finding) return done(line, CKR_OPERATION_ACTIVE);
    s->finding = true;
    s->matches.clear();
    s->next_match = 0;
    // The matches are fixed now, so objects created during the search do not appear in it, and one
    // destroyed meanwhile still has its handle returned. An empty template matches every object.
    // The login is not consulted, so private objects are found too.
    for (const Object &o : state().objects) {
        bool match = true;
        for (CK_ULONG i = 0; i < n && match; ++i) {
            auto it = o.attrs.find(t[i].type);
            const auto *p = static_cast<const unsigned char *>(t[i].pValue);
            // The attribute must be present with the same length and the same bytes. A zero length
            // skips memcmp, whose pointer may then be null.
            match =
                it != o.attrs.end() && it->second.size() == t[i].ulValueLen &&
                (t[i].ulValueLen == 0 || std::memcmp(it->second.data(), p, t[i].ulValueLen) == 0);
        }
        if (match) s->matches.push_back(o.handle);
    }
    return done(line + " matches=" + std::to_string(s->matches.size()), CKR_OK);
}

CK_RV fake_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE *out, CK_ULONG max, CK_ULONG *found) {
    CK_RV rv;
    std::string line = "C_FindObjects session=" + num(h) + " max=" + std::to_string(max);
    if (failing("C_FindObjects", &rv)) return done(line, rv);
    Session *s = session_of(h);
    if (s == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    if (!s->finding) return done(line, CKR_OPERATION_NOT_INITIALIZED);
    *found = 0;
    // Continues where the last call stopped. With 5 matches and max 2, successive calls give 2, 2,
    // 1 and then 0, and that 0 with CKR_OK is the sign of the end.
    while (*found < max && s->next_match < s->matches.size())
        out[(*found)++] = s->matches[s->next_match++];
    return done(line + " found=" + std::to_string(*found), CKR_OK);
}

CK_RV fake_FindObjectsFinal(CK_SESSION_HANDLE h) {
    CK_RV rv;
    std::string line = "C_FindObjectsFinal session=" + num(h);
    if (failing("C_FindObjectsFinal", &rv)) return done(line, rv);
    Session *s = session_of(h);
    if (s == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    if (!s->finding) return done(line, CKR_OPERATION_NOT_INITIALIZED);
    // Only the flag is cleared; the old matches stay until the next C_FindObjectsInit empties
    // them.
    s->finding = false;
    return done(line, CKR_OK);
}

// ---- signing ----

CK_RV begin(Session::Op op, const char *name, CK_SESSION_HANDLE h, CK_MECHANISM *m,
            CK_OBJECT_HANDLE key) {
    CK_RV rv;
    std::string line = std::string(name) + " session=" + num(h) +
                       " mechanism=" + (m ? num(m->mechanism) : "null") +
                       " param_len=" + (m ? std::to_string(m->ulParameterLen) : "0") +
                       " key=" + num(key);
    if (failing(name, &rv)) return done(line, rv);
    Session *s = session_of(h);
    if (s == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    if (state().login != State::User) return done(line, CKR_USER_NOT_LOGGED_IN);
    // A signature begun and not finished blocks another on the same session, whether it was
    // C_SignInit or C_SignRecoverInit.
    if (s->op != Session::None) return done(line, CKR_OPERATION_ACTIVE);
    const Object *o = object_of(key);
    if (o == nullptr || ulong_attr(*o, CKA_CLASS, CKO_DATA) != CKO_PRIVATE_KEY)
        return done(line, CKR_KEY_HANDLE_INVALID);
    // A key without CKA_KEY_TYPE is taken for RSA, whereas a missing CKA_SIGN counts as not
    // permitted.
    if (ulong_attr(*o, CKA_KEY_TYPE, CKK_RSA) != CKK_RSA)
        return done(line, CKR_KEY_TYPE_INCONSISTENT);
    if (!flag(*o, CKA_SIGN)) return done(line, CKR_KEY_FUNCTION_NOT_PERMITTED);
    if (m == nullptr || (m->mechanism != CKM_RSA_PKCS && m->mechanism != CKM_RSA_X_509))
        return done(line, CKR_MECHANISM_INVALID);
    // Reached only when every check has passed, so a refused call leaves the session as it was.
    // The mechanism's parameter is recorded by length and otherwise ignored.
    s->op = op;
    s->mechanism = m->mechanism;
    s->key = key;
    return done(line, CKR_OK);
}

// The key's private operation with the mechanism's formatting, done by OpenSSL from the numbers
// the object was created with.
bool rsa_private(const Object &o, CK_MECHANISM_TYPE mech, const Bytes &in, Bytes &out) {
    // All eight numbers must be on the object: a missing one ends the loop below and the operation
    // fails.
    static const std::pair<CK_ATTRIBUTE_TYPE, const char *> names[] = {
        {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
        {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
        {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
        {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
        {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // Kept until OSSL_PARAM_BLD_to_param has run, because the builder only refers to the numbers
    // pushed into it. Freeing one inside the loop would leave it dangling.
    std::vector<BIGNUM *> bns;
    std::size_t modulus_len = 0;
    bool ok = bld != nullptr;
    for (const auto &entry : names) {
        auto it = o.attrs.find(entry.first);
        if (it == o.attrs.end()) {
            ok = false;
            break;
        }
        // The stored length of the modulus is taken as the size of the signature, so a 256-byte
        // value means 256 bytes out.
        if (entry.first == CKA_MODULUS) modulus_len = it->second.size();
        BIGNUM *bn = BN_bin2bn(it->second.data(), static_cast<int>(it->second.size()), nullptr);
        bns.push_back(bn);
        // ok comes first, so nothing is pushed after a failure or into a null builder.
        ok = ok && bn != nullptr && OSSL_PARAM_BLD_push_BN(bld, entry.second, bn);
    }
    OSSL_PARAM *params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY_CTX *ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    EVP_PKEY *pkey = nullptr;
    // Earlier failures arrive here as a null ctx, so this one result covers them all. The key
    // holds its own copy of the numbers, and the free functions below accept null, so the clean-up
    // needs no branches.
    ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
         EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *bn : bns) BN_free(bn);
    if (!ok) return false;
    Bytes block = in;
    // Raw RSA needs a block of exactly the modulus length, so shorter input gets zeros in front,
    // which keeps its value as a number: 20 bytes under a 256-byte modulus get 236 zeros. Longer
    // input is refused.
    if (mech == CKM_RSA_X_509) {
        if (block.size() > modulus_len)
            ok = false;
        else
            block.insert(block.begin(), modulus_len - block.size(), 0);
    }
    EVP_PKEY_CTX *sign = ok ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
    std::size_t len = modulus_len;
    out.assign(modulus_len, 0);
    // With CKM_RSA_PKCS OpenSSL adds the PKCS#1 v1.5 padding. No digest is set, so the input is
    // signed as given, and a caller wanting a DigestInfo has to supply it.
    ok = sign != nullptr && EVP_PKEY_sign_init(sign) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(
             sign, mech == CKM_RSA_PKCS ? RSA_PKCS1_PADDING : RSA_NO_PADDING) == 1 &&
         EVP_PKEY_sign(sign, out.data(), &len, block.data(), block.size()) == 1;
    out.resize(len);
    EVP_PKEY_CTX_free(sign);
    EVP_PKEY_free(pkey);
    return ok;
}

CK_RV finish(Session::Op op, const char *name, CK_SESSION_HANDLE h, CK_BYTE *data, CK_ULONG len,
             CK_BYTE *sig, CK_ULONG *sig_len) {
    CK_RV rv;
    std::string line = std::string(name) + " session=" + num(h) +
                       " data=" + (data ? hex(data, len) : "-") +
                       " data_len=" + std::to_string(len) + " out=" + (sig ? "set" : "null") +
                       " out_len_in=" + std::to_string(*sig_len);
    // Looked up before the failure check, so that an injected failure can also end the operation.
    // It may still be null there.
    Session *s = session_of(h);
    if (failing(name, &rv)) {
        if (s) s->op = Session::None;  // a failed call ends the operation
        return done(line, rv);
    }
    if (s == nullptr) return done(line, CKR_SESSION_HANDLE_INVALID);
    // A mismatch, such as C_Sign after C_SignRecoverInit, is refused but leaves the begun
    // operation active.
    if (s->op != op) return done(line, CKR_OPERATION_NOT_INITIALIZED);
    const Object *o = object_of(s->key);
    // The key was destroyed after the operation began; ending the operation frees the session for
    // another.
    if (o == nullptr) {
        s->op = Session::None;
        return done(line, CKR_KEY_HANDLE_INVALID);
    }
    Bytes out;
    // The signature is computed even for a size query, so the length reported is the real one.
    // Whatever goes wrong inside, an incomplete key included, is answered as CKR_DATA_LEN_RANGE.
    if (!rsa_private(*o, s->mechanism, Bytes(data, data + len), out)) {
        s->op = Session::None;
        return done(line, CKR_DATA_LEN_RANGE);
    }
    // A size query, like the short buffer below, keeps the operation active so that the caller can
    // repeat the call with the same data and enough room.
    if (sig == nullptr) {
        *sig_len = out.size();
        return done(line + " out_len=" + std::to_string(*sig_len), CKR_OK);
    }
    if (*sig_len < out.size()) {
        *sig_len = out.size();
        return done(line + " out_len=" + std::to_string(*sig_len), CKR_BUFFER_TOO_SMALL);
    }
    std::memcpy(sig, out.data(), out.size());
    *sig_len = out.size();
    // The signature has been handed over, so the next one needs a new init call.
    s->op = Session::None;
    return done(line + " out_len=" + std::to_string(*sig_len), CKR_OK);
}

CK_RV fake_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM *m, CK_OBJECT_HANDLE key) {
    return begin(Session::Sign, "C_SignInit", h, m, key);
}
CK_RV fake_Sign(CK_SESSION_HANDLE h, CK_BYTE *d, CK_ULONG n, CK_BYTE *sig, CK_ULONG *len) {
    return finish(Session::Sign, "C_Sign", h, d, n, sig, len);
}
// The computation is the same as for C_Sign; the separate Op value keeps the two init and finish
// pairs from being mixed.
CK_RV fake_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM *m, CK_OBJECT_HANDLE key) {
    return begin(Session::SignRecover, "C_SignRecoverInit", h, m, key);
}
CK_RV fake_SignRecover(CK_SESSION_HANDLE h, CK_BYTE *d, CK_ULONG n, CK_BYTE *sig, CK_ULONG *len) {
    return finish(Session::SignRecover, "C_SignRecover", h, d, n, sig, len);
}

// Every entry this module does not offer answers CKR_FUNCTION_NOT_SUPPORTED.
template <typename... Args>
CK_RV unsupported(Args...) {
    // Not wrapped in Entry, so it makes its own pause.
    CountPause pause;
    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    // The result is ignored because rv changes only when a rule applies. All these entries share
    // the name "unsupported" in the counters and in the record, so one fail=unsupported:RV rule
    // covers them together.
    failing("unsupported", &rv);
    return done("unsupported", rv);
}

// Declared ahead because make_list needs its address, while its body needs the list that make_list
// builds.
CK_RV fake_GetFunctionList(CK_FUNCTION_LIST **list);

// Every slot is filled by hand. One left out would stay null from the initialisation below, and a
// caller going through it would crash instead of getting an error code. The type of each slot
// picks the parameters of the unsupported template.
CK_FUNCTION_LIST make_list() {
    CK_FUNCTION_LIST f{};
    f.version = {2, 20};
    f.C_Initialize = Entry<fake_Initialize>::call;
    f.C_Finalize = Entry<fake_Finalize>::call;
    f.C_GetInfo = Entry<fake_GetInfo>::call;
    f.C_GetFunctionList = Entry<fake_GetFunctionList>::call;
    f.C_GetSlotList = Entry<fake_GetSlotList>::call;
    f.C_GetSlotInfo = Entry<fake_GetSlotInfo>::call;
    f.C_GetTokenInfo = Entry<fake_GetTokenInfo>::call;
    f.C_GetMechanismList = unsupported;
    f.C_GetMechanismInfo = unsupported;
    f.C_InitToken = Entry<fake_InitToken>::call;
    f.C_InitPIN = Entry<fake_InitPIN>::call;
    f.C_SetPIN = Entry<fake_SetPIN>::call;
    f.C_OpenSession = Entry<fake_OpenSession>::call;
    f.C_CloseSession = Entry<fake_CloseSession>::call;
    f.C_CloseAllSessions = Entry<fake_CloseAllSessions>::call;
    f.C_GetSessionInfo = Entry<fake_GetSessionInfo>::call;
    f.C_GetOperationState = unsupported;
    f.C_SetOperationState = unsupported;
    f.C_Login = Entry<fake_Login>::call;
    f.C_Logout = Entry<fake_Logout>::call;
    f.C_CreateObject = Entry<fake_CreateObject>::call;
    f.C_CopyObject = unsupported;
    f.C_DestroyObject = Entry<fake_DestroyObject>::call;
    f.C_GetObjectSize = unsupported;
    f.C_GetAttributeValue = Entry<fake_GetAttributeValue>::call;
    f.C_SetAttributeValue = unsupported;
    f.C_FindObjectsInit = Entry<fake_FindObjectsInit>::call;
    f.C_FindObjects = Entry<fake_FindObjects>::call;
    f.C_FindObjectsFinal = Entry<fake_FindObjectsFinal>::call;
    f.C_EncryptInit = unsupported;
    f.C_Encrypt = unsupported;
    f.C_EncryptUpdate = unsupported;
    f.C_EncryptFinal = unsupported;
    f.C_DecryptInit = unsupported;
    f.C_Decrypt = unsupported;
    f.C_DecryptUpdate = unsupported;
    f.C_DecryptFinal = unsupported;
    f.C_DigestInit = unsupported;
    f.C_Digest = unsupported;
    f.C_DigestUpdate = unsupported;
    f.C_DigestKey = unsupported;
    f.C_DigestFinal = unsupported;
    f.C_SignInit = Entry<fake_SignInit>::call;
    f.C_Sign = Entry<fake_Sign>::call;
    f.C_SignUpdate = unsupported;
    f.C_SignFinal = unsupported;
    f.C_SignRecoverInit = Entry<fake_SignRecoverInit>::call;
    f.C_SignRecover = Entry<fake_SignRecover>::call;
    f.C_VerifyInit = unsupported;
    f.C_Verify = unsupported;
    f.C_VerifyUpdate = unsupported;
    f.C_VerifyFinal = unsupported;
    f.C_VerifyRecoverInit = unsupported;
    f.C_VerifyRecover = unsupported;
    f.C_DigestEncryptUpdate = unsupported;
    f.C_DecryptDigestUpdate = unsupported;
    f.C_SignEncryptUpdate = unsupported;
    f.C_DecryptVerifyUpdate = unsupported;
    f.C_GenerateKey = unsupported;
    f.C_GenerateKeyPair = unsupported;
    f.C_WrapKey = unsupported;
    f.C_UnwrapKey = unsupported;
    f.C_DeriveKey = unsupported;
    f.C_SeedRandom = unsupported;
    f.C_GenerateRandom = unsupported;
    f.C_GetFunctionStatus = unsupported;
    f.C_CancelFunction = unsupported;
    f.C_WaitForSlotEvent = unsupported;
    return f;
}

// One list for the whole process: callers get its address and may use it for as long as the module
// is loaded.
CK_FUNCTION_LIST g_list = make_list();

CK_RV fake_GetFunctionList(CK_FUNCTION_LIST **list) {
    CK_RV rv;
    if (failing("C_GetFunctionList", &rv)) return done("C_GetFunctionList", rv);
    if (list == nullptr) return done("C_GetFunctionList", CKR_ARGUMENTS_BAD);
    // Reports success while *list keeps the caller's value, so a caller can notice only if it had
    // set the pointer to null beforehand.
    if (state().no_list) return done("C_GetFunctionList", CKR_OK);
    *list = &g_list;
    return done("C_GetFunctionList", CKR_OK);
}

// Runs while the module is being loaded, so the options hold from the very first call. state()
// builds itself on demand and does not depend on the order of constructors.
__attribute__((constructor)) void read_environment() {
    if (const char *opts = std::getenv("FAKE_PKCS11_OPTIONS")) configure(opts);
}

}  // namespace

#ifndef FAKE_PKCS11_WITHOUT_FUNCTION_LIST
// With the macro defined the symbol does not exist at all and dlsym fails. That differs from
// no_list, where the call succeeds but gives nothing.
FAKE_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list) {
    return Entry<fake_GetFunctionList>::call(list);
}
#endif

// The tests' side door: options, the call record, and a reset of the record.
FAKE_API void fake_p11_configure(const char *options) {
    configure(options);
}
FAKE_API const char *fake_p11_record(void) {
    // Points into the live record: the next recorded call or a clear may move or change it, so
    // copy the text first.
    return state().record.c_str();
}
FAKE_API void fake_p11_clear_record(void) {
    // Empties the text in memory only. The call counters run on and the FAKE_PKCS11_RECORD file
    // keeps its lines, so after a clear the line number no longer equals the N of fail_call.
    state().record.clear();
}
// The sessions open now, and whether anyone is logged in.
FAKE_API unsigned long fake_p11_open_sessions(void) {
    return state().sessions.size();
}
FAKE_API int fake_p11_logged_in(void) {
    // Gives 1 for the user and for the security officer alike.
    return state().login != State::Nobody;
}
