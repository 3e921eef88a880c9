#pragma once
// What verifications read from the trusted folder, kept for the whole process and shared by its
// threads: the revocation lists filed under each name hash, each with its signature verdicts,
// and the signing policy, with an index of its entries. A
// file is taken from memory only while it stands as it was read (device, inode, size,
// modification and change times) and is older than the resolution of the clock that stamps it;
// otherwise it is read again. Each file is read once per change: the bytes judged are the bytes
// used.
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gaa.h"
#include "ossl_ptr.h"

namespace varn::ca_folder {

// A file as it stands: the same file, unchanged since it was last looked at, has the same
// identity (any write to it moves its change time).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    FileIdentity() = default;
    explicit FileIdentity(const struct stat &st);
    bool operator==(const FileIdentity &o) const;
};

// Whether a file of this identity, looked at now, may be served from memory: a file changed
// within the file clock's resolution could change again and keep every field of its identity.
bool settled(const FileIdentity &id);

// One revocation list as read from a file. Never handed to a caller; used read-only by any
// number of threads at once.
class RevocationList {
  public:
    explicit RevocationList(X509CrlPtr crl);
    RevocationList(const RevocationList &) = delete;  // shared through pointers only
    RevocationList &operator=(const RevocationList &) = delete;

    const X509_CRL *crl() const { return crl_.get(); }
    bool issued_by(const X509_NAME *name) const;
    // Whether the list's signature verifies with the certificate's key; checked once per key.
    bool signed_by(X509 *issuer) const;
    // Whether any entry carries the serial, whatever certificate issuer the entry names.
    bool lists(const ASN1_INTEGER *serial) const;

  private:
    bool scan(const ASN1_INTEGER *serial) const;

    X509CrlPtr crl_;
    mutable std::mutex lock_;
    mutable std::vector<std::pair<std::string, bool>> verdicts_;  // key digest, verdict
    mutable std::atomic<bool> sorted_{false};
    mutable int scans_ = 0;
};

using ListPtr = std::shared_ptr<const RevocationList>;

// Every list of every <hash>.r<n> file under one name hash, in file order; or the first file
// that is there but cannot be read, which fails the check.
struct ListSet {
    std::vector<ListPtr> lists;
    std::string damaged;
};

// The lists filed under hash in dir, with one stat per file.
ListSet lists_under(const std::string &dir, unsigned long hash);

// A signing policy file as one read of it gave it: the parsed policy, or the code and text of
// the failure to read or parse it. Never handed to a caller; checked by any number of threads.
class SigningPolicy {
  public:
    // reusable: read once the file had settled (see ListFile in the source).
    SigningPolicy(FileIdentity identity, gaa_principals *policy, int32_t code, std::string text,
                  bool reusable);
    ~SigningPolicy();
    SigningPolicy(const SigningPolicy &) = delete;  // owns the policy's records
    SigningPolicy &operator=(const SigningPolicy &) = delete;

    const FileIdentity &identity() const { return identity_; }
    bool reusable() const { return reusable_; }
    bool readable() const { return policy_ != nullptr; }
    // When it is not: the retrieval's code (its minor status) and text.
    int32_t error_code() const { return error_code_; }
    const std::string &error_text() const { return error_text_; }
    // The library's answer (GAA_YES, GAA_NO or GAA_MAYBE) to whether the CA named ca_name may
    // sign subject, as gaa_check_authorization gives it on the whole policy; refine, when given,
    // is the security context's condition callback.
    int32_t check(const char *ca_name, const char *subject,
                  gaa_condition_callback refine = nullptr) const;

  private:
    const gaa_principals *entry_for(const gaa_principals *identity) const;

    FileIdentity identity_;
    bool reusable_;
    gaa_principals *policy_;
    int32_t error_code_;
    std::string error_text_;
    // The first principal of each type, authority and value, with its place in the file, and
    // the first "access_id_ANYBODY": the entry of a check is the earlier of the two.
    std::unordered_map<std::string, std::pair<std::size_t, const gaa_principals *>> first_;
    std::pair<std::size_t, const gaa_principals *> anybody_{0, nullptr};
    // Evaluating conditions marks them (their status bits).
    mutable std::mutex evaluating_;
};

using PolicyPtr = std::shared_ptr<const SigningPolicy>;

// The policy file at path, whose status this verification took as st.
PolicyPtr policy_at(const std::string &path, const struct stat &st);

// Files read since the process started, for the tests.
long files_read();

}  // namespace varn::ca_folder
