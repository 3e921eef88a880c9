#pragma once
// What scripts ask quillon about a proxy file: is it usable, for how long, whose is it, what kind
// of proxy is it. Everything is read from the proxy file alone.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varn::quillon {

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

struct ProxyFile {
    std::vector<std::unique_ptr<X509, X509Free>> certs;  // the proxy first, then its chain
    std::unique_ptr<EVP_PKEY, EvpPkeyFree> key;          // the proxy's key; null when absent
};

// The certificates and the unencrypted key of a proxy file (a regular file only). Nothing when
// it cannot be read or holds no certificate; *error is then errno, platform::kNotRegular, or 0
// for a file that was read but holds no certificate.
std::optional<ProxyFile> read_proxy_file(const std::string &path, int *error);
// The same from the file's bytes: nothing when they hold no certificate.
std::optional<ProxyFile> parse_proxy_file(const std::string &bytes);

// Where a certificate with these ends stands now. One that ends in this second is still within;
// a start that cannot be read is not yet valid, an end that cannot be read has ended.
enum class Validity { Within, NotYetValid, Ended };
Validity validity_at(const ASN1_TIME *not_before, const ASN1_TIME *not_after, std::time_t now);
// Seconds from now until the earliest of the ends of a live file, at most LONG_MAX.
long seconds_until_first(const std::vector<const ASN1_TIME *> &ends, std::time_t now);
// The kit's own kind of proxy, told by its names: "full" or "limited" when the subject is the
// issuer plus CN=proxy or CN=limited proxy, else nullptr.
const char *named_proxy_kind(const X509_NAME *subject, const X509_NAME *issuer);

// A certificate of the file that is not valid at a given time: its place in the file (1 is the
// proxy itself), its subject (readable), and the end it is outside of.
struct OutOfValidity {
    int position = 0;
    std::string subject;
    bool not_yet_valid = false;  // before its start; otherwise past its end
    std::time_t when = 0;        // that start or end (0 when it cannot be read)
};
// The first certificate of the file, in file order, that is not valid now; nothing when every
// one is. A time that cannot be read is no validity.
std::optional<OutOfValidity> first_out_of_validity(const ProxyFile &file, std::time_t now);
// Every certificate in the file is within its validity now (one that ends in this second still
// is).
bool is_live(const ProxyFile &file, std::time_t now);
// A proxy of either kind: one of the kit's, named after its signer, or an RFC 3820 proxy.
bool is_proxy(X509 *cert);
// Why the file's key cannot be used with its first certificate: there is none, or it belongs to
// another certificate. Nothing when it can.
std::optional<std::string> key_problem(const ProxyFile &file);
// Live, with a proxy first and its key beside it.
bool is_usable(const ProxyFile &file, std::time_t now);
// The first certificate of a verified chain (accepted lists it from the anchor down) that a TLS
// server refuses a client for: the certificate's purposes exclude TLS client authentication
// (a CA's as a CA, a proxy's signer's as an end entity). nullptr when there is none.
X509 *unsuitable_for_tls_client(STACK_OF(X509) * accepted);
// Seconds until the first certificate in the file ends; 0 when the file is not live.
long seconds_left(const ProxyFile &file, std::time_t now);
// Usable now and for at least that many seconds more (quillon -exists -valid).
bool usable_for(const ProxyFile &file, std::time_t now, long seconds);
// The same rule on what a reader of the file found: whether it is usable now, and its seconds
// left.
bool usable_for(bool usable, long left, long seconds);

// "full", "limited", "RFC 3820 inherit-all", "RFC 3820 independent", "RFC 3820 <language>"
// (another policy language, by its dotted number), or "not a proxy".
std::string proxy_type(X509 *cert);
// The user the proxy stands for: the subject of the first certificate up the file's chain that
// is no proxy; when the chain ends in a proxy, that proxy's issuer without CN=proxy entries.
std::string identity_of(const ProxyFile &file);

}  // namespace varn::quillon
