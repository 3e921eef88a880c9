// Verifying chains that end in proxies: naming rules, revocation lists and CA signing policies.
#include "verify.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca_folder_cache.h"
#include "errors.h"
#include "file_read.h"
#include "gaa.h"
#include "ossl_ptr.h"
#include "platform/regular_file.h"
#include "random_pool.h"

namespace varn::verify {
namespace {

constexpr const char *kPolicyFile = "ca-signing-policy.conf";

// Proxy or LimitedProxy when the name's last entry is that commonName, else NoProxy.
CertKind proxy_cn_kind(X509_NAME *name) {
    int n = X509_NAME_entry_count(name);
    if (n <= 0) return CertKind::NoProxy;
    X509_NAME_ENTRY *last = X509_NAME_get_entry(name, n - 1);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(last)) != NID_commonName) return CertKind::NoProxy;
    const ASN1_STRING *v = X509_NAME_ENTRY_get_data(last);
    int len = ASN1_STRING_length(v);
    const unsigned char *d = ASN1_STRING_get0_data(v);
    if (len == 5 && std::memcmp(d, "proxy", 5) == 0) return CertKind::Proxy;
    if (len == 13 && std::memcmp(d, "limited proxy", 13) == 0) return CertKind::LimitedProxy;
    return CertKind::NoProxy;
}

// Whether name holds exactly the entries of issuer followed by one more: values byte for byte
// and the same types, whatever the string types and the grouping into multi-valued RDNs.
bool extends_issuer_by_last_entry(X509_NAME *issuer, X509_NAME *name) {
    int count = X509_NAME_entry_count(issuer);
    if (X509_NAME_entry_count(name) != count + 1) return false;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY *a = X509_NAME_get_entry(issuer, i);
        const X509_NAME_ENTRY *b = X509_NAME_get_entry(name, i);
        const ASN1_STRING *va = X509_NAME_ENTRY_get_data(a), *vb = X509_NAME_ENTRY_get_data(b);
        int len = ASN1_STRING_length(va);
        if (len != ASN1_STRING_length(vb) ||
            (len > 0 && std::memcmp(ASN1_STRING_get0_data(va), ASN1_STRING_get0_data(vb),
                                    static_cast<std::size_t>(len)) != 0) ||
            OBJ_cmp(X509_NAME_ENTRY_get_object(a), X509_NAME_ENTRY_get_object(b)) != 0)
            return false;
    }
    return true;
}

std::string oneline(X509_NAME *name) {
    OsslString s(name ? X509_NAME_oneline(name, nullptr, 0) : nullptr);
    return s ? s.get() : "UNKNOWN";
}

proxy_verify_state *find_state(X509_STORE_CTX *ctx) {
    auto *state = static_cast<proxy_verify_state *>(
        X509_STORE_CTX_get_ex_data(ctx, PROXY_VERIFY_STORE_CTX_SLOT));
    if (state == nullptr) {
        auto *ssl = static_cast<SSL *>(
            X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        if (ssl != nullptr)
            state = static_cast<proxy_verify_state *>(
                SSL_get_ex_data(ssl, PROXY_VERIFY_SSL_STATE_SLOT));
    }
    return state;
}

// The purpose a TLS connection verifies its peer for: a server checks client certificates and a
// client server certificates. Outside a connection the purpose is not known (0).
int connection_purpose(X509_STORE_CTX *ctx) {
    auto *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) return 0;
    return SSL_is_server(ssl) ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER;
}

// OpenSSL checks every issuer as a CA. A user certificate that signs a proxy is none, and shows
// as these errors on the signer; the child's own naming is checked when its turn comes. An
// unsuitable purpose is forgiven only where the signer passes the purpose as an end entity:
// a certificate whose extended key usage forbids the role must not lend it to its proxies.
bool is_issuer_error_of_proxy_signer(X509_STORE_CTX *ctx) {
    int error = X509_STORE_CTX_get_error(ctx);
    if (error != X509_V_ERR_INVALID_CA && error != X509_V_ERR_KEYUSAGE_NO_CERTSIGN &&
        error != X509_V_ERR_INVALID_PURPOSE)
        return false;
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    if (chain == nullptr || cert == nullptr || depth < 1 || depth >= sk_X509_num(chain))
        return false;
    X509 *child = sk_X509_value(chain, depth - 1);
    if (proxy_cn_kind(X509_get_subject_name(child)) == CertKind::NoProxy ||
        X509_NAME_cmp(X509_get_issuer_name(child), X509_get_subject_name(cert)) != 0)
        return false;
    if (error != X509_V_ERR_INVALID_PURPOSE) return true;
    int purpose = connection_purpose(ctx);
    if (purpose == 0) return false;
    ERR_set_mark();
    bool suits = X509_check_purpose(cert, purpose, 0) == 1;
    ERR_pop_to_mark();
    return suits;
}

// OpenSSL counts every certificate between a CA's path length constraint and the end of the
// chain, and discounts only RFC 3820 proxies. A proxy of the kit's own thus makes its signer, an
// end entity, count as one more CA: the constraint holds when it holds with those discounted too.
bool path_length_holds_below_proxies(X509_STORE_CTX *ctx) {
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
    X509 *constrained = X509_STORE_CTX_get_current_cert(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (chain == nullptr || constrained == nullptr || depth >= sk_X509_num(chain)) return false;
    long most = X509_get_pathlen(constrained);
    if (most < 0) return false;
    long counted = 0, proxies = 0;
    for (int i = 0; i < depth; ++i) {
        X509 *cert = sk_X509_value(chain, i);
        if (is_proxy(cert_kind(cert))) ++proxies;
        if (i > 0 && !(X509_get_extension_flags(cert) & EXFLAG_SI)) ++counted;
    }
    return counted <= most + proxies;
}

// The certificate that signed the one being judged: the next one up the chain.
X509 *signer_of_current(X509_STORE_CTX *ctx) {
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
    int above = X509_STORE_CTX_get_error_depth(ctx) + 1;
    return chain != nullptr && above < sk_X509_num(chain) ? sk_X509_value(chain, above) : nullptr;
}

bool says_ca(X509 *cert) {
    return (X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
}

// A key usage that is there and leaves out digital signatures: its key signs no proxy.
bool forbids_signatures(X509 *cert) {
    return (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0 &&
           (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0;
}

// A proxy of one kind signed by a proxy of the other. Any chain that mixes the kinds has such a
// pair; the issuer has been accepted already, as the callback works down from the anchor.
bool signed_by_other_kind(X509_STORE_CTX *ctx, CertKind kind) {
    X509 *signer = signer_of_current(ctx);
    if (signer == nullptr) return false;
    CertKind issuer = cert_kind(signer);
    return is_proxy(issuer) && is_named_proxy(issuer) != is_named_proxy(kind);
}

std::string serial_text(const ASN1_INTEGER *serial) {
    char buf[64];
    int64_t value = 0;
    ERR_set_mark();
    bool fits = ASN1_INTEGER_get_int64(&value, serial) == 1;
    ERR_pop_to_mark();
    if (fits) {
        std::snprintf(buf, sizeof buf, "%ld (0x%lX)", static_cast<long>(value),
                      static_cast<unsigned long>(value));
        return buf;
    }
    // Too large for a long: printed whole, in the same two forms.
    BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
    OsslString dec(bn ? BN_bn2dec(bn.get()) : nullptr);
    OsslString hex(bn ? BN_bn2hex(bn.get()) : nullptr);
    if (!dec || !hex) return "?";
    const char *h = hex.get();
    if (*h == '-') ++h;
    while (h[0] == '0' && h[1] != '\0') ++h;
    return std::string(dec.get()) + " (0x" + (BN_is_negative(bn.get()) ? "-" : "") + h + ")";
}

int report(X509_STORE_CTX *ctx) {
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    if (cert != nullptr) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CB_CALLED_WITH_ERROR,
                "\n        error=", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)),
                "\n        subject=", oneline(X509_get_subject_name(cert)),
                "\n        issuer =", oneline(X509_get_issuer_name(cert)));
    }
    return 0;
}

int fail(X509_STORE_CTX *ctx, int error) {
    X509_STORE_CTX_set_error(ctx, error);
    return report(ctx);
}

// What a proxy may be and who may sign one. Only an end entity signs a proxy: a certificate named
// after a CA plus CN=proxy and signed by that CA would otherwise pass as a proxy, skipping the
// revocation and policy checks its CA's subjects get. A proxy is never a CA itself. An RFC 3820
// proxy must say, in a critical extension, a policy this verifier can honour. False when the
// proxy is refused; the records are queued.
bool sound_proxy(X509_STORE_CTX *ctx, X509 *cert, CertKind kind) {
    X509 *signer = signer_of_current(ctx);
    if (signer == nullptr || says_ca(cert) || says_ca(signer)) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_BAD_MAGIC_ISSUER);
        fail(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
        return false;
    }
    // OpenSSL finds no issuer for an RFC 3820 proxy whose signer may not sign.
    if (is_named_proxy(kind) && forbids_signatures(signer)) {
        fail(ctx, X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE);
        return false;
    }
    if (kind != CertKind::Rfc3820Proxy) return true;
    int critical = 0;
    ERR_set_mark();
    ProxyCertInfoPtr info(static_cast<PROXY_CERT_INFO_EXTENSION *>(
        X509_get_ext_d2i(cert, NID_proxyCertInfo, &critical, nullptr)));
    ERR_pop_to_mark();
    if (!info || critical != 1) {
        fail(ctx, X509_V_ERR_INVALID_EXTENSION);
        return false;
    }
    const ASN1_OBJECT *language = info->proxyPolicy ? info->proxyPolicy->policyLanguage : nullptr;
    int nid = OBJ_obj2nid(language);
    if (nid != NID_id_ppl_inheritAll && nid != NID_Independent) {
        fail(ctx, X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION);
        return false;
    }
    return true;
}

// The trusted folder: the settings' one, else X509_CERT_DIR; nullptr when there is none.
const char *trusted_folder(const proxy_verify_state *state) {
    const char *dir = state->settings ? state->settings->cert_dir : nullptr;
    return dir != nullptr ? dir : std::getenv("X509_CERT_DIR");
}

const char *trusted_dir(X509_STORE_CTX *ctx) {
    proxy_verify_state *state = find_state(ctx);
    return state != nullptr ? trusted_folder(state) : nullptr;
}

// The most proxies the verification's settings let a chain hold.
int proxy_limit(const proxy_verify_state *state) {
    int most =
        state != nullptr && state->magic == PROXY_VERIFY_STATE_MAGIC && state->settings != nullptr
            ? state->settings->max_proxies
            : PROXY_VERIFY_MAX_PROXIES;
    return std::max(most, 0);
}

int refuse_proxy_path(X509_STORE_CTX *ctx, int limit) {
    PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_PROXY_PATH_TOO_LONG,
            "\n        limit=", std::to_string(limit));
    return fail(ctx, X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED);
}

// What one verification has learnt of the trusted folder. A CA's lists are asked about for the
// CA itself and again for each certificate it issued: within one verification each file is
// looked at once, and the lists judged at the CA are the lists its certificates are checked
// against.
struct FolderMemo {
    std::vector<std::pair<std::string, unsigned long>> hashes;  // a name's encoding, its hash
    std::vector<std::pair<unsigned long, ca_folder::ListSet>> lists;
    ca_folder::PolicyPtr policy;
};

void free_folder_memo(void *, void *memo, CRYPTO_EX_DATA *, int slot, long, void *) {
    // A slot passed over below holds a caller's state record, not a memo.
    if (slot != PROXY_VERIFY_STORE_CTX_SLOT) delete static_cast<FolderMemo *>(memo);
}

int folder_memo_slot() {
    static const int slot = [] {
        // The state record's slot is a fixed number that nobody allocates; never share it.
        int s = -1;
        do {
            s = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_folder_memo);
        } while (s == PROXY_VERIFY_STORE_CTX_SLOT);
        return s;
    }();
    return slot;
}

// The context's memo, made on first use; nullptr when there is no slot for one.
FolderMemo *folder_memo(X509_STORE_CTX *ctx) {
    int slot = folder_memo_slot();
    if (slot < 0) return nullptr;
    auto *memo = static_cast<FolderMemo *>(X509_STORE_CTX_get_ex_data(ctx, slot));
    if (memo != nullptr) return memo;
    auto made = std::make_unique<FolderMemo>();
    if (!X509_STORE_CTX_set_ex_data(ctx, slot, made.get())) return nullptr;
    return made.release();  // the context frees it with itself
}

// The name's hash in the folder's layout. A CA's name is asked for as an issuer and as a
// subject, and on each lookup of the issuer; it is hashed once per verification.
std::optional<unsigned long> folder_hash(X509_STORE_CTX *ctx, X509_NAME *name) {
    FolderMemo *memo = folder_memo(ctx);
    std::string key;
    ERR_set_mark();
    const unsigned char *der = nullptr;
    std::size_t len = 0;
    if (memo != nullptr && X509_NAME_get0_der(name, &der, &len) && len > 0) {
        key.assign(reinterpret_cast<const char *>(der), len);
        for (const auto &[encoding, hash] : memo->hashes) {
            if (encoding == key) {
                ERR_pop_to_mark();
                return hash;
            }
        }
    }
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    ERR_pop_to_mark();
    if (!ok) return std::nullopt;
    if (!key.empty()) memo->hashes.emplace_back(std::move(key), hash);
    return hash;
}

// The lists filed under the name's hash in the folder; none without a folder or a name.
ca_folder::ListSet lists_of(X509_STORE_CTX *ctx, const char *dir, X509_NAME *name) {
    if (dir == nullptr || name == nullptr) return {};
    std::optional<unsigned long> hash = folder_hash(ctx, name);
    if (!hash) return {};
    FolderMemo *memo = folder_memo(ctx);
    if (memo != nullptr) {
        for (const auto &[known, set] : memo->lists)
            if (known == *hash) return set;
    }
    ca_folder::ListSet set = ca_folder::lists_under(dir, *hash);
    if (memo != nullptr) memo->lists.emplace_back(*hash, set);
    return set;
}

// A list this certificate issued must be signed by it and current.
bool check_own_list(X509_STORE_CTX *ctx, X509 *cert, const ca_folder::RevocationList &list) {
    if (!list.signed_by(cert)) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CRL_SIGNATURE_FAILURE);
        return fail(ctx, X509_V_ERR_CRL_SIGNATURE_FAILURE);
    }
    const ASN1_TIME *next = X509_CRL_get0_nextUpdate(list.crl());
    int cmp = next ? X509_cmp_current_time(next) : 0;
    if (cmp == 0) {
        // A list without a next-update field counts as one with an invalid field.
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CRL_NEXT_UPDATE_FIELD);
        return fail(ctx, X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD);
    }
    if (cmp < 0) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CRL_HAS_EXPIRED);
        return fail(ctx, X509_V_ERR_CRL_HAS_EXPIRED);
    }
    // A list issued for a time still to come says nothing of now: like an outdated one, it
    // fails every chain through the CA until a current list is installed.
    const ASN1_TIME *issued = X509_CRL_get0_lastUpdate(list.crl());
    int from = issued ? X509_cmp_current_time(issued) : 0;
    if (from >= 0) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CRL_NOT_YET_VALID);
        return fail(ctx, from == 0 ? X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD
                                   : X509_V_ERR_CRL_NOT_YET_VALID);
    }
    return true;
}

// Revocation lists in the trusted folder, every list of every file under the names' hashes:
// each list this certificate issued must be signed by it and current; no list of its issuer
// may list it. A list that exists but cannot be read fails the check.
bool check_revocation(X509_STORE_CTX *ctx, X509 *cert, const char *dir) {
    X509_NAME *subject = X509_get_subject_name(cert), *issuer = X509_get_issuer_name(cert);
    // A self-signed CA's two names are one.
    X509_NAME *other = X509_NAME_cmp(subject, issuer) == 0 ? nullptr : issuer;
    const ca_folder::ListSet own = lists_of(ctx, dir, subject);
    const ca_folder::ListSet issuers = other != nullptr ? lists_of(ctx, dir, other) : own;
    for (const ca_folder::ListSet *set : {&own, &issuers}) {
        if (!set->damaged.empty()) {
            PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_PROCESS_CERTS, "\n        File=", set->damaged);
            return fail(ctx, X509_V_ERR_UNABLE_TO_GET_CRL);
        }
    }
    for (const ca_folder::ListPtr &list : own.lists)
        if (list->issued_by(subject) && !check_own_list(ctx, cert, *list)) return false;

    const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
    for (const ca_folder::ListPtr &list : issuers.lists) {
        if (list->issued_by(issuer) && list->lists(serial)) {
            PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CERT_REVOKED,
                    "Serial number = ", serial_text(serial), " Subject=", oneline(subject));
            return fail(ctx, X509_V_ERR_CERT_REVOKED);
        }
    }
    return true;
}

// The policy file of the folder, looked at once per verification: the policy read for one CA
// of the chain is the one every CA of it is checked against. nullptr when it is not there.
ca_folder::PolicyPtr signing_policy(X509_STORE_CTX *ctx, const std::string &path) {
    FolderMemo *memo = folder_memo(ctx);
    if (memo != nullptr && memo->policy) return memo->policy;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return nullptr;
    random_pool::add_stat(st);
    ca_folder::PolicyPtr policy = ca_folder::policy_at(path, st);
    if (memo != nullptr) memo->policy = policy;
    return policy;
}

// A subject as signing-policy patterns see it: "/", the short name, "=" and the value of each
// entry, every value converted to UTF-8, so that one name reads alike whatever string types its
// CA chose (OpenSSL's own comparison takes a BMPString and a UTF8String of the same text as the
// same name, while the one-line form shows the first as "\x00M\x00a..."). Ambiguous when a value
// holds a NUL, a '/' or a '=' or cannot be converted: its text could be read as another name.
struct PolicySubject {
    std::string text;
    bool ambiguous = false;
};

PolicySubject policy_subject(X509_NAME *name) {
    PolicySubject out;
    ERR_set_mark();
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT *field = X509_NAME_ENTRY_get_object(entry);
        const char *short_name = OBJ_nid2sn(OBJ_obj2nid(field));
        char number[128] = "";
        if (short_name == nullptr) {
            OBJ_obj2txt(number, sizeof number, field, 1);
            short_name = number;
        }
        unsigned char *utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        OsslBytes held(utf8);
        out.text.append("/").append(short_name).append("=");
        if (length < 0) {
            out.ambiguous = true;
            continue;
        }
        std::string_view value(reinterpret_cast<const char *>(utf8),
                               static_cast<std::size_t>(length));
        if (value.find_first_of(std::string_view("\0/=", 3)) != std::string_view::npos)
            out.ambiguous = true;
        out.text.append(value);
    }
    ERR_pop_to_mark();
    return out;
}

// For a subject whose text is ambiguous: every banned-subject pattern counts as matched and no
// allowed-subject pattern does, so the name can neither dodge a ban nor pass for an allowed one.
void refuse_ambiguous_subject(gaa_sec_context *, gaa_buffer *, gaa_conditions *condition,
                              int32_t *answer) {
    auto is = [](const char *s, const char *what) { return s != nullptr && !std::strcmp(s, what); };
    if (is(condition->authority, "tolvex") &&
        (is(condition->type, "cond_subjects") || is(condition->type, "cond_banned_subjects")))
        *answer = GAA_NO;
}

// Asks the signing policy whether the issuing CA may sign this subject.
bool check_signing_policy(X509_STORE_CTX *ctx, X509 *cert, proxy_verify_state *state) {
    const char *dir = trusted_folder(state);
    if (dir == nullptr) {
        // Without a trusted folder there is no policy file to read.
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CA_POLICY_PARSE, "File=", kPolicyFile);
        return fail(ctx, X509_V_ERR_INVALID_PURPOSE);
    }
    std::string path = std::string(dir) + "/" + kPolicyFile;
    ca_folder::PolicyPtr policy = signing_policy(ctx, path);
    if (!policy) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CA_POLICY_PARSE, "File=", path);
        return fail(ctx, X509_V_ERR_INVALID_PURPOSE);
    }
    if (!policy->readable()) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CA_POLICY_PARSE,
                "Minor status=" + std::to_string(policy->error_code()), "\n        ",
                policy->error_text());
        return fail(ctx, X509_V_ERR_INVALID_PURPOSE);
    }
    PolicySubject subject = policy_subject(X509_get_subject_name(cert));
    std::string issuer = oneline(X509_get_issuer_name(cert));
    if (policy->check(issuer.c_str(), subject.text.c_str(),
                      subject.ambiguous ? refuse_ambiguous_subject : nullptr) != GAA_YES) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CA_POLICY_VIOLATION);
        return fail(ctx, X509_V_ERR_CERT_CHAIN_TOO_LONG);
    }
    return true;
}

}  // namespace

CertKind kind_by_name(X509 *cert) {
    X509_NAME *subject = X509_get_subject_name(cert);
    CertKind kind = proxy_cn_kind(subject);
    if (kind == CertKind::NoProxy) return kind;
    // The subject must be the issuer's name with this commonName appended. Its last entry is
    // that commonName already, so the rest is compared in place, as name_entries_cmp compares
    // entries, rather than on a copy of the issuer's name made for the purpose.
    return extends_issuer_by_last_entry(X509_get_issuer_name(cert), subject)
               ? kind
               : CertKind::MisnamedProxy;
}

CertKind cert_kind(X509 *cert) {
    if (X509_get_extension_flags(cert) & EXFLAG_PROXY) return CertKind::Rfc3820Proxy;
    return kind_by_name(cert);
}

int proxy_path_within_limit(X509_STORE_CTX *ctx) {
    int limit = proxy_limit(find_state(ctx));
    STACK_OF(X509) *untrusted = X509_STORE_CTX_get0_untrusted(ctx);
    X509StackPtr path(sk_X509_new_null());
    if (!path) {
        PRXYERR(PRXYERR_F_VERIFY_CB, err::kReasonOutOfMemory);
        return 0;
    }
    ERR_set_mark();
    X509 *cert = X509_STORE_CTX_get0_cert(ctx);
    // Each step goes one signer up among the certificates the peer sent; the walk ends at the
    // first certificate that is no proxy, or one past the limit.
    while (cert != nullptr && is_proxy(cert_kind(cert)) && sk_X509_num(path.get()) <= limit) {
        if (!X509_add_cert(path.get(), cert, X509_ADD_FLAG_UP_REF)) {
            ERR_pop_to_mark();
            PRXYERR(PRXYERR_F_VERIFY_CB, err::kReasonOutOfMemory);
            return 0;
        }
        X509 *signer = nullptr;
        for (int i = 0; signer == nullptr && i < sk_X509_num(untrusted); ++i) {
            X509 *c = sk_X509_value(untrusted, i);
            if (c != cert && proxy_check_issued(ctx, cert, c)) signer = c;
        }
        cert = signer;
    }
    ERR_pop_to_mark();
    int depth = sk_X509_num(path.get()) - 1;
    if (depth < limit) return 1;
    // Refused as the chain's own check would refuse it: the verification callback sees the
    // error at the proxy past the limit, with the chain below it, and may still accept it.
    ERR_set_mark();
    X509_STORE_CTX_set_current_cert(ctx, sk_X509_value(path.get(), depth));
    X509_STORE_CTX_set_error_depth(ctx, depth);
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED);
    PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_PROXY_PATH_TOO_LONG,
            "\n        limit=", std::to_string(limit));
    X509_STORE_CTX_set0_verified_chain(ctx, path.release());
    X509_STORE_CTX_verify_cb callback = X509_STORE_CTX_get_verify_cb(ctx);
    int accepted = callback != nullptr && callback(0, ctx);
    X509_STORE_CTX_set0_verified_chain(ctx, nullptr);  // X509_verify_cert builds its own
    X509_STORE_CTX_set_current_cert(ctx, nullptr);
    if (!accepted) {
        ERR_clear_last_mark();
        return 0;
    }
    ERR_pop_to_mark();
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    X509_STORE_CTX_set_error_depth(ctx, 0);
    return 1;
}

int proxy_get_issuer(X509 **issuer, X509_STORE_CTX *ctx, X509 *cert) {
    // OpenSSL calls this from C: memory running out here is an error of the lookup (-1), never
    // an exception through OpenSSL's frames.
    return prxy::guarded(err::PRXYERR_F_VERIFY_CB, -1, [&] {
        // A FIFO or device among the issuer's names in the trusted folder would stall
        // OpenSSL's lookup; such an issuer is not found.
        const char *dir = trusted_dir(ctx);
        if (dir != nullptr) {
            // No name to look up: OpenSSL opens nothing either.
            std::optional<unsigned long> hash = folder_hash(ctx, X509_get_issuer_name(cert));
            if (hash && !files::hashed_names_readable(dir, *hash, "")) return 0;
        }
        return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
    });
}

int proxy_check_issued(X509_STORE_CTX *, X509 *cert, X509 *issuer) {
    switch (X509_check_issued(issuer, cert)) {
        case X509_V_OK:
            return 1;
        case X509_V_ERR_AKID_SKID_MISMATCH:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
            return is_named_proxy(kind_by_name(cert));
        default:
            return 0;
    }
}

}  // namespace varn::verify

using namespace varn;
using namespace varn::verify;

extern "C" {

// Cannot throw: sets fields.
VARN_API void proxy_verify_ctx_init(proxy_verify_settings *settings) {
    settings->magic = PROXY_VERIFY_SETTINGS_MAGIC;
    settings->cert_dir = nullptr;
    settings->max_proxies = PROXY_VERIFY_MAX_PROXIES;
}

// Cannot throw: sets fields.
VARN_API void proxy_verify_init(proxy_verify_state *state, proxy_verify_settings *settings) {
    state->magic = PROXY_VERIFY_STATE_MAGIC;
    state->settings = settings;
    state->proxy_count = 0;
    state->cert_count = 0;
    state->limited_proxy = 0;
    state->chain = nullptr;
}

// Cannot throw: frees the chain.
VARN_API void proxy_verify_release(proxy_verify_state *state) {
    sk_X509_pop_free(state->chain, X509_free);
    state->chain = nullptr;
    state->settings = nullptr;
}

// Errors OpenSSL finds in sound chains of the kit: a path length that counts the kit's own
// proxies as CAs, and a user certificate judged as the CA of its proxy.
static bool forgivable(X509_STORE_CTX *ctx, X509 *cert) {
    int error = X509_STORE_CTX_get_error(ctx);
    bool no_basic_constraints = cert && X509_get_ext_by_NID(cert, NID_basic_constraints, -1) < 0;
    return (error == X509_V_ERR_PATH_LENGTH_EXCEEDED &&
            (no_basic_constraints || path_length_holds_below_proxies(ctx))) ||
           is_issuer_error_of_proxy_signer(ctx);
}

// A proxy: its signer of the same kind, what it may be, a limited proxy signing nothing, and
// the number of proxies. 1, or 0 with the records queued and the context's error set.
static int check_proxy(X509_STORE_CTX *ctx, X509 *cert, CertKind kind, proxy_verify_state *state) {
    if (signed_by_other_kind(ctx, kind)) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_MIXED_PROXY_KINDS);
        return fail(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
    }
    if (!sound_proxy(ctx, cert, kind)) return 0;
    if (kind == CertKind::LimitedProxy) {
        state->limited_proxy = 1;
        if (X509_STORE_CTX_get_error_depth(ctx) != 0) {
            // Something below was signed by a limited proxy.
            PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_LPROXY_MISSED_USED);
            return fail(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
        }
    }
    // Counted also where the chain was not counted before it was built (a store of the caller's
    // own). OpenSSL has checked an RFC 3820 proxy's name, path length and extension by now.
    if (state->proxy_count >= proxy_limit(state)) return refuse_proxy_path(ctx, proxy_limit(state));
    state->proxy_count++;
    return 1;
}

// A CA or an end entity: its revocation, and its CA's signing policy unless it is self-signed.
static bool check_non_proxy(X509_STORE_CTX *ctx, X509 *cert, proxy_verify_state *state) {
    if (!check_revocation(ctx, cert, trusted_folder(state))) return false;
    return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0 ||
           check_signing_policy(ctx, cert, state);
}

// The certificate joins the state's chain, which holds a reference of its own.
// The caller reads the accepted certificates from the record: one accepted and not kept would
// leave it a chain short, so false fails the certificate.
static bool record(proxy_verify_state *state, X509 *cert) {
    if (state->chain == nullptr) state->chain = sk_X509_new_null();
    if (state->chain == nullptr || !X509_up_ref(cert)) return false;
    if (!sk_X509_push(state->chain, cert)) {
        X509_free(cert);
        return false;
    }
    state->cert_count++;
    return true;
}

static int verify_one_certificate(int ok, X509_STORE_CTX *ctx) {
    proxy_verify_state *state = find_state(ctx);
    if (state == nullptr || state->magic != PROXY_VERIFY_STATE_MAGIC) {
        PRXYERR(PRXYERR_F_VERIFY_CB, err::kReasonFatal);
        return 0;
    }
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    if (!ok) {
        if (!forgivable(ctx, cert)) return report(ctx);
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    if (cert == nullptr) return report(ctx);
    CertKind kind = cert_kind(cert);
    if (kind == CertKind::MisnamedProxy) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_BAD_MAGIC_ISSUER);
        return fail(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
    }
    if (is_proxy(kind) ? !check_proxy(ctx, cert, kind, state) : !check_non_proxy(ctx, cert, state))
        return 0;
    if (!record(state, cert)) {
        PRXYERR(PRXYERR_F_VERIFY_CB, err::kReasonOutOfMemory);
        return fail(ctx, X509_V_ERR_OUT_OF_MEM);
    }
    return ok;
}

}  // extern "C"

namespace varn::verify {

int verify_every_certificate(X509_STORE_CTX *ctx) {
    proxy_verify_state *state =
        X509_STORE_CTX_get_verify_cb(ctx) == proxy_verify_callback ? find_state(ctx) : nullptr;
    if (state != nullptr && state->magic != PROXY_VERIFY_STATE_MAGIC) state = nullptr;
    int before = state != nullptr ? state->cert_count : 0;
    int ok = X509_verify_cert(ctx);
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
    if (ok != 1 || state == nullptr || state->cert_count - before == sk_X509_num(chain)) return ok;
    // OpenSSL takes a top certificate it cannot see to be self-signed (memory ran out while it
    // compared the names) for a trusted anchor that nobody judges: its own lists would go
    // unchecked.
    X509_STORE_CTX_set_current_cert(ctx, sk_X509_value(chain, sk_X509_num(chain) - 1));
    return fail(ctx, X509_V_ERR_UNSPECIFIED);
}

}  // namespace varn::verify

extern "C" {

VARN_API int proxy_verify_callback(int ok, X509_STORE_CTX *ctx) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_VERIFY_CB, 0,
                               [&] { return verify_one_certificate(ok, ctx); });
}

static int verify_chain(X509 *ucert, STACK_OF(X509) * cert_chain, proxy_verify_state *state) {
    // What the verification is set up with can fail only for memory; a refusal says so.
    auto out_of_memory = [] {
        PRXYERR(PRXYERR_F_VERIFY_CB, err::kReasonOutOfMemory);
        return 0;
    };
    X509StorePtr store(X509_STORE_new());
    if (!store) return out_of_memory();
    X509_STORE_set_verify_cb(store.get(), proxy_verify_callback);
    // Set on the store: OpenSSL copies the issuer check into each context made from it.
    X509_STORE_set_check_issued(store.get(), proxy_check_issued);
    X509_STORE_set_get_issuer(store.get(), proxy_get_issuer);
    X509_STORE_set_flags(store.get(), X509_V_FLAG_ALLOW_PROXY_CERTS);
    // The further certificates only help to build the path: a peer chooses them, so none of
    // them may anchor it. Only the trusted folder does.
    X509 *cert = ucert;
    X509StackPtr untrusted(sk_X509_new_null());
    if (!untrusted) return out_of_memory();
    for (int i = 0; cert_chain != nullptr && i < sk_X509_num(cert_chain); ++i) {
        X509 *c = sk_X509_value(cert_chain, i);
        if (cert == nullptr) {
            cert = c;
            continue;
        }
        if (!X509_add_cert(untrusted.get(), c, X509_ADD_FLAG_UP_REF)) return out_of_memory();
    }
    X509_LOOKUP *lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (lookup == nullptr) return out_of_memory();
    // The folder the callback reads the lists and the policy from, also when the settings name
    // none (X509_CERT_DIR).
    const char *dir = state != nullptr ? trusted_folder(state) : nullptr;
    if (dir != nullptr) X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM);

    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get()))
        return out_of_memory();
    // Without its record the callback would refuse the chain as one it cannot judge.
    if (!X509_STORE_CTX_set_ex_data(ctx.get(), PROXY_VERIFY_STORE_CTX_SLOT, state))
        return out_of_memory();
    if (!proxy_path_within_limit(ctx.get())) return 0;
    return verify_every_certificate(ctx.get()) == 1 ? 1 : 0;
}

VARN_API int proxy_verify_cert_chain(X509 *ucert, STACK_OF(X509) * cert_chain,
                                     proxy_verify_state *state) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_VERIFY_CB, 0,
                               [&] { return verify_chain(ucert, cert_chain, state); });
}

// Cannot throw: OpenSSL's name calls.
VARN_API int proxy_get_base_name(X509_NAME *subject) {
    while (X509_NAME_entry_count(subject) > 0 && proxy_cn_kind(subject) != CertKind::NoProxy)
        X509_NAME_ENTRY_free(X509_NAME_delete_entry(subject, X509_NAME_entry_count(subject) - 1));
    return 0;
}

}  // extern "C"
