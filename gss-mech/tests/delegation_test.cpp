// Delegation: the acceptor's fresh key, the proxy the initiator signs for it, the credential the
// acceptor then holds (which authenticates onwards as the initiator's user), and its file.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>

#include "mech_support.h"

namespace varn::gss::test {
namespace {

// The members are built in this order: mech_pki() first, then the trusted folder, then the
// environment that points at its path, so env must stay below trusted. Credentials are not held
// here because the tests need different proxies and release what they acquire.
class DelegationTest : public ::testing::Test {
  protected:
    const MechPki &pki = mech_pki();
    TrustedFolder trusted;
    MechEnv env{trusted.path()};
};

// The proxy is named by a pointer to member, so the static table can be built without calling
// mech_pki(); a test resolves it with pki.*c.client. last_cn may be null only where delegated is
// false, since the test dereferences it for the delegated cases.
struct DelegationCase {
    const char *label;
    std::string MechPki::*client;
    OM_uint32 flags;
    bool delegated;
    const char *last_cn;  // of the delegated proxy's subject; "" for RFC 3820 (its serial)
};

// Mutual authentication stays on in the "not asked" case too, so that case differs from "own
// proxy" in the delegation bit alone.
constexpr OM_uint32 kDeleg = GSS_C_DELEG_FLAG | GSS_C_MUTUAL_FLAG;
const DelegationCase kCases[] = {
    {"own proxy", &MechPki::client_proxy, kDeleg, true, "proxy"},
    {"own proxy, limited", &MechPki::client_proxy, kDeleg | GSS_VARN_LIMITED_DELEG_FLAG, true,
     "limited proxy"},
    {"RFC 3820 proxy", &MechPki::client_rfc_proxy, kDeleg, true, ""},
    // A limited proxy may sign none; RFC 3820 has no limited kind: no delegation, no failure.
    {"limited proxy", &MechPki::client_limited_proxy, kDeleg, false, nullptr},
    {"RFC 3820 proxy, limited", &MechPki::client_rfc_proxy, kDeleg | GSS_VARN_LIMITED_DELEG_FLAG,
     false, nullptr},
    {"not asked", &MechPki::client_proxy, GSS_C_MUTUAL_FLAG, false, nullptr},
};

// Takes the last entry of the subject whatever its type, so the subject needs at least one entry.
// For /C=XX/O=Example Org/CN=Jane Roe/CN=proxy the count is 4, entry 3 is read and the result is
// "proxy".
std::string last_cn(X509 *cert) {
    X509_NAME *n = X509_get_subject_name(cert);
    const ASN1_STRING *v =
        X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, X509_NAME_entry_count(n) - 1));
    // The length is passed because an ASN.1 string is counted and need not end in a zero byte.
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(v)),
                       static_cast<std::size_t>(ASN1_STRING_length(v)));
}

// The delegated credential in a file, as a child process would find it.
std::string marshalled(gss_cred_id_t cred) {
    OM_uint32 minor;
    gss_buffer_desc env_text{0, nullptr};
    EXPECT_EQ(gss_varn_marshal_tmp(&minor, cred, &env_text), GSS_S_COMPLETE);
    // The text is copied before the buffer is released; reading env_text afterwards would read
    // freed memory.
    std::string text = text_of(env_text);
    gss_release_buffer(&minor, &env_text);
    const std::string prefix = "X509_USER_DELEG_PROXY=";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    // Cuts the 22 characters of the prefix and leaves the path. The file stays on disk, and
    // removing it is up to the caller.
    return text.substr(prefix.size());
}

TEST_F(DelegationTest, TheAcceptorReceivesAProxyOfTheInitiatorsKind) {
    // One acceptor credential serves all the cases, so it must stay usable after exchanges that
    // delegated and ones that did not.
    gss_cred_id_t ac = acquire(pki.server_proxy, GSS_C_ACCEPT);
    for (const DelegationCase &c : kCases) {
        SCOPED_TRACE(c.label);
        gss_cred_id_t ic = acquire(pki.*c.client, GSS_C_INITIATE);
        Exchange x(ic, ac, {.flags = c.flags});
        ASSERT_TRUE(x.complete()) << joined(x.initiator_texts) << joined(x.acceptor_texts);
        // The returned flags tell what happened, not what was requested: the "limited proxy" case
        // asks with kDeleg, yet both sides must report the bit as clear while the exchange still
        // completes.
        EXPECT_EQ((x.init_flags & GSS_C_DELEG_FLAG) != 0, c.delegated);
        EXPECT_EQ((x.accept_flags & GSS_C_DELEG_FLAG) != 0, c.delegated);
        // The two more tokens: the acceptor's request, the initiator's proxy.
        EXPECT_EQ(x.tokens.size(), c.delegated ? 5u : 3u);
        if (!c.delegated) {
            EXPECT_EQ(x.delegated, GSS_C_NO_CREDENTIAL);
        } else {
            ASSERT_NE(x.delegated, GSS_C_NO_CREDENTIAL);
            OM_uint32 minor, lifetime = 0;
            gss_name_t name = GSS_C_NO_NAME;
            // Starts at a value other than the expected one. GSS_C_BOTH is 0, so a zero start
            // would pass even if the call never wrote the usage.
            gss_cred_usage_t usage = GSS_C_ACCEPT;
            ASSERT_EQ(gss_inquire_cred(&minor, x.delegated, &name, &lifetime, &usage, nullptr),
                      GSS_S_COMPLETE);
            EXPECT_EQ(display(name), kClientSubject);
            EXPECT_EQ(usage, GSS_C_BOTH);
            // It ends with the chain that signed it.
            EXPECT_GT(lifetime, 11 * 3600u);
            // Together the bounds are 39600 < lifetime <= 43200 seconds; the hour of slack covers
            // the time since the proxies were made, once for the whole process.
            EXPECT_LE(lifetime, 12 * 3600u);
            gss_release_name(&minor, &name);

            std::string path = marshalled(x.delegated);
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            // The mask drops the file type bits. The file must serve as a complete credential,
            // private key included, so group and others get no access.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            std::vector<X509Ptr> certs = read_certs(read_file(path));
            // The new proxy, the client's proxy that signed it, the client's certificate.
            ASSERT_EQ(certs.size(), 3u);
            // An empty last_cn marks the RFC 3820 case: its last name is a serial the table cannot
            // know, so the proxy flag that OpenSSL derives from the extensions is checked instead.
            if (*c.last_cn) {
                EXPECT_EQ(last_cn(certs[0].get()), c.last_cn);
            } else {
                EXPECT_NE(X509_get_extension_flags(certs[0].get()) & EXFLAG_PROXY, 0u);
            }
            // Checks the order of the file as well as the signer: certificate 0 must name
            // certificate 1 as its issuer.
            EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(certs[0].get()),
                                    X509_get_subject_name(certs[1].get())),
                      0);
            std::remove(path.c_str());
        }
        OM_uint32 minor;
        // Only the credential acquired here is released; x.delegated belongs to x, whose
        // destructor releases it at the end of the iteration.
        gss_release_cred(&minor, &ic);
    }
    OM_uint32 minor;
    gss_release_cred(&minor, &ac);
}

// Two hops: the client delegates to A, and A, with what it received, authenticates to B, which
// sees the client.
TEST_F(DelegationTest, TheDelegatedCredentialAuthenticatesOnwardsAsTheClient) {
    for (auto client : {&MechPki::client_proxy, &MechPki::client_rfc_proxy}) {
        gss_cred_id_t ic = acquire(pki.*client, GSS_C_INITIATE);
        gss_cred_id_t a = acquire(pki.server_proxy, GSS_C_ACCEPT);
        gss_cred_id_t b = acquire(pki.bob_proxy, GSS_C_ACCEPT);
        Exchange first(ic, a, {.flags = kDeleg});
        ASSERT_TRUE(first.complete());
        ASSERT_NE(first.delegated, GSS_C_NO_CREDENTIAL);
        // The credential is only lent to the second exchange. The first one owns it and must
        // outlive this use, which holds because locals are destroyed in reverse order. Delegation
        // is asked for again, since the third hop needs a credential from B.
        Exchange second(first.delegated, b, {.flags = kDeleg});
        ASSERT_TRUE(second.complete())
            << joined(second.initiator_texts) << joined(second.acceptor_texts);
        EXPECT_EQ(display(second.source), kClientSubject);
        // And once more from B's delegated credential, a proxy three below the client's.
        gss_cred_id_t c = acquire(pki.server_proxy, GSS_C_ACCEPT);
        Exchange third(second.delegated, c);
        ASSERT_TRUE(third.complete()) << joined(third.acceptor_texts);
        EXPECT_EQ(display(third.source), kClientSubject);
        // A message sent through the last pair of contexts shows that they carry data as well as
        // report completion.
        std::string token = wrap(third.init_ctx, "from the third hop", true);
        OM_uint32 major;
        EXPECT_EQ(unwrap(third.accept_ctx, token, &major), "from the third hop");
        OM_uint32 minor;
        for (gss_cred_id_t *h : {&ic, &a, &b, &c}) gss_release_cred(&minor, h);
    }
}

TEST_F(DelegationTest, ALimitedDelegatedProxyAuthenticatesButCannotDelegate) {
    gss_cred_id_t ic = acquire(pki.client_proxy, GSS_C_INITIATE);
    gss_cred_id_t a = acquire(pki.server_proxy, GSS_C_ACCEPT);
    gss_cred_id_t b = acquire(pki.bob_proxy, GSS_C_ACCEPT);
    // The limited flag shapes the proxy that A receives; the second exchange then asks for
    // ordinary delegation, so a refusal there can only come from the credential.
    Exchange first(ic, a, {.flags = kDeleg | GSS_VARN_LIMITED_DELEG_FLAG});
    ASSERT_NE(first.delegated, GSS_C_NO_CREDENTIAL);
    Exchange second(first.delegated, b, {.flags = kDeleg});
    ASSERT_TRUE(second.complete());
    EXPECT_EQ(display(second.source), kClientSubject);
    // Asking for what a limited proxy cannot give is no error: the exchange completes, the flag is
    // cleared and no credential arrives.
    EXPECT_EQ(second.init_flags & GSS_C_DELEG_FLAG, 0u);
    EXPECT_EQ(second.delegated, GSS_C_NO_CREDENTIAL);
    OM_uint32 minor;
    for (gss_cred_id_t *h : {&ic, &a, &b}) gss_release_cred(&minor, h);
}

TEST_F(DelegationTest, TheDelegatedProxyEndsNoLaterThanAsked) {
    gss_cred_id_t ic = acquire(pki.client_proxy, GSS_C_INITIATE);
    gss_cred_id_t a = acquire(pki.server_proxy, GSS_C_ACCEPT);
    // With no time asked, the proxy lasts nearly as long as its chain, more than 11 hours, so a
    // result near 600 seconds shows that the request took effect.
    Exchange x(ic, a, {.flags = kDeleg, .time_req = 600});
    ASSERT_NE(x.delegated, GSS_C_NO_CREDENTIAL);
    OM_uint32 minor, lifetime = 0;
    ASSERT_EQ(gss_inquire_cred(&minor, x.delegated, nullptr, &lifetime, nullptr, nullptr),
              GSS_S_COMPLETE);
    EXPECT_LE(lifetime, 600u);
    // The lower bound leaves just under ten seconds for the exchange itself and still catches a
    // proxy made much too short.
    EXPECT_GT(lifetime, 590u);
    for (gss_cred_id_t *h : {&ic, &a}) gss_release_cred(&minor, h);
}

TEST_F(DelegationTest, TheFileCanBePublishedInTheEnvironmentAndUsedAsAProxy) {
    gss_cred_id_t ic = acquire(pki.client_proxy, GSS_C_INITIATE);
    gss_cred_id_t a = acquire(pki.server_proxy, GSS_C_ACCEPT);
    Exchange x(ic, a, {.flags = kDeleg});
    ASSERT_NE(x.delegated, GSS_C_NO_CREDENTIAL);
    OM_uint32 minor;
    // With no buffer to fill, the call publishes the path in this process's environment instead of
    // returning the text.
    ASSERT_EQ(gss_varn_marshal_tmp(&minor, x.delegated, GSS_C_NO_BUFFER), GSS_S_COMPLETE);
    const char *published = std::getenv("X509_USER_DELEG_PROXY");
    ASSERT_NE(published, nullptr);
    // Copied at once, because acquire() below changes the environment and getenv's pointer need
    // not survive that.
    std::string path = published;
    // A child process takes it as its proxy, and is the client to its peers.
    gss_cred_id_t child = acquire(path, GSS_C_INITIATE);
    gss_cred_id_t b = acquire(pki.bob_proxy, GSS_C_ACCEPT);
    Exchange onwards(child, b);
    ASSERT_TRUE(onwards.complete());
    EXPECT_EQ(display(onwards.source), kClientSubject);
    std::remove(path.c_str());
    gss_cred_id_t none = GSS_C_NO_CREDENTIAL;
    EXPECT_EQ(gss_varn_marshal_tmp(&minor, none, GSS_C_NO_BUFFER), GSS_S_NO_CRED);
    for (gss_cred_id_t *h : {&ic, &a, &child, &b}) gss_release_cred(&minor, h);
}

// The delegation messages travel inside the session: a changed one ends the context there, as
// any TLS record does; a cut one is a defective token.
TEST_F(DelegationTest, AChangedOrCutDelegationTokenIsRefused) {
    gss_cred_id_t ic = acquire(pki.client_proxy, GSS_C_INITIATE);
    gss_cred_id_t a = acquire(pki.server_proxy, GSS_C_ACCEPT);
    // Tokens count from 0 and alternate, the initiator sending the even ones. Tokens 0 to 2 are
    // the handshake, 3 is the acceptor's request and 4 the initiator's proxy, so a damaged 3 is
    // refused by the initiator and a damaged 4 by the acceptor.
    struct {
        const char *label;
        int token;
        bool cut;
        bool initiator_refuses;
    } cases[] = {
        {"request changed", 3, false, true},
        {"request cut", 3, true, true},
        {"proxy changed", 4, false, false},
        {"proxy cut", 4, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Exchange x(ic, a, {.flags = kDeleg, .tamper = [&](int i, std::string &t) {
                               if (i != c.token) return true;
                               // A cut drops the last 7 bytes, so the record is shorter than it
                               // declares. A change flips one bit 20 bytes from the end, so the
                               // length still fits and only the integrity check can notice.
                               if (c.cut)
                                   t.resize(t.size() - 7);
                               else
                                   t[t.size() - 20] ^= 0x01;
                               return true;
                           }});
        const Result &r = c.initiator_refuses ? x.initiator : x.acceptor;
        EXPECT_EQ(r.major, GSS_S_DEFECTIVE_TOKEN);
        // Holds for the damaged proxy as well: a failure on the very last token must not leave the
        // acceptor with a credential.
        EXPECT_EQ(x.delegated, GSS_C_NO_CREDENTIAL);
    }
    OM_uint32 minor;
    for (gss_cred_id_t *h : {&ic, &a}) gss_release_cred(&minor, h);
}

}  // namespace
}  // namespace varn::gss::test
