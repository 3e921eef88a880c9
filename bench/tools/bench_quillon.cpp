// quillon as whole processes.
//   QuillonRfcPassin       quillon -rfc -passin env:... with an encrypted user key, 2048 bits
//   CerttoolPipeline       its peer: GnuTLS certtool --generate-privkey, then --generate-proxy
//                          signed with the (unencrypted) user key: two processes
//   QuillonEnterToWritten  at a terminal (a pty): from the Enter that ends a pass phrase typed
//                          for a second to the proxy file getting its name, 2048 and 4096 bits
// Each iteration is one run of the programs; scripts/bench interleaves the repetitions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "file_appears.h"
#include "pki/pki.h"
#include "pty/pty_session.h"

using namespace varn::testing;

namespace {

constexpr const char *kPassphrase = "bench pass phrase";
// Must match the text quillon prints at the terminal: BM_QuillonEnterToWritten types nothing until
// it has read this, and gives up after 30 seconds.
constexpr const char *kPrompt = "PassPhrase or PIN: ";

// Members initialise in the order declared, so ca must stay above user, which it signs, and home
// above the paths built from it.
struct Fixture {
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Bench CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=Bench User");
    TempDir home;
    std::string cert = home.file("usercert.pem"), key = home.file("userkey.pem");
    std::string plain_key = home.file("userkey-plain.pem"), trusted = home.file("certificates");
    std::string tmpl = home.file("proxy.tmpl");
    Fixture() {
        write_file(cert, pem_of(user.cert.get()));
        // The same user key is stored twice: encrypted here for quillon, and in the clear below
        // for certtool.
        write_file(key, pem_of(user.key.get(), KeyForm::Pkcs8, kPassphrase));
        write_file(plain_key, pem_of(user.key.get()));
        run_command("mkdir -p '" + trusted + "'");
        write_file(trusted + "/ca.pem", pem_of(ca.cert.get()));
        write_file(tmpl,
                   "cn = \"proxy\"\nexpiration_days = 1\n"
                   "proxy_policy_language = \"1.3.6.1.5.5.7.21.1\"\n");
    }
    // Additions to the inherited environment, not a whole one. HOME and XDG_CONFIG_HOME point into
    // the temporary folder, so a program that follows them does not pick up the caller's own
    // settings.
    std::map<std::string, std::string> env() const {
        return {{"HOME", home.path()},
                {"XDG_CONFIG_HOME", home.file("config")},
                {"X509_CERT_DIR", trusted},
                {"BENCH_PASSPHRASE", kPassphrase}};
    }
};

Fixture &fixture() {
    // Built on the first call and shared by the benchmarks. Each calls fixture() before its loop,
    // so making keys and files is not timed.
    static Fixture f;
    return f;
}

// Runs argv with env added, its output thrown away; its exit status.
int run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        for (auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
        // execvp wants mutable pointers and a null at the end. The pointers borrow from argv's
        // strings, which outlive the call.
        for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached when execvp fails. _exit leaves out the exit handlers and stdio flushing that
        // belong to the parent's copy of the process.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status; 128 stands in, so callers that test for
    // non-zero count it as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void BM_QuillonRfcPassin(benchmark::State &state) {
    Fixture &f = fixture();
    const std::string out = f.home.file("x509up_quillon");
    for (auto _ : state) {
        if (run({QUILLON, "-rfc", "-bits", "2048", "-passin", "env:BENCH_PASSPHRASE", "-cert",
                 f.cert, "-key", f.key, "-out", out},
                f.env()) != 0)
            state.SkipWithError("quillon failed");
    }
}

void BM_CerttoolPipeline(benchmark::State &state) {
    Fixture &f = fixture();
    const std::string key = f.home.file("proxy-key.pem"), out = f.home.file("proxy-cert.pem");
    for (auto _ : state) {
        // The second process reads the key the first one wrote, so || skips it when the first
        // fails. Both fall within the iteration's time.
        if (run({"certtool", "--generate-privkey", "--rsa", "--bits", "2048", "--outfile", key},
                {}) != 0 ||
            run({"certtool", "--generate-proxy", "--load-ca-privkey", f.plain_key,
                 "--load-certificate", f.cert, "--load-privkey", key, "--template", f.tmpl,
                 "--outfile", out},
                {}) != 0)
            state.SkipWithError("certtool failed");
    }
}

void BM_QuillonEnterToWritten(benchmark::State &state) {
    Fixture &f = fixture();
    const std::string bits = std::to_string(state.range(0));
    const std::string name = "x509up_pty";
    for (auto _ : state) {
        ::unlink(f.home.file(name).c_str());
        // Made after the unlink, so the last iteration's file is gone, and before quillon starts,
        // so the new file cannot arrive ahead of the watcher.
        varn::bench::FileAppears written(f.home.path(), name);
        auto s = varn::test::PtySession::spawn([&]() -> int {
            return varn::test::PtySession::exec_program(
                {QUILLON, "-bits", bits, "-cert", f.cert, "-key", f.key, "-out", f.home.file(name)},
                f.env());
        });
        if (!s.ok() || !s.read_until(kPrompt, std::chrono::seconds(30))) {
            state.SkipWithError("no prompt");
            break;
        }
        // A second of typing, then Enter.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        s.write(kPassphrase);
        // Taken after the pass phrase is sent and just before Enter, which keeps start-up, the
        // prompt and the one-second pause out of the result.
        auto enter = std::chrono::steady_clock::now();
        s.write("\r");
        auto appeared = written.wait(std::chrono::seconds(60));
        // The wait for quillon's exit does not lengthen the result, since appeared already holds
        // its time point. A non-zero exit still fails the run, even if the file appeared.
        if (!appeared || s.wait(std::chrono::seconds(60)) != 0) {
            state.SkipWithError("no proxy written");
            break;
        }
        // In seconds, as the library expects: a file that appears 0.25 s after Enter is reported
        // as 250 ms.
        state.SetIterationTime(std::chrono::duration<double>(*appeared - enter).count());
    }
}

}  // namespace

// Wall-clock time, because the work is done in child processes, whose CPU time the benchmark's own
// CPU clock leaves out.
BENCHMARK(BM_QuillonRfcPassin)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CerttoolPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// The count is fixed because the library would otherwise choose it from the manual time, which
// omits the typing pause. Eight iterations already sleep for 8 seconds per key size.
BENCHMARK(BM_QuillonEnterToWritten)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8)
    ->Arg(2048)
    ->Arg(4096);
