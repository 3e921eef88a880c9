// Verifying chains that end in proxies against a hashed CA folder with CRLs and signing policies.
#include "verify.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ca_folder_cache.h"
#include "env_guard.h"
#include "error_queue/error_queue.h"
#include "pki/pki.h"
#include "pty/pty_session.h"
#include "sslutils.h"
#include "verify_fixture.h"

using namespace varn::testing;
using varn::verify::CertKind;

// The counts take in the whole chain: one proxy, its user and the CA make a cert_count of 3, and
// each further proxy adds one, so the cases with two proxies expect 4. The accepted chain is read
// from the CA down, the reverse of the order in which the certificates are passed in. A good chain
// must also leave the error queue empty.
TEST_F(Verify, GoodChains) {
    Credential p = make_proxy(user);
    EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 1) << describe(records);
    EXPECT_EQ(state.proxy_count, 1);
    EXPECT_EQ(state.cert_count, 3);
    EXPECT_EQ(state.limited_proxy, 0);
    EXPECT_EQ(accepted(), (std::vector<std::string>{ca.subject(), user.subject(), p.subject()}));
    EXPECT_TRUE(records.empty()) << describe(records);

    // Releasing clears the chain and the settings pointer but leaves the counts readable, so a
    // caller may still ask for cert_count afterwards. With settings gone the record cannot serve
    // another check as it stands, which is why each case below starts with proxy_verify_init.
    proxy_verify_release(&state);
    EXPECT_EQ(state.chain, nullptr);
    EXPECT_EQ(state.settings, nullptr);
    EXPECT_EQ(state.cert_count, 3);

    // The limited column expects 1 wherever the last proxy is limited, whether it hangs directly
    // below the user or below a full proxy. A chain in which a limited proxy signs another one is
    // refused and has its own test below.
    static const struct {
        const char *label;
        bool second_proxy;
        bool limited_last;
        int proxies;
        int certs;
        int limited;
    } cases[] = {
        {"two proxies", true, false, 2, 4, 0},
        {"limited proxy last", false, true, 1, 3, 1},
        {"limited proxy below a proxy", true, true, 2, 4, 1},
    };
    // The limitation has to sit on the last proxy. For "limited proxy below a proxy" p1 is
    // therefore made a full one and p2 the limited one, giving 2 proxies and, with user and CA, 4
    // certificates; without a second proxy p1 itself takes the limitation.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        proxy_verify_init(&state, &settings);
        Credential p1 = make_proxy(user, ProxySpec{.limited = c.limited_last && !c.second_proxy});
        int r;
        if (c.second_proxy) {
            Credential p2 = make_proxy(p1, ProxySpec{.limited = c.limited_last, .key_index = 1});
            r = verify(p2.cert.get(), {p1.cert.get(), user.cert.get()});
        } else {
            r = verify(p1.cert.get(), {user.cert.get()});
        }
        EXPECT_EQ(r, 1) << describe(records);
        EXPECT_EQ(state.proxy_count, c.proxies);
        EXPECT_EQ(state.cert_count, c.certs);
        EXPECT_EQ(state.limited_proxy, c.limited);
        proxy_verify_release(&state);
    }
}

// With a null first argument the verifier takes the first certificate of the chain as the one to
// check. The chain must then begin with the leaf, and the count of 1 shows that the proxy was
// still judged as a proxy and not just as part of the path.
TEST_F(Verify, TheChainMayCarryTheCertificateToVerifyFirst) {
    Credential p = make_proxy(user);
    EXPECT_EQ(verify(nullptr, {p.cert.get(), user.cert.get()}), 1) << describe(records);
    EXPECT_EQ(state.proxy_count, 1);
}

// The proxy's name less its last entry is Jane's, while its issuer is John, so the names disagree
// although the signature is John's own. Two records are expected in this order: the callback's
// reason 110, then the closing report with OpenSSL's error text and the certificate at fault.
TEST_F(Verify, MisnamedProxyIsRefused) {
    // Named after Jane but signed by John, whose certificate restricts nothing.
    Credential other =
        make_user(ca, std::string(kOrg) + "/CN=John Doe",
                  CertSpec{.key_usage = std::string(), .basic_constraints = false, .key_index = 1});
    Credential p = make_proxy(other, ProxySpec{.subject = user.subject() + "/CN=proxy"});
    EXPECT_EQ(verify(p.cert.get(), {other.cert.get()}), 0);
    EXPECT_EQ(records, (std::vector<ErrorRecord>{
                           cb(110), failed("certificate signature failure", p.cert.get())}))
        << describe(records);
}

// The report names the limited proxy that did the signing, not the leaf below it. The state keeps
// limited_proxy at 1 after the failure, so a refused chain does not reset what was already noted
// on the way down.
TEST_F(Verify, ProxySignedByALimitedProxyIsRefused) {
    Credential limited = make_proxy(user, ProxySpec{.limited = true});
    Credential p = make_proxy(limited, ProxySpec{.key_index = 1});
    EXPECT_EQ(verify(p.cert.get(), {limited.cert.get(), user.cert.get()}), 0);
    EXPECT_EQ(records, (std::vector<ErrorRecord>{
                           cb(126), failed("certificate signature failure", limited.cert.get())}))
        << describe(records);
    EXPECT_EQ(state.limited_proxy, 1);
}

// The issued certificate has a subject under the organisation but neither extends the user's name
// nor ends in a proxy entry. Just the closing report, reason 135, is required here; which check
// turns the chain down first is left open.
TEST_F(Verify, OrdinaryCertificateIssuedByAUserIsRefused) {
    Credential issued =
        issue(user, CertSpec{.subject = std::string(kOrg) + "/CN=Not A Proxy", .key_index = 1});
    EXPECT_EQ(verify(issued.cert.get(), {user.cert.get()}), 0);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().reason, 135) << describe(records);
}

// Each case puts one list into a fresh folder and expects the chain to fail. Problems of the list
// itself come up while the CA is processed, before any subject is looked up in it, whereas a
// revoked serial is reported at the certificate that carries it; on_ca tells the two apart.
TEST_F(Verify, RevocationLists) {
    Credential big = make_user(
        ca, std::string(kOrg) + "/CN=Big Serial",
        CertSpec{.serial_hex = "8FB1C2D3E4F5061728394A5B6C7D8E9FA0B1C2D3", .key_index = 2});
    // A key of another type under the CA's name: its signature cannot even be checked.
    varn::EvpPkeyPtr ec(EVP_EC_gen("P-256"));
    const struct {
        const char *label;
        bool big_serial;
        CrlSpec crl;
        // The reason is the number in the callback's own record, and error is the OpenSSL text in
        // the report that follows it. Several reasons can share a certificate but not a text, so
        // both columns have to be kept in step when a case is added.
        int reason;
        const char *error;
        bool on_ca;      // raised when the CA itself is processed
        bool revoke_ca;  // the list holds the CA's own serial
    } cases[] = {
        {"user revoked", false, CrlSpec{.revoked_serials_hex = {"2A"}}, 124, "certificate revoked",
         false},
        {"serial beyond a long", true,
         CrlSpec{.revoked_serials_hex = {"8FB1C2D3E4F5061728394A5B6C7D8E9FA0B1C2D3"}}, 124,
         "certificate revoked", false},
        {"list past its next update", false, CrlSpec{.last_update = -7200, .next_update = -3600},
         123, "CRL has expired", true},
        {"list without next update", false, CrlSpec{.next_update = std::nullopt}, 122,
         "format error in CRL's nextUpdate field", true},
        {"bad list signature", false, CrlSpec{.corrupt_signature = true}, 121,
         "CRL signature failure", true},
        {"list signed with a key of another type", false, CrlSpec{.signing_key = ec.get()}, 121,
         "CRL signature failure", true},
        {"list with a this-update that is no time", false, CrlSpec{.garbled_last_update = true},
         143, "format error in CRL's lastUpdate field", true},
        {"the CA in its own list", false, CrlSpec{}, 124, "certificate revoked", true, true},
    };
    // The CA's random serial, in hexadecimal and as the record writes it.
    varn::BignumPtr ca_bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(ca.cert.get()), nullptr));
    // The CA's serial is not known beforehand, so the expected text is worked out from the
    // certificate. BN_bn2hex writes whole bytes, which can leave a leading zero: a serial of 0xA2F
    // comes out as 0A2F. The zeros are stripped because the record writes the number without them.
    varn::OsslString ca_hex(BN_bn2hex(ca_bn.get())), ca_dec(BN_bn2dec(ca_bn.get()));
    std::string ca_serial = ca_hex.get();
    ca_serial.erase(0, ca_serial.find_first_not_of('0'));
    const std::string ca_serial_text = std::string(ca_dec.get()) + " (0x" + ca_serial + ")";
    // The folder is built anew for each case so that no list of an earlier one is found again. The
    // settings hold a bare pointer to the folder's path, so the folder has to live until the check
    // is done and the state released.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CaFolder f;
        f.add_ca(ca.cert.get());
        CrlSpec crl = c.crl;
        // This serial is known at run time and cannot stand in the table, so it replaces the empty
        // list of that case here.
        if (c.revoke_ca) crl.revoked_serials_hex = {ca_serial};
        f.add_crl(make_crl(ca, crl).get());
        f.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
        settings.cert_dir = const_cast<char *>(f.path().c_str());
        proxy_verify_init(&state, &settings);
        const Credential &u = c.big_serial ? big : user;
        Credential p = make_proxy(u);
        EXPECT_EQ(verify(p.cert.get(), {u.cert.get()}), 0);
        // Revocations carry data, the other reasons none. The serial is written in decimal and in
        // hexadecimal, so the user's 2A appears as 42 (0x2A); the big one has 160 bits, far more
        // than a long holds, and must still appear with all its digits.
        std::string data;
        if (c.revoke_ca)
            data = "Serial number = " + ca_serial_text + " Subject=" + ca.subject();
        else if (c.reason == 124)
            data = std::string("Serial number = ") +
                   (c.big_serial ? "820349884015335373365712504303238768134328533715 "
                                   "(0x8FB1C2D3E4F5061728394A5B6C7D8E9FA0B1C2D3)"
                                 : "42 (0x2A)") +
                   " Subject=" + u.subject();
        // OpenSSL's own records of a failed signature check stay ahead of the library's.
        ASSERT_GE(records.size(), 2u);
        // The assertion above guarantees two records, which keeps end() - 2 inside the vector.
        // Comparing the last two leaves room for what OpenSSL queued ahead of them.
        std::vector<ErrorRecord> last(records.end() - 2, records.end());
        EXPECT_EQ(last, (std::vector<ErrorRecord>{
                            cb(c.reason, data),
                            failed(c.error, c.on_ca ? ca.cert.get() : u.cert.get())}));
        // A failed signature check, reason 121, may have records of OpenSSL's in front. For the
        // other reasons the count is exact, so that a stray record left in the queue does not go
        // unnoticed.
        if (c.reason != 121) EXPECT_EQ(records.size(), 2u) << describe(records);
        proxy_verify_release(&state);
    }
}

// OpenSSL's folder lookup opens what it finds under a hashed name itself: a FIFO, device or
// folder under a CA's or a revocation list's name fails the check at once, never blocks it.
TEST_F(Verify, HashedNamesThatAreNotFiles) {
    struct Case {
        const char *label;
        const char *suffix;  // after "<hash>."
        bool fifo;           // else a folder
        const char *error;
    };
    const Case cases[] = {
        {"revocation list is a FIFO", "r0", true, "unable to get certificate CRL"},
        {"revocation list is a folder", "r0", false, "unable to get certificate CRL"},
        {"second CA name is a FIFO", "1", true, "unable to get local issuer certificate"},
    };
    // The CA and its policy are in order in each case, so the planted name is the one thing that
    // can make the check fail. The second CA name matters because the folder lookup goes on
    // counting upwards after <hash>.0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        CaFolder f;
        std::string ca_file = f.add_ca(ca.cert.get());
        f.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
        // The CA's file name ends in the digit 0. Dropping that one character and adding the
        // suffix turns <hash>.0 into <hash>.r0 for a revocation list or <hash>.1 for a further CA
        // of the same name.
        std::string planted = ca_file.substr(0, ca_file.size() - 1) + c.suffix;
        // Nothing opens the FIFO for writing, so a plain blocking open for reading would wait
        // forever: a mistake here shows as a hanging test and not as a failed expectation.
        ASSERT_EQ(c.fifo ? mkfifo(planted.c_str(), 0600) : mkdir(planted.c_str(), 0700), 0)
            << planted;
        settings.cert_dir = const_cast<char *>(f.path().c_str());
        proxy_verify_init(&state, &settings);
        Credential p = make_proxy(user);
        EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 0);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().reason, 135) << describe(records);
        // The error is looked for as a part of the report's data, since the data holds more than
        // that text.
        EXPECT_NE(records.back().data.find(std::string("error=") + c.error), std::string::npos)
            << describe(records);
        proxy_verify_release(&state);
    }
}

// Long lists are searched, not walked: the serial is found wherever it stands among many, in
// any order, and a list of many other serials lets the user through.
TEST_F(Verify, SerialsAmongManyInALongRevocationList) {
    // Writes the numbers as the hexadecimal text that CrlSpec takes: 42 becomes 2A and 50999
    // becomes C737. An int needs at most eight digits, so the buffer of 16 is ample.
    auto serials = [](std::vector<int> values) {
        std::vector<std::string> hex;
        char buf[16];
        for (int v : values) {
            std::snprintf(buf, sizeof buf, "%X", v);
            hex.emplace_back(buf);
        }
        return hex;
    };
    std::vector<int> around, descending, repeated;
    // The filler runs from 1000 to 50999 and so can never be 42 by chance; the user's serial
    // stands at index 1500 alone. Steps of 7919 modulo 50000 jump about: 1000, 8919, up to 48514
    // at i = 6, then down to 6433. As 7919 and 50000 share no factor, the 3000 values do not
    // repeat.
    for (int i = 0; i < 3000; ++i) around.push_back(i == 1500 ? 42 : 1000 + (i * 7919) % 50000);
    // In this list 42 stands at index 4958, close to the end, so a search that trusts the list to
    // be in rising order would miss it.
    for (int i = 5000; i > 0; --i) descending.push_back(i);
    // Odd positions hold 42 and even ones 4242, 250 of each, so the search meets equal serials on
    // both sides wherever it lands.
    for (int i = 0; i < 500; ++i) repeated.push_back(i % 2 ? 42 : 4242);
    // The same 3000 serials with the single 42 replaced by its neighbour 43. The user must get
    // through, which shows that a near miss does not count as a hit.
    std::vector<int> others(around);
    others[1500] = 43;
    static const std::string revoked_data = "Serial number = 42 (0x2A) Subject=";
    const struct {
        const char *label;
        std::vector<int> serials;
        bool revoked;
    } cases[] = {
        {"in the middle of 3000 in no order", around, true},
        {"among 5000 in falling order", descending, true},
        {"repeated among others", repeated, true},
        {"3000 others", others, false},
    };
    // A revoked chain needs exactly the two records, callback and report, both about the user. The
    // passing case needs an empty queue, so that a search without a hit leaves nothing behind.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CaFolder f;
        f.add_ca(ca.cert.get());
        f.add_crl(make_crl(ca, CrlSpec{.revoked_serials_hex = serials(c.serials)}).get());
        f.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
        settings.cert_dir = const_cast<char *>(f.path().c_str());
        proxy_verify_init(&state, &settings);
        Credential p = make_proxy(user);
        EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), c.revoked ? 0 : 1) << describe(records);
        if (c.revoked) {
            EXPECT_EQ(records,
                      (std::vector<ErrorRecord>{cb(124, revoked_data + user.subject()),
                                                failed("certificate revoked", user.cert.get())}));
        } else {
            EXPECT_TRUE(records.empty()) << describe(records);
        }
        proxy_verify_release(&state);
    }
}

// An entry that names another certificate issuer (as indirect lists do) still revokes the
// serial it carries: OpenSSL's search passes over such entries, the check does not.
TEST_F(Verify, AListedSerialRevokesWhateverIssuerItsEntryNames) {
    X509CrlPtr crl = make_crl(ca, CrlSpec{.revoked_serials_hex = {"10", "2A", "99"}});
    // The entry changed is the first, 10, not the user's 2A. In a revocation list an entry that
    // names no issuer takes over that of the entry before it, so 2A counts as another issuer's
    // too, and OpenSSL's lookup would not find it for this CA.
    X509_REVOKED *entry = sk_X509_REVOKED_value(X509_CRL_get_REVOKED(crl.get()), 0);
    GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME *name = GENERAL_NAME_new();
    X509NamePtr other(X509_NAME_new());
    X509_NAME_add_entry_by_txt(other.get(), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Other Issuer"), -1, -1, 0);
    // Ownership moves step by step: the copy of the name goes to the general name, and that goes
    // to the stack with the push below. Freeing names therefore frees both, while other stays with
    // its own pointer.
    GENERAL_NAME_set0_value(name, GEN_DIRNAME, X509_NAME_dup(other.get()));
    sk_GENERAL_NAME_push(names, name);
    // The extension is encoded into the entry, marked critical by the 1, and does not keep the
    // names themselves, so they can be freed right after.
    ASSERT_EQ(X509_REVOKED_add1_ext_i2d(entry, NID_certificate_issuer, names, 1, 0), 1);
    GENERAL_NAMES_free(names);
    // Changing an entry invalidates the signature made by make_crl. Without signing again the list
    // would fail with reason 121 for its signature, and the test would never reach the serial.
    ASSERT_GT(X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256()), 0);
    CaFolder f;
    f.add_ca(ca.cert.get());
    f.add_crl(crl.get());
    f.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
    settings.cert_dir = const_cast<char *>(f.path().c_str());
    proxy_verify_init(&state, &settings);
    Credential p = make_proxy(user);
    EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 0);
    EXPECT_EQ(records, (std::vector<ErrorRecord>{
                           cb(124, "Serial number = 42 (0x2A) Subject=" + user.subject()),
                           failed("certificate revoked", user.cert.get())}));
}

// One user and one CA meet six policies. A policy that does not consent gives reason 130, whether
// it names other subjects, another CA or a condition it cannot judge; a policy that is missing or
// does not parse gives 132. The two groups also differ in the OpenSSL error they are reported
// with.
TEST_F(Verify, SigningPolicies) {
    Credential other_ca = make_ca("/C=YY/O=Other Lab/CN=Other Lab CA", CertSpec{.key_index = 3});
    static const struct {
        const char *label;
        std::string policy;  // empty: no policy file
        int result;
        int reason;
        std::string data;
        const char *error;
    } cases[] = {
        {"subject allowed", "", 1, 0, "", nullptr},
        {"subject forbidden", "", 0, 130, "", "certificate chain too long"},
        {"no entry for the CA", "", 0, 130, "", "certificate chain too long"},
        {"policy file missing", "", 0, 132, "", "unsuitable certificate purpose"},
        {"policy file unreadable as a policy", "", 0, 132, "", "unsuitable certificate purpose"},
        // The library cannot judge it (MAYBE): no consent.
        {"the only condition of an unknown authority", "", 0, 130, "",
         "certificate chain too long"},
    };
    // The user's name is matched by the first of the two patterns, as the trailing star takes in
    // whatever follows Jane. The second pattern fits nothing here, so one matching pattern out of
    // several is enough.
    const std::string allowed =
        policy_entry(ca.subject(), {"/C=XX/O=Example Org/CN=Jane*", "/C=ZZ/*"});
    const std::string forbidden = policy_entry(ca.subject(), {"/C=XX/O=Example Org/CN=John*"});
    // The pattern alone would allow the user, but it stands under another CA's entry and so must
    // not count for this one.
    const std::string other_only = policy_entry(other_ca.subject(), {"/C=XX/*"});
    const std::string broken =
        "access_id_CA X509 '" + ca.subject() + "'\nnot_a_right tolvex CA:sign\n";
    const std::string unknown = "access_id_CA X509 '" + ca.subject() +
                                "'\npos_rights tolvex CA:sign\ncond_subjects elsewhere '\"" + kOrg +
                                "/*\"'\n";
    // Case i is run with texts[i], so both arrays must keep the same order and length. The fourth
    // text is empty and makes the loop remove the policy file instead of writing one.
    const std::string texts[] = {allowed, forbidden, other_only, "", broken, unknown};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.label);
        if (texts[i].empty())
            folder.remove_policy();
        else
            folder.write_policy(texts[i]);
        proxy_verify_init(&state, &settings);
        Credential p = make_proxy(user);
        EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), c.result) << describe(records);
        if (c.result == 1) {
            EXPECT_TRUE(records.empty()) << describe(records);
        } else {
            // Only two failures carry data: index 3 names the file that was looked for, and index
            // 4 hands on the parser's message with the word it stumbled over. These numbers are
            // positions in the tables above and must follow any reordering.
            std::string data;
            if (i == 3) data = "File=" + folder.path() + "/ca-signing-policy.conf";
            if (i == 4)
                data =
                    "Minor status=200\n        gaa_tolvex_parse_policy: error while parsing "
                    "principal: not_a_right";
            EXPECT_EQ(records, (std::vector<ErrorRecord>{cb(c.reason, data),
                                                         failed(c.error, user.cert.get())}))
                << describe(records);
        }
        proxy_verify_release(&state);
    }
}

TEST_F(Verify, SelfSignedCaIsNotCheckedAgainstThePolicy) {
    // The policy lets the CA sign Jane only; the CA's own subject matches nothing in it.
    folder.write_policy(policy_entry(ca.subject(), {user.subject()}));
    Credential p = make_proxy(user);
    EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 1) << describe(records);
}

// Without its magic number the record is not taken for a state at all. The callback's fatal
// record, reason 128, must come first, and the closing report 135 that other failures end with
// must not appear anywhere in the queue.
TEST_F(Verify, StateRecordWithAWrongMagicFailsWithoutReport) {
    state.magic = 0;
    Credential p = make_proxy(user);
    EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 0);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], (ErrorRecord{128, "verify_callback", ERR_R_FATAL, "", ""}));
    for (const auto &r : records) EXPECT_NE(r.reason, 135) << describe(records);
}

// The kind follows from names alone: the last entry must be a CN of exactly "proxy" or "limited
// proxy", in lower case, and what remains must equal the issuer. Failing the first test gives
// NoProxy, failing the second MisnamedProxy.
TEST(ProxyNames, ClassifyAndBaseName) {
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Example CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=u");
    static const struct {
        const char *label;
        std::optional<std::string> subject;  // nothing: signer + the CN below
        std::optional<std::string> cn;
        CertKind kind;
    } cases[] = {
        {"proxy", std::nullopt, std::nullopt, CertKind::Proxy},
        {"limited proxy", std::nullopt, "limited proxy", CertKind::LimitedProxy},
        {"capitalised", std::nullopt, "Proxy", CertKind::NoProxy},
        {"other last entry", "/C=XX/O=Example Org/CN=u/O=proxy", std::nullopt, CertKind::NoProxy},
        {"named after someone else", "/C=XX/O=Example Org/CN=v/CN=proxy", std::nullopt,
         CertKind::MisnamedProxy},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Credential p = make_proxy(user, ProxySpec{.cn = c.cn, .subject = c.subject});
        EXPECT_EQ(varn::verify::kind_by_name(p.cert.get()), c.kind);
    }
    // The user's last entry is CN=u, so an ordinary certificate must not be taken for a misnamed
    // proxy.
    EXPECT_EQ(varn::verify::kind_by_name(user.cert.get()), CertKind::NoProxy);

    // The base name is what is left once trailing proxy entries are gone. They are removed one
    // after another, so /C=XX/CN=u/CN=proxy/CN=limited proxy loses two entries, and a name of
    // nothing but proxy entries ends up empty. "Proxy" with a capital is an ordinary entry and
    // stays.
    static const struct {
        const char *in;
        const char *out;
    } names[] = {
        {"/C=XX/CN=u/CN=proxy/CN=limited proxy", "/C=XX/CN=u"},
        {"/C=XX/CN=u/CN=Proxy", "/C=XX/CN=u/CN=Proxy"},
        {"/CN=proxy/CN=proxy", ""},
        {"/C=XX/CN=u", "/C=XX/CN=u"},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.in);
        X509NamePtr x = name(n.in);
        // The name is changed in place and 0 means success, so the result is read from the same
        // object afterwards.
        EXPECT_EQ(proxy_get_base_name(x.get()), 0);
        EXPECT_EQ(one_line(x.get()), n.out);
    }
}

namespace {

// One name entry: attribute, value, string type, and whether it joins the RDN before it.
struct Entry {
    const char *field;
    const char *value;
    int type = MBSTRING_ASC;
    bool joins_previous = false;
};

X509NamePtr name_of(std::initializer_list<Entry> entries) {
    // Entries are appended in the order given. The last argument decides the grouping: -1 puts the
    // entry into the RDN before it and 0 opens a new one. MBSTRING_ASC leaves the choice of string
    // type to OpenSSL, while a V_ASN1 type is kept as it is. The length of -1 means that values
    // end at their first NUL.
    X509NamePtr n(X509_NAME_new());
    for (const Entry &e : entries)
        X509_NAME_add_entry_by_txt(n.get(), e.field, e.type,
                                   reinterpret_cast<const unsigned char *>(e.value), -1, -1,
                                   e.joins_previous ? -1 : 0);
    return n;
}

}  // namespace

// The proxy's name is compared with its issuer's entry by entry: the string types and the
// grouping into multi-valued RDNs do not count, every value byte and attribute type does.
TEST(ProxyNames, ClassifyComparesTheIssuersEntries) {
    // Each subject less its last proxy entry is held against the issuer. In "an entry fewer" that
    // leaves CN=u against C=XX and CN=u, one entry against two, so it is misnamed. In the last
    // case the subject equals the issuer, and taking off CN=proxy leaves it one entry short as
    // well.
    static const struct {
        const char *label;
        std::initializer_list<Entry> issuer, subject;
        CertKind kind;
    } cases[] = {
        {"same entries",
         {{"C", "XX"}, {"CN", "u"}},
         {{"C", "XX"}, {"CN", "u"}, {"CN", "proxy"}},
         CertKind::Proxy},
        {"other string type",
         {{"O", "Org", V_ASN1_PRINTABLESTRING}},
         {{"O", "Org", V_ASN1_UTF8STRING}, {"CN", "limited proxy"}},
         CertKind::LimitedProxy},
        {"one RDN against two",
         {{"C", "XX"}, {"O", "Org", MBSTRING_ASC, true}},
         {{"C", "XX"}, {"O", "Org"}, {"CN", "proxy"}},
         CertKind::Proxy},
        {"no issuer entries", {}, {{"CN", "proxy"}}, CertKind::Proxy},
        {"value one byte off",
         {{"C", "XX"}, {"CN", "u"}},
         {{"C", "XX"}, {"CN", "v"}, {"CN", "proxy"}},
         CertKind::MisnamedProxy},
        {"value longer", {{"CN", "u"}}, {{"CN", "uu"}, {"CN", "proxy"}}, CertKind::MisnamedProxy},
        {"same value, other attribute",
         {{"O", "u"}},
         {{"OU", "u"}, {"CN", "proxy"}},
         CertKind::MisnamedProxy},
        {"an entry fewer",
         {{"C", "XX"}, {"CN", "u"}},
         {{"CN", "u"}, {"CN", "proxy"}},
         CertKind::MisnamedProxy},
        {"an entry more",
         {{"CN", "u"}},
         {{"C", "XX"}, {"CN", "u"}, {"CN", "proxy"}},
         CertKind::MisnamedProxy},
        {"the issuer itself, no proxy entry",
         {{"CN", "u"}, {"CN", "proxy"}},
         {{"CN", "u"}, {"CN", "proxy"}},
         CertKind::MisnamedProxy},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The certificate has no key and no signature: the classification needs nothing but its
        // two names.
        X509Ptr cert(X509_new());
        X509NamePtr issuer = name_of(c.issuer), subject = name_of(c.subject);
        // name_of does not look at whether an entry was accepted, and OpenSSL refuses some values,
        // such as a country of the wrong length. A dropped entry would quietly turn one case into
        // another, so the count is checked first.
        ASSERT_EQ(X509_NAME_entry_count(subject.get()), static_cast<int>(c.subject.size()));
        ASSERT_TRUE(X509_set_issuer_name(cert.get(), issuer.get()));
        ASSERT_TRUE(X509_set_subject_name(cert.get(), subject.get()));
        EXPECT_EQ(varn::verify::kind_by_name(cert.get()), c.kind);
    }
}

// The check answers whether the second certificate may be taken as issuer of the first. A user
// qualifies for its proxy but not for an ordinary certificate, even one it really signed; the CA
// qualifies for the user, but not for the proxy, whose issuer is the user.
TEST(ProxyNames, IssuerCheckLetsUsersIssueOnlyProxies) {
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Example CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=u");
    Credential proxy = make_proxy(user);
    Credential ordinary =
        issue(user, CertSpec{.subject = "/C=XX/O=Example Org/CN=w", .key_index = 1});
    EXPECT_EQ(varn::verify::proxy_check_issued(nullptr, proxy.cert.get(), user.cert.get()), 1);
    EXPECT_EQ(varn::verify::proxy_check_issued(nullptr, ordinary.cert.get(), user.cert.get()), 0);
    EXPECT_EQ(varn::verify::proxy_check_issued(nullptr, user.cert.get(), ca.cert.get()), 1);
    EXPECT_EQ(varn::verify::proxy_check_issued(nullptr, proxy.cert.get(), ca.cert.get()), 0);
}

namespace {

// The certificates of the credentials, in order.
X509StackPtr certs_of(const std::vector<const Credential *> &creds) {
    // Each certificate gets a reference of its own before it is pushed, so the credentials and the
    // stack can be released independently. If the push fails, that reference is given back at
    // once, as nobody else would drop it.
    X509StackPtr stack(sk_X509_new_null());
    for (const Credential *c : creds)
        if (X509_up_ref(c->cert.get()) && !sk_X509_push(stack.get(), c->cert.get()))
            X509_free(c->cert.get());
    return stack;
}

}  // namespace

// RFC 3820 proxies are recognised by their extension, and the state must count them as it counts
// those known by name. They call proxy_verify_cert_chain directly, so the error queue has to be
// drained here by hand.
TEST_F(Verify, Rfc3820ProxiesAreCountedAsProxies) {
    Credential p1 = make_proxy(user, ProxySpec{.proxy_cert_info = kInheritAll});
    Credential p2 = make_proxy(p1, ProxySpec{.key_index = 1, .proxy_cert_info = kInheritAll});
    Credential independent =
        make_proxy(user, ProxySpec{.proxy_cert_info = "critical,language:id-ppl-independent"});
    // A path length of 1 leaves room for one proxy below this one. With below_path_one under it
    // the limit is used up but not exceeded, and the chain of two proxies passes.
    Credential path_one = make_proxy(
        user, ProxySpec{.proxy_cert_info = "critical,language:id-ppl-inheritAll,pathlen:1"});
    Credential below_path_one =
        make_proxy(path_one, ProxySpec{.key_index = 1, .proxy_cert_info = kInheritAll});
    // Named CN=proxy, but the extension makes it an RFC 3820 proxy like any other.
    Credential named_proxy =
        make_proxy(user, ProxySpec{.cn = "proxy", .proxy_cert_info = kInheritAll});
    // The certificates above the leaf are listed from its signer upwards, and the CA is left out
    // because it comes from the trusted folder. The entries refer to the credentials above and do
    // not copy them.
    const struct {
        const char *label;
        const Credential &leaf;
        std::vector<const Credential *> above;
        int proxies;
    } cases[] = {
        {"one proxy", p1, {&user}, 1},
        {"proxy of a proxy", p2, {&p1, &user}, 2},
        {"independent language", independent, {&user}, 1},
        {"path length 1 with one proxy below", below_path_one, {&path_one, &user}, 2},
        {"last name entry CN=proxy", named_proxy, {&user}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        X509StackPtr stack = certs_of(c.above);
        proxy_verify_init(&state, &settings);
        // The accepted chain runs from the CA downwards, so the list above is walked backwards:
        // for "proxy of a proxy" with p1 and user above, the result is CA, user, p1, p2. That
        // makes cert_count the proxies plus 2.
        std::vector<std::string> expected{ca.subject()};
        for (auto it = c.above.rbegin(); it != c.above.rend(); ++it)
            expected.push_back((*it)->subject());
        expected.push_back(c.leaf.subject());
        EXPECT_EQ(proxy_verify_cert_chain(c.leaf.cert.get(), stack.get(), &state), 1);
        records = drain_errors();
        EXPECT_TRUE(records.empty()) << describe(records);
        EXPECT_EQ(state.proxy_count, c.proxies);
        EXPECT_EQ(state.cert_count, c.proxies + 2);
        EXPECT_EQ(state.limited_proxy, 0);
        EXPECT_EQ(accepted(), expected);
        proxy_verify_release(&state);
    }
}

// These refusals come from OpenSSL's rules for RFC 3820 proxies and show that the kit's callback
// does not wave them through. The at column names the certificate OpenSSL blames, which is not the
// leaf in each case.
TEST_F(Verify, Rfc3820ProxiesPassOpensslsProxyChecks) {
    Credential other = make_user(ca, std::string(kOrg) + "/CN=John Doe", CertSpec{.key_index = 2});
    Credential misnamed = make_proxy(
        other, ProxySpec{.subject = user.subject() + "/CN=77", .proxy_cert_info = kInheritAll});
    // An RFC 3820 proxy adds exactly one CN to its signer's subject. Here two are added, so
    // although the name begins with the user's it breaks the rule.
    Credential extra_entry = make_proxy(
        user, ProxySpec{.subject = user.subject() + "/CN=1/CN=2", .proxy_cert_info = kInheritAll});
    // A path length of 0 forbids a further proxy. The proxy signed below it is in order in itself,
    // and the error is reported at this one, which sets the limit.
    Credential path_zero = make_proxy(
        user, ProxySpec{.proxy_cert_info = "critical,language:id-ppl-inheritAll,pathlen:0"});
    Credential below_path_zero =
        make_proxy(path_zero, ProxySpec{.key_index = 1, .proxy_cert_info = kInheritAll});
    Credential by_ca = make_proxy(ca, ProxySpec{.key_index = 1, .proxy_cert_info = kInheritAll});
    Credential expired =
        make_proxy(user, ProxySpec{.seconds = -60, .proxy_cert_info = kInheritAll});
    const struct {
        const char *label;
        const Credential &leaf;
        std::vector<const Credential *> above;
        int error;
        const Credential &at;
    } cases[] = {
        {"named after another signer",
         misnamed,
         {&other},
         X509_V_ERR_PROXY_SUBJECT_NAME_VIOLATION,
         misnamed},
        {"two entries more than the signer",
         extra_entry,
         {&user},
         X509_V_ERR_PROXY_SUBJECT_NAME_VIOLATION,
         extra_entry},
        {"path length 0 exceeded",
         below_path_zero,
         {&path_zero, &user},
         X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED,
         path_zero},
        // A CA's key usage does not cover signing a proxy, so it is no issuer of one.
        {"signed by a CA", by_ca, {}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, by_ca},
        {"expired", expired, {&user}, X509_V_ERR_CERT_HAS_EXPIRED, expired},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        X509StackPtr stack = certs_of(c.above);
        proxy_verify_init(&state, &settings);
        EXPECT_EQ(proxy_verify_cert_chain(c.leaf.cert.get(), stack.get(), &state), 0);
        records = drain_errors();
        ASSERT_FALSE(records.empty());
        // Just the last record is compared, the closing report with OpenSSL's text for the error.
        // What may stand ahead of it in the queue is left open.
        EXPECT_EQ(records.back(), failed(X509_verify_cert_error_string(c.error), c.at.cert.get()))
            << describe(records);
        proxy_verify_release(&state);
    }
}

// A chain that OpenSSL handles as RFC 3820 still has to pass the CA's revocation list and signing
// policy. The fault lies with the user in each case, so the user is the one reported and not the
// proxy that is verified.
TEST_F(Verify, Rfc3820ChainsHaveTheirCasChecked) {
    Credential p = make_proxy(user, ProxySpec{.proxy_cert_info = kInheritAll});
    static const struct {
        const char *label;
        std::vector<std::string> revoked;
        std::string policy;  // "-": no policy file
        int reason;
        std::string data;
        int error;
    } cases[] = {
        {"user revoked", {"2A"}, "", 124, "", X509_V_ERR_CERT_REVOKED},
        {"policy forbids the user",
         {},
         "/C=XX/O=Example Org/CN=John*",
         130,
         "",
         X509_V_ERR_CERT_CHAIN_TOO_LONG},
        {"no policy file", {}, "-", 132, "", X509_V_ERR_INVALID_PURPOSE},
    };
    // The dash leaves the policy file out, an empty policy allows the whole organisation, and
    // anything else is used as the one allowed pattern. With John* as that pattern Jane is not
    // covered and the policy refuses her with reason 130.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CaFolder f;
        f.add_ca(ca.cert.get());
        f.add_crl(make_crl(ca, CrlSpec{.revoked_serials_hex = c.revoked}).get());
        if (c.policy != "-")
            f.write_policy(policy_entry(ca.subject(),
                                        {c.policy.empty() ? std::string(kOrg) + "/*" : c.policy}));
        settings.cert_dir = const_cast<char *>(f.path().c_str());
        proxy_verify_init(&state, &settings);
        EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 0);
        // The data depends on the reason: the serial and subject for a revocation, the file looked
        // for when the policy is missing, and nothing when the policy simply does not allow the
        // name.
        std::string data = c.reason == 124   ? "Serial number = 42 (0x2A) Subject=" + user.subject()
                           : c.reason == 132 ? "File=" + f.path() + "/ca-signing-policy.conf"
                                             : "";
        EXPECT_EQ(records, (std::vector<ErrorRecord>{
                               cb(c.reason, data),
                               failed(X509_verify_cert_error_string(c.error), user.cert.get())}))
            << describe(records);
        proxy_verify_release(&state);
    }
}

// Both directions of mixing give reason 142. The proxies are each correctly signed and named, so
// the change of kind from one link to the next is the only thing wrong with the first two chains.
TEST_F(Verify, AChainDoesNotMixTheTwoKindsOfProxy) {
    Credential rfc = make_proxy(user, ProxySpec{.proxy_cert_info = kInheritAll});
    Credential named_below_rfc = make_proxy(rfc, ProxySpec{.key_index = 1});
    Credential named = make_proxy(user);
    Credential rfc_below_named =
        make_proxy(named, ProxySpec{.key_index = 1, .proxy_cert_info = kInheritAll});
    Credential limited = make_proxy(user, ProxySpec{.limited = true});
    Credential rfc_below_limited =
        make_proxy(limited, ProxySpec{.key_index = 1, .proxy_cert_info = kInheritAll});
    const struct {
        const char *label;
        const Credential &leaf;
        const Credential &above;
        int reason;
    } cases[] = {
        {"named proxy signed by an RFC 3820 proxy", named_below_rfc, rfc, 142},
        {"RFC 3820 proxy signed by a named proxy", rfc_below_named, named, 142},
        // The limited proxy's own rule comes first.
        {"RFC 3820 proxy signed by a limited proxy", rfc_below_limited, limited, 126},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        proxy_verify_init(&state, &settings);
        EXPECT_EQ(verify(c.leaf.cert.get(), {c.above.cert.get(), user.cert.get()}), 0);
        // A mixed chain is reported at the lower proxy, the one that changes the kind. Where a
        // limited proxy has signed, the report names that signer instead, as it does for proxies
        // known by name.
        const X509 *at = c.reason == 142 ? c.leaf.cert.get() : c.above.cert.get();
        EXPECT_EQ(records, (std::vector<ErrorRecord>{cb(c.reason),
                                                     failed("certificate signature failure", at)}))
            << describe(records);
        proxy_verify_release(&state);
    }
}

// Proxies that the openssl command line makes with `openssl x509 -req` and proxyCertInfo.
TEST_F(Verify, Rfc3820ProxiesMadeByOpenssl) {
    TempDir dir;
    // The helper below finds a signer as <name>.pem and <name>.key, so these file names are part
    // of how it works: the user signs from user.pem and user.key, and the first proxy later signs
    // with proxy.key.
    write_file(dir.file("user.pem"), pem_of(user.cert.get()));
    write_file(dir.file("user.key"), pem_of(user.key.get()));
    write_file(dir.file("proxy.key"), pem_of(rsa_key(2048, 3).get()));
    write_file(dir.file("below.key"), pem_of(rsa_key(2048, 4).get()));
    write_file(dir.file("ext.cnf"),
               "[inherit]\nproxyCertInfo=critical,language:id-ppl-inheritAll\n"
               "[independent]\nproxyCertInfo=critical,language:id-ppl-independent\n"
               "[path0]\nproxyCertInfo=critical,language:id-ppl-inheritAll,pathlen:0\n");
    // Signs a request for key with subject as signer, with the extension section given.
    auto openssl_proxy = [&](const std::string &signer, const std::string &key,
                             const std::string &subject, const std::string &section,
                             const std::string &out) {
        // The subject and folder are placed between single quotes in a shell command, so neither
        // may contain one. The serial 4242 matches the CN that the callers add to the signer's
        // name, and all of it runs inside the temporary folder.
        CommandResult r =
            run_command("cd '" + dir.path() + "' && openssl req -new -key " + key + " -subj '" +
                        subject + "' -out req.pem && openssl x509 -req -in req.pem -CA " + signer +
                        ".pem -CAkey " + signer + ".key -set_serial 4242 -days 1 -extfile ext.cnf" +
                        " -extensions " + section + " -out " + out + ".pem");
        EXPECT_EQ(r.status, 0) << r.out;
        // If the command produced no certificate the helper returns an empty pointer, and the
        // assertion at the caller stops the test before it is used.
        std::vector<X509Ptr> certs = read_certs(read_file(dir.file(out + ".pem")));
        return certs.empty() ? X509Ptr() : std::move(certs[0]);
    };
    // The user's own subject with exactly one CN more, as OpenSSL demands of an RFC 3820 proxy.
    // The second proxy adds another CN to this name in the same way.
    const std::string proxy_subject = user.subject() + "/CN=4242";
    static const struct {
        const char *label;
        const char *section;
        bool below;  // verify a second proxy signed by the first
        int result;
    } cases[] = {
        {"inherit all", "inherit", false, 1},
        {"independent", "independent", false, 1},
        {"path length 0 and a proxy below", "path0", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        X509Ptr p = openssl_proxy("user", "proxy.key", proxy_subject, c.section, "proxy");
        ASSERT_TRUE(p);
        write_file(dir.file("proxy.pem"), pem_of(p.get()));
        proxy_verify_init(&state, &settings);
        if (!c.below) {
            EXPECT_EQ(verify(p.get(), {user.cert.get()}), c.result) << describe(records);
            EXPECT_TRUE(records.empty()) << describe(records);
            EXPECT_EQ(state.proxy_count, 1);
        } else {
            // The first proxy signs here with path length 0 in its certificate. Making the second
            // one succeeds, since the limit is enforced when the chain is verified and not when it
            // is signed, and the report then names the first proxy.
            X509Ptr below =
                openssl_proxy("proxy", "below.key", proxy_subject + "/CN=4242", "inherit", "below");
            ASSERT_TRUE(below);
            EXPECT_EQ(verify(below.get(), {p.get(), user.cert.get()}), c.result);
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.back(),
                      failed(X509_verify_cert_error_string(X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED),
                             p.get()))
                << describe(records);
        }
        proxy_verify_release(&state);
    }
}

// Looking at names alone cannot tell the two CAs apart. The forged chain is consistent in itself,
// with names and signatures that fit up to the fake CA, so it must fail because its signature does
// not belong to the CA in the folder.
TEST_F(Verify, ForgedCaInTheChainAnchorsNothing) {
    // A self-signed CA under the real CA's name, with a user of the forger's choice issued by it.
    Credential fake_ca = make_ca(ca.subject(), CertSpec{.key_index = 3});
    Credential forged =
        make_user(fake_ca, std::string(kOrg) + "/CN=Anyone At All", CertSpec{.key_index = 2});
    Credential p = make_proxy(forged);
    // The order of the certificates sent along and the presence of a revocation list change which
    // path is tried and what is checked on it. None of this may matter to the outcome, so the
    // forged chain is run in each setting.
    static const struct {
        const char *label;
        bool crl_in_folder;
        bool ca_first;  // the fake CA ahead of the forged user in the chain
    } cases[] = {
        {"no list for the real CA", false, false},
        {"a list for the real CA", true, false},
        {"fake CA first in the chain", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CaFolder f;
        f.add_ca(ca.cert.get());
        if (c.crl_in_folder) f.add_crl(make_crl(ca).get());
        f.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
        settings.cert_dir = const_cast<char *>(f.path().c_str());
        proxy_verify_init(&state, &settings);
        int r = c.ca_first ? verify(p.cert.get(), {fake_ca.cert.get(), forged.cert.get()})
                           : verify(p.cert.get(), {forged.cert.get(), fake_ca.cert.get()});
        EXPECT_EQ(r, 0) << describe(records);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().reason, 135) << describe(records);
        proxy_verify_release(&state);

        // The real user's chain still verifies against the same folder, also with the real CA
        // carried along in the chain.
        proxy_verify_init(&state, &settings);
        Credential good = make_proxy(user);
        EXPECT_EQ(verify(good.cert.get(), {user.cert.get(), ca.cert.get()}), 1)
            << describe(records);
        proxy_verify_release(&state);
    }
}

TEST_F(Verify, RevocationListThatCannotBeReadFailsTheChain) {
    X509CrlPtr revoking = make_crl(ca, CrlSpec{.revoked_serials_hex = {"2A"}});
    // The memory BIO owns the bytes that data points to and is freed when the lambda returns, so
    // the text is copied into a string first.
    const std::string pem = [&] {
        BioPtr b(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509_CRL(b.get(), revoking.get());
        char *data = nullptr;
        long n = BIO_get_mem_data(b.get(), &data);
        return std::string(data, static_cast<std::size_t>(n));
    }();
    // With a null output pointer i2d_X509_CRL allocates the buffer itself. It is copied into the
    // string and then has to be given back with OPENSSL_free.
    const std::string der = [&] {
        unsigned char *out = nullptr;
        int n = i2d_X509_CRL(revoking.get(), &out);
        std::string s(reinterpret_cast<char *>(out), static_cast<std::size_t>(n));
        OPENSSL_free(out);
        return s;
    }();
    // Text covers content that does not parse, the other forms are names that cannot be read as a
    // file at all. Both must end in the same reason 115, since a list that is there but unreadable
    // is not the same as no list.
    enum class Form { Text, Folder, LinkLoop, DanglingLink };
    static const struct {
        const char *label;
        Form form;
        int cut;  // keep this many bytes of the PEM text; -1: the whole text
        bool der;
        bool second;      // a good list as .r0 and the damaged one as .r1
        bool users_list;  // the CA's list is good; the damaged one is a list the user issued
    } cases[] = {
        {"cut short", Form::Text, 200, false, false},
        {"DER instead of PEM", Form::Text, -1, true, false},
        {"empty", Form::Text, 0, false, false},
        {"a folder", Form::Folder, -1, false, false},
        {"a link loop", Form::LinkLoop, -1, false, false},
        {"a link to nothing", Form::DanglingLink, -1, false, false},
        {"second list damaged", Form::Text, 200, false, true},
        {"the user's own list cut short", Form::Text, 200, false, false, true},
    };
    // The path of the list added last is the one that gets damaged. With second set, the good list
    // keeps .r0 and the damaged one stands at .r1, so it is not enough to find one list that reads
    // well.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CaFolder f;
        f.add_ca(ca.cert.get());
        f.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
        std::string path = f.add_crl(make_crl(ca).get());
        if (c.second) path = f.add_crl(revoking.get());
        if (c.users_list) path = f.add_crl(make_crl(user).get());
        // The good list only served to get the right hashed name. It is removed first because
        // mkdir and symlink fail on a name that exists.
        ASSERT_EQ(std::remove(path.c_str()), 0);
        switch (c.form) {
            case Form::Text:
                // A cut of 200 bytes keeps the opening line but loses the end of the block. The
                // DER form holds a complete list that revokes the user, and still the answer is
                // 115 and not 124, because a list that cannot be read in the expected form is
                // never searched.
                write_file(path, c.der ? der : pem.substr(0, c.cut < 0 ? pem.size() : c.cut), 0644);
                break;
            case Form::Folder:
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                break;
            case Form::LinkLoop:
                // The link points to itself, so opening it fails without ever reaching a file.
                ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
                break;
            case Form::DanglingLink:
                ASSERT_EQ(symlink((f.path() + "/nothing-here").c_str(), path.c_str()), 0);
                break;
        }
        settings.cert_dir = const_cast<char *>(f.path().c_str());
        proxy_verify_init(&state, &settings);
        Credential p = make_proxy(user);
        EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 0);
        // A list is looked at while the certificate whose name it bears is processed. The CA's
        // lists are therefore reported at the CA, and the list under the user's name at the user.
        X509 *checked = c.users_list ? user.cert.get() : ca.cert.get();
        EXPECT_EQ(records,
                  (std::vector<ErrorRecord>{cb(115, "\n        File=" + path),
                                            failed("unable to get certificate CRL", checked)}))
            << describe(records);
        proxy_verify_release(&state);
    }

    // No list at all is allowed.
    CaFolder none;
    none.add_ca(ca.cert.get());
    none.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
    // The pointer set in the loop belonged to a folder that is gone by now, so it must be replaced
    // before the settings are used again.
    settings.cert_dir = const_cast<char *>(none.path().c_str());
    proxy_verify_init(&state, &settings);
    Credential p = make_proxy(user);
    EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 1) << describe(records);
}

// A list in a block that says it is encrypted fails the check like a damaged one and is never
// asked for at the terminal (OpenSSL's own callback would prompt there and wait): run in a child
// whose controlling terminal is a pty.
TEST_F(Verify, AnEncryptedRevocationListFailsTheChainWithoutAsking) {
    CaFolder f;
    f.add_ca(ca.cert.get());
    f.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
    const std::string path = f.add_crl(make_crl(ca).get());
    // The file keeps the hashed name of the good list, but its content becomes a block encrypted
    // under a password. The folder lookup therefore still finds it and has to decide what to do
    // with it.
    write_file(path, pem_of(make_crl(ca).get(), "secret"), 0644);
    settings.cert_dir = const_cast<char *>(f.path().c_str());
    proxy_verify_init(&state, &settings);
    Credential p = make_proxy(user);
    // The expected records are put together before the child starts, since what the child collects
    // stays in its own memory and cannot be compared out here.
    const std::vector<ErrorRecord> expected{cb(115, "\n        File=" + path),
                                            failed("unable to get certificate CRL", ca.cert.get())};
    // The exit code tells the outcomes apart: 1 if the chain verified after all, 2 if it failed
    // with other records, and 0 if it failed as expected.
    varn::test::PtySession s = varn::test::PtySession::spawn([&] {
        if (verify(p.cert.get(), {user.cert.get()}) != 0) return 1;
        return records == expected ? 0 : 2;
    });
    ASSERT_TRUE(s.ok());
    // A prompt would leave the child waiting for an answer that nobody types, so the wait is
    // limited to ten seconds. The empty output afterwards shows that nothing was asked even in
    // passing.
    EXPECT_EQ(s.wait(std::chrono::seconds(10)), 0) << s.output();
    EXPECT_EQ(s.output(), "");
    proxy_verify_release(&state);
}

// A list is not read through again while it stands unchanged, but every change to it is seen:
// damaged in place it fails the next check, mended it passes again. (The list is left to settle
// first: one changed a moment ago is always read again.)
TEST_F(Verify, ARevocationListIsJudgedAgainWhenItChanges) {
    CaFolder f;
    f.add_ca(ca.cert.get());
    f.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
    std::string path = f.add_crl(make_crl(ca).get());
    const std::string good = read_file(path);
    settings.cert_dir = const_cast<char *>(f.path().c_str());
    Credential p = make_proxy(user);
    // The wait lets the list grow old enough to be remembered. Without it each check would read
    // the list again as freshly changed, and the step "unchanged" would not exercise the
    // remembered answer.
    sleep(3);
    // The byte at offset 100 becomes an exclamation mark, which base64 does not know, so the block
    // no longer decodes. 100 bytes, 1 and the rest from 101 on add up to the old length, so the
    // size alone does not give the change away.
    const std::string one_byte_changed = good.substr(0, 100) + "!" + good.substr(101);
    // The steps build on one another and on a single file, so their order matters: "still damaged"
    // shows that a failure is not forgotten, and "mended" that it is not held against a list that
    // reads well again.
    const struct {
        const char *label;
        std::string content;  // written over the list in place; empty: left as it is
        int result;
    } steps[] = {
        {"first check", "", 1},
        {"unchanged", "", 1},
        {"same length, one byte changed", one_byte_changed, 0},
        {"still damaged", "", 0},
        {"mended", good, 1},
        {"cut short in place", good.substr(0, 200), 0},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.label);
        if (!step.content.empty()) {
            // Opening with r+ keeps the same file and does not empty it, so the change really
            // happens in place and not by putting a new file under the name. The truncation below
            // cuts off what is left of a longer content, as in the last step with 200 bytes.
            std::FILE *out = std::fopen(path.c_str(), "r+");
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(std::fwrite(step.content.data(), 1, step.content.size(), out),
                      step.content.size());
            ASSERT_EQ(ftruncate(fileno(out), static_cast<off_t>(step.content.size())), 0);
            std::fclose(out);
        }
        proxy_verify_init(&state, &settings);
        EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), step.result) << describe(records);
        if (step.result == 0) {
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.front(), cb(115, "\n        File=" + path));
        }
        proxy_verify_release(&state);
    }
}

TEST_F(Verify, BannedPatternThatDoesNotCompileBansEveryone) {
    // The bracket in the banned pattern is never closed, so it cannot be compiled. The line is
    // added to the CA's own entry, which otherwise allows the user, and Jane is refused although
    // the pattern's text has nothing to do with her name.
    folder.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}) +
                        "cond_banned_subjects tolvex '\"/CN=[evil*\"'\n");
    Credential p = make_proxy(user);
    EXPECT_EQ(verify(p.cert.get(), {user.cert.get()}), 0);
    EXPECT_EQ(records, (std::vector<ErrorRecord>{
                           cb(130), failed("certificate chain too long", user.cert.get())}))
        << describe(records);
}

// Only an end entity signs a proxy, a proxy is no CA, a signer's key usage must allow
// signatures, and an RFC 3820 proxy carries a critical extension with a policy this verifier can
// honour. Each of these passed as a proxy, skipping the checks its CA's subjects get.
TEST_F(Verify, WhatAProxyMayBeAndWhoMaySignIt) {
    const std::pair<int, std::string> says_ca{NID_basic_constraints, "critical,CA:TRUE"};
    // The sub-CA may make digital signatures, so its key usage is no reason to refuse the proxies
    // it signs. That leaves its being a CA as the reason, which is what these cases are about.
    Credential sub_ca = issue(ca, CertSpec{.subject = std::string(kOrg) + "/CN=Sub CA",
                                           .ca = true,
                                           .key_usage = "critical,keyCertSign,cRLSign,"
                                                        "digitalSignature",
                                           .key_index = 4});
    Credential encipher_only =
        make_user(ca, std::string(kOrg) + "/CN=Key User",
                  CertSpec{.key_usage = "critical,keyEncipherment", .key_index = 2});
    // Without a key usage extension a key is not restricted, so a proxy signed by this user is the
    // one case of the table that must verify.
    Credential no_key_usage = make_user(ca, std::string(kOrg) + "/CN=Any Use",
                                        CertSpec{.key_usage = std::string(), .key_index = 2});
    Credential by_ca = make_proxy(ca, ProxySpec{.key_index = 1});
    Credential by_sub_ca = make_proxy(sub_ca, ProxySpec{.key_index = 1});
    Credential rfc_by_sub_ca =
        make_proxy(sub_ca, ProxySpec{.key_index = 1, .proxy_cert_info = kInheritAll});
    // The name and the signature of this proxy are right. The added constraint alone, which calls
    // it a CA, must make it refused, and the same goes for the limited one below.
    Credential named_ca = make_proxy(user, ProxySpec{.key_index = 1, .extensions = {says_ca}});
    Credential limited_ca =
        make_proxy(user, ProxySpec{.limited = true, .key_index = 1, .extensions = {says_ca}});
    Credential named_by_encipher = make_proxy(encipher_only, ProxySpec{.key_index = 1});
    Credential rfc_by_encipher =
        make_proxy(encipher_only, ProxySpec{.key_index = 1, .proxy_cert_info = kInheritAll});
    Credential named_by_any = make_proxy(no_key_usage, ProxySpec{.key_index = 1});
    Credential not_critical = make_proxy(
        user, ProxySpec{.key_index = 1, .proxy_cert_info = "language:id-ppl-inheritAll"});
    Credential other_language = make_proxy(
        user,
        ProxySpec{.key_index = 1, .proxy_cert_info = "critical,language:1.3.6.1.4.1.3536.1.1.1.9"});
    Credential any_language = make_proxy(
        user, ProxySpec{.key_index = 1, .proxy_cert_info = "critical,language:1.3.6.1.5.5.7.21.0"});
    // Refused by the kit's own rules: reason 110 and a signature failure on the proxy.
    const int misnamed = X509_V_ERR_CERT_SIGNATURE_FAILURE;
    // A refusal by the kit has two records, its own reason and the report. Where the reason is 0
    // the report stands alone with an OpenSSL error. Naming the certificate in the table matters
    // because the blame falls on the signer in one case and on the proxy in the others.
    const struct {
        const char *label;
        const Credential &leaf;
        const Credential *signer;  // sent along; nullptr: the trusted CA signed it
        int reason;                // 0: the report alone
        int error;                 // X509_V_OK: the chain verifies
        const Credential *at;      // the certificate the report names
    } cases[] = {
        {"named after the CA and signed by it", by_ca, nullptr, 110, misnamed, &by_ca},
        {"signed by an untrusted sub-CA", by_sub_ca, &sub_ca, 110, misnamed, &by_sub_ca},
        {"a proxy that says CA:TRUE", named_ca, &user, 110, misnamed, &named_ca},
        {"a limited proxy that says CA:TRUE", limited_ca, &user, 110, misnamed, &limited_ca},
        {"signer's key usage without digital signatures", named_by_encipher, &encipher_only, 0,
         X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, &named_by_encipher},
        {"RFC 3820, proxyCertInfo not critical", not_critical, &user, 0,
         X509_V_ERR_INVALID_EXTENSION, &not_critical},
        {"RFC 3820, an unknown policy language", other_language, &user, 0,
         X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, &other_language},
        {"RFC 3820, any language", any_language, &user, 0, X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION,
         &any_language},
        // OpenSSL's own rules refuse these two RFC 3820 proxies already.
        {"RFC 3820, signed by a sub-CA that may sign", rfc_by_sub_ca, &sub_ca, 0,
         X509_V_ERR_INVALID_NON_CA, &sub_ca},
        {"RFC 3820, signer's key usage without digital signatures", rfc_by_encipher, &encipher_only,
         0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, &rfc_by_encipher},
        {"signer without a key usage extension", named_by_any, &no_key_usage, 0, X509_V_OK,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The stack holds at most the one signer. It stays empty when the CA signed the proxy
        // itself, as the CA is found in the trusted folder.
        X509StackPtr stack = c.signer ? certs_of({c.signer}) : certs_of({});
        proxy_verify_init(&state, &settings);
        int r = proxy_verify_cert_chain(c.leaf.cert.get(), stack.get(), &state);
        records = drain_errors();
        if (c.error == X509_V_OK) {
            EXPECT_EQ(r, 1) << describe(records);
            EXPECT_EQ(state.proxy_count, 1);
        } else {
            EXPECT_EQ(r, 0);
            std::vector<ErrorRecord> expected;
            if (c.reason != 0) expected.push_back(cb(c.reason));
            expected.push_back(failed(X509_verify_cert_error_string(c.error), c.at->cert.get()));
            EXPECT_EQ(records, expected) << describe(records);
            // A refused proxy must not be left counted in the state, or a caller reading the count
            // would take it for an accepted one.
            EXPECT_EQ(state.proxy_count, 0);
        }
        proxy_verify_release(&state);
    }
}

// Subject patterns see every string type as UTF-8 text, so a name cannot dodge a ban (or miss
// an allowance) by the string type its CA chose; a name whose text is ambiguous counts as matched
// by every banned pattern and by no allowed one.
TEST_F(Verify, SubjectPatternsSeeOneUtf8RenderingOfTheName) {
    const std::string org = std::string(kOrg) + "/*";
    // Grants the right to sign without any condition, and each case appends its own conditions to
    // it. The text therefore has to end with a line break.
    const std::string access =
        "access_id_CA X509 '" + ca.subject() + "'\npos_rights tolvex CA:sign\n";
    const std::string allowed = "cond_subjects tolvex '\"" + org + "\"'\n";
    // "José", as the escapes of its UTF-8 bytes.
    const std::string banned = "cond_banned_subjects tolvex '\"" + std::string(kOrg) +
                               "/CN=Mallory*\" \"" + std::string(kOrg) + "/CN=Jos\\xC3\\xA9*\"'\n";
    // This policy has no list of allowed subjects, so whatever is not banned may pass. It
    // separates the two rules: a plain name gets through, while an ambiguous one is treated as
    // banned although the pattern names somebody else.
    const std::string unrelated_ban = "cond_banned_subjects tolvex '\"/CN=Nobody\"'\n";
    // An organisation with the value "Example Org/CN=Jane" reads the same in one line as an
    // organisation followed by a CN of its own, so its text cannot be trusted to say which it is.
    // The value with the NUL is given its length of 8, since it would otherwise end after "Jane"
    // and pass as a plain name.
    const struct {
        const char *label;
        std::string policy;
        std::vector<TypedEntry> subject;
        bool verifies;
    } cases[] = {
        {"banned name as BMPString",
         allowed + banned,
         {{NID_countryName, B_ASN1_PRINTABLESTRING, "XX"},
          {NID_organizationName, B_ASN1_UTF8STRING, "Example Org"},
          {NID_commonName, B_ASN1_BMPSTRING, "Mallory Evil"}},
         false},
        {"banned name as UniversalString",
         allowed + banned,
         {{NID_countryName, B_ASN1_PRINTABLESTRING, "XX"},
          {NID_organizationName, B_ASN1_UTF8STRING, "Example Org"},
          {NID_commonName, B_ASN1_UNIVERSALSTRING, "Mallory Evil"}},
         false},
        {"banned name as UTF8String",
         allowed + banned,
         {{NID_countryName, B_ASN1_PRINTABLESTRING, "XX"},
          {NID_organizationName, B_ASN1_UTF8STRING, "Example Org"},
          {NID_commonName, B_ASN1_UTF8STRING, "Mallory Evil"}},
         false},
        {"banned non-ASCII name as BMPString",
         allowed + banned,
         {{NID_countryName, B_ASN1_PRINTABLESTRING, "XX"},
          {NID_organizationName, B_ASN1_UTF8STRING, "Example Org"},
          {NID_commonName, B_ASN1_BMPSTRING, "Jos\xC3\xA9 Roe"}},
         false},
        {"allowed organisation as BMPString",
         allowed + banned,
         {{NID_countryName, B_ASN1_PRINTABLESTRING, "XX"},
          {NID_organizationName, B_ASN1_BMPSTRING, "Example Org"},
          {NID_commonName, B_ASN1_BMPSTRING, "Jane Roe"}},
         true},
        {"a '/' inside a value, allowed list only",
         allowed,
         {{NID_countryName, B_ASN1_PRINTABLESTRING, "XX"},
          {NID_organizationName, B_ASN1_UTF8STRING, "Example Org"},
          {NID_commonName, B_ASN1_UTF8STRING, "Jane/Roe"}},
         false},
        {"a '=' inside a value, allowed list only",
         allowed,
         {{NID_countryName, B_ASN1_PRINTABLESTRING, "XX"},
          {NID_organizationName, B_ASN1_UTF8STRING, "Example Org"},
          {NID_commonName, B_ASN1_UTF8STRING, "Jane=Roe"}},
         false},
        {"a NUL inside a value, allowed list only",
         allowed,
         {{NID_countryName, B_ASN1_PRINTABLESTRING, "XX"},
          {NID_organizationName, B_ASN1_UTF8STRING, "Example Org"},
          {NID_commonName, B_ASN1_UTF8STRING, std::string("Jane\0Roe", 8)}},
         false},
        {"a '/' inside a value, an unrelated ban only",
         unrelated_ban,
         {{NID_countryName, B_ASN1_PRINTABLESTRING, "XX"},
          {NID_organizationName, B_ASN1_UTF8STRING, "Example Org/CN=Jane"}},
         false},
        {"a plain name, an unrelated ban only",
         unrelated_ban,
         {{NID_countryName, B_ASN1_PRINTABLESTRING, "XX"},
          {NID_organizationName, B_ASN1_UTF8STRING, "Example Org"},
          {NID_commonName, B_ASN1_BMPSTRING, "Jane Roe"}},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CaFolder f;
        f.add_ca(ca.cert.get());
        f.write_policy(access + c.policy);
        settings.cert_dir = const_cast<char *>(f.path().c_str());
        // The subject comes from the typed entries and not from the empty text, because a name
        // written as one line could not say which string type each value has.
        Credential u =
            make_user(ca, "", CertSpec{.subject_name = typed_name(c.subject), .key_index = 2});
        Credential p = make_proxy(u);
        proxy_verify_init(&state, &settings);
        EXPECT_EQ(verify(p.cert.get(), {u.cert.get()}), c.verifies ? 1 : 0) << describe(records);
        if (!c.verifies)
            EXPECT_EQ(records, (std::vector<ErrorRecord>{
                                   cb(130), failed("certificate chain too long", u.cert.get())}))
                << describe(records);
        proxy_verify_release(&state);
    }
}

namespace {

// Verifies as a program with a store of its own does: proxy_verify_callback and the issuer check,
// the CA from the folder (when given) or added as trusted, the state record in its slot; nothing
// counted or looked at beforehand. The queue is drained into records.
int verify_in_own_store(X509 *leaf, STACK_OF(X509) * untrusted, const char *dir, X509 *trusted,
                        proxy_verify_state *state, std::vector<ErrorRecord> *records,
                        unsigned long flags = 0) {
    // The store is declared before the context that uses it, so the context is destroyed first.
    varn::X509StorePtr store(X509_STORE_new());
    X509_STORE_set_verify_cb(store.get(), proxy_verify_callback);
    if (flags != 0) X509_STORE_set_flags(store.get(), flags);
    X509_STORE_set_check_issued(store.get(), varn::verify::proxy_check_issued);
    if (dir != nullptr)
        X509_LOOKUP_add_dir(X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()), dir,
                            X509_FILETYPE_PEM);
    // The store takes a reference of its own, so the caller keeps its certificate and remains
    // responsible for it.
    if (trusted != nullptr) X509_STORE_add_cert(store.get(), trusted);
    varn::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    // The state has to be in its slot before X509_verify_cert runs, because the callback finds it
    // there. The chain of conditions turns every outcome other than 1, including a negative
    // return, into 0.
    int r = X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted) == 1 &&
            X509_STORE_CTX_set_ex_data(ctx.get(), PROXY_VERIFY_STORE_CTX_SLOT, state) == 1 &&
            X509_verify_cert(ctx.get()) == 1;
    *records = drain_errors();
    return r;
}

// The certificate with one bit of its signature flipped (the signature ends its encoding).
X509Ptr with_bad_signature(const X509 *cert) {
    // Changing one bit of the last byte leaves all lengths as they were, so the certificate still
    // parses and differs in its signature value alone. The parser moves the pointer it is given,
    // so a second one is used and the start is kept for freeing.
    unsigned char *der = nullptr;
    int len = i2d_X509(cert, &der);
    der[len - 1] ^= 0x01;
    const unsigned char *p = der;
    X509Ptr copy(d2i_X509(nullptr, &p, len));
    OPENSSL_free(der);
    return copy;
}

}  // namespace

// Each proxy more costs a verifier a folder lookup, a search of the certificates it was sent and
// a signature check, all chosen by the peer. A chain of more proxies than the settings allow is
// refused before any of that: nothing of the folder is read and no signature is checked. A store
// of the caller's own, which counts nothing beforehand, refuses it in the callback.
TEST_F(Verify, ChainsOfMoreProxiesThanTheLimitAreRefused) {
    // [0] is signed by the user, [k] by [k - 1].
    std::vector<Credential> named, rfc;
    // The key index alternates between 1 and 2, so a proxy never has the key of its signer. Eleven
    // RFC 3820 proxies are enough, as no case asks for more, while the named ones go up to fifty.
    for (int i = 0; i < 50; ++i) {
        named.push_back(
            make_proxy(i == 0 ? user : named.back(), ProxySpec{.key_index = 1 + i % 2}));
        if (i < 11)
            rfc.push_back(
                make_proxy(i == 0 ? user : rfc.back(),
                           ProxySpec{.key_index = 1 + i % 2, .proxy_cert_info = kInheritAll}));
    }
    // A marker that no case uses as a real limit; it has to differ from -1, which is one of the
    // limits tested.
    constexpr int kDefault = -100;  // the limit proxy_verify_ctx_init sets
    // Counted beforehand, the proxies are numbered from the leaf and the first one over the limit
    // is named: with 50 proxies and a limit of 10 that is index 50 - 10 - 1 = 39. The callback in
    // a store of the caller's own counts from the CA down, so it names the eleventh, index 10,
    // whether there are eleven or twelve.
    static const struct {
        const char *label;
        int proxies;
        int limit;
        bool rfc3820;
        bool own_store;       // the caller's store with the callback, not proxy_verify_cert_chain
        bool bad_signatures;  // every proxy but the last ten signed wrongly
        int refused_at;       // the proxy the records name, as an index above; -1: verifies
    } cases[] = {
        {"one proxy", 1, kDefault, false, false, false, -1},
        {"nine proxies", 9, kDefault, false, false, false, -1},
        {"ten proxies, the default limit", 10, kDefault, false, false, false, -1},
        {"eleven proxies", 11, kDefault, false, false, false, 0},
        {"twelve proxies", 12, kDefault, false, false, false, 1},
        {"fifty proxies", 50, kDefault, false, false, false, 39},
        {"fifty proxies, bad signatures above the last ten", 50, kDefault, false, false, true, 39},
        {"ten RFC 3820 proxies", 10, kDefault, true, false, false, -1},
        {"eleven RFC 3820 proxies", 11, kDefault, true, false, false, 0},
        {"limit raised to fifty", 50, 50, false, false, false, -1},
        {"limit 3, three proxies", 3, 3, false, false, false, -1},
        {"limit 3, four proxies", 4, 3, false, false, false, 0},
        {"limit 0, no proxy", 0, 0, false, false, false, -1},
        {"limit 0, one proxy", 1, 0, false, false, false, 0},
        {"a negative limit allows none", 1, -1, false, false, false, 0},
        {"own store, ten proxies", 10, kDefault, false, true, false, -1},
        {"own store, eleven proxies", 11, kDefault, false, true, false, 10},
        {"own store, twelve proxies", 12, kDefault, false, true, false, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<Credential> &proxies = c.rfc3820 ? rfc : named;
        std::vector<X509Ptr> tampered;
        X509StackPtr above(sk_X509_new_null());
        // Goes from the leaf's signer up to the first proxy; the user is added after it. The leaf
        // itself is not included, so with one proxy or none the loop does nothing.
        for (int i = c.proxies - 2; i >= 0; --i) {
            X509 *cert = proxies[i].cert.get();
            // With 50 proxies the indexes 0 to 39 get a broken signature and 40 to 49 keep theirs.
            // If any of those signatures were checked before the count, the records would tell of
            // a bad signature and not of the limit.
            if (c.bad_signatures && i < c.proxies - 10) {
                tampered.push_back(with_bad_signature(cert));
                cert = tampered.back().get();
            }
            X509_add_cert(above.get(), cert, X509_ADD_FLAG_UP_REF);
        }
        X509_add_cert(above.get(), user.cert.get(), X509_ADD_FLAG_UP_REF);
        X509 *leaf = c.proxies > 0 ? proxies[c.proxies - 1].cert.get() : user.cert.get();

        CaFolder f;
        f.add_ca(ca.cert.get());
        f.add_crl(make_crl(ca).get());
        f.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}));
        // This sets the defaults again and so undoes the limit of the case before. The folder and
        // the limit must be set after it, or they would be overwritten.
        proxy_verify_ctx_init(&settings);
        settings.cert_dir = const_cast<char *>(f.path().c_str());
        if (c.limit != kDefault) settings.max_proxies = c.limit;
        proxy_verify_init(&state, &settings);
        // Taken once the folder is complete and just before the check, so that any difference
        // afterwards comes from the verification itself.
        long read_before = varn::ca_folder::files_read();
        int r = c.own_store ? verify_in_own_store(leaf, above.get(), f.path().c_str(), nullptr,
                                                  &state, &records)
                            : proxy_verify_cert_chain(leaf, above.get(), &state);
        // The caller's own store has already drained the queue into records; draining again would
        // replace them with an empty list.
        if (!c.own_store) records = drain_errors();
        if (c.refused_at < 0) {
            EXPECT_EQ(r, 1) << describe(records);
            EXPECT_TRUE(records.empty()) << describe(records);
            EXPECT_EQ(state.proxy_count, c.proxies);
        } else {
            EXPECT_NE(r, 1);
            // A negative limit counts as 0, and the record shows the limit that was applied: a
            // setting of -1 is reported as limit=0.
            int limit = c.limit == kDefault ? PROXY_VERIFY_MAX_PROXIES : std::max(c.limit, 0);
            EXPECT_EQ(records,
                      (std::vector<ErrorRecord>{cb(144, "\n        limit=" + std::to_string(limit)),
                                                failed("proxy path length constraint exceeded",
                                                       proxies[c.refused_at].cert.get())}))
                << describe(records);
            if (!c.own_store) {
                // An equal count before and after shows that neither the CA, its list nor the
                // policy was read. The cert_count of 0 shows in addition that no certificate had
                // been processed.
                EXPECT_EQ(varn::ca_folder::files_read(), read_before);
                EXPECT_EQ(state.cert_count, 0);
            }
        }
        proxy_verify_release(&state);
    }
}

// A store that trusts the CA from a file, with no trusted folder in the settings and none in
// X509_CERT_DIR: there is no policy to allow the user, so the chain fails.
TEST_F(Verify, WithoutATrustedFolderNoCaPolicyAllowsTheChain) {
    // Both sources of a folder have to be absent, the setting and the environment, or the verifier
    // would find a policy after all. The record then names the policy file without a folder in
    // front.
    EnvGuard env("X509_CERT_DIR", std::nullopt);
    settings.cert_dir = nullptr;
    proxy_verify_init(&state, &settings);
    Credential p = make_proxy(user);
    X509StackPtr above = stack_of({user.cert.get()});
    EXPECT_EQ(
        verify_in_own_store(p.cert.get(), above.get(), nullptr, ca.cert.get(), &state, &records),
        0);
    EXPECT_EQ(records,
              (std::vector<ErrorRecord>{cb(132, "File=ca-signing-policy.conf"),
                                        failed("unsuitable certificate purpose", user.cert.get())}))
        << describe(records);
}

// A user's certificate may sign its proxies and nothing else: one it signed under its own name
// that is no proxy is refused, also by a store of a caller's own with the callback alone (no issuer
// check of the kit's to keep it out of the chain) and a policy that lets anybody sign it.
TEST_F(Verify, AUserSignsNoCertificateButItsProxies) {
    // The policy lets any authority sign any subject under /C=XX, so it cannot be the policy that
    // refuses the chain.
    folder.write_policy(
        "access_id_ANYBODY\npos_rights tolvex CA:sign\ncond_subjects tolvex '\"/C=XX/*\"'\n");
    Credential deputy = make_user(user, user.subject() + "/CN=Deputy", CertSpec{.key_index = 2});
    // The store is put together here and not by verify_in_own_store, because that helper installs
    // the kit's issuer check. Left out, the user is accepted as a candidate issuer and it is up to
    // the rest to refuse it.
    varn::X509StorePtr store(X509_STORE_new());
    X509_STORE_set_verify_cb(store.get(), proxy_verify_callback);
    X509_LOOKUP_add_dir(X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()),
                        folder.path().c_str(), X509_FILETYPE_PEM);
    X509StackPtr above = stack_of({user.cert.get()});
    varn::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), deputy.cert.get(), above.get()), 1);
    ASSERT_EQ(X509_STORE_CTX_set_ex_data(ctx.get(), PROXY_VERIFY_STORE_CTX_SLOT, &state), 1);
    EXPECT_NE(X509_verify_cert(ctx.get()), 1);
    records = drain_errors();
    ASSERT_FALSE(records.empty());
    // The user is blamed and not the deputy: the fault is that a certificate which is no CA has
    // signed something other than a proxy.
    EXPECT_EQ(records.front(), failed("invalid CA certificate", user.cert.get()))
        << describe(records);
}

// A proxy that a caller's store trusts itself (partial chains allowed) has no signer in the chain
// to answer for it: refused.
TEST_F(Verify, AProxyTrustedAsTheAnchorIsRefused) {
    Credential p = make_proxy(user);
    // The proxy is both the certificate to verify and the trusted one, and nothing else is sent
    // along. With partial chains allowed OpenSSL can stop at it, so the chain has a single member
    // and the kit's callback has to turn it down with reason 110.
    EXPECT_EQ(verify_in_own_store(p.cert.get(), nullptr, folder.path().c_str(), p.cert.get(),
                                  &state, &records, X509_V_FLAG_PARTIAL_CHAIN),
              0);
    EXPECT_EQ(records, (std::vector<ErrorRecord>{
                           cb(110), failed("certificate signature failure", p.cert.get())}))
        << describe(records);
}

// A caller's store that takes a chain anchored below the root (partial chains allowed): the
// anchor's issuer is never in the chain, so the issuer's lists in the folder are looked at for
// the anchor alone. They still count, and one that cannot be read fails the chain.
TEST_F(Verify, AnAnchorBelowTheRootIsCheckedAgainstItsIssuersLists) {
    // The sub-CA is what the store trusts, and its issuer is deliberately not in the folder. Its
    // serial 5B is 91 in decimal, which is how it appears in the record of the second case.
    Credential sub = issue(ca, CertSpec{.subject = std::string(kOrg) + "/CN=Sub CA",
                                        .serial_hex = "5B",
                                        .ca = true,
                                        .key_index = 3});
    Credential sub_user = make_user(sub, std::string(kOrg) + "/CN=Jane Roe",
                                    CertSpec{.serial_hex = "2A", .key_index = 2});
    Credential p = make_proxy(sub_user);
    char leaf[32];
    // Builds the name under which the issuer's list is looked up, from the hash of the CA's
    // subject in eight hexadecimal digits. The slash, the digits and .r0 take 12 characters, well
    // within the buffer.
    std::snprintf(leaf, sizeof leaf, "/%08lx.r0", X509_subject_name_hash(ca.cert.get()));
    const struct {
        const char *label;
        std::string issuers_list;
        int reason;  // 0: verifies
    } cases[] = {
        {"the issuer's list is current", pem_of(make_crl(ca).get()), 0},
        {"the issuer's list revokes the anchor",
         pem_of(make_crl(ca, CrlSpec{.revoked_serials_hex = {"5B"}}).get()), 124},
        {"the issuer's list cannot be read",
         "-----BEGIN X509 CRL-----\nbm90IGEgbGlzdA==\n-----END X509 CRL-----\n", 115},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CaFolder f;
        f.add_ca(sub.cert.get());
        // The sub-CA has a good list of its own, so the outcome depends on its issuer's list
        // alone. That one is written as plain text, since the third case needs content that is no
        // usable list.
        f.add_crl(make_crl(sub).get());
        write_file(f.path() + leaf, c.issuers_list, 0644);
        f.write_policy(policy_entry(ca.subject(), {std::string(kOrg) + "/*"}) +
                       policy_entry(sub.subject(), {std::string(kOrg) + "/*"}));
        settings.cert_dir = const_cast<char *>(f.path().c_str());
        proxy_verify_init(&state, &settings);
        X509StackPtr above = stack_of({sub_user.cert.get()});
        int r = verify_in_own_store(p.cert.get(), above.get(), f.path().c_str(), nullptr, &state,
                                    &records, X509_V_FLAG_PARTIAL_CHAIN);
        if (c.reason == 0) {
            EXPECT_EQ(r, 1) << describe(records);
            // The accepted chain begins with the sub-CA as its anchor; the root above it does not
            // appear although its list was consulted.
            EXPECT_EQ(accepted(),
                      (std::vector<std::string>{sub.subject(), sub_user.subject(), p.subject()}));
        } else {
            EXPECT_EQ(r, 0);
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.front(),
                      cb(c.reason, c.reason == 115
                                       ? "\n        File=" + f.path() + leaf
                                       : "Serial number = 91 (0x5B) Subject=" + sub.subject()))
                << describe(records);
        }
        proxy_verify_release(&state);
    }
}

// A CA's path length counts the CAs below it. The user who signs a proxy of the kit's is no CA,
// though OpenSSL counts it as one (it counts every certificate between the constraint and the
// end of the chain); RFC 3820 proxies it discounts itself.
TEST_F(Verify, PathLengthConstraintsCountOnlyCasBelowTheConstraint) {
    const std::string org = std::string(kOrg);
    static const struct {
        const char *label;
        int root_path_length;
        bool sub_ca;
        int proxies;
        bool rfc3820;
        bool verifies;
    } cases[] = {
        {"pathlen 0, user, proxy", 0, false, 1, false, true},
        {"pathlen 0, user, two proxies", 0, false, 2, false, true},
        {"pathlen 0, user, RFC 3820 proxy", 0, false, 1, true, true},
        {"pathlen 0, sub-CA, user", 0, true, 0, false, false},
        {"pathlen 0, sub-CA, user, proxy", 0, true, 1, false, false},
        {"pathlen 0, sub-CA, user, two proxies", 0, true, 2, false, false},
        {"pathlen 0, sub-CA, user, RFC 3820 proxy", 0, true, 1, true, false},
        {"pathlen 1, sub-CA, user, proxy", 1, true, 1, false, true},
        {"pathlen 1, sub-CA, user, two proxies", 1, true, 2, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Every case makes its own root, because the path length is part of the certificate and
        // cannot be changed afterwards.
        Credential root = make_ca(org + "/CN=Root CA",
                                  CertSpec{.path_length = c.root_path_length, .key_index = 3});
        // The sub-CA is made and given a policy in each case, but signs the user only where the
        // case asks for it. Otherwise it is not sent along and has no part in the chain.
        Credential sub =
            issue(root, CertSpec{.subject = org + "/CN=Sub CA", .ca = true, .key_index = 4});
        const Credential &issuer = c.sub_ca ? sub : root;
        Credential u = make_user(issuer, org + "/CN=Jane Roe", CertSpec{.key_index = 5});
        std::vector<Credential> proxies;
        for (int i = 0; i < c.proxies; ++i)
            proxies.push_back(make_proxy(
                i == 0 ? u : proxies.back(),
                ProxySpec{.key_index = 1 + i % 2,
                          .proxy_cert_info =
                              c.rfc3820 ? std::optional<std::string>(kInheritAll) : std::nullopt}));
        CaFolder f;
        f.add_ca(root.cert.get());
        f.write_policy(policy_entry(root.subject(), {org + "/*"}) +
                       policy_entry(sub.subject(), {org + "/*"}));
        settings.cert_dir = const_cast<char *>(f.path().c_str());
        proxy_verify_init(&state, &settings);
        X509StackPtr above(sk_X509_new_null());
        // The certificates go in from the leaf's signer upwards: the remaining proxies, the user,
        // then the sub-CA. The user is added only when there are proxies, since without them it is
        // the leaf itself.
        for (int i = c.proxies - 2; i >= 0; --i)
            X509_add_cert(above.get(), proxies[i].cert.get(), X509_ADD_FLAG_UP_REF);
        if (c.proxies > 0) X509_add_cert(above.get(), u.cert.get(), X509_ADD_FLAG_UP_REF);
        if (c.sub_ca) X509_add_cert(above.get(), sub.cert.get(), X509_ADD_FLAG_UP_REF);
        X509 *leaf = c.proxies > 0 ? proxies.back().cert.get() : u.cert.get();
        // The message is put together only when the expectation fails, and draining for it empties
        // the queue. On success the records are still there for the next line to fetch.
        EXPECT_EQ(proxy_verify_cert_chain(leaf, above.get(), &state), c.verifies ? 1 : 0)
            << describe(drain_errors());
        records = drain_errors();
        if (c.verifies) {
            EXPECT_TRUE(records.empty()) << describe(records);
            EXPECT_EQ(state.proxy_count, c.proxies);
        } else {
            ASSERT_FALSE(records.empty());
            // The error is reported at the root, which sets the constraint. With pathlen 0 one
            // sub-CA below it is already too many, however many proxies follow; with pathlen 1 the
            // same sub-CA fits, and two proxies more change nothing.
            EXPECT_EQ(records.back(), failed("path length constraint exceeded", root.cert.get()))
                << describe(records);
        }
        proxy_verify_release(&state);
    }
}
