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
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "file_read.h"
#include "gaa.h"
#include "ossl_ptr.h"
#include "platform/regular_file.h"
#include "random_pool.h"

namespace varn::verify {
namespace {

constexpr const char *kPolicyFile = "ca-signing-policy.conf";

const char *proxy_cn_of(X509_NAME *name, int *kind) {
    int n = X509_NAME_entry_count(name);
    *kind = 0;
    if (n <= 0) return nullptr;
    X509_NAME_ENTRY *last = X509_NAME_get_entry(name, n - 1);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(last)) != NID_commonName) return nullptr;
    const ASN1_STRING *v = X509_NAME_ENTRY_get_data(last);
    int len = ASN1_STRING_length(v);
    const unsigned char *d = ASN1_STRING_get0_data(v);
    if (len == 5 && std::memcmp(d, "proxy", 5) == 0) *kind = 1;
    if (len == 13 && std::memcmp(d, "limited proxy", 13) == 0) *kind = 2;
    return *kind ? (*kind == 1 ? "proxy" : "limited proxy") : nullptr;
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
    int kind = 0;
    proxy_cn_of(X509_get_subject_name(child), &kind);
    if (kind == 0 || X509_NAME_cmp(X509_get_issuer_name(child), X509_get_subject_name(cert)) != 0)
        return false;
    if (error != X509_V_ERR_INVALID_PURPOSE) return true;
    int purpose = connection_purpose(ctx);
    if (purpose == 0) return false;
    ERR_set_mark();
    bool suits = X509_check_purpose(cert, purpose, 0) == 1;
    ERR_pop_to_mark();
    return suits;
}

// The two kinds of proxy: the kit's own, named after the signer with CN=proxy or CN=limited
// proxy, and RFC 3820 proxies, which carry proxyCertInfo and are checked by OpenSSL itself.
enum class ProxyKind { None, Named, Rfc3820 };

// classified: what proxy_classify_cert gives for a certificate without proxyCertInfo.
ProxyKind proxy_kind(X509 *cert, int *classified = nullptr) {
    if (X509_get_extension_flags(cert) & EXFLAG_PROXY) return ProxyKind::Rfc3820;
    int kind = proxy_classify_cert(cert);
    if (classified != nullptr) *classified = kind;
    return kind == 1 || kind == 2 ? ProxyKind::Named : ProxyKind::None;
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
bool signed_by_other_kind(X509_STORE_CTX *ctx, ProxyKind kind) {
    X509 *signer = signer_of_current(ctx);
    if (signer == nullptr) return false;
    ProxyKind issuer = proxy_kind(signer);
    return issuer != ProxyKind::None && issuer != kind;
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
bool sound_proxy(X509_STORE_CTX *ctx, X509 *cert, ProxyKind kind) {
    X509 *signer = signer_of_current(ctx);
    if (signer == nullptr || says_ca(cert) || says_ca(signer)) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_BAD_MAGIC_ISSUER);
        fail(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
        return false;
    }
    // OpenSSL finds no issuer for an RFC 3820 proxy whose signer may not sign.
    if (kind == ProxyKind::Named && forbids_signatures(signer)) {
        fail(ctx, X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE);
        return false;
    }
    if (kind != ProxyKind::Rfc3820) return true;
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

// Lists that cannot be read have been refused before (damaged_crl_file).
X509_CRL *lookup_crl(X509_STORE_CTX *ctx, X509_NAME *issuer, X509_OBJECT *obj) {
    ERR_set_mark();
    int found = X509_STORE_CTX_get_by_subject(ctx, X509_LU_CRL, issuer, obj);
    ERR_pop_to_mark();
    return found > 0 ? X509_OBJECT_get0_X509_CRL(obj) : nullptr;
}

// A file as it stands: the same file, unchanged since it was last looked at, has the same
// identity (any write to it moves its change time).
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified, changed;

    explicit FileIdentity(const struct stat &st)
        : device(st.st_dev),
          inode(st.st_ino),
          size(st.st_size),
          modified(st.st_mtim),
          changed(st.st_ctim) {}
    bool operator==(const FileIdentity &o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// The list files found readable, by path. Reading a long list through to its end takes as long
// as the rest of a handshake many times over; a file that has not changed since is not read
// again. A changed or damaged file is always read.
class ReadableLists {
  public:
    bool known(const std::string &path, const struct stat &st) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = files_.find(path);
        return it != files_.end() && it->second == FileIdentity(st);
    }
    void remember(const std::string &path, const struct stat &st) {
        // File times move in coarse steps: a file changed within the last moments could change
        // again and keep them, so it is read once more next time.
        if (st.st_ctim.tv_sec > std::time(nullptr) - kSettleSeconds ||
            st.st_mtim.tv_sec > std::time(nullptr) - kSettleSeconds)
            return;
        std::lock_guard<std::mutex> hold(lock_);
        if (files_.size() >= kMostFiles) files_.clear();
        files_.insert_or_assign(path, FileIdentity(st));
    }

  private:
    static constexpr std::size_t kMostFiles = 4096;
    static constexpr std::time_t kSettleSeconds = 2;
    std::mutex lock_;
    std::unordered_map<std::string, FileIdentity> files_;
};

ReadableLists &readable_lists() {
    static ReadableLists lists;
    return lists;
}

// Whether a revocation-list file is a regular file of bounded size that holds one or more lists
// and nothing else.
// found: the file's status when the caller has it already (a regular file, not a link to one).
bool crl_file_readable(const std::string &path, const struct stat *found) {
    struct stat st;
    if (found == nullptr && stat(path.c_str(), &st) == 0) found = &st;
    if (found != nullptr && S_ISREG(found->st_mode) && readable_lists().known(path, *found))
        return true;
    files::FileBytes bytes;
    struct stat read_st;
    if (!bytes.read(path.c_str(), platform::kTrustFileLimit, &read_st)) return false;
    BioPtr in = bytes.bio();
    if (!in) return false;
    int count = 0;
    ERR_set_mark();
    while (X509CrlPtr crl{PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr)}) ++count;
    unsigned long e = ERR_peek_last_error();
    bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    ERR_pop_to_mark();
    bool readable = count > 0 && at_end;
    // What was read is the file the descriptor held, whatever the path names by now.
    if (readable) readable_lists().remember(path, read_st);
    return readable;
}

// What one verification has learnt of the trusted folder: the name hashes whose revocation-list
// files were all found readable. A CA's lists are asked about for the CA itself and again for
// each certificate it issued; within one verification the answer cannot differ.
struct FolderMemo {
    std::vector<std::pair<std::string, unsigned long>> hashes;  // a name's encoding, its hash
    std::vector<unsigned long> readable_hashes;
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

// The first revocation-list file under the name's hash in the folder that cannot be read, if
// any. The folder lookup passes over such a file as if it were absent, and so would let through
// everyone it revokes.
std::optional<std::string> damaged_crl_file(X509_STORE_CTX *ctx, const char *dir, X509_NAME *name) {
    if (dir == nullptr || name == nullptr) return std::nullopt;
    std::optional<unsigned long> named = folder_hash(ctx, name);
    if (!named) return std::nullopt;
    unsigned long hash = *named;
    FolderMemo *memo = folder_memo(ctx);
    if (memo != nullptr && std::find(memo->readable_hashes.begin(), memo->readable_hashes.end(),
                                     hash) != memo->readable_hashes.end())
        return std::nullopt;
    for (int k = 0;; ++k) {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "/%08lx.r%d", hash, k);
        std::string path = std::string(dir) + leaf;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return path;
            if (memo != nullptr) memo->readable_hashes.push_back(hash);
            return std::nullopt;
        }
        // A link is followed; a plain file's status is the one just taken.
        if (!crl_file_readable(path, S_ISREG(st.st_mode) ? &st : nullptr)) return path;
    }
}

// Whether any entry of the list carries this serial. OpenSSL's lookup sorts the entries once
// (under the list's lock, so lists shared by the threads of a server are safe) and then
// searches them, where walking them costs a server its speed when lists are long.
bool lists_serial(X509_CRL *crl, const ASN1_INTEGER *serial) {
    ERR_set_mark();
    X509_REVOKED *entry = nullptr;
    bool listed = X509_CRL_get0_by_serial(crl, &entry, serial) > 0;
    if (!listed) {
        // That lookup passes over an entry that names another certificate issuer (an indirect
        // list); a listed serial has always counted here, whoever it names. The entries are
        // sorted now, so this is a search too.
        STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(crl);
        X509_REVOKED *probe = X509_REVOKED_new();
        if (revoked != nullptr && probe != nullptr &&
            X509_REVOKED_set_serialNumber(probe, const_cast<ASN1_INTEGER *>(serial)))
            listed = sk_X509_REVOKED_find(revoked, probe) >= 0;
        X509_REVOKED_free(probe);
    }
    ERR_pop_to_mark();
    return listed;
}

// Revocation lists in the trusted folder: the one this certificate issued must be signed by it
// and current; the one of its issuer must not list it. A list that exists but cannot be read
// fails the check.
bool check_revocation(X509_STORE_CTX *ctx, X509 *cert, const char *dir) {
    X509_NAME *subject = X509_get_subject_name(cert), *issuer = X509_get_issuer_name(cert);
    // A self-signed CA's two names are one.
    X509_NAME *other = X509_NAME_cmp(subject, issuer) == 0 ? nullptr : issuer;
    for (X509_NAME *name : {subject, other}) {
        if (auto damaged = damaged_crl_file(ctx, dir, name)) {
            PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_PROCESS_CERTS, "\n        File=", *damaged);
            return fail(ctx, X509_V_ERR_UNABLE_TO_GET_CRL);
        }
    }
    X509ObjectPtr own(X509_OBJECT_new());
    if (!own) return fail(ctx, X509_V_ERR_OUT_OF_MEM);  // never pass unchecked
    X509_CRL *own_list = lookup_crl(ctx, subject, own.get());
    if (own_list != nullptr) {
        EVP_PKEY *key = X509_get0_pubkey(cert);
        const ASN1_TIME *next = X509_CRL_get0_nextUpdate(own_list);
        int cmp = next ? X509_cmp_current_time(next) : 0;
        if (key == nullptr || X509_CRL_verify(own_list, key) <= 0) {
            PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CRL_SIGNATURE_FAILURE);
            return fail(ctx, X509_V_ERR_CRL_SIGNATURE_FAILURE);
        }
        if (cmp == 0) {
            // A list without a next-update field counts as one with an invalid field.
            PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CRL_NEXT_UPDATE_FIELD);
            return fail(ctx, X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD);
        }
        if (cmp < 0) {
            PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CRL_HAS_EXPIRED);
            return fail(ctx, X509_V_ERR_CRL_HAS_EXPIRED);
        }
    }

    // A self-signed CA's issuer's list is the one just looked up under the same name; the lookup
    // is not made twice (in a server it takes the shared store's locks).
    X509ObjectPtr issuers;
    X509_CRL *issuer_list = own_list;
    if (other != nullptr) {
        issuers.reset(X509_OBJECT_new());
        if (!issuers) return fail(ctx, X509_V_ERR_OUT_OF_MEM);  // never pass unchecked
        issuer_list = lookup_crl(ctx, other, issuers.get());
    }
    const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
    if (issuer_list != nullptr && lists_serial(issuer_list, serial)) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CERT_REVOKED,
                "Serial number = ", serial_text(serial), " Subject=", oneline(subject));
        return fail(ctx, X509_V_ERR_CERT_REVOKED);
    }
    return true;
}

// Asks the signing-policy library whether the issuing CA may sign this subject.
bool check_signing_policy(X509_STORE_CTX *ctx, X509 *cert, proxy_verify_state *state) {
    const char *dir = trusted_folder(state);
    if (dir == nullptr) {
        // Without a trusted folder there is no policy file to read.
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CA_POLICY_PARSE, "File=", kPolicyFile);
        return fail(ctx, X509_V_ERR_INVALID_PURPOSE);
    }
    std::string path = std::string(dir) + "/" + kPolicyFile;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CA_POLICY_PARSE, "File=", path);
        return fail(ctx, X509_V_ERR_INVALID_PURPOSE);
    }
    random_pool::add_stat(st);

    std::string subject = oneline(X509_get_subject_name(cert));
    std::string issuer = oneline(X509_get_issuer_name(cert));
    gaa_sec_context *context = nullptr;
    gaa_rights *right = nullptr;
    gaa_buffer *options = nullptr;
    gaa_policy_source *source = nullptr;
    gaa_principals *policy = nullptr;
    gaa_answer *answer = nullptr;
    int32_t minor = 0;
    bool ok = false;
    auto source_text = [&] {
        return std::string(source && source->error_text ? source->error_text : "");
    };
    if (gaa_tolvex_initialize(&context, &right, &options, &source, issuer.c_str(), subject.c_str(),
                              path.c_str()) != 0) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CA_POLICY_RETRIEVE,
                "Minor status=" + std::to_string(source ? source->error_code : 0), "\n        ",
                source_text());
        fail(ctx, X509_V_ERR_INVALID_PURPOSE);
    } else if (gaa_get_object_policy_info(&minor, nullptr, source, gaa_tolvex_policy_retrieve,
                                          &policy) != 0) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CA_POLICY_PARSE,
                "Minor status=" + std::to_string(minor), "\n        ", source_text());
        fail(ctx, X509_V_ERR_INVALID_PURPOSE);
    } else {
        int32_t verdict = gaa_check_authorization(&minor, context, policy, right, options, &answer);
        if (verdict != GAA_YES) {
            PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_CA_POLICY_VIOLATION);
            fail(ctx, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        } else {
            ok = true;
        }
    }
    if (policy != nullptr) gaa_release_principals(&minor, &policy);
    gaa_tolvex_cleanup(&context, &right, options, &answer, source, nullptr);
    return ok;
}

}  // namespace

int proxy_classify_cert(X509 *cert) {
    X509_NAME *subject = X509_get_subject_name(cert);
    int kind = 0;
    proxy_cn_of(subject, &kind);
    if (kind == 0) return 0;
    // The subject must be the issuer's name with this commonName appended. Its last entry is
    // that commonName already, so the rest is compared in place, as name_entries_cmp compares
    // entries, rather than on a copy of the issuer's name made for the purpose.
    return extends_issuer_by_last_entry(X509_get_issuer_name(cert), subject) ? kind : -1;
}

int proxy_get_issuer(X509 **issuer, X509_STORE_CTX *ctx, X509 *cert) {
    // A FIFO or device among the issuer's names in the trusted folder would stall OpenSSL's
    // lookup; such an issuer is not found.
    const char *dir = trusted_dir(ctx);
    if (dir != nullptr) {
        // No name to look up: OpenSSL opens nothing either.
        std::optional<unsigned long> hash = folder_hash(ctx, X509_get_issuer_name(cert));
        if (hash && !files::hashed_names_readable(dir, *hash, "")) return 0;
    }
    return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

int proxy_check_issued(X509_STORE_CTX *, X509 *cert, X509 *issuer) {
    switch (X509_check_issued(issuer, cert)) {
        case X509_V_OK:
            return 1;
        case X509_V_ERR_AKID_SKID_MISMATCH:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN: {
            int kind = proxy_classify_cert(cert);
            return kind == 1 || kind == 2;
        }
        default:
            return 0;
    }
}

}  // namespace varn::verify

using namespace varn;
using namespace varn::verify;

extern "C" {

VARN_API void proxy_verify_ctx_init(proxy_verify_settings *settings) {
    settings->magic = PROXY_VERIFY_SETTINGS_MAGIC;
    settings->cert_dir = nullptr;
}

VARN_API void proxy_verify_init(proxy_verify_state *state, proxy_verify_settings *settings) {
    state->magic = PROXY_VERIFY_STATE_MAGIC;
    state->settings = settings;
    state->proxy_count = 0;
    state->cert_count = 0;
    state->limited_proxy = 0;
    state->chain = nullptr;
}

VARN_API void proxy_verify_release(proxy_verify_state *state) {
    sk_X509_pop_free(state->chain, X509_free);
    state->chain = nullptr;
    state->settings = nullptr;
}

static int verify_one_certificate(int ok, X509_STORE_CTX *ctx) {
    proxy_verify_state *state = find_state(ctx);
    if (state == nullptr || state->magic != PROXY_VERIFY_STATE_MAGIC) {
        PRXYERR(PRXYERR_F_VERIFY_CB, kReasonFatal);
        return 0;
    }
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    if (!ok) {
        int error = X509_STORE_CTX_get_error(ctx);
        bool no_basic_constraints =
            cert && X509_get_ext_by_NID(cert, NID_basic_constraints, -1) < 0;
        if ((error == X509_V_ERR_PATH_LENGTH_EXCEEDED && no_basic_constraints) ||
            is_issuer_error_of_proxy_signer(ctx)) {
            X509_STORE_CTX_set_error(ctx, X509_V_OK);
            return 1;
        }
        return report(ctx);
    }
    if (cert == nullptr) return report(ctx);

    constexpr int kRfc3820 = 3;
    int classified = kRfc3820;
    ProxyKind kind = proxy_kind(cert, &classified);
    if (kind != ProxyKind::None && signed_by_other_kind(ctx, kind)) {
        PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_MIXED_PROXY_KINDS);
        return fail(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
    }
    if (kind != ProxyKind::None && !sound_proxy(ctx, cert, kind)) return 0;
    switch (classified) {
        case -1:
            PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_BAD_MAGIC_ISSUER);
            return fail(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
        case 2:
            state->limited_proxy = 1;
            if (X509_STORE_CTX_get_error_depth(ctx) != 0) {
                // Something below was signed by a limited proxy.
                PRXYERR(PRXYERR_F_VERIFY_CB, PRXYERR_R_LPROXY_MISSED_USED);
                return fail(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
            }
            [[fallthrough]];
        case kRfc3820:  // OpenSSL has checked its name, path length and extension by now
        case 1:
            state->proxy_count++;
            break;
        default:
            if (!check_revocation(ctx, cert, trusted_folder(state))) return 0;
            if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0 &&
                !check_signing_policy(ctx, cert, state))
                return 0;
    }

    if (state->chain == nullptr) state->chain = sk_X509_new_null();
    if (state->chain != nullptr && X509_up_ref(cert) && !sk_X509_push(state->chain, cert))
        X509_free(cert);
    state->cert_count++;
    return ok;
}

VARN_API int proxy_verify_callback(int ok, X509_STORE_CTX *ctx) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_VERIFY_CB, 0,
                               [&] { return verify_one_certificate(ok, ctx); });
}

static int verify_chain(X509 *ucert, STACK_OF(X509) * cert_chain, proxy_verify_state *state) {
    X509StorePtr store(X509_STORE_new());
    if (!store) return 0;
    X509_STORE_set_verify_cb(store.get(), proxy_verify_callback);
    // Set on the store: OpenSSL copies the issuer check into each context made from it.
    X509_STORE_set_check_issued(store.get(), proxy_check_issued);
    X509_STORE_set_get_issuer(store.get(), proxy_get_issuer);
    X509_STORE_set_flags(store.get(), X509_V_FLAG_ALLOW_PROXY_CERTS);
    // The further certificates only help to build the path: a peer chooses them, so none of
    // them may anchor it. Only the trusted folder does.
    X509 *cert = ucert;
    X509StackPtr untrusted(sk_X509_new_null());
    if (!untrusted) return 0;
    for (int i = 0; cert_chain != nullptr && i < sk_X509_num(cert_chain); ++i) {
        X509 *c = sk_X509_value(cert_chain, i);
        if (cert == nullptr) {
            cert = c;
            continue;
        }
        if (!X509_add_cert(untrusted.get(), c, X509_ADD_FLAG_UP_REF)) return 0;
    }
    X509_LOOKUP *lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (lookup == nullptr) return 0;
    const char *dir = state && state->settings ? state->settings->cert_dir : nullptr;
    if (dir != nullptr) X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM);

    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get())) return 0;
    X509_STORE_CTX_set_ex_data(ctx.get(), PROXY_VERIFY_STORE_CTX_SLOT, state);
    return X509_verify_cert(ctx.get()) == 1 ? 1 : 0;
}

VARN_API int proxy_verify_cert_chain(X509 *ucert, STACK_OF(X509) * cert_chain,
                                     proxy_verify_state *state) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_VERIFY_CB, 0,
                               [&] { return verify_chain(ucert, cert_chain, state); });
}

VARN_API int proxy_get_base_name(X509_NAME *subject) {
    int kind = 0;
    while (X509_NAME_entry_count(subject) > 0 && proxy_cn_of(subject, &kind) != nullptr)
        X509_NAME_ENTRY_free(X509_NAME_delete_entry(subject, X509_NAME_entry_count(subject) - 1));
    return 0;
}

}  // extern "C"
