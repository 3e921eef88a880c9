/*
 * Builds X.509 test material with OpenSSL: keys, names, certificates, proxies, revocation lists
 * and the files that hold them. CA and user certificates share one path, build, while proxies and
 * revocation lists are assembled on their own; each object is signed after its last field is set,
 * since the signature covers them. Keys come from caches that live as long as the process and hand
 * out extra references, so credentials made with the same size and index hold the same key.
 * Finished objects become PEM or DER text, which CaFolder stores under the hashed names OpenSSL
 * looks up. Most OpenSSL failures end in fail, which turns the error queue into an exception.
 */
#include "pki.h"

#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace varn::testing {
namespace {

// Reports the oldest queued OpenSSL error, which is usually the root cause, and empties the queue
// so that later code does not read leftovers. With nothing queued, the message is just "pki: " and
// what.
[[noreturn]] void fail(const std::string &what) {
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error("pki: " + what + (e ? std::string(": ") + buf : std::string()));
}

// The returned pointer owns a reference of its own, so releasing it leaves the cached key alive.
EvpPkeyPtr up_ref(EVP_PKEY *k) {
    EVP_PKEY_up_ref(k);
    return EvpPkeyPtr(k);
}

// Both ends of a validity are set from one reading of the clock: read twice, a second that
// turns in between would lengthen the span by one.
void set_time(ASN1_TIME *t, long offset, std::time_t now) {
    // The offset is in seconds and may be negative. The defaults -3600 and 31536000 give a span of
    // 31539600 seconds.
    if (!X509_time_adj(t, offset, &now)) fail("time");
}

// An empty hex asks for a random serial; otherwise the digits are used as given, which lets a test
// choose or repeat a serial.
void set_serial(X509 *cert, const std::string &hex) {
    BIGNUM *bn = nullptr;
    if (hex.empty()) {
        bn = BN_new();
        if (!bn || !BN_rand(bn, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) fail("serial");
        // BN_rand gives 0 to 2^63 - 1; adding one makes it 1 to 2^63, so a random serial is never
        // zero.
        BN_add_word(bn, 1);
    } else if (!BN_hex2bn(&bn, hex.c_str())) {
        // BN_hex2bn allocates bn itself and returns 0 when the text does not begin with a
        // hexadecimal number.
        fail("serial hex");
    }
    ASN1_INTEGER *i = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    // The certificate takes a copy, so i is still ours to free.
    if (!i || !X509_set_serialNumber(cert, i)) fail("serial set");
    ASN1_INTEGER_free(i);
}

// Makes an extension from OpenSSL's configuration text and appends it. The subject's public key
// must already be set for "hash", and the issuer needs its key identifier for "keyid:always",
// because both values are read from the certificates in ctx.
void add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    // ctx starts as uninitialised stack memory; this clears its configuration database. Values
    // that refer to a configuration section therefore cannot be used here.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext || !X509_add_ext(cert, ext, -1)) fail("extension " + value);
    X509_EXTENSION_free(ext);
}

// A null issuer means self-signed: the certificate then serves as its own issuer, for the name,
// the extension context and the signing key. spec is taken by value because its key and subject
// name are moved out.
Credential build(const Credential *issuer, CertSpec spec) {
    // A key given in spec wins over bits and key_index. With the defaults, a CA and its user get
    // the same shared key; give them different key_index values when a test must tell their keys
    // apart.
    EvpPkeyPtr key = spec.key ? std::move(spec.key) : rsa_key(spec.bits, spec.key_index);
    X509Ptr cert(X509_new());
    // Versions are counted from zero, so 2 means X.509 v3, the version that allows extensions.
    if (!cert || !X509_set_version(cert.get(), 2)) fail("new cert");
    set_serial(cert.get(), spec.serial_hex);
    X509NamePtr subject = spec.subject_name ? std::move(spec.subject_name) : name(spec.subject);
    if (!X509_set_subject_name(cert.get(), subject.get())) fail("subject");
    X509 *issuer_cert = issuer ? issuer->cert.get() : cert.get();
    if (!X509_set_issuer_name(cert.get(),
                              issuer ? X509_get_subject_name(issuer_cert) : subject.get()))
        fail("issuer");
    const std::time_t now = std::time(nullptr);
    set_time(X509_getm_notBefore(cert.get()), spec.not_before, now);
    set_time(X509_getm_notAfter(cert.get()), spec.not_after, now);
    if (!X509_set_pubkey(cert.get(), key.get())) fail("pubkey");
    // A path_length of 0 is a real limit and gives "critical,CA:TRUE,pathlen:0"; -1 leaves the
    // limit out. The basic_constraints switch has no effect on a CA.
    if (spec.ca) {
        add_ext(cert.get(), issuer_cert, NID_basic_constraints,
                "critical,CA:TRUE" + (spec.path_length >= 0
                                          ? ",pathlen:" + std::to_string(spec.path_length)
                                          : std::string()));
        add_ext(cert.get(), issuer_cert, NID_key_usage,
                spec.key_usage.value_or("critical,keyCertSign,cRLSign"));
    } else {
        // Turning this off leaves the extension out altogether, which differs from an explicit
        // CA:FALSE.
        if (spec.basic_constraints)
            add_ext(cert.get(), issuer_cert, NID_basic_constraints, "CA:FALSE");
        // Three cases: no value gives the default usage, an empty string gives no keyUsage
        // extension, and other text is used as it stands.
        std::string usage = spec.key_usage.value_or("critical,digitalSignature,keyEncipherment");
        if (!usage.empty()) add_ext(cert.get(), issuer_cert, NID_key_usage, usage);
    }
    if (spec.ext_key_usage)
        add_ext(cert.get(), issuer_cert, NID_ext_key_usage, *spec.ext_key_usage);
    if (spec.subject_alt_name)
        add_ext(cert.get(), issuer_cert, NID_subject_alt_name, *spec.subject_alt_name);
    // "hash" is computed from the public key set above. Certificates issued by this one copy the
    // identifier into their authority key identifier.
    add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
    // "always" makes this fail when the issuer has no subject key identifier, instead of leaving
    // the link out.
    if (issuer) add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
    EVP_PKEY *signer = issuer ? issuer->key.get() : key.get();
    // Signing comes last because a field changed afterwards would no longer match the signature.
    if (!X509_sign(cert.get(), signer, spec.digest ? spec.digest : EVP_sha256())) fail("sign");
    return Credential{std::move(cert), std::move(key)};
}

}  // namespace

// Not cached: each call pays for a new key generation.
EvpPkeyPtr fresh_rsa_key(int bits) {
    EVP_PKEY *k = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!k) fail("rsa keygen");
    return EvpPkeyPtr(k);
}

// The cache is keyed by size and index: (2048, 0) asked for twice gives one key, while (2048, 1)
// generates a second. If generation throws, the slot stays empty and the next call tries again.
EvpPkeyPtr rsa_key(int bits, int index) {
    static std::map<std::pair<int, int>, EvpPkeyPtr> cache;
    auto &slot = cache[{bits, index}];
    if (!slot) slot = fresh_rsa_key(bits);
    return up_ref(slot.get());
}

// Generates the domain parameters first and then a key from them, once per process, as finding
// 2048-bit parameters is slow.
EvpPkeyPtr dsa_key() {
    static EvpPkeyPtr cached;
    if (!cached) {
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY *params = nullptr, *key = nullptr;
        if (!pctx || EVP_PKEY_paramgen_init(pctx) <= 0 ||
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 2048) <= 0 ||
            EVP_PKEY_paramgen(pctx, &params) <= 0)
            fail("dsa params");
        EVP_PKEY_CTX_free(pctx);
        // This context is made from the parameters, not from the algorithm name, so the key
        // generated belongs to them.
        EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new(params, nullptr);
        if (!kctx || EVP_PKEY_keygen_init(kctx) <= 0 || EVP_PKEY_keygen(kctx, &key) <= 0)
            fail("dsa key");
        EVP_PKEY_CTX_free(kctx);
        EVP_PKEY_free(params);
        cached.reset(key);
    }
    return up_ref(cached.get());
}

// Parses the one-line form. An empty string gives a name without entries; other text must start
// with '/'.
X509NamePtr name(const std::string &one_line) {
    X509NamePtr n(X509_NAME_new());
    if (one_line.empty() || one_line[0] != '/') {
        if (one_line.empty()) return n;
        fail("name must start with '/': " + one_line);
    }
    // Components are "/key=value"; a '/' inside a value is not supported here.
    std::size_t pos = 1;
    // For "/C=XX/CN=a" the first pass finds the next '/' at 5 and takes "C=XX"; the second starts
    // at 6 and takes "CN=a". Because pos may equal the size, a trailing '/' yields an empty
    // component, which is refused below.
    while (pos <= one_line.size()) {
        std::size_t next = one_line.find('/', pos);
        std::string part =
            one_line.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        std::size_t eq = part.find('=');
        if (eq == std::string::npos) fail("bad name component " + part);
        // The split is at the first '=', so a value may contain more of them: "CN=a=b" has the
        // value "a=b".
        std::string field = part.substr(0, eq), value = part.substr(eq + 1);
        // The -1 and 0 append the entry as a relative name of its own, so the order of the text is
        // kept.
        if (!X509_NAME_add_entry_by_txt(n.get(), field.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char *>(value.c_str()),
                                        static_cast<int>(value.size()), -1, 0))
            fail("name entry " + part);
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return n;
}

// Works in two steps: the UTF-8 text is converted to a string of the one type allowed by e.type,
// then those bytes are added under that type. "Jane" as B_ASN1_BMPSTRING becomes 8 bytes. Text
// that the type cannot express fails.
X509NamePtr typed_name(const std::vector<TypedEntry> &entries) {
    X509NamePtr n(X509_NAME_new());
    for (const TypedEntry &e : entries) {
        ASN1_STRING *value = nullptr;
        if (ASN1_mbstring_copy(&value, reinterpret_cast<const unsigned char *>(e.utf8.data()),
                               static_cast<int>(e.utf8.size()), MBSTRING_UTF8, e.type) < 0)
            fail("typed name value " + e.utf8);
        // Passing the concrete type instead of an MBSTRING flag stops OpenSSL from converting the
        // value again and choosing a type itself.
        int added = X509_NAME_add_entry_by_NID(n.get(), e.nid, ASN1_STRING_type(value),
                                               ASN1_STRING_get0_data(value),
                                               ASN1_STRING_length(value), -1, 0);
        ASN1_STRING_free(value);
        if (!added) fail("typed name entry " + e.utf8);
    }
    return n;
}

// Bytes outside printable ASCII come out escaped, a UTF-8 "é" as \xC3\xA9, so the result does not
// always parse back to the same name.
std::string one_line(const X509_NAME *n) {
    char *s = X509_NAME_oneline(n, nullptr, 0);
    std::string out = s ? s : "";
    OPENSSL_free(s);
    return out;
}

std::string subject_of(const X509 *cert) {
    return one_line(X509_get_subject_name(cert));
}
std::string issuer_of(const X509 *cert) {
    return one_line(X509_get_issuer_name(cert));
}

// The ordinary default lifetime of 31536000 seconds is taken to mean "not chosen" and becomes ten
// years. A CA asked for exactly 365 days therefore gets ten years as well; a value one second off
// is kept.
Credential make_ca(const std::string &subject, CertSpec spec) {
    spec.subject = subject;
    spec.ca = true;
    if (spec.not_after == 365L * 24 * 3600) spec.not_after = 10L * 365 * 24 * 3600;
    return build(nullptr, std::move(spec));
}

// With spec.ca set, this makes an intermediate CA, whose default lifetime stays at 365 days.
Credential issue(const Credential &issuer, CertSpec spec) {
    return build(&issuer, std::move(spec));
}

// Only the subject text is filled in here; a subject_name or ca flag in spec still takes effect in
// build.
Credential make_user(const Credential &ca, const std::string &subject, CertSpec spec) {
    spec.subject = subject;
    return build(&ca, std::move(spec));
}

// Makes one of two kinds. Without proxy_cert_info, the proxy repeats the signer's serial and is
// recognised by its last CN; with it, the proxy gets a random serial and the proxyCertInfo
// extension. Key usage, key identifiers and the like are not added unless listed in
// spec.extensions.
Credential make_proxy(const Credential &signer, ProxySpec spec) {
    EvpPkeyPtr key = rsa_key(spec.bits, spec.key_index);
    X509Ptr cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), 2)) fail("new proxy");
    std::string default_cn = spec.limited ? "limited proxy" : "proxy";
    if (spec.proxy_cert_info) {
        uint32_t random = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&random), sizeof random) != 1)
            fail("proxy serial");
        // The result lies between 1 and 0x7ffffffe, so it is positive and fits a signed 32-bit
        // integer. A random value of 0 gives 1, and 0xffffffff gives 4.
        uint64_t serial = 1 + random % 0x7ffffffe;
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial);
        default_cn = std::to_string(serial);
    } else {
        X509_set_serialNumber(cert.get(), X509_get_serialNumber(signer.cert.get()));
    }
    X509NamePtr subject;
    // A whole subject replaces the derived one, and cn is then ignored. This allows a proxy whose
    // name does not extend its signer's.
    if (spec.subject) {
        subject = name(*spec.subject);
    } else {
        // The copy keeps the signer's own certificate unchanged. A signer ending in "CN=Jane Roe"
        // leads to "CN=Jane Roe/CN=proxy", and each further proxy adds another CN.
        subject.reset(X509_NAME_dup(X509_get_subject_name(signer.cert.get())));
        std::string cn = spec.cn.value_or(default_cn);
        if (!X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                        1))
            fail("proxy cn");
    }
    if (!X509_set_subject_name(cert.get(), subject.get()) ||
        !X509_set_issuer_name(cert.get(), X509_get_subject_name(signer.cert.get())))
        fail("proxy names");
    const std::time_t now = std::time(nullptr);
    // Starting 300 seconds back makes the proxy valid at once. The lifetime counts from now, so
    // the default span is 43200 + 300 seconds, and a negative spec.seconds gives an expired proxy.
    set_time(X509_getm_notBefore(cert.get()), -300, now);
    set_time(X509_getm_notAfter(cert.get()), spec.seconds, now);
    if (!X509_set_pubkey(cert.get(), key.get())) fail("proxy key");
    if (spec.proxy_cert_info) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, signer.cert.get(), cert.get(), nullptr, nullptr, 0);
        CONF *conf = NCONF_new(nullptr);  // the proxyCertInfo parser wants a configuration
        // ctx only borrows conf, so conf must live until the extension has been built.
        X509V3_set_nconf(&ctx, conf);
        X509_EXTENSION *ext =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_proxyCertInfo, spec.proxy_cert_info->c_str());
        bool added = ext != nullptr && X509_add_ext(cert.get(), ext, -1);
        // Both objects are released before the result is checked, so a refused value does not leak
        // them.
        X509_EXTENSION_free(ext);
        NCONF_free(conf);
        if (!added) fail("proxyCertInfo " + *spec.proxy_cert_info);
    }
    for (const auto &[nid, value] : spec.extensions)
        add_ext(cert.get(), signer.cert.get(), nid, value);
    if (!X509_sign(cert.get(), signer.key.get(), EVP_sha256())) fail("proxy sign");
    return Credential{std::move(cert), std::move(key)};
}

// Makes a version 2 list (the 1 below counts from zero) under the issuer's name. The times in spec
// are seconds relative to now.
X509CrlPtr make_crl(const Credential &issuer, CrlSpec spec) {
    X509CrlPtr crl(X509_CRL_new());
    if (!crl || !X509_CRL_set_version(crl.get(), 1) ||
        !X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get())))
        fail("crl");
    ASN1_TIME *t = ASN1_TIME_new();
    X509_gmtime_adj(t, spec.last_update);
    X509_CRL_set1_lastUpdate(crl.get(), t);
    // The 13 bytes match the length of a UTCTime such as YYMMDDHHMMSSZ, so the type and length
    // look right and only the content fails to parse. It replaces the valid time just set.
    if (spec.garbled_last_update) {
        ASN1_TIME *garbled = ASN1_TIME_new();
        ASN1_STRING_set(garbled, "not a time!!!", 13);
        garbled->type = V_ASN1_UTCTIME;
        X509_CRL_set1_lastUpdate(crl.get(), garbled);
        ASN1_TIME_free(garbled);
    }
    // Without a value the field is left absent, which is not the same as an expired list.
    if (spec.next_update) {
        X509_gmtime_adj(t, *spec.next_update);
        X509_CRL_set1_nextUpdate(crl.get(), t);
    }
    for (const std::string &hex : spec.revoked_serials_hex) {
        X509_REVOKED *r = X509_REVOKED_new();
        BIGNUM *bn = nullptr;
        BN_hex2bn(&bn, hex.c_str());
        ASN1_INTEGER *i = BN_to_ASN1_INTEGER(bn, nullptr);
        BN_free(bn);
        X509_REVOKED_set_serialNumber(r, i);
        ASN1_INTEGER_free(i);
        // t may hold the next update by now, so it is set again; each entry is revoked at the
        // list's last update.
        X509_gmtime_adj(t, spec.last_update);
        X509_REVOKED_set_revocationDate(r, t);
        // The list takes ownership of r, so it is not freed here.
        X509_CRL_add0_revoked(crl.get(), r);
    }
    ASN1_TIME_free(t);
    // Sorts the entries by serial. This has to happen before signing, as their order is part of
    // the signed bytes.
    X509_CRL_sort(crl.get());
    // Another signing key leaves the issuer name as it is, giving a list that names the CA but
    // does not verify with the CA's key.
    EVP_PKEY *signer =
        const_cast<EVP_PKEY *>(spec.signing_key ? spec.signing_key : issuer.key.get());
    if (!X509_CRL_sign(crl.get(), signer, EVP_sha256())) fail("crl sign");
    if (spec.corrupt_signature) {
        const ASN1_BIT_STRING *sig = nullptr;
        X509_CRL_get0_signature(crl.get(), &sig, nullptr);
        // Flip a bit of the signature, then drop the cached encoding so it is written anew.
        const_cast<ASN1_BIT_STRING *>(sig)->data[sig->length / 2] ^= 0x01;
        unsigned char *der = nullptr;
        int len = i2d_X509_CRL(crl.get(), &der);
        // d2i advances the pointer it is given, so p moves while der keeps the start of the buffer
        // for OPENSSL_free.
        const unsigned char *p = der;
        X509CrlPtr copy(d2i_X509_CRL(nullptr, &p, len));
        OPENSSL_free(der);
        return copy;
    }
    return crl;
}

CaFolder::CaFolder() = default;

namespace {
// Takes the lowest free number, counting from 0. OpenSSL tries the numbers in turn and stops at
// the first one missing, so two CAs with the same subject hash must be numbered without a gap.
std::string next_free(const std::string &dir, const std::string &stem) {
    for (int n = 0;; ++n) {
        std::string p = dir + "/" + stem + std::to_string(n);
        if (!file_exists(p)) return p;
    }
}
// Pads to eight digits, as hashed file names require: 0x1a2b becomes "00001a2b".
std::string hash_hex(unsigned long h) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", h);
    return buf;
}
}  // namespace

// Adding the same certificate twice writes a second file with the next number.
std::string CaFolder::add_ca(const X509 *cert) {
    std::string p =
        next_free(path(), hash_hex(X509_subject_name_hash(const_cast<X509 *>(cert))) + ".");
    write_file(p, pem_of(cert), 0644);
    return p;
}

// The issuer hash is computed like a CA's subject hash, so a CA stored as <hash>.0 has its first
// list at <hash>.r0.
std::string CaFolder::add_crl(const X509_CRL *crl) {
    std::string p = next_free(
        path(),
        hash_hex(X509_NAME_hash_ex(X509_CRL_get_issuer(crl), nullptr, nullptr, nullptr)) + ".r");
    write_file(p, pem_of(crl), 0644);
    return p;
}

// The name is fixed, so a second call replaces the earlier policy. Several entries must be joined
// into one text.
std::string CaFolder::write_policy(const std::string &text) {
    std::string p = path() + "/ca-signing-policy.conf";
    write_file(p, text, 0644);
    return p;
}

// A policy that does not exist is not an error.
void CaFolder::remove_policy() {
    std::remove((path() + "/ca-signing-policy.conf").c_str());
}

// The patterns "/O=X" and "/O=Y" give the last line cond_subjects tolvex '"/O=X" "/O=Y"'. Nothing
// is escaped, so a quote in the subject or a pattern would end the quoted text early.
std::string policy_entry(const std::string &ca_subject, const std::vector<std::string> &patterns) {
    std::string out = "access_id_CA X509 '" + ca_subject + "'\npos_rights tolvex CA:sign\n";
    out += "cond_subjects tolvex '";
    for (std::size_t i = 0; i < patterns.size(); ++i)
        out += (i ? " \"" : "\"") + patterns[i] + "\"";
    out += "'\n";
    return out;
}

namespace {
// Writes an object of either kind through its i2d encoder. An empty pass phrase means no cipher
// and a plain block.
std::string pem_block(i2d_of_void *i2d, const char *name, const void *object,
                      const std::string &passphrase) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    const EVP_CIPHER *cipher = passphrase.empty() ? nullptr : EVP_aes_128_cbc();
    const auto *pass = reinterpret_cast<const unsigned char *>(passphrase.data());
    if (!PEM_ASN1_write_bio(i2d, name, bio.get(), object, cipher, pass,
                            static_cast<int>(passphrase.size()), nullptr, nullptr))
        fail(std::string("pem ") + name);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the memory BIO, so they are copied before it is freed on return.
    return std::string(data, static_cast<std::size_t>(n));
}
}  // namespace

std::string pem_of(const X509 *cert, const std::string &passphrase) {
    return pem_block(reinterpret_cast<i2d_of_void *>(i2d_X509), PEM_STRING_X509, cert, passphrase);
}

std::string pem_of(const X509_CRL *crl, const std::string &passphrase) {
    return pem_block(reinterpret_cast<i2d_of_void *>(i2d_X509_CRL), PEM_STRING_X509_CRL, crl,
                     passphrase);
}

// Pkcs8 gives an encrypted PKCS#8 block and Traditional the key type's own format with encryption
// headers. Plain uses that same format unencrypted and ignores the pass phrase.
std::string pem_of(const EVP_PKEY *key, KeyForm form, const std::string &passphrase) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    EVP_PKEY *k = const_cast<EVP_PKEY *>(key);
    const EVP_CIPHER *cipher = form == KeyForm::Plain ? nullptr : EVP_aes_256_cbc();
    auto *pass = reinterpret_cast<unsigned char *>(const_cast<char *>(passphrase.c_str()));
    int len = static_cast<int>(passphrase.size());
    int ok = 0;
    if (form == KeyForm::Pkcs8)
        ok = PEM_write_bio_PKCS8PrivateKey(
            bio.get(), k, cipher, const_cast<char *>(passphrase.c_str()), len, nullptr, nullptr);
    else if (form == KeyForm::Traditional)
        ok =
            PEM_write_bio_PrivateKey_traditional(bio.get(), k, cipher, pass, len, nullptr, nullptr);
    else
        ok = PEM_write_bio_PrivateKey_traditional(bio.get(), k, nullptr, nullptr, 0, nullptr,
                                                  nullptr);
    if (!ok) fail("pem key");
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string der_of(const X509 *cert) {
    unsigned char *p = nullptr;
    // Given a null p, i2d_X509 allocates the buffer and leaves p at its start, so p can be both
    // read and freed.
    int n = i2d_X509(cert, &p);
    std::string out(reinterpret_cast<char *>(p), n > 0 ? static_cast<std::size_t>(n) : 0);
    OPENSSL_free(p);
    return out;
}

std::string der_of(const EVP_PKEY *key) {
    unsigned char *p = nullptr;
    // Uses the key type's traditional encoding where there is one; for RSA that is RSAPrivateKey,
    // not PKCS#8.
    int n = i2d_PrivateKey(key, &p);
    std::string out(reinterpret_cast<char *>(p), n > 0 ? static_cast<std::size_t>(n) : 0);
    OPENSSL_free(p);
    return out;
}

void write_file(const std::string &path, const std::string &content, int mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
    out.close();
    // chmod sets the exact mode, whatever the umask or the mode of a file that was there before.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing. Any lstat error
// counts as absent.
bool file_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

X509StackPtr stack_of(std::initializer_list<const X509 *> certs) {
    X509StackPtr s(sk_X509_new_null());
    for (const X509 *c : certs) {
        // Each entry in the stack has a reference of its own, so the caller's certificates remain
        // the caller's.
        X509_up_ref(const_cast<X509 *>(c));
        sk_X509_push(s.get(), const_cast<X509 *>(c));
    }
    return s;
}

// Stops at the end of the text or at the first certificate that cannot be read, returning those
// before it. Text without certificates gives an empty vector.
std::vector<X509Ptr> read_certs(const std::string &pem) {
    std::vector<X509Ptr> out;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (X509 *c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(c);
    // Running out of certificates leaves a "no start line" error in the queue, which would mislead
    // the next reader of it.
    ERR_clear_error();
    return out;
}

// The status is -1 when the shell could not be started or did not exit normally. The redirection
// is appended to the text, so in "a; b" it applies to b alone.
CommandResult run_command(const std::string &command) {
    CommandResult r;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// BN_bn2hex writes whole bytes in upper case, so serial 10 becomes "0A".
std::string serial_hex(const X509 *cert) {
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char *hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
    BN_free(bn);
    if (hex == nullptr) fail("serial hex");
    std::string out = hex;
    OPENSSL_free(hex);
    return out;
}

// Made on the first call and not deleted, so the reference stays valid even while static objects
// are destroyed at exit.
const TestPki &test_pki() {
    static const TestPki *const p = [] {
        auto *made = new TestPki;
        made->ca = make_ca("/C=XX/O=Example Org/CN=Example CA");
        made->user = make_user(made->ca, "/C=XX/O=Example Org/CN=Jane Roe");
        return made;
    }();
    return *p;
}

// Each round encrypts anew with a fresh salt and tries the wrong pass phrase on the result. The
// loop ends only on a bad decrypt, so form must not be Plain and wrong_passphrase must differ from
// passphrase.
std::string encrypted_key(const EVP_PKEY *key, KeyForm form, const std::string &passphrase,
                          const std::string &wrong_passphrase) {
    for (;;) {
        std::string pem = pem_of(key, form, passphrase);
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        EvpPkeyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                             const_cast<char *>(wrong_passphrase.c_str())));
        bool bad_decrypt = false;
        // Reads the queue to its end, so errors from one round cannot count in the next.
        while (unsigned long e = ERR_get_error())
            if (ERR_GET_LIB(e) == ERR_LIB_PROV && ERR_GET_REASON(e) == PROV_R_BAD_DECRYPT)
                bad_decrypt = true;
        // A failed load alone is not enough: it may come from the decoder after the padding
        // happened to look valid.
        if (!k && bad_decrypt) return pem;
    }
}

}  // namespace varn::testing
