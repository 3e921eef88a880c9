// Memory running out at each allocation of an operation in turn: loading a credential, making a
// proxy of each kind, verifying chains against a folder with a list and a policy, and setting up
// TLS with proxy_init_cred for a handshake. Every run must end in the operation's failure result
// with a record, or in its whole success; nothing may crash or leak, a proxy file is the old one
// or a whole new one, and no chain that must be refused is ever accepted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "env_guard.h"
#include "error_queue/error_queue.h"
#include "failing_alloc/sweep.h"
#include "pki/pki.h"
#include "sslutils.h"
#include "temp_dir.h"

// The signing-policy library's allocation gate (gaa/src/gaa_internal.h): the sweep learns there
// which allocations are that library's, whose failure is its fatal report.
extern bool (*gaa_allocation_gate)(bool recoverable);

namespace {

using namespace varn::testing;
namespace fa = varn::testing::failing_alloc;
using fa::Verdict;

const char *const kOrg = "/C=XX/O=Example Org";

// The suite's strides: a sample of every operation's allocation points that keeps the suite
// short; VARN_ALLOC_SWEEP_STRIDE=1 (scripts/fuzz) tries every one.
constexpr unsigned long kLoadStride = 97, kOtherKeyStride = 37, kProxyStride = 7,
                        kVerifyStride = 23, kTlsStride = 211;

// The queue in a few words: the first record of the kit's own libraries (else OpenSSL's first),
// as "function/reason". Empty when the queue is.
std::string first_record(const std::vector<ErrorRecord> &queue) {
    // The whole queue is searched before falling back to OpenSSL, so with an OpenSSL record first
    // and a prxyerr record second, the outcome names the second.
    for (const ErrorRecord &r : queue)
        if (r.lib == ERR_user_lib_prxyerr_num() || r.lib == ERR_user_lib_scerr_num())
            return r.func + "/" + std::to_string(r.reason);
    if (!queue.empty()) return "OpenSSL " + std::to_string(queue[0].lib) + "/" + queue[0].func;
    return "";
}

// Narrower than first_record: only the prxyerr library counts here, so a queue holding nothing but
// scerr records gives an outcome text yet does not meet kit_record_required.
bool has_kit_record(const std::vector<ErrorRecord> &queue) {
    return std::any_of(queue.begin(), queue.end(),
                       [](const ErrorRecord &r) { return r.lib == ERR_user_lib_prxyerr_num(); });
}

// A failure must say why: a record of the kit's own, or where the function has none of its own
// to give (a store OpenSSL could not make), OpenSSL's.
void judge_failure(Verdict &v, const std::string &call, int rc,
                   const std::vector<ErrorRecord> &queue, bool kit_record_required = true) {
    // The outcome is set before the checks, so it is there even when a problem is found. Problems
    // are collected in the verdict instead of asserted, which lets the caller go on to its
    // clean-up and to the next run.
    v.outcome = call + " " + std::to_string(rc) + ", " + first_record(queue);
    if (queue.empty())
        v.problems.push_back(call + " failed (" + std::to_string(rc) + ") with no record");
    else if (kit_record_required && !has_kit_record(queue))
        v.problems.push_back(call + " failed without a record of its own: " + describe(queue));
}

class AllocFailure : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the string tables and the SSL library are
    // set up outside every armed stretch.
    static void SetUpTestSuite() {
        // As the kit's programs start: the tables first; OpenSSL's SSL library next.
        ERR_load_prxyerr_strings(0);
        OPENSSL_init_ssl(0, nullptr);
        // The lambda captures nothing, as it has to convert to a plain function pointer. It passes
        // on whether the allocation is recoverable and always answers true.
        gaa_allocation_gate = [](bool recoverable) {
            fa::mark_policy_allocation(recoverable);
            return true;
        };
    }
    // A record left by an earlier test would otherwise be drained as if the first run's failure
    // had queued it, and hide a failure without a record.
    void SetUp() override { ERR_clear_error(); }
};

// ---- loading ---------------------------------------------------------------------------

int fixed_passphrase(char *buf, int size, int, void *) {
    const char kPass[] = "sweep pass";
    // sizeof counts the terminating zero, so the array of 11 bytes gives a length of 10. The copy
    // is not terminated: the returned length tells the reader where the passphrase ends, and a
    // buffer smaller than that gets -1 instead of a truncated passphrase.
    int n = static_cast<int>(sizeof kPass - 1);
    if (size < n) return -1;
    std::memcpy(buf, kPass, n);
    return n;
}

TEST_F(AllocFailure, LoadingACertificateAndAnEncryptedKey) {
    const TestPki &p = test_pki();
    TempDir dir;
    std::string cert = dir.write("usercert.pem", pem_of(p.user.cert.get()));
    std::string key = dir.write(
        "userkey.pem", encrypted_key(p.user.key.get(), KeyForm::Pkcs8, "sweep pass", "wrong pass"));
    chmod(key.c_str(), 0400);
    // Only what runs between arm and disarm is swept. The files were written beforehand, so their
    // allocations are not among the points.
    fa::SweepReport r = fa::sweep({"load certificate and key", kLoadStride}, [&](unsigned long n) {
        Verdict v;
        fa::arm(n);
        // Each run gets a new descriptor, so a certificate or key loaded by an earlier run cannot
        // make a failed load look complete.
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        // A result of -2 means the call was not made. If the descriptor is NULL both results are
        // -2, and if the certificate fails with -1 the key's is -2. The branches below test in the
        // same order, so a -2 is never judged as a function's own result.
        int rc_cert = pcd ? proxy_load_user_cert(pcd, cert.c_str(), nullptr, nullptr) : -2;
        int rc_key =
            rc_cert == 0 ? proxy_load_user_key(pcd, key.c_str(), fixed_passphrase, nullptr) : -2;
        // Disarmed before anything is judged, since draining the queue and building strings
        // allocate too and must not be the ones to fail.
        fa::disarm();
        std::vector<ErrorRecord> queue = drain_errors();
        if (pcd == nullptr) {
            // proxy_cred_desc_new queues nothing.
            v.outcome = "proxy_cred_desc_new NULL";
        } else if (rc_cert != 0) {
            judge_failure(v, "proxy_load_user_cert", rc_cert, queue);
        } else if (rc_key != 0) {
            judge_failure(v, "proxy_load_user_key", rc_key, queue);
        } else {
            // Success is checked by content as well as by result: a load that returned 0 after
            // losing an allocation could have left something other than the two files' contents.
            v.outcome = "both 0";
            if (X509_cmp(pcd->user_cert, p.user.cert.get()) != 0)
                v.problems.push_back("a certificate other than the file's was loaded");
            if (X509_check_private_key(pcd->user_cert, pcd->user_key) != 1)
                v.problems.push_back("the loaded key is not the certificate's");
        }
        // A run in which no allocation was failed has no excuse, so anything but full success is a
        // problem there.
        if (!fa::injected() && v.outcome != "both 0")
            v.problems.push_back("failed with no allocation failed: " + v.outcome);
        // Freed only after the checks above have read its fields. It is also reached with pcd NULL
        // when proxy_cred_desc_new failed, so proxy_cred_desc_free has to accept that.
        proxy_cred_desc_free(pcd);
        ERR_clear_error();
        return v;
    });
    // A sweep that met no allocation point would otherwise pass without having tested a failure.
    EXPECT_GT(r.points, 0u);
}

// A key that is not the certificate's is refused whatever allocation fails: a comparison that
// cannot be made is no match.
TEST_F(AllocFailure, LoadingAKeyThatIsNotTheCertificates) {
    const TestPki &p = test_pki();
    TempDir dir;
    std::string cert = dir.write("usercert.pem", pem_of(p.user.cert.get()));
    EvpPkeyPtr other = rsa_key(2048, 1);
    std::string key = dir.write("userkey.pem", pem_of(other.get()));
    chmod(key.c_str(), 0400);
    // Unlike in the test above, one descriptor serves all runs. The certificate is loaded once,
    // unarmed, so that only the key's loading and its comparison with the certificate are swept.
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    ASSERT_EQ(proxy_load_user_cert(pcd, cert.c_str(), nullptr, nullptr), 0);
    fa::SweepReport r =
        fa::sweep({"load a key of another certificate", kOtherKeyStride}, [&](unsigned long n) {
            Verdict v;
            fa::arm(n);
            int rc = proxy_load_user_key(pcd, key.c_str(), fixed_passphrase, nullptr);
            fa::disarm();
            std::vector<ErrorRecord> queue = drain_errors();
            // Success is a problem whether or not an allocation was failed, so this test needs no
            // check of fa::injected().
            if (rc == 0) {
                v.outcome = "0";
                v.problems.push_back("the key of another was accepted");
            } else {
                judge_failure(v, "proxy_load_user_key", rc, queue);
            }
            return v;
        });
    proxy_cred_desc_free(pcd);
    EXPECT_GT(r.points, 0u);
}

// ---- making a proxy ----------------------------------------------------------------------

// What a proxy file at path holds now: "old" (exactly the old bytes), "new" (a whole proxy of
// the user: certificate named after the user, its key, the user's certificate), or what else.
std::string proxy_file_state(const std::string &path, const std::string &old, const X509 *user,
                             bool rfc) {
    std::string now = read_file(path);
    // This comparison has to come first: the old file is itself a whole proxy of the user, and
    // parsing alone could not tell it from a new one.
    if (now == old) return "old";
    // The three reads share one BIO and each goes on where the last one stopped. The second
    // certificate read therefore yields the signer after the key, not the proxy again, and a file
    // cut off anywhere leaves at least one of them null.
    BioPtr bio(BIO_new_mem_buf(now.data(), static_cast<int>(now.size())));
    X509Ptr proxy(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    X509Ptr signer(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // A failed PEM read queues records of its own; left there, they would be counted among those
    // of the next run.
    ERR_clear_error();
    if (!proxy || !key || !signer) return "a partial file";
    if (X509_check_private_key(proxy.get(), key.get()) != 1) return "a key of another proxy";
    if (X509_cmp(signer.get(), user) != 0) return "another signer";
    if (X509_NAME_cmp(X509_get_issuer_name(proxy.get()), X509_get_subject_name(user)) != 0)
        return "a proxy issued by someone else";
    // The lookup gives the extension's index, or a negative number when there is none, so index 0
    // also means present.
    bool has_info = X509_get_ext_by_NID(proxy.get(), NID_proxyCertInfo, -1) >= 0;
    if (has_info != rfc) return "a proxy of the other kind";
    EvpPkeyPtr user_key(X509_get_pubkey(const_cast<X509 *>(user)));
    // Matching issuer and subject names prove nothing about who signed, so the signature is
    // checked with the user's public key. X509_verify can return a negative value on error, hence
    // the comparison with 1.
    if (X509_verify(proxy.get(), user_key.get()) != 1) return "a proxy the user did not sign";
    return "new";
}

void sweep_proxy_making(bool rfc) {
    const TestPki &p = test_pki();
    TempDir dir;
    std::string path = dir.file("x509up_sweep");
    // An older proxy at the path, which a failure must leave as it was.
    Credential older = make_proxy(p.user, ProxySpec{.bits = 1024});
    std::string old =
        pem_of(older.cert.get()) + pem_of(older.key.get()) + pem_of(p.user.cert.get());
    // Loaded as the programs load them.
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    ASSERT_NE(pcd, nullptr);
    std::string cert = dir.file("usercert.pem"), key = dir.file("userkey.pem");
    write_file(cert, pem_of(p.user.cert.get()));
    write_file(key, pem_of(p.user.key.get()));
    ASSERT_EQ(proxy_load_user_cert(pcd, cert.c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(proxy_load_user_key(pcd, key.c_str(), fixed_passphrase, nullptr), 0);
    // The descriptor holds the credential by now. The two files are removed because each run
    // requires the proxy to be the folder's only entry.
    unlink(cert.c_str());
    unlink(key.c_str());
    const char *name = rfc ? "make an RFC 3820 proxy" : "make a proxy";
    fa::SweepReport r = fa::sweep({name, kProxyStride}, [&](unsigned long n) {
        Verdict v;
        // Restored before every run, as a run that succeeded has replaced it. Without this a later
        // failure would be compared with a file that is no longer the old one.
        write_file(path, old);
        fa::arm(n);
        int rc = rfc ? proxy_create_local_rfc3820(pcd, path.c_str(), 12, 512,
                                                  PROXY_RFC3820_INHERIT_ALL, nullptr)
                     : proxy_create_local(pcd, path.c_str(), 12, 512, 0, nullptr);
        fa::disarm();
        std::vector<ErrorRecord> queue = drain_errors();
        std::string file = proxy_file_state(path, old, p.user.cert.get(), rfc);
        if (rc == 0) {
            v.outcome = "0";
            if (file != "new") v.problems.push_back("success left " + file + " at the path");
        } else {
            judge_failure(v, rfc ? "proxy_create_local_rfc3820" : "proxy_create_local", rc, queue);
            // A failure has to be exactly -1; other nonzero values are reported even when a record
            // explains them.
            if (rc != -1) v.problems.push_back("failure result " + std::to_string(rc));
            if (file != "old") v.problems.push_back("failure left " + file + " at the path");
        }
        // Compared as a whole list, so a temporary file left beside the proxy is caught, and so is
        // a proxy file that has gone missing.
        std::vector<std::string> names = TempDir::entries(dir.path());
        if (names != std::vector<std::string>{"x509up_sweep"})
            v.problems.push_back("the folder holds " + std::to_string(names.size()) + " files");
        if (!fa::injected() && rc != 0) v.problems.push_back("failed with no allocation failed");
        return v;
    });
    proxy_cred_desc_free(pcd);
    EXPECT_GT(r.points, 0u);
}

TEST_F(AllocFailure, MakingAProxy) {
    sweep_proxy_making(false);
}

TEST_F(AllocFailure, MakingAnRfc3820Proxy) {
    sweep_proxy_making(true);
}

// ---- verifying chains ----------------------------------------------------------------------

struct Chains {
    // The members are initialised in the order they are declared, and each credential is signed by
    // one above it: ca, user, proxy, limited in one line, user, rfc, rfc2 in another, and ca,
    // revoked, revoked_proxy in the third. Moving a member above its signer would use the signer
    // before it exists.
    Credential ca = make_ca(std::string(kOrg) + "/CN=Sweep CA");
    Credential user =
        make_user(ca, std::string(kOrg) + "/CN=Jane Roe", CertSpec{.serial_hex = "2A"});
    Credential revoked =
        make_user(ca, std::string(kOrg) + "/CN=John Doe", CertSpec{.serial_hex = "2B"});
    Credential proxy = make_proxy(user);
    Credential limited = make_proxy(proxy, ProxySpec{.limited = true});
    Credential rfc =
        make_proxy(user, ProxySpec{.proxy_cert_info = "critical,language:id-ppl-inheritAll"});
    Credential rfc2 =
        make_proxy(rfc, ProxySpec{.proxy_cert_info = "critical,language:id-ppl-independent"});
    Credential revoked_proxy = make_proxy(revoked);
    CaFolder folder;
    Chains() {
        folder.add_ca(ca.cert.get());
        // The list names serial 2B alone. The same folder therefore serves both the chains that
        // must pass, through the user with 2A, and the one that must be refused.
        folder.add_crl(make_crl(ca, CrlSpec{.revoked_serials_hex = {"2B"}}).get());
        folder.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
    }
};

// Sweeps one chain. The further certificates are those a peer would send along with the leaf,
// without the CA; proxies is the count expected on acceptance and is not looked at when the chain
// must be refused.
void sweep_verification(const char *name, const Chains &c, const Credential &leaf,
                        std::vector<const X509 *> further, bool accepted, int proxies) {
    proxy_verify_settings settings;
    proxy_verify_ctx_init(&settings);
    // The settings point into the folder's path string, so the Chains object has to outlive the
    // sweep. The cast is needed only because the field is not const.
    settings.cert_dir = const_cast<char *>(c.folder.path().c_str());
    // For the limited proxy, further holds its signer and the user: 2 + 2 = 4 certificates, of
    // which 2 are proxies.
    int certs = static_cast<int>(further.size()) + 2;  // the CA from the folder, and the leaf
    fa::SweepReport r = fa::sweep({name, kVerifyStride, true}, [&](unsigned long n) {
        Verdict v;
        X509StackPtr stack(sk_X509_new_null());
        // The flag gives the stack a reference of its own to each certificate, leaving those held
        // by Chains untouched.
        for (const X509 *x : further)
            X509_add_cert(stack.get(), const_cast<X509 *>(x), X509_ADD_FLAG_UP_REF);
        // The state collects the counts and the chain, so each run starts with a new one and
        // releases it once the verdict has been made.
        proxy_verify_state state;
        proxy_verify_init(&state, &settings);
        fa::arm(n);
        int rc = proxy_verify_cert_chain(leaf.cert.get(), stack.get(), &state);
        fa::disarm();
        std::vector<ErrorRecord> queue = drain_errors();
        if (rc == 1) {
            v.outcome = "1";
            if (!accepted) v.problems.push_back("a chain that must be refused was accepted");
            // An accepted chain must also be complete: an allocation failure that dropped a
            // certificate from the recorded chain, or miscounted a proxy, would show here although
            // the result is 1.
            if (state.proxy_count != proxies || state.cert_count != certs ||
                sk_X509_num(state.chain) != certs)
                v.problems.push_back("accepted with proxies=" + std::to_string(state.proxy_count) +
                                     " certs=" + std::to_string(state.cert_count) +
                                     " chain=" + std::to_string(sk_X509_num(state.chain)) + [&] {
                                         std::string s;
                                         for (int i = 0; i < sk_X509_num(state.chain); ++i)
                                             s += " " + subject_of(sk_X509_value(state.chain, i));
                                         return s;
                                     }());
        } else {
            judge_failure(v, "proxy_verify_cert_chain", rc, queue, false);
            // A refusal must be exactly 0, so a negative result is a problem even with a record.
            if (rc != 0) v.problems.push_back("result " + std::to_string(rc));
        }
        // Checks both directions: an undisturbed run must accept a good chain and refuse a bad
        // one. Otherwise a chain refused for a wrong reason would pass every run.
        if (!fa::injected() && (rc == 1) != accepted)
            v.problems.push_back("with no allocation failed the result was " + std::to_string(rc));
        proxy_verify_release(&state);
        return v;
    });
    EXPECT_GT(r.points, 0u);
}

TEST_F(AllocFailure, VerifyingProxyChains) {
    Chains c;
    // A CA whose own list is past its next update fails every chain through it; the CA's turn
    // in the callback must come whatever fails.
    Chains outdated;
    CaFolder &f = outdated.folder;
    std::string crl = f.path() + "/" + TempDir::entries(f.path())[0];
    // Lists in a hashed certificate folder carry ".r" and a number after the hash, which tells the
    // list from the CA certificate and the policy.
    for (const std::string &name : TempDir::entries(f.path()))
        if (name.find(".r") != std::string::npos) crl = f.path() + "/" + name;
    // The new list comes from the same CA and is given no revoked serials, so the chain is refused
    // for the list's age and not for a revocation.
    write_file(
        crl,
        pem_of(make_crl(outdated.ca, CrlSpec{.last_update = -7200, .next_update = -3600}).get()));
    sweep_verification("verify through a CA with an outdated list", outdated, outdated.proxy,
                       {outdated.user.cert.get()}, false, 0);
    sweep_verification("verify user and proxies", c, c.limited,
                       {c.proxy.cert.get(), c.user.cert.get()}, true, 2);
    sweep_verification("verify RFC 3820 proxies", c, c.rfc2, {c.rfc.cert.get(), c.user.cert.get()},
                       true, 2);
    // The revoked certificate is the proxy's signer, not the leaf, so the refusal depends on
    // checking the list for the user's certificate further up the chain.
    sweep_verification("verify a revoked user's proxy", c, c.revoked_proxy, {c.revoked.cert.get()},
                       false, 0);
}

// ---- proxy_init_cred and a handshake --------------------------------------------------------

// Drives both ends of a handshake in this one thread; true when both completed.
bool handshake(SSL *client, SSL *server) {
    // The ends take turns, since each can go on only after the other has written. Wanting to read
    // or write is the normal state between turns and any other error ends the attempt. The 64
    // rounds keep a stalled handshake from looping for ever.
    bool client_done = false, server_done = false;
    for (int round = 0; round < 64 && !(client_done && server_done); ++round) {
        bool progress = false;
        for (auto [ssl, done] :
             {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
            if (*done) continue;
            int r = SSL_do_handshake(ssl);
            if (r == 1) {
                *done = true;
                progress = true;
                continue;
            }
            // Has to follow the call it explains directly, before another TLS operation in this
            // thread changes what it looks at.
            int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        }
        (void)progress;
    }
    return client_done && server_done;
}

// Sends a few bytes each way.
bool carries_data(SSL *client, SSL *server) {
    char buf[8] = {0};
    if (SSL_write(client, "hello", 5) != 5) return false;
    for (int i = 0; i < 8; ++i) {
        int r = SSL_read(server, buf, 5);
        // The five bytes must come in one read. After a shorter positive read SSL_get_error gives
        // SSL_ERROR_NONE, which is not WANT_READ, so the next line ends in false.
        if (r == 5) return std::memcmp(buf, "hello", 5) == 0;
        if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) return false;
        // TLS 1.3 tickets: the client reads them when it is asked to.
        SSL_read(client, buf, 0);
    }
    return false;
}

TEST_F(AllocFailure, InitCredAndAHandshake) {
    Chains c;
    TempDir dir;
    std::string proxy_path = dir.file("x509up_tls");
    write_file(proxy_path,
               pem_of(c.proxy.cert.get()) + pem_of(c.proxy.key.get()) + pem_of(c.user.cert.get()));
    // Both proxy_init_cred calls below get null for their last two arguments, so the credential
    // and the folder are supplied through the environment. The certificate and key variables are
    // given no value, to keep the surrounding environment from choosing another credential.
    EnvGuard env("X509_USER_PROXY", proxy_path);
    env.set("X509_CERT_DIR", c.folder.path());
    env.set("X509_CERT_FILE", std::nullopt);
    env.set("X509_USER_CERT", std::nullopt);
    env.set("X509_USER_KEY", std::nullopt);
    proxy_verify_settings settings;
    proxy_verify_ctx_init(&settings);
    settings.cert_dir = const_cast<char *>(c.folder.path().c_str());
    fa::SweepReport r =
        fa::sweep({"proxy_init_cred and a handshake", kTlsStride, true}, [&](unsigned long n) {
            Verdict v;
            int fds[2];
            // Leaving here needs no clean-up, because the states and credentials are set up only
            // afterwards.
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
                v.problems.push_back("no socket pair");
                return v;
            }
            // One thread drives both ends, so a blocking read would wait for bytes that only this
            // same thread could write.
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            fcntl(fds[1], F_SETFL, O_NONBLOCK);
            // One state for each end: both verifications go on side by side in this thread, and
            // sharing a state would mix their counts and chains.
            proxy_verify_state client_state, server_state;
            proxy_verify_init(&client_state, &settings);
            proxy_verify_init(&server_state, &settings);
            SSL *client = nullptr, *server = nullptr;
            fa::arm(n);
            proxy_cred_desc *client_cred = proxy_cred_desc_new();
            proxy_cred_desc *server_cred = proxy_cred_desc_new();
            int rc_client = client_cred ? proxy_init_cred(client_cred, nullptr, nullptr) : -2;
            // The server's credential is tried only after the client's succeeded. If the client's
            // gives -1, the server's is -2, but the judgement below takes the client's -1; a NULL
            // descriptor is caught by an earlier branch, so no -2 is judged.
            int rc_server =
                rc_client == 0 && server_cred ? proxy_init_cred(server_cred, nullptr, nullptr) : -2;
            bool shaken = false, data = false;
            if (rc_client == 0 && rc_server == 0) {
                // Set on the contexts before SSL_new, because a connection takes over the
                // verification mode and callback when it is created.
                SSL_CTX_set_verify(client_cred->ssl_ctx, SSL_VERIFY_PEER, proxy_verify_callback);
                // The server needs the second flag: without it a client that sends no certificate
                // would still complete the handshake.
                SSL_CTX_set_verify(server_cred->ssl_ctx,
                                   SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                                   proxy_verify_callback);
                client = SSL_new(client_cred->ssl_ctx);
                server = SSL_new(server_cred->ssl_ctx);
                // The states are attached before the handshake, during which the callback runs. If
                // a step here fails, shaken stays false and the run is judged as a failed
                // handshake.
                if (client && server && SSL_set_fd(client, fds[0]) && SSL_set_fd(server, fds[1]) &&
                    SSL_set_ex_data(client, PROXY_VERIFY_SSL_STATE_SLOT, &client_state) &&
                    SSL_set_ex_data(server, PROXY_VERIFY_SSL_STATE_SLOT, &server_state)) {
                    SSL_set_connect_state(client);
                    SSL_set_accept_state(server);
                    shaken = handshake(client, server);
                    data = shaken && carries_data(client, server);
                }
            }
            fa::disarm();
            std::vector<ErrorRecord> queue = drain_errors();
            if (client_cred == nullptr || server_cred == nullptr) {
                v.outcome = "proxy_cred_desc_new NULL";
            } else if (rc_client != 0 || rc_server != 0) {
                // Where OpenSSL cannot make the context or its store, its own record says why.
                judge_failure(v, "proxy_init_cred", rc_client != 0 ? rc_client : rc_server, queue,
                              false);
                if ((rc_client != 0 ? rc_client : rc_server) != -1)
                    v.problems.push_back("proxy_init_cred gave " +
                                         std::to_string(rc_client != 0 ? rc_client : rc_server));
            } else if (!shaken || !data) {
                // OpenSSL's own failures inside the handshake leave OpenSSL's records.
                judge_failure(v, shaken ? "data" : "handshake", -1, queue, false);
            } else {
                v.outcome = "handshake and data";
                X509Ptr client_peer(SSL_get1_peer_certificate(server));
                X509Ptr server_peer(SSL_get1_peer_certificate(client));
                // X509_V_OK is also the result when the peer sent no certificate at all, so both
                // peer certificates must be present as well.
                if (SSL_get_verify_result(client) != X509_V_OK ||
                    SSL_get_verify_result(server) != X509_V_OK || !client_peer || !server_peer ||
                    X509_cmp(client_peer.get(), c.proxy.cert.get()) != 0)
                    v.problems.push_back("a handshake completed without a verified peer");
                // Both ends present the same chain of proxy, user and CA, so each side has to
                // count exactly one proxy.
                if (server_state.proxy_count != 1 || client_state.proxy_count != 1)
                    v.problems.push_back("a peer was accepted with proxies=" +
                                         std::to_string(server_state.proxy_count) + "/" +
                                         std::to_string(client_state.proxy_count));
                for (proxy_cred_desc *d : {client_cred, server_cred})
                    if (d->cert_dir == nullptr || d->user_cert == nullptr ||
                        d->user_key == nullptr || d->chain == nullptr)
                        v.problems.push_back("proxy_init_cred succeeded with fields missing");
            }
            if (!fa::injected() && v.outcome != "handshake and data")
                v.problems.push_back("failed with no allocation failed: " + v.outcome);
            // The connections go first, as they hold pointers to the two states. Both pointers are
            // still null when SSL_new was not reached, which SSL_free accepts.
            SSL_free(client);
            SSL_free(server);
            proxy_cred_desc_free(client_cred);
            proxy_cred_desc_free(server_cred);
            proxy_verify_release(&client_state);
            proxy_verify_release(&server_state);
            // SSL_set_fd leaves closing a descriptor to its owner; without these two calls each
            // run would use up two more.
            close(fds[0]);
            close(fds[1]);
            ERR_clear_error();
            return v;
        });
    EXPECT_GT(r.points, 0u);
}

}  // namespace
