#pragma once
// Dynamic loading with the loader's last-error codes of the platform the kit was first written
// for: 126 when a module cannot be loaded, 127 when a symbol is missing, 0 after success.
#include <string>

#include "varn/export.h"

namespace varn::dynload {

inline constexpr unsigned long kErrModNotFound = 126;
inline constexpr unsigned long kErrProcNotFound = 127;

using Handle = void *;

// dlopen(name, RTLD_NOW | RTLD_LOCAL). A file name is used as it stands; a bare name is looked up
// in the loader's usual search order. NULL on failure, with last_error() 126.
VARN_API Handle load_library(const char *name);
// dlsym on that handle. NULL when missing, with last_error() 127.
VARN_API void *get_proc(Handle module, const char *symbol);
// The code of the calling thread's last load or lookup, and the loader's text for it.
VARN_API unsigned long last_error();
VARN_API const std::string &last_error_text();

// A loaded module that is closed when dropped, unless released to live until the process ends.
class VARN_API Module {
  public:
    Module() = default;
    static Module load(const char *name) { return Module(load_library(name)); }
    Module(const Module &) = delete;  // one owner closes the handle
    Module &operator=(const Module &) = delete;
    Module(Module &&other) noexcept : handle_(other.release()) {}
    Module &operator=(Module &&other) noexcept;
    ~Module();

    explicit operator bool() const { return handle_ != nullptr; }
    Handle get() const { return handle_; }
    void *symbol(const char *name) const { return get_proc(handle_, name); }
    Handle release() {
        Handle h = handle_;
        handle_ = nullptr;
        return h;
    }

  private:
    explicit Module(Handle h) : handle_(h) {}
    Handle handle_ = nullptr;
};

}  // namespace varn::dynload
