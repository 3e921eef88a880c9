#pragma once
// Fake GSS-API mechanism libraries for the shim tests, and what a test needs to read them.
//
// Each fake is built under one of the file names the shims load ("gssapi32.dll",
// "gssapi32varn.dll", "gssapi32k5.dll"), in two variants: "full" exports all 38 entry points,
// "lacking" exports all but kLackingEntry. Every entry point records its call (all arguments as
// words, the result it returned and the minor status it wrote) and returns a status that no shim
// knows. Every lookup of an entry point by name (dlsym) is counted too: the exports are indirect
// functions whose resolver runs at each lookup.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace varn::testing {

inline constexpr const char *kLackingEntry = "gss_wrap";
inline constexpr int kMaxGssArgs = 13;

struct FakeGssCall {
    const char *entry;  // e.g. "gss_wrap"; lives as long as the fake
    int argc;
    std::uint64_t args[kMaxGssArgs];
    std::uint32_t result;
    std::uint32_t minor;  // what was written through the first argument, when it was not null
};

// An argument as the fakes record it: a pointer's address, an integer's value (sign-extended).
template <typename T>
std::uint64_t to_word(T value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<std::uintptr_t>(value);
    else if constexpr (std::is_signed_v<T>)
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    else
        return static_cast<std::uint64_t>(value);
}

// The path of a built fake: variant "full" or "lacking", file one of the three names.
std::string fake_gss_path(const std::string &variant, const std::string &file);

// The process's load order of the fakes, e.g. {"gssapi32varn", "gssapi32k5"}.
std::vector<std::string> fake_gss_loads();

// A fake that is already loaded in this process, found by the file name it was loaded under.
// Loads nothing itself: empty when no fake of that name is loaded.
class LoadedFake {
  public:
    static std::optional<LoadedFake> find(const char *file_name);
    LoadedFake(const LoadedFake &) = delete;  // one reference, dropped once
    LoadedFake &operator=(const LoadedFake &) = delete;
    LoadedFake(LoadedFake &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    LoadedFake &operator=(LoadedFake &&other) = delete;
    ~LoadedFake();

    std::string identity() const;  // the file name without ".dll"
    std::vector<FakeGssCall> calls() const;
    // How often the entry point was looked up by name, and over all entry points.
    unsigned lookups(const char *entry) const;
    unsigned total_lookups() const;

  private:
    explicit LoadedFake(void *handle) : handle_(handle) {}
    void *symbol(const char *name) const;
    void *handle_;
};

}  // namespace varn::testing
