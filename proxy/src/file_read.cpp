/*
 * Holds credential files in memory that is wiped on destruction and turns failed reads into error
 * records. The code a failed read leaves decides the report: a positive one is an errno and gets a
 * system record, a negative one only a text detail. A separate check walks a folder's hashed names
 * by stat alone, opening nothing.
 */
#include "file_read.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstdio>

#include "errors.h"
#include "platform/regular_file.h"

namespace varn::files {

FileBytes::~FileBytes() {
    // A plain memset before the memory is freed could be optimised away.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool FileBytes::read(const char *name, std::size_t limit, struct stat *info) {
    return platform::read_regular(name, limit, bytes_, &error_, info);
}

BioPtr FileBytes::bio() const {
    return BioPtr(BIO_new_mem_buf(bytes_.data(), static_cast<int>(bytes_.size())));
}

void push_system_error(int error, const char *call) {
    if (error <= 0) return;
    err::push_under(ERR_LIB_SYS, call, error, "sslutils", __LINE__);
}

bool failed_at_open(int error) {
    return error != EISDIR && error != EFBIG && error != platform::kNotRegular;
}

void push_read_error(int error) {
    push_system_error(error, failed_at_open(error) ? "open" : "read");
}

bool hashed_names_readable(const char *dir, X509_NAME *subject, const char *suffix) {
    if (dir == nullptr || subject == nullptr) return true;
    int ok = 0;
    // The mark lets the hash's own error records be dropped while the caller's earlier ones stay
    // queued.
    ERR_set_mark();
    unsigned long hash = X509_NAME_hash_ex(subject, nullptr, nullptr, &ok);
    ERR_pop_to_mark();
    if (!ok) return true;  // no name to look up: OpenSSL opens nothing either
    return hashed_names_readable(dir, hash, suffix);
}

bool hashed_names_readable(const char *dir, unsigned long hash, const char *suffix) {
    if (dir == nullptr) return true;
    char name[32];
    for (int n = 0;; ++n) {
        std::snprintf(name, sizeof name, "/%08lx.%s%d", hash, suffix, n);
        struct stat st;
        // The first absent number ends the walk: hash 0x1a2b with suffix "r" tests /00001a2b.r0,
        // then .r1 and so on. A missing folder thus passes, while a denied one fails.
        if (stat((std::string(dir) + name).c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISREG(st.st_mode) ||
            static_cast<unsigned long long>(st.st_size) > platform::kTrustFileLimit)
            return false;
    }
}

std::string kind_detail(int error) {
    // The kit's own codes (negative) have no system record to say them.
    return error < 0 ? "\n        " + platform::file_error_text(error) : "";
}

}  // namespace varn::files
