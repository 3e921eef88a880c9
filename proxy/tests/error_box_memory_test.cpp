// The error box when memory runs out: its own program, because OpenSSL takes an allocator only
// before its first allocation.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdlib>
#include <cstring>

#include "platform/ui_scripted.h"
#include "sslutils.h"

namespace {

// Allocations made by the kit's error box itself fail while this is set.
bool g_fail_error_box = false;

bool from_error_box(const char *file) {
    std::size_t n = file != nullptr ? std::strlen(file) : 0;
    return n >= 10 && std::strcmp(file + n - 10, "errors.cpp") == 0;
}

void *test_malloc(std::size_t n, const char *file, int) {
    if (g_fail_error_box && from_error_box(file)) return nullptr;
    return std::malloc(n);
}
void *test_realloc(void *p, std::size_t n, const char *file, int) {
    if (g_fail_error_box && from_error_box(file)) return nullptr;
    return std::realloc(p, n);
}
void test_free(void *p, const char *, int) {
    std::free(p);
}

// Before main, so before anything of OpenSSL has allocated.
const bool g_installed = CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free) == 1;

TEST(MessageBoxReport, NothingShownIsNotReportedAsShown) {
    ASSERT_TRUE(g_installed);
    ERR_load_prxyerr_strings(0);
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "text buffer cannot be made" : "memory enough");
        ERR_clear_error();
        varn::ui::ScopedScriptedUi ui;
        proxy_password_callback_no_prompt(nullptr, 0, 0, nullptr);
        g_fail_error_box = fail;
        int result = ERR_print_errors_MessageBox(nullptr, "Create proxy");
        g_fail_error_box = false;
        EXPECT_EQ(result, fail ? 1 : 0);
        EXPECT_EQ(ui->boxes().size(), fail ? 0u : 1u);
    }
}

}  // namespace
