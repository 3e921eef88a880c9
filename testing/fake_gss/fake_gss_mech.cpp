// One fake mechanism library (see fake_gss.h). FAKE_GSS_IDENTITY names it; FAKE_GSS_LACKING
// leaves kLackingEntry out.
#include <gssapi/gssapi.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_gss/fake_gss.h"

#define FAKE_API __attribute__((visibility("default")))

namespace {

using varn::testing::FakeGssCall;

// Calls in the order they were made; a call's index here is also the number worked into its result
// and minor status.
std::vector<FakeGssCall> g_calls;

struct EntryCount {
    const char *entry;
    unsigned lookups;
};
// Built at first use, because a resolver can run while the library is still being relocated,
// before its global constructors. A plain global vector could be used before it was constructed.
std::vector<EntryCount> &lookup_counts() {
    static std::vector<EntryCount> counts;
    return counts;
}

void count_lookup(const char *entry) {
    for (EntryCount &c : lookup_counts()) {
        // Compares the text, since equal names need not share one address.
        if (std::strcmp(c.entry, entry) == 0) {
            ++c.lookups;
            return;
        }
    }
    lookup_counts().push_back({entry, 1});
}

// Looks at the first argument only. When that is not an OM_uint32 pointer the body compiles to
// nothing, and a null pointer is skipped.
template <typename First, typename... Rest>
void write_minor(std::uint32_t value, First first, Rest...) {
    if constexpr (std::is_same_v<First, OM_uint32 *>) {
        if (first != nullptr) *first = value;
    }
}

template <typename Sig>
struct Recorder;

// Takes the function type apart into its parameters, so that one template yields a recording
// function with the exact signature of each entry point.
template <typename... Args>
struct Recorder<OM_uint32(Args...)> {
    // The name comes in as the address of a static variable because a string literal cannot be a
    // template argument.
    template <const char *const *Name>
    static OM_uint32 call(Args... args) {
        FakeGssCall c{};
        c.entry = *Name;
        c.argc = static_cast<int>(sizeof...(Args));
        std::uint64_t words[] = {varn::testing::to_word(args)...};
        // Unused places stay zero from the initialisation above. kMaxGssArgs must not be smaller
        // than the longest parameter list, or this writes past the array.
        for (int i = 0; i < c.argc; ++i) c.args[i] = words[i];
        // Distinct per call and meaningless to a shim: it must come back unchanged.
        std::uint32_t n = static_cast<std::uint32_t>(g_calls.size());
        // The third call (n = 2), to gss_wrap with its 7 arguments, returns 0x5A020007 and writes
        // minor 0x4D000002. The result keeps just the low 8 bits of n, so its number repeats after
        // 256 calls.
        c.result = 0x5A000000u | ((n & 0xFFu) << 16) | static_cast<std::uint32_t>(c.argc);
        c.minor = 0x4D000000u | n;
        write_minor(c.minor, args...);
        // Pointer arguments were stored as addresses; what they point to is not kept.
        g_calls.push_back(c);
        return c.result;
    }
};

}  // namespace

// The entry point is an indirect function: its resolver runs at every lookup by name, which is
// how the fake counts them.
#define FAKE_GSS_ENTRY(name)                                                            \
    namespace {                                                                         \
    const char *const name##_name = #name;                                              \
    }                                                                                   \
    extern "C" decltype(&::name) fake_gss_resolve_##name() {                            \
        count_lookup(#name);                                                            \
        return &Recorder<std::remove_pointer_t<decltype(&::name)>>::call<&name##_name>; \
    }                                                                                   \
    extern "C" FAKE_API decltype(::name) name __attribute__((ifunc("fake_gss_resolve_" #name)));

// Each line makes a resolver and an exported symbol. Leaving a line out makes dlsym fail for that
// name, which is how the lacking variant works.
FAKE_GSS_ENTRY(gss_acquire_cred)
FAKE_GSS_ENTRY(gss_release_cred)
FAKE_GSS_ENTRY(gss_init_sec_context)
FAKE_GSS_ENTRY(gss_accept_sec_context)
FAKE_GSS_ENTRY(gss_process_context_token)
FAKE_GSS_ENTRY(gss_delete_sec_context)
FAKE_GSS_ENTRY(gss_context_time)
FAKE_GSS_ENTRY(gss_get_mic)
FAKE_GSS_ENTRY(gss_verify_mic)
#if !FAKE_GSS_LACKING
FAKE_GSS_ENTRY(gss_wrap)
#endif
FAKE_GSS_ENTRY(gss_unwrap)
FAKE_GSS_ENTRY(gss_display_status)
FAKE_GSS_ENTRY(gss_indicate_mechs)
FAKE_GSS_ENTRY(gss_compare_name)
FAKE_GSS_ENTRY(gss_display_name)
FAKE_GSS_ENTRY(gss_import_name)
FAKE_GSS_ENTRY(gss_export_name)
FAKE_GSS_ENTRY(gss_release_name)
FAKE_GSS_ENTRY(gss_release_buffer)
FAKE_GSS_ENTRY(gss_release_oid_set)
FAKE_GSS_ENTRY(gss_inquire_cred)
FAKE_GSS_ENTRY(gss_inquire_context)
FAKE_GSS_ENTRY(gss_wrap_size_limit)
FAKE_GSS_ENTRY(gss_add_cred)
FAKE_GSS_ENTRY(gss_inquire_cred_by_mech)
FAKE_GSS_ENTRY(gss_export_sec_context)
FAKE_GSS_ENTRY(gss_import_sec_context)
FAKE_GSS_ENTRY(gss_create_empty_oid_set)
FAKE_GSS_ENTRY(gss_add_oid_set_member)
FAKE_GSS_ENTRY(gss_test_oid_set_member)
FAKE_GSS_ENTRY(gss_inquire_names_for_mech)
FAKE_GSS_ENTRY(gss_inquire_mechs_for_name)
FAKE_GSS_ENTRY(gss_canonicalize_name)
FAKE_GSS_ENTRY(gss_duplicate_name)
FAKE_GSS_ENTRY(gss_sign)
FAKE_GSS_ENTRY(gss_verify)
FAKE_GSS_ENTRY(gss_seal)
FAKE_GSS_ENTRY(gss_unseal)

// What the tests read (through LoadedFake).
extern "C" {
FAKE_API const char *fake_gss_identity() {
    return FAKE_GSS_IDENTITY;
}
FAKE_API std::size_t fake_gss_call_count() {
    return g_calls.size();
}
// The pointer leads into the vector, and a later recorded call may move the elements, so copy the
// entry before calling the library again.
FAKE_API const FakeGssCall *fake_gss_call_at(std::size_t i) {
    return i < g_calls.size() ? &g_calls[i] : nullptr;
}
// A null entry sums over all names; a name that was never looked up gives 0.
FAKE_API unsigned fake_gss_lookup_count(const char *entry) {
    unsigned total = 0;
    for (const EntryCount &c : lookup_counts())
        if (entry == nullptr || std::strcmp(c.entry, entry) == 0) total += c.lookups;
    return total;
}
}

// The load order shows in the environment, where it outlives any one fake.
__attribute__((constructor)) static void fake_gss_note_load() {
    // Runs as the library is loaded and appends to what earlier fakes left: "gssapi32varn"
    // followed by "gssapi32k5" becomes "gssapi32varn,gssapi32k5".
    const char *before = std::getenv("VARN_FAKE_GSS_LOADS");
    std::string loads = before != nullptr ? before : "";
    if (!loads.empty()) loads += ',';
    loads += FAKE_GSS_IDENTITY;
    setenv("VARN_FAKE_GSS_LOADS", loads.c_str(), 1);
}
