// The cost of forwarding: gss_test_oid_set_member on MIT Kerberos' library, called directly and
// through each shim (whose target was resolved at the first call). The program runs itself again
// with a folder on the loader's path in which "gssapi32.dll" and "gssapi32k5.dll" are MIT's
// library, so that each shim finds it by its own file name without asking anything.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <gssapi/gssapi.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using TestMember = decltype(&::gss_test_oid_set_member);

unsigned char kKrb5Bytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
gss_OID_desc kKrb5{sizeof kKrb5Bytes, kKrb5Bytes};
unsigned char kOtherBytes[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
gss_OID_desc kOther{sizeof kOtherBytes, kOtherBytes};

gss_OID_set g_set = GSS_C_NO_OID_SET;  // {other, krb5}: the member is found second
TestMember g_mit_pointer = nullptr;    // MIT's own function, called the way the shim cases are
TestMember g_through_varngss32 = nullptr;
TestMember g_through_mechpick32 = nullptr;

// The same loop for every function pointer, so that only the function called differs.
void run(benchmark::State &state, TestMember fn) {
    OM_uint32 minor = 0;
    int present = 0;
    for (auto _ : state) {
        OM_uint32 major = fn(&minor, &kKrb5, g_set, &present);
        benchmark::DoNotOptimize(major);
        benchmark::DoNotOptimize(present);
    }
    if (present != 1) state.SkipWithError("the member was not found");
}

void BM_DirectToMit(benchmark::State &state) {
    OM_uint32 minor = 0;
    int present = 0;
    for (auto _ : state) {
        OM_uint32 major = gss_test_oid_set_member(&minor, &kKrb5, g_set, &present);
        benchmark::DoNotOptimize(major);
        benchmark::DoNotOptimize(present);
    }
    if (present != 1) state.SkipWithError("the member was not found");
}
void BM_PointerToMit(benchmark::State &state) {
    run(state, g_mit_pointer);
}
void BM_ThroughVARNGSS32(benchmark::State &state) {
    run(state, g_through_varngss32);
}
void BM_ThroughMechpick32(benchmark::State &state) {
    run(state, g_through_mechpick32);
}
// With repetitions, the fastest run is the one least disturbed by the rest of the machine.
double fastest(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}
BENCHMARK(BM_DirectToMit)->ComputeStatistics("min", fastest);
BENCHMARK(BM_PointerToMit)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ThroughVARNGSS32)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ThroughMechpick32)->ComputeStatistics("min", fastest);

TestMember open_shim(const char *path) {
    void *shim = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (shim == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return nullptr;
    }
    auto fn = reinterpret_cast<TestMember>(dlsym(shim, "gss_test_oid_set_member"));
    OM_uint32 minor = 0;
    int present = 0;
    // The first call resolves (and would show a box if MIT's library could not be had).
    if (fn == nullptr || fn(&minor, &kKrb5, g_set, &present) != GSS_S_COMPLETE || present != 1) {
        std::fprintf(stderr, "%s does not reach MIT's library\n", path);
        return nullptr;
    }
    return fn;
}

}  // namespace

int main(int argc, char **argv) {
    const char *folder = getenv("VARN_BENCH_GSS_DIR");
    if (folder == nullptr) {
        char tmpl[] = "/tmp/varn-bench-gss-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        std::string dir = tmpl;
        for (const char *name : {"gssapi32.dll", "gssapi32k5.dll"})
            if (symlink(VARN_MIT_GSSAPI_PATH, (dir + "/" + name).c_str()) != 0) return 1;
        const char *old = getenv("LD_LIBRARY_PATH");
        std::string path = dir + (old != nullptr && *old != '\0' ? ":" + std::string(old) : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
        setenv("VARN_BENCH_GSS_DIR", dir.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    std::string dir = folder;
    unsetenv("VARN_BENCH_GSS_DIR");

    OM_uint32 minor = 0;
    if (gss_create_empty_oid_set(&minor, &g_set) != GSS_S_COMPLETE ||
        gss_add_oid_set_member(&minor, &kOther, &g_set) != GSS_S_COMPLETE ||
        gss_add_oid_set_member(&minor, &kKrb5, &g_set) != GSS_S_COMPLETE)
        return 1;
    g_mit_pointer = &gss_test_oid_set_member;
    g_through_varngss32 = open_shim(VARN_VARNGSS32_PATH);
    g_through_mechpick32 = open_shim(VARN_MECHPICK32_PATH);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // both shims hold the library now
    if (g_through_varngss32 == nullptr || g_through_mechpick32 == nullptr) return 1;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gss_release_oid_set(&minor, &g_set);
    return 0;
}
