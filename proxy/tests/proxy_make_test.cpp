// Proxy requests, proxy certificates, the proxy file and the time conversion.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "error_queue/error_queue.h"
#include "fresh_process/fresh_process.h"
#include "pki/pki.h"
#include "proxy_sign.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

using ExtStack = varn::ExtStackPtr;

class ProxyMaking : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ERR_load_prxyerr_strings(0); }
    void SetUp() override { ERR_clear_error(); }

    Credential ca = make_ca("/C=XX/O=Example Org/CN=Example CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/OU=People/CN=Jane Roe",
                                CertSpec{.serial_hex = "8FB1C2D3E4F5061728394A5B6C7D8E9FA0B1C2D3"});

    struct Request {
        X509ReqPtr req;
        EvpPkeyPtr key;
    };
    Request genreq(X509 *signer, int bits = 1024) {
        X509_REQ *req = nullptr;
        EVP_PKEY *key = nullptr;
        EXPECT_EQ(proxy_genreq(signer, &req, &key, bits, nullptr, nullptr), 0)
            << describe(drain_errors());
        return {X509ReqPtr(req), EvpPkeyPtr(key)};
    }
    // A request with the given subject, signed by its own key.
    static X509ReqPtr request_for(const std::string &subject, EVP_PKEY *key,
                                  EVP_PKEY *signer = nullptr) {
        X509ReqPtr req(X509_REQ_new());
        X509_REQ_set_version(req.get(), 0);
        X509_REQ_set_subject_name(req.get(), name(subject).get());
        X509_REQ_set_pubkey(req.get(), key);
        X509_REQ_sign(req.get(), signer ? signer : key, EVP_sha256());
        return req;
    }
    X509Ptr sign(int mode, X509_REQ *req, int seconds, int limited, int serial = 0,
                 STACK_OF(X509_EXTENSION) *exts = nullptr, int expect_result = 0) {
        X509 *out = nullptr;
        EXPECT_EQ(proxy_sign_ext(mode, user.cert.get(), user.key.get(), EVP_sha256(), req, &out,
                                 seconds, limited, serial, "proxy", exts),
                  expect_result);
        return X509Ptr(out);
    }
};

std::string hex_serial(const X509 *cert) {
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char *hex = BN_bn2hex(bn);
    std::string out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

time_t asn1_time_t(const ASN1_TIME *t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    return timegm(&tm);
}

}  // namespace

TEST_F(ProxyMaking, RequestIsNamedAfterTheSignerAndSignedByTheNewKey) {
    Request r = genreq(user.cert.get());
    EXPECT_EQ(one_line(X509_REQ_get_subject_name(r.req.get())), user.subject() + "/CN=proxy");
    X509_NAME *n = X509_REQ_get_subject_name(r.req.get());
    const ASN1_STRING *cn =
        X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, X509_NAME_entry_count(n) - 1));
    EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(X509_REQ_get_version(r.req.get()), 0);
    EXPECT_EQ(X509_REQ_verify(r.req.get(), r.key.get()), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(r.req.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_bits(r.key.get()), 1024);
    BIGNUM *e = nullptr;
    EVP_PKEY_get_bn_param(r.key.get(), "e", &e);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
}

TEST_F(ProxyMaking, RequestWithoutBitsTakesTheSignerKeySize) {
    Credential small = make_user(ca, "/C=XX/O=Example Org/CN=Small Key", CertSpec{.bits = 1024});
    Request r = genreq(small.cert.get(), 0);
    EXPECT_EQ(EVP_PKEY_get_bits(r.key.get()), 1024);
    Request without_signer = genreq(nullptr, 1024);
    EXPECT_EQ(one_line(X509_REQ_get_subject_name(without_signer.req.get())), "/CN=proxy");
}

TEST_F(ProxyMaking, RequestFailures) {
    Credential dsa_user =
        make_user(ca, "/C=XX/O=Example Org/CN=Dsa User", CertSpec{.key = dsa_key()});
    static const struct {
        const char *label;
        bool dsa_signer;
        bool signer;
    } cases[] = {{"non-RSA signer key, bits 0", true, true}, {"no signer, bits 0", false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        X509_REQ *req = nullptr;
        EVP_PKEY *key = nullptr;
        X509 *signer = c.signer ? (c.dsa_signer ? dsa_user.cert.get() : user.cert.get()) : nullptr;
        EXPECT_EQ(proxy_genreq(signer, &req, &key, 0, nullptr, nullptr), 1);
        EXPECT_EQ(req, nullptr);
        EXPECT_EQ(key, nullptr);
        auto records = drain_errors();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), (ErrorRecord{128, "proxy_genreq", 101, "", ""}));
    }
}

TEST_F(ProxyMaking, KeyGenerationReportsProgress) {
    static int calls = 0;
    calls = 0;
    X509_REQ *req = nullptr;
    EVP_PKEY *key = nullptr;
    ASSERT_EQ(proxy_genreq(
                  user.cert.get(), &req, &key, 512,
                  [](int, int, void *u) {
                      EXPECT_EQ(u, nullptr);
                      ++calls;
                  },
                  nullptr),
              0);
    X509_REQ_free(req);
    EVP_PKEY_free(key);
    EXPECT_GT(calls, 0);
}

TEST_F(ProxyMaking, CertificateFieldsInModeZero) {
    Request r = genreq(user.cert.get());
    time_t before = time(nullptr);
    X509Ptr proxy = sign(0, r.req.get(), 8 * 3600, 0);
    time_t after = time(nullptr);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(subject_of(proxy.get()), user.subject() + "/CN=proxy");
    EXPECT_EQ(issuer_of(proxy.get()), user.subject());
    EXPECT_EQ(X509_get_version(proxy.get()), 2);
    // Serial 0: the signer's whole 160-bit serial.
    EXPECT_EQ(hex_serial(proxy.get()), "8FB1C2D3E4F5061728394A5B6C7D8E9FA0B1C2D3");
    time_t nb = asn1_time_t(X509_get0_notBefore(proxy.get()));
    time_t na = asn1_time_t(X509_get0_notAfter(proxy.get()));
    EXPECT_GE(nb, before - 300);
    EXPECT_LE(nb, after - 300);
    EXPECT_EQ(na - nb, 8 * 3600 + 300);
    EXPECT_EQ(X509_verify(proxy.get(), user.key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(proxy.get()), r.key.get()), 1);
    EXPECT_EQ(X509_get_ext_count(proxy.get()), 0);
}

// The lifetime counts from the time of signing, whatever its sign; 0 takes the signer's end.
TEST_F(ProxyMaking, LifetimesAndTheSerialGiven) {
    static const struct {
        const char *label;
        int seconds;
    } cases[] = {
        {"one hour", 3600},
        {"one second", 1},
        {"zero: the signer's end", 0},
        {"an hour in the past", -3600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Request r = genreq(user.cert.get());
        time_t before = time(nullptr);
        X509Ptr proxy = sign(0, r.req.get(), c.seconds, 0, 4711);
        time_t after = time(nullptr);
        ASSERT_TRUE(proxy);
        const ASN1_TIME *end = X509_get0_notAfter(proxy.get());
        if (c.seconds == 0) {
            EXPECT_EQ(ASN1_TIME_compare(end, X509_get0_notAfter(user.cert.get())), 0);
        } else {
            EXPECT_GE(asn1_time_t(end), before + c.seconds);
            EXPECT_LE(asn1_time_t(end), after + c.seconds);
        }
        EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(proxy.get())), 4711);
    }
}

TEST_F(ProxyMaking, LimitedProxyIsNamedLimited) {
    Request r = genreq(user.cert.get());
    X509Ptr proxy = sign(0, r.req.get(), 3600, 1);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(subject_of(proxy.get()), user.subject() + "/CN=limited proxy");
    // proxy_sign is mode 0 with hours and no extensions.
    Request r2 = genreq(user.cert.get());
    X509 *out = nullptr;
    ASSERT_EQ(proxy_sign(user.cert.get(), user.key.get(), EVP_sha256(), r2.req.get(), &out, 2, 1),
              0);
    X509Ptr p2(out);
    EXPECT_EQ(subject_of(p2.get()), user.subject() + "/CN=limited proxy");
    EXPECT_EQ(
        asn1_time_t(X509_get0_notAfter(p2.get())) - asn1_time_t(X509_get0_notBefore(p2.get())),
        2 * 3600 + 300);
}

TEST_F(ProxyMaking, ModeOneTakesTheSignersIssuerAndIgnoresSubjectAndLimit) {
    EvpPkeyPtr key = rsa_key(1024, 3);
    X509ReqPtr req = request_for("/C=ZZ/CN=Anything At All", key.get());
    X509Ptr proxy = sign(1, req.get(), 3600, 1);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(issuer_of(proxy.get()), ca.subject());
    EXPECT_EQ(subject_of(proxy.get()), user.subject() + "/CN=proxy");
}

TEST_F(ProxyMaking, RequestsThatAreRefused) {
    EvpPkeyPtr key = rsa_key(1024, 1);
    EvpPkeyPtr other = rsa_key(1024, 2);
    const std::string base = user.subject();
    static const struct {
        const char *label;
        const char *suffix;  // appended to the user's subject
        bool foreign_signature;
        int reason;
    } cases[] = {
        {"other subject", "/CN=other", false, 108},
        {"same value, last entry not a common name", "/O=proxy", false, 108},
        {"proxy of nobody", nullptr, false, 108},
        {"signed by another key", "/CN=proxy", true, 106},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        X509ReqPtr req = request_for(c.suffix ? base + c.suffix : "/C=XX/CN=proxy", key.get(),
                                     c.foreign_signature ? other.get() : nullptr);
        X509Ptr out = sign(0, req.get(), 3600, 0, 0, nullptr, 1);
        EXPECT_FALSE(out);
        auto records = drain_errors();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), (ErrorRecord{128, "proxy_sign", c.reason, "", ""}))
            << describe(records);
    }
}

TEST_F(ProxyMaking, ARequestIsSignedOnlyOnce) {
    Request r = genreq(user.cert.get());
    X509Ptr first = sign(0, r.req.get(), 3600, 0);
    ASSERT_TRUE(first);
    X509Ptr second = sign(0, r.req.get(), 3600, 0, 0, nullptr, 1);
    EXPECT_FALSE(second);
    auto records = drain_errors();
    ASSERT_EQ(records.size(), 1u) << describe(records);
    EXPECT_EQ(records[0], (ErrorRecord{128, "proxy_sign", 104, "", ""}));
}

TEST_F(ProxyMaking, ExtensionsAreCopiedInOrder) {
    Request r = genreq(user.cert.get());
    ExtStack exts(sk_X509_EXTENSION_new_null());
    X509_EXTENSION *a = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, "first");
    X509_EXTENSION *b = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "digitalSignature");
    sk_X509_EXTENSION_push(exts.get(), a);
    sk_X509_EXTENSION_push(exts.get(), b);
    X509Ptr proxy = sign(0, r.req.get(), 3600, 0, 0, exts.get());
    ASSERT_TRUE(proxy);
    ASSERT_EQ(X509_get_ext_count(proxy.get()), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(proxy.get(), 0))),
              NID_netscape_comment);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(proxy.get(), 1))), NID_key_usage);
}

// Proxies are signed without X509_sign where it would free fields it never allocated when memory
// runs out: the certificate must come out byte for byte as X509_sign makes it.
TEST(ProxySigning, CertificatesComeOutAsX509SignMakesThem) {
    const TestPki &p = test_pki();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The key as a provider holds it, and its legacy form (as a card key is).
    EvpPkeyPtr legacy(EVP_PKEY_new());
    varn::RsaPtr rsa(EVP_PKEY_get1_RSA(p.user.key.get()));
    ASSERT_EQ(EVP_PKEY_set1_RSA(legacy.get(), rsa.get()), 1);
#pragma GCC diagnostic pop
    Credential proxy = make_proxy(p.user);
    for (EVP_PKEY *key : {p.user.key.get(), legacy.get()}) {
        for (const EVP_MD *md : {EVP_sha256(), EVP_sha512(), EVP_sha1()}) {
            SCOPED_TRACE(EVP_MD_get0_name(md));
            X509Ptr by_openssl(X509_dup(proxy.cert.get())), by_kit(X509_dup(proxy.cert.get()));
            ASSERT_TRUE(X509_sign(by_openssl.get(), key, md));
            ASSERT_TRUE(varn::sign_certificate(by_kit.get(), key, md));
            EXPECT_EQ(der_of(by_kit.get()), der_of(by_openssl.get()));
            EvpPkeyPtr pub(X509_get_pubkey(p.user.cert.get()));
            EXPECT_EQ(X509_verify(by_kit.get(), pub.get()), 1);
        }
    }
}
