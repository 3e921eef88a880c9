/*
 * Tests the dynload wrapper, which loads shared objects and reports failures through a last-error
 * code and text. A small test module, named by VARN_TEST_MODULE, exports a known function, and the
 * tests use it for successful loads, for lookups that must fail, and for the passing of ownership
 * between Module objects. The code is reset by success and kept per thread, so the tests check it
 * right after the call in question.
 */
#include "platform/dynload.h"

#include <gtest/gtest.h>

#include <thread>

namespace varn::dynload {
namespace {

using AnswerFn = int (*)();

TEST(DynloadTest, LoadsModuleAndFindsExportedSymbol) {
    Handle h = load_library(VARN_TEST_MODULE);
    ASSERT_NE(h, nullptr) << last_error_text();
    EXPECT_EQ(last_error(), 0u);
    auto fn = reinterpret_cast<AnswerFn>(get_proc(h, "varn_test_answer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(last_error(), 0u);
    EXPECT_EQ(fn(), 42);
    Module m(Module::load(VARN_TEST_MODULE));  // closes its own reference
    EXPECT_TRUE(m);
    // The temporary opens the module and closes it at once. The reference held by h must keep the
    // library loaded, so the symbol is still found at the same address.
    Module::load(VARN_TEST_MODULE);
    EXPECT_EQ(get_proc(h, "varn_test_answer"), reinterpret_cast<void *>(fn));
}

TEST(DynloadTest, FailuresSetTheLoaderCodes) {
    Module m = Module::load(VARN_TEST_MODULE);
    ASSERT_TRUE(m);
    struct Case {
        const char *label;
        bool load;  // else look up in the test module
        const char *name;
        unsigned long code;
    };
    // /etc/passwd exists but is no shared object, and it must give the same code as a missing
    // file.
    const Case cases[] = {
        {"missing file", true, "/nonexistent/varn/libnothing.so", kErrModNotFound},
        {"bare name not on the path", true, "gssapi32.dll", kErrModNotFound},
        {"not a shared object", true, "/etc/passwd", kErrModNotFound},
        {"missing symbol", false, "varn_no_such_symbol", kErrProcNotFound},
        {"hidden symbol", false, "varn_test_hidden", kErrProcNotFound},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A success first, so that each failure is seen to set the code.
        ASSERT_NE(m.symbol("varn_test_answer"), nullptr);
        ASSERT_EQ(last_error(), 0u);
        void *p = c.load ? load_library(c.name) : m.symbol(c.name);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(last_error(), c.code);
        EXPECT_NE(last_error_text().find(c.name), std::string::npos) << last_error_text();
    }
}

TEST(DynloadTest, NullModuleIsNotTheWholeProcess) {
    // dlsym would find this in libc through RTLD_DEFAULT.
    EXPECT_EQ(get_proc(nullptr, "malloc"), nullptr);
    EXPECT_EQ(last_error(), kErrProcNotFound);
    // Plain dlopen would take null to mean the main program and return a handle to it.
    EXPECT_EQ(load_library(nullptr), nullptr);
    EXPECT_EQ(last_error(), kErrModNotFound);
}

TEST(DynloadTest, LastErrorIsPerThread) {
    EXPECT_EQ(load_library("/nonexistent/libx.so"), nullptr);
    ASSERT_EQ(last_error(), kErrModNotFound);
    // A start value that the thread is not expected to report, so the 0 checked below must come
    // from the thread itself.
    unsigned long seen_in_thread = 99;
    std::thread t([&] {
        seen_in_thread = last_error();
        Module m = Module::load(VARN_TEST_MODULE);
        // Leaves a different failure in the thread, which must not replace the code that the main
        // thread still holds.
        m.symbol("varn_no_such_symbol");
    });
    t.join();
    EXPECT_EQ(seen_in_thread, 0u);
    EXPECT_EQ(last_error(), kErrModNotFound);
}

TEST(DynloadTest, ModuleMovesOwnership) {
    Module a = Module::load(VARN_TEST_MODULE);
    ASSERT_TRUE(a);
    Handle h = a.get();
    Module b(std::move(a));
    // A moved-from Module must be empty, or both objects would close the same handle.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), h);
    Module c;
    c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(c.get(), h);
    EXPECT_NE(c.symbol("varn_test_answer"), nullptr);
}

}  // namespace
}  // namespace varn::dynload
