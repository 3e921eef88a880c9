// The exported face of the pass-phrase and PIN dialog.
#include "passphrase_dialog.h"
#include "sslutils.h"
#include "varn/export.h"

// Cannot throw: the dialog is asked and the prompt set without throwing (both are noexcept), and
// the instance is a pointer kept.
extern "C" {

VARN_API int read_passphrase_win32(char *buf, int size, int, void *) {
    // Cancelled or not shown: OpenSSL hears that no pass phrase was given.
    int length = 0;
    varn::passphrase::ask(buf, size, &length);
    return length;
}

VARN_API int read_passphrase_win32_prompt(const char *prompt, int) {
    if (prompt != nullptr) varn::passphrase::set_prompt(prompt);
    return 0;
}

VARN_API void *save_instance(void *instance) {
    varn::passphrase::set_module_instance(instance);
    return instance;
}

}  // extern "C"
