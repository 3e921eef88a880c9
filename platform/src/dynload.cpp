/*
 * Wraps dlopen and dlsym so that each load or lookup records its outcome per thread, success
 * resetting the code to 0 and the text to empty. Module closes the handle it holds when destroyed
 * or assigned over.
 */
#include "platform/dynload.h"

#include <dlfcn.h>

namespace varn::dynload {
namespace {

thread_local unsigned long t_error = 0;
thread_local std::string t_error_text;

// Copies the text, since dlerror's buffer may be overwritten by a later dl call.
void set_error(unsigned long code, const char *text) {
    t_error = code;
    t_error_text = text != nullptr ? text : "";
}

}  // namespace

Handle load_library(const char *name) {
    if (name == nullptr || name[0] == '\0') {
        // dlopen(NULL) would hand back the main program, which is not a module by that name.
        set_error(kErrModNotFound, "no module name given");
        return nullptr;
    }
    // RTLD_NOW makes unresolved functions fail here rather than at their first call.
    Handle h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        set_error(kErrModNotFound, dlerror());
        return nullptr;
    }
    set_error(0, nullptr);
    return h;
}

void *get_proc(Handle module, const char *symbol) {
    if (module == nullptr || symbol == nullptr) {
        // dlsym(NULL, ...) would search the whole process (RTLD_DEFAULT), not the module.
        set_error(kErrProcNotFound, module == nullptr ? "no module" : "no symbol name given");
        return nullptr;
    }
    // Clears any stale error, so that a message after dlsym can only come from this lookup.
    dlerror();
    void *p = dlsym(module, symbol);
    if (const char *err = dlerror()) {
        set_error(kErrProcNotFound, err);
        return nullptr;
    }
    if (p == nullptr) {
        set_error(kErrProcNotFound, "symbol has no address");
        return nullptr;
    }
    set_error(0, nullptr);
    return p;
}

unsigned long last_error() {
    return t_error;
}

// The reference is to the calling thread's own string, which its next load or lookup rewrites.
const std::string &last_error_text() {
    return t_error_text;
}

Module &Module::operator=(Module &&other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = other.release();
    }
    return *this;
}

Module::~Module() {
    if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace varn::dynload
