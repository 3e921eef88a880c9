// Cost of one signing-policy check (initialize, retrieve, check, release, cleanup, exactly as
// the proxy library makes it for every CA-signed certificate) on policy files of 1 to 5000
// entries, beside the baseline of reading the same file into memory. The policy is read afresh
// for every check: nothing is cached between checks, so the check must grow with the file no
// faster than reading it does.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gaa.h"

namespace {

std::string ca_name(int i) {
    return "/C=XX/O=Org " + std::to_string(i) + "/CN=Org " + std::to_string(i) + " CA";
}

// Entries shaped like published policies: the CA, its right, the subjects it may sign in both
// case forms and a banned pattern (5000 of them make a file of about 1 MiB).
std::string policy_text(int entries) {
    std::string f = "# Signing policy of the Example federation (benchmark data)\n";
    for (int i = 0; i < entries; ++i) {
        std::string n = std::to_string(i);
        f += "access_id_CA X509 '" + ca_name(i) + "'\n";
        f += "pos_rights tolvex CA:sign\n";
        f += "cond_subjects tolvex '\"/C=XX/O=Org " + n + "/*\" \"/C=xx/O=Org " + n + "/*\"'\n";
        f += "cond_banned_subjects tolvex '\"/C=XX/O=Org " + n + "/CN=Banned*\"'\n";
    }
    return f;
}

class PolicyFiles {
  public:
    PolicyFiles() {
        char tmpl[] = "/tmp/varn-gaa-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        dir_ = tmpl;
    }
    ~PolicyFiles() {
        for (const std::string &p : written_) unlink(p.c_str());
        rmdir(dir_.c_str());
    }
    PolicyFiles(const PolicyFiles &) = delete;  // removes its folder once
    PolicyFiles &operator=(const PolicyFiles &) = delete;

    std::string path(int entries) const {
        return dir_ + "/ca-signing-policy-" + std::to_string(entries) + ".conf";
    }
    const std::string &ensure(int entries) {
        std::string p = path(entries);
        if (access(p.c_str(), R_OK) != 0) {
            FILE *f = fopen(p.c_str(), "w");
            std::string text = policy_text(entries);
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
            written_.push_back(p);
        }
        last_ = p;
        return last_;
    }

  private:
    std::string dir_;
    std::string last_;
    std::vector<std::string> written_;
};

PolicyFiles &files() {
    static PolicyFiles f;
    return f;
}

// The last CA of the file, so the check walks every entry.
void BM_AuthorizationCheck(benchmark::State &state) {
    int entries = static_cast<int>(state.range(0));
    const std::string path = files().ensure(entries);
    const std::string ca = ca_name(entries - 1);
    const std::string subject = "/C=XX/O=Org " + std::to_string(entries - 1) + "/CN=Jane Roe";
    for (auto _ : state) {
        gaa_sec_context *context = nullptr;
        gaa_rights *right = nullptr;
        gaa_buffer *options = nullptr;
        gaa_policy_source *source = nullptr;
        gaa_answer *answer = nullptr;
        gaa_principals *policy = nullptr;
        int32_t minor = 0;
        gaa_tolvex_initialize(&context, &right, &options, &source, ca.c_str(), subject.c_str(),
                              path.c_str());
        if (gaa_get_object_policy_info(&minor, nullptr, source, gaa_tolvex_policy_retrieve,
                                       &policy) != 0) {
            state.SkipWithError("policy not read");
            break;
        }
        int32_t result = gaa_check_authorization(&minor, context, policy, right, options, &answer);
        if (result != GAA_YES) {
            state.SkipWithError("check did not grant");
            break;
        }
        benchmark::DoNotOptimize(result);
        gaa_release_principals(&minor, &policy);
        gaa_tolvex_cleanup(&context, &right, options, &answer, source, nullptr);
    }
}
void entry_counts(benchmark::internal::Benchmark *b) {
    b->ArgName("entries");
    for (int n : {1, 10, 100, 200, 500, 1000, 5000}) b->Arg(n);
}
BENCHMARK(BM_AuthorizationCheck)->Apply(entry_counts)->Unit(benchmark::kMicrosecond);

// Baseline: the same file read into memory with stdio.
void BM_ReadPolicyFile(benchmark::State &state) {
    const std::string path = files().ensure(static_cast<int>(state.range(0)));
    std::string data;
    for (auto _ : state) {
        data.clear();
        FILE *f = fopen(path.c_str(), "r");
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
        fclose(f);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ReadPolicyFile)->Apply(entry_counts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
