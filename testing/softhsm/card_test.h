#pragma once
// Shared by the tests of the smart-card layer and its callers. The layer keeps the loaded module
// for the life of the process, so every case that needs a fresh module runs in a forked child and
// reports back as text.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_pkcs11/fake_pkcs11.h"
#include "pki/child.h"
#include "pki/error_queue.h"
#include "platform/ui_scripted.h"
#include "scutils.h"
#include "softhsm/softhsm.h"
#include "sslutils.h"

namespace varn::sctest {

using testing::ErrorRecord;

// Checks made inside a child: each failed one adds a line to the report.
class Checks {
  public:
    void check(bool ok, const std::string &what, int line) {
        if (!ok) out_ << "line " << line << ": " << what << "\n";
    }
    template <typename A, typename B>
    void equal(const A &got, const B &want, const std::string &what, int line) {
        if (!(got == want)) {
            std::ostringstream s;
            s << what << "\n    got:  " << ::testing::PrintToString(got)
              << "\n    want: " << ::testing::PrintToString(want);
            check(false, s.str(), line);
        }
    }
    std::string report() const { return out_.str(); }

  private:
    std::ostringstream out_;
};

#define SC_CHECK(c, cond) (c).check((cond), #cond, __LINE__)
#define SC_EQUAL(c, got, want) (c).equal((got), (want), #got, __LINE__)

// Runs fn in a fresh child with the error tables loaded (prxyerr 128, scerr 129). Under the
// sanitizers in_child checks the child for leaks before it leaves.
inline std::string in_fresh_process(const std::function<void(Checks &)> &fn) {
    return testing::in_child([&] {
        Checks c;
        {
            ERR_load_prxyerr_strings(0);
            ERR_clear_error();
            fn(c);
            ERR_clear_error();
        }
        return c.report();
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
inline CK_SESSION_HANDLE open_session(Checks &c, const char *pin, int line) {
    CK_SESSION_HANDLE s = 0;
    int rc = sc_init(&s, "card", nullptr, pin, CKU_USER, 0);
    c.equal(rc, 0, "sc_init", line);
    if (rc != 0) c.check(false, records(), line);
    return s;
}

inline std::string hex(const unsigned char *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace varn::sctest
