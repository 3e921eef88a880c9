#pragma once
// The test PKI builder: CAs, user certificates, proxies, revocation lists, hashed CA folders,
// signing policies and key files, made with OpenSSL alone so that tests of the kit compare its
// results with certificates it did not make itself.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ossl_ptr.h"
#include "temp_dir.h"

namespace varn::testing {

// The kit's owning pointers, under the names the tests have always used here.
using varn::BioPtr;
using varn::EvpPkeyPtr;
using varn::X509CrlPtr;
using varn::X509NamePtr;
using varn::X509Ptr;
using varn::X509ReqPtr;
using varn::X509StackPtr;

// An RSA key of the given size. Keys are generated once per process and size and handed out in
// turn (index picks one), so tests stay fast; each call returns a new reference.
EvpPkeyPtr rsa_key(int bits = 2048, int index = 0);
// A fresh key that no other test shares.
EvpPkeyPtr fresh_rsa_key(int bits);
EvpPkeyPtr dsa_key();

// "/C=XX/O=Example Org/CN=Jane Roe" <-> X509_NAME (the one-line form, every value UTF-8 or
// printable as OpenSSL chooses).
X509NamePtr name(const std::string &one_line);
std::string one_line(const X509_NAME *name);
// A name whose entries are given as field, ASN.1 string type (B_ASN1_BMPSTRING, ...) and UTF-8
// text, each value stored in exactly that type.
struct TypedEntry {
    int nid;
    unsigned long type;
    std::string utf8;
};
X509NamePtr typed_name(const std::vector<TypedEntry> &entries);
std::string subject_of(const X509 *cert);
std::string issuer_of(const X509 *cert);

struct CertSpec {
    std::string subject;
    // A subject made by hand (string types of one's choosing), used instead of subject.
    X509NamePtr subject_name;
    // Validity relative to now, in seconds.
    long not_before = -3600;
    long not_after = 365L * 24 * 3600;
    // Serial as hexadecimal digits; empty: a fresh random 64-bit serial.
    std::string serial_hex;
    bool ca = false;                       // basicConstraints CA:TRUE, keyUsage keyCertSign|cRLSign
    int path_length = -1;                  // with ca: the pathLenConstraint, when not negative
    std::optional<std::string> key_usage;  // e.g. "digitalSignature,keyEncipherment"; "": none
    bool basic_constraints = true;         // add basicConstraints (CA:FALSE for end entities)
    std::optional<std::string> ext_key_usage;     // e.g. "emailProtection"; nothing: none
    std::optional<std::string> subject_alt_name;  // e.g. "IP:127.0.0.1,DNS:localhost" (a host's)
    int bits = 2048;
    int key_index = 0;               // which shared key of that size
    EvpPkeyPtr key;                  // use this key instead of a shared one
    const EVP_MD *digest = nullptr;  // default SHA-256
};

struct Credential {
    X509Ptr cert;
    EvpPkeyPtr key;
    std::string subject() const { return subject_of(cert.get()); }
};

// A self-signed CA.
Credential make_ca(const std::string &subject, CertSpec spec = {});
// A certificate issued by issuer (subject taken from spec).
Credential issue(const Credential &issuer, CertSpec spec);
// A user certificate: CA:FALSE, keyUsage digitalSignature,keyEncipherment by default.
Credential make_user(const Credential &ca, const std::string &subject, CertSpec spec = {});

struct ProxySpec {
    bool limited = false;
    std::optional<std::string> cn;       // last CN; default "proxy" / "limited proxy"
    std::optional<std::string> subject;  // whole subject instead of signer + CN
    long seconds = 12 * 3600;
    int bits = 2048;  // TLS at this platform's default security level refuses smaller keys
    int key_index = 0;
    // An RFC 3820 proxy: the proxyCertInfo value in OpenSSL's configuration form, such as
    // "critical,language:id-ppl-inheritAll,pathlen:0". Its serial is fresh and, unless cn says
    // otherwise, its last CN is that serial in decimal.
    std::optional<std::string> proxy_cert_info;
    // Further extensions by NID, in OpenSSL's configuration form ("critical,CA:TRUE").
    std::vector<std::pair<int, std::string>> extensions;
};
// A proxy signed by signer: subject = signer's subject + CN, issuer = signer's subject.
Credential make_proxy(const Credential &signer, ProxySpec spec = {});

struct CrlSpec {
    std::vector<std::string> revoked_serials_hex;
    long last_update = -3600;
    std::optional<long> next_update = 7L * 24 * 3600;  // nothing: the list has no next update
    bool corrupt_signature = false;
    const EVP_PKEY *signing_key = nullptr;  // signed with this key instead of the issuer's
    bool garbled_last_update = false;       // a this-update field that holds no time
};
X509CrlPtr make_crl(const Credential &issuer, CrlSpec spec = {});

// A trusted-certificate folder in OpenSSL's hashed layout.
class CaFolder {
  public:
    CaFolder();
    const std::string &path() const { return dir_.path(); }
    // <subject hash>.<n>
    std::string add_ca(const X509 *cert);
    // <issuer hash>.r<n>
    std::string add_crl(const X509_CRL *crl);
    // ca-signing-policy.conf
    std::string write_policy(const std::string &text);
    void remove_policy();

  private:
    TempDir dir_;
};

// A signing-policy entry that lets the CA sign the given subject patterns.
std::string policy_entry(const std::string &ca_subject, const std::vector<std::string> &patterns);

enum class KeyForm { Plain, Traditional, Pkcs8 };  // the last two encrypted with AES-256-CBC
// With a pass phrase, in a PEM block that says it is encrypted (AES-128-CBC), as no reader of
// certificates or lists should ever ask for.
std::string pem_of(const X509 *cert, const std::string &passphrase = {});
std::string pem_of(const X509_CRL *crl, const std::string &passphrase = {});
// The tests' CA "/C=XX/O=Example Org/CN=Example CA" and its user "/C=XX/O=Example Org/CN=Jane
// Roe", made once per process.
struct TestPki {
    Credential ca;
    Credential user;
};
const TestPki &test_pki();

// key in PEM form, encrypted with passphrase so that wrong_passphrase shows as bad decrypt: about
// one salt in 256 decrypts to valid padding under a wrong pass phrase (such a file fails in the
// decoder instead), so it is made again until it does not.
std::string encrypted_key(const EVP_PKEY *key, KeyForm form, const std::string &passphrase,
                          const std::string &wrong_passphrase);

std::string pem_of(const EVP_PKEY *key, KeyForm form = KeyForm::Plain,
                   const std::string &passphrase = {});
// DER encodings, as a card object holds them.
std::string der_of(const X509 *cert);
std::string der_of(const EVP_PKEY *key);
void write_file(const std::string &path, const std::string &content, int mode = 0600);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// A certificate's serial number in hexadecimal digits, as CrlSpec takes it.
std::string serial_hex(const X509 *cert);
// A stack holding new references to the given certificates.
X509StackPtr stack_of(std::initializer_list<const X509 *> certs);
// Every certificate of a PEM text, in order.
std::vector<X509Ptr> read_certs(const std::string &pem);

// Runs a shell command (the openssl command line) and returns its exit status and output.
struct CommandResult {
    int status = -1;
    std::string out;
};
CommandResult run_command(const std::string &command);

}  // namespace varn::testing
