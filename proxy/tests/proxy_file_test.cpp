// Name comparison, the proxy file and proxy_create_local, and the UTCTime conversion.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "error_queue/error_queue.h"
#include "fresh_process/fresh_process.h"
#include "pki/pki.h"
#include "sslutils.h"

using namespace varn::testing;
namespace fs = std::filesystem;

namespace {

// A BIO that takes the first `limit` bytes and then refuses to write.
BIO *limited_sink(std::size_t limit, std::string *written) {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "limited sink");
        BIO_meth_set_write(m, [](BIO *b, const char *data, int len) -> int {
            auto *state = static_cast<std::pair<std::size_t, std::string *> *>(BIO_get_data(b));
            if (state->second->size() + static_cast<std::size_t>(len) > state->first) return -1;
            state->second->append(data, static_cast<std::size_t>(len));
            return len;
        });
        BIO_meth_set_puts(m, [](BIO *b, const char *s) -> int {
            return BIO_write(b, s, static_cast<int>(strlen(s)));
        });
        BIO_meth_set_ctrl(
            m, [](BIO *, int cmd, long, void *) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
        BIO_meth_set_create(m, [](BIO *b) -> int {
            BIO_set_init(b, 1);
            return 1;
        });
        BIO_meth_set_destroy(m, [](BIO *b) -> int {
            delete static_cast<std::pair<std::size_t, std::string *> *>(BIO_get_data(b));
            return 1;
        });
        return m;
    }();
    BIO *b = BIO_new(method);
    BIO_set_data(b, new std::pair<std::size_t, std::string *>(limit, written));
    return b;
}

std::string marshal(X509 *ncert, EVP_PKEY *nkey, X509 *signer, STACK_OF(X509) * chain) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(proxy_marshal_bp(bio.get(), ncert, nkey, signer, chain), 0);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::vector<std::string> subjects(const std::string &pem) {
    std::vector<std::string> out;
    for (auto &c : read_certs(pem)) out.push_back(subject_of(c.get()));
    return out;
}

}  // namespace

TEST(NameEntriesCmp, ComparesValuesThenObjectsFromTheLastEntry) {
    auto utf8_name = [](const char *cn) {
        X509NamePtr n(X509_NAME_new());
        X509_NAME_add_entry_by_txt(n.get(), "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("Org"), -1, -1, 0);
        X509_NAME_ENTRY *e =
            X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_UTF8STRING,
                                          reinterpret_cast<const unsigned char *>(cn), -1);
        X509_NAME_add_entry(n.get(), e, -1, 0);
        X509_NAME_ENTRY_free(e);
        return n;
    };
    auto printable_name = [](const char *cn) {
        X509NamePtr n(X509_NAME_new());
        X509_NAME_add_entry_by_txt(n.get(), "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("Org"), -1, -1, 0);
        X509_NAME_ENTRY *e =
            X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_PRINTABLESTRING,
                                          reinterpret_cast<const unsigned char *>(cn), -1);
        X509_NAME_add_entry(n.get(), e, -1, 0);
        X509_NAME_ENTRY_free(e);
        return n;
    };
    EXPECT_EQ(name_entries_cmp(utf8_name("proxy").get(), printable_name("proxy").get()), 0);

    // One multi-valued RDN against two single-valued ones with the same entries.
    X509NamePtr grouped(X509_NAME_new()), flat(X509_NAME_new());
    X509_NAME_add_entry_by_txt(grouped.get(), "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Org"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(grouped.get(), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("x"), -1, -1, 1);
    X509_NAME_add_entry_by_txt(flat.get(), "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Org"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(flat.get(), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("x"), -1, -1, 0);
    EXPECT_EQ(name_entries_cmp(grouped.get(), flat.get()), 0);

    static const struct {
        const char *label;
        const char *a;
        const char *b;
        int sign;  // expected sign of the result; 2: any non-zero
    } cases[] = {
        {"equal", "/C=XX/O=Org/CN=a", "/C=XX/O=Org/CN=a", 0},
        {"fewer entries", "/O=Org/CN=a", "/C=XX/O=Org/CN=a", -1},
        {"more entries", "/C=XX/O=Org/CN=a/CN=b", "/C=XX/O=Org/CN=a", 1},
        {"shorter last value", "/O=Org/CN=ab", "/O=Org/CN=abc", -1},
        {"lower byte", "/O=Org/CN=abc", "/O=Org/CN=abd", -1},
        {"higher byte", "/O=Org/CN=abe", "/O=Org/CN=abd", 1},
        {"same values, other field", "/O=Org/OU=x", "/O=Org/CN=x", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        int r = name_entries_cmp(name(c.a).get(), name(c.b).get());
        if (c.sign == 2)
            EXPECT_NE(r, 0);
        else
            EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

class ProxyFile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ERR_load_prxyerr_strings(0); }
    void SetUp() override { ERR_clear_error(); }

    Credential root = make_ca("/C=XX/O=Example Org/CN=Example Root");
    Credential inter =
        issue(root, CertSpec{.subject = "/C=XX/O=Example Org/CN=Example Intermediate", .ca = true});
    Credential user = make_user(inter, "/C=XX/O=Example Org/CN=Jane Roe");
    TempDir dir;

    proxy_cred_desc *loaded(STACK_OF(X509) *chain = nullptr) {
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        X509_up_ref(user.cert.get());
        EVP_PKEY_up_ref(user.key.get());
        pcd->user_cert = user.cert.get();
        pcd->user_key = user.key.get();
        pcd->chain = chain;
        return pcd;
    }
};

TEST_F(ProxyFile, ChainOfCaAndUserWritesOnlyProxyKeyAndUser) {
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Example CA");
    Credential u = make_user(ca, "/C=XX/O=Example Org/CN=John Doe");
    Credential p = make_proxy(u);
    X509StackPtr chain = stack_of({ca.cert.get(), u.cert.get()});
    std::string pem = marshal(p.cert.get(), p.key.get(), u.cert.get(), chain.get());
    EXPECT_EQ(subjects(pem), (std::vector<std::string>{p.subject(), u.subject()}));
    EXPECT_NE(pem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(pem.find("ENCRYPTED"), std::string::npos);
}

TEST_F(ProxyFile, ProxyOfAProxyWalksTheChainFromItsEnd) {
    Credential p1 = make_proxy(user);
    Credential p2 = make_proxy(p1);
    X509StackPtr chain = stack_of({user.cert.get(), inter.cert.get(), root.cert.get()});
    std::string pem = marshal(p2.cert.get(), p2.key.get(), p1.cert.get(), chain.get());
    EXPECT_EQ(subjects(pem), (std::vector<std::string>{p2.subject(), p1.subject(), inter.subject(),
                                                       user.subject()}));
}

TEST_F(ProxyFile, MarshalReportsTheStepThatFailed) {
    Credential p = make_proxy(user);
    X509StackPtr chain = stack_of({inter.cert.get()});
    std::string full = marshal(p.cert.get(), p.key.get(), user.cert.get(), chain.get());
    std::string cert_pem = pem_of(p.cert.get());
    std::string key_pem = pem_of(p.key.get());
    std::string user_pem = pem_of(user.cert.get());
    static const struct {
        const char *label;
        int step;
    } cases[] = {{"proxy certificate", PROXY_MARSHAL_CERT_FAILED},
                 {"private key", PROXY_MARSHAL_KEY_FAILED},
                 {"signer", PROXY_MARSHAL_SIGNER_FAILED},
                 {"chain", PROXY_MARSHAL_CHAIN_FAILED}};
    std::size_t limits[] = {cert_pem.size() - 1, cert_pem.size() + key_pem.size() - 1,
                            cert_pem.size() + key_pem.size() + user_pem.size() - 1,
                            full.size() - 1};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(cases[i].label);
        std::string written;
        BioPtr sink(limited_sink(limits[i], &written));
        EXPECT_EQ(
            proxy_marshal_bp(sink.get(), p.cert.get(), p.key.get(), user.cert.get(), chain.get()),
            cases[i].step);
        ERR_clear_error();
    }
}

TEST_F(ProxyFile, CreateLocalWritesAFileTheOpensslToolReads) {
    std::string path = dir.file("x509up_test");
    proxy_cred_desc *pcd = loaded(stack_of({root.cert.get(), inter.cert.get()}).release());
    time_t before = time(nullptr);
    ASSERT_EQ(proxy_create_local(pcd, path.c_str(), 8, 1024, 0, nullptr), 0)
        << describe(drain_errors());
    time_t after = time(nullptr);
    proxy_cred_desc_free(pcd);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CommandResult subject =
        run_command("openssl x509 -in " + path + " -noout -subject -nameopt compat");
    EXPECT_EQ(subject.status, 0);
    EXPECT_EQ(subject.out, "subject=" + user.subject() + "/CN=proxy\n");
    CommandResult key_mod = run_command("openssl rsa -in " + path + " -noout -modulus");
    CommandResult cert_mod = run_command("openssl x509 -in " + path + " -noout -modulus");
    EXPECT_EQ(key_mod.status, 0);
    EXPECT_EQ(key_mod.out, cert_mod.out);
    EXPECT_NE(key_mod.out.find("Modulus="), std::string::npos);
    CommandResult dates =
        run_command("openssl x509 -in " + path + " -noout -startdate -dateopt iso_8601");
    ASSERT_EQ(dates.status, 0) << dates.out;
    struct tm tm {};
    ASSERT_NE(strptime(dates.out.c_str(), "notBefore=%Y-%m-%d %H:%M:%SZ", &tm), nullptr)
        << dates.out;
    time_t not_before = timegm(&tm);
    EXPECT_GE(not_before, before - 300);
    EXPECT_LE(not_before, after - 300);

    // Proxy, then the signer; the chain's root is self-signed and left out.
    EXPECT_EQ(
        subjects(read_file(path)),
        (std::vector<std::string>{user.subject() + "/CN=proxy", user.subject(), inter.subject()}));
}

TEST_F(ProxyFile, CreateLocalFailuresLeaveTheOldProxyWhole) {
    std::string path = dir.file("proxy");
    const std::string old = "old proxy contents\n";
    struct Case {
        const char *label;
        std::function<std::string()> path;
        int hours;
        int bits;
        bool as_nobody;
        bool file_limit;  // writes fail as on a full disk
        int func_reason;  // the last record's reason
        const char *func;
        std::string data;  // the last record's data; for 111 only
        int sys;           // errno of the system record before it; 0: none
    };
    std::string missing_dir = dir.file("no-such-dir/proxy");
    const Case cases[] = {
        {"key generation fails", [&] { return path; }, 1, 100, false, false, 101, "proxy_genreq",
         "", 0},
        {"folder does not exist", [&] { return missing_dir; }, 1, 1024, false, false, 111,
         "proxy_local_create", "\n        Open failed for File=" + missing_dir, ENOENT},
        {"folder not writable", [&] { return path; }, 1, 1024, true, false, 111,
         "proxy_local_create", "\n        Open failed for File=" + path, EACCES},
        {"disk full", [&] { return path; }, 1, 1024, false, true, 111, "proxy_local_create",
         "\n        Write failed for File=" + path, EFBIG},
        {"negative lifetime", [&] { return path; }, -5, 1024, false, false, 111,
         "proxy_local_create", "\n        Lifetime of -5 hours for File=" + path, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(path.c_str());
        write_file(path, old, 0644);
        // The old proxy is nobody's own: only the folder keeps the new one out.
        if (c.as_nobody) ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        chmod(dir.path().c_str(), c.as_nobody ? 0755 : 0700);
        EXPECT_EQ(
            in_fresh_process([&] {
                ASSERT_TRUE(!c.as_nobody || drop_privileges()) << "cannot drop privileges";
                if (c.file_limit) {
                    signal(SIGXFSZ, SIG_IGN);
                    rlimit lim{100, 100};
                    setrlimit(RLIMIT_FSIZE, &lim);
                }
                proxy_cred_desc *pcd = loaded();
                int r = proxy_create_local(pcd, c.path().c_str(), c.hours, c.bits, 0, nullptr);
                proxy_cred_desc_free(pcd);
                auto records = drain_errors();
                EXPECT_EQ(r, -1);
                EXPECT_FALSE(records.empty() || records.back().func != c.func ||
                             records.back().reason != c.func_reason || records.back().lib != 128)
                    << "records: " << describe(records);
                if (c.func_reason == 111)
                    EXPECT_FALSE(records.empty() || records.back().data != c.data)
                        << "data: " << describe(records);
                std::size_t expected = c.sys != 0 ? 2 : 1;
                if (c.func_reason == 111)
                    EXPECT_FALSE(
                        records.size() != expected ||
                        (c.sys != 0 && !(records[0] == system_record(records[0].func, c.sys))))
                        << "system record: " << describe(records);
            }),
            "");
        EXPECT_EQ(read_file(path), old);
        std::size_t entries = 0;
        for (auto &e : fs::directory_iterator(dir.path())) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
    }
    chmod(dir.path().c_str(), 0700);
}

TEST_F(ProxyFile, CreateLocalReplacesAnOlderFileAndNeverWritesThroughALink) {
    std::string path = dir.file("proxy");
    write_file(path, "old\n", 0644);
    proxy_cred_desc *pcd = loaded();
    ASSERT_EQ(proxy_create_local(pcd, path.c_str(), 1, 1024, 1, nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto certs = read_certs(read_file(path));
    ASSERT_FALSE(certs.empty());
    EXPECT_EQ(subject_of(certs[0].get()), user.subject() + "/CN=limited proxy");

    // A link planted at the path by someone else: the link is replaced, its target untouched.
    std::string target = dir.file("victim");
    write_file(target, "victim\n", 0644);
    std::remove(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(proxy_create_local(pcd, path.c_str(), 1, 1024, 0, nullptr), 0);
    proxy_cred_desc_free(pcd);
    EXPECT_EQ(read_file(target), "victim\n");
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ProxyFile, LongestLifetimeDoesNotOverflow) {
    std::string path = dir.file("long");
    // A signer that outlives the longest lifetime, so that the proxy's end is its own.
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Lasting CA",
                            CertSpec{.not_after = 1200L * 366 * 24 * 3600});
    user = make_user(ca, "/C=XX/O=Example Org/CN=Jane Roe",
                     CertSpec{.not_after = 1200L * 366 * 24 * 3600});
    proxy_cred_desc *pcd = loaded();
    ASSERT_EQ(proxy_create_local(pcd, path.c_str(), 9999999, 1024, 0, nullptr), 0);
    proxy_cred_desc_free(pcd);
    auto certs = read_certs(read_file(path));
    ASSERT_FALSE(certs.empty());
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certs[0].get()),
                             X509_get0_notAfter(certs[0].get())),
              1);
    EXPECT_EQ(days * 86400LL + seconds, 9999999LL * 3600 + 300);
}

// A certificate time in seconds since the epoch.
std::time_t seconds_of(const ASN1_TIME *t) {
    struct tm tm {};
    return ASN1_TIME_to_tm(t, &tm) == 1 ? timegm(&tm) : -1;
}

// However long a lifetime is asked for, the proxy ends no later than the first certificate
// behind it, in both kinds of proxy; hours 0 is the signer's end unless its chain ends sooner.
TEST_F(ProxyFile, ProxyEndsNoLaterThanItsSignersChain) {
    const long day = 24 * 3600;
    enum Ends { kAsked, kSigner, kChain, kRefused };
    struct Case {
        const char *label;
        int hours;
        long user_ends, chain_ends;  // seconds from now; chain_ends 0: no chain in the file
        Ends ends;
    } const cases[] = {
        {"short lifetime is kept", 8, 30 * day, 0, kAsked},
        {"longest lifetime ends with the signer", 9999999, 30 * day, 0, kSigner},
        {"just past the signer's end", 2, 3600, 0, kSigner},
        {"an intermediate ending first", 9999999, 30 * day, 10 * day, kChain},
        {"hours 0 with a longer chain", 0, 30 * day, 60 * day, kSigner},
        {"hours 0 with a chain ending first", 0, 30 * day, 10 * day, kChain},
        {"a chain that outlives the lifetime", 8, 30 * day, 10 * day, kAsked},
        {"signer already ended", 8, -60, 0, kRefused},
        {"intermediate already ended", 8, 30 * day, -60, kRefused},
    };
    for (bool rfc : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.label) + (rfc ? " (RFC 3820)" : ""));
            Credential mid = issue(root, CertSpec{.subject = "/C=XX/O=Example Org/CN=Short CA",
                                                  .not_after = c.chain_ends ? c.chain_ends : day,
                                                  .ca = true});
            user = make_user(mid, "/C=XX/O=Example Org/CN=Jane Roe",
                             CertSpec{.not_after = c.user_ends});
            X509StackPtr chain = stack_of({mid.cert.get(), root.cert.get()});
            std::string path = dir.file("proxy");
            write_file(path, "old\n");
            proxy_cred_desc *pcd = loaded(c.chain_ends != 0 ? chain.release() : nullptr);
            // The proxy's times are taken between these two readings, however long its key takes.
            const std::time_t before = std::time(nullptr);
            int r = rfc ? proxy_create_local_rfc3820(pcd, path.c_str(), c.hours, 1024,
                                                     PROXY_RFC3820_INHERIT_ALL, nullptr)
                        : proxy_create_local(pcd, path.c_str(), c.hours, 1024, 0, nullptr);
            const std::time_t after = std::time(nullptr);
            proxy_cred_desc_free(pcd);
            auto records = drain_errors();
            if (c.ends == kRefused) {
                EXPECT_EQ(r, -1);
                ASSERT_EQ(records.size(), 1u) << describe(records);
                EXPECT_EQ(records[0].func, "proxy_local_create");
                EXPECT_EQ(records[0].reason, 120);
                EXPECT_NE(records[0].data.find(c.user_ends < 0 ? "CN=Jane Roe" : "CN=Short CA"),
                          std::string::npos)
                    << records[0].data;
                EXPECT_EQ(read_file(path), "old\n");
                continue;
            }
            ASSERT_EQ(r, 0) << describe(records);
            EXPECT_TRUE(records.empty()) << describe(records);
            auto certs = read_certs(read_file(path));
            ASSERT_FALSE(certs.empty());
            const ASN1_TIME *end = X509_get0_notAfter(certs[0].get());
            switch (c.ends) {
                case kAsked:
                    EXPECT_GE(seconds_of(end), before + c.hours * 3600L);
                    EXPECT_LE(seconds_of(end), after + c.hours * 3600L);
                    break;
                case kSigner:
                    EXPECT_EQ(ASN1_TIME_compare(end, X509_get0_notAfter(user.cert.get())), 0);
                    break;
                case kChain:
                    EXPECT_EQ(ASN1_TIME_compare(end, X509_get0_notAfter(mid.cert.get())), 0);
                    break;
                case kRefused:
                    break;
            }
            // The start is back-dated as always, whatever the end.
            const std::time_t start = seconds_of(X509_get0_notBefore(certs[0].get()));
            EXPECT_GE(start, before - 300);
            EXPECT_LE(start, after - 300);
        }
    }
}

TEST(UtcTime, ConvertsToCalendarTime) {
    static const struct {
        const char *text;
        time_t expected;
    } cases[] = {
        {"0201011200Z", 1009886400},
        {"0201011300+0100", 1009886400},
        {"0201011100-0100", 1009886400},
        {"020101120030Z", 1009886430},
        {"020101133030+0130", 1009886430},
        {"700101000000Z", 0},
        {"491231235959Z", 2524607999},
        {"500101000000Z", 2524608000},
        {"991231235959Z", 946684799},
        {"0201011200", 0},           // ten characters
        {"0201011200X", 0},          // no zone
        {"02010112003", 0},          // a seconds digit where the zone should be
        {"0201011200+01", 0},        // short offset
        {"020101120000+010000", 0},  // 19 characters
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Exactly the value's bytes, with no NUL after them: nothing past the length is read.
        std::size_t n = std::strlen(c.text);
        auto *bytes = static_cast<unsigned char *>(OPENSSL_malloc(n));
        std::memcpy(bytes, c.text, n);
        ASN1_UTCTIME *t = ASN1_UTCTIME_new();
        ASN1_STRING_set0(t, bytes, static_cast<int>(n));
        EXPECT_EQ(ASN1_UTCTIME_mktime(t), c.expected);
        ASN1_UTCTIME_free(t);
    }
}
