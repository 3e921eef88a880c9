// The proxy's RSA keys: made in the foreground or ahead in a thread, checked by OpenSSL, kept in
// the secure heap, discarded with a dialog that gave no pass phrase, and used by TLS peers that
// nobody here wrote.
#include "rsa_keygen.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>
#include <string>
#include <thread>

#include "error_queue/error_queue.h"
#include "key_ahead.h"
#include "passphrase_dialog.h"
#include "pki/pki.h"
#include "platform/ui_scripted.h"
#include "proxy_sign.h"
#include "sslutils.h"

using namespace varn::testing;
using varn::ui::DialogStep;

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

struct DescFree {
    void operator()(proxy_cred_desc *p) const { proxy_cred_desc_free(p); }
};
using DescPtr = std::unique_ptr<proxy_cred_desc, DescFree>;

DescPtr desc_for(const Credential &user) {
    DescPtr pcd(proxy_cred_desc_new());
    pcd->user_cert = X509_dup(user.cert.get());
    EVP_PKEY_up_ref(user.key.get());
    pcd->user_key = user.key.get();
    return pcd;
}

// What OpenSSL itself says of a key: 1 when the pair is sound (primes, exponents, CRT numbers).
int openssl_key_check(EVP_PKEY *key) {
    std::unique_ptr<EVP_PKEY_CTX, varn::OsslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return ctx ? EVP_PKEY_check(ctx.get()) : -1;
}

// Every private number of an RSA key sits in the secure heap.
void expect_secure(EVP_PKEY *key) {
    const RSA *rsa = EVP_PKEY_get0_RSA(key);
    ASSERT_NE(rsa, nullptr);
    const BIGNUM *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr,
                 *qi = nullptr;
    RSA_get0_key(rsa, nullptr, nullptr, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dp, &dq, &qi);
    for (const BIGNUM *bn : {d, p, q, dp, dq, qi}) {
        ASSERT_NE(bn, nullptr);
        EXPECT_NE(BN_get_flags(bn, BN_FLG_SECURE), 0);
    }
}

// CRYPTO_secure_used once the heap is set up and this thread's random generators exist, so that
// what a test adds is its own.
size_t settled_secure_use() {
    EXPECT_TRUE(varn::keygen::ensure_secure_heap());
    unsigned char b[16];
    RAND_priv_bytes(b, sizeof b);
    return CRYPTO_secure_used();
}

// Waits up to a minute for ahead's thread to have signed a request for cert's subject.
bool request_made_ahead(proxy_key_ahead *ahead, X509 *cert) {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!varn::keygen::has_request_for(ahead, cert)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string der_of(X509_REQ *req) {
    unsigned char *der = nullptr;
    int len = i2d_X509_REQ(req, &der);
    varn::OsslBytes owned(der);
    return len > 0 ? std::string(reinterpret_cast<char *>(der), static_cast<size_t>(len)) : "";
}

// cert's subject with the proxy's common name after it.
X509NamePtr proxy_name_of(X509 *cert) {
    X509NamePtr name(X509_NAME_dup(X509_get_subject_name(cert)));
    EXPECT_EQ(
        X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("proxy"), -1, -1, 0),
        1);
    return name;
}

class KeyAhead : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ERR_load_prxyerr_strings(0); }
    void SetUp() override { ERR_clear_error(); }
    Credential user = make_user(test_pki().ca, "/C=XX/O=Example Org/CN=Jane Roe");
    TempDir dir;
};

class KeySize : public KeyAhead, public ::testing::WithParamInterface<int> {};

// The key in the proxy file, from proxy_create_local generating it, or taking one made ahead.
TEST_P(KeySize, KeysFromEachPathPassOpensslsCheck) {
    const int bits = GetParam();
    const struct {
        const char *label;
        bool ahead;
    } paths[] = {{"made by proxy_create_local", false}, {"made ahead in a thread", true}};
    for (const auto &path : paths) {
        SCOPED_TRACE(path.label);
        DescPtr pcd = desc_for(user);
        if (path.ahead)
            ASSERT_EQ(proxy_cred_desc_set_key_ahead(pcd.get(), proxy_key_ahead_start(bits)), 0);
        std::string file = dir.file("proxy");
        ASSERT_EQ(proxy_create_local(pcd.get(), file.c_str(), 1, bits, 0, nullptr), 0)
            << describe(drain_errors());
        EXPECT_EQ(pcd->key_ahead, nullptr);
        BioPtr in(BIO_new_file(file.c_str(), "r"));
        X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(cert && key);
        EXPECT_EQ(openssl_key_check(key.get()), 1);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), bits);
        BIGNUM *e = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
        EXPECT_TRUE(BN_is_word(e, RSA_F4));
        BN_free(e);
        EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    }
}

TEST_P(KeySize, PrivateNumbersStayInTheSecureHeap) {
    const int bits = GetParam();
    EvpPkeyPtr made = varn::keygen::generate_rsa(bits, nullptr);
    ASSERT_TRUE(made);
    expect_secure(made.get());
    std::unique_ptr<proxy_key_ahead, varn::OsslDeleter<proxy_key_ahead, proxy_key_ahead_free>>
        ahead(proxy_key_ahead_start(bits));
    EvpPkeyPtr taken = varn::keygen::take_key_ahead(ahead.get(), bits).key;
    ASSERT_TRUE(taken);
    expect_secure(taken.get());
}

INSTANTIATE_TEST_SUITE_P(Bits, KeySize, ::testing::Values(512, 1024, 2048, 3072, 4096),
                         [](const auto &info) { return std::to_string(info.param); });

// A pass-phrase dialog that gives no key takes the key made meanwhile with it, and the request it
// signed once the certificate was known: the secure heap holds what it held before.
TEST_F(KeyAhead, ADialogWithoutAKeyLeavesNoKeyBehind) {
    const std::string key_file = dir.file("userkey.pem");
    write_file(key_file, encrypted_key(user.key.get(), KeyForm::Pkcs8, "right", "wrong"));
    const struct {
        const char *label;
        std::vector<DialogStep> steps;
    } cases[] = {
        {"cancelled",
         {DialogStep::type(varn::passphrase::kEditId, "rig"),
          DialogStep::press(varn::ui::IDCANCEL)}},
        {"wrong pass phrase",
         {DialogStep::type(varn::passphrase::kEditId, "wrong"), DialogStep::press(varn::ui::IDOK)}},
    };
    const struct {
        const char *label;
        int bits;
        bool request_signed;
    } moments[] = {
        {"while the key is made", 4096, false},
        {"once the key's request is signed", 2048, true},
    };
    for (const auto &c : cases) {
        for (const auto &m : moments) {
            SCOPED_TRACE(std::string(c.label) + ", " + m.label);
            const size_t before = settled_secure_use();
            DescPtr pcd(proxy_cred_desc_new());
            pcd->user_cert = X509_dup(user.cert.get());
            ASSERT_EQ(proxy_cred_desc_set_key_ahead(pcd.get(), proxy_key_ahead_start(m.bits)), 0);
            // The generation is under way in the secure heap, or done and its request signed.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (CRYPTO_secure_used() <= before && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_GT(CRYPTO_secure_used(), before);
            if (m.request_signed) ASSERT_TRUE(request_made_ahead(pcd->key_ahead, pcd->user_cert));
            varn::ui::ScopedScriptedUi ui;
            ui->push_dialog(c.steps);
            EXPECT_EQ(proxy_load_user_key(pcd.get(), key_file.c_str(), nullptr, nullptr), -1);
            pcd.reset();
            EXPECT_EQ(CRYPTO_secure_used(), before);
            ERR_clear_error();
        }
    }
}

TEST_F(KeyAhead, AKeyOfAnotherSizeIsNotUsed) {
    DescPtr pcd = desc_for(user);
    ASSERT_EQ(proxy_cred_desc_set_key_ahead(pcd.get(), proxy_key_ahead_start(1024)), 0);
    std::string file = dir.file("proxy");
    ASSERT_EQ(proxy_create_local(pcd.get(), file.c_str(), 1, 2048, 0, nullptr), 0)
        << describe(drain_errors());
    EXPECT_EQ(pcd->key_ahead, nullptr);
    std::vector<X509Ptr> certs = read_certs(read_file(file));
    ASSERT_FALSE(certs.empty());
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certs[0].get())), 2048);
}

TEST_F(KeyAhead, SizesOutOfRangeAreRefused) {
    for (int bits : {0, 511, 16385}) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(proxy_key_ahead_start(bits), nullptr);
        std::vector<ErrorRecord> q = drain_errors();
        ASSERT_EQ(q.size(), 1u) << describe(q);
        EXPECT_EQ(q[0], (ErrorRecord{ERR_user_lib_prxyerr_num(), "proxy_genreq", 101,
                                     "\n        Key size=" + std::to_string(bits), ""}));
    }
}

// The file a proxy_create_local writes is the one OpenSSL's own writers make of the same
// certificate and key: only the key is new.
TEST_F(KeyAhead, TheProxyFileIsWrittenAsOpensslWritesIt) {
    DescPtr pcd = desc_for(user);
    std::string file = dir.file("proxy");
    ASSERT_EQ(proxy_create_local(pcd.get(), file.c_str(), 1, 2048, 0, nullptr), 0);
    std::string written = read_file(file);
    BioPtr in(BIO_new_mem_buf(written.data(), static_cast<int>(written.size())));
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(cert && key);
    BioPtr out(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(PEM_write_bio_X509(out.get(), cert.get()) &&
                PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0,
                                                     nullptr, nullptr) &&
                PEM_write_bio_X509(out.get(), user.cert.get()));
    char *data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    EXPECT_EQ(written, std::string(data, static_cast<size_t>(size)));
}

// The request carries the public key alone and a SHA-256 signature of the new key that verifies.
TEST_F(KeyAhead, TheRequestIsSignedByTheNewKeyAndHoldsNoPrivateNumbers) {
    X509_REQ *raw_req = nullptr;
    EVP_PKEY *raw_key = nullptr;
    ASSERT_EQ(proxy_genreq(user.cert.get(), &raw_req, &raw_key, 2048, nullptr, nullptr), 0);
    X509ReqPtr req(raw_req);
    EvpPkeyPtr key(raw_key);
    EVP_PKEY *in_request = X509_REQ_get0_pubkey(req.get());
    ASSERT_NE(in_request, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(in_request, key.get()), 1);
    const BIGNUM *d = nullptr;
    RSA_get0_key(EVP_PKEY_get0_RSA(in_request), nullptr, nullptr, &d);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
}

// Once the descriptor holds the certificate, whichever came first, the key's thread signs the
// request the signing step would make, byte for byte, for the certificate it holds last.
TEST_F(KeyAhead, TheRequestIsSignedAheadForTheDescriptorsCertificate) {
    Credential other = make_user(test_pki().ca, "/C=XX/O=Example Org/CN=John Doe");
    const std::string cert_file = dir.file("usercert.pem"), other_file = dir.file("othercert.pem");
    write_file(cert_file, pem_of(user.cert.get()));
    write_file(other_file, pem_of(other.cert.get()));
    enum class Order { CertFirst, KeyFirst, CertLoadedAgain };
    const struct {
        const char *label;
        Order order;
    } cases[] = {
        {"certificate loaded, then the key handed over", Order::CertFirst},
        {"key handed over, then the certificate loaded", Order::KeyFirst},
        {"another certificate's request signed, then this one loaded", Order::CertLoadedAgain},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        DescPtr pcd(proxy_cred_desc_new());
        auto load = [&](const std::string &file) {
            return proxy_load_user_cert(pcd.get(), file.c_str(), nullptr, nullptr);
        };
        if (c.order == Order::CertFirst) ASSERT_EQ(load(cert_file), 0);
        if (c.order == Order::CertLoadedAgain) ASSERT_EQ(load(other_file), 0);
        ASSERT_EQ(proxy_cred_desc_set_key_ahead(pcd.get(), proxy_key_ahead_start(2048)), 0);
        if (c.order == Order::CertLoadedAgain)
            ASSERT_TRUE(request_made_ahead(pcd->key_ahead, other.cert.get()));
        if (c.order != Order::CertFirst) ASSERT_EQ(load(cert_file), 0);
        ASSERT_TRUE(request_made_ahead(pcd->key_ahead, user.cert.get()));
        EXPECT_FALSE(varn::keygen::has_request_for(pcd->key_ahead, other.cert.get()));
        EXPECT_TRUE(drain_errors().empty());
        varn::keygen::MadeAhead made =
            varn::keygen::take_key_ahead(pcd->key_ahead, 2048, nullptr, pcd->user_cert);
        ASSERT_TRUE(made.key && made.request);
        int reason = 0;
        X509ReqPtr here = varn::make_proxy_request(made.key.get(),
                                                   X509_get_subject_name(user.cert.get()), &reason);
        ASSERT_TRUE(here);
        EXPECT_EQ(der_of(made.request.get()), der_of(here.get()));
    }
}

// A request signed ahead is used only for a signer of the subject it names: another signer gets a
// request, and a proxy, of its own.
TEST_F(KeyAhead, ARequestSignedAheadIsUsedOnlyForItsSubject) {
    Credential other = make_user(test_pki().ca, "/C=XX/O=Example Org/CN=John Doe");
    const struct {
        const char *label;
        bool by_hand;
    } cases[] = {
        {"proxy_genreq asked for another signer", false},
        {"the descriptor's certificate and key replaced by hand", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        DescPtr pcd = desc_for(user);
        ASSERT_EQ(proxy_cred_desc_set_key_ahead(pcd.get(), proxy_key_ahead_start(2048)), 0);
        ASSERT_TRUE(request_made_ahead(pcd->key_ahead, user.cert.get()));
        X509NamePtr expected = proxy_name_of(other.cert.get());
        if (!c.by_hand) {
            X509_REQ *raw_req = nullptr;
            EVP_PKEY *raw_key = nullptr;
            ASSERT_EQ(proxy_genreq(other.cert.get(), &raw_req, &raw_key, 2048, nullptr, pcd.get()),
                      0);
            X509ReqPtr req(raw_req);
            EvpPkeyPtr key(raw_key);
            EXPECT_EQ(pcd->key_ahead, nullptr);
            EXPECT_EQ(X509_NAME_cmp(X509_REQ_get_subject_name(req.get()), expected.get()), 0);
            EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), key.get()), 1);
            EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
        } else {
            X509_free(pcd->user_cert);
            pcd->user_cert = X509_dup(other.cert.get());
            EVP_PKEY_free(pcd->user_key);
            EVP_PKEY_up_ref(other.key.get());
            pcd->user_key = other.key.get();
            std::string file = dir.file("proxy");
            ASSERT_EQ(proxy_create_local(pcd.get(), file.c_str(), 1, 2048, 0, nullptr), 0)
                << describe(drain_errors());
            std::vector<X509Ptr> certs = read_certs(read_file(file));
            ASSERT_FALSE(certs.empty());
            EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certs[0].get()), expected.get()), 0);
        }
    }
}

// openssl s_server (-www: it reads no terminal) shows the proxy as its certificate and signs its
// handshake with the proxy key;
// openssl s_client completes the handshake.
TEST_F(KeyAhead, OpensslPeersCompleteAHandshakeWithTheProxyKey) {
    for (int bits : {2048, 3072, 4096}) {
        SCOPED_TRACE(bits);
        DescPtr pcd = desc_for(user);
        ASSERT_EQ(proxy_cred_desc_set_key_ahead(pcd.get(), proxy_key_ahead_start(bits)), 0);
        std::string proxy = dir.file("proxy-" + std::to_string(bits));
        ASSERT_EQ(proxy_create_local(pcd.get(), proxy.c_str(), 1, bits, 0, nullptr), 0);
        // A log of its own per size: the server's shell truncates it only once it has started,
        // and the port of the last size's server must not be read in the meantime.
        const std::string log = dir.file("server-" + std::to_string(bits) + ".log");
        CommandResult r = run_command(
            "openssl s_server -www -accept 127.0.0.1:0 -naccept 1 -cert " + proxy + " -key " +
            proxy + " > " + log +
            " 2>&1 & server=$!; port=; for i in $(seq 200); do "
            "port=$(sed -n 's/^ACCEPT 127.0.0.1:\\([0-9]*\\)$/\\1/p' " +
            log +
            "); [ -n \"$port\" ] && break; sleep 0.05; done; "
            "openssl s_client -connect 127.0.0.1:$port -brief -sigalgs RSA-PSS+SHA256 < /dev/null "
            "2>&1; status=$?; kill $server 2>/dev/null; wait $server; exit $status");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("CONNECTION ESTABLISHED"), std::string::npos) << r.out;
        EXPECT_NE(
            r.out.find("Peer certificate: C = XX, O = Example Org, CN = Jane Roe, CN = proxy"),
            std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Signature type: RSA-PSS"), std::string::npos) << r.out;
    }
}

}  // namespace
