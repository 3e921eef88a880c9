#pragma once
// What the shim tests share: the two shims opened by path, the expected boxes, and calling an
// entry point with recognisable arguments.
#include <dlfcn.h>
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fake_gss/fake_gss.h"
#include "platform/ui.h"
#include "platform/ui_scripted.h"

namespace varn::gss::test {

struct ShimInfo {
    const char *name;
    const char *path;
};
inline std::ostream &operator<<(std::ostream &os, const ShimInfo &s) {
    return os << s.name;
}
inline const ShimInfo kVarngss32{"VARNGSS32", VARN_VARNGSS32_PATH};
inline const ShimInfo kMechpick32{"mechpick32", VARN_MECHPICK32_PATH};

inline constexpr OM_uint32 kFailure = 0xD0000;  // GSS_S_FAILURE, as the callers see it

// A shim opened by path in this process. Never closed: it may hold state the case looks at.
class Shim {
  public:
    explicit Shim(const ShimInfo &info) : handle_(dlopen(info.path, RTLD_NOW | RTLD_LOCAL)) {}
    bool ok() const { return handle_ != nullptr; }
    void *symbol(const char *name) const { return dlsym(handle_, name); }
    template <typename Fn>
    Fn entry(const char *name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

  private:
    void *handle_;
};
#define SHIM_ENTRY(shim, name) ((shim).entry<decltype(&::name)>(#name))

struct Box {
    std::string text;
    std::string caption;
    unsigned type;
    bool operator==(const Box &o) const {
        return text == o.text && caption == o.caption && type == o.type;
    }
};
inline std::ostream &operator<<(std::ostream &os, const Box &b) {
    return os << "{\"" << b.text << "\", \"" << b.caption << "\", 0x" << std::hex << b.type
              << std::dec << "}";
}

// The boxes shown so far, checking on the way that none had an owner window.
inline std::vector<Box> boxes(ui::ScriptedBackend &ui) {
    std::vector<Box> out;
    for (const ui::MessageBoxRecord &r : ui.boxes()) {
        EXPECT_EQ(r.owner, nullptr) << r.text;
        out.push_back({r.text, r.caption, r.type});
    }
    return out;
}

inline Box resolve_error_box(const std::string &entry, long rc) {
    return {"Error trying to resolve " + entry + " rc=" + std::to_string(rc), "VARNGSS32.DLL",
            ui::MB_OKCANCEL};
}
inline Box missing_entry_box() {
    return {"Entry not in the gssapi", "VARNGSS32.DLL", ui::MB_OKCANCEL};
}
inline Box question_box() {
    return {"Select which GSSAPI to use:\n\n  YES - Tolvex Varn\n  NO  - Kerberos V5",
            "GSSAPI32.DLL", ui::MB_YESNO | ui::MB_ICONQUESTION | ui::MB_TASKMODAL};
}
inline Box load_failure_box(const ShimInfo &shim) {
    if (std::string(shim.name) == "mechpick32")
        return {"Could not load gssapi32varn.dll or gssapi32k5.dll", "GSSAPI32.DLL",
                ui::MB_OKCANCEL};
    return {"Could not load gssapi32.dll", "VARNGSS32.DLL", ui::MB_OKCANCEL};
}

// A recognisable value for argument i of entry point number e: pointers that nobody may follow
// (the shim must pass them on as they are), negative ints, large unsigned values. Argument 0
// is always the minor status, and real.
template <typename T>
T sample_argument(unsigned e, std::size_t i, OM_uint32 *minor) {
    if constexpr (std::is_same_v<T, OM_uint32 *>) {
        if (i == 0) return minor;
    }
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<std::uintptr_t>(0x7e5700000000ull) | (e << 12) |
                                   (i << 4));
    else if constexpr (std::is_signed_v<T>)
        return static_cast<T>(-1000 - static_cast<int>(e * 16 + i));
    else
        return static_cast<T>(0xC0000000u | (e << 8) | static_cast<unsigned>(i));
}

struct Outcome {
    OM_uint32 result;
    std::vector<std::uint64_t> passed;  // the arguments, as the fakes record them
};

template <typename... Args, std::size_t... I>
Outcome call_sampled_impl(OM_uint32 (*fn)(Args...), unsigned e, OM_uint32 *minor,
                          std::index_sequence<I...>) {
    std::tuple<Args...> args{sample_argument<Args>(e, I, minor)...};
    Outcome out{0, {testing::to_word(std::get<I>(args))...}};
    out.result = std::apply(fn, args);
    return out;
}

// Calls an entry point found by name with the sample arguments of entry point number e.
template <typename Fn>
struct SampledCaller;
template <typename... Args>
struct SampledCaller<OM_uint32 (*)(Args...)> {
    static Outcome call(void *symbol, unsigned e, OM_uint32 *minor) {
        return call_sampled_impl(reinterpret_cast<OM_uint32 (*)(Args...)>(symbol), e, minor,
                                 std::index_sequence_for<Args...>{});
    }
};

}  // namespace varn::gss::test
