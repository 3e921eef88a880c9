// Where the user's credential files are: the caller's values, the environment, the settings
// store and the built-in defaults, in that order.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "errors.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "random_pool.h"
#include "sslutils.h"

namespace varn {
namespace {

constexpr const char *kHomeCertDir = ".tolvex/certificates";
constexpr const char *kInstallCertDir = "share/certificates";
constexpr const char *kBuiltinCertDir = "NEEDS_TO_BE_DETERMINED";
constexpr const char *kHomeUserCert = ".tolvex/usercert.pem";
constexpr const char *kHomeUserKey = ".tolvex/userkey.pem";
constexpr const char *kInstallRoots[] = {"TOLVEX_DEPLOY_PATH", "TOLVEX_INSTALL_PATH",
                                         "VARN_DEPLOY_PATH", "VARN_INSTALL_PATH"};

using Location = std::optional<std::string>;

class Sources {
  public:
    Sources() : key_(settings::Key::open(settings::kVarnKey, false, &refusal_)) {}

    // The first of the caller's value, the environment variable and the settings value. A
    // settings file that may not be used, or a value there that cannot be read, fails the
    // search (its record is queued): a default in its place would be a location nobody chose.
    bool find(char **caller, const char *variable, const char *value_name, Location &found) const {
        found.reset();
        if (caller != nullptr && *caller != nullptr) {
            found = std::string(*caller);
        } else if (const char *env = std::getenv(variable)) {
            found = std::string(env);
        } else {
            std::string unreadable = refusal_;
            if (key_) found = key_->query_value(value_name, settings::kValueLimit, &unreadable);
            if (!unreadable.empty()) {
                PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERTS, "\n        ", unreadable);
                return false;
            }
        }
        return true;
    }

  private:
    std::string refusal_;
    std::optional<settings::Key> key_;
};

bool stat_ok(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    random_pool::add_stat(st);
    return true;
}

std::string default_cert_dir() {
    if (const char *home = std::getenv("HOME")) {
        std::string candidate = paths::join(home, kHomeCertDir);
        if (stat_ok(candidate)) return candidate;
    }
    if (stat_ok(kBuiltinCertDir)) return kBuiltinCertDir;
    for (const char *variable : kInstallRoots)
        if (const char *root = std::getenv(variable)) return paths::join(root, kInstallCertDir);
    return kBuiltinCertDir;
}

// Where the platform this was first written for used the root of the system drive for a user
// without HOME, the home directory of the password database stands in.
std::string home_for_defaults() {
    if (const char *home = std::getenv("HOME")) return home;
    if (auto pw = paths::passwd_home()) return *pw;
    return std::string(1, paths::kSeparator);
}

struct Decided {
    Location cert_file, cert_dir, user_proxy, user_cert, user_key;
};

// False when a trusted location cannot be reached; the record is queued.
bool decide(int proxy_in, char **p_cert_file, char **p_cert_dir, char **p_user_proxy,
            char **p_user_cert, char **p_user_key, Decided &d) {
    Sources sources;
    if (!sources.find(p_cert_dir, "X509_CERT_DIR", "x509_cert_dir", d.cert_dir) ||
        !sources.find(p_cert_file, "X509_CERT_FILE", "x509_cert_file", d.cert_file))
        return false;
    if (!d.cert_dir) d.cert_dir = default_cert_dir();

    if (!stat_ok(*d.cert_dir)) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERTS, "x509_cert_dir=", *d.cert_dir);
        return false;
    }
    if (d.cert_file && !stat_ok(*d.cert_file)) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERTS, "x509_cert_file=", *d.cert_file);
        return false;
    }

    if (!sources.find(p_user_proxy, "X509_USER_PROXY", "x509_user_proxy", d.user_proxy))
        return false;
    if (!d.user_proxy) d.user_proxy = paths::default_proxy_file();

    if (proxy_in) {
        d.user_cert = d.user_proxy;
        d.user_key = d.user_proxy;
        return true;
    }

    if (!sources.find(p_user_cert, "X509_USER_CERT", "x509_user_cert", d.user_cert)) return false;
    if (!d.user_cert) {
        std::string home = home_for_defaults();
        d.user_cert = paths::join(home, kHomeUserCert);
        d.user_key = paths::join(home, kHomeUserKey);
        return true;
    }
    if (!sources.find(p_user_key, "X509_USER_KEY", "x509_user_key", d.user_key)) return false;
    if (!d.user_key) d.user_key = d.user_cert;
    return true;
}

// Hands each decided location to its argument as a new copy. False when memory ran out.
bool copy_out(const Decided &d, char **p_cert_file, char **p_cert_dir, char **p_user_proxy,
              char **p_user_cert, char **p_user_key) {
    bool ok = true;
    auto give = [&ok](char **place, const Location &value) {
        if (place == nullptr || !value) return;
        char *copy = OPENSSL_strdup(value->c_str());
        if (copy == nullptr) {
            ok = false;
            return;
        }
        *place = copy;
    };
    give(p_cert_file, d.cert_file);
    give(p_cert_dir, d.cert_dir);
    give(p_user_proxy, d.user_proxy);
    give(p_user_cert, d.user_cert);
    give(p_user_key, d.user_key);
    return ok;
}

}  // namespace
}  // namespace varn

extern "C" {

static int get_filenames(int proxy_in, char **p_cert_file, char **p_cert_dir, char **p_user_proxy,
                         char **p_user_cert, char **p_user_key) {
    using namespace varn;
    Decided d;
    bool ok = decide(proxy_in, p_cert_file, p_cert_dir, p_user_proxy, p_user_cert, p_user_key, d);
    if (!copy_out(d, p_cert_file, p_cert_dir, p_user_proxy, p_user_cert, p_user_key)) {
        PRXYERR(PRXYERR_F_INIT_CRED, err::kReasonOutOfMemory);
        return -1;
    }
    return ok ? 0 : -1;
}

VARN_API int proxy_get_filenames(int proxy_in, char **p_cert_file, char **p_cert_dir,
                                 char **p_user_proxy, char **p_user_cert, char **p_user_key) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_INIT_CRED, -1, [&] {
        return get_filenames(proxy_in, p_cert_file, p_cert_dir, p_user_proxy, p_user_cert,
                             p_user_key);
    });
}

}  // extern "C"
