// Establishing security contexts between two credentials in one process: both kinds of proxy on
// either side, what each side learns of the other, and the refusals of the kit's verification.
#include <gtest/gtest.h>

#include <thread>

#include "mech_support.h"

namespace varn::gss::test {
namespace {

// Members are built in the order they are declared, and env takes its path from trusted, so
// trusted must stay first. It is also destroyed last, after env.
class ContextTest : public ::testing::Test {
  protected:
    TrustedFolder trusted;
    MechEnv env{trusted.path()};
    const MechPki &pki = mech_pki();
};

// The proxies are named by pointers to MechPki members, so the table can be a plain constant that
// exists before any PKI has been made; the test applies them to pki.
struct KindCase {
    const char *label;
    std::string MechPki::*client;
    std::string MechPki::*server;
};

// Covers equal kinds on both sides, a mixed pair, and a limited proxy, which is expected to
// authenticate like the others.
const KindCase kKinds[] = {
    {"own proxies", &MechPki::client_proxy, &MechPki::server_proxy},
    {"RFC 3820 proxies", &MechPki::client_rfc_proxy, &MechPki::server_rfc_proxy},
    {"RFC 3820 client, own server", &MechPki::client_rfc_proxy, &MechPki::server_proxy},
    {"limited client", &MechPki::client_limited_proxy, &MechPki::server_rfc_proxy},
};

// Runs the whole exchange for each pair of proxies, then checks three views of it: what the calls
// returned, what gss_inquire_context says on either side, and what gss_context_time says.
TEST_F(ContextTest, BothSidesLearnEachOtherWithEitherKindOfProxy) {
    for (const KindCase &c : kKinds) {
        SCOPED_TRACE(c.label);
        gss_cred_id_t ic = acquire(pki.*c.client, GSS_C_INITIATE);
        gss_cred_id_t ac = acquire(pki.*c.server, GSS_C_ACCEPT);
        Exchange x(ic, ac);
        // Stops the test if the exchange failed, since the checks below index its tokens and use
        // both contexts; the texts of both sides are printed to show why.
        ASSERT_TRUE(x.complete()) << joined(x.initiator_texts) << joined(x.acceptor_texts);
        // ClientHello; ServerHello to Finished; the client's Certificate to Finished.
        EXPECT_EQ(x.tokens.size(), 3u);
        EXPECT_EQ(static_cast<unsigned char>(x.tokens[0][0]), 0x60);
        EXPECT_EQ(display(x.source), kClientSubject);
        // Compared for equality, so an extra flag fails the test just as a missing one does.
        OM_uint32 expected =
            GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG | GSS_C_PROT_READY_FLAG;
        EXPECT_EQ(x.init_flags, expected);
        EXPECT_EQ(x.accept_flags, expected);
        // The proxies live 12 hours; the users a year.
        EXPECT_GT(x.init_time, 11 * 3600u);
        // With the line above this allows 39600 to 43200 seconds: an hour of slack for a slow run,
        // but no more than the proxy's own life.
        EXPECT_LE(x.init_time, 12 * 3600u);
        EXPECT_GT(x.accept_time, 11 * 3600u);

        // Source and target mean initiator and acceptor whichever side is asked, so both contexts
        // must give the same two names. Only the local flag differs.
        for (gss_ctx_id_t ctx : {x.init_ctx, x.accept_ctx}) {
            OM_uint32 minor, lifetime = 0, flags = 0;
            gss_name_t src = GSS_C_NO_NAME, targ = GSS_C_NO_NAME;
            gss_OID mech = GSS_C_NO_OID;
            // Starting at -1, which is neither answer, shows that the call really wrote both
            // values.
            int local = -1, open = -1;
            ASSERT_EQ(gss_inquire_context(&minor, ctx, &src, &targ, &lifetime, &mech, &flags,
                                          &local, &open),
                      GSS_S_COMPLETE);
            EXPECT_EQ(display(src), kClientSubject);
            EXPECT_EQ(display(targ), kServerSubject);
            EXPECT_EQ(local, ctx == x.init_ctx ? 1 : 0);
            EXPECT_EQ(open, 1);
            EXPECT_EQ(flags, expected);
            EXPECT_GT(lifetime, 0u);
            ASSERT_NE(mech, GSS_C_NO_OID);
            // Compares the bytes, not the pointers, as the library may hand out an object other
            // than the caller's. The explicit lengths keep a zero byte from ending either string
            // early.
            EXPECT_EQ(std::string(static_cast<char *>(mech->elements), mech->length),
                      std::string(GSS_VARN_MECH_OID_BYTES, GSS_VARN_MECH_OID_LENGTH));
            OM_uint32 left = 0;
            EXPECT_EQ(gss_context_time(&minor, ctx, &left), GSS_S_COMPLETE);
            EXPECT_GT(left, 0u);
            gss_release_name(&minor, &src);
            gss_release_name(&minor, &targ);
        }
        OM_uint32 minor;
        gss_release_cred(&minor, &ic);
        gss_release_cred(&minor, &ac);
    }
}

// Makes the GSS calls by hand instead of through Exchange, because the environment has to change
// between the two sides' first calls.
TEST_F(ContextTest, DefaultCredentialsComeFromTheProxyLocations) {
    // GSS_C_NO_CREDENTIAL on both sides: each takes X509_USER_PROXY at its first call.
    EnvGuard proxy("X509_USER_PROXY", pki.client_proxy);
    OM_uint32 minor, major;
    gss_ctx_id_t ictx = GSS_C_NO_CONTEXT, actx = GSS_C_NO_CONTEXT;
    gss_buffer_desc t1{0, nullptr}, t2{0, nullptr}, t3{0, nullptr}, none{0, nullptr};
    // The first call has no input token and an empty context handle; the library fills ictx, which
    // the second call must pass back.
    major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &ictx, GSS_C_NO_NAME, GSS_C_NO_OID, 0,
                                 0, nullptr, GSS_C_NO_BUFFER, nullptr, &t1, nullptr, nullptr);
    ASSERT_EQ(major, GSS_S_CONTINUE_NEEDED);
    // Both sides live in one process and share the variable, so it is switched after the
    // initiator's first call and before the acceptor's. The initiator's second call then runs with
    // the server's proxy in the environment, and the source name checked at the end shows that it
    // kept the client's.
    proxy.set("X509_USER_PROXY", pki.server_proxy);
    major = gss_accept_sec_context(&minor, &actx, GSS_C_NO_CREDENTIAL, &t1, nullptr, nullptr,
                                   nullptr, &t2, nullptr, nullptr, nullptr);
    ASSERT_EQ(major, GSS_S_CONTINUE_NEEDED);
    ASSERT_EQ(gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &ictx, GSS_C_NO_NAME, GSS_C_NO_OID,
                                   0, 0, nullptr, &t2, nullptr, &t3, nullptr, nullptr),
              GSS_S_COMPLETE);
    gss_name_t src = GSS_C_NO_NAME;
    // The third token completes the acceptor, which has nothing left to send, so its output buffer
    // must stay empty.
    ASSERT_EQ(gss_accept_sec_context(&minor, &actx, GSS_C_NO_CREDENTIAL, &t3, nullptr, &src,
                                     nullptr, &none, nullptr, nullptr, nullptr),
              GSS_S_COMPLETE);
    EXPECT_EQ(none.length, 0u);
    EXPECT_EQ(display(src), kClientSubject);
    for (gss_buffer_desc *b : {&t1, &t2, &t3}) gss_release_buffer(&minor, b);
    gss_release_name(&minor, &src);
    gss_delete_sec_context(&minor, &ictx, nullptr);
    gss_delete_sec_context(&minor, &actx, nullptr);
}

// One target name and whether the server's proxy should satisfy it; hostbased chooses the name
// type given to import.
struct TargetCase {
    const char *label;
    std::string name;
    bool hostbased;
    bool matches;
};

// The refused rows are near misses as well as plain strangers: a match on a prefix, or on the text
// without regard to where the service ends and the host begins, would let them through.
const TargetCase kTargets[] = {
    {"the server's subject", kServerSubject, false, true},
    {"host-based service on the server's host", "host@gss.example.org", true, true},
    {"host name in other letters", "host@GSS.Example.ORG", true, true},
    {"another host", "host@other.example.org", true, false},
    {"another subject", "/C=XX/O=Example Org/CN=other.example.org", false, false},
    {"a subject the server's only begins with", "/C=XX/O=Example Org/CN=gss.example", false, false},
    // "gss.example.org" cut after four letters is the host, but "gss." is no "gss/".
    {"a service and host the server's name only spells", "gss@example.org", true, false},
};

// Both credentials serve every case, so the target name is all that changes from one exchange to
// the next.
TEST_F(ContextTest, TheInitiatorRefusesAPeerThatIsNotItsTarget) {
    gss_cred_id_t ic = acquire(pki.client_proxy, GSS_C_INITIATE);
    gss_cred_id_t ac = acquire(pki.server_proxy, GSS_C_ACCEPT);
    for (const TargetCase &c : kTargets) {
        SCOPED_TRACE(c.label);
        // A subject is imported without a name type, so these rows also rely on the default type
        // being the subject form.
        gss_name_t target = import(c.name, c.hostbased ? &kHostbasedService : GSS_C_NO_OID);
        Exchange x(ic, ac, {.target = target});
        if (c.matches) {
            EXPECT_TRUE(x.complete()) << joined(x.initiator_texts);
        } else {
            EXPECT_EQ(x.initiator.major, GSS_S_DEFECTIVE_CREDENTIAL);
            EXPECT_EQ(x.initiator.minor, VARN_GSS_MINOR_TARGET_MISMATCH);
            // The message must name the subject that was really met, so that a user can tell a
            // wrong target from a wrong server.
            EXPECT_NE(joined(x.initiator_texts).find(std::string("the peer is ") + kServerSubject),
                      std::string::npos)
                << joined(x.initiator_texts);
            // The acceptor hears of it from the initiator's alert.
            EXPECT_EQ(x.acceptor.major, GSS_S_DEFECTIVE_CREDENTIAL);
            EXPECT_EQ(x.acceptor.minor, VARN_GSS_MINOR_PEER_REFUSED);
        }
        OM_uint32 minor;
        gss_release_name(&minor, &target);
    }
    OM_uint32 minor;
    gss_release_cred(&minor, &ic);
    gss_release_cred(&minor, &ac);
}

// A refused verification: who refuses, with which status, and which of the kit's records say
// why.
struct RefusalCase {
    const char *label;
    std::string MechPki::*client;
    std::string MechPki::*server;
    // These shape the case's trusted folder: whose user certificate is revoked, and whether the
    // CA's policy is narrowed.
    bool revoke_client, revoke_server, strict_policy;
    bool acceptor_refuses;  // else the initiator does
    // A part of the text expected among the refusing side's messages, not the whole line.
    const char *record;
};

// The four flags are given by position: revoke_client, revoke_server, strict_policy,
// acceptor_refuses. The policy row, for instance, reads false, false, true, true.
const RefusalCase kRefusals[] = {
    {"revoked client", &MechPki::client_proxy, &MechPki::server_proxy, true, false, false, true,
     "Certificate revoked per CRL"},
    {"revoked client, RFC 3820", &MechPki::client_rfc_proxy, &MechPki::server_proxy, true, false,
     false, true, "Certificate revoked per CRL"},
    {"client of an unknown CA", &MechPki::stranger_proxy, &MechPki::server_proxy, false, false,
     false, true, "unable to get local issuer certificate"},
    {"client the policy does not allow", &MechPki::bob_proxy, &MechPki::server_proxy, false, false,
     true, true, "CA policy violation"},
    {"revoked server", &MechPki::client_proxy, &MechPki::server_proxy, false, true, false, false,
     "Certificate revoked per CRL"},
};

// Builds a trusted folder for each case, runs one exchange in it, and checks the side that
// refuses, then how the other side comes to know. That last part depends on which side refused.
TEST_F(ContextTest, TheKitsVerificationRefusesAPeerWithItsRecords) {
    for (const RefusalCase &c : kRefusals) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> revoked;
        // The serial is that of the user's or host's own certificate, not the proxy's, so the
        // refusal has to come from checking the chain above the proxy.
        if (c.revoke_client) revoked.push_back(serial_hex(pki.client.cert.get()));
        if (c.revoke_server) revoked.push_back(serial_hex(pki.server.cert.get()));
        TrustedFolder folder(revoked);
        // The patterns admit the client Jane and the gss host but not Bob, so the server still
        // passes and only the client is refused.
        if (c.strict_policy)
            folder.folder().write_policy(policy_entry(
                pki.ca.subject(), {"/C=XX/O=Example Org/CN=Jane*", "/C=XX/O=Example Org/CN=gss*"}));
        // Set up from this case's folder before the credentials are acquired, and gone at the end
        // of the iteration, so one case's revocations do not reach the next.
        MechEnv local(folder.path());
        gss_cred_id_t ic = acquire(pki.*c.client, GSS_C_INITIATE);
        gss_cred_id_t ac = acquire(pki.*c.server, GSS_C_ACCEPT);
        Exchange x(ic, ac);
        // The checks below are written once for the refuser and the refused, whichever side each
        // one is in this case.
        const Result &refuser = c.acceptor_refuses ? x.acceptor : x.initiator;
        const Result &refused = c.acceptor_refuses ? x.initiator : x.acceptor;
        const std::vector<std::string> &texts =
            c.acceptor_refuses ? x.acceptor_texts : x.initiator_texts;
        EXPECT_EQ(refuser.major, GSS_S_DEFECTIVE_CREDENTIAL);
        EXPECT_EQ(refuser.minor, VARN_GSS_MINOR_PEER_VERIFY);
        EXPECT_NE(joined(texts).find(c.record), std::string::npos) << joined(texts);
        // The general verification error must be there beside the particular reason, so the texts
        // carry the chain of records and not only one of them.
        EXPECT_NE(joined(texts).find("Certificate verify failed"), std::string::npos);
        if (!c.acceptor_refuses) {
            // The refused acceptor reads the initiator's alert.
            EXPECT_EQ(refused.major, GSS_S_DEFECTIVE_CREDENTIAL);
            EXPECT_EQ(refused.minor, VARN_GSS_MINOR_PEER_REFUSED);
        } else {
            // The initiator had finished: it learns of the refusal from the alert token, given
            // to gss_process_context_token.
            EXPECT_EQ(refused.major, GSS_S_COMPLETE);
            // Three tokens make up the handshake, so the fourth, index 3, is the acceptor's alert.
            // The assertion must come before that index is used.
            ASSERT_EQ(x.tokens.size(), 4u);
            OM_uint32 minor;
            gss_buffer_desc alert{x.tokens[3].size(), x.tokens[3].data()};
            EXPECT_EQ(gss_process_context_token(&minor, x.init_ctx, &alert),
                      GSS_S_DEFECTIVE_CREDENTIAL);
            EXPECT_EQ(minor, VARN_GSS_MINOR_PEER_REFUSED);
            OM_uint32 wrap_major;
            // After the alert the context is no longer usable, although the initiator's last
            // handshake call had reported success.
            wrap(x.init_ctx, "after the refusal", true, &wrap_major);
            EXPECT_EQ(wrap_major, GSS_S_NO_CONTEXT);
        }
        OM_uint32 minor;
        gss_release_cred(&minor, &ic);
        gss_release_cred(&minor, &ac);
    }
}

TEST_F(ContextTest, AnExpiredProxyGivesCredentialsExpired) {
    // A negative lifetime puts the proxy's end a minute in the past, so the test has nothing to
    // wait for.
    Credential proxy = make_proxy(pki.client, {.seconds = -60, .key_index = 2});
    std::string path = write_proxy_file(pki.files.file("expired"), proxy, {pki.client.cert.get()});
    OM_uint32 major = 0, minor = 0;
    gss_cred_id_t cred = acquire(path, GSS_C_INITIATE, &major, &minor);
    EXPECT_EQ(major, GSS_S_CREDENTIALS_EXPIRED);
    EXPECT_EQ(minor, VARN_GSS_MINOR_CRED_EXPIRED);
    EXPECT_EQ(cred, GSS_C_NO_CREDENTIAL);
    // The detail lines belong to this thread's last failure, so they are read before another GSS
    // call can replace them.
    EXPECT_NE(joined(status_texts(minor, GSS_C_MECH_CODE)).find("User cert has expired"),
              std::string::npos);

    // The default credential of an initiator, too.
    EnvGuard env("X509_USER_PROXY", path);
    // A first call that fails must leave neither a context to delete nor a token to send, which
    // the last two checks confirm.
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc out{0, nullptr};
    EXPECT_EQ(gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &ctx, GSS_C_NO_NAME, GSS_C_NO_OID,
                                   0, 0, nullptr, nullptr, nullptr, &out, nullptr, nullptr),
              GSS_S_CREDENTIALS_EXPIRED);
    EXPECT_EQ(ctx, GSS_C_NO_CONTEXT);
    EXPECT_EQ(out.length, 0u);
}

TEST_F(ContextTest, AProxyThatEndsWhileHeldExpiresItsCredential) {
    Credential proxy = make_proxy(pki.client, {.seconds = 2, .key_index = 2});
    std::string path = write_proxy_file(pki.files.file("ending"), proxy, {pki.client.cert.get()});
    gss_cred_id_t cred = acquire(path, GSS_C_INITIATE);
    // Starts at 99 so that a call that left the value untouched would fail the check for at most
    // 2.
    OM_uint32 minor, lifetime = 99;
    ASSERT_EQ(gss_inquire_cred(&minor, cred, nullptr, &lifetime, nullptr, nullptr), GSS_S_COMPLETE);
    EXPECT_LE(lifetime, 2u);
    // Waits one second past the reported lifetime, which is in whole seconds: with 2 reported the
    // wait is 3, so the proxy's end is surely behind it.
    std::this_thread::sleep_for(std::chrono::seconds(lifetime + 1));
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc out{0, nullptr};
    EXPECT_EQ(gss_init_sec_context(&minor, cred, &ctx, GSS_C_NO_NAME, GSS_C_NO_OID, 0, 0, nullptr,
                                   nullptr, nullptr, &out, nullptr, nullptr),
              GSS_S_CREDENTIALS_EXPIRED);
    // An expired credential can still be inquired: the status says that it has expired, the
    // lifetime is written as zero, and the handle still has to be released.
    EXPECT_EQ(gss_inquire_cred(&minor, cred, nullptr, &lifetime, nullptr, nullptr),
              GSS_S_CREDENTIALS_EXPIRED);
    EXPECT_EQ(lifetime, 0u);
    gss_release_cred(&minor, &cred);
}

// A peer's proxy that would outlive the certificate above it: the context ends with the chain's
// first certificate to end, not with the proxy.
TEST_F(ContextTest, TheAcceptorsContextEndsWithThePeersChain) {
    // The user certificate ends after an hour while the proxy is made without a lifetime of its
    // own, so the signer is what should limit the context.
    Credential user = make_user(pki.ca, "/C=XX/O=Example Org/CN=Short Lived",
                                CertSpec{.not_after = 3600, .key_index = 3});
    Credential proxy = make_proxy(user, {.key_index = 2});
    std::string path = write_proxy_file(pki.files.file("short-signer"), proxy, {user.cert.get()});
    gss_cred_id_t cred = acquire(path, GSS_C_INITIATE);
    gss_cred_id_t ac = acquire(pki.server_proxy, GSS_C_ACCEPT);
    Exchange x(cred, ac);
    ASSERT_TRUE(x.complete()) << joined(x.acceptor_texts) << joined(x.initiator_texts);
    EXPECT_LE(x.accept_time, 3600u);
    // The lower bound leaves ten minutes for a slow run and still shows that the time comes from
    // the certificate and is not just some small number.
    EXPECT_GT(x.accept_time, 3000u);
    OM_uint32 minor;
    gss_release_cred(&minor, &cred);
    gss_release_cred(&minor, &ac);
}

struct LoadCase {
    const char *label;
    std::string content;  // empty: no file at all
    OM_uint32 major;
};

// The major status tells an absent file from an unusable one, while the minor status is the same
// for both; the path in the text shows which file was tried.
TEST_F(ContextTest, AMissingProxyIsNoCredentialAndADamagedOneDefective) {
    const LoadCase cases[] = {
        {"no proxy file", "", GSS_S_NO_CRED},
        {"not PEM", "this is no proxy\n", GSS_S_DEFECTIVE_CREDENTIAL},
        {"certificate without key", pem_of(pki.client.cert.get()), GSS_S_DEFECTIVE_CREDENTIAL},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The label makes each path different, so the case without a file cannot find one written
        // by another case.
        std::string path = pki.files.file(std::string("load-") + c.label);
        if (!c.content.empty()) write_file(path, c.content, 0600);
        OM_uint32 major = 0, minor = 0;
        gss_cred_id_t cred = acquire(path, GSS_C_BOTH, &major, &minor);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, VARN_GSS_MINOR_NO_PROXY);
        EXPECT_EQ(cred, GSS_C_NO_CREDENTIAL);
        EXPECT_NE(joined(status_texts(minor, GSS_C_MECH_CODE)).find(path), std::string::npos)
            << joined(status_texts(minor, GSS_C_MECH_CODE));
    }
}

// Goes through the limits on a credential in turn: the usage it was acquired for, the name asked
// for, the mechanism asked for, and the adding of a second element.
TEST_F(ContextTest, ACredentialIsUsedOnlyAsAcquiredAndOnlyForItsName) {
    gss_cred_id_t initiate_only = acquire(pki.client_proxy, GSS_C_INITIATE);
    gss_cred_id_t accept_only = acquire(pki.server_proxy, GSS_C_ACCEPT);
    // The arguments are swapped on purpose: the accept-only credential is used to initiate, which
    // must fail on the initiator's side.
    Exchange wrong_way(accept_only, initiate_only);
    EXPECT_EQ(wrong_way.initiator.major, GSS_S_NO_CRED);
    EXPECT_EQ(wrong_way.initiator.minor, VARN_GSS_MINOR_CRED_USAGE);

    OM_uint32 minor;
    gss_name_t bob = import("/C=XX/O=Example Org/CN=Bob Stone", GSS_C_NO_OID);
    gss_name_t jane = import(kClientSubject, GSS_C_NO_OID);
    EnvGuard env("X509_USER_PROXY", pki.client_proxy);
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_OID_set mechs = GSS_C_NO_OID_SET;
    // The proxy in the environment is Jane's, so asking for Bob is refused; the same request under
    // Jane's name succeeds next, which shows that the name alone made the difference.
    EXPECT_EQ(
        gss_acquire_cred(&minor, bob, 0, GSS_C_NO_OID_SET, GSS_C_BOTH, &cred, nullptr, nullptr),
        GSS_S_NO_CRED);
    EXPECT_EQ(minor, VARN_GSS_MINOR_NAME_NOT_CRED);
    OM_uint32 time_rec = 0;
    ASSERT_EQ(
        gss_acquire_cred(&minor, jane, 0, GSS_C_NO_OID_SET, GSS_C_BOTH, &cred, &mechs, &time_rec),
        GSS_S_COMPLETE);
    EXPECT_GT(time_rec, 0u);
    int present = 0;
    EXPECT_EQ(gss_test_oid_set_member(&minor, gss_mech_varn, mechs, &present), GSS_S_COMPLETE);
    EXPECT_EQ(present, 1);

    gss_name_t name = GSS_C_NO_NAME;
    // Starts at a value other than the expected GSS_C_BOTH, so the check below proves that the
    // call wrote it.
    gss_cred_usage_t usage = GSS_C_INITIATE;
    OM_uint32 ilife = 0, alife = 0;
    ASSERT_EQ(gss_inquire_cred_by_mech(&minor, cred, gss_mech_varn, &name, &ilife, &alife, &usage),
              GSS_S_COMPLETE);
    EXPECT_EQ(display(name), kClientSubject);
    EXPECT_EQ(usage, GSS_C_BOTH);
    EXPECT_GT(ilife, 0u);
    // One proxy serves both usages, so the two lifetimes must be the same.
    EXPECT_EQ(ilife, alife);

    // Another mechanism is not this library's to offer.
    unsigned char krb5[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
    gss_OID_desc krb5_oid{sizeof krb5, krb5};
    // This set lives on the stack and borrows its OID, so it must not go to gss_release_oid_set as
    // mechs does below.
    gss_OID_set_desc only_krb5{1, &krb5_oid};
    gss_cred_id_t none = GSS_C_NO_CREDENTIAL;
    EXPECT_EQ(
        gss_acquire_cred(&minor, GSS_C_NO_NAME, 0, &only_krb5, GSS_C_BOTH, &none, nullptr, nullptr),
        GSS_S_BAD_MECH);
    // The credential already holds its element for this mechanism, so adding another is refused as
    // a duplicate.
    EXPECT_EQ(gss_add_cred(&minor, cred, GSS_C_NO_NAME, gss_mech_varn, GSS_C_BOTH, 0, 0, nullptr,
                           nullptr, nullptr, nullptr),
              GSS_S_DUPLICATE_ELEMENT);

    for (gss_name_t *n : {&bob, &jane, &name}) gss_release_name(&minor, n);
    gss_release_oid_set(&minor, &mechs);
    for (gss_cred_id_t *c : {&cred, &initiate_only, &accept_only}) gss_release_cred(&minor, c);
}

// The rule is one-sided: bindings given only by the initiator are ignored, but once the acceptor
// gives its own, the initiator must have sent equal ones.
TEST_F(ContextTest, ChannelBindingsMustAgreeWhenTheAcceptorGivesThem) {
    gss_cred_id_t ic = acquire(pki.client_proxy, GSS_C_INITIATE);
    gss_cred_id_t ac = acquire(pki.server_proxy, GSS_C_ACCEPT);
    // The two texts have the same length and differ only in the last letter, so comparing lengths
    // or beginnings would not tell them apart.
    char a[] = "tls-unique:abc", b[] = "tls-unique:abd";
    gss_channel_bindings_struct ba{}, bb{};
    // The terminating zero is left out: "tls-unique:abc" is 14 bytes in an array of 15. The
    // address fields stay zeroed in both structures, so only the application data differs.
    ba.application_data = {sizeof a - 1, a};
    bb.application_data = {sizeof b - 1, b};
    struct {
        const char *label;
        gss_channel_bindings_t initiator, acceptor;
        bool complete;
    } cases[] = {
        {"the same", &ba, &ba, true},
        {"only the initiator's", &ba, GSS_C_NO_CHANNEL_BINDINGS, true},
        {"different", &ba, &bb, false},
        {"only the acceptor's", GSS_C_NO_CHANNEL_BINDINGS, &bb, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Exchange x(ic, ac, {.initiator_bindings = c.initiator, .acceptor_bindings = c.acceptor});
        if (c.complete) {
            EXPECT_TRUE(x.complete()) << joined(x.acceptor_texts);
        } else {
            // The acceptor is the side that refuses, with a status of its own for bindings, and it
            // must leave no context behind.
            EXPECT_EQ(x.acceptor.major, GSS_S_BAD_BINDINGS);
            EXPECT_EQ(x.acceptor.minor, VARN_GSS_MINOR_BINDINGS);
            EXPECT_EQ(x.accept_ctx, GSS_C_NO_CONTEXT);
        }
    }
    OM_uint32 minor;
    gss_release_cred(&minor, &ic);
    gss_release_cred(&minor, &ac);
}

}  // namespace
}  // namespace varn::gss::test
