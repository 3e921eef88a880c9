/*
 * Builds, reads, mutates and judges certificate chains for fuzzing the proxy verifier. A fixture,
 * made once per key size, holds the keys, a CA, its revocation list and a trust folder; seeds
 * signs the starting chains with it, and parse and serialize convert between a Chain and the flat
 * input. mutate and cross edit a Chain, mostly signing a changed certificate again so that the
 * checks behind the signature are reached. verify_and_judge runs the verifier on an input and
 * passes an accepted chain to judge_accepted, where an empty string means no objection. The
 * fixture and the cache of decoded certificates are shared between inputs, so code that edits a
 * certificate needs its own copy.
 */
#include "chain/chain.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>

#include "chain/keys.h"
#include "scratch_dir.h"
#include "sslutils.h"

namespace varn::fuzz::chain {
namespace {

// For failures while building the fixture or the seeds, where no input is to blame: it prints
// OpenSSL's queued errors and aborts.
[[noreturn]] void fixture_failed(const char *what) {
    fprintf(stderr, "chain fixture: %s\n", what);
    ERR_print_errors_fp(stderr);
    abort();
}

const char *const kOrg = "/C=XX/O=Example Org";

X509NamePtr name_of(const std::string &one_line) {
    X509NamePtr n(X509_NAME_new());
    // Starts behind the leading slash: "/C=XX/O=Example Org" is cut into "C=XX" and "O=Example
    // Org". A value therefore cannot contain a slash, and a part without an equals sign aborts.
    std::size_t at = 1;
    while (n && at < one_line.size()) {
        std::size_t end = one_line.find('/', at);
        if (end == std::string::npos) end = one_line.size();
        std::string part = one_line.substr(at, end - at);
        std::size_t eq = part.find('=');
        if (eq == std::string::npos ||
            !X509_NAME_add_entry_by_txt(n.get(), part.substr(0, eq).c_str(), MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>(&part[eq + 1]), -1,
                                        -1, 0))
            fixture_failed("name");
        at = end + 1;
    }
    return n;
}

// ASN1_TIME_set_string_X509 also picks the type X.509 asks for, so a year up to 2049 given in the
// long form is stored as a UTCTime: 20400101000000Z becomes 400101000000Z.
void set_time(ASN1_TIME *t, const char *text) {
    if (!ASN1_TIME_set_string_X509(t, text)) fixture_failed("time");
}

// A value that OpenSSL cannot build for this certificate is not an error: the certificate stays
// without the extension and the error queue is emptied. mutate_extensions depends on this, since
// it tries arbitrary pairs.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    // The context gives the builders the certificates they read from: "hash" needs the public key
    // already set in cert, and "keyid" looks in issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    CONF *conf = NCONF_new(nullptr);  // the proxyCertInfo parser wants a configuration
    X509V3_set_nconf(&ctx, conf);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool added = ext != nullptr && X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so the extension is freed here whether or not it was added.
    X509_EXTENSION_free(ext);
    NCONF_free(conf);
    if (!added) ERR_clear_error();
}

// A certificate valid from 2020 to 2040, deterministic for its fields.
X509Ptr make_cert(const Fixture &f, X509 *issuer, int issuer_key, const X509_NAME *subject, int key,
                  long serial, const std::vector<std::pair<int, const char *>> &exts) {
    X509Ptr c(X509_new());
    // Versions count from zero, so 2 is X.509 version 3, which extensions need. A null issuer
    // makes the certificate self-issued: its own subject serves as the issuer name.
    if (!c || !X509_set_version(c.get(), 2) ||
        !ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial) ||
        !X509_set_subject_name(c.get(), subject) ||
        !X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : subject) ||
        !X509_set_pubkey(c.get(), f.keys[key].get()))
        fixture_failed("certificate");
    set_time(X509_getm_notBefore(c.get()), "20200101000000Z");
    set_time(X509_getm_notAfter(c.get()), "20400101000000Z");
    // Extensions come after the key, because the subject key identifier is a hash of it, and
    // before the signature, which has to cover them.
    for (const auto &[nid, value] : exts) add_ext(c.get(), issuer ? issuer : c.get(), nid, value);
    if (!X509_sign(c.get(), f.keys[issuer_key].get(), EVP_sha256())) fixture_failed("sign");
    return c;
}

// Adds the commonName at the end as a set of its own, which is just the shape that extends looks
// for.
X509NamePtr extended(const X509 *signer, const char *cn) {
    X509NamePtr n(X509_NAME_dup(X509_get_subject_name(signer)));
    if (!n || !X509_NAME_add_entry_by_NID(n.get(), NID_commonName, MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char *>(cn), -1, -1, 0))
        fixture_failed("proxy name");
    return n;
}

// Gives an empty string if the encoding fails. i2d_X509 allocates the buffer itself when given a
// null pointer, so it is freed here after the copy.
std::string der_of(const X509 *x) {
    unsigned char *out = nullptr;
    int n = i2d_X509(x, &out);
    if (n <= 0) return {};
    std::string s(reinterpret_cast<char *>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return s;
}

// Null if the bytes do not start with a certificate. Bytes after it are not noticed, and a failure
// leaves errors in OpenSSL's queue for the caller to clear.
X509Ptr x509_of(const std::string &der) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A certificate decoded before, shared: OpenSSL 3 spends most of a run decoding public keys, and
// most certificates of an input are those of the input before. Shared objects are only read.
X509Ptr decoded(const std::string &der) {
    static std::map<std::string, X509Ptr> *cache = new std::map<std::string, X509Ptr>;
    auto it = cache->find(der);
    if (it == cache->end()) {
        // The whole cache is dropped at 4096 entries. Certificates still held by a caller survive
        // this, since each caller has its own reference.
        if (cache->size() >= 4096) cache->clear();
        X509Ptr x = x509_of(der);
        // Failures are not cached, so the same bad bytes are decoded again next time.
        if (!x) return nullptr;
        it = cache->emplace(der, std::move(x)).first;
    }
    // One reference stays with the cache and one goes to the caller. Without the extra one, both
    // X509Ptr would free the same object.
    X509_up_ref(it->second.get());
    return X509Ptr(it->second.get());
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) fixture_failed("folder file");
}

template <typename Write>
std::string pem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get())) fixture_failed("pem");
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The data still belongs to the memory BIO, so it is copied before bio goes out of scope.
    return std::string(data, static_cast<std::size_t>(n));
}

// Key 0 is the CA's: it signs the CA certificate, the list and the users, and signer_key returns 0
// for it. Any value of bits other than 1024 picks the 2048-bit keys.
Fixture *build_fixture(int bits) {
    auto *f = new Fixture;
    f->bits = bits;
    const char *const *pems = bits == 1024 ? kKeys1024 : kKeys2048;
    for (int i = 0; i < kFixtureKeys; ++i) {
        BioPtr bio(BIO_new_mem_buf(pems[i], -1));
        f->keys[i].reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        if (!f->keys[i]) fixture_failed("key");
    }
    X509NamePtr ca_name = name_of(std::string(kOrg) + "/CN=Fuzz CA");
    f->ca = make_cert(*f, nullptr, 0, ca_name.get(), 0, 1,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
    f->crl.reset(X509_CRL_new());
    Asn1TimePtr t(ASN1_TIME_new());
    Asn1IntegerPtr serial(ASN1_INTEGER_new());
    // A raw pointer, because X509_CRL_add0_revoked takes the entry over once it succeeds.
    X509_REVOKED *revoked = X509_REVOKED_new();
    set_time(t.get(), "20200101000000Z");
    if (!f->crl || !X509_CRL_set_version(f->crl.get(), 1) ||
        !X509_CRL_set_issuer_name(f->crl.get(), X509_get_subject_name(f->ca.get())) ||
        !X509_CRL_set1_lastUpdate(f->crl.get(), t.get()) || revoked == nullptr ||
        !ASN1_INTEGER_set(serial.get(), kRevokedSerial) ||
        !X509_REVOKED_set_serialNumber(revoked, serial.get()) ||
        !X509_REVOKED_set_revocationDate(revoked, t.get()) ||
        !X509_CRL_add0_revoked(f->crl.get(), revoked))
        fixture_failed("list");
    // The same object can be used again for the next date, since the calls above stored copies of
    // it.
    set_time(t.get(), "20400101000000Z");
    // Sorting comes before signing because it can change the order of the entries, and the
    // signature covers that order.
    if (!X509_CRL_set1_nextUpdate(f->crl.get(), t.get()) || !X509_CRL_sort(f->crl.get()) ||
        !X509_CRL_sign(f->crl.get(), f->keys[0].get(), EVP_sha256()))
        fixture_failed("list");

    // The two key sizes get separate folders, so both fixtures can exist in one process.
    f->folder = make_scratch_dir(bits == 1024 ? "chain" : "chain-tls");
    char hash[16];
    // The file names are the subject hash with .0 for the certificate and .r0 for the revocation
    // list, as OpenSSL's folder lookup expects.
    snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(f->ca.get()));
    write_text(f->folder + "/" + hash + ".0",
               pem([&](BIO *b) { return PEM_write_bio_X509(b, f->ca.get()); }));
    write_text(f->folder + "/" + hash + ".r0",
               pem([&](BIO *b) { return PEM_write_bio_X509_CRL(b, f->crl.get()); }));
    // The policy lets the CA sign subjects under /C=XX/O=Example Org/, where the users and proxies
    // from seeds are. The pattern sits in double quotes inside the single-quoted value.
    write_text(f->folder + "/ca-signing-policy.conf",
               "access_id_CA X509 '" + std::string(kOrg) +
                   "/CN=Fuzz CA'\npos_rights tolvex CA:sign\ncond_subjects tolvex '\"" + kOrg +
                   "/*\"'\n");
    return f;
}

// ---- the input --------------------------------------------------------------------------

template <typename T>
T pick(std::minstd_rand &rng, std::initializer_list<T> items) {
    // An item listed twice is drawn twice as often: in {sha256, sha256, sha1, sha512}, SHA-256
    // comes up about half the time. The list must not be empty, or the remainder would divide by
    // zero.
    return items.begin()[rng() % items.size()];
}

}  // namespace

// Built at the first call for its size and kept until the process ends, so the reference stays
// valid. The null test has no lock; the first calls must come from one thread.
const Fixture &fixture(int bits) {
    static Fixture *small = nullptr, *large = nullptr;
    Fixture *&f = bits == 1024 ? small : large;
    if (f == nullptr) f = build_fixture(bits);
    return *f;
}

// The layout is a settings byte, then each certificate after a 2-byte big-endian length: 00 00 03
// aa bb cc is settings 0 and one entry of three bytes. A length past the end, a single byte left
// over or no entry at all gives false, and out may then be partly filled.
bool parse(const uint8_t *data, size_t size, Chain &out) {
    out = Chain{};
    if (size < 1) return false;
    out.settings = data[0];
    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        // Cannot wrap around: the loop condition made sure of two more bytes, so at is at most
        // size here.
        if (n > size - at) return false;
        out.ders.emplace_back(reinterpret_cast<const char *>(data + at), n);
        at += n;
    }
    return at == size && !out.ders.empty();
}

std::string serialize(const Chain &chain) {
    std::string s(1, static_cast<char>(chain.settings));
    for (const std::string &d : chain.ders) {
        // Cuts an entry to what two length bytes can state, so that header and body agree: 70000
        // bytes become ff ff and the first 65535 bytes.
        std::size_t n = std::min<std::size_t>(d.size(), 0xffff);
        s += static_cast<char>(n >> 8);
        s += static_cast<char>(n & 0xff);
        s.append(d, 0, n);
    }
    return s;
}

int max_proxies_of(const Chain &chain) {
    static const int kLimits[] = {PROXY_VERIFY_MAX_PROXIES, 0, 1, 2};
    // The two lowest bits are the index: settings 6 gives 6 & 3 = 2 and so a limit of 1, while its
    // bit 4 makes leaf_in_stack true as well.
    return kLimits[chain.settings & 3];
}

bool leaf_in_stack(const Chain &chain) {
    return (chain.settings & 4) != 0;
}

std::vector<Seed> seeds(const Fixture &f) {
    std::vector<Seed> out;
    auto user_of = [&](const char *cn, int key, long serial) {
        X509NamePtr n = name_of(std::string(kOrg) + "/CN=" + cn);
        return make_cert(f, f.ca.get(), 0, n.get(), key, serial,
                         {{NID_basic_constraints, "CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature,keyEncipherment"}});
    };
    X509Ptr user = user_of("Jane Roe", 1, 0x2A);
    // The same CA issues both users, so the serial alone decides which of them the revocation list
    // names.
    X509Ptr revoked = user_of("John Doe", 2, kRevokedSerial);
    // A null info makes the older kind of proxy, known only by its name and carrying its signer's
    // serial. With info it gets the proxyCertInfo extension and its serial from the name, so
    // "1001" gives 1001.
    auto proxy_of = [&](const X509 *signer, int signer_key, const char *cn, int key,
                        const char *info) {
        X509NamePtr n = extended(signer, cn);
        std::vector<std::pair<int, const char *>> exts = {
            {NID_key_usage, "critical,digitalSignature,keyEncipherment"}};
        if (info != nullptr) exts.emplace_back(NID_proxyCertInfo, info);
        long serial = info != nullptr ? std::strtol(cn, nullptr, 10)
                                      : ASN1_INTEGER_get(X509_get0_serialNumber(signer));
        return make_cert(f, const_cast<X509 *>(signer), signer_key, n.get(), key, serial, exts);
    };
    X509Ptr proxy = proxy_of(user.get(), 1, "proxy", 3, nullptr);
    X509Ptr limited = proxy_of(proxy.get(), 3, "limited proxy", 4, nullptr);
    X509Ptr rfc = proxy_of(user.get(), 1, "1001", 3, "critical,language:id-ppl-inheritAll");
    X509Ptr rfc2 =
        proxy_of(rfc.get(), 3, "1002", 4, "critical,language:id-ppl-independent,pathlen:0");
    // As an older proxy it takes over its signer's serial, so this one carries kRevokedSerial too.
    X509Ptr revoked_proxy = proxy_of(revoked.get(), 2, "proxy", 3, nullptr);
    X509Ptr revoked_rfc =
        proxy_of(revoked.get(), 2, "1003", 4, "critical,language:id-ppl-inheritAll");
    auto chain_of = [&](unsigned char settings, std::initializer_list<const X509 *> certs) {
        Chain c;
        c.settings = settings;
        // The leaf comes first, since verify_and_judge takes entry 0 as the leaf.
        for (const X509 *x : certs) c.ders.push_back(der_of(x));
        return c;
    };
    out.push_back({"user", chain_of(0, {user.get()}), true});
    out.push_back({"proxy", chain_of(0, {proxy.get(), user.get()}), true});
    out.push_back(
        {"limited_of_proxy", chain_of(0, {limited.get(), proxy.get(), user.get()}), true});
    out.push_back({"rfc3820", chain_of(0, {rfc.get(), user.get()}), true});
    out.push_back({"rfc3820_of_rfc3820", chain_of(0, {rfc2.get(), rfc.get(), user.get()}), true});
    // Settings 4 puts the leaf into the stack. Behind it the user stands before the proxy it
    // signed and the CA is included, so the order does not follow the signatures.
    out.push_back(
        {"rfc3820_in_stack", chain_of(4, {rfc2.get(), user.get(), rfc.get(), f.ca.get()}), true});
    // Settings 1 selects the limit 0, and this chain has two proxies.
    out.push_back({"over_the_limit", chain_of(1, {rfc2.get(), rfc.get(), user.get()}), false});
    // The signature does match here, because proxy and rfc share key 3. What does not fit is the
    // name: limited was issued by ".../CN=proxy", while rfc is ".../CN=1001".
    out.push_back({"mixed_kinds", chain_of(0, {limited.get(), rfc.get(), user.get()}), false});
    out.push_back({"revoked_user_proxy", chain_of(0, {revoked_proxy.get(), revoked.get()}), false});
    out.push_back({"revoked_user_rfc3820", chain_of(0, {revoked_rfc.get(), revoked.get()}), false});
    return out;
}

// ---- mutation -----------------------------------------------------------------------------

namespace {

// Gives -1 for a key outside the fixture and for null, which is what a certificate with an
// undecodable key yields.
int key_index(const Fixture &f, const EVP_PKEY *pub) {
    if (pub == nullptr) return -1;
    for (int i = 0; i < kFixtureKeys; ++i)
        if (EVP_PKEY_eq(f.keys[i].get(), pub) == 1) return i;
    return -1;
}

// The fixture key that signs cert: the one of the certificate named as its issuer (among the
// chain's and the CA), else of the next certificate up, else the CA's.
int signer_key(const Fixture &f, const std::vector<X509Ptr> &certs, std::size_t i) {
    X509_NAME *issuer = X509_get_issuer_name(certs[i].get());
    for (std::size_t j = 0; j < certs.size(); ++j) {
        // Skips the certificate itself, so a self-issued name does not pick its own key at this
        // point, and the entries that did not decode.
        if (j == i || !certs[j]) continue;
        if (X509_NAME_cmp(X509_get_subject_name(certs[j].get()), issuer) == 0) {
            int k = key_index(f, X509_get0_pubkey(certs[j].get()));
            if (k >= 0) return k;
        }
    }
    if (X509_NAME_cmp(X509_get_subject_name(f.ca.get()), issuer) == 0) return 0;
    // Reached when no name matches, for instance after the issuer name was mutated: the
    // neighbour's key still gives a signature that fits the order of the chain.
    if (i + 1 < certs.size() && certs[i + 1]) {
        int k = key_index(f, X509_get0_pubkey(certs[i + 1].get()));
        if (k >= 0) return k;
    }
    return 0;
}

// Replaces only the bytes: the ASN.1 type stays, and the content is not checked against it. The
// explicit length lets NUL bytes through.
void set_string(ASN1_STRING *s, const std::string &v) {
    ASN1_STRING_set(s, v.data(), static_cast<int>(v.size()));
}

// BMPString has two bytes per character, high byte first, so "Ja" becomes 00 4a 00 61. This
// widening is right only for ASCII input.
std::string bmp_of(const std::string &ascii) {
    std::string out;
    for (char c : ascii) {
        out += '\0';
        out += c;
    }
    return out;
}

// One entry's value in a chosen string type.
X509_NAME_ENTRY *entry_of(std::minstd_rand &rng, int nid, const std::string &value) {
    int type = pick(rng, {V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING, V_ASN1_UTF8STRING,
                          V_ASN1_BMPSTRING, V_ASN1_T61STRING, V_ASN1_IA5STRING});
    std::string bytes = type == V_ASN1_BMPSTRING ? bmp_of(value) : value;
    // With a plain ASN.1 type the bytes are stored as given, without a check that they suit the
    // type. The caller owns the result, which can be null.
    return X509_NAME_ENTRY_create_by_NID(nullptr, nid, type,
                                         reinterpret_cast<const unsigned char *>(bytes.data()),
                                         static_cast<int>(bytes.size()));
}

std::string some_cn(std::minstd_rand &rng) {
    switch (rng() % 8) {
        case 0:
            return "proxy";
        case 1:
            return "limited proxy";
        case 2:
            return std::to_string(rng() % 100000);
        case 3:
            return "Jane Roe";
        case 4:
            return "";
        case 5:
            // The length 6 keeps the bytes after the NUL; without it the string would be "pro".
            return std::string("pro\0xy", 6);
        case 6:
            return "Proxy";
        default:
            return "Fuzz CA";
    }
}

// Edits n in place, so the caller passes a duplicate and sets it back into the certificate. other
// is only read and may be null, in which case taking over the other name leaves n empty.
void mutate_name(X509_NAME *n, const X509_NAME *other, std::minstd_rand &rng) {
    int count = X509_NAME_entry_count(n);
    switch (rng() % 9) {
        case 0:
        case 1: {  // one more entry, alone or in the last entry's set
            X509_NAME_ENTRY *e = entry_of(
                rng,
                pick(rng, {NID_commonName, NID_commonName, NID_organizationName, NID_countryName}),
                some_cn(rng));
            // The last argument decides the set: 0 opens a new one, -1 joins the entry before it,
            // which needs count > 0. Joining is tried about one time in four.
            if (e != nullptr) X509_NAME_add_entry(n, e, -1, rng() % 4 == 0 && count > 0 ? -1 : 0);
            // X509_NAME_add_entry stored a copy, so e still belongs to this function.
            X509_NAME_ENTRY_free(e);
            break;
        }
        case 2:  // one entry fewer
            if (count > 0) X509_NAME_ENTRY_free(X509_NAME_delete_entry(n, rng() % count));
            break;
        case 3:  // the last entry's value
            if (count > 0)
                set_string(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, count - 1)),
                           some_cn(rng));
            break;
        case 4: {  // an entry's string type
            if (count == 0) break;
            X509_NAME_ENTRY *old = X509_NAME_get_entry(n, static_cast<int>(rng() % count));
            ASN1_STRING *d = X509_NAME_ENTRY_get_data(old);
            std::string v(reinterpret_cast<const char *>(ASN1_STRING_get0_data(d)),
                          static_cast<std::size_t>(ASN1_STRING_length(d)));
            X509_NAME_ENTRY *e = entry_of(rng, OBJ_obj2nid(X509_NAME_ENTRY_get_object(old)), v);
            if (e != nullptr)
                X509_NAME_ENTRY_set_data(old, ASN1_STRING_type(X509_NAME_ENTRY_get_data(e)),
                                         ASN1_STRING_get0_data(X509_NAME_ENTRY_get_data(e)),
                                         ASN1_STRING_length(X509_NAME_ENTRY_get_data(e)));
            X509_NAME_ENTRY_free(e);
            break;
        }
        case 5: {  // the other name, entry for entry
            while (X509_NAME_entry_count(n) > 0) X509_NAME_ENTRY_free(X509_NAME_delete_entry(n, 0));
            // The entries are copied, so other stays whole. Each one gets a set of its own here,
            // even if several shared a set before.
            for (int i = 0; other != nullptr && i < X509_NAME_entry_count(other); ++i)
                X509_NAME_add_entry(n, X509_NAME_get_entry(other, i), -1, 0);
            break;
        }
        case 6:  // two entries swapped
            if (count > 1) {
                int a = static_cast<int>(rng() % count);
                X509_NAME_ENTRY *e = X509_NAME_delete_entry(n, a);
                // After the deletion count - 1 entries remain, so a place from 0 to count - 1
                // includes the very end: with three entries, two remain and place 2 appends.
                X509_NAME_add_entry(n, e, static_cast<int>(rng() % count), 0);
                X509_NAME_ENTRY_free(e);
            }
            break;
        case 7:  // an entry's field
            if (count > 0) {
                X509_NAME_ENTRY *e = X509_NAME_get_entry(n, static_cast<int>(rng() % count));
                ASN1_OBJECT *o = OBJ_nid2obj(
                    pick(rng, {NID_commonName, NID_organizationName, NID_organizationalUnitName,
                               NID_countryName, NID_userId}));
                X509_NAME_ENTRY_set_object(e, o);
            }
            break;
        default:  // emptied
            while (X509_NAME_entry_count(n) > 0) X509_NAME_ENTRY_free(X509_NAME_delete_entry(n, 0));
    }
}

// The dates lie inside, at the ends of and outside the fixture's 2020 to 2040. The pair at the end
// of 2049 and the start of 2050 is where ASN1_TIME_set_string_X509 changes from UTCTime to
// GeneralizedTime.
const char *some_time(std::minstd_rand &rng) {
    return pick<const char *>(
        rng, {"20200101000000Z", "20400101000000Z", "19700101000000Z", "20100101000000Z",
              "20491231235959Z", "20500101000000Z", "99991231235959Z", "19491231235959Z",
              "20260101000000Z", "20380119031408Z", "20380119031407Z"});
}

void mutate_time(ASN1_TIME *t, std::minstd_rand &rng) {
    switch (rng() % 3) {
        case 0:
        case 1:
            ASN1_TIME_set_string_X509(t, some_time(rng));
            break;
        default:  // not a time OpenSSL would write, in either form
            // Writes the text past OpenSSL's own check. The type is drawn separately below, so
            // text and type need not belong together.
            set_string(t, pick<const char *>(
                              rng, {"201301010000Z", "20201301000000Z", "2020010100000Z",
                                    "20200101000000", "20200101000000.5Z", "200101000000+0100", "",
                                    "491231235960Z", "20200230000000Z"}));
            t->type = pick(rng, {V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME});
    }
    ERR_clear_error();
}

// The arguments of one add_ext call; "critical," at the start of value is part of OpenSSL's
// extension syntax.
struct ExtChoice {
    int nid;
    const char *value;
};

// Not every entry fits every certificate: "keyid:always", for one, needs an issuer with a subject
// key identifier. add_ext drops what cannot be built.
const ExtChoice kExtensions[] = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_basic_constraints, "CA:FALSE"},
    {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
    {NID_key_usage, "keyEncipherment"},
    {NID_key_usage, "critical,nonRepudiation"},
    {NID_proxyCertInfo, "critical,language:id-ppl-inheritAll"},
    {NID_proxyCertInfo, "critical,language:id-ppl-independent"},
    {NID_proxyCertInfo, "critical,language:id-ppl-inheritAll,pathlen:0"},
    {NID_proxyCertInfo, "critical,language:id-ppl-inheritAll,pathlen:1"},
    {NID_proxyCertInfo, "language:id-ppl-inheritAll"},
    {NID_proxyCertInfo, "critical,language:1.3.6.1.4.1.3536.1.1.1.9"},
    {NID_proxyCertInfo, "critical,language:1.2.3.4,policy:text:anything"},
    {NID_ext_key_usage, "clientAuth"},
    {NID_ext_key_usage, "critical,serverAuth"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid:always"},
    {NID_subject_alt_name, "email:jane@example.org"},
};

void mutate_extensions(X509 *cert, X509 *issuer, std::minstd_rand &rng) {
    int count = X509_get_ext_count(cert);
    switch (rng() % 6) {
        case 0:  // one removed
            if (count > 0) X509_EXTENSION_free(X509_delete_ext(cert, rng() % count));
            break;
        case 1:
        case 2: {  // one added (a second of its kind, too)
            const ExtChoice &e = kExtensions[rng() % (sizeof kExtensions / sizeof kExtensions[0])];
            // The issuer is null if the certificate above did not decode; the certificate then
            // stands in for its own issuer.
            add_ext(cert, issuer != nullptr ? issuer : cert, e.nid, e.value);
            break;
        }
        case 3:  // one's criticality
            if (count > 0) {
                X509_EXTENSION *e = X509_get_ext(cert, rng() % count);
                X509_EXTENSION_set_critical(e, !X509_EXTENSION_get_critical(e));
            }
            break;
        case 4: {  // one nobody knows, or the older proxies' own
            const char *oid = pick<const char *>(rng, {"1.2.3.4.5", "1.3.6.1.4.1.3536.1.222"});
            Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
            ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
            static const unsigned char kNull[] = {0x30, 0x03, 0x02, 0x01, 0x00};
            X509_EXTENSION *e = nullptr;
            if (obj && value && ASN1_OCTET_STRING_set(value, kNull, sizeof kNull))
                e = X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), rng() % 2, value);
            if (e != nullptr) X509_add_ext(cert, e, -1);
            // The certificate holds a copy, so the extension and its value are freed here on
            // success and on failure alike.
            X509_EXTENSION_free(e);
            ASN1_OCTET_STRING_free(value);
            break;
        }
        default:  // one's value shortened
            if (count > 0) {
                ASN1_OCTET_STRING *d = X509_EXTENSION_get_data(X509_get_ext(cert, rng() % count));
                int n = ASN1_STRING_length(d);
                if (n > 0) {
                    std::string v(reinterpret_cast<const char *>(ASN1_STRING_get0_data(d)),
                                  static_cast<std::size_t>(n));
                    // The new length is between 0 and n - 1, so five bytes become at most four.
                    // The outer encoding stays well formed, because its lengths are worked out
                    // again; only the extension's own content is cut short.
                    v.resize(rng() % n);
                    set_string(d, v);
                }
            }
    }
    ERR_clear_error();
}

void mutate_serial(X509 *cert, std::minstd_rand &rng) {
    ASN1_INTEGER *s = X509_get_serialNumber(cert);
    switch (rng() % 5) {
        case 0:
            ASN1_INTEGER_set(s, kRevokedSerial);
            break;
        case 1:
            ASN1_INTEGER_set(s, pick<long>(rng, {0, -1, 0x2A, 1, 1001}));
            break;
        case 2:
            // Each draw is below 2^31, so the two together make a positive number of up to 63
            // bits.
            ASN1_INTEGER_set_uint64(s, (uint64_t{rng()} << 32) | rng());
            break;
        case 3: {  // longer than any serial may be, or the revoked one with leading zeros
            BignumPtr bn(BN_new());
            // The shift is by 0 to 23 whole bytes, which puts zero bytes after the number; a shift
            // of 0 leaves kRevokedSerial itself.
            if (bn && BN_set_word(bn.get(), kRevokedSerial) &&
                BN_lshift(bn.get(), bn.get(), 8 * static_cast<int>(rng() % 24)))
                BN_to_ASN1_INTEGER(bn.get(), s);
            break;
        }
        default: {
            unsigned char raw[] = {0x00, 0x00, 0x2B};
            // Sets the content bytes directly, without the shortest form ASN1_INTEGER_set would
            // produce: the three lengths give 00, 00 00 or 00 00 2B.
            ASN1_STRING_set(s, raw, 1 + static_cast<int>(rng() % 3));
        }
    }
}

// Changes one field of certs[i], then settles its signature. certs[i] must be decoded and not
// shared with the cache, and the same goes for certs[i - 1], which may be signed again. False
// means that no new encoding or signature was made.
bool mutate_one(std::vector<X509Ptr> &certs, std::size_t i, const Fixture &f, std::minstd_rand &rng,
                bool *resign) {
    X509 *c = certs[i].get();
    // The last certificate has the fixture's CA above it. The pointer is null if the next entry
    // did not decode.
    X509 *up = i + 1 < certs.size() ? certs[i + 1].get() : f.ca.get();
    switch (rng() % 9) {
        case 0:
            mutate_serial(c, rng);
            break;
        case 1:
        case 2: {
            X509NamePtr n(X509_NAME_dup(X509_get_subject_name(c)));
            mutate_name(n.get(), up ? X509_get_subject_name(up) : nullptr, rng);
            X509_set_subject_name(c, n.get());
            break;
        }
        case 3: {
            X509NamePtr n(X509_NAME_dup(X509_get_issuer_name(c)));
            mutate_name(n.get(), up ? X509_get_subject_name(up) : nullptr, rng);
            X509_set_issuer_name(c, n.get());
            break;
        }
        case 4:
            mutate_time(rng() % 2 ? X509_getm_notBefore(c) : X509_getm_notAfter(c), rng);
            break;
        case 5:
        case 6:
            mutate_extensions(c, up, rng);
            break;
        case 7:  // another key: the signature below no longer matches unless signed again
            X509_set_pubkey(c, f.keys[rng() % kFixtureKeys].get());
            // Half the time the certificate below is signed with the new key, so the chain stays
            // consistent there and the verifier gets past that signature.
            if (i > 0 && rng() % 2 == 0) {
                int k = key_index(f, X509_get0_pubkey(c));
                if (k >= 0) X509_sign(certs[i - 1].get(), f.keys[k].get(), EVP_sha256());
            }
            break;
        default:
            // The extensions stay in place, so a certificate marked version 1 can still carry
            // them.
            X509_set_version(c, pick<long>(rng, {0, 1, 2}));
    }
    ERR_clear_error();
    // About one time in eight the old signature stays, one in eight a random fixture key signs,
    // and otherwise the key signer_key finds does.
    switch (rng() % 8) {
        case 0:  // the old signature
            *resign = false;
            // Encodes the signed part anew, because i2d_X509 would otherwise reuse the stored
            // bytes and lose changes made in place, such as a new serial.
            return i2d_re_X509_tbs(c, nullptr) > 0;
        case 1:  // a key that is not the signer's
            *resign = true;
            // Drawn from all the fixture's keys, so it can also turn out to be the signer's.
            return X509_sign(c, f.keys[rng() % kFixtureKeys].get(), EVP_sha256()) > 0;
        default:
            *resign = true;
            // The key is looked up after the change, so a new issuer name already has its say in
            // who signs.
            return X509_sign(c, f.keys[signer_key(f, certs, i)].get(),
                             pick(rng, {EVP_sha256(), EVP_sha256(), EVP_sha1(), EVP_sha512()})) > 0;
    }
}

}  // namespace

// Of sixteen draws one goes to the settings, one to the order and fourteen to a single
// certificate. When it returns false the chain is as it was, since the entries are written back
// only after mutate_one succeeds.
bool mutate(Chain &chain, const Fixture &f, std::minstd_rand &rng) {
    if (chain.ders.empty()) return false;
    unsigned op = rng() % 16;
    if (op == 0) {  // the settings
        chain.settings = static_cast<unsigned char>(rng());
        return true;
    }
    if (op == 1) {  // the order and number of the certificates
        std::size_t n = chain.ders.size();
        switch (rng() % 5) {
            case 0:
                // Keeps at least one certificate, without which parse refuses the input.
                if (n > 1) chain.ders.erase(chain.ders.begin() + static_cast<long>(rng() % n));
                break;
            case 1:
                if (n < 12)
                    chain.ders.insert(chain.ders.begin() + static_cast<long>(rng() % n),
                                      chain.ders[rng() % n]);
                break;
            case 2:
                std::swap(chain.ders[rng() % n], chain.ders[rng() % n]);
                break;
            case 3:
                chain.ders.push_back(der_of(f.ca.get()));
                break;
            default:
                std::reverse(chain.ders.begin(), chain.ders.end());
        }
        return true;
    }
    std::vector<X509Ptr> certs;
    std::size_t i = rng() % chain.ders.size();
    // The one changed is a copy of its own; so is the one below, which may be signed again.
    for (std::size_t j = 0; j < chain.ders.size(); ++j)
        certs.push_back(j == i || j + 1 == i ? x509_of(chain.ders[j]) : decoded(chain.ders[j]));
    if (!certs[i]) return false;  // a certificate no longer DER: left to the byte mutator
    bool resign = false;
    if (!mutate_one(certs, i, f, rng, &resign)) {
        ERR_clear_error();
        return false;
    }
    // For i = 0 the second index wraps to the largest size_t and fails the range test. The entry
    // below is written back too, because a key change may have signed it again.
    for (std::size_t j : {i, i - 1})
        if (j < certs.size() && certs[j]) chain.ders[j] = der_of(certs[j].get());
    ERR_clear_error();
    return true;
}

Chain cross(const Chain &a, const Chain &b, std::minstd_rand &rng) {
    Chain c;
    c.settings = rng() % 2 ? a.settings : b.settings;
    // Takes the leaf end of a and the far end of b: with three and two certificates, one to three
    // come from a and none to two from b.
    std::size_t from_a = a.ders.empty() ? 0 : 1 + rng() % a.ders.size();
    std::size_t from_b = b.ders.empty() ? 0 : rng() % (b.ders.size() + 1);
    c.ders.assign(a.ders.begin(), a.ders.begin() + static_cast<long>(from_a));
    c.ders.insert(c.ders.end(), b.ders.end() - static_cast<long>(from_b), b.ders.end());
    // Only happens when a is empty and nothing was drawn from b, so the result is empty only if
    // both are.
    if (c.ders.empty() && !b.ders.empty()) c.ders.push_back(b.ders[0]);
    return c;
}

// ---- the promises -----------------------------------------------------------------------

namespace {

// OpenSSL sets this flag for a certificate with a proxyCertInfo extension; older proxies do not
// have it.
bool is_rfc3820(X509 *x) {
    return (X509_get_extension_flags(x) & EXFLAG_PROXY) != 0;
}

// subject is signer's subject with one commonName more.
bool extends(X509 *proxy, X509 *signer) {
    const X509_NAME *subject = X509_get_subject_name(proxy);
    int n = X509_NAME_entry_count(subject);
    // Example: a signer "/C=XX/O=Example Org/CN=Jane Roe" has three entries, so its proxy must
    // have four, the last a commonName and the first three equal to the signer's.
    if (n < 1 || n != X509_NAME_entry_count(X509_get_subject_name(signer)) + 1) return false;
    const X509_NAME_ENTRY *last = X509_NAME_get_entry(subject, n - 1);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(last)) != NID_commonName) return false;
    // Works on a duplicate, since the certificate may be shared through the cache and must not be
    // edited.
    X509NamePtr stem(X509_NAME_dup(subject));
    if (!stem) return false;
    X509_NAME_ENTRY_free(X509_NAME_delete_entry(stem.get(), n - 1));
    return X509_NAME_cmp(stem.get(), X509_get_subject_name(signer)) == 0;
}

// For messages only: a subject longer than the buffer is cut.
std::string subject_text(X509 *x) {
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
    return buf;
}

// OpenSSL's own verification of what the verifier was given, with the same CA and list.
std::string openssl_verdict(const Fixture &f, X509 *leaf, STACK_OF(X509) * further) {
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !ctx || !X509_STORE_add_cert(store.get(), f.ca.get()) ||
        !X509_STORE_add_crl(store.get(), f.crl.get()) ||
        !X509_STORE_set_flags(store.get(), X509_V_FLAG_ALLOW_PROXY_CERTS | X509_V_FLAG_CRL_CHECK) ||
        !X509_STORE_CTX_init(ctx.get(), store.get(), leaf, further))
        return "no store for OpenSSL's verification";
    // An empty string means that OpenSSL accepts. X509_V_FLAG_CRL_CHECK covers only the leaf, so
    // judge_accepted looks up the certificates below the CA itself.
    if (X509_verify_cert(ctx.get()) == 1) return {};
    int e = X509_STORE_CTX_get_error(ctx.get());
    return std::string(X509_verify_cert_error_string(e)) + " at depth " +
           std::to_string(X509_STORE_CTX_get_error_depth(ctx.get()));
}

}  // namespace

// Expects the record with the CA at index 0 and the leaf last, and returns the first objection it
// finds, or an empty string.
std::string judge_accepted(const Fixture &f, X509 *leaf, STACK_OF(X509) * accepted) {
    // A null stack counts as -1, so the test below catches a missing record as well as an empty
    // one.
    int n = sk_X509_num(accepted);
    // (One alone: the folder's CA itself, which its folder trusts.)
    if (n < 1) return "accepted with no certificate on record";
    // From the CA down to the leaf, each one signed by the one before.
    if (X509_cmp(sk_X509_value(accepted, 0), f.ca.get()) != 0)
        return "accepted without the folder's CA at the top";
    if (X509_cmp(sk_X509_value(accepted, n - 1), leaf) != 0)
        return "accepted, but the record ends in another certificate";
    bool legacy = false;
    for (int i = 1; i < n; ++i) {
        X509 *c = sk_X509_value(accepted, i), *signer = sk_X509_value(accepted, i - 1);
        if (X509_verify(c, X509_get0_pubkey(signer)) != 1) {
            ERR_clear_error();
            return "accepted " + subject_text(c) + " whose signature is not its signer's";
        }
        // An older proxy has no extension to show what it is, so a certificate whose signer is not
        // a CA is treated as a proxy too.
        bool proxy = is_rfc3820(c) || X509_check_ca(signer) == 0;
        if (proxy && !extends(c, signer))
            return "accepted the proxy " + subject_text(c) + " whose subject does not extend " +
                   subject_text(signer);
        if (proxy && !is_rfc3820(c)) legacy = true;
        // The list is the fixture CA's, so only certificates this CA signed directly are looked up
        // in it.
        if (X509_cmp(signer, f.ca.get()) == 0) {
            X509_REVOKED *r = nullptr;
            if (X509_CRL_get0_by_cert(f.crl.get(), &r, c) == 1)
                return "accepted the revoked certificate " + subject_text(c);
        }
    }
    ERR_clear_error();
    // OpenSSL does not know the older kind of proxy and would refuse it, so one such certificate
    // leaves the chain to the checks above alone.
    if (!legacy) {
        // Holds only what lies between the ends: the CA is in the store and the leaf is passed
        // separately. A record of four gives the entries 1 and 2.
        X509StackPtr path(sk_X509_new_null());
        for (int i = 1; path && i < n - 1; ++i)
            X509_add_cert(path.get(), sk_X509_value(accepted, i), X509_ADD_FLAG_UP_REF);
        if (!path) return "no stack for OpenSSL's verification";
        std::string why = openssl_verdict(f, leaf, path.get());
        ERR_clear_error();
        if (!why.empty()) return "accepted an RFC 3820 chain that OpenSSL refuses: " + why;
    }
    return {};
}

std::string verify_and_judge(const Fixture &f, const uint8_t *data, size_t size, bool *accepted) {
    // Set first, so that each early return below leaves it false.
    if (accepted != nullptr) *accepted = false;
    Chain chain;
    if (!parse(data, size, chain)) return {};
    std::vector<X509Ptr> certs;
    for (const std::string &d : chain.ders) {
        X509Ptr x = decoded(d);
        ERR_clear_error();
        if (!x) return {};  // not a certificate: no chain to verify
        certs.push_back(std::move(x));
    }
    // Entry 0 exists, because parse refuses an input without certificates. It is the leaf for the
    // judgement even when the verifier gets it only through the stack.
    X509 *leaf = certs[0].get();
    X509StackPtr further(sk_X509_new_null());
    for (std::size_t i = leaf_in_stack(chain) ? 0 : 1; i < certs.size(); ++i)
        X509_add_cert(further.get(), certs[i].get(), X509_ADD_FLAG_UP_REF);

    proxy_verify_settings settings;
    proxy_verify_ctx_init(&settings);
    // A borrowed pointer: the folder string belongs to the fixture, which outlives this call.
    settings.cert_dir = const_cast<char *>(f.folder.c_str());
    settings.max_proxies = max_proxies_of(chain);
    proxy_verify_state state;
    proxy_verify_init(&state, &settings);
    int rc = proxy_verify_cert_chain(leaf_in_stack(chain) ? nullptr : leaf, further.get(), &state);
    ERR_clear_error();
    std::string problem;
    // 0 is a refusal and needs no judging; a value other than 0 and 1 is itself reported as a
    // problem.
    if (rc != 0 && rc != 1) {
        problem = "proxy_verify_cert_chain returned " + std::to_string(rc);
    } else if (rc == 1) {
        if (accepted != nullptr) *accepted = true;
        problem = judge_accepted(f, leaf, state.chain);
        // Checked only if the chain passed the judgement, so the first problem found is the one
        // reported.
        if (problem.empty() && state.proxy_count > settings.max_proxies)
            problem = "accepted " + std::to_string(state.proxy_count) +
                      " proxies past a limit of " + std::to_string(settings.max_proxies);
    }
    // Comes after the judgement, which still reads state.chain, and is reached for every result of
    // the verifier.
    proxy_verify_release(&state);
    return problem;
}

}  // namespace varn::fuzz::chain
