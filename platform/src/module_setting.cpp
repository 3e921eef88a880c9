/*
 * Checks whether the settings hold a module value, without creating the settings file, and words
 * the message that tells the user how to name one.
 */
#include "platform/module_setting.h"

#include "platform/settings.h"

namespace varn::settings {

bool module_configured() {
    std::optional<Key> key = Key::open(kVarnKey, false);
    return key && key->query_value(kModuleValue, kValueLimit).has_value();
}

std::string module_hint(const std::string &program) {
    return program + ": no PKCS#11 module is configured\n  Name one with -module PATH or as \"" +
           kModuleValue + "\" in " + key_file(kVarnKey) + ".\n";
}

}  // namespace varn::settings
