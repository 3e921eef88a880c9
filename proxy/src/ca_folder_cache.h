#pragma once
// What verifications read from the trusted folder, kept for the whole process and shared by its
// threads: the revocation lists filed under each name hash, each with its signature verdicts. A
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
#include <vector>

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

}  // namespace varn::ca_folder
