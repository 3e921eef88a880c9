#pragma once
// Shared by the tests of the smart-card layer and its callers. The layer keeps the loaded module
// for the life of the process, so every case that needs a fresh module runs in a fresh process.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "error_queue/error_queue.h"
#include "fake_pkcs11/fake_pkcs11.h"
#include "fresh_process/fresh_process.h"
#include "hex.h"
#include "platform/ui_scripted.h"
#include "reasons.h"
#include "scutils.h"
#include "softhsm/softhsm.h"
#include "sslutils.h"

namespace varn::sctest {

using testing::ErrorRecord;

// Runs fn in a fresh process with the error tables loaded (prxyerr 128, scerr 129); its
// assertions count in the calling test. Empty when the child itself ended well.
inline std::string in_card_process(const std::function<void()> &fn) {
    return testing::in_fresh_process([&] {
        ERR_load_prxyerr_strings(0);
        ERR_clear_error();
        fn();
        ERR_clear_error();
    });
}

inline ErrorRecord sc_record(const std::string &func, int reason, const std::string &data = {}) {
    ErrorRecord r;
    r.lib = ERR_user_lib_scerr_num();
    r.func = func;
    r.reason = reason;
    r.data = data;
    return r;
}

inline ErrorRecord prxy_record(const std::string &func, int reason, const std::string &data = {}) {
    ErrorRecord r;
    r.lib = ERR_user_lib_prxyerr_num();
    r.func = func;
    r.reason = reason;
    r.data = data;
    return r;
}

inline std::string rv_text(unsigned long rv) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "PKCS#11 return=0x%8.8lx", rv);
    return buf;
}

inline std::string records() {
    return testing::describe(testing::drain_errors());
}
inline std::string records(const std::vector<ErrorRecord> &want) {
    return testing::describe(want);
}

// The PIN dialog answered with the given PIN (OK).
inline void answer_pin(ui::ScopedScriptedUi &ui, const std::string &pin) {
    ui->push_dialog({ui::DialogStep::type(3692, pin), ui::DialogStep::press(ui::IDOK)});
}

// Opens a logged-in session on the first slot with the PIN given.
inline CK_SESSION_HANDLE open_session(const char *pin) {
    CK_SESSION_HANDLE s = 0;
    int rc = sc_init(&s, "card", nullptr, pin, CKU_USER, 0);
    EXPECT_EQ(rc, 0) << "sc_init: " << records();
    return s;
}

using testing::hex;

}  // namespace varn::sctest
