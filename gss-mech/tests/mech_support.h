#pragma once
// What the mechanism's tests share: a CA folder and proxy files of both kinds for a client and a
// server, credentials acquired from them as a program would (the proxy locations in the
// environment), and the token exchange between an initiator and an acceptor in one process,
// with a hook that may change, cut or drop each token on its way.
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "env_guard.h"
#include "gssapi_varn.h"
#include "pki/pki.h"
#include "temp_dir.h"

namespace varn::gss::test {

using namespace varn::testing;

inline constexpr const char *kClientSubject = "/C=XX/O=Example Org/CN=Jane Roe";
inline constexpr const char *kServerSubject = "/C=XX/O=Example Org/CN=gss.example.org";

// The standard's name types, which the program's GSS-API library (a shim, say) would export.
extern gss_OID_desc kHostbasedService, kExportName;

// The people and files of the tests, made once per process.
struct MechPki {
    Credential ca, client, server, other_ca, stranger, bob;
    TempDir files{"varn-gss-mech"};
    std::string client_proxy, client_rfc_proxy, client_limited_proxy, server_proxy,
        server_rfc_proxy, stranger_proxy, bob_proxy;
};
const MechPki &mech_pki();

// A proxy file: the proxy, its key and the signer's certificate (and more of the chain).
std::string write_proxy_file(const std::string &path, const Credential &proxy,
                             const std::vector<const X509 *> &chain);

// A CA folder for one test: the test CA, its revocation list (listing the given serials) and a
// signing policy that lets it sign the example organisation.
class TrustedFolder {
  public:
    explicit TrustedFolder(const std::vector<std::string> &revoked = {});
    const std::string &path() const { return folder_.path(); }
    CaFolder &folder() { return folder_; }

  private:
    CaFolder folder_;
};

// The environment of a test: its own settings store (none) and trusted folder, no locations of
// the user's own.
class MechEnv {
  public:
    explicit MechEnv(const std::string &cert_dir);
    void use_proxy(const std::string &proxy) { env_.set("X509_USER_PROXY", proxy); }

  private:
    TempDir config_{"varn-gss-config"};
    EnvGuard env_;
};

// A test with the client's and the server's credentials (their own kind of proxy), in a folder
// of its own.
class CredentialTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    const MechPki &pki = mech_pki();
    TrustedFolder trusted;
    MechEnv env{trusted.path()};
    gss_cred_id_t ic = GSS_C_NO_CREDENTIAL, ac = GSS_C_NO_CREDENTIAL;
};

// gss_acquire_cred for a proxy file; the major status in *major when given (the test fails when
// it is not complete and major is not given).
gss_cred_id_t acquire(const std::string &proxy, gss_cred_usage_t usage, OM_uint32 *major = nullptr,
                      OM_uint32 *minor = nullptr);

// Every text gss_display_status gives for a status, in order.
std::vector<std::string> status_texts(OM_uint32 status, int type);
std::string joined(const std::vector<std::string> &lines);
std::string text_of(const gss_buffer_desc &b);
std::string display(gss_name_t name);
gss_name_t import(const std::string &text, gss_OID type);

// One side's last result.
struct Result {
    OM_uint32 major = GSS_S_COMPLETE;
    OM_uint32 minor = 0;
};

// A token exchange. tamper(i, token) may change token i (counting from 0, both directions
// together) and return false to drop it.
struct ExchangeOptions {
    OM_uint32 flags = GSS_C_MUTUAL_FLAG;
    gss_name_t target = GSS_C_NO_NAME;
    OM_uint32 time_req = 0;
    gss_channel_bindings_t initiator_bindings = GSS_C_NO_CHANNEL_BINDINGS;
    gss_channel_bindings_t acceptor_bindings = GSS_C_NO_CHANNEL_BINDINGS;
    std::function<bool(int, std::string &)> tamper;
};

class Exchange {
  public:
    Exchange(gss_cred_id_t initiator_cred, gss_cred_id_t acceptor_cred,
             const ExchangeOptions &options = {});
    ~Exchange();
    Exchange(const Exchange &) = delete;  // one owner deletes the contexts
    Exchange &operator=(const Exchange &) = delete;

    bool complete() const {
        return initiator.major == GSS_S_COMPLETE && acceptor.major == GSS_S_COMPLETE;
    }

    Result initiator, acceptor;
    const Result *first_failure = nullptr;  // the side that failed first, if one did
    gss_ctx_id_t init_ctx = GSS_C_NO_CONTEXT, accept_ctx = GSS_C_NO_CONTEXT;
    gss_name_t source = GSS_C_NO_NAME;
    gss_cred_id_t delegated = GSS_C_NO_CREDENTIAL;
    OM_uint32 init_flags = 0, accept_flags = 0, init_time = 0, accept_time = 0;
    std::vector<std::string> tokens;  // as they were sent, before any tampering
    // The texts of the side that failed, for failure messages and checks.
    std::vector<std::string> initiator_texts, acceptor_texts;
};

// Wraps (or signs) on one context and unwraps (or verifies) on the other.
std::string wrap(gss_ctx_id_t ctx, const std::string &message, bool confidential,
                 OM_uint32 *major = nullptr);
std::string unwrap(gss_ctx_id_t ctx, const std::string &token, OM_uint32 *major,
                   int *conf_state = nullptr);
std::string mic(gss_ctx_id_t ctx, const std::string &message);
OM_uint32 verify(gss_ctx_id_t ctx, const std::string &message, const std::string &token);

}  // namespace varn::gss::test
