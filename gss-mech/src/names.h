#pragma once
// Names: an X.509 subject in the one-line form (what a peer is), or a host-based service
// ("service@host", what an initiator may ask for).
#include <gssapi/gssapi.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "status.h"

namespace varn::gss {

struct Name {
    enum class Kind { Subject, Hostbased };
    Kind kind = Kind::Subject;
    std::string text;  // the subject, or "service@host" as given
    std::string service, host;
};

// The one-line form of an X.509 name.
std::string one_line(const X509_NAME *name);

Status import_name(const gss_buffer_desc *input, const gss_OID_desc *type,
                   std::shared_ptr<Name> &out);
// A Subject name in the mechanism's exported form, and its own text in a new buffer.
Status export_name(const Name &name, gss_buffer_t out);
// Whether a subject is what a name stands for: the same subject, or, for a host-based service, a
// subject whose last common name is the host or "service/host".
bool name_matches_subject(const Name &name, const std::string &subject);
bool names_equal(const Name &a, const Name &b);

// Copies bytes into a new buffer that gss_release_buffer frees.
void set_buffer(gss_buffer_t out, const void *data, std::size_t length);
void set_buffer(gss_buffer_t out, const std::string &text);
void clear_buffer(gss_buffer_t out);

}  // namespace varn::gss
