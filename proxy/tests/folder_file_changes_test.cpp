// The folder cache against changes a real file system shows only by chance: a file changed while
// it is being read, and files changed twice within one tick of a file system's coarse clock.
// This program puts its own read(), stat() and fstat() in front of the C library's: read() can
// rewrite a list or policy in place right after the first chunk of it was read, and the stat
// calls can give file times in whole ticks of 10 ms, as a kernel without fine-grained file times
// does. Everything else is the real folder, files and verification.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ca_folder_cache.h"
#include "verify_fixture.h"

using namespace varn::testing;

namespace {

// A file rewritten in place during the next `times` reads of it, each time with the other of
// two texts of one length.
struct Tear {
    std::string path;
    std::string texts[2];
    int next = 0;
    int times = 0;
} g_tear;

constexpr long long kTickNs = 10 * 1000 * 1000;
bool g_coarse_times = false;

template <typename F>
F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void coarsen(struct stat *st) {
    if (!g_coarse_times) return;
    for (struct timespec *t : {&st->st_mtim, &st->st_ctim}) {
        long long ns = static_cast<long long>(t->tv_sec) * 1000000000LL + t->tv_nsec;
        ns = ns / kTickNs * kTickNs;
        t->tv_sec = static_cast<time_t>(ns / 1000000000LL);
        t->tv_nsec = static_cast<long>(ns % 1000000000LL) + 1;  // a clock with fractions
    }
}

void overwrite(const std::string &path, const std::string &text) {
    std::FILE *out = std::fopen(path.c_str(), "r+");
    if (out == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
}

bool same_file(int fd, const std::string &path) {
    struct stat a, b;
    return real<int (*)(int, struct stat *)>("fstat")(fd, &a) == 0 &&
           real<int (*)(const char *, struct stat *)>("stat")(path.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

#define EXPORTED __attribute__((visibility("default")))

extern "C" {

EXPORTED int stat(const char *path, struct stat *st) noexcept {
    static auto next = real<int (*)(const char *, struct stat *)>("stat");
    int r = next(path, st);
    if (r == 0) coarsen(st);
    return r;
}

EXPORTED int fstat(int fd, struct stat *st) noexcept {
    static auto next = real<int (*)(int, struct stat *)>("fstat");
    int r = next(fd, st);
    if (r == 0) coarsen(st);
    return r;
}

EXPORTED ssize_t read(int fd, void *buf, size_t n) {
    static auto next = real<ssize_t (*)(int, void *, size_t)>("read");
    ssize_t got = next(fd, buf, n);
    if (got > 0 && g_tear.times > 0 && same_file(fd, g_tear.path)) {
        --g_tear.times;
        overwrite(g_tear.path, g_tear.texts[g_tear.next]);
        g_tear.next ^= 1;
    }
    return got;
}

}  // extern "C"

namespace {

class FileChanges : public Verify {
  protected:
    void TearDown() override {
        g_tear = Tear{};
        g_coarse_times = false;
        Verify::TearDown();
    }
    std::string list_path(const CaFolder &f) const {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "/%08lx.r0", X509_subject_name_hash(ca.cert.get()));
        return f.path() + leaf;
    }
    // A fresh folder with the CA, the given list and policy.
    std::unique_ptr<CaFolder> folder_with(const std::string &list, const std::string &policy) {
        auto f = std::make_unique<CaFolder>();
        f->add_ca(ca.cert.get());
        write_file(list_path(*f), list, 0644);
        f->write_policy(policy);
        settings.cert_dir = const_cast<char *>(f->path().c_str());
        return f;
    }
    // The reason of the verification's own record; 0 when the proxy verifies.
    int verify_proxy() {
        proxy_verify_init(&state, &settings);
        int r = verify(proxy.cert.get(), {user.cert.get()});
        proxy_verify_release(&state);
        return r == 1 ? 0 : records.size() >= 2 ? records[records.size() - 2].reason : -1;
    }

    Credential proxy = make_proxy(user);
    // Two lists and two policies of one length each: one lets the user through, one does not.
    const std::string passing = pem_of(make_crl(ca, CrlSpec{.revoked_serials_hex = {"2B"}}).get());
    const std::string revoking = pem_of(make_crl(ca, CrlSpec{.revoked_serials_hex = {"2A"}}).get());
    const std::string allowing = policy_entry(ca.subject(), {std::string(kOrg) + "/CN=Jane*"});
    const std::string forbidding = policy_entry(ca.subject(), {std::string(kOrg) + "/CN=John*"});
};

}  // namespace

// A file that changes while it is read is read again: the answer is that of the file as it
// stands once a read saw it unchanged. One that changes at every read fails the check.
TEST_F(FileChanges, AFileChangedWhileItIsReadIsReadAgain) {
    ASSERT_EQ(passing.size(), revoking.size());
    ASSERT_EQ(allowing.size(), forbidding.size());
    const struct {
        const char *label;
        bool policy;  // the policy changes, else the list
        int tears;
        int reason;
    } cases[] = {
        {"the list, during its first read", false, 1, 124},
        {"the list, during every read", false, 1000, 115},
        {"the policy, during its first read", true, 1, 130},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        auto f = folder_with(passing, allowing);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // settled, as files are
        g_tear.path = c.policy ? f->path() + "/ca-signing-policy.conf" : list_path(*f);
        g_tear.texts[0] = c.policy ? forbidding : revoking;
        g_tear.texts[1] = c.policy ? allowing : passing;
        g_tear.next = 0;
        g_tear.times = c.tears;
        EXPECT_EQ(verify_proxy(), c.reason) << describe(records);
        g_tear = Tear{};
        if (c.reason == 115) {
            EXPECT_EQ(records.front(), cb(115, "\n        File=" + list_path(*f)));
        }
    }
}

// With file times in ticks of the file system's clock, a file can be read and changed again
// within one tick and keep every field of its identity. A read made then is not taken from memory
// later: the next verification reads the file again and sees the change, at once or after the
// file has settled.
TEST_F(FileChanges, AFileReadInTheTickOfItsLastChangeIsReadAgain) {
    g_coarse_times = true;
    const struct {
        const char *label;
        bool policy;
        int settle_ms;  // waited after the change
        int reason;
    } cases[] = {
        {"the list, looked at again at once", false, 0, 124},
        {"the list, looked at again once settled", false, 30, 124},
        {"the policy, looked at again at once", true, 0, 130},
        {"the policy, looked at again once settled", true, 30, 130},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The read and the change must fall in the tick of the file's first writing; a tick that
        // ends between them is tried again.
        bool in_one_tick = false;
        for (int attempt = 0; attempt < 50 && !in_one_tick; ++attempt) {
            auto f = folder_with(passing, allowing);
            std::string path = c.policy ? f->path() + "/ca-signing-policy.conf" : list_path(*f);
            struct stat written, changed;
            ASSERT_EQ(stat(path.c_str(), &written), 0);
            ASSERT_EQ(verify_proxy(), 0) << describe(records);
            overwrite(path, c.policy ? forbidding : revoking);
            ASSERT_EQ(stat(path.c_str(), &changed), 0);
            in_one_tick =
                varn::ca_folder::FileIdentity(written) == varn::ca_folder::FileIdentity(changed);
            if (!in_one_tick) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.settle_ms));
            EXPECT_EQ(verify_proxy(), c.reason) << describe(records);
        }
        EXPECT_TRUE(in_one_tick) << "no read and change fell within one tick";
    }
}
