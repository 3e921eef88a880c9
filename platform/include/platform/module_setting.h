#pragma once
// The settings value that names the PKCS#11 module, and what a program says when there is none.
#include <string>

#include "varn/export.h"

namespace varn::settings {

inline constexpr const char *kModuleValue = "PKCS11.DLL";

// Whether the kit's settings name a PKCS#11 module (the value can be read).
VARN_API bool module_configured();

// "<program>: no PKCS#11 module is configured\n  Name one with -module PATH or as "PKCS11.DLL"
// in <settings file>.\n"
VARN_API std::string module_hint(const std::string &program);

}  // namespace varn::settings
