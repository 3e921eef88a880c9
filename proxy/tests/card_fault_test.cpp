// A card failing one call, each call of a whole run in turn and with each return value the
// PKCS#11 standard lists for it: making a proxy from "SC:" references, and a TLS handshake whose
// server signs with the card key. Every run ends in the whole success or in the failure of the
// step whose call failed, with that step's records and the card's return value; freeing the
// descriptor leaves no session open and nobody logged in; a failed proxy leaves the old file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_pkcs11/return_values.h"
#include "softhsm/card_test.h"
#include "softhsm/fake_process.h"

namespace {

using namespace varn::sctest;
namespace fake = varn::testing::fake_p11;
namespace pki = varn::testing;

// Where in a run a call sits, and so what its failure must end.
enum class Step { Certificate, Key, Operation, Free };

// The record of a clean run, split into its steps by the calls each step made.
struct CleanRun {
    std::vector<std::string> names;
    std::vector<Step> steps;
};

std::string rv_text(unsigned long rv) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "PKCS#11 return=0x%8.8lx", rv);
    return buf;
}

bool has(const std::vector<pki::ErrorRecord> &queue, int lib, const std::string &func, int reason) {
    for (const pki::ErrorRecord &r : queue)
        if (r.lib == lib && r.func == func && r.reason == reason) return true;
    return false;
}

bool carries(const std::vector<pki::ErrorRecord> &queue, const std::string &text) {
    for (const pki::ErrorRecord &r : queue)
        if (r.lib == ERR_user_lib_scerr_num() && r.data.find(text) != std::string::npos)
            return true;
    return false;
}

// A card with the user's certificate and key under "me", behind the settings' module name; the
// smart-card layer of this process has loaded nothing.
struct FakeCardHome {
    pki::Credential user = pki::make_user(pki::test_pki().ca, "/C=XX/O=Example Org/CN=Card Holder");
    pki::TempDir dir;
    pki::ConfigHome home;
    FakeCardHome() {
        home.set("PKCS11.DLL", fake::module_path());
        std::string objects = dir.file("objects");
        write_card_objects(objects, user);
        fake::configure("objects=" + objects);
    }
};

// One run in a fresh process: what it did is judged there. fail is the fake's option ("" for a
// clean run); the clean run fills clean.
using Scenario = std::function<void(const std::string &fail, unsigned long call, unsigned long rv,
                                    CleanRun *clean)>;

void sweep(const char *what, const Scenario &scenario) {
    CleanRun clean;
    // The clean run's record comes back through a file: it is made in a child.
    pki::TempDir dir;
    std::string names_file = dir.file("names");
    EXPECT_EQ("", in_card_process([&] {
                  CleanRun c;
                  scenario("", 0, 0, &c);
                  std::ofstream out(names_file);
                  for (std::size_t i = 0; i < c.names.size(); ++i)
                      out << c.names[i] << " " << static_cast<int>(c.steps[i]) << "\n";
              }));
    std::ifstream in(names_file);
    for (std::string name; in >> name;) {
        int step = 0;
        in >> step;
        clean.names.push_back(name);
        clean.steps.push_back(static_cast<Step>(step));
    }
    ASSERT_FALSE(clean.names.empty());
    unsigned long runs = 0;
    for (std::size_t k = 1; k <= clean.names.size(); ++k) {
        std::vector<unsigned long> values = fake::failures_of(clean.names[k - 1]);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!fake::sampled(k, i, values[i], 4)) continue;
            SCOPED_TRACE(clean.names[k - 1] + " (call " + std::to_string(k) + ") answering " +
                         fake::rv_name(values[i]));
            ++runs;
            EXPECT_EQ("", in_card_process([&] {
                          scenario(fake::fail_call(k, values[i]), k, values[i], &clean);
                      }));
        }
    }
    std::string calls;
    for (const std::string &n : clean.names) calls += " " + n;
    std::printf("%s: %zu calls, %lu failures injected; calls:%s\n", what, clean.names.size(), runs,
                calls.c_str());
}

// Notes the calls made since the last note as the step's.
void note_step(CleanRun *run, Step step) {
    if (run == nullptr) return;
    std::vector<std::string> names = fake::call_names();
    for (std::size_t i = run->names.size(); i < names.size(); ++i) {
        run->names.push_back(names[i]);
        run->steps.push_back(step);
    }
}

// The checks every failed step shares: the layer's record with the card's answer, and the step's
// own record.
void expect_step_records(Step failed, const std::vector<pki::ErrorRecord> &queue,
                         unsigned long rv) {
    int prxy = ERR_user_lib_prxyerr_num();
    switch (failed) {
        case Step::Certificate:
            EXPECT_TRUE(has(queue, prxy, "proxy_init_cred", 114)) << records(queue);
            break;
        case Step::Key:
            EXPECT_TRUE(has(queue, prxy, "proxy_init_cred", 113)) << records(queue);
            break;
        case Step::Operation:
        case Step::Free:
            break;
    }
    EXPECT_TRUE(carries(queue, rv_text(rv))) << records(queue);
}

// A failing call may still let the run through where the card layer means it to: sc_final
// looks at no result, the end of a search is not looked at (and a search still open is ended
// and begun again), a module that says it is initialised already is, and a key whose public
// numbers the card keeps to itself takes the certificate's.
bool may_pass(const std::string &call, unsigned long rv, Step step) {
    return step == Step::Free || call == "C_FindObjectsFinal" ||
           (call == "C_FindObjectsInit" && rv == CKR_OPERATION_ACTIVE) ||
           (call == "C_Initialize" && rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) ||
           (call == "C_GetAttributeValue" && rv == CKR_ATTRIBUTE_TYPE_INVALID && step == Step::Key);
}

void expect_all_ended() {
    EXPECT_EQ(fake::sessions_left_open(fake::record_lines()), std::vector<std::string>{})
        << ::testing::PrintToString(fake::record_lines());
}

TEST(CardFaults, ACardReferenceProxyAsEachCallFails) {
    FakeCardHome card;
    std::string path = card.dir.file("x509up");
    const std::string old = "an older proxy\n";
    sweep("SC: proxy creation", [&](const std::string &fail, unsigned long call, unsigned long rv,
                                    CleanRun *clean) {
        pki::write_file(path, old);
        fake::configure(fail);
        varn::ui::ScopedScriptedUi ui;
        answer_pin(ui, "1234");
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        int rc_cert = proxy_load_user_cert(pcd, "SC:card:me", nullptr, nullptr);
        if (fail.empty()) note_step(clean, Step::Certificate);
        int rc_key = rc_cert == 0 ? proxy_load_user_key(pcd, "SC:card:me", nullptr, nullptr) : -2;
        if (fail.empty()) note_step(clean, Step::Key);
        int rc = rc_key == 0 ? proxy_create_local(pcd, path.c_str(), 12, 512, 0, nullptr) : -2;
        if (fail.empty()) note_step(clean, Step::Operation);
        proxy_cred_desc_free(pcd);
        if (fail.empty()) note_step(clean, Step::Free);
        std::vector<pki::ErrorRecord> queue = pki::drain_errors();
        expect_all_ended();
        std::string file = pki::read_file(path);
        if (fail.empty() || rc == 0) {
            EXPECT_EQ(rc, 0) << records(queue);
            pki::X509Ptr proxy(pki::read_certs(file).empty() ? nullptr
                                                             : pki::read_certs(file)[0].release());
            ASSERT_TRUE(proxy != nullptr);
            EXPECT_EQ(X509_verify(proxy.get(), X509_get0_pubkey(card.user.cert.get())), 1);
            if (!fail.empty())
                EXPECT_TRUE(may_pass(clean->names[call - 1], rv, clean->steps[call - 1]))
                    << "the run went through";
            return;
        }
        Step failed = clean->steps[call - 1];
        EXPECT_EQ(file, old) << "a failed proxy replaced the old one";
        EXPECT_EQ(rc_cert != 0 ? rc_cert : rc_key != 0 ? rc_key : rc, -1);
        EXPECT_EQ(rc_cert != 0, failed == Step::Certificate);
        EXPECT_EQ(rc_cert == 0 && rc_key != 0, failed == Step::Key);
        if (failed == Step::Operation)
            // The card's signature failed: the proxy could not be signed.
            EXPECT_TRUE(has(queue, ERR_user_lib_prxyerr_num(), "proxy_sign", 109))
                << records(queue);
        expect_step_records(failed, queue, rv);
    });
}

// Drives both ends of a handshake in one thread; true when both completed.
bool handshake(SSL *client, SSL *server) {
    bool done[2] = {false, false};
    SSL *ends[2] = {client, server};
    for (int round = 0; round < 64 && !(done[0] && done[1]); ++round) {
        for (int i = 0; i < 2; ++i) {
            if (done[i]) continue;
            int r = SSL_do_handshake(ends[i]);
            if (r == 1) {
                done[i] = true;
                continue;
            }
            int e = SSL_get_error(ends[i], r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        }
    }
    return done[0] && done[1];
}

TEST(CardFaults, ACardSignatureInATlsHandshakeAsEachCallFails) {
    FakeCardHome card;
    pki::CaFolder folder;
    folder.add_ca(pki::test_pki().ca.cert.get());
    folder.add_crl(pki::make_crl(pki::test_pki().ca).get());
    folder.write_policy(pki::policy_entry(pki::test_pki().ca.subject(), {"/C=XX/O=Example Org/*"}));
    // The client has a proxy file; the server's credential is the card's.
    pki::Credential client = pki::make_proxy(pki::test_pki().user);
    std::string proxy_path = card.dir.file("x509up_client");
    pki::write_file(proxy_path, pki::pem_of(client.cert.get()) + pki::pem_of(client.key.get()) +
                                    pki::pem_of(pki::test_pki().user.cert.get()));
    pki::EnvGuard env("X509_USER_PROXY", proxy_path);
    env.set("X509_CERT_DIR", folder.path());
    env.set("X509_CERT_FILE", std::nullopt);
    sweep("card signature in a TLS handshake", [&](const std::string &fail, unsigned long call,
                                                   unsigned long rv, CleanRun *clean) {
        fake::configure(fail);
        varn::ui::ScopedScriptedUi ui;
        answer_pin(ui, "1234");
        proxy_cred_desc *server_cred = proxy_cred_desc_new();
        proxy_cred_desc *client_cred = proxy_cred_desc_new();
        int rc_cert = proxy_load_user_cert(server_cred, "SC:card:me", nullptr, nullptr);
        if (fail.empty()) note_step(clean, Step::Certificate);
        int rc_key =
            rc_cert == 0 ? proxy_load_user_key(server_cred, "SC:card:me", nullptr, nullptr) : -2;
        if (fail.empty()) note_step(clean, Step::Key);
        bool shaken = false;
        if (rc_key == 0 && proxy_init_cred(server_cred, nullptr, nullptr) == 0 &&
            proxy_init_cred(client_cred, nullptr, nullptr) == 0) {
            int fds[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            fcntl(fds[1], F_SETFL, O_NONBLOCK);
            proxy_verify_settings settings;
            proxy_verify_ctx_init(&settings);
            settings.cert_dir = const_cast<char *>(folder.path().c_str());
            proxy_verify_state cs, ss;
            proxy_verify_init(&cs, &settings);
            proxy_verify_init(&ss, &settings);
            SSL_CTX_set_verify(client_cred->ssl_ctx, SSL_VERIFY_PEER, proxy_verify_callback);
            SSL_CTX_set_verify(server_cred->ssl_ctx,
                               SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               proxy_verify_callback);
            SSL *c = SSL_new(client_cred->ssl_ctx), *s = SSL_new(server_cred->ssl_ctx);
            SSL_set_fd(c, fds[0]);
            SSL_set_fd(s, fds[1]);
            SSL_set_ex_data(c, PROXY_VERIFY_SSL_STATE_SLOT, &cs);
            SSL_set_ex_data(s, PROXY_VERIFY_SSL_STATE_SLOT, &ss);
            SSL_set_connect_state(c);
            SSL_set_accept_state(s);
            shaken = handshake(c, s);
            if (shaken) {
                X509 *server_peer = SSL_get0_peer_certificate(c);
                EXPECT_TRUE(server_peer && X509_cmp(server_peer, card.user.cert.get()) == 0)
                    << (server_peer ? pki::subject_of(server_peer) : "none") << " vs "
                    << card.user.subject();
                EXPECT_EQ(SSL_get_verify_result(c), X509_V_OK);
                EXPECT_EQ(SSL_get_verify_result(s), X509_V_OK);
            }
            SSL_free(c);
            SSL_free(s);
            proxy_verify_release(&cs);
            proxy_verify_release(&ss);
            close(fds[0]);
            close(fds[1]);
        }
        if (fail.empty()) note_step(clean, Step::Operation);
        proxy_cred_desc_free(server_cred);
        proxy_cred_desc_free(client_cred);
        if (fail.empty()) note_step(clean, Step::Free);
        std::vector<pki::ErrorRecord> queue = pki::drain_errors();
        expect_all_ended();
        if (fail.empty() || shaken) {
            EXPECT_TRUE(shaken) << records(queue);
            if (!fail.empty())
                EXPECT_TRUE(may_pass(clean->names[call - 1], rv, clean->steps[call - 1]))
                    << "the handshake went through";
            return;
        }
        Step failed = clean->steps[call - 1];
        EXPECT_EQ(rc_cert != 0, failed == Step::Certificate);
        EXPECT_EQ(rc_cert == 0 && rc_key != 0, failed == Step::Key);
        if (failed == Step::Operation) {
            // The server's signature: the card's method says which call failed.
            const char *call_name =
                clean->names[call - 1] == "C_SignInit" ? "C_SignInit" : "C_Sign";
            EXPECT_TRUE(has(queue, ERR_user_lib_scerr_num(), "sc_RSA_private_encrypt",
                            call_name == std::string("C_SignInit") ? 102 : 103))
                << records(queue);
        }
        expect_step_records(failed, queue, rv);
    });
}

}  // namespace
