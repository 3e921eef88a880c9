#pragma once
// A throw-away MIT Kerberos realm for tests: a temporary folder with krb5.conf and kdc.conf, a
// KDC database with a random master password, a service principal with its keytab and a user
// principal with a random password, and a KDC (krb5kdc) on 127.0.0.1 on a free port.
// Nothing but 127.0.0.1 is named in the configuration, and DNS is never asked.
//
//   Krb5Realm realm;
//   ASSERT_TRUE(realm.create()) << realm.error();
//   ASSERT_TRUE(realm.start_kdc()) << realm.error();
//   ASSERT_TRUE(realm.kinit()) << realm.error();
//   realm.export_environment();  // KRB5_CONFIG, KRB5CCNAME, KRB5_KTNAME, ... for this process
//
// The destructor stops the KDC (kill, then wait) and removes the folder. The KDC is also told to
// die with the process that started it, so a test that crashes does not leave it running.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace varn::testing {

class Krb5Realm {
  public:
    struct Options {
        std::string realm = "VARN.TEST";
        std::string service = "host/localhost";  // "host@localhost" as a host-based name
        std::string user = "alice";
    };

    Krb5Realm() : Krb5Realm(Options{}) {}
    explicit Krb5Realm(Options options);
    ~Krb5Realm();
    Krb5Realm(const Krb5Realm &) = delete;  // one owner stops the KDC
    Krb5Realm &operator=(const Krb5Realm &) = delete;

    // The folder, configuration, database, principals and keytab. The KDC is not started.
    bool create();
    // Starts krb5kdc and waits until it accepts connections.
    bool start_kdc();
    // Gets the user's initial ticket into the credential cache (kinit, password on stdin).
    bool kinit();
    // Stops the KDC, if running: SIGTERM, then waits for it.
    void stop_kdc();

    // KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME, KRB5_KTNAME and KRB5RCACHEDIR for this realm.
    std::map<std::string, std::string> environment() const;
    // Sets them in this process, for a mechanism library used in it.
    void export_environment() const;

    const std::string &error() const { return error_; }
    const std::string &folder() const { return folder_; }
    const std::string &realm() const { return options_.realm; }
    const std::string &service() const { return options_.service; }
    std::string user_principal() const { return options_.user + "@" + options_.realm; }
    std::string service_principal() const { return options_.service + "@" + options_.realm; }
    int port() const { return port_; }
    bool kdc_running() const { return kdc_pid_ > 0; }
    // Whether something accepts connections on the KDC's port just now.
    bool kdc_answers() const;

  private:
    bool fail(const std::string &what);
    // Runs a program with this realm's environment, text on its stdin; its output goes to
    // the realm's log. True when it exited 0.
    bool run(const std::vector<std::string> &argv, const std::string &input);
    std::string path(const std::string &name) const { return folder_ + "/" + name; }

    Options options_;
    std::string folder_;
    std::string master_password_;
    std::string user_password_;
    std::string error_;
    int port_ = 0;
    pid_t kdc_pid_ = -1;
};

}  // namespace varn::testing
