/*
 * Parses the PEM text of a proxy file into certificates and a key, then answers questions about
 * them from that one parsed ProxyFile. read_proxy_file feeds parse_proxy_file; the certificate
 * order it keeps matters, because the checks below take the first entry as the proxy. is_usable
 * stacks the validity, kind and key checks, and seconds_left and usable_for turn the validity ends
 * into a time answer. Code that may leave OpenSSL errors behind on an ordinary "no" sets a mark on
 * the error queue and pops back to it, so a caller's own records survive.
 */
#include "proxy_query.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <limits>

#include "no_pass_phrase.h"
#include "platform/regular_file.h"
#include "proxy_display.h"
#include "sslutils.h"

namespace varn::quillon {
namespace {

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct NameFree {
    void operator()(X509_NAME *n) const { X509_NAME_free(n); }
};
struct ProxyInfoFree {
    void operator()(PROXY_CERT_INFO_EXTENSION *p) const { PROXY_CERT_INFO_EXTENSION_free(p); }
};

// With a null buffer X509_NAME_oneline allocates the text itself, so it is copied and released
// here; a failed allocation gives an empty string.
std::string one_line(const X509_NAME *name) {
    char *text = X509_NAME_oneline(name, nullptr, 0);
    std::string s = text ? text : "";
    OPENSSL_free(text);
    return s;
}

}  // namespace

// Works on names alone, with no signature checked: subject /O=X/CN=u/CN=limited proxy with issuer
// /O=X/CN=u gives "limited", while the same subject under issuer /O=X gives nullptr.
const char *named_proxy_kind(const X509_NAME *subject, const X509_NAME *issuer) {
    int n = X509_NAME_entry_count(subject);
    if (n < 1) return nullptr;
    const X509_NAME_ENTRY *last = X509_NAME_get_entry(subject, n - 1);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(last)) != NID_commonName) return nullptr;
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(last);
    // Built from pointer and length, so a value with a zero byte after "proxy" keeps its full
    // length and does not compare equal to "proxy".
    std::string cn(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                   static_cast<std::size_t>(ASN1_STRING_length(value)));
    const char *kind = cn == "proxy" ? "full" : cn == "limited proxy" ? "limited" : nullptr;
    if (kind == nullptr) return nullptr;
    std::unique_ptr<X509_NAME, NameFree> signer(X509_NAME_dup(subject));
    if (!signer) return nullptr;
    // X509_NAME_delete_entry only detaches the entry and hands it to the caller, so it has to be
    // freed separately. The removal is done on a copy because subject still belongs to the
    // certificate.
    X509_NAME_ENTRY_free(X509_NAME_delete_entry(signer.get(), n - 1));
    // (name_entries_cmp only reads; its signature is the library's)
    return name_entries_cmp(signer.get(), const_cast<X509_NAME *>(issuer)) == 0 ? kind : nullptr;
}

bool is_proxy(X509 *cert) {
    return (X509_get_extension_flags(cert) & EXFLAG_PROXY) != 0 ||
           named_proxy_kind(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != nullptr;
}

std::optional<ProxyFile> parse_proxy_file(const std::string &bytes) {
    ProxyFile file;
    ERR_set_mark();
    {
        std::unique_ptr<BIO, BioFree> bio(
            BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        // A key that is protected is no proxy key, nor a certificate that says it is encrypted.
        while (X509 *cert =
                   bio ? PEM_read_bio_X509(bio.get(), nullptr, varn::refuse_pass_phrase, nullptr)
                       : nullptr)
            file.certs.emplace_back(cert);
        // The certificate loop has read to the end and skipped over other PEM blocks, so the key
        // search needs a fresh BIO from the first byte; the key may stand before, between or after
        // the certificates.
        bio.reset(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (bio)
            file.key.reset(
                PEM_read_bio_PrivateKey(bio.get(), nullptr, varn::refuse_pass_phrase, nullptr));
    }
    // What did not parse is told by what is missing, not by the queue.
    ERR_pop_to_mark();
    // A missing key is no failure here: file.key stays null and key_problem reports it later.
    if (file.certs.empty()) return std::nullopt;
    return file;
}

std::optional<ProxyFile> read_proxy_file(const std::string &path, int *error) {
    std::string bytes;
    *error = 0;
    if (!platform::read_regular(path, platform::kCredentialFileLimit, bytes, error))
        return std::nullopt;
    std::optional<ProxyFile> file = parse_proxy_file(bytes);
    // The raw bytes include the unencrypted key, so they are wiped before the string gives its
    // memory back.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return file;
}

Validity validity_at(const ASN1_TIME *not_before, const ASN1_TIME *not_after, std::time_t now) {
    auto from = display::certificate_time(not_before);
    // The start is tested first, so a certificate with both times unreadable counts as
    // NotYetValid, not Ended.
    if (!from || *from > now) return Validity::NotYetValid;
    auto until = display::certificate_time(not_after);
    if (!until || *until < now) return Validity::Ended;
    return Validity::Within;
}

long seconds_until_first(const std::vector<const ASN1_TIME *> &ends, std::time_t now) {
    std::time_t end = std::numeric_limits<std::time_t>::max();
    // An unreadable end counts as now and pulls the result to 0. Ends at now+3600 and now+600 give
    // 600; an end already past is raised to 0 below.
    for (const ASN1_TIME *t : ends) end = std::min(end, display::certificate_time(t).value_or(now));
    return static_cast<long>(std::min<std::time_t>(std::max<std::time_t>(end - now, 0), LONG_MAX));
}

std::optional<OutOfValidity> first_out_of_validity(const ProxyFile &file, std::time_t now) {
    for (std::size_t i = 0; i < file.certs.size(); ++i) {
        X509 *cert = file.certs[i].get();
        Validity v = validity_at(X509_get0_notBefore(cert), X509_get0_notAfter(cert), now);
        if (v == Validity::Within) continue;
        bool not_yet = v == Validity::NotYetValid;
        auto when = display::certificate_time(not_yet ? X509_get0_notBefore(cert)
                                                      : X509_get0_notAfter(cert));
        return OutOfValidity{static_cast<int>(i) + 1, display::readable_subject(cert), not_yet,
                             when.value_or(0)};
    }
    return std::nullopt;
}

bool is_live(const ProxyFile &file, std::time_t now) {
    // The emptiness test is needed because first_out_of_validity finds nothing wrong in an empty
    // list.
    return !file.certs.empty() && !first_out_of_validity(file, now);
}

std::optional<std::string> key_problem(const ProxyFile &file) {
    if (!file.key) return "the file holds no key for its first certificate";
    ERR_set_mark();
    // EVP_PKEY_eq has negative results too, for keys of different types or an unsupported
    // comparison; comparing with 1 makes those a mismatch.
    bool matches = EVP_PKEY_eq(X509_get0_pubkey(file.certs.front().get()), file.key.get()) == 1;
    ERR_pop_to_mark();
    if (!matches) return "the key in the file does not match its first certificate";
    return std::nullopt;
}

bool is_usable(const ProxyFile &file, std::time_t now) {
    // is_live must come first: it is false for a file without certificates, which keeps front()
    // from being called on an empty vector.
    return is_live(file, now) && is_proxy(file.certs.front().get()) && !key_problem(file);
}

X509 *unsuitable_for_tls_client(STACK_OF(X509) * accepted) {
    // As OpenSSL checks a chain for the purpose: the end entity as one, each certificate above
    // as a CA, but a proxy's signer as an end entity (the kit's callback forgives the signer of
    // one of its own proxies only on that condition, OpenSSL does so for an RFC 3820 proxy).
    ERR_set_mark();
    X509 *unsuitable = nullptr;
    // Walks from the end entity at the last index up to the anchor at 0. For CA, user, proxy: the
    // proxy has no child and the user's child is a proxy, so both are checked as end entities; the
    // CA's child is the user, so it is checked as a CA. The result points into accepted and is not
    // the caller's to free.
    for (int i = sk_X509_num(accepted) - 1; i >= 0 && unsuitable == nullptr; --i) {
        X509 *cert = sk_X509_value(accepted, i);
        X509 *child = i + 1 < sk_X509_num(accepted) ? sk_X509_value(accepted, i + 1) : nullptr;
        bool as_ca = child != nullptr && !is_proxy(child);
        if (X509_check_purpose(cert, X509_PURPOSE_SSL_CLIENT, as_ca ? 1 : 0) == 0)
            unsuitable = cert;
    }
    ERR_pop_to_mark();
    return unsuitable;
}

long seconds_left(const ProxyFile &file, std::time_t now) {
    // Without this test a certificate that is not valid yet would still yield a positive count up
    // to its end.
    if (!is_live(file, now)) return 0;
    std::vector<const ASN1_TIME *> ends;
    for (const auto &cert : file.certs) ends.push_back(X509_get0_notAfter(cert.get()));
    return seconds_until_first(ends, now);
}

bool usable_for(const ProxyFile &file, std::time_t now, long seconds) {
    return usable_for(is_usable(file, now), seconds_left(file, now), seconds);
}

bool usable_for(bool usable, long left, long seconds) {
    // left alone is not enough: a live file ending in this very second and a file that is not live
    // both have 0 left, and only usable tells them apart when seconds is 0.
    return usable && left >= seconds;
}

std::string proxy_type(X509 *cert) {
    // The extension is looked at before the names, so an RFC 3820 proxy whose subject happens to
    // end in CN=proxy is still reported as RFC 3820.
    if (X509_get_extension_flags(cert) & EXFLAG_PROXY) {
        std::unique_ptr<PROXY_CERT_INFO_EXTENSION, ProxyInfoFree> info(
            static_cast<PROXY_CERT_INFO_EXTENSION *>(
                X509_get_ext_d2i(cert, NID_proxyCertInfo, nullptr, nullptr)));
        const ASN1_OBJECT *language =
            info && info->proxyPolicy ? info->proxyPolicy->policyLanguage : nullptr;
        // When the extension cannot be decoded language is null, OBJ_obj2nid gives NID_undef, no
        // case matches and the answer ends up as "RFC 3820 unknown".
        switch (OBJ_obj2nid(language)) {
            case NID_id_ppl_inheritAll:
                return "RFC 3820 inherit-all";
            case NID_Independent:
                return "RFC 3820 independent";
        }
        char oid[128] = "";
        if (language) OBJ_obj2txt(oid, sizeof oid, language, 1);
        return std::string("RFC 3820 ") + (*oid ? oid : "unknown");
    }
    const char *kind = named_proxy_kind(X509_get_subject_name(cert), X509_get_issuer_name(cert));
    return kind ? kind : "not a proxy";
}

// The file must hold at least one certificate. For a file with only /O=X/CN=u/CN=proxy/CN=proxy,
// no signer is found, so its issuer is copied, stripped of its CN=proxy entry and returned as
// /O=X/CN=u.
std::string identity_of(const ProxyFile &file) {
    X509 *current = file.certs.front().get();
    // Each step goes one signer up; a file cannot hold a longer chain than its certificates.
    for (std::size_t step = 0; step < file.certs.size() && is_proxy(current); ++step) {
        X509 *signer = nullptr;
        // Signers are matched by name only, and the last match in the file wins; current is left
        // out so that it cannot become its own signer.
        for (const auto &c : file.certs)
            if (c.get() != current &&
                X509_NAME_cmp(X509_get_subject_name(c.get()), X509_get_issuer_name(current)) == 0)
                signer = c.get();
        if (signer == nullptr) {
            // proxy_get_base_name changes the name it is given, and the issuer name belongs to the
            // certificate, hence the copy.
            std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_dup(X509_get_issuer_name(current)));
            if (!name) return {};
            proxy_get_base_name(name.get());
            return one_line(name.get());
        }
        current = signer;
    }
    return one_line(X509_get_subject_name(current));
}

}  // namespace varn::quillon
