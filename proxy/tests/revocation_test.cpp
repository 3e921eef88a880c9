// Revocation lists as CA folders are really run: several lists per CA, lists rewritten while
// servers verify, lists that are not yet valid, and the folder named only by X509_CERT_DIR.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.h"
#include "verify_fixture.h"

using namespace varn::testing;

namespace {

// Written aside and renamed over the old file, as list updaters do.
void replace_file(const std::string &path, const std::string &content) {
    std::string aside = path + ".new";
    write_file(aside, content, 0644);
    ASSERT_EQ(std::rename(aside.c_str(), path.c_str()), 0) << path;
}

// Rewritten in place, as `cp new r0` does: cut to nothing, then written (here in pieces).
void rewrite_in_place(const std::string &path, const std::string &content) {
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return;
    std::size_t half = content.size() / 2;
    std::fwrite(content.data(), 1, half, out);
    std::fflush(out);
    std::fwrite(content.data() + half, 1, content.size() - half, out);
    std::fclose(out);
}

// Long enough for files written now to count as settled, so that what was read of them is kept.
constexpr std::chrono::milliseconds kSettled{60};

class Revocation : public Verify {
  protected:
    // A folder of its own with the CA, the policy and the given list files, each holding the
    // given lists in order.
    std::string folder_with(const std::vector<std::vector<std::string>> &files) {
        fresh = std::make_unique<CaFolder>();
        fresh->add_ca(ca.cert.get());
        fresh->write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
        for (std::size_t k = 0; k < files.size(); ++k) {
            std::string text;
            for (const std::string &pem : files[k]) text += pem;
            write_file(list_path(*fresh, k), text, 0644);
        }
        settings.cert_dir = const_cast<char *>(fresh->path().c_str());
        proxy_verify_init(&state, &settings);
        return fresh->path();
    }
    std::string list_path(const CaFolder &f, std::size_t k) const {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "/%08lx.r%zu", X509_subject_name_hash(ca.cert.get()), k);
        return f.path() + leaf;
    }
    std::string list(CrlSpec spec) const { return pem_of(make_crl(ca, std::move(spec)).get()); }

    std::unique_ptr<CaFolder> fresh;
};

}  // namespace

// Every list in every <hash>.r<n> file of the CA counts: a serial listed in any of them is
// revoked, and each list the CA issued must be signed by it and current.
TEST_F(Revocation, EveryListOfTheCaCounts) {
    Credential other_ca = make_ca("/C=YY/O=Other Lab/CN=Other Lab CA", CertSpec{.key_index = 3});
    const std::string older = list(CrlSpec{.last_update = -7200});
    const std::string revoking = list(CrlSpec{.revoked_serials_hex = {"2A"}});
    const std::string others = list(CrlSpec{.revoked_serials_hex = {"10", "99"}});
    const std::string expired = list(CrlSpec{.last_update = -7200, .next_update = -3600});
    const std::string forged = list(CrlSpec{.corrupt_signature = true});
    // A list of another CA under the same file name: it says nothing about this CA's users.
    const std::string foreign = [&] {
        X509CrlPtr crl = make_crl(other_ca, CrlSpec{.revoked_serials_hex = {"2A"}});
        return pem_of(crl.get());
    }();
    const std::string revoked_data = "Serial number = 42 (0x2A) Subject=" + user.subject();
    const struct {
        const char *label;
        std::vector<std::vector<std::string>> files;
        int reason;  // 0: verifies
        const char *error;
        bool on_ca;
    } cases[] = {
        {"revoked only in r1, beside an older r0",
         {{older}, {revoking}},
         124,
         "certificate revoked",
         false},
        {"revoked only in the second list of r0",
         {{older, revoking}},
         124,
         "certificate revoked",
         false},
        {"revoked in r0, not in r1", {{revoking}, {others}}, 124, "certificate revoked", false},
        {"revoked in r2", {{older}, {others}, {revoking}}, 124, "certificate revoked", false},
        {"no list revokes", {{older, others}, {others}}, 0, nullptr, false},
        {"r1 is outdated", {{others}, {expired}}, 123, "CRL has expired", true},
        {"the second list of r0 is forged", {{others, forged}}, 121, "CRL signature failure", true},
        {"another CA's list filed beside", {{others, foreign}}, 0, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        folder_with(c.files);
        Credential p = make_proxy(user);
        EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), c.reason == 0 ? 1 : 0)
            << describe(records);
        if (c.reason == 0) {
            EXPECT_TRUE(records.empty()) << describe(records);
        } else {
            ASSERT_GE(records.size(), 2u) << describe(records);
            std::vector<ErrorRecord> last(records.end() - 2, records.end());
            EXPECT_EQ(last, (std::vector<ErrorRecord>{
                                cb(c.reason, c.reason == 124 ? revoked_data : ""),
                                failed(c.error, c.on_ca ? ca.cert.get() : user.cert.get())}))
                << describe(records);
        }
        proxy_verify_release(&state);
    }
}

// The openssl command line, as an independent verifier, reads the same folder the same way.
TEST_F(Revocation, OpensslAgreesOnAListInR1) {
    std::string dir = folder_with(
        {{list(CrlSpec{.last_update = -7200})}, {list(CrlSpec{.revoked_serials_hex = {"2A"}})}});
    std::string cert = dir + "/user.pem";
    write_file(cert, pem_of(user.cert.get()));
    CommandResult r = run_command("openssl verify -crl_check -CApath " + dir + " " + cert);
    EXPECT_NE(r.out.find("certificate revoked"), std::string::npos) << r.out;
    Credential p = make_proxy(user);
    EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 0);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), failed("certificate revoked", user.cert.get())) << describe(records);
}

// The bytes judged are the bytes used: while a writer rewrites the list in place (cut to
// nothing, then written), every verification sees either a whole list, which revokes the
// user, or a file it cannot read, which fails the check. None accepts the user.
TEST_F(Revocation, AListRewrittenInPlaceNeverLetsTheRevokedUserThrough) {
    const std::string a = list(CrlSpec{.revoked_serials_hex = {"2A"}});
    const std::string b =
        list(CrlSpec{.revoked_serials_hex = {"10", "2A", "99"}, .last_update = -60});
    folder_with({{a}});
    const std::string path = list_path(*fresh, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> rewrites{0};
    std::thread writer([&] {
        for (bool flip = false; !stop.load(); flip = !flip) {
            rewrite_in_place(path, flip ? a : b);
            rewrites.fetch_add(1);
        }
    });
    Credential p = make_proxy(user);
    X509StackPtr chain = stack_of({user.cert.get()});
    int accepted = 0, revoked = 0, unreadable = 0, other = 0;
    constexpr int kVerifications = 2000;
    for (int i = 0; i < kVerifications; ++i) {
        proxy_verify_init(&state, &settings);
        if (proxy_verify_cert_chain(p.cert.get(), chain.get(), &state) == 1) ++accepted;
        proxy_verify_release(&state);
        std::vector<ErrorRecord> got = drain_errors();
        int reason = got.size() >= 2 ? got[got.size() - 2].reason : 0;
        if (reason == 124)
            ++revoked;
        else if (reason == 115)
            ++unreadable;
        else
            ++other;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(other, 0) << "refused for another reason";
    EXPECT_EQ(revoked + unreadable, kVerifications);
    EXPECT_GT(rewrites.load(), 100) << "the writer hardly ran";
}

// A list whose this-update time lies ahead fails every chain through its CA, as an outdated
// one does, with its own record.
TEST_F(Revocation, AListNotYetValidFailsLikeAnOutdatedOne) {
    folder_with({{list(CrlSpec{.last_update = 3600, .next_update = 7 * 24 * 3600})}});
    Credential p = make_proxy(user);
    EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 0);
    EXPECT_EQ(records,
              (std::vector<ErrorRecord>{cb(143), failed("CRL is not yet valid", ca.cert.get())}))
        << describe(records);
    ERR_load_prxyerr_strings(0);
    EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(128, 0, 143)),
                 "CRL not yet valid, revoking all certs till it is");
}

// Settings that name no folder: the CAs, the lists and the policy all come from X509_CERT_DIR.
TEST_F(Revocation, WithoutAFolderInTheSettingsEverythingComesFromX509CertDir) {
    const struct {
        const char *label;
        bool damaged;
    } cases[] = {{"a list revokes the user", false}, {"the list cannot be read", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string dir = folder_with({{list(CrlSpec{.revoked_serials_hex = {"2A"}})}});
        std::string path = list_path(*fresh, 0);
        if (c.damaged) write_file(path, read_file(path).substr(0, 200), 0644);
        EnvGuard env("X509_CERT_DIR", dir);
        settings.cert_dir = nullptr;
        proxy_verify_init(&state, &settings);
        Credential p = make_proxy(user);
        EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 0);
        std::vector<ErrorRecord> want =
            c.damaged
                ? std::vector<ErrorRecord>{cb(115, "\n        File=" + path),
                                           failed("unable to get certificate CRL", ca.cert.get())}
                : std::vector<ErrorRecord>{
                      cb(124, "Serial number = 42 (0x2A) Subject=" + user.subject()),
                      failed("certificate revoked", user.cert.get())};
        EXPECT_EQ(records, want) << describe(records);
        proxy_verify_release(&state);
    }
}

// A CA renewed with a new key under the same name, both certificates in the folder, and its list
// signed with the new key: the list passes for the new certificate and fails for the old one,
// whichever was judged first, also once the list is kept with the verdict of the first.
TEST_F(Revocation, AListIsJudgedWithTheKeyOfEachCertificateOfItsCa) {
    Credential renewed = make_ca(ca.subject(), CertSpec{.key_index = 4});
    Credential renewed_user =
        make_user(renewed, std::string(kOrg) + "/CN=John Doe", CertSpec{.key_index = 5});
    // A folder with both certificates and the list, left to settle so that the list is kept.
    auto folder_of_both = [&] {
        auto f = std::make_unique<CaFolder>();
        f->add_ca(ca.cert.get());
        f->add_ca(renewed.cert.get());
        f->add_crl(make_crl(renewed).get());
        f->write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
        settings.cert_dir = const_cast<char *>(f->path().c_str());
        std::this_thread::sleep_for(kSettled);
        return f;
    };
    std::unique_ptr<CaFolder> f = folder_of_both();
    Credential new_proxy = make_proxy(renewed_user), old_proxy = make_proxy(user);
    auto check_new = [&] {
        proxy_verify_init(&state, &settings);
        EXPECT_EQ(verify(new_proxy.cert.get(), {renewed_user.cert.get()}), 1) << describe(records);
        proxy_verify_release(&state);
    };
    auto check_old = [&] {
        proxy_verify_init(&state, &settings);
        EXPECT_EQ(verify(old_proxy.cert.get(), {user.cert.get()}), 0);
        ASSERT_GE(records.size(), 2u) << describe(records);
        std::vector<ErrorRecord> last(records.end() - 2, records.end());
        EXPECT_EQ(last, (std::vector<ErrorRecord>{cb(121),
                                                  failed("CRL signature failure", ca.cert.get())}))
            << describe(records);
        proxy_verify_release(&state);
    };
    check_new();
    check_old();
    // The folder read afresh: the old certificate judged first this time.
    std::unique_ptr<CaFolder> g = folder_of_both();
    check_old();
    check_new();
}
