// Making RFC 3820 proxies: the certificate read back field by field, the proxy file, the request
// checks.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <set>

#include "error_queue/error_queue.h"
#include "pki/pki.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

// Makes proxy certificates with the library for a test user under a test CA, then checks the
// results. The fixture's create goes through the call that writes a proxy file and returns the
// certificates parsed back from that file, so the checks cover what was really stored. The last
// test calls the signing function directly, with requests it builds itself. Both ways drain the
// error queue into records, which the refusal checks compare with the expected reasons.
const char *const kOrg = "/C=XX/O=Example Org";

// Certificate times are in UTC, hence timegm: mktime would shift the result by the local time
// zone.
time_t asn1_time_t(const ASN1_TIME *t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    return timegm(&tm);
}

std::string decimal_serial(const X509 *cert) {
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char *dec = BN_bn2dec(bn);
    std::string out = dec;
    OPENSSL_free(dec);
    BN_free(bn);
    return out;
}

// The policy language of a certificate's proxyCertInfo; NID_undef when it has none.
int policy_language(X509 *cert, int *critical, bool *path_limited) {
    // When the extension is absent, critical is still written (-1) but path_limited stays as the
    // caller set it.
    auto *info = static_cast<PROXY_CERT_INFO_EXTENSION *>(
        X509_get_ext_d2i(cert, NID_proxyCertInfo, critical, nullptr));
    if (info == nullptr) return NID_undef;
    int nid = OBJ_obj2nid(info->proxyPolicy->policyLanguage);
    *path_limited = info->pcPathLengthConstraint != nullptr;
    PROXY_CERT_INFO_EXTENSION_free(info);
    return nid;
}

class Rfc3820 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ERR_load_prxyerr_strings(0); }
    // Errors left in the queue by earlier work would otherwise show up in records.
    void SetUp() override { ERR_clear_error(); }

    // Makes an RFC 3820 proxy for user with the library into a new file; its certificates.
    std::vector<X509Ptr> create(int language, int hours, int *result = nullptr) {
        proxy_cred_desc *pcd = proxy_cred_desc_new();
        pcd->user_cert = X509_dup(user.cert.get());
        // The descriptor gets a raw pointer to a key that user goes on owning, so it is given a
        // reference of its own.
        EVP_PKEY_up_ref(user.key.get());
        pcd->user_key = user.key.get();
        int r = proxy_create_local_rfc3820(pcd, path.c_str(), hours, 1024, language, nullptr);
        proxy_cred_desc_free(pcd);
        if (result) *result = r;
        records = drain_errors();
        // The file is read whatever the call returned, so after a failure this reflects what was
        // already at path.
        return file_exists(path) ? read_certs(read_file(path)) : std::vector<X509Ptr>{};
    }

    // The order of these members matters: user is signed by ca, and path is built from dir, each
    // during initialization.
    Credential ca = make_ca(std::string(kOrg) + "/CN=Example CA");
    Credential user = make_user(ca, std::string(kOrg) + "/CN=Jane Roe");
    TempDir dir;
    std::string path = dir.file("proxy");
    std::vector<ErrorRecord> records;
};

}  // namespace

TEST_F(Rfc3820, MadeProxyCarriesTheExtensionsAndTheKitsFileLayout) {
    static const struct {
        const char *label;
        int language;
        int nid;
    } cases[] = {
        {"inherit all", PROXY_RFC3820_INHERIT_ALL, NID_id_ppl_inheritAll},
        {"independent", PROXY_RFC3820_INDEPENDENT, NID_Independent},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        time_t before = time(nullptr);
        int result = -2;
        std::vector<X509Ptr> certs = create(c.language, 8, &result);
        time_t after = time(nullptr);
        ASSERT_EQ(result, 0) << describe(records);
        // Proxy certificate, key, signer: the layout of the kit's proxies.
        ASSERT_EQ(certs.size(), 2u);
        X509 *p = certs[0].get();
        EXPECT_EQ(subject_of(certs[1].get()), user.subject());
        BioPtr bio(BIO_new_file(path.c_str(), "r"));
        // The PEM reader skips the certificate that comes first in the file and stops at the
        // private key.
        EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(p), key.get()), 1);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // X.509 versions count from zero, so 2 means v3.
        EXPECT_EQ(X509_get_version(p), 2);
        EXPECT_EQ(issuer_of(p), user.subject());
        EXPECT_EQ(subject_of(p), user.subject() + "/CN=" + decimal_serial(p));
        EXPECT_NE(X509_get0_serialNumber(p)->type, V_ASN1_NEG_INTEGER);
        EXPECT_NE(decimal_serial(p), "0");
        int critical = 0;
        // Starts as true so that a certificate without the extension cannot pass the check below
        // by leaving it untouched.
        bool path_limited = true;
        EXPECT_EQ(policy_language(p, &critical, &path_limited), c.nid);
        EXPECT_EQ(critical, 1);
        EXPECT_FALSE(path_limited);
        EXPECT_EQ(X509_get_key_usage(p),
                  static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
        EXPECT_EQ(
            X509_EXTENSION_get_critical(X509_get_ext(p, X509_get_ext_by_NID(p, NID_key_usage, -1))),
            1);
        // Just the two extensions checked above, proxyCertInfo and key usage; one more copied from
        // the signer would fail here.
        EXPECT_EQ(X509_get_ext_count(p), 2);
        EXPECT_EQ(X509_get_signature_nid(p), NID_sha256WithRSAEncryption);
        EXPECT_EQ(X509_verify(p, user.key.get()), 1);
        time_t nb = asn1_time_t(X509_get0_notBefore(p));
        // The start is set 300 s before signing, whose moment is only known to lie between before
        // and after: with 1000 and 1002, it must fall in 700 to 702.
        EXPECT_GE(nb, before - 300);
        EXPECT_LE(nb, after - 300);
        // Eight hours count from signing, not from the earlier start, so the whole span is 28800 +
        // 300 = 29100 s.
        EXPECT_EQ(asn1_time_t(X509_get0_notAfter(p)) - nb, 8 * 3600 + 300);
    }
}

TEST_F(Rfc3820, EachProxyHasAFreshSerialAndLifetimeZeroEndsWithTheSigner) {
    std::set<std::string> serials;
    for (int i = 0; i < 3; ++i) {
        std::vector<X509Ptr> certs = create(PROXY_RFC3820_INHERIT_ALL, 0);
        ASSERT_FALSE(certs.empty()) << describe(records);
        serials.insert(decimal_serial(certs[0].get()));
        EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(certs[0].get()),
                                    X509_get0_notAfter(user.cert.get())),
                  0);
    }
    // A set drops duplicates, so three entries mean that no serial was repeated.
    EXPECT_EQ(serials.size(), 3u);
}

TEST_F(Rfc3820, UnknownPolicyLanguageLeavesTheOldProxy) {
    write_file(path, "the old proxy\n");
    // Starts at 0, so the -1 expected below has to come from the call.
    int result = 0;
    create(7, 8, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(records, (std::vector<ErrorRecord>{{128, "proxy_sign", 107, "", ""}}))
        << describe(records);
    EXPECT_EQ(read_file(path), "the old proxy\n");
}

TEST_F(Rfc3820, SigningChecksTheRequestButNotItsSubject) {
    EvpPkeyPtr key = rsa_key(1024, 1);
    EvpPkeyPtr other = rsa_key(1024, 2);
    // The request always carries the public key of key; with another signer its own signature does
    // not match that key.
    auto request = [&](EVP_PKEY *signer) {
        X509ReqPtr req(X509_REQ_new());
        X509_REQ_set_subject_name(req.get(), name("/C=ZZ/CN=Anyone At All").get());
        X509_REQ_set_pubkey(req.get(), key.get());
        X509_REQ_sign(req.get(), signer, EVP_sha256());
        return req;
    };
    auto sign = [&](X509_REQ *req, X509Ptr &out) {
        X509 *raw = nullptr;
        int r = proxy_sign_rfc3820(user.cert.get(), user.key.get(), EVP_sha256(), req, &raw, 3600,
                                   PROXY_RFC3820_INHERIT_ALL);
        // Also drops the certificate of an earlier call: raw stays null on a refusal, which is
        // what the check for an empty cert relies on.
        out.reset(raw);
        records = drain_errors();
        return r;
    };
    X509ReqPtr good = request(key.get());
    X509Ptr cert;
    // This must succeed before the table runs, as its first case hands in the same request again.
    ASSERT_EQ(sign(good.get(), cert), 0) << describe(records);
    EXPECT_EQ(subject_of(cert.get()), user.subject() + "/CN=" + decimal_serial(cert.get()));
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);

    static const struct {
        const char *label;
        bool foreign_signature;
        int reason;
    } cases[] = {{"signed a second time", false, 104}, {"signed by another key", true, 106}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        X509ReqPtr fresh;
        X509_REQ *req = good.get();
        // fresh keeps the new request alive to the end of the loop body, while req only borrows
        // it.
        if (c.foreign_signature) req = (fresh = request(other.get())).get();
        EXPECT_EQ(sign(req, cert), 1);
        EXPECT_FALSE(cert);
        // OpenSSL's records of a failed signature check come first.
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), (ErrorRecord{128, "proxy_sign", c.reason, "", ""}))
            << describe(records);
    }
}
