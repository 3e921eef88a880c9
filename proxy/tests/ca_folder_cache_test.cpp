// What the process keeps of the trusted folder: used again only while a file stands as it was
// read and has settled, read again on any change, and answering as a fresh read would.
#include "ca_folder_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "verify_fixture.h"

using namespace varn::testing;

namespace {

// Overwrites the file's bytes where it stands: same inode, and (for the same length) the same
// size; only the file times tell the change.
void overwrite(const std::string &path, const std::string &content) {
    std::FILE *out = std::fopen(path.c_str(), "r+");
    ASSERT_NE(out, nullptr) << path;
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), out), content.size());
    ASSERT_EQ(ftruncate(fileno(out), static_cast<off_t>(content.size())), 0);
    std::fclose(out);
}

// Long enough for a file written now to count as settled on any file system that keeps
// fractions of a second.
void let_settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

class FolderCache : public Verify {
  protected:
    int verify_proxy() {
        proxy_verify_init(&state, &settings);
        int r = verify(proxy.cert.get(), {user.cert.get()});
        proxy_verify_release(&state);
        return r;
    }
    std::string list_path() const {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "/%08lx.r0", X509_subject_name_hash(ca.cert.get()));
        return folder.path() + leaf;
    }
    std::string policy_path() const { return folder.path() + "/ca-signing-policy.conf"; }
    // The CA's list replaced by one holding text, left to settle so that it is kept.
    void replace_and_settle(const std::string &text) {
        write_file(list_path() + ".new", text, 0644);
        ASSERT_EQ(std::rename((list_path() + ".new").c_str(), list_path().c_str()), 0);
        let_settle();
    }

    Credential proxy = make_proxy(user);
};

}  // namespace

// A settled file that stands as it was read is not read again; any change to it is read.
TEST_F(FolderCache, ASettledFileIsReadOnceAndAgainOnlyWhenItChanges) {
    ASSERT_EQ(verify_proxy(), 1) << describe(records);
    let_settle();
    ASSERT_EQ(verify_proxy(), 1) << describe(records);  // read once more: it had not settled
    long before = varn::ca_folder::files_read();
    EXPECT_EQ(verify_proxy(), 1) << describe(records);
    EXPECT_EQ(verify_proxy(), 1) << describe(records);
    EXPECT_EQ(varn::ca_folder::files_read(), before) << "a settled, unchanged file was read";

    // Touched only: the same bytes, a new change time.
    ASSERT_EQ(utimensat(AT_FDCWD, list_path().c_str(), nullptr, 0), 0);
    EXPECT_EQ(verify_proxy(), 1) << describe(records);
    EXPECT_EQ(varn::ca_folder::files_read(), before + 1);
}

// Written in place with the same length, again and again faster than the file clock ticks: the
// file keeps its inode, its size and often its times, and each verification still answers for
// the bytes that stand in the file now.
TEST_F(FolderCache, AFileChangedWithinTheClocksResolutionIsNeverServedFromMemory) {
    const std::string revoking = pem_of(make_crl(ca, CrlSpec{.revoked_serials_hex = {"2A"}}).get());
    const std::string other = pem_of(make_crl(ca, CrlSpec{.revoked_serials_hex = {"2B"}}).get());
    ASSERT_EQ(revoking.size(), other.size());
    const std::string allowed = policy_entry(ca.subject(), {std::string(kOrg) + "/CN=Jane*"});
    const std::string forbidden = policy_entry(ca.subject(), {std::string(kOrg) + "/CN=John*"});
    ASSERT_EQ(allowed.size(), forbidden.size());
    int wrong = 0;
    for (int i = 0; i < 300; ++i) {
        bool revoke = i % 2 == 0, forbid = i % 3 == 0;
        overwrite(list_path(), revoke ? revoking : other);
        overwrite(policy_path(), forbid ? forbidden : allowed);
        int r = verify_proxy();
        int reason = records.size() >= 2 ? records[records.size() - 2].reason : 0;
        int want = revoke ? 124 : forbid ? 130 : 0;
        if (r != (want == 0 ? 1 : 0) || reason != want) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// Replaced by rename, as updaters do, a policy counts from the next verification.
TEST_F(FolderCache, AReplacedPolicyCountsAtOnce) {
    const std::string forbidden = policy_entry(ca.subject(), {std::string(kOrg) + "/CN=John*"});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        let_settle();
        EXPECT_EQ(verify_proxy(), 1) << describe(records);
        write_file(policy_path() + ".new", forbidden, 0644);
        ASSERT_EQ(std::rename((policy_path() + ".new").c_str(), policy_path().c_str()), 0);
        EXPECT_EQ(verify_proxy(), 0);
        EXPECT_EQ(records.front(), cb(130)) << describe(records);
        folder.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
    }
}

// Rewritten with the same length and its modification time put back, as a copy that keeps file
// times does: only the change time tells, and the new bytes count.
TEST_F(FolderCache, AFileWhoseModificationTimeWasPutBackIsReadAgain) {
    const std::string passing = pem_of(make_crl(ca, CrlSpec{.revoked_serials_hex = {"2B"}}).get());
    const std::string revoking = pem_of(make_crl(ca, CrlSpec{.revoked_serials_hex = {"2A"}}).get());
    ASSERT_EQ(passing.size(), revoking.size());
    replace_and_settle(passing);
    ASSERT_EQ(verify_proxy(), 1) << describe(records);
    ASSERT_EQ(verify_proxy(), 1) << describe(records);  // from memory now
    struct stat written;
    ASSERT_EQ(stat(list_path().c_str(), &written), 0);
    overwrite(list_path(), revoking);
    const struct timespec times[2] = {{0, UTIME_OMIT}, written.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, list_path().c_str(), times, 0), 0);
    let_settle();
    EXPECT_EQ(verify_proxy(), 0);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front(), cb(124, "Serial number = 42 (0x2A) Subject=" + user.subject()));
}

namespace {

// The answer of the kit's whole sequence on a policy file read afresh.
int32_t fresh_answer(const std::string &path, const std::string &ca_name,
                     const std::string &subject) {
    gaa_sec_context *context = nullptr;
    gaa_rights *right = nullptr;
    gaa_buffer *options = nullptr;
    gaa_policy_source *source = nullptr;
    gaa_principals *policy = nullptr;
    gaa_answer *answer = nullptr;
    int32_t minor = 0, verdict = -2;
    gaa_tolvex_initialize(&context, &right, &options, &source, ca_name.c_str(), subject.c_str(),
                          path.c_str());
    if (gaa_get_object_policy_info(&minor, nullptr, source, gaa_tolvex_policy_retrieve, &policy) ==
        0)
        verdict = gaa_check_authorization(&minor, context, policy, right, options, &answer);
    if (policy != nullptr) gaa_release_principals(&minor, &policy);
    gaa_tolvex_cleanup(&context, &right, options, &answer, source, nullptr);
    return verdict;
}

}  // namespace

// The kept policy, looked up through its index, answers every question as the whole policy read
// afresh does: which entry decides (the first for the CA, or an earlier "anybody" entry), its
// first right only, its conditions.
TEST(SigningPolicyIndex, AnswersAsTheWholePolicyReadAfresh) {
    const std::string ca = "/C=XX/O=Example Org/CN=Example CA";
    const std::string other = "/C=YY/O=Other Lab/CN=Other Lab CA";
    const std::string entry = policy_entry(ca, {"/C=XX/O=Example Org/CN=Jane*"});
    const std::string wide = policy_entry(ca, {"/C=XX/*"});
    const std::string anybody =
        "access_id_ANYBODY\npos_rights tolvex CA:sign\ncond_subjects tolvex '\"/C=ZZ/*\"'\n";
    const std::string no_conditions = "access_id_CA X509 '" + ca + "'\npos_rights tolvex CA:sign\n";
    const std::string negative = "access_id_CA X509 '" + ca + "'\nneg_rights tolvex CA:sign\n";
    const std::string unknown_condition =
        "access_id_CA X509 '" + ca + "'\npos_rights tolvex CA:sign\ncond_other tolvex 'x'\n";
    const std::string two_principals = "access_id_CA X509 '" + other + "'\naccess_id_CA X509 '" +
                                       ca + "'\npos_rights tolvex CA:sign\n";
    const std::string run_together = "access_id_CA X50 '9" + ca + "'\npos_rights tolvex CA:sign\n";
    std::string many;
    for (int i = 0; i < 500; ++i)
        many += policy_entry("/C=XX/O=Org " + std::to_string(i) + "/CN=CA", {"/C=XX/*"});
    const struct {
        const char *label;
        std::string text;
    } policies[] = {
        {"one entry", entry},
        {"the first of two entries for the CA decides", entry + wide},
        {"the later entry does not", wide + entry},
        {"anybody first decides for everyone", anybody + entry},
        {"anybody after the CA's entry", entry + anybody},
        {"anybody alone", anybody},
        {"no entry for the CA", policy_entry(other, {"/C=XX/*"})},
        {"no conditions", no_conditions},
        {"a negative first right", negative},
        {"a condition the library does not know", unknown_condition},
        {"two principals share the rights", two_principals},
        {"among many entries", many + entry + anybody},
        // Its authority and value, run together, spell the CA's.
        {"another principal whose words end elsewhere", run_together},
        {"the same, before the CA's entry", run_together + entry},
    };
    const std::string subjects[] = {"/C=XX/O=Example Org/CN=Jane Roe",
                                    "/C=XX/O=Example Org/CN=John Doe", "/C=ZZ/O=Elsewhere/CN=Z"};
    const std::string cas[] = {ca, other, "access_id_ANYBODY"};
    TempDir dir;
    for (const auto &p : policies) {
        SCOPED_TRACE(p.label);
        std::string path = dir.file("policy-" + std::to_string(&p - policies));
        write_file(path, p.text, 0644);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        varn::ca_folder::PolicyPtr kept = varn::ca_folder::policy_at(path, st);
        ASSERT_TRUE(kept->readable()) << kept->error_text();
        for (const std::string &who : cas) {
            for (const std::string &subject : subjects) {
                SCOPED_TRACE(who + " signs " + subject);
                EXPECT_EQ(kept->check(who.c_str(), subject.c_str()),
                          fresh_answer(path, who, subject));
            }
        }
    }
}

// A file is served from memory only once it is older than the clock that stamps it can tell
// apart: with fractions of a second, a few ticks of the kernel's coarse clock; with whole
// seconds (no fractions shown), two seconds, as file systems that keep two do.
TEST(FileIdentity, SettledOnlyWhenOlderThanTheFileClocksResolution) {
    struct timespec now {};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    auto at = [&](double seconds_ago, bool fractions) {
        struct stat st {};
        long long t = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec -
                      static_cast<long long>(seconds_ago * 1e9);
        st.st_mtim.tv_sec = st.st_ctim.tv_sec = static_cast<time_t>(t / 1000000000LL);
        st.st_mtim.tv_nsec = st.st_ctim.tv_nsec = fractions ? t % 1000000000LL : 0;
        if (fractions && st.st_mtim.tv_nsec == 0) st.st_mtim.tv_nsec = st.st_ctim.tv_nsec = 1;
        return varn::ca_folder::FileIdentity(st);
    };
    static const struct {
        const char *label;
        double age;
        bool fractions;
        bool settled;
    } cases[] = {
        {"just written", 0, true, false},
        {"stamped ahead of the clock", -5, true, false},
        {"a millisecond old", 0.001, true, false},
        {"a second old", 1, true, true},
        {"whole seconds, a second old", 1, false, false},
        {"whole seconds, three seconds old", 3, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(varn::ca_folder::settled(at(c.age, c.fractions)), c.settled);
    }
}

namespace {

// A list of the CA's holding these serials in this order; the entry at indirect (if any) names
// another certificate issuer, as entries of indirect lists do.
std::string list_of(const Credential &ca, const std::vector<std::string> &serials,
                    int indirect = -1) {
    X509CrlPtr crl = make_crl(ca, CrlSpec{.revoked_serials_hex = serials});
    if (indirect >= 0) {
        X509_REVOKED *entry = sk_X509_REVOKED_value(X509_CRL_get_REVOKED(crl.get()), indirect);
        GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
        GENERAL_NAME *name = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(name, GEN_DIRNAME,
                                X509_NAME_dup(varn::testing::name("/CN=Other").get()));
        sk_GENERAL_NAME_push(names, name);
        X509_REVOKED_add1_ext_i2d(entry, NID_certificate_issuer, names, 1, 0);
        GENERAL_NAMES_free(names);
        X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256());
    }
    return pem_of(crl.get());
}

}  // namespace

// A kept list is searched by a scan for its first few lookups and by a binary search once its
// entries are sorted: both find a serial wherever it stands, also in an entry that names
// another certificate issuer, and neither finds one that is not there.
TEST_F(FolderCache, AKeptListAnswersAlikeBeforeAndAfterItsEntriesAreSorted) {
    std::vector<std::string> shuffled;
    for (int i = 0; i < 3000; ++i) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", 0x1000 + (i * 7919) % 50000);
        shuffled.emplace_back(hex);
    }
    std::vector<std::string> with_user = shuffled;
    with_user[1234] = "2A";
    const struct {
        const char *label;
        std::string list;
        bool revoked;
    } cases[] = {
        {"among 3000 in no order", list_of(ca, with_user), true},
        {"3000 others", list_of(ca, shuffled), false},
        {"the only entry, naming another issuer", list_of(ca, {"2A"}, 0), true},
        {"the first entry, naming another issuer", list_of(ca, {"2A", "99", "10"}, 0), true},
        {"another entry names another issuer", list_of(ca, {"10", "99"}, 0), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        replace_and_settle(c.list);
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(verify_proxy(), c.revoked ? 0 : 1) << describe(records);
            if (c.revoked) EXPECT_EQ(records.front().reason, 124) << describe(records);
        }
    }
}

// A file whose first list is whole and whose second is cut short is a file that cannot be read,
// not a file of one list.
TEST_F(FolderCache, AWholeListFollowedByADamagedOneFailsTheCheck) {
    std::string good = list_of(ca, {"10"});
    std::string second = list_of(ca, {"2A"});
    replace_and_settle(good + second.substr(0, second.size() / 2));
    EXPECT_EQ(verify_proxy(), 0);
    EXPECT_EQ(records,
              (std::vector<ErrorRecord>{cb(115, "\n        File=" + list_path()),
                                        failed("unable to get certificate CRL", ca.cert.get())}))
        << describe(records);
}

// A policy that cannot be read lets nobody through, whoever asks.
TEST(SigningPolicyIndex, APolicyThatCannotBeReadAnswersNo) {
    TempDir dir;
    std::string path = dir.file("policy");
    write_file(path, "access_id_CA X509\n", 0644);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    varn::ca_folder::PolicyPtr kept = varn::ca_folder::policy_at(path, st);
    ASSERT_FALSE(kept->readable());
    for (const char *who : {"/C=XX/O=Example Org/CN=Example CA", "access_id_ANYBODY"})
        EXPECT_EQ(kept->check(who, "/C=XX/O=Example Org/CN=Jane Roe"), GAA_NO) << who;
}
