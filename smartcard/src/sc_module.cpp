// The PKCS#11 module named by the settings value "PKCS11.DLL", the shared return-code text, and
// opening and closing card sessions.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "pin_prompt.h"
#include "platform/dynload.h"
#include "platform/settings.h"
#include "sc_errors.h"
#include "sc_internal.h"
#include "scutils.h"

using namespace varn::err;

namespace {

// Loaded once and kept until the process ends; the list is never given back with C_Finalize.
varn::dynload::Handle g_module = nullptr;
CK_FUNCTION_LIST_PTR g_functions = nullptr;
// Per thread, so that a text handed out stays what it was while other threads format theirs.
thread_local char g_message[256];
// The module a program chose for this run (sc_use_module), before the setting.
std::optional<std::string> g_chosen_module;

constexpr std::size_t kNameBuffer = 512;
constexpr std::size_t kPinBuffer = 256;
constexpr CK_ULONG kMaxSlots = 20;

// The function list when held, or the code a module gives for calls before initialisation.
}  // namespace

using varn::sc::functions_or_rv;

namespace varn::sc {

CK_FUNCTION_LIST_PTR held_functions() {
    return g_functions;
}

}  // namespace varn::sc

namespace {

CK_FUNCTION_LIST_PTR sc_get_function_list_impl() {
    if (g_functions != nullptr) return g_functions;
    if (g_module == nullptr) {
        // "NONE" names the module when the setting cannot be read; the buffer's limit keeps
        // a name from running past it. A module the program chose comes first.
        char name[kNameBuffer] = "NONE";
        std::string tried = name;
        // A settings file someone else could write names no module: it would run their code
        // here. That, and a name too long to read, is said after the name tried.
        std::string unreadable;
        if (g_chosen_module) {
            tried = *g_chosen_module;
            g_module = varn::dynload::Module::load(tried.c_str()).release();
        } else if (auto key =
                       varn::settings::Key::open(varn::settings::kVarnKey, false, &unreadable)) {
            if (std::optional<std::string> value =
                    key->query_value("PKCS11.DLL", kNameBuffer - 1, &unreadable)) {
                std::memset(name, 0, sizeof name);
                std::memcpy(name, value->data(), value->size());
                tried = name;
                // Kept for the life of the process: the function list points into it.
                g_module = varn::dynload::Module::load(name).release();
            }
        }
        if (g_module == nullptr) {
            if (unreadable.empty())
                SCERR(SCERR_F_SCINIT, SCERR_R_NO_PKCS11_DLL, "Name of DLL=", tried.c_str());
            else
                SCERR(SCERR_F_SCINIT, SCERR_R_NO_PKCS11_DLL, "Name of DLL=", tried.c_str(),
                      "\n        ", unreadable);
            return nullptr;
        }
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(
        varn::dynload::get_proc(g_module, "C_GetFunctionList"));
    if (get_list == nullptr) {
        SCERR(SCERR_F_LOAD_DLL, SCERR_R_NO_PKCS11_DLL, "Cant find C_GetFunctionList");
        return nullptr;
    }
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_RV rv = varn::sc::call(get_list, &list);
    if (rv != CKR_OK || list == nullptr) {
        // A module that answers OK without a list cannot be used either; the record
        // shows what it answered.
        SCERR(SCERR_F_LOAD_DLL, SCERR_R_UNSUPPORTED, sc_ERR_code(rv));
        return nullptr;
    }
    g_functions = list;
    return g_functions;
}

int sc_init_one_impl(CK_SLOT_ID *slot) {
    CK_FUNCTION_LIST_PTR f = sc_get_function_list();
    if (f == nullptr) return SCERR_R_INITIALIZE;
    CK_RV rv = varn::sc::call(f->C_Initialize, nullptr);
    // Every sc_init initialises the module again; a conforming module answers that with
    // "already initialized", which is no failure.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        SCERR(SCERR_F_SCINIT, SCERR_R_INITIALIZE, sc_ERR_code(rv));
        return SCERR_R_INITIALIZE;
    }
    CK_SLOT_ID slots[kMaxSlots] = {};
    CK_ULONG count = kMaxSlots;
    rv = varn::sc::call(f->C_GetSlotList, CK_FALSE, slots, &count);
    if (rv != CKR_OK) {
        SCERR(SCERR_F_SCINIT, SCERR_R_GETSLOTLIST, sc_ERR_code(rv));
        return SCERR_R_GETSLOTLIST;
    }
    if (count == 0) {
        SCERR(SCERR_F_SCINIT, SCERR_R_OPENSESSION, "\n       No SmartCard readers found");
        return SCERR_R_OPENSESSION;
    }
    if (slot != nullptr) *slot = slots[0];
    return 0;
}

int sc_init_info_impl(CK_SLOT_ID *slot, CK_TOKEN_INFO *info) {
    CK_FUNCTION_LIST_PTR f;
    CK_RV rv = functions_or_rv(f);
    if (rv == CKR_OK) rv = varn::sc::call(f->C_GetTokenInfo, *slot, info);
    if (rv != CKR_OK) {
        SCERR(SCERR_F_SCINIT, SCERR_R_LOGIN, "While reading Smart Card Info", sc_ERR_code(rv));
        return SCERR_R_LOGIN;
    }
    return 0;
}

int sc_init_open_login_impl(CK_SESSION_HANDLE *session, CK_SLOT_ID *slot, const char *pin,
                            CK_USER_TYPE user_type) {
    CK_FUNCTION_LIST_PTR f;
    CK_RV rv = functions_or_rv(f);
    if (rv == CKR_OK)
        rv = varn::sc::call(f->C_OpenSession, *slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                            nullptr, session);
    if (rv != CKR_OK) {
        SCERR(SCERR_F_SCINIT, SCERR_R_OPENSESSION, sc_ERR_code(rv));
        return SCERR_R_OPENSESSION;
    }
    char typed[kPinBuffer];
    OPENSSL_cleanse(typed, sizeof typed);
    if (pin == nullptr) {
        int entered = 0;
        varn::pin::Answer answer = varn::pin::ask(
            user_type == CKU_USER ? "Smart Card User PIN:" : "Smart Card SO PIN:", typed,
            sizeof typed, &entered);
        if (answer != varn::pin::Answer::Entered) {
            // No PIN was given: a login with an empty one would spend one of the card's
            // tries, and a card locks after a few of them.
            OPENSSL_cleanse(typed, sizeof typed);
            SCERR(SCERR_F_SCINIT, SCERR_R_LOGIN,
                  answer == varn::pin::Answer::Cancelled
                      ? "\n        PIN entry cancelled"
                      : "\n        PIN dialog could not be shown");
            return SCERR_R_LOGIN;
        }
        typed[sizeof typed - 1] = '\0';
        pin = typed;
    }
    rv = varn::sc::call(f->C_Login, *session, user_type,
                        reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin)),
                        static_cast<CK_ULONG>(std::strlen(pin)));
    OPENSSL_cleanse(typed, sizeof typed);
    if (rv != CKR_OK) {
        SCERR(SCERR_F_SCINIT, SCERR_R_LOGIN, sc_ERR_code(rv));
        return SCERR_R_LOGIN;
    }
    return 0;
}

int use_module(const char *name) {
    if (g_module != nullptr) return 1;
    if (name != nullptr)
        g_chosen_module = name;
    else
        g_chosen_module.reset();
    return 0;
}

}  // namespace

extern "C" {

// Cannot throw: a format into a static buffer.
VARN_API char *sc_ERR_code(CK_RV rv) {
    std::snprintf(g_message, sizeof g_message, "PKCS#11 return=0x%8.8lx", rv);
    return g_message;
}

// Out of memory changes nothing and is told as 1 alone, like a module loaded already.
VARN_API int sc_use_module(const char *name) {
    return varn::err::guarded(1, [&] { return use_module(name); });
}

VARN_API CK_FUNCTION_LIST_PTR sc_get_function_list(void) {
    return varn::sc::guarded(SCERR_F_LOAD_DLL, CK_FUNCTION_LIST_PTR{},
                             [&] { return sc_get_function_list_impl(); });
}

VARN_API int sc_init_one(CK_SLOT_ID *slot) {
    return varn::sc::guarded(SCERR_F_SCINIT, int{SCERR_R_INITIALIZE},
                             [&] { return sc_init_one_impl(slot); });
}

VARN_API int sc_init_info(CK_SLOT_ID *slot, CK_TOKEN_INFO *info) {
    return varn::sc::guarded(SCERR_F_SCINIT, int{SCERR_R_LOGIN},
                             [&] { return sc_init_info_impl(slot, info); });
}

VARN_API int sc_init_open_login(CK_SESSION_HANDLE *session, CK_SLOT_ID *slot, const char *pin,
                                CK_USER_TYPE user_type) {
    return varn::sc::guarded(SCERR_F_SCINIT, int{SCERR_R_LOGIN}, [&] {
        return sc_init_open_login_impl(session, slot, pin, user_type);
    });
}

// Cannot throw: the barriers of its two steps.
VARN_API int sc_init(CK_SESSION_HANDLE *session, const char *card, CK_SLOT_ID *slot,
                     const char *pin, CK_USER_TYPE user_type, int slot_known) {
    (void)card;  // the session is on the first slot listed, or on the caller's slot
    CK_SLOT_ID own_slot = 0;
    if (slot == nullptr) slot = &own_slot;
    if (slot_known == 0) {
        int rc = sc_init_one(slot);
        if (rc != 0) return rc;
    }
    return sc_init_open_login(session, slot, pin, user_type);
}

// Cannot throw: the module's C calls.
VARN_API int sc_final(CK_SESSION_HANDLE session) {
    if (g_functions != nullptr) {
        varn::sc::call(g_functions->C_Logout, session);
        varn::sc::call(g_functions->C_CloseSession, session);
    }
    return 0;
}

}  // extern "C"
