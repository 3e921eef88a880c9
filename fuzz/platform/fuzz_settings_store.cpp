// Fuzzes the settings store's reading of its file: whatever Varn.json holds, opening the key and
// reading values never crashes, and a value is either absent or within the caller's limit,
// the same text whatever limit it fits.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/settings.h"
#include "scratch_dir.h"

namespace {

using varn::settings::Key;

std::string g_file;

// The names the kit reads, and one that no writer uses.
const char *const kNames[] = {"x509_user_cert", "x509_user_key", "x509_user_proxy", "x509_cert_dir",
                              "x509_cert_file", "PKCS11.DLL",    "unknown"};

bool write_settings(const uint8_t *data, size_t size) {
    FILE *f = fopen(g_file.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A private configuration folder, in memory where the machine has one.
    const std::string &made = varn::fuzz::make_scratch_dir("settings");
    setenv("XDG_CONFIG_HOME", made.c_str(), 1);
    std::string folder = made + "/Tolvex";
    if (mkdir(folder.c_str(), 0700) != 0) abort();
    g_file = varn::settings::key_file(varn::settings::kVarnKey);
    if (g_file != folder + "/Varn.json") abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!write_settings(data, size)) abort();
    std::optional<Key> key = Key::open(varn::settings::kVarnKey, false);
    if (!key) return 0;
    for (const char *name : kNames) {
        std::optional<std::string> full = key->query_value(name);
        if (full && full->size() > varn::settings::kValueLimit) abort();
        std::optional<std::string> small = key->query_value(name, 8);
        if (small && (small->size() > 8 || !full || *small != *full)) abort();
        if (full && full->size() <= 8 && !small) abort();
    }
    return 0;
}
