#pragma once
// The library's reads of credential files: regular files only, opened without blocking, of
// bounded size, and a failure that says why (the system's reason before the library's record).
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <string>

#include "ossl_ptr.h"

namespace varn::files {

// A file's bytes held for reading through a memory BIO; wiped when dropped (it may hold a key).
class FileBytes {
  public:
    FileBytes() = default;
    ~FileBytes();
    FileBytes(const FileBytes &) = delete;  // one copy, wiped once
    FileBytes &operator=(const FileBytes &) = delete;

    // Reads the file; false with error() set (an errno value or platform::kNotRegular).
    bool read(const char *name, std::size_t limit, struct stat *info = nullptr);
    int error() const { return error_; }
    std::size_t size() const { return bytes_.size(); }
    // A read-only BIO over the bytes; valid while this object lives.
    BioPtr bio() const;

  private:
    std::string bytes_;
    int error_ = 0;
};

// Whether the read failed at the open (no such file, no access, ...), rather than on what the
// open found: a folder, a FIFO or device, a file beyond the bound. The two have records of
// their own.
bool failed_at_open(int error);
// Queues the system's reason for a failed file operation: a system-library record whose text
// is the errno text, with the call ("open", "read", ...) as its function. Nothing for a file that
// is not a regular one.
void push_system_error(int error, const char *call);
// The system's reason of a failed read, named after the step that failed.
void push_read_error(int error);
// The detail that goes with the library's own record: "\n        Not a regular file" for a FIFO,
// device or socket, "\n        Belongs to another user" for another user's file, else nothing
// (the system record says it).
std::string kind_detail(int error);

// OpenSSL's folder lookup opens <hash>.N (certificates) or <hash>.rN (revocation lists) itself,
// and would block on a FIFO there. True when every such name for the subject in the folder is
// a regular file (links followed) within the bound; suffix is "" or "r".
bool hashed_names_readable(const char *dir, X509_NAME *subject, const char *suffix);
// The same for the subject's hash, computed already.
bool hashed_names_readable(const char *dir, unsigned long hash, const char *suffix);

}  // namespace varn::files
