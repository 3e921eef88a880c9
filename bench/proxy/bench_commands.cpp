// Whole processes, as scripts run them, each beside a command of the openssl command line doing
// the same work in the same run:
// - `quillon -verify` on an RFC 3820 proxy whose CA's list holds 100000 or 1000000 serials,
//   beside `openssl verify -allow_proxy_certs -crl_check_all -CApath` on the same chain and
//   folder; wall time (of the command and its small launcher, peak_rss) and the command's own
//   peak resident memory (peak_kib);
// - `quillon -exists` beside `openssl version`: what starting a command costs (also the two in
//   turns within each iteration, with their ratio).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_credentials.h"
#include "pki/pki.h"
#include "sslutils.h"

extern char **environ;

using namespace varn::testing;
using varn::bench::other_serials;

namespace {

const std::string kQuillon = std::string(VARN_BIN_DIR) + "/quillon";
const std::string kPeakRss = std::string(VARN_BIN_DIR) + "/peak_rss";

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

// Runs argv with env added to this process's environment, output thrown away, through peak_rss,
// which reports the command's own peak memory.
Run run(const std::vector<std::string> &command, const std::vector<std::string> &env,
        const std::string &report) {
    std::vector<std::string> argv = {kPeakRss, report};
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<std::string> vars = env;
    for (char **e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char *> args, envp;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    for (const std::string &v : vars) envp.push_back(const_cast<char *>(v.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run r;
    std::remove(report.c_str());
    auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (std::FILE *in = std::fopen(report.c_str(), "r")) {
        if (std::fscanf(in, "%d %ld", &r.status, &r.peak_kib) != 2) r.status = -1;
        std::fclose(in);
    }
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

struct Chain {
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Bench CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=Bench User");
    CaFolder folder;
    TempDir home;
    std::string proxy = home.file("proxy"), proxy_cert = home.file("proxy-cert.pem"),
                user_cert = home.file("user.pem");
    std::vector<std::string> env;
    std::string report = home.file("peak");

    explicit Chain(int revoked) {
        ERR_load_prxyerr_strings(0);
        folder.add_ca(ca.cert.get());
        folder.add_crl(make_crl(ca, CrlSpec{.revoked_serials_hex = other_serials(revoked)}).get());
        folder.add_crl(make_crl(user).get());  // a full list check asks for the user's too
        folder.write_policy(policy_entry(ca.subject(), {"/C=XX/O=Example Org/*"}));
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        pcd->user_cert = X509_dup(user.cert.get());
        EVP_PKEY_up_ref(user.key.get());
        pcd->user_key = user.key.get();
        if (proxy_create_local_rfc3820(pcd, proxy.c_str(), 12, 2048, PROXY_RFC3820_INHERIT_ALL,
                                       nullptr) != 0)
            std::abort();
        proxy_cred_desc_free(pcd);
        write_file(proxy_cert, read_file(proxy), 0600);
        write_file(user_cert, pem_of(user.cert.get()), 0600);
        env = {"X509_USER_PROXY=" + proxy, "X509_CERT_DIR=" + folder.path(), "HOME=" + home.path(),
               "XDG_CONFIG_HOME=" + home.path()};
    }
};

Chain &chain(int revoked) {
    static std::map<int, std::unique_ptr<Chain>> made;
    std::unique_ptr<Chain> &c = made[revoked];
    if (!c) c = std::make_unique<Chain>(revoked);
    return *c;
}

void measure(benchmark::State &state, const Chain &c, const std::vector<std::string> &argv) {
    long peak = 0;
    for (auto _ : state) {
        Run r = run(argv, c.env, c.report);
        if (r.status != 0) state.SkipWithError(("exit status " + std::to_string(r.status)).c_str());
        state.SetIterationTime(r.seconds);
        peak = std::max(peak, r.peak_kib);
    }
    state.counters["peak_kib"] = static_cast<double>(peak);
}

void BM_QuillonVerify(benchmark::State &state) {
    Chain &c = chain(static_cast<int>(state.range(0)));
    measure(state, c, {kQuillon, "-verify"});
}

void BM_OpensslVerify(benchmark::State &state) {
    Chain &c = chain(static_cast<int>(state.range(0)));
    measure(state, c,
            {"/usr/bin/openssl", "verify", "-allow_proxy_certs", "-crl_check_all", "-CApath",
             c.folder.path(), "-untrusted", c.user_cert, c.proxy_cert});
}

void BM_QuillonExists(benchmark::State &state) {
    Chain &c = chain(0);
    measure(state, c, {kQuillon, "-exists"});
}

void BM_OpensslVersion(benchmark::State &state) {
    Chain &c = chain(0);
    measure(state, c, {"/usr/bin/openssl", "version"});
}

// The same two in turns, one of each per iteration and the order swapped every time, so that a
// shared machine's changing load falls on both alike: the iteration's time is quillon's, and
// ratio is quillon's time over openssl's across the repetition.
void BM_ExistsBesideVersion(benchmark::State &state) {
    Chain &c = chain(0);
    const std::vector<std::string> exists = {kQuillon, "-exists"},
                                   version = {"/usr/bin/openssl", "version"};
    double quillon = 0, openssl = 0;
    bool quillon_first = false;
    for (auto _ : state) {
        quillon_first = !quillon_first;
        Run first = run(quillon_first ? exists : version, c.env, c.report);
        Run second = run(quillon_first ? version : exists, c.env, c.report);
        const Run &q = quillon_first ? first : second, &o = quillon_first ? second : first;
        if (q.status != 0 || o.status != 0) state.SkipWithError("a command failed");
        state.SetIterationTime(q.seconds);
        quillon += q.seconds;
        openssl += o.seconds;
    }
    state.counters["openssl_ms"] =
        benchmark::Counter(openssl * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = openssl > 0 ? quillon / openssl : 0;
}

void long_lists(benchmark::internal::Benchmark *b) {
    b->ArgName("revoked")->Arg(100000)->Arg(1000000);
    b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
}
BENCHMARK(BM_OpensslVerify)->Apply(long_lists);
BENCHMARK(BM_QuillonVerify)->Apply(long_lists);
BENCHMARK(BM_OpensslVersion)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuillonExists)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExistsBesideVersion)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
