#pragma once
// Shared by the proxy manager's tests: a user with a CA, a certificate and an encrypted key in a
// temporary HOME, the settings store in a temporary XDG_CONFIG_HOME, and the proxy file in a
// temporary folder, so nothing of the real user is read or written.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>
#include <string>

#include "env_guard.h"
#include "pki/pki.h"
#include "sslutils.h"
#include "temp_dir.h"

namespace zuvane::test {

namespace t = varn::testing;

inline constexpr const char *kPassPhrase = "zuvane test pass";
inline constexpr const char *kUserSubject = "/C=XX/O=Example Org/CN=Zuvane User";

// The CA and user made once per process.
struct Pki {
    t::Credential ca = t::make_ca("/C=XX/O=Example Org/CN=Example Org CA");
    t::Credential user = t::make_user(ca, kUserSubject);
};
inline const Pki &pki() {
    static const Pki *const p = new Pki;  // shared by every case of the process
    return *p;
}

class UserFiles {
  public:
    UserFiles() {
        ERR_load_prxyerr_strings(0);
        for (const char *v : {"X509_CERT_DIR", "X509_CERT_FILE", "X509_USER_PROXY",
                              "X509_USER_CERT", "X509_USER_KEY", "TOLVEX_DEPLOY_PATH",
                              "TOLVEX_INSTALL_PATH", "VARN_DEPLOY_PATH", "VARN_INSTALL_PATH"})
            env.unset(v);
        env.set("HOME", home.path());
        env.set("XDG_CONFIG_HOME", home.file("config"));
        cert = home.file("usercert.pem");
        key = home.file("userkey.pem");
        proxy = home.file("x509up_test");
        cert_dir = trusted.path();
        t::write_file(cert, t::pem_of(pki().user.cert.get()));
        t::write_file(key, t::pem_of(pki().user.key.get(), t::KeyForm::Pkcs8, kPassPhrase));
        t::write_file(trusted.file("ca.pem"), t::pem_of(pki().ca.cert.get()));
    }

    // The locations from the environment, so that the settings file holds only what Options
    // writes.
    void locations_in_environment() {
        env.set("X509_USER_CERT", cert);
        env.set("X509_USER_KEY", key);
        env.set("X509_USER_PROXY", proxy);
        env.set("X509_CERT_DIR", cert_dir);
    }

    // The settings the Options dialog writes, as the libraries read them.
    void set_all_settings() {
        settings({{"x509_user_cert", cert},
                  {"x509_user_key", key},
                  {"x509_user_proxy", proxy},
                  {"x509_cert_dir", cert_dir}});
    }
    void settings(const nlohmann::json &values) {
        std::string dir = home.file("config/Tolvex");
        t::run_command("mkdir -p '" + dir + "'");
        t::write_file(settings_file(), values.dump(), 0600);
    }
    std::string settings_file() const { return home.file("config/Tolvex/Varn.json"); }
    // The stored values; a JSON null when the file is missing or not JSON.
    nlohmann::json stored() const {
        if (!t::file_exists(settings_file())) return nullptr;
        return nlohmann::json::parse(t::read_file(settings_file()), nullptr, false);
    }

    // A proxy of the user, valid from not_before to not_after seconds from now.
    t::Credential write_proxy(long not_before, long not_after, const std::string &path = {}) {
        t::ProxySpec spec;
        spec.seconds = not_after;
        t::Credential p = t::make_proxy(pki().user, spec);
        ASN1_TIME_adj(X509_getm_notBefore(p.cert.get()), std::time(nullptr), 0, not_before);
        X509_sign(p.cert.get(), pki().user.key.get(), EVP_sha256());
        t::write_file(
            path.empty() ? proxy : path,
            t::pem_of(p.cert.get()) + t::pem_of(p.key.get()) + t::pem_of(pki().user.cert.get()));
        return p;
    }

    t::EnvGuard env;
    t::TempDir home{"zuvane-home"};
    t::TempDir trusted{"zuvane-ca"};
    std::string cert, key, proxy, cert_dir;
};

}  // namespace zuvane::test
