#include "proxy_exists.h"

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/regular_file.h"
#include "proxy_query.h"

namespace varn::quillon {
namespace {

// (OpenSSL's template macros, laid out as its own sources lay them out)
// clang-format off

// A certificate as OpenSSL's own template reads it (X509_CINF in a SEQUENCE with the signature),
// the public key kept as its algorithm and bits: the same items, so the same encodings are taken,
// but no key object is built. (OpenSSL's X509_PUBKEY reads these two fields too, then tries its
// decoders on them and never fails the certificate over what they say.)
struct LeanPublicKey {
    X509_ALGOR *algorithm;
    ASN1_BIT_STRING *bits;
};
ASN1_SEQUENCE(LeanPublicKey) =
    {
        ASN1_SIMPLE(LeanPublicKey, algorithm, X509_ALGOR),
        ASN1_SIMPLE(LeanPublicKey, bits, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(LeanPublicKey)

        struct LeanToBeSigned {
    ASN1_INTEGER *version;
    ASN1_INTEGER *serial;
    X509_ALGOR *signature;
    X509_NAME *issuer;
    X509_VAL *validity;
    X509_NAME *subject;
    LeanPublicKey *key;
    ASN1_BIT_STRING *issuer_uid;
    ASN1_BIT_STRING *subject_uid;
    STACK_OF(X509_EXTENSION) * extensions;
};
ASN1_SEQUENCE(LeanToBeSigned) =
    {
        ASN1_EXP_OPT(LeanToBeSigned, version, ASN1_INTEGER, 0),
        ASN1_SIMPLE(LeanToBeSigned, serial, ASN1_INTEGER),
        ASN1_SIMPLE(LeanToBeSigned, signature, X509_ALGOR),
        ASN1_SIMPLE(LeanToBeSigned, issuer, X509_NAME),
        ASN1_SIMPLE(LeanToBeSigned, validity, X509_VAL),
        ASN1_SIMPLE(LeanToBeSigned, subject, X509_NAME),
        ASN1_SIMPLE(LeanToBeSigned, key, LeanPublicKey),
        ASN1_IMP_OPT(LeanToBeSigned, issuer_uid, ASN1_BIT_STRING, 1),
        ASN1_IMP_OPT(LeanToBeSigned, subject_uid, ASN1_BIT_STRING, 2),
        ASN1_EXP_SEQUENCE_OF_OPT(LeanToBeSigned, extensions, X509_EXTENSION, 3),
} ASN1_SEQUENCE_END(LeanToBeSigned)

        struct LeanCertificate {
    LeanToBeSigned *tbs;
    X509_ALGOR *signature_algorithm;
    ASN1_BIT_STRING *signature;
};
ASN1_SEQUENCE(LeanCertificate) =
    {
        ASN1_SIMPLE(LeanCertificate, tbs, LeanToBeSigned),
        ASN1_SIMPLE(LeanCertificate, signature_algorithm, X509_ALGOR),
        ASN1_SIMPLE(LeanCertificate, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(LeanCertificate)

    // RSA keys as OpenSSL's RSAPublicKey and RSAPrivateKey templates read them (the numbers as
    // unsigned magnitudes), without the other primes of a multi-prime key.
    struct LeanRsaPublic {
    BIGNUM *n;
    BIGNUM *e;
};
ASN1_SEQUENCE(LeanRsaPublic) =
    {
        ASN1_SIMPLE(LeanRsaPublic, n, BIGNUM),
        ASN1_SIMPLE(LeanRsaPublic, e, BIGNUM),
} ASN1_SEQUENCE_END(LeanRsaPublic)

        struct LeanRsaPrivate {
    int32_t version;
    BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
};
// (CBIGNUM: the secret numbers are wiped when freed)
ASN1_SEQUENCE(LeanRsaPrivate) = {
    ASN1_EMBED(LeanRsaPrivate, version, INT32),
    ASN1_SIMPLE(LeanRsaPrivate, n, BIGNUM),
    ASN1_SIMPLE(LeanRsaPrivate, e, BIGNUM),
    ASN1_SIMPLE(LeanRsaPrivate, d, CBIGNUM),
    ASN1_SIMPLE(LeanRsaPrivate, p, CBIGNUM),
    ASN1_SIMPLE(LeanRsaPrivate, q, CBIGNUM),
    ASN1_SIMPLE(LeanRsaPrivate, dmp1, CBIGNUM),
    ASN1_SIMPLE(LeanRsaPrivate, dmq1, CBIGNUM),
    ASN1_SIMPLE(LeanRsaPrivate, iqmp, CBIGNUM),
} ASN1_SEQUENCE_END(LeanRsaPrivate);
// clang-format on

// Owns what an item's d2i made.
template <const ASN1_ITEM *(*item)()>
struct ItemFree {
    void operator()(void *value) const { ASN1_item_free(static_cast<ASN1_VALUE *>(value), item()); }
};
template <typename T, const ASN1_ITEM *(*item)()>
using ItemPtr = std::unique_ptr<T, ItemFree<item>>;

// The whole of der as one value of item; nothing when it is not, or when bytes follow it.
template <typename T, const ASN1_ITEM *(*item)()>
ItemPtr<T, item> decode_whole(std::string_view der) {
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    ItemPtr<T, item> value(
        reinterpret_cast<T *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), item())));
    if (value && p != reinterpret_cast<const unsigned char *>(der.data()) + der.size())
        value.reset();
    return value;
}

struct Block {
    std::string_view label;
    std::string der;
};

// Wipes the decoded blocks, which may hold a private key.
struct Blocks {
    std::vector<Block> list;
    Blocks() = default;
    Blocks(const Blocks &) = delete;  // holds secrets: one owner, wiped once
    Blocks &operator=(const Blocks &) = delete;
    ~Blocks() {
        for (Block &b : list) OPENSSL_cleanse(b.der.data(), b.der.size());
    }
};

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The base64 of one block, as OpenSSL writes it: lines of 64 characters, the last one of 1 to
// 64, each ending in a line feed; "=" only as the padding at the very end, the bits it leaves
// over zero. Appends the bytes to out; false for anything else.
bool decode_lines(std::string_view lines, std::string &out) {
    // The text may be a private key's: it is wiped on every way out, and neither string grows
    // into a new buffer, which would leave a copy behind in the old one.
    std::string text;
    text.reserve(lines.size());
    out.reserve(out.size() + lines.size() / 4 * 3 + 3);
    struct Wipe {
        std::string &s;
        ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{text};
    while (!lines.empty()) {
        std::size_t end = lines.find('\n');
        if (end == std::string_view::npos || end == 0 || end > 64) return false;
        // Only the last line may be short.
        if (end < 64 && end + 1 != lines.size()) return false;
        text.append(lines.substr(0, end));
        lines.remove_prefix(end + 1);
    }
    if (text.empty() || text.size() % 4 != 0) return false;
    std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t quantum = 0;
        bool last = i + 4 == text.size();
        for (std::size_t k = 0; k < 4; ++k) {
            bool padding = last && k >= 4 - pad;
            int v = padding ? 0 : base64_value(text[i + k]);
            if (v < 0) return false;
            quantum = quantum << 6 | static_cast<std::uint32_t>(v);
        }
        std::size_t bytes = last ? 3 - pad : 3;
        // The bits beside the padding are zero in a canonical encoding.
        if ((quantum & ((1u << (8 * (3 - bytes))) - 1)) != 0) return false;
        for (std::size_t k = 0; k < bytes; ++k)
            out.push_back(static_cast<char>(quantum >> (16 - 8 * k) & 0xff));
    }
    return true;
}

// Every block of the file, one after another with nothing between or around them; false when
// the file is anything else.
bool strict_pem_blocks(std::string_view file, Blocks &blocks) {
    constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----\n";
    while (!file.empty()) {
        if (file.substr(0, kBegin.size()) != kBegin) return false;
        std::size_t label_end = file.find(kDashes);
        if (label_end == std::string_view::npos) return false;
        std::string_view label = file.substr(kBegin.size(), label_end - kBegin.size());
        if (label.empty() || label.find('\n') != std::string_view::npos) return false;
        file.remove_prefix(label_end + kDashes.size());
        std::string end_line = std::string(kEnd) + std::string(label) + std::string(kDashes);
        std::size_t body_end = file.find(end_line);
        if (body_end == std::string_view::npos) return false;
        Block &block = blocks.list.emplace_back(Block{label, {}});
        if (!decode_lines(file.substr(0, body_end), block.der)) return false;
        file.remove_prefix(body_end + end_line.size());
    }
    return true;
}

using Certificate = ItemPtr<LeanCertificate, LeanCertificate_it>;

// A certificate in plain DER (the bytes read are the bytes its items write again) whose key
// algorithm OpenSSL knows by name: d2i_X509 refuses a certificate whose unknown key algorithm
// it cannot put in words for its decoders.
Certificate plain_der_certificate(const std::string &der) {
    Certificate cert = decode_whole<LeanCertificate, LeanCertificate_it>(der);
    if (!cert) return cert;
    const ASN1_OBJECT *key_algorithm = nullptr;
    X509_ALGOR_get0(&key_algorithm, nullptr, nullptr, cert->tbs->key->algorithm);
    if (OBJ_obj2nid(key_algorithm) == NID_undef) return nullptr;
    unsigned char *again = nullptr;
    int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(cert.get()), &again, LeanCertificate_it());
    bool same =
        n == static_cast<int>(der.size()) && std::memcmp(again, der.data(), der.size()) == 0;
    OPENSSL_free(again);
    if (!same) cert.reset();
    return cert;
}

bool is_proxy(const LeanToBeSigned &tbs) {
    // OpenSSL marks a certificate as an RFC 3820 proxy (EXFLAG_PROXY) exactly when this finds
    // one proxyCertInfo extension that decodes.
    int critical = 0;
    auto *info = static_cast<PROXY_CERT_INFO_EXTENSION *>(
        X509V3_get_d2i(tbs.extensions, NID_proxyCertInfo, &critical, nullptr));
    PROXY_CERT_INFO_EXTENSION_free(info);
    return info != nullptr || named_proxy_kind(tbs.subject, tbs.issuer) != nullptr;
}

using RsaPublic = ItemPtr<LeanRsaPublic, LeanRsaPublic_it>;
using RsaPrivate = ItemPtr<LeanRsaPrivate, LeanRsaPrivate_it>;

// The RSA key of a certificate whose algorithm says rsaEncryption with no parameters but NULL.
RsaPublic rsa_public_key(const LeanPublicKey &key) {
    const ASN1_OBJECT *oid = nullptr;
    int parameter_type = 0;
    X509_ALGOR_get0(&oid, &parameter_type, nullptr, key.algorithm);
    if (OBJ_obj2nid(oid) != NID_rsaEncryption ||
        (parameter_type != V_ASN1_UNDEF && parameter_type != V_ASN1_NULL))
        return nullptr;
    std::string_view bits(reinterpret_cast<const char *>(ASN1_STRING_get0_data(key.bits)),
                          static_cast<std::size_t>(ASN1_STRING_length(key.bits)));
    return decode_whole<LeanRsaPublic, LeanRsaPublic_it>(bits);
}

std::optional<UsableProxy> lean_answer(const std::string &bytes, std::time_t now) {
    Blocks blocks;
    if (!strict_pem_blocks(bytes, blocks)) return std::nullopt;
    std::vector<Certificate> certs;
    const Block *key_block = nullptr;
    for (const Block &b : blocks.list) {
        if (b.label == "CERTIFICATE") {
            if (!certs.emplace_back(plain_der_certificate(b.der))) return std::nullopt;
        } else if (b.label == "RSA PRIVATE KEY") {
            // The full reader takes the first key that decodes.
            if (key_block == nullptr) key_block = &b;
        } else {
            // OpenSSL takes other labels as certificates ("X509 CERTIFICATE") or keys too.
            return std::nullopt;
        }
    }
    if (certs.empty()) return UsableProxy{};
    std::vector<const ASN1_TIME *> ends;
    for (const Certificate &c : certs) {
        const X509_VAL *v = c->tbs->validity;
        if (validity_at(v->notBefore, v->notAfter, now) != Validity::Within) return UsableProxy{};
        ends.push_back(v->notAfter);
    }
    UsableProxy answer{false, seconds_until_first(ends, now)};
    const LeanToBeSigned &first = *certs.front()->tbs;
    if (!is_proxy(first) || key_block == nullptr) return answer;
    RsaPrivate key = decode_whole<LeanRsaPrivate, LeanRsaPrivate_it>(key_block->der);
    RsaPublic public_key = rsa_public_key(*first.key);
    // (version 1 is a multi-prime key, which OpenSSL checks further)
    if (!key || key->version != 0 || !public_key) return std::nullopt;
    // What EVP_PKEY_eq compares of two RSA keys.
    answer.usable = BN_cmp(key->n, public_key->n) == 0 && BN_cmp(key->e, public_key->e) == 0;
    return answer;
}

}  // namespace

std::optional<UsableProxy> lean_usable_proxy(const std::string &bytes, std::time_t now) {
    // Nothing it does depends on the queue or leaves anything on it.
    ERR_set_mark();
    std::optional<UsableProxy> answer = lean_answer(bytes, now);
    ERR_pop_to_mark();
    return answer;
}

UsableProxy full_usable_proxy(const std::string &bytes, std::time_t now) {
    std::optional<ProxyFile> file = parse_proxy_file(bytes);
    if (!file) return {};
    return {is_usable(*file, now), seconds_left(*file, now)};
}

bool usable_proxy_exists(const std::string &path, long valid_seconds) {
    std::string bytes;
    int error = 0;
    if (!platform::read_regular(path, platform::kCredentialFileLimit, bytes, &error)) return false;
    std::time_t now = std::time(nullptr);
    std::optional<UsableProxy> answer = lean_usable_proxy(bytes, now);
    if (!answer) answer = full_usable_proxy(bytes, now);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return usable_for(answer->usable, answer->seconds_left, valid_seconds);
}

}  // namespace varn::quillon
