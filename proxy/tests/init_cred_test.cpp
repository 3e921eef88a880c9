// Setting up a process's credential from its proxy file, and the temporary delegated proxies.
#include "init_cred.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "env_guard.h"
#include "error_queue/error_queue.h"
#include "pki/pki.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

// Gives each test a new CA, a user signed by it, a folder holding the CA and an empty directory,
// with the environment pointing at them. The members' order matters: user is signed with ca, so ca
// is built first, and env is declared last, so it is destroyed before the directories its
// variables name.
class InitCred : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ERR_load_prxyerr_strings(0); }
    void SetUp() override {
        // OpenSSL's error queue belongs to the thread and outlives a test, so a leftover record
        // would upset the checks that count records exactly.
        ERR_clear_error();
        folder.add_ca(ca.cert.get());
        // A lookup that falls back to the home or configuration directory ends in the empty test
        // directory, not in the account of whoever runs the test.
        env.set("XDG_CONFIG_HOME", dir.path());
        env.set("HOME", dir.path());
        env.set("X509_CERT_DIR", folder.path());
        // Values inherited from the shell would change the outcome: the first test expects
        // cert_file to stay null, and the key and certificate variables name a credential other
        // than the proxy.
        env.unset("X509_CERT_FILE");
        env.unset("X509_USER_CERT");
        env.unset("X509_USER_KEY");
    }
    // Writes a proxy file: proxy, key, signer.
    std::string proxy_file(const Credential &p, const std::string &name = "proxy") {
        // The signer written last is the fixture's user, so p has to be a proxy of that user for
        // the file to form a chain. A second call with the same name rewrites the first file.
        std::string path = dir.file(name);
        write_file(path, pem_of(p.cert.get()) + pem_of(p.key.get()) + pem_of(user.cert.get()));
        return path;
    }

    Credential ca = make_ca("/C=XX/O=Example Org/CN=Example CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=Jane Roe");
    CaFolder folder;
    TempDir dir;
    EnvGuard env;
};

}  // namespace

namespace {

// Whether a store holds the certificate among the objects it has loaded.
bool store_holds(X509_STORE *store, const X509 *cert) {
    // The list is borrowed from the store and must not be freed. A folder lookup puts a CA here
    // once something has asked for it, so false does not mean that the store would reject that CA.
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // Null for an object that is not a certificate, such as a CRL. The comparison below covers
        // the whole certificate, so two CAs with one name and different keys are told apart.
        X509 *c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (c && X509_cmp(c, cert) == 0) return true;
    }
    return false;
}

}  // namespace

// The proxy file's further certificates are sent to peers, never trusted: the store that peers
// are verified against does not hold them, the store the sent chain is built from does.
TEST_F(InitCred, LoadsTheProxyFileAndSendsItsChainWithoutTrustingIt) {
    Credential p = make_proxy(user);
    std::string path = proxy_file(p);
    env.set("X509_USER_PROXY", path);
    // Also a self-signed CA named like the real one: a delegated proxy may carry anything.
    Credential fake_ca = make_ca(ca.subject(), CertSpec{.key_index = 3});
    std::string with_fake_ca = dir.file("with-fake-ca");
    // The fake CA is appended, so the signer stays first among the further certificates and index
    // 0 of the chain is the same in both cases.
    write_file(with_fake_ca, read_file(path) + pem_of(fake_ca.cert.get()));
    static const struct {
        const char *label;
        bool fake_ca;
    } cases[] = {{"proxy and signer", false}, {"a fake CA in the file", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        env.set("X509_USER_PROXY", c.fake_ca ? with_fake_ca : path);
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        ASSERT_EQ(proxy_init_cred(pcd, proxy_password_callback_no_prompt, nullptr), 0)
            << describe(drain_errors());
        // The first certificate of the file becomes user_cert and is not repeated in the chain.
        // Proxy and signer thus give a chain of 1, and proxy, signer and fake CA a chain of 2.
        EXPECT_EQ(X509_cmp(pcd->user_cert, p.cert.get()), 0);
        EXPECT_EQ(EVP_PKEY_eq(pcd->user_key, p.key.get()), 1);
        ASSERT_EQ(sk_X509_num(pcd->chain), c.fake_ca ? 2 : 1);
        EXPECT_EQ(X509_cmp(sk_X509_value(pcd->chain, 0), user.cert.get()), 0);
        EXPECT_STREQ(pcd->cert_dir, folder.path().c_str());
        EXPECT_EQ(pcd->cert_file, nullptr);
        ASSERT_NE(pcd->ssl_ctx, nullptr);
        EXPECT_EQ(SSL_CTX_sess_get_cache_size(pcd->ssl_ctx), 5);
        // This store is borrowed from the context, so it is used before the descriptor is freed at
        // the end of the round.
        X509_STORE *trusted = SSL_CTX_get_cert_store(pcd->ssl_ctx);
        EXPECT_FALSE(store_holds(trusted, user.cert.get()));
        EXPECT_FALSE(store_holds(trusted, fake_ca.cert.get()));

        // What the context verifies a peer with: the real user's chain passes, a user of the
        // fake CA does not, whatever the file carried.
        Credential forged =
            make_user(fake_ca, "/C=XX/O=Example Org/CN=Anyone At All", CertSpec{.key_index = 2});
        // The peers bring no certificates of their own (the last argument below is null), so their
        // issuer has to come from the store. The forged user's issuer name leads to the real CA in
        // the folder, whose key did not sign it.
        for (const Credential *peer : {&user, &forged}) {
            varn::X509StoreCtxPtr vctx(X509_STORE_CTX_new());
            ASSERT_TRUE(X509_STORE_CTX_init(vctx.get(), trusted, peer->cert.get(), nullptr));
            EXPECT_EQ(X509_verify_cert(vctx.get()), peer == &user ? 1 : 0) << peer->subject();
        }
        // The verification meant to fail may leave records on the queue, which would otherwise
        // turn up in later output.
        ERR_clear_error();
        X509_STORE *sending = nullptr;
        EXPECT_EQ(SSL_CTX_get0_chain_cert_store(pcd->ssl_ctx, &sending), 1);
        // Were both roles served by one store, the certificates sent to peers would also be trust
        // anchors.
        EXPECT_NE(sending, trusted);
        EXPECT_TRUE(sending != nullptr && store_holds(sending, user.cert.get()));
        // The folder's CAs are there too, to build the sent chain from: a sub-CA above the user
        // is sent although the proxy file lacks it. (A CA of that name in the file hides the
        // folder's from OpenSSL's lookup, so only the plain file shows it.)
        if (!c.fake_ca) {
            varn::X509StoreCtxPtr sctx(X509_STORE_CTX_new());
            X509 *issuer = nullptr;
            ASSERT_TRUE(X509_STORE_CTX_init(sctx.get(), sending, user.cert.get(), nullptr));
            // Asks the sending store for the user's issuer by name, which makes the folder lookup
            // load the CA. The get1 form returns a counted reference, hence the free below, which
            // also accepts the null of a failed lookup.
            EXPECT_EQ(X509_STORE_CTX_get1_issuer(&issuer, sctx.get(), user.cert.get()), 1);
            EXPECT_TRUE(issuer != nullptr && X509_cmp(issuer, ca.cert.get()) == 0);
            X509_free(issuer);
            ERR_clear_error();
        }
        proxy_cred_desc_free(pcd);
    }
}

// A negative lifetime gives a proxy that has already ended. The exact count shows that expiry
// leaves a single record. Its library number 128 is the first that OpenSSL leaves to libraries
// outside it, and its text starts with a line break, as that of the other records with data does.
TEST_F(InitCred, ExpiredProxyIsReportedWith120) {
    Credential p = make_proxy(user, ProxySpec{.seconds = -60});
    std::string path = proxy_file(p);
    env.set("X509_USER_PROXY", path);
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    EXPECT_EQ(proxy_init_cred(pcd, nullptr, nullptr), PROXY_INIT_CRED_EXPIRED);
    auto records = drain_errors();
    ASSERT_EQ(records.size(), 1u) << describe(records);
    EXPECT_EQ(records[0], (ErrorRecord{128, "proxy_init_cred", 120, "\n        File=" + path, ""}));
    proxy_cred_desc_free(pcd);
}

TEST_F(InitCred, ADescriptorWithItsOwnCredentialReadsNoProxyFile) {
    // A file that does not exist turns an unwanted read into a failure: the set-up below can
    // succeed only if the certificate and key already in the descriptor keep it from opening the
    // proxy.
    env.set("X509_USER_PROXY", dir.file("does-not-exist"));
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    pcd->user_cert = X509_dup(user.cert.get());
    // The descriptor releases its key when freed, while the fixture's user still holds the same
    // one. The extra reference gives both an owner's share; without it the key would be released
    // twice.
    EVP_PKEY_up_ref(user.key.get());
    pcd->user_key = user.key.get();
    ASSERT_EQ(proxy_init_cred(pcd, nullptr, nullptr), 0) << describe(drain_errors());
    EXPECT_EQ(pcd->chain, nullptr);

    // With a BIO, every certificate in it joins the chain, the first included.
    std::string pem = pem_of(ca.cert.get()) + pem_of(user.cert.get());
    // A memory BIO reads straight from the string without copying it, so pem must stay unchanged
    // and outlive bio. Declaring it first ensures that.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // The same descriptor is set up a second time. Its credential is kept, and the chain, null
    // until now, is filled from the BIO. The CA at index 0 shows that the input's order is kept.
    ASSERT_EQ(proxy_init_cred(pcd, nullptr, bio.get()), 0) << describe(drain_errors());
    ASSERT_EQ(sk_X509_num(pcd->chain), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(pcd->chain, 0), ca.cert.get()), 0);
    proxy_cred_desc_free(pcd);
}

TEST_F(InitCred, TrustedFileGivesTheClientCaList) {
    std::string ca_file = dir.file("ca.pem");
    write_file(ca_file, pem_of(ca.cert.get()));
    env.set("X509_CERT_FILE", ca_file);
    Credential p = make_proxy(user);
    env.set("X509_USER_PROXY", proxy_file(p));
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    ASSERT_EQ(proxy_init_cred(pcd, nullptr, nullptr), 0) << describe(drain_errors());
    EXPECT_STREQ(pcd->cert_file, ca_file.c_str());
    // The list belongs to the context and is not freed here. One certificate in the trusted file
    // gives one name.
    STACK_OF(X509_NAME) *names = SSL_CTX_get_client_CA_list(pcd->ssl_ctx);
    ASSERT_EQ(sk_X509_NAME_num(names), 1);
    EXPECT_EQ(one_line(sk_X509_NAME_value(names, 0)), ca.subject());
    proxy_cred_desc_free(pcd);

    // A trusted file without certificates gives no list.
    write_file(ca_file, "not a certificate\n");
    // X509_CERT_FILE still names the same path, whose content is now plain text. A new descriptor
    // makes sure that nothing from the successful set-up is carried over.
    pcd = proxy_cred_desc_new();
    EXPECT_EQ(proxy_init_cred(pcd, nullptr, nullptr), -1);
    auto records = drain_errors();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().reason, 115) << describe(records);
    proxy_cred_desc_free(pcd);
}

// A proxy location that was not asked for is named by its bare label.
TEST_F(InitCred, UnreadableBioOfADescriptorWithItsOwnCredential) {
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    pcd->user_cert = X509_dup(user.cert.get());
    EVP_PKEY_up_ref(user.key.get());
    pcd->user_key = user.key.get();
    // Length 5 covers the four letters and the line break, without the string's final zero byte.
    BioPtr bio(BIO_new_mem_buf("junk\n", 5));
    EXPECT_EQ(proxy_init_cred(pcd, nullptr, bio.get()), -1);
    auto records = drain_errors();
    ASSERT_FALSE(records.empty());
    // The label ends in an empty value: with its own credential the descriptor asked for no proxy
    // location, and bad input from the BIO has no file name to report.
    EXPECT_EQ(records.back(),
              (ErrorRecord{128, "proxy_init_cred", 107, "\n        x509_user_proxy=", ""}))
        << describe(records);
    proxy_cred_desc_free(pcd);
}

TEST_F(InitCred, MissingProxyFileFailsInTheLoader) {
    env.set("X509_USER_PROXY", dir.file("absent"));
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    EXPECT_EQ(proxy_init_cred(pcd, nullptr, nullptr), -1);
    auto records = drain_errors();
    ASSERT_FALSE(records.empty());
    // The path that was asked for is reported as it stands, with no search for another proxy. The
    // last record is compared because the reader's own may come before it.
    EXPECT_EQ(records.back(), (ErrorRecord{128, "proxy_init_cred", 118,
                                           "\n        File=" + dir.file("absent"), ""}));
    proxy_cred_desc_free(pcd);
}

// A FIFO planted as the proxy file or the trusted file fails the set-up at once.
TEST_F(InitCred, LocationsThatAreNotFiles) {
    std::string fifo = dir.file("fifo");
    // Nothing ever writes to this FIFO, so a plain blocking open would hang the test instead of
    // failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *label;
        // The variable whose value the FIFO replaces in this case.
        const char *variable;
        ErrorRecord last;
    };
    // The two cases differ in their reason as well as in their text: 114 for the proxy file, 115
    // for the trusted file, which is reported together with the trusted folder.
    const Case cases[] = {
        {"proxy file",
         "X509_USER_PROXY",
         {128, "proxy_init_cred", 114, "\n        File=" + fifo + "\n        Not a regular file",
          ""}},
        {"trusted file",
         "X509_CERT_FILE",
         {128, "proxy_init_cred", 115,
          "\n        x509_cert_file=" + fifo + "\n        x509_cert_dir=" + folder.path() +
              "\n        Not a regular file",
          ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EnvGuard local;
        // A good proxy is set first, so that in the second case nothing but the trusted file can
        // fail. In the first case the next line replaces it with the FIFO.
        local.set("X509_USER_PROXY", proxy_file(make_proxy(user)));
        local.set(c.variable, fifo);
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        EXPECT_EQ(proxy_init_cred(pcd, nullptr, nullptr), -1);
        auto records = drain_errors();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), c.last) << describe(records);
        proxy_cred_desc_free(pcd);
    }
}

// The loader returns how many certificates it read, counting the proxy, but puts only those after
// the proxy on the chain: proxy, signer and CA give a result of 3 and a chain of 2. With neither
// name nor BIO the answer is 1 with an empty chain, the same as for a file that holds just the
// proxy.
TEST(LoadUserProxy, CountsAndFailures) {
    ERR_load_prxyerr_strings(0);
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Example CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=Jane Roe");
    Credential p = make_proxy(user);
    TempDir dir;
    std::string only_proxy = dir.file("only"), none = dir.file("none"), full = dir.file("full");
    write_file(only_proxy, pem_of(p.cert.get()) + pem_of(p.key.get()));
    // A readable file with a key and no certificate, to tell "nothing found" from "could not be
    // opened".
    write_file(none, pem_of(p.key.get()));
    write_file(full, pem_of(p.cert.get()) + pem_of(p.key.get()) + pem_of(user.cert.get()) +
                         pem_of(ca.cert.get()));
    static const struct {
        const char *label;
        int which;  // 0 only proxy, 1 none, 2 full, 3 missing, 4 a FIFO, 5 neither name nor BIO
        int result;
        int chain;
        int reason;  // of the X509-library record on failure
    } cases[] = {
        {"proxy certificate only", 0, 1, 0, 0},
        {"no certificate at all", 1, -1, 0, ERR_R_PEM_LIB},
        {"proxy, signer and CA", 2, 3, 2, 0},
        {"file missing", 3, -1, 0, ERR_R_SYS_LIB},
        {"a FIFO, never waited on", 4, -1, 0, ERR_R_SYS_LIB},
        {"neither name nor BIO", 5, 1, 0, 0},
    };
    mkfifo(dir.file("fifo").c_str(), 0600);
    const std::string names[] = {only_proxy, none, full, dir.file("missing"), dir.file("fifo")};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ERR_clear_error();
        X509StackPtr chain(sk_X509_new_null());
        // Index 5 has no entry in names and stands for a null name; 0 to 4 pick their path.
        EXPECT_EQ(proxy_load_user_proxy(chain.get(), c.which < 5 ? names[c.which].c_str() : nullptr,
                                        nullptr),
                  c.result);
        EXPECT_EQ(sk_X509_num(chain.get()), c.chain);
        auto records = drain_errors();
        if (c.reason) {
            ASSERT_FALSE(records.empty());
            // The last record belongs to OpenSSL's X509 library, and its reason tells which layer
            // failed: the system for a missing file or a FIFO, the PEM reader for a file without
            // certificates.
            EXPECT_EQ(records.back().lib, ERR_LIB_X509);
            EXPECT_EQ(records.back().reason, c.reason);
        } else {
            // Reading to the end of PEM input normally leaves a "no start line" record. A
            // successful load has to take it away again, or the caller would see an error that was
            // none.
            EXPECT_TRUE(records.empty()) << describe(records);
        }
    }
}

// A temporary proxy is named by user id, base and number. Two calls with one base take numbers 0
// and 1, so for user 1000 and base B the files are /tmp/x509up_p1000.B.0 and
// /tmp/x509up_p1000.B.1.
TEST(MarshalTmp, SequenceNumbersAndThePublishedName) {
    ERR_load_prxyerr_strings(0);
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Example CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=Jane Roe");
    Credential p = make_proxy(user);
    std::string base = varn::proxy_tmp::fresh_base();
    std::string stem = "/tmp/x509up_p" + std::to_string(getuid()) + "." + base + ".";
    char *env0 = nullptr, *env1 = nullptr;
    // With an output pointer the "NAME=path" text is handed to the caller, who frees it with
    // OPENSSL_free. With a null pointer, as further down, the variable is set in the process
    // itself.
    ASSERT_EQ(varn::proxy_tmp::marshal_with_base(base, p.cert.get(), p.key.get(), user.cert.get(),
                                                 nullptr, &env0),
              0);
    ASSERT_EQ(varn::proxy_tmp::marshal_with_base(base, p.cert.get(), p.key.get(), user.cert.get(),
                                                 nullptr, &env1),
              0);
    EXPECT_EQ(std::string(env0), "X509_USER_DELEG_PROXY=" + stem + "0");
    EXPECT_EQ(std::string(env1), "X509_USER_DELEG_PROXY=" + stem + "1");
    struct stat st;
    ASSERT_EQ(stat((stem + "0").c_str(), &st), 0);
    // The file holds a private key, so nobody but its owner may have any access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Proxy and signer make 2; the key in the same file is not counted.
    EXPECT_EQ(read_certs(read_file(stem + "1")).size(), 2u);
    OPENSSL_free(env0);
    OPENSSL_free(env1);
    // These files lie in /tmp and not in a TempDir, so they have to be removed by hand.
    std::remove((stem + "0").c_str());
    std::remove((stem + "1").c_str());

    // A planted link at the next name is never written through.
    std::string base2 = varn::proxy_tmp::fresh_base();
    std::string stem2 = "/tmp/x509up_p" + std::to_string(getuid()) + "." + base2 + ".";
    TempDir dir;
    std::string victim = dir.file("victim");
    write_file(victim, "victim\n");
    ASSERT_EQ(symlink(victim.c_str(), (stem2 + "0").c_str()), 0);
    // Cleared first, so that the value found afterwards can come only from the call below.
    unsetenv("X509_USER_DELEG_PROXY");
    ASSERT_EQ(varn::proxy_tmp::marshal_with_base(base2, p.cert.get(), p.key.get(), nullptr, nullptr,
                                                 nullptr),
              0);
    EXPECT_EQ(read_file(victim), "victim\n");
    ASSERT_NE(getenv("X509_USER_DELEG_PROXY"), nullptr);
    // The link occupies number 0, so the proxy goes to number 1 and the link's target keeps its
    // text.
    EXPECT_EQ(std::string(getenv("X509_USER_DELEG_PROXY")), stem2 + "1");
    // Removes the link itself; the victim file stays until its directory goes.
    std::remove((stem2 + "0").c_str());
    std::remove((stem2 + "1").c_str());

    // The exported form picks a fresh base name each time.
    char *env2 = nullptr;
    ASSERT_EQ(proxy_marshal_tmp(p.cert.get(), p.key.get(), nullptr, nullptr, &env2), 0);
    std::string path = std::string(env2).substr(std::string("X509_USER_DELEG_PROXY=").size());
    // A search from the end that may match only at position 0 is a test for the prefix.
    EXPECT_EQ(path.rfind("/tmp/x509up_p", 0), 0u);
    std::remove(path.c_str());
    OPENSSL_free(env2);
}

TEST_F(InitCred, ProxyFileOfSomeoneElseOrOpenToOthersIsRefused) {
    static const struct {
        const char *label;
        mode_t mode;
        bool someone_else;
        // The expected last line of the record's text, also used to choose between the accepting
        // and the refusing checks.
        const char *problem;  // nothing: the proxy is used
    } cases[] = {
        {"the user's own, closed", 0600, false, nullptr},
        {"readable by the group", 0640, false, "mode 0640: group or others may read or write it"},
        {"readable by all", 0644, false, "mode 0644: group or others may read or write it"},
        {"writable by others", 0602, false, "mode 0602: group or others may read or write it"},
        {"planted by another user", 0600, true, "owned by user id 65534, not by you (0)"},
    };
    Credential p = make_proxy(user);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Giving a file away needs root. That is also why the expected text can name user id 0 as
        // "you".
        if (c.someone_else && geteuid() != 0) continue;
        std::string path = proxy_file(p);
        // The mode is set apart from the writing because the process's umask could take bits away
        // from a mode given at creation.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.someone_else) ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        env.set("X509_USER_PROXY", path);
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        int r = proxy_init_cred(pcd, proxy_password_callback_no_prompt, nullptr);
        auto records = drain_errors();
        if (c.problem == nullptr) {
            EXPECT_EQ(r, 0) << describe(records);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(records, (std::vector<ErrorRecord>{
                                   {128, "proxy_init_cred", 117,
                                    "\n        File=" + path + "\n        " + c.problem, ""}}))
                << describe(records);
            // The refusal comes before anything of the file is kept: neither certificate nor key
            // reaches the descriptor.
            EXPECT_EQ(pcd->user_cert, nullptr);
            EXPECT_EQ(pcd->user_key, nullptr);
        }
        proxy_cred_desc_free(pcd);
        // The next round must create the file anew, not write into one that kept this round's mode
        // and owner.
        std::remove(path.c_str());
    }
}

// A record the caller left on the queue (a failed handshake before a retry, say) changes no
// result, and it is still there afterwards, ahead of the function's own records.
struct EarlierRecord {
    const char *label;
    int lib, reason;
};
// The last two are what normal work leaves behind: the PEM reader at the end of its input, and a
// store given a certificate twice. Code that judges its own outcome by the queue could mistake the
// caller's record for its own.
const EarlierRecord kEarlier[] = {
    {"an unrelated record", ERR_LIB_SSL, 1},
    {"the reader's end of input", ERR_LIB_PEM, PEM_R_NO_START_LINE},
    {"already in the hash table", ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE},
};

// Clears the queue so that the caller's record is the first on it. It has to run right before the
// call under test, after any helper that could touch the queue.
void queue_earlier(const EarlierRecord &e) {
    ERR_clear_error();
    ERR_raise_data(e.lib, e.reason, "earlier");
}

// The records after the caller's one, which must come first and be unchanged.
std::vector<ErrorRecord> own_records(const EarlierRecord &e) {
    // Draining empties the queue, so this can be called once for each queue_earlier().
    auto records = drain_errors();
    EXPECT_FALSE(records.empty());
    // Without this return the range below would start past the end of an empty vector. The failure
    // has already been noted by then.
    if (records.empty()) return records;
    EXPECT_EQ(records[0].lib, e.lib) << describe(records);
    EXPECT_EQ(records[0].reason, e.reason) << describe(records);
    EXPECT_EQ(records[0].data, "earlier") << describe(records);
    return std::vector<ErrorRecord>(records.begin() + 1, records.end());
}

TEST(LoadUserProxy, EarlierRecordsChangeNothing) {
    ERR_load_prxyerr_strings(0);
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Example CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=Jane Roe");
    Credential p = make_proxy(user);
    TempDir dir;
    std::string none = dir.file("none"), full = dir.file("full");
    write_file(none, pem_of(p.key.get()));
    write_file(full, pem_of(p.cert.get()) + pem_of(p.key.get()) + pem_of(user.cert.get()));
    static const struct {
        const char *label;
        bool full;
        int result;
    } cases[] = {{"proxy and signer", true, 2}, {"no certificate", false, -1}};
    for (const auto &e : kEarlier) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(e.label) + ", " + c.label);
            X509StackPtr chain(sk_X509_new_null());
            queue_earlier(e);
            // The full file gives 2, proxy and signer, with the signer alone on the chain. The
            // other file must fail for its own lack of a certificate and say so in records of its
            // own.
            EXPECT_EQ(proxy_load_user_proxy(chain.get(), (c.full ? full : none).c_str(), nullptr),
                      c.result);
            std::vector<ErrorRecord> own = own_records(e);
            if (c.result > 0) {
                EXPECT_EQ(sk_X509_num(chain.get()), 1);
                EXPECT_TRUE(own.empty()) << describe(own);
            } else {
                ASSERT_FALSE(own.empty());
                EXPECT_EQ(own.back().lib, ERR_LIB_X509);
                EXPECT_EQ(own.back().reason, ERR_R_PEM_LIB);
            }
        }
    }
}

TEST_F(InitCred, EarlierRecordsChangeNothing) {
    Credential p = make_proxy(user);
    env.set("X509_USER_PROXY", proxy_file(p));
    for (const auto &e : kEarlier) {
        SCOPED_TRACE(e.label);
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        queue_earlier(e);
        EXPECT_EQ(proxy_init_cred(pcd, proxy_password_callback_no_prompt, nullptr), 0);
        EXPECT_TRUE(own_records(e).empty());
        EXPECT_EQ(sk_X509_num(pcd->chain), 1);

        // Set up again with the credential in hand and a chain that names the signer twice: the
        // second is already in the store, which ends the adding without failure.
        X509_up_ref(user.cert.get());
        // The push stores the pointer without counting a reference, and the descriptor releases
        // its chain's certificates. The reference taken above pays for that release.
        sk_X509_push(pcd->chain, user.cert.get());
        queue_earlier(e);
        // The descriptor now has certificate and key, so the proxy file is not read again and the
        // chain just extended is the one used.
        EXPECT_EQ(proxy_init_cred(pcd, proxy_password_callback_no_prompt, nullptr), 0);
        EXPECT_TRUE(own_records(e).empty());

        // A chain with a hole in it cannot be added, whatever the caller left queued.
        sk_X509_push(pcd->chain, nullptr);
        // The chain is now signer, signer and a null at index 2.
        queue_earlier(e);
        EXPECT_EQ(proxy_init_cred(pcd, proxy_password_callback_no_prompt, nullptr), -1);
        EXPECT_FALSE(own_records(e).empty());
        proxy_cred_desc_free(pcd);
    }
}
