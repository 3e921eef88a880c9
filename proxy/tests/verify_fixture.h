#pragma once
// The verification tests' fixture: a CA, its user (serial 2A) and a trusted folder with the CA,
// an empty list and a policy that lets the CA sign the organisation's subjects.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>
#include <vector>

#include "error_queue/error_queue.h"
#include "pki/pki.h"
#include "sslutils.h"

namespace {

using namespace varn::testing;

const char *const kOrg = "/C=XX/O=Example Org";
const char *const kInheritAll = "critical,language:id-ppl-inheritAll";

class Verify : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ERR_load_prxyerr_strings(0); }

    void SetUp() override {
        ERR_clear_error();
        folder.add_ca(ca.cert.get());
        folder.add_crl(make_crl(ca).get());
        folder.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
        proxy_verify_ctx_init(&settings);
        settings.cert_dir = const_cast<char *>(folder.path().c_str());
        proxy_verify_init(&state, &settings);
    }
    void TearDown() override { proxy_verify_release(&state); }

    // Verifies cert with the further certificates as trusted ones; the queue is drained.
    int verify(X509 *cert, std::initializer_list<const X509 *> chain) {
        X509StackPtr stack = stack_of(chain);
        int r = proxy_verify_cert_chain(cert, stack.get(), &state);
        records = drain_errors();
        return r;
    }
    std::vector<std::string> accepted() const {
        std::vector<std::string> out;
        for (int i = 0; state.chain && i < sk_X509_num(state.chain); ++i)
            out.push_back(subject_of(sk_X509_value(state.chain, i)));
        return out;
    }
    static ErrorRecord cb(int reason, std::string data = "") {
        return ErrorRecord{128, "verify_callback", reason, std::move(data), ""};
    }
    static ErrorRecord failed(const char *error, const X509 *cert) {
        return cb(135, std::string("\n        error=") + error + "\n        subject=" +
                           subject_of(cert) + "\n        issuer =" + issuer_of(cert));
    }

    Credential ca = make_ca(std::string(kOrg) + "/CN=Example CA");
    Credential user =
        make_user(ca, std::string(kOrg) + "/CN=Jane Roe", CertSpec{.serial_hex = "2A"});
    CaFolder folder;
    proxy_verify_settings settings{};
    proxy_verify_state state{};
    std::vector<ErrorRecord> records;
};

}  // namespace
