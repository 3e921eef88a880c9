// Credential file locations: every source in its order, the defaults, the checks of the trusted
// locations and the copies handed back. Each case runs in its own temporary HOME, configuration
// folder and current folder, with the environment it sets and nothing else.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "env_guard.h"
#include "error_queue/error_queue.h"
#include "fresh_process/fresh_process.h"
#include "pki/pki.h"
#include "platform/paths.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

// A variable that the search reads but that is missing here would let the developer's own
// environment leak into the cases, so a new source has to be added to this list as well.
const char *const kVariables[] = {
    "HOME",
    "XDG_CONFIG_HOME",
    "X509_CERT_DIR",
    "X509_CERT_FILE",
    "X509_USER_PROXY",
    "X509_USER_CERT",
    "X509_USER_KEY",
    "TOLVEX_DEPLOY_PATH",
    "TOLVEX_INSTALL_PATH",
    "VARN_DEPLOY_PATH",
    "VARN_INSTALL_PATH",
};

// Clears every variable the locations depend on and puts the old values back when dropped.
class ScopedEnvironment {
  public:
    ScopedEnvironment() {
        // The guard covers the whole list, so tests may afterwards change these variables with
        // plain setenv and unsetenv and still leave no trace.
        for (const char *v : kVariables) guard_.unset(v);
    }

  private:
    varn::testing::EnvGuard guard_;
};

// Makes a folder the current one for a scope. The built-in trusted folder is a relative name, so
// where a case runs decides whether that folder is found.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::string &dir) {
        // An empty old_ marks that the old folder is unknown; the destructor then stays where it
        // is.
        if (getcwd(old_, sizeof old_) == nullptr) old_[0] = '\0';
        // Kept for ok(), because a constructor returns nothing and the ASSERT macros cannot be
        // used in one.
        ok_ = chdir(dir.c_str()) == 0;
    }
    ~ScopedCwd() {
        // Going on in the wrong folder would upset later tests that use relative names, and a
        // destructor has no way to return the failure.
        if (old_[0] != '\0' && chdir(old_) != 0) std::abort();
    }
    ScopedCwd(const ScopedCwd &) = delete;  // restores once
    ScopedCwd &operator=(const ScopedCwd &) = delete;
    bool ok() const { return ok_; }

  private:
    char old_[4096];
    bool ok_ = false;
};

// Makes each folder along an absolute path, the last one included. For "/t/ab" the search starts
// at index 2 and finds the slash there, which makes "/t"; the next search finds none, so substr
// takes the whole path and the loop ends. Results are ignored because the upper folders usually
// exist already.
void make_dirs(const std::string &path) {
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0700);
    }
}

// "{T}" is the case's temporary root, "{UID}" the real user id, "{PW}" the password-database
// home.
std::string expand(const std::string &text, const std::string &root) {
    std::string out = text;
    auto replace = [&out](const std::string &from, const std::string &to) {
        // The search starts from the beginning after each replacement, so a text may hold a
        // placeholder several times, but the replacement must not contain the placeholder itself
        // or the loop would not end.
        for (std::size_t p; (p = out.find(from)) != std::string::npos;)
            out.replace(p, from.size(), to);
    };
    replace("{T}", root);
    replace("{UID}", std::to_string(getuid()));
    // Without a password entry the text becomes "?/.tolvex/...", which matches no real location,
    // so only a case that uses {PW} would fail.
    replace("{PW}", varn::paths::passwd_home().value_or("?"));
    return out;
}

// Indexes for Values, in the order in which proxy_get_filenames takes its arguments; kSlots is
// their number, 5.
enum Slot { CertFile, CertDir, UserProxy, UserCert, UserKey, kSlots };
using Values = std::array<const char *, kSlots>;  // nullptr: none

// One row of the table: the surroundings to set up, the arguments to pass in and the outcome. Rows
// are filled by position, so the order of the fields must not change without the rows.
struct Case {
    const char *label;
    int proxy_mode;
    // Applied after HOME and XDG_CONFIG_HOME are set, so a row can override those too; a null
    // value unsets the variable.
    std::vector<std::pair<const char *, const char *>> env;  // besides HOME and XDG_CONFIG_HOME
    const char *settings;                                    // Varn.json's text; nullptr: none
    std::vector<const char *> dirs;                          // made under {T}
    Values caller;
    int rc;
    Values expected;         // what each argument holds after the call; nullptr: left as it was
    const char *error_data;  // reason 115's data; nullptr: nothing queued
};

// These use placeholders because the root is new for each case; expand fills them in when the case
// runs, so "{T}/home" is that case's HOME.
const char *const kHomeDir = "{T}/home/.tolvex/certificates";
const char *const kDefaultProxy = "/tmp/x509up_u{UID}";
const char *const kHomeCert = "{T}/home/.tolvex/usercert.pem";
const char *const kHomeKey = "{T}/home/.tolvex/userkey.pem";

// Nesting that would exhaust the stack if it were ever turned into text.
const std::string kDeepSettings = "{\"x509_cert_file\": " + std::string(100000, '[') +
                                  std::string(100000, ']') + ", \"x509_user_cert\": \"reg-cert\"}";

// The rows fix the order of the sources: the caller, the environment, the settings, then the
// defaults. The first source that is set decides, even if its location is missing. The trusted
// folder is settled before the trusted file, and both before the user's locations, so a failing
// row may have filled the first slots but leaves the later ones as they were. Several rows pass a
// folder as the trusted file and succeed.
const Case kCases[] = {
    {"HOME's folder and the default pair",
     0,
     {},
     nullptr,
     {"home/.tolvex/certificates"},
     {},
     0,
     {nullptr, kHomeDir, kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"no source at all: the built-in folder, which is missing",
     0,
     {{"HOME", nullptr}},
     nullptr,
     {},
     {},
     -1,
     {nullptr, "NEEDS_TO_BE_DETERMINED", nullptr, nullptr, nullptr},
     "x509_cert_dir=NEEDS_TO_BE_DETERMINED"},
    {"the built-in folder in the current folder",
     0,
     {},
     nullptr,
     {"NEEDS_TO_BE_DETERMINED"},
     {},
     0,
     {nullptr, "NEEDS_TO_BE_DETERMINED", kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"HOME's folder wins over the built-in folder and an installation root",
     0,
     {{"TOLVEX_DEPLOY_PATH", "{T}/kit"}},
     nullptr,
     {"home/.tolvex/certificates", "NEEDS_TO_BE_DETERMINED", "kit/share/certificates"},
     {},
     0,
     {nullptr, kHomeDir, kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"an installation root",
     0,
     {{"TOLVEX_INSTALL_PATH", "{T}/kit"}},
     nullptr,
     {"kit/share/certificates"},
     {},
     0,
     {nullptr, "{T}/kit/share/certificates", kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"the first root that is set is taken without trying the others",
     0,
     {{"TOLVEX_INSTALL_PATH", "{T}/kit"}, {"VARN_INSTALL_PATH", "{T}/other"}},
     nullptr,
     {"other/share/certificates"},
     {},
     -1,
     {nullptr, "{T}/kit/share/certificates", nullptr, nullptr, nullptr},
     "x509_cert_dir={T}/kit/share/certificates"},
    {"roots in their order: TOLVEX_DEPLOY_PATH first",
     0,
     {{"VARN_DEPLOY_PATH", "{T}/c"},
      {"TOLVEX_DEPLOY_PATH", "{T}/a"},
      {"VARN_INSTALL_PATH", "{T}/d"}},
     nullptr,
     {"a/share/certificates", "c/share/certificates", "d/share/certificates"},
     {},
     0,
     {nullptr, "{T}/a/share/certificates", kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"roots in their order: VARN_DEPLOY_PATH before VARN_INSTALL_PATH",
     0,
     {{"VARN_INSTALL_PATH", "{T}/d"}, {"VARN_DEPLOY_PATH", "{T}/c"}},
     nullptr,
     {"c/share/certificates", "d/share/certificates"},
     {},
     0,
     {nullptr, "{T}/c/share/certificates", kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"X509_CERT_DIR wins over the settings and the defaults",
     0,
     {{"X509_CERT_DIR", "{T}/env"}},
     R"({"x509_cert_dir": "{T}/reg"})",
     {"env", "reg", "home/.tolvex/certificates"},
     {},
     0,
     {nullptr, "{T}/env", kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"the settings value wins over the defaults",
     0,
     {},
     R"({"x509_cert_dir": "{T}/reg"})",
     {"reg", "home/.tolvex/certificates"},
     {},
     0,
     {nullptr, "{T}/reg", kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"the caller's folder wins over everything",
     0,
     {{"X509_CERT_DIR", "{T}/env"}},
     nullptr,
     {"mine", "env"},
     {nullptr, "{T}/mine", nullptr, nullptr, nullptr},
     0,
     {nullptr, "{T}/mine", kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"the caller's folder that does not exist fails and is not replaced",
     0,
     {},
     nullptr,
     {"home/.tolvex/certificates"},
     {nullptr, "{T}/nowhere", nullptr, nullptr, nullptr},
     -1,
     {nullptr, "{T}/nowhere", nullptr, nullptr, nullptr},
     "x509_cert_dir={T}/nowhere"},
    {"a trusted file that is missing fails after the folder was found",
     0,
     {{"X509_CERT_FILE", "{T}/ca.pem"}},
     nullptr,
     {"home/.tolvex/certificates"},
     {},
     -1,
     {"{T}/ca.pem", kHomeDir, nullptr, nullptr, nullptr},
     "x509_cert_file={T}/ca.pem"},
    {"a trusted file from the settings",
     0,
     {},
     R"({"x509_cert_file": "{T}/home"})",
     {"home/.tolvex/certificates"},
     {},
     0,
     {"{T}/home", kHomeDir, kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"X509_CERT_FILE wins over the settings",
     0,
     {{"X509_CERT_FILE", "{T}/home/.tolvex"}},
     R"({"x509_cert_file": "{T}/nowhere"})",
     {"home/.tolvex/certificates"},
     {},
     0,
     {"{T}/home/.tolvex", kHomeDir, kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"X509_USER_KEY alone: the default pair, not the variable",
     0,
     {{"X509_USER_KEY", "{T}/key.pem"}},
     nullptr,
     {"home/.tolvex/certificates"},
     {},
     0,
     {nullptr, kHomeDir, kDefaultProxy, kHomeCert, kHomeKey},
     nullptr},
    {"X509_USER_CERT alone: the key is in the certificate's file",
     0,
     {{"X509_USER_CERT", "{T}/cert.pem"}},
     nullptr,
     {"home/.tolvex/certificates"},
     {},
     0,
     {nullptr, kHomeDir, kDefaultProxy, "{T}/cert.pem", "{T}/cert.pem"},
     nullptr},
    {"certificate and key from the environment",
     0,
     {{"X509_USER_CERT", "{T}/cert.pem"}, {"X509_USER_KEY", "{T}/key.pem"}},
     R"({"x509_user_cert": "reg-cert", "x509_user_key": "reg-key"})",
     {"home/.tolvex/certificates"},
     {},
     0,
     {nullptr, kHomeDir, kDefaultProxy, "{T}/cert.pem", "{T}/key.pem"},
     nullptr},
    {"every user location from the settings",
     0,
     {},
     R"({"x509_user_proxy": "reg-proxy", "x509_user_cert": "SC:card:me", "x509_user_key": "reg-key"})",
     {"home/.tolvex/certificates"},
     {},
     0,
     {nullptr, kHomeDir, "reg-proxy", "SC:card:me", "reg-key"},
     nullptr},
    {"X509_USER_PROXY wins over the settings",
     0,
     {{"X509_USER_PROXY", "{T}/proxy"}},
     R"({"x509_user_proxy": "reg-proxy"})",
     {"home/.tolvex/certificates"},
     {},
     0,
     {nullptr, kHomeDir, "{T}/proxy", kHomeCert, kHomeKey},
     nullptr},
    {"the caller's values win over the environment and the settings",
     0,
     {{"X509_USER_PROXY", "{T}/p"},
      {"X509_USER_CERT", "{T}/c"},
      {"X509_USER_KEY", "{T}/k"},
      {"X509_CERT_FILE", "{T}/nowhere"}},
     R"({"x509_user_proxy": "rp", "x509_user_cert": "rc", "x509_user_key": "rk"})",
     {"home/.tolvex/certificates"},
     {"{T}/home", nullptr, "my-proxy", "my-cert", "my-key"},
     0,
     {"{T}/home", kHomeDir, "my-proxy", "my-cert", "my-key"},
     nullptr},
    {"a settings value that is not a string is read as its text",
     0,
     {},
     R"({"x509_user_cert": 12345, "x509_user_key": ["a", 1]})",
     {"home/.tolvex/certificates"},
     {},
     0,
     {nullptr, kHomeDir, kDefaultProxy, "12345", R"(["a",1])"},
     nullptr},
    {"no HOME: the default pair under the password database's home",
     0,
     {{"HOME", nullptr}, {"X509_CERT_DIR", "{T}"}},
     nullptr,
     {},
     {},
     0,
     {nullptr, "{T}", kDefaultProxy, "{PW}/.tolvex/usercert.pem", "{PW}/.tolvex/userkey.pem"},
     nullptr},
    {"proxy mode: the proxy for all three, the certificate settings not read",
     1,
     {{"X509_USER_PROXY", "{T}/p"}, {"X509_USER_CERT", "{T}/c"}, {"X509_USER_KEY", "{T}/k"}},
     nullptr,
     {"home/.tolvex/certificates"},
     {nullptr, nullptr, nullptr, "my-cert", "my-key"},
     0,
     {nullptr, kHomeDir, "{T}/p", "{T}/p", "{T}/p"},
     nullptr},
    {"proxy mode with the default proxy",
     1,
     {},
     nullptr,
     {"home/.tolvex/certificates"},
     {},
     0,
     {nullptr, kHomeDir, kDefaultProxy, kDefaultProxy, kDefaultProxy},
     nullptr},
};

class FilenamesTest : public ::testing::Test {
  protected:
    // The expected records carry the proxy library's number, which exists only after the tables
    // are loaded. If another test of the process has loaded them already, this call changes
    // nothing.
    static void SetUpTestSuite() { ERR_load_prxyerr_strings(0); }
    // A record left by an earlier test would otherwise be counted as this one's.
    void SetUp() override { ERR_clear_error(); }
};

TEST_F(FilenamesTest, SourcesInTheirOrder) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        // Dropped in reverse order at the end of each round, also when an ASSERT returns early:
        // first the current folder goes back, then the environment, and the temporary root goes
        // last, when nothing stands in it any more.
        TempDir root;
        ScopedEnvironment env;
        ScopedCwd cwd(root.path());
        // In any other folder, the rows about the built-in folder would look in the wrong place.
        ASSERT_TRUE(cwd.ok());
        const std::string &t = root.path();
        setenv("HOME", (t + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (t + "/config").c_str(), 1);
        for (const auto &[name, value] : c.env) {
            // setenv cannot take a null value, so unsetting is a branch of its own.
            if (value == nullptr)
                unsetenv(name);
            else
                setenv(name, expand(value, t).c_str(), 1);
        }
        // HOME exists even when the row lists no folders, but its trusted folder does not; a row
        // that wants it has to name it.
        make_dirs(t + "/home");
        for (const char *d : c.dirs) make_dirs(t + "/" + d);
        // Without settings no file is written at all, and the search must treat that as an empty
        // source, not as an error.
        if (c.settings != nullptr) {
            make_dirs(t + "/config/Tolvex");
            write_file(t + "/config/Tolvex/Varn.json", expand(c.settings, t));
        }

        std::array<char *, kSlots> args{};
        // The call may overwrite args, while given remembers the caller's pointers, so that a
        // replaced string can be told from one left alone.
        std::array<char *, kSlots> given{};
        for (int i = 0; i < kSlots; ++i)
            if (c.caller[i] != nullptr)
                args[i] = given[i] = OPENSSL_strdup(expand(c.caller[i], t).c_str());

        // A slot that holds null asks the search to find a location; a slot that holds a string is
        // the caller's choice and goes before the other sources.
        int rc = proxy_get_filenames(c.proxy_mode, &args[CertFile], &args[CertDir],
                                     &args[UserProxy], &args[UserCert], &args[UserKey]);
        EXPECT_EQ(rc, c.rc);
        static const char *const slot_names[] = {"cert_file", "cert_dir", "user_proxy", "user_cert",
                                                 "user_key"};
        for (int i = 0; i < kSlots; ++i) {
            SCOPED_TRACE(slot_names[i]);
            // Compares pointers, not text: the slot must still hold the very string that was
            // passed in, or null if there was none.
            if (c.expected[i] == nullptr) {
                EXPECT_EQ(args[i], given[i]) << (args[i] ? args[i] : "");
                continue;
            }
            // Building a std::string from null is undefined, so the loop must not go on with an
            // empty slot.
            ASSERT_NE(args[i], nullptr);
            // None of the user's files in these rows is created, so the expected text also shows
            // that their locations are returned without a check that they exist.
            EXPECT_EQ(std::string(args[i]), expand(c.expected[i], t));
            // A new copy, and the caller's own string is still the caller's.
            EXPECT_NE(args[i], given[i]);
        }
        // Emptying the queue here also keeps one row's records from being counted in the next.
        std::vector<ErrorRecord> q = drain_errors();
        if (c.error_data == nullptr) {
            EXPECT_TRUE(q.empty()) << describe(q);
        } else {
            ASSERT_EQ(q.size(), 1u) << describe(q);
            // The library number is asked for instead of written as 128, so the test holds
            // whatever argument the tables were first loaded with.
            EXPECT_EQ(q[0], (ErrorRecord{ERR_user_lib_prxyerr_num(), "proxy_init_cred", 115,
                                         expand(c.error_data, t), ""}));
        }
        for (int i = 0; i < kSlots; ++i) {
            // A replaced slot leaves two strings to free, the new copy and the caller's. An
            // untouched slot holds the same pointer in both arrays, so it must be freed once only.
            // Freeing null does nothing.
            if (args[i] != given[i]) OPENSSL_free(args[i]);
            OPENSSL_free(given[i]);
        }
    }
}

// Locations are decided for arguments that are not given, and used inside the call.
TEST_F(FilenamesTest, ArgumentsNotGiven) {
    TempDir root;
    ScopedEnvironment env;
    ScopedCwd cwd(root.path());
    setenv("HOME", root.path().c_str(), 1);
    setenv("X509_CERT_FILE", (root.path() + "/none.pem").c_str(), 1);
    // With the folder in place the search gets past it, and the missing file is the one thing that
    // can fail.
    make_dirs(root.path() + "/.tolvex/certificates");
    // The file is checked though the caller does not ask for it.
    EXPECT_EQ(proxy_get_filenames(0, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    std::vector<ErrorRecord> q = drain_errors();
    ASSERT_EQ(q.size(), 1u) << describe(q);
    EXPECT_EQ(q[0].data, "x509_cert_file=" + root.path() + "/none.pem");

    // Takes away the failing source, so that the second half tests a search that succeeds.
    unsetenv("X509_CERT_FILE");
    setenv("X509_USER_PROXY", "/some/proxy", 1);
    char *key = nullptr;
    // Mode 1 uses the proxy for the key as well, so the key receives the proxy's location although
    // the caller did not ask for the proxy itself.
    ASSERT_EQ(proxy_get_filenames(1, nullptr, nullptr, nullptr, nullptr, &key), 0);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, "/some/proxy");
    OPENSSL_free(key);
}

// A settings file someone else could write, or a value there too long to read, is no source to
// pass over: the search fails and says which, rather than taking a location nobody chose (for
// the proxy, the default one that quillon -destroy would then delete).
TEST_F(FilenamesTest, SettingsThatCannotBeUsedFailTheSearch) {
    // One character over the limit of 511. The second row drops one with substr(1) and must pass,
    // so both sides of the limit are tested.
    const std::string long_proxy(512, 'p');
    // X509_CERT_DIR is set in every row, so the trusted folder is found without the settings. The
    // last two rows set the other four variables as well: no location is then left to look up in
    // the settings, and a damaged or writable file does no harm.
    const struct {
        const char *label;
        std::string settings;
        // The mode given to the settings file; 0666 lets group and others write, 0600 only the
        // owner.
        mode_t mode;
        std::vector<std::pair<const char *, const char *>> env;
        int rc;
        std::string error_data;  // {F}: the settings file; "": nothing queued
    } cases[] = {
        {"a proxy location of 512 characters",
         "{\"x509_user_proxy\": \"" + long_proxy + "\"}",
         0600,
         {{"X509_CERT_DIR", "{T}"}},
         -1,
         "\n        the settings value \"x509_user_proxy\" in {F} is longer than 511 bytes"},
        {"a proxy location of 511 characters",
         "{\"x509_user_proxy\": \"" + long_proxy.substr(1) + "\"}",
         0600,
         {{"X509_CERT_DIR", "{T}"}},
         0,
         ""},
        {"a settings file others may write",
         "{\"x509_user_proxy\": \"/mine\"}",
         0666,
         {{"X509_CERT_DIR", "{T}"}},
         -1,
         "\n        the settings file {F} is not used: {F} may be written by its group or others "
         "(mode 0666)"},
        {"a settings file that is not valid JSON",
         R"({"x509_user_cert": "reg-cert", )",
         0600,
         {{"X509_CERT_DIR", "{T}"}},
         -1,
         "\n        the settings file {F} is not used: it is not valid JSON"},
        {"a settings file nested beyond the bound",
         kDeepSettings,
         0600,
         {{"X509_CERT_DIR", "{T}"}},
         -1,
         "\n        the settings file {F} is not used: it nests deeper than 64 levels"},
        {"a settings file holding no JSON object",
         R"(["x509_user_cert", "reg-cert"])",
         0600,
         {{"X509_CERT_DIR", "{T}"}},
         -1,
         "\n        the settings file {F} is not used: it holds no JSON object"},
        {"a damaged file, never asked for",
         R"({"x509_user_proxy": )",
         0600,
         {{"X509_CERT_DIR", "{T}"},
          {"X509_CERT_FILE", "{T}/config"},
          {"X509_USER_PROXY", "{T}/p"},
          {"X509_USER_CERT", "{T}/c"},
          {"X509_USER_KEY", "{T}/k"}},
         0,
         ""},
        {"the same file, never asked for",
         "{\"x509_user_proxy\": \"/mine\"}",
         0666,
         {{"X509_CERT_DIR", "{T}"},
          {"X509_CERT_FILE", "{T}/config"},
          {"X509_USER_PROXY", "{T}/p"},
          {"X509_USER_CERT", "{T}/c"},
          {"X509_USER_KEY", "{T}/k"}},
         0,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root;
        // The current folder is left alone here, because each row names an absolute trusted folder
        // and the relative built-in one is not reached.
        ScopedEnvironment env;
        const std::string &t = root.path();
        setenv("HOME", (t + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (t + "/config").c_str(), 1);
        // Unlike the rows of kCases, these must not hold a null value, since expand needs a
        // string.
        for (const auto &[name, value] : c.env) setenv(name, expand(value, t).c_str(), 1);
        make_dirs(t + "/config/Tolvex");
        const std::string file = t + "/config/Tolvex/Varn.json";
        // The expected message quotes mode 0666, so the file has to end up with exactly the row's
        // mode whatever the umask is.
        write_file(file, c.settings, static_cast<int>(c.mode));
        char *proxy = nullptr, *cert = nullptr, *key = nullptr, *dir = nullptr;
        EXPECT_EQ(proxy_get_filenames(0, nullptr, &dir, &proxy, &cert, &key), c.rc);
        std::vector<ErrorRecord> q = drain_errors();
        // Rows that succeed are checked only for an empty queue; the locations themselves are the
        // business of SourcesInTheirOrder.
        if (c.rc == 0) {
            EXPECT_TRUE(q.empty()) << describe(q);
        } else {
            std::string data = c.error_data;
            // expand does not know {F}, so it is filled in here. The loop is needed because the
            // message about a writable file names the file twice.
            for (std::size_t p; (p = data.find("{F}")) != std::string::npos;)
                data.replace(p, 3, file);
            // Comparing the whole list also proves that there is one record and no second one from
            // a later step.
            EXPECT_EQ(q, (std::vector<ErrorRecord>{
                             {ERR_user_lib_prxyerr_num(), "proxy_init_cred", 115, data, ""}}));
            // The trusted folder was decided; no proxy location was put in place of the one the
            // settings hold.
            EXPECT_STREQ(dir, t.c_str());
            EXPECT_EQ(proxy, nullptr);
        }
        // The strings belong to the caller even after a failure, as dir does here; those still
        // null are harmless to free.
        for (char *s : {proxy, cert, key, dir}) OPENSSL_free(s);
    }
}

// A user unknown to the password database and without HOME: the defaults fall back to the root
// folder, and the default proxy carries the real user id.
TEST_F(FilenamesTest, UserWithoutHomeAnywhere) {
    TempDir root;
    // The trusted folder is checked after the change of user, so the new user must be able to
    // reach this one.
    chmod(root.path().c_str(), 0755);
    // All three user ids are given up for good, which would spoil the tests that follow, so this
    // happens in a process of its own.
    EXPECT_EQ(in_fresh_process([&root] {
                  ScopedEnvironment env;
                  setenv("X509_CERT_DIR", root.path().c_str(), 1);
                  // Gives the look-up of the settings a folder that holds none, since there is no
                  // home to derive one from.
                  setenv("XDG_CONFIG_HOME", root.path().c_str(), 1);
                  // Changing to an arbitrary user id needs the privilege to do so; without it the
                  // test fails here.
                  ASSERT_EQ(setresuid(54321, 54321, 54321), 0) << "setresuid failed";
                  // The test depends on this id having no password entry, because that entry's
                  // home would be used before the root folder.
                  ASSERT_FALSE(varn::paths::passwd_home()) << "uid 54321 has a password entry";
                  char *proxy = nullptr, *cert = nullptr, *key = nullptr;
                  ASSERT_EQ(proxy_get_filenames(0, nullptr, nullptr, &proxy, &cert, &key), 0);
                  std::string got = std::string(proxy) + " " + cert + " " + key;
                  OPENSSL_free(proxy);
                  OPENSSL_free(cert);
                  OPENSSL_free(key);
                  // The home falls back to "/", and the default adds "/.tolvex/usercert.pem" to
                  // it, hence the two slashes. The proxy's name ends in the new real user id,
                  // 54321.
                  EXPECT_EQ(got, "/tmp/x509up_u54321 //.tolvex/usercert.pem //.tolvex/userkey.pem");
              }),
              "");
}

}  // namespace
