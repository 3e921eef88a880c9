// The request of one signing-policy check: building it, reading the policy file, cleaning up.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gaa_internal.h"

namespace {

const char kRetrieveError[] = "error retrieving file ";
const char kNoDefaultPolicy[] =
    "Can not find default policy location. X509_CERT_DIR is not defined.\n";

char *join(const char *a, const char *separator, const char *b) {
    size_t la = strlen(a), ls = strlen(separator), lb = strlen(b);
    char *text = static_cast<char *>(GAA_MALLOC(la + ls + lb + 1));
    memcpy(text, a, la);
    memcpy(text + la, separator, ls);
    memcpy(text + la + ls, b, lb + 1);
    return text;
}

gaa_principals *retrieve_failed(int32_t *minor_status, gaa_policy_source *source, int32_t code,
                                char *text) {
    free(source->error_text);
    source->error_text = text;
    source->error_code = code;
    if (minor_status != nullptr) *minor_status = code;
    return nullptr;
}

void set_triple(gaa_principals *p, const char *type, const char *authority, const char *value) {
    p->type = gaa_strcopy(type, p->type);
    p->authority = gaa_strcopy(authority, p->authority);
    p->value = gaa_strcopy(value, p->value);
}

// A signing policy is a regular file: a FIFO or device in its place must neither block the
// verification nor feed it without end. One entry per CA of a large trust bundle runs to a few
// megabytes, so the bound is that of the other trust files.
constexpr off_t kPolicyFileLimit = off_t{64} << 20;

// Opened without blocking, so that a FIFO in its place cannot hold the check up; the file is
// read with read(), for which a regular file is always ready.
int open_policy_file(const char *path, size_t *size) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kPolicyFileLimit) {
        close(fd);
        return -1;
    }
    *size = static_cast<size_t>(st.st_size);
    return fd;
}

}  // namespace

// Cannot throw: this whole block; AZPOL32 allocates with the C allocator and ends the process
// when memory runs out (gaa_out_of_memory); the arena's lock is a plain mutex used correctly.
extern "C" {

gaa_principals *gaa_tolvex_policy_retrieve(int32_t *minor_status, void *,
                                           gaa_policy_source *source) {
    if (minor_status != nullptr) *minor_status = 0;
    if (source == nullptr) return nullptr;
    if (source->path == nullptr) {
        return retrieve_failed(minor_status, source, GAA_ERR_RETRIEVE,
                               gaa_strcopy(kRetrieveError, nullptr));
    }
    size_t size = 0;
    int fd = open_policy_file(source->path, &size);
    if (fd < 0) {
        return retrieve_failed(minor_status, source, GAA_ERR_RETRIEVE,
                               join(kRetrieveError, "", source->path));
    }
    gaa_policy_reader reader(fd);
    reader.size_hint = size;
    gaa_principals *policy = nullptr;
    if (gaa_tolvex_parse_policy(&reader, &policy) == 0) return policy;
    // A stream that fails part way (or a folder given as the path) must not pass for a
    // shorter policy.
    if (reader.read_failed) {
        return retrieve_failed(minor_status, source, GAA_ERR_RETRIEVE,
                               join(kRetrieveError, "", source->path));
    }
    return retrieve_failed(minor_status, source, reader.error_code,
                           join(reader.error_text, "", reader.last_word));
}

int32_t gaa_tolvex_initialize(gaa_sec_context **context, gaa_rights **right, gaa_buffer **options,
                              gaa_policy_source **source, const char *ca_name, const char *subject,
                              const char *policy_path) {
    if (context != nullptr) {
        gaa_allocate_sec_context(context);
        gaa_principals *identity = (*context)->identity_cred->principal;
        if (gaa_strings_equal(ca_name, "access_id_ANYBODY")) {
            set_triple(identity, "access_id_ANYBODY", " ", " ");
        } else {
            set_triple(identity, "access_id_CA", "X509", ca_name);
        }
    }
    if (right != nullptr) {
        gaa_allocate_rights(right);
        gaa_rights *r = *right;
        r->type = gaa_strcopy("pos_rights", nullptr);
        r->authority = gaa_strcopy("tolvex", nullptr);
        r->value = gaa_strcopy("CA:sign", nullptr);
        r->reference_count = 1;  // held by the caller until gaa_tolvex_cleanup
    }
    if (options != nullptr) {
        gaa_allocate_buffer(options);
        (*options)->value = gaa_strcopy(subject, nullptr);
        (*options)->length = subject != nullptr ? static_cast<uint32_t>(strlen(subject)) : 0;
    }
    if (source != nullptr) {
        gaa_allocate_policy_source(source);
        if (policy_path != nullptr) {
            (*source)->path = gaa_strcopy(policy_path, nullptr);
            return 0;
        }
        const char *dir = getenv("X509_CERT_DIR");
        if (dir != nullptr) {
            (*source)->path = join(dir, "/", GAA_POLICY_FILE_NAME);
            return 0;
        }
        (*source)->error_text = gaa_strcopy(kNoDefaultPolicy, nullptr);
        (*source)->error_code = GAA_ERR_NO_DEFAULT_POLICY;
        return GAA_INIT_NO_POLICY_PATH;
    }
    return 0;
}

int32_t gaa_tolvex_cleanup(gaa_sec_context **context, gaa_rights **right, gaa_buffer *options,
                           gaa_answer **answer, gaa_policy_source *source,
                           gaa_text_triple **triples) {
    int32_t minor_status = 0;
    gaa_release_sec_context(&minor_status, context);
    gaa_release_rights(&minor_status, right);
    if (options != nullptr) {
        gaa_release_buffer_contents(&minor_status, options);
        gaa_release_buffer(&minor_status, &options);
    }
    gaa_release_answer(&minor_status, answer);
    if (source != nullptr) {
        free(source->path);
        free(source->error_text);
        free(source);
    }
    if (triples != nullptr) {
        gaa_text_triple *t = *triples;
        while (t != nullptr) {
            gaa_text_triple *next = t->next;
            free(t->first);
            free(t->second);
            free(t->third);
            free(t);
            t = next;
        }
    }
    return 0;
}

}  // extern "C"
