// One signing-policy check as a verification makes it for each CA-signed certificate: the
// policy file's stat, the kept policy (read again only when the file changed) and the CA's
// entry evaluated for the subject; policies of 500 to 5000 entries, the CA's entry last. Beside
// it, the baseline: reading the same file into memory with read(2). The check must cost less
// than half of that read at 5000 entries, and the same at every size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ca_folder_cache.h"
#include "pki/pki.h"

using namespace varn::testing;

namespace {

std::string ca_name(int i) {
    return "/C=XX/O=Org " + std::to_string(i) + "/CN=Org " + std::to_string(i) + " CA";
}

struct PolicyFile {
    TempDir dir;
    std::string path = dir.file("ca-signing-policy.conf");
    std::string ca, subject;

    explicit PolicyFile(int entries) {
        std::string text;
        for (int i = 0; i < entries; ++i) {
            std::string org = "/C=XX/O=Org " + std::to_string(i);
            text +=
                policy_entry(ca_name(i), {org + "/*", "/C=xx/O=Org " + std::to_string(i) + "/*"});
        }
        write_file(path, text, 0644);
        ca = ca_name(entries - 1);
        subject = "/C=XX/O=Org " + std::to_string(entries - 1) + "/CN=Jane Roe";
        // A file changed a moment ago is always read again; this one is left to settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

PolicyFile &policy(int entries) {
    static std::map<int, std::unique_ptr<PolicyFile>> made;
    std::unique_ptr<PolicyFile> &f = made[entries];
    if (!f) f = std::make_unique<PolicyFile>(entries);
    return *f;
}

void BM_PolicyCheck(benchmark::State &state) {
    PolicyFile &f = policy(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        struct stat st;
        if (stat(f.path.c_str(), &st) != 0) state.SkipWithError("no policy");
        varn::ca_folder::PolicyPtr p = varn::ca_folder::policy_at(f.path, st);
        if (p->check(f.ca.c_str(), f.subject.c_str()) != GAA_YES) state.SkipWithError("refused");
    }
}

void BM_ReadPolicyFile(benchmark::State &state) {
    PolicyFile &f = policy(static_cast<int>(state.range(0)));
    std::vector<char> buffer;
    for (auto _ : state) {
        int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        fstat(fd, &st);
        buffer.resize(static_cast<std::size_t>(st.st_size));
        ssize_t got = 0, n;
        while ((n = read(fd, buffer.data() + got, buffer.size() - got)) > 0) got += n;
        close(fd);
        benchmark::DoNotOptimize(buffer.data());
    }
}

void sizes(benchmark::internal::Benchmark *b) {
    b->ArgName("entries")->Arg(500)->Arg(1000)->Arg(2000)->Arg(5000);
    b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_PolicyCheck)->Apply(sizes);
BENCHMARK(BM_ReadPolicyFile)->Apply(sizes);

}  // namespace
