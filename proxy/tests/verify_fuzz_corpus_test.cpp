// The verifier's fuzz target (fuzz/proxy/fuzz_verify_chain) aborts on any accepted chain that
// breaks a promise of chain::judge_accepted. Here, in the suite: its seeds still get the answers
// they were made for, every input of its corpus (the seeds and what the fuzzer found) keeps the
// promises, and the judge itself names each broken promise, so that a quiet fuzzer means
// something.
#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "chain/chain.h"
#include "pki/pki.h"
#include "temp_dir.h"

namespace {

namespace chain = varn::fuzz::chain;
using varn::X509Ptr;
using varn::X509StackPtr;
using varn::testing::read_file;
using varn::testing::TempDir;

const std::string kCorpus = std::string(VARN_VERIFY_CORPUS) + "/fuzz_verify_chain";

const chain::Fixture &fixture() {
    return chain::fixture(1024);
}

std::string judge(const std::string &input, bool *accepted) {
    return chain::verify_and_judge(fixture(), reinterpret_cast<const uint8_t *>(input.data()),
                                   input.size(), accepted);
}

TEST(VerifyFuzzCorpus, SeedsAreTheFixturesAndGetTheirAnswers) {
    for (const chain::Seed &s : chain::seeds(fixture())) {
        SCOPED_TRACE(s.name);
        std::string input = chain::serialize(s.chain);
        // The corpus holds the seeds of these keys, not of keys since changed.
        EXPECT_EQ(read_file(kCorpus + "/" + s.name), input);
        bool accepted = !s.accepted;
        EXPECT_EQ(judge(input, &accepted), "");
        EXPECT_EQ(accepted, s.accepted);
    }
}

TEST(VerifyFuzzCorpus, EveryInputKeepsThePromises) {
    std::vector<std::string> names = TempDir::entries(kCorpus);
    ASSERT_FALSE(names.empty());
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        bool accepted = false;
        EXPECT_EQ(judge(read_file(kCorpus + "/" + name), &accepted), "");
    }
}

X509Ptr cert_of(const std::string &der) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The certificates of a seed, leaf first.
std::vector<X509Ptr> certs_of(const std::string &seed) {
    std::vector<X509Ptr> out;
    for (const chain::Seed &s : chain::seeds(fixture()))
        if (s.name == seed)
            for (const std::string &d : s.chain.ders) out.push_back(cert_of(d));
    if (out.empty()) ADD_FAILURE() << "no seed " << seed;
    return out;
}

// A proxy the user signed with the user's key: subject the user's plus these entries, valid
// until seconds from now, of RFC 3820 where rfc.
X509Ptr proxy_of(X509 *user, std::vector<const char *> cns, long seconds, bool rfc) {
    X509Ptr c(X509_new());
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 7);
    X509_NAME *n = X509_get_subject_name(c.get());
    if (cns.front() == nullptr) {  // the user's own subject, extended
        cns.erase(cns.begin());
        X509_set_subject_name(c.get(), X509_get_subject_name(user));
        n = X509_get_subject_name(c.get());
    }
    for (const char *cn : cns)
        X509_NAME_add_entry_by_NID(n, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(c.get(), X509_get_subject_name(user));
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -7200);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), seconds);
    X509_set_pubkey(c.get(), fixture().keys[3].get());
    if (rfc) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, user, c.get(), nullptr, nullptr, 0);
        CONF *conf = NCONF_new(nullptr);
        X509V3_set_nconf(&ctx, conf);
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_proxyCertInfo,
                                                "critical,language:id-ppl-inheritAll");
        X509_add_ext(c.get(), e, -1);
        X509_EXTENSION_free(e);
        NCONF_free(conf);
    }
    X509_sign(c.get(), fixture().keys[1].get(), EVP_sha256());
    return c;
}

TEST(VerifyFuzzCorpus, TheJudgeNamesEachBrokenPromise) {
    std::vector<X509Ptr> rfc = certs_of("rfc3820");                 // rfc, user
    std::vector<X509Ptr> revoked = certs_of("revoked_user_proxy");  // proxy, revoked user
    X509 *ca = fixture().ca.get(), *user = rfc[1].get();
    X509Ptr foreign = proxy_of(user, {"Someone Else", "proxy"}, 3600, false);
    X509Ptr expired = proxy_of(user, {nullptr, "1234"}, -3600, true);
    struct Case {
        const char *name;
        std::vector<X509 *> accepted;  // as the state records it: the CA first
        X509 *leaf;
        const char *named;
    } cases[] = {
        {"a chain as it should be", {ca, user, rfc[0].get()}, rfc[0].get(), ""},
        {"the CA alone", {ca}, ca, ""},
        {"the revoked user",
         {ca, revoked[1].get(), revoked[0].get()},
         revoked[0].get(),
         "accepted the revoked certificate"},
        {"a proxy of another subject",
         {ca, user, foreign.get()},
         foreign.get(),
         "whose subject does not extend"},
        {"a signature of another key",
         {ca, user, revoked[0].get()},
         revoked[0].get(),
         "whose signature is not its signer's"},
        {"an RFC 3820 chain OpenSSL refuses",
         {ca, user, expired.get()},
         expired.get(),
         "accepted an RFC 3820 chain that OpenSSL refuses: certificate has expired"},
        {"no CA at the top",
         {user, rfc[0].get()},
         rfc[0].get(),
         "accepted without the folder's CA at the top"},
        {"the record ends elsewhere", {ca, user}, rfc[0].get(), "the record ends in another"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        X509StackPtr accepted(sk_X509_new_null());
        for (X509 *x : c.accepted) X509_add_cert(accepted.get(), x, X509_ADD_FLAG_UP_REF);
        std::string problem = chain::judge_accepted(fixture(), c.leaf, accepted.get());
        if (*c.named == '\0')
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.named), std::string::npos) << problem;
    }
}

}  // namespace
