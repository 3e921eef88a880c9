/*
 * Turns caller buffers into Name objects, exports them, and compares them with each other and with
 * certificate subjects. A name is either a one-line subject or a service with a host. import_name
 * picks the parser by type OID and hands exported blobs to import_exported, which reads the layout
 * export_name writes. Malformed input comes back as a failed Status, while running out of memory
 * throws std::bad_alloc.
 */
#include "names.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "oids.h"

namespace varn::gss {
namespace {

// Names come from the peer's certificate or from the caller; neither is bounded otherwise.
constexpr std::size_t kMaxNameLength = 64 * 1024;

bool equal_ignoring_case(const std::string &a, const std::string &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The value of the last common name of a one-line subject; a value may itself hold '/'
// ("CN=host/server.example.org").
std::string last_common_name(const std::string &subject) {
    std::size_t at = subject.rfind("/CN=");
    return at == std::string::npos ? std::string() : subject.substr(at + 4);
}

// Checks the shape without parsing the fields. An embedded zero is refused; text from one_line
// can't contain one, as it is built from a C string.
bool plausible_subject(const std::string &text) {
    return !text.empty() && text[0] == '/' && text.find('=') != std::string::npos &&
           text.find('\0') == std::string::npos;
}

std::string local_host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

Status import_exported(const unsigned char *p, std::size_t n, std::shared_ptr<Name> &out) {
    // 04 01, the mechanism OID's DER length (2 bytes), the DER OID, the name's length (4 bytes),
    // the name.
    if (n < 4 || p[0] != 0x04 || p[1] != 0x01) return fail(GSS_S_BAD_NAME, VARN_GSS_MINOR_BAD_NAME);
    std::size_t oid_len = (std::size_t(p[2]) << 8) | p[3];
    // An oid_len of at least 2 makes p[4] and p[5] readable, and the + 4 reserves the name's
    // length field, read below through q.
    if (oid_len < 2 || n - 4 < oid_len + 4 || p[4] != 0x06 || p[5] != oid_len - 2)
        return fail(GSS_S_BAD_NAME, VARN_GSS_MINOR_BAD_NAME);
    gss_OID_desc mech{static_cast<OM_uint32>(oid_len - 2), const_cast<unsigned char *>(p + 6)};
    if (!oid_equal(&mech, mech_oid())) return fail(GSS_S_BAD_MECH, VARN_GSS_MINOR_WRONG_MECH);
    const unsigned char *q = p + 4 + oid_len;
    std::size_t name_len =
        (std::size_t(q[0]) << 24) | (std::size_t(q[1]) << 16) | (std::size_t(q[2]) << 8) | q[3];
    // The name must fill the rest exactly: with a 9-byte OID, oid_len is 11, the name starts at 19
    // and n must be 19 + name_len.
    if (name_len != n - 4 - oid_len - 4) return fail(GSS_S_BAD_NAME, VARN_GSS_MINOR_BAD_NAME);
    std::string text(reinterpret_cast<const char *>(q + 4), name_len);
    if (!plausible_subject(text)) return fail(GSS_S_BAD_NAME, VARN_GSS_MINOR_BAD_NAME);
    out = std::make_shared<Name>(Name{Name::Kind::Subject, std::move(text), {}, {}});
    return ok();
}

}  // namespace

std::string one_line(const X509_NAME *name) {
    // Given a null buffer, OpenSSL allocates the text itself, so it must go back through
    // OPENSSL_free.
    char *s = name ? X509_NAME_oneline(name, nullptr, 0) : nullptr;
    if (s == nullptr) throw std::bad_alloc();
    std::string text(s);
    OPENSSL_free(s);
    return text;
}

Status import_name(const gss_buffer_desc *input, const gss_OID_desc *type,
                   std::shared_ptr<Name> &out) {
    if (input == GSS_C_NO_BUFFER || (input->length > 0 && input->value == nullptr))
        return fail(GSS_S_CALL_INACCESSIBLE_READ, VARN_GSS_MINOR_BAD_ARGUMENT);
    if (input->length > kMaxNameLength) return fail(GSS_S_BAD_NAME, VARN_GSS_MINOR_BAD_NAME);
    const auto *bytes = static_cast<const unsigned char *>(input->value);
    if (oid_equal(type, export_name_type())) return import_exported(bytes, input->length, out);
    std::string text(reinterpret_cast<const char *>(bytes), input->length);
    // A buffer may carry its C string's terminator.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    if (type == GSS_C_NO_OID || oid_equal(type, subject_name_type())) {
        if (!plausible_subject(text)) return fail(GSS_S_BAD_NAME, VARN_GSS_MINOR_BAD_NAME);
        out = std::make_shared<Name>(Name{Name::Kind::Subject, std::move(text), {}, {}});
        return ok();
    }
    if (oid_equal(type, hostbased_name_type())) {
        std::size_t at = text.find('@');
        std::string service = text.substr(0, at);
        std::string host = at == std::string::npos ? local_host_name() : text.substr(at + 1);
        if (service.empty() || host.empty() || text.find('\0') != std::string::npos ||
            host.find('@') != std::string::npos)
            return fail(GSS_S_BAD_NAME, VARN_GSS_MINOR_BAD_NAME);
        out = std::make_shared<Name>(
            Name{Name::Kind::Hostbased, std::move(text), std::move(service), std::move(host)});
        return ok();
    }
    return fail(GSS_S_BAD_NAMETYPE, VARN_GSS_MINOR_BAD_NAME);
}

Status export_name(const Name &name, gss_buffer_t out) {
    if (name.kind != Name::Kind::Subject) return fail(GSS_S_NAME_NOT_MN, VARN_GSS_MINOR_BAD_NAME);
    const gss_OID_desc *mech = mech_oid();
    std::string blob;
    blob += '\x04';
    blob += '\x01';
    // Two more than the OID's content, for its tag and length byte. import_exported checks the two
    // lengths against each other, so both functions must change together.
    std::size_t oid_len = mech->length + 2;
    blob += static_cast<char>(oid_len >> 8);
    blob += static_cast<char>(oid_len & 0xff);
    blob += '\x06';
    blob += static_cast<char>(mech->length);
    blob.append(static_cast<const char *>(mech->elements), mech->length);
    std::size_t n = name.text.size();
    for (int shift = 24; shift >= 0; shift -= 8) blob += static_cast<char>((n >> shift) & 0xff);
    blob += name.text;
    set_buffer(out, blob);
    return ok();
}

// Subjects must match byte for byte. A host-based name matches the last common name either as the
// bare host, whatever the service, or as service/host, where case counts for the service only. A
// subject without a common name gives an empty cn, which can't equal a non-empty host.
bool name_matches_subject(const Name &name, const std::string &subject) {
    if (name.kind == Name::Kind::Subject) return name.text == subject;
    std::string cn = last_common_name(subject);
    if (equal_ignoring_case(cn, name.host)) return true;
    std::string prefix = name.service + "/";
    return cn.size() > prefix.size() && cn.compare(0, prefix.size(), prefix) == 0 &&
           equal_ignoring_case(cn.substr(prefix.size()), name.host);
}

// If either name is a subject, the other is tested against it, so argument order doesn't matter.
// Two services on one host differ from each other, yet both equal a subject whose common name is
// just that host.
bool names_equal(const Name &a, const Name &b) {
    if (a.kind == Name::Kind::Subject) return name_matches_subject(b, a.text);
    if (b.kind == Name::Kind::Subject) return name_matches_subject(a, b.text);
    return a.service == b.service && equal_ignoring_case(a.host, b.host);
}

// Changes out only once the copy exists, and overwrites the old value without freeing it. The
// extra byte also gives empty data a non-null pointer.
void set_buffer(gss_buffer_t out, const void *data, std::size_t length) {
    void *copy = std::malloc(length + 1);
    if (copy == nullptr) throw std::bad_alloc();
    if (length > 0) std::memcpy(copy, data, length);
    // A terminator past the length, for callers that print the text as a C string.
    static_cast<char *>(copy)[length] = '\0';
    out->length = length;
    out->value = copy;
}

void set_buffer(gss_buffer_t out, const std::string &text) {
    set_buffer(out, text.data(), text.size());
}

void clear_buffer(gss_buffer_t out) {
    if (out != GSS_C_NO_BUFFER) {
        out->length = 0;
        out->value = nullptr;
    }
}

}  // namespace varn::gss
