// The trusted folder's revocation lists and signing policy, read once per change and shared by the
// process.
#include "ca_folder_cache.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "no_pass_phrase.h"
#include "platform/regular_file.h"

namespace varn::ca_folder {
namespace {

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

long long nanoseconds(const struct timespec &t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// How long after its last change a file may still change again without a new time stamp.
// File times are taken from the kernel's coarse clock, rounded to what the file system keeps:
// a file system that keeps whole seconds (or two, as FAT does) shows no fractions. The coarse
// clock lags the clock a file's age is judged by by up to its own tick, so that tick counts on
// top of the file system's (taken as at least 10 ms).
long long resolution_ns(const FileIdentity &id) {
    if (id.modified.tv_nsec == 0 || id.changed.tv_nsec == 0) return 2000000000LL;
    static const long long fine = [] {
        struct timespec res {};
        long long coarse = clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 ? nanoseconds(res) : 0;
        return std::max(coarse, 10000000LL) + coarse;
    }();
    return fine;
}

// The lookup passes over a list file larger than the bound, or one that grows past it while
// it is read.
constexpr std::size_t kListFileLimit = platform::kTrustFileLimit;

std::atomic<long> g_files_read{0};

long stop_past_bound(BIO *b, int oper, const char *, size_t, int, long, int ret, size_t *) {
    if (oper == BIO_CB_READ && BIO_number_read(b) > kListFileLimit) return -1;
    return ret;
}

// One file's lists, read from one descriptor. The file must stand as it stood when it was
// opened until it has been read to its end (same identity, every byte of its size read);
// nullopt when it does not, or when it is not one or more lists and nothing else.
struct ListFile {
    FileIdentity identity;
    std::vector<ListPtr> lists;
    // Read once the file had settled: any later change shows in its identity. A file read
    // within the clock's resolution of its last change may change again unseen, and is read
    // again next time.
    bool reusable = false;
};

std::optional<ListFile> read_once(const std::string &path) {
    g_files_read.fetch_add(1, std::memory_order_relaxed);
    int error = 0;
    int fd = platform::open_regular(path, &error);
    if (fd < 0) return std::nullopt;
    struct stat before;
    if (fstat(fd, &before) != 0 ||
        static_cast<unsigned long long>(before.st_size) > kListFileLimit) {
        close(fd);
        return std::nullopt;
    }
    BIO *raw = BIO_new_fd(fd, BIO_CLOSE);
    if (raw == nullptr) {
        close(fd);
        return std::nullopt;
    }
    BIO_set_callback_ex(raw, stop_past_bound);
    BioPtr in(BIO_new(BIO_f_buffer()));
    if (!in) {
        BIO_free(raw);
        return std::nullopt;
    }
    BIO_set_buffer_size(in.get(), 64 * 1024);
    BIO_push(in.get(), raw);

    ListFile file{FileIdentity(before), {}, settled(FileIdentity(before))};
    ERR_set_mark();
    while (X509_CRL *crl = PEM_read_bio_X509_CRL(in.get(), nullptr, refuse_pass_phrase, nullptr))
        file.lists.push_back(std::make_shared<const RevocationList>(X509CrlPtr(crl)));
    unsigned long e = ERR_peek_last_error();
    bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    ERR_pop_to_mark();
    uint64_t read = BIO_number_read(raw);
    in.reset();  // closes the descriptor

    struct stat after;
    if (stat(path.c_str(), &after) != 0 || !(FileIdentity(after) == file.identity) ||
        read != static_cast<uint64_t>(before.st_size))
        return std::nullopt;
    if (file.lists.empty() || !at_end) return std::nullopt;
    return file;
}

// A file that changes while it is read is read again; one that keeps changing fails.
std::optional<ListFile> read_list_file(const std::string &path) {
    for (int attempt = 0; attempt < 3; ++attempt)
        if (auto file = read_once(path)) return file;
    return std::nullopt;
}

// The files under one name hash as last read, in sequence order. Its lock is held while they
// are looked at and read, so a changed file is read by one thread while the others wait for it.
struct HashSlot {
    std::mutex lock;
    std::vector<std::shared_ptr<const ListFile>> files;
};

// Slots by key, each shared by the threads that ask for it. Past a bound, slots nobody holds
// are dropped (their files are read again when next asked for).
template <typename Slot>
class SlotCache {
  public:
    explicit SlotCache(std::size_t most) : most_(most) {}

    std::shared_ptr<Slot> slot(const std::string &key) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = slots_.find(key);
        if (it != slots_.end()) return it->second;
        if (slots_.size() >= most_) {
            for (auto at = slots_.begin(); at != slots_.end();)
                at = at->second.use_count() == 1 ? slots_.erase(at) : std::next(at);
        }
        auto made = std::make_shared<Slot>();
        slots_.emplace(key, made);
        return made;
    }

  private:
    const std::size_t most_;
    std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

SlotCache<HashSlot> &list_cache() {
    // Never destroyed: threads may outlive main.
    static auto *cache = new SlotCache<HashSlot>(4096);
    return *cache;
}

bool is_anybody(const gaa_principals *p) {
    return p->type != nullptr && std::string_view(p->type) == "access_id_ANYBODY";
}

std::string triple_key(const char *type, const char *authority, const char *value) {
    std::string key = type ? type : "";
    key += '\0';
    key += authority ? authority : "";
    key += '\0';
    key += value ? value : "";
    return key;
}

// The policy as gaa_tolvex_policy_retrieve reads it for any caller, kept only when the file
// stood unchanged from before the read to after it.
PolicyPtr read_policy(const std::string &path, struct stat st) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        g_files_read.fetch_add(1, std::memory_order_relaxed);
        bool reusable = settled(FileIdentity(st));
        gaa_policy_source *source = nullptr;
        gaa_tolvex_initialize(nullptr, nullptr, nullptr, &source, nullptr, nullptr, path.c_str());
        int32_t minor = 0;
        gaa_principals *policy = nullptr;
        gaa_get_object_policy_info(&minor, nullptr, source, gaa_tolvex_policy_retrieve, &policy);
        std::string text = source->error_text ? source->error_text : "";
        gaa_tolvex_cleanup(nullptr, nullptr, nullptr, nullptr, source, nullptr);
        struct stat after;
        bool unchanged = stat(path.c_str(), &after) == 0 && FileIdentity(after) == FileIdentity(st);
        if (unchanged)
            return std::make_shared<const SigningPolicy>(FileIdentity(st), policy, minor,
                                                         std::move(text), reusable);
        if (policy != nullptr) gaa_release_principals(&minor, &policy);
        st = after;
    }
    // A file that keeps changing while it is read is not taken.
    return std::make_shared<const SigningPolicy>(FileIdentity(st), nullptr, GAA_ERR_RETRIEVE,
                                                 "error retrieving file " + path, false);
}

struct PolicySlot {
    std::mutex lock;
    PolicyPtr policy;
};

SlotCache<PolicySlot> &policy_cache() {
    static auto *cache = new SlotCache<PolicySlot>(64);  // never destroyed, as the lists'
    return *cache;
}

// Serials looked up by a scan before a list's entries are sorted for searching: a process that
// asks a list once or twice (a command-line check) does not pay for the sort.
constexpr int kScansBeforeSorting = 4;

}  // namespace

FileIdentity::FileIdentity(const struct stat &st)
    : device(st.st_dev),
      inode(st.st_ino),
      size(st.st_size),
      modified(st.st_mtim),
      changed(st.st_ctim) {}

bool FileIdentity::operator==(const FileIdentity &o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           same_time(modified, o.modified) && same_time(changed, o.changed);
}

bool settled(const FileIdentity &id) {
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    long long newest = std::max(nanoseconds(id.modified), nanoseconds(id.changed));
    // A time stamp ahead of the clock says nothing of the file's age.
    return nanoseconds(now) - newest >= resolution_ns(id);
}

RevocationList::RevocationList(X509CrlPtr crl) : crl_(std::move(crl)) {}

bool RevocationList::issued_by(const X509_NAME *name) const {
    return name != nullptr && X509_NAME_cmp(X509_CRL_get_issuer(crl_.get()), name) == 0;
}

bool RevocationList::signed_by(X509 *issuer) const {
    EVP_PKEY *key = X509_get0_pubkey(issuer);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ERR_set_mark();
    bool named = key != nullptr && X509_pubkey_digest(issuer, EVP_sha256(), digest, &length);
    ERR_pop_to_mark();
    if (!named) return false;
    std::string id(reinterpret_cast<const char *>(digest), length);
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &[known, verdict] : verdicts_)
        if (known == id) return verdict;
    ERR_set_mark();
    bool verdict = X509_CRL_verify(crl_.get(), key) > 0;
    ERR_pop_to_mark();
    verdicts_.emplace_back(std::move(id), verdict);
    return verdict;
}

bool RevocationList::scan(const ASN1_INTEGER *serial) const {
    STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(crl_.get());
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i)
        if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)),
                             serial) == 0)
            return true;
    return false;
}

bool RevocationList::lists(const ASN1_INTEGER *serial) const {
    STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(crl_.get());
    if (revoked == nullptr) return false;
    if (!sorted_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!sorted_.load(std::memory_order_relaxed)) {
            if (scans_ < kScansBeforeSorting) {
                ++scans_;
                return scan(serial);
            }
            sk_X509_REVOKED_sort(revoked);
            sorted_.store(true, std::memory_order_release);
        }
    }
    // Sorted by serial alone, so an entry that names another certificate issuer is found too.
    X509RevokedPtr probe(X509_REVOKED_new());
    ERR_set_mark();
    bool listed = probe &&
                  X509_REVOKED_set_serialNumber(probe.get(), const_cast<ASN1_INTEGER *>(serial)) &&
                  sk_X509_REVOKED_find(revoked, probe.get()) >= 0;
    ERR_pop_to_mark();
    return listed;
}

ListSet lists_under(const std::string &dir, unsigned long hash) {
    std::string key = dir;
    key += '\0';
    key += std::to_string(hash);
    std::shared_ptr<HashSlot> slot = list_cache().slot(key);
    std::lock_guard<std::mutex> hold(slot->lock);
    ListSet set;
    std::vector<std::shared_ptr<const ListFile>> files;
    for (std::size_t k = 0;; ++k) {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "/%08lx.r%zu", hash, k);
        std::string path = dir + leaf;
        // Links are followed (hashed folders are made of them). A name that is there but leads
        // nowhere, a link to nothing or in a loop, is a list that cannot be read; only a name
        // that is not there at all ends the sequence.
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            int error = errno;
            struct stat link;
            if (error != ENOENT || lstat(path.c_str(), &link) == 0) set.damaged = path;
            break;
        }
        if (!S_ISREG(st.st_mode)) {
            set.damaged = path;
            break;
        }
        FileIdentity seen(st);
        std::shared_ptr<const ListFile> file;
        if (k < slot->files.size() && slot->files[k]->reusable &&
            slot->files[k]->identity == seen && settled(seen)) {
            file = slot->files[k];
        } else if (std::optional<ListFile> read = read_list_file(path)) {
            file = std::make_shared<const ListFile>(std::move(*read));
        } else {
            set.damaged = path;
            break;
        }
        set.lists.insert(set.lists.end(), file->lists.begin(), file->lists.end());
        files.push_back(std::move(file));
    }
    slot->files = std::move(files);
    return set;
}

SigningPolicy::SigningPolicy(FileIdentity identity, gaa_principals *policy, int32_t code,
                             std::string text, bool reusable)
    : identity_(identity),
      reusable_(reusable),
      policy_(policy),
      error_code_(code),
      error_text_(std::move(text)) {
    std::size_t place = 0;
    for (const gaa_principals *p = policy_; p != nullptr; p = p->next, ++place) {
        first_.try_emplace(triple_key(p->type, p->authority, p->value), place, p);
        if (anybody_.second == nullptr && is_anybody(p)) anybody_ = {place, p};
    }
}

SigningPolicy::~SigningPolicy() {
    int32_t minor = 0;
    if (policy_ != nullptr) gaa_release_principals(&minor, &policy_);
}

const gaa_principals *SigningPolicy::entry_for(const gaa_principals *identity) const {
    const gaa_principals *entry = anybody_.second;
    auto it = first_.find(triple_key(identity->type, identity->authority, identity->value));
    if (it != first_.end() && (entry == nullptr || it->second.first < anybody_.first))
        entry = it->second.second;
    return entry;
}

int32_t SigningPolicy::check(const char *ca_name, const char *subject,
                             gaa_condition_callback refine) const {
    if (policy_ == nullptr) return GAA_NO;
    gaa_sec_context *context = nullptr;
    gaa_rights *right = nullptr;
    gaa_buffer *options = nullptr;
    gaa_tolvex_initialize(&context, &right, &options, nullptr, ca_name, subject, nullptr);
    // Released however the check ends: the entry's lookup allocates, and may throw.
    struct Release {
        gaa_sec_context **context;
        gaa_rights **right;
        gaa_buffer *options;
        ~Release() { gaa_tolvex_cleanup(context, right, options, nullptr, nullptr, nullptr); }
    } release{&context, &right, options};
    context->condition_callback = refine;
    int32_t verdict = GAA_NO;
    if (const gaa_principals *entry = entry_for(context->identity_cred->principal)) {
        // The check on the entry alone answers as the check on the whole policy: the entry is
        // the first principal that one would stop at.
        gaa_principals alone = *entry;
        alone.next = nullptr;
        int32_t minor = 0;
        std::lock_guard<std::mutex> hold(evaluating_);
        verdict = gaa_check_authorization(&minor, context, &alone, right, options, nullptr);
    }
    return verdict;
}

PolicyPtr policy_at(const std::string &path, const struct stat &st) {
    std::shared_ptr<PolicySlot> slot = policy_cache().slot(path);
    std::lock_guard<std::mutex> hold(slot->lock);
    FileIdentity seen(st);
    if (slot->policy && slot->policy->reusable() && slot->policy->identity() == seen &&
        settled(seen))
        return slot->policy;
    slot->policy = read_policy(path, st);
    return slot->policy;
}

long files_read() {
    return g_files_read.load(std::memory_order_relaxed);
}

}  // namespace varn::ca_folder
