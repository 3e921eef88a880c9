#pragma once
// Shared by the tests of the smart-card layer and its callers. The layer keeps the loaded module
// for the life of the process, so every case that needs a fresh module runs in a fresh process.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdio>
#include <fstream>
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

// The C_CreateObject lines that put a user's certificate and key on a fake card under "me",
// written through the layer in a fresh process (the card tool's way), for the fake module's
// objects= option: a process that starts from them has loaded no module of its own yet.
inline void write_card_objects(const std::string &file, const testing::Credential &user) {
    EXPECT_EQ("", in_card_process([&] {
                  CK_SESSION_HANDLE s = open_session("1234");
                  ASSERT_EQ(sc_create_cert_obj(s, "me", user.cert.get()), 0);
                  ASSERT_EQ(sc_create_priv_key_obj(s, "me", user.key.get()), 0);
                  sc_final(s);
                  std::ofstream out(file);
                  for (const testing::fake_p11::Call &c :
                       testing::fake_p11::calls_named("C_CreateObject"))
                      out << "C_CreateObject attrs=" << c.field("attrs") << "\n";
              }));
}

}  // namespace varn::sctest
