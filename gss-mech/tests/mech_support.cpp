/*
 * Builds the certificates, proxy files and environment that the mechanism's tests run in, and
 * drives GSS-API calls for them. The PKI is made on first use and shared by the whole process,
 * while each fixture gets its own trusted folder and environment. Credentials are then acquired
 * through that environment, so it has to be in place first. An exchange passes tokens between both
 * sides until one has nothing more to send, and keeps the contexts, names and credentials that
 * come out. The remaining helpers turn GSS buffers into strings and release them.
 */
#include "mech_support.h"

#include <openssl/pem.h>

#include <cstring>

namespace varn::gss::test {

// The lengths are given by hand and leave out the literal's closing zero byte. The cast is needed
// because the descriptor's pointer is not const; the bytes are literals, so nothing may write to
// or free them.
gss_OID_desc kHostbasedService{10, const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
gss_OID_desc kExportName{6, const_cast<char *>("\x2b\x06\x01\x05\x06\x04")};

namespace {

std::string pem_key(const EVP_PKEY *key) {
    return pem_of(key, KeyForm::Plain);
}

}  // namespace

// Writes the proxy certificate, then its key, then the chain in the order given, so callers pass
// the signer first. The mode is 0600 because the key is in the file. Returning the path lets
// mech_pki() store it directly.
std::string write_proxy_file(const std::string &path, const Credential &proxy,
                             const std::vector<const X509 *> &chain) {
    std::string text = pem_of(proxy.cert.get()) + pem_key(proxy.key.get());
    for (const X509 *c : chain) text += pem_of(c);
    write_file(path, text, 0600);
    return path;
}

const MechPki &mech_pki() {
    // Built once, on the first call, and never destroyed, so the references that fixtures hold
    // stay valid until the process exits.
    static const MechPki *const p = [] {
        auto *m = new MechPki;
        const TestPki &base = test_pki();
        m->ca = {X509Ptr(X509_dup(base.ca.cert.get())), EvpPkeyPtr(nullptr)};
        // The key is shared with test_pki(), not copied. The extra reference is what m->ca.key
        // owns; without it two owners would free the same key.
        EVP_PKEY_up_ref(base.ca.key.get());
        m->ca.key.reset(base.ca.key.get());
        m->client = {X509Ptr(X509_dup(base.user.cert.get())), EvpPkeyPtr(nullptr)};
        EVP_PKEY_up_ref(base.user.key.get());
        m->client.key.reset(base.user.key.get());
        m->server = make_user(m->ca, kServerSubject, CertSpec{.key_index = 1});
        m->bob = make_user(m->ca, "/C=XX/O=Example Org/CN=Bob Stone", CertSpec{.key_index = 1});
        // The stranger's name fits the pattern in TrustedFolder's signing policy, but this CA is
        // not put in that folder, so the issuer is what sets the stranger apart.
        m->other_ca = make_ca("/C=XX/O=Elsewhere/CN=Other CA");
        m->stranger =
            make_user(m->other_ca, "/C=XX/O=Example Org/CN=Stranger", CertSpec{.key_index = 1});
        // Three keys in all (the test CA and its user hold the first): each costs a key
        // generation in every test process.
        auto proxy_file = [&](const char *name, const Credential &user, ProxySpec spec) {
            // The spec is taken by value, so setting the key here leaves the shared rfc spec as it
            // was.
            spec.key_index = 2;
            Credential proxy = make_proxy(user, spec);
            return write_proxy_file(m->files.file(name), proxy, {user.cert.get()});
        };
        // This is OpenSSL's configuration syntax for the proxyCertInfo extension, here critical
        // and inheriting all the user's rights. It makes an RFC 3820 proxy; the specs without it
        // make the older kind.
        const ProxySpec rfc{.proxy_cert_info = "critical,language:id-ppl-inheritAll"};
        m->client_proxy = proxy_file("client", m->client, {});
        m->client_rfc_proxy = proxy_file("client-rfc", m->client, rfc);
        m->client_limited_proxy = proxy_file("client-limited", m->client, {.limited = true});
        m->server_proxy = proxy_file("server", m->server, {});
        m->server_rfc_proxy = proxy_file("server-rfc", m->server, rfc);
        m->stranger_proxy = proxy_file("stranger", m->stranger, {});
        m->bob_proxy = proxy_file("bob", m->bob, {});
        return m;
    }();
    return *p;
}

// A revocation list is written even when no serials are given; it is then simply empty. The policy
// covers /C=XX/O=Example Org/CN=Jane Roe, for example, but no name under another organisation.
TrustedFolder::TrustedFolder(const std::vector<std::string> &revoked) {
    const MechPki &p = mech_pki();
    folder_.add_ca(p.ca.cert.get());
    folder_.add_crl(make_crl(p.ca, CrlSpec{.revoked_serials_hex = revoked}).get());
    folder_.write_policy(policy_entry(p.ca.subject(), {"/C=XX/O=Example Org/*"}));
}

MechEnv::MechEnv(const std::string &cert_dir) {
    // Clears the locations that the developer's shell may have set, so that a test cannot pick up
    // a real credential; a test or acquire() then sets the one it needs.
    for (const char *v : {"X509_CERT_FILE", "X509_USER_CERT", "X509_USER_KEY", "X509_USER_PROXY",
                          "X509_USER_DELEG_PROXY"})
        env_.unset(v);
    env_.set("X509_CERT_DIR", cert_dir);
    env_.set("XDG_CONFIG_HOME", config_.path());
}

void CredentialTest::SetUp() {
    // Runs after the fixture's members are built, so the trusted folder and the environment are
    // already in place for the calls.
    ic = acquire(pki.client_proxy, GSS_C_INITIATE);
    ac = acquire(pki.server_proxy, GSS_C_ACCEPT);
}

void CredentialTest::TearDown() {
    OM_uint32 minor;
    gss_release_cred(&minor, &ic);
    gss_release_cred(&minor, &ac);
}

gss_cred_id_t acquire(const std::string &proxy, gss_cred_usage_t usage, OM_uint32 *major,
                      OM_uint32 *minor) {
    // No name is passed to gss_acquire_cred, so the mechanism finds the proxy through this
    // variable. The guard must be made before the call and lives until the function returns.
    EnvGuard env("X509_USER_PROXY", proxy);
    OM_uint32 m = 0;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 r = gss_acquire_cred(&m, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, usage,
                                   &cred, nullptr, nullptr);
    if (major != nullptr) {
        *major = r;
        // The minor status is handed out only together with the major; passing minor alone leaves
        // it untouched.
        if (minor != nullptr) *minor = m;
    } else {
        EXPECT_EQ(r, GSS_S_COMPLETE) << proxy << ": " << joined(status_texts(m, GSS_C_MECH_CODE));
    }
    return cred;
}

std::vector<std::string> status_texts(OM_uint32 status, int type) {
    std::vector<std::string> texts;
    OM_uint32 context = 0;
    // The context starts at 0 and the library keeps it non-zero while more texts remain. The limit
    // of 64 ends the loop should it never return to 0.
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc text{0, nullptr};
        if (gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &text) !=
            GSS_S_COMPLETE)
            break;
        texts.push_back(text_of(text));
        gss_release_buffer(&minor, &text);
    } while (context != 0 && texts.size() < 64);
    return texts;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += l + "\n";
    return out;
}

// Copies by length, so binary tokens with zero bytes inside survive. A null value gives an empty
// string, since std::string must not be built from a null pointer. The caller still has to release
// the buffer.
std::string text_of(const gss_buffer_desc &b) {
    return b.value == nullptr ? std::string()
                              : std::string(static_cast<const char *>(b.value), b.length);
}

std::string display(gss_name_t name) {
    OM_uint32 minor;
    gss_buffer_desc text{0, nullptr};
    // A failed call gives a marker text, so a comparison with an expected subject fails with
    // something readable.
    if (gss_display_name(&minor, name, &text, nullptr) != GSS_S_COMPLETE) return "<no name>";
    std::string out = text_of(text);
    gss_release_buffer(&minor, &text);
    return out;
}

gss_name_t import(const std::string &text, gss_OID type) {
    OM_uint32 minor;
    // The buffer borrows the string's memory for the call; the cast is only for the C type. The
    // caller owns the returned name and must release it.
    gss_buffer_desc buf{text.size(), const_cast<char *>(text.data())};
    gss_name_t name = GSS_C_NO_NAME;
    EXPECT_EQ(gss_import_name(&minor, &buf, type, &name), GSS_S_COMPLETE) << text;
    return name;
}

Exchange::Exchange(gss_cred_id_t initiator_cred, gss_cred_id_t acceptor_cred,
                   const ExchangeOptions &o) {
    // Holds the token in transit, for both directions. Overwriting it is fine because deliver()
    // runs only after the call that read it has returned.
    std::string in;
    bool have_input = false, initiator_done = false;
    int index = 0;
    auto deliver = [&](const gss_buffer_desc &out, std::string &to) {
        to = text_of(out);
        // Recorded before tamper sees it. A dropped token is recorded and counted too, so the
        // indexes always match the order of sending.
        tokens.push_back(to);
        bool keep = !o.tamper || o.tamper(index, to);
        ++index;
        return keep;
    };
    // Each round is one call per side. A plain exchange ends in round 2 after 3 tokens and one
    // with delegation in round 3 after 5, so 8 only stops an exchange that never settles.
    for (int round = 0; round < 8; ++round) {
        if (!initiator_done) {
            gss_buffer_desc input{in.size(), in.data()}, output{0, nullptr};
            initiator.major = gss_init_sec_context(
                &initiator.minor, initiator_cred, &init_ctx, o.target, GSS_C_NO_OID, o.flags,
                o.time_req, o.initiator_bindings, have_input ? &input : GSS_C_NO_BUFFER, nullptr,
                &output, &init_flags, &init_time);
            OM_uint32 minor;
            // The length is tested first, so an empty output neither counts as a token nor reaches
            // tamper. A token that comes with an error is still delivered, and the acceptor sees
            // it before the exchange ends.
            bool sent = output.length > 0 && deliver(output, in);
            gss_release_buffer(&minor, &output);
            if (GSS_ERROR(initiator.major)) {
                if (first_failure == nullptr) first_failure = &initiator;
                initiator_texts = status_texts(initiator.minor, GSS_C_MECH_CODE);
                if (!sent) return;
            }
            // A failure counts as done too: the acceptor gets the final token once, and the loop
            // ends after its call.
            initiator_done = initiator.major == GSS_S_COMPLETE || GSS_ERROR(initiator.major);
            if (!sent) return;
        }
        gss_buffer_desc input{in.size(), in.data()}, output{0, nullptr};
        gss_name_t src = GSS_C_NO_NAME;
        gss_cred_id_t deleg = GSS_C_NO_CREDENTIAL;
        acceptor.major = gss_accept_sec_context(&acceptor.minor, &accept_ctx, acceptor_cred, &input,
                                                o.acceptor_bindings, &src, nullptr, &output,
                                                &accept_flags, &accept_time, &deleg);
        // Kept only when the call returned one, so a later call without a name or credential does
        // not erase what an earlier one gave.
        if (src != GSS_C_NO_NAME) source = src;
        if (deleg != GSS_C_NO_CREDENTIAL) delegated = deleg;
        OM_uint32 minor;
        bool sent = output.length > 0 && deliver(output, in);
        gss_release_buffer(&minor, &output);
        if (GSS_ERROR(acceptor.major)) {
            if (first_failure == nullptr) first_failure = &acceptor;
            acceptor_texts = status_texts(acceptor.minor, GSS_C_MECH_CODE);
        }
        if (!sent || initiator_done) return;
        // A token after the acceptor is done (an alert) still reaches the initiator, which is
        // waiting for it.
        have_input = true;
    }
}

// Releases what the exchange produced, including after an early return, when some handles are
// still empty. The two credentials passed to the constructor stay with the caller.
Exchange::~Exchange() {
    OM_uint32 minor;
    gss_delete_sec_context(&minor, &init_ctx, GSS_C_NO_BUFFER);
    gss_delete_sec_context(&minor, &accept_ctx, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &source);
    gss_release_cred(&minor, &delegated);
}

std::string wrap(gss_ctx_id_t ctx, const std::string &message, bool confidential,
                 OM_uint32 *major) {
    OM_uint32 minor;
    gss_buffer_desc in{message.size(), const_cast<char *>(message.data())}, out{0, nullptr};
    // Neither 0 nor 1, so the check below also proves that a successful gss_wrap wrote the state.
    int conf = -1;
    OM_uint32 r = gss_wrap(&minor, ctx, confidential, GSS_C_QOP_DEFAULT, &in, &conf, &out);
    if (major != nullptr) {
        *major = r;
    } else {
        EXPECT_EQ(r, GSS_S_COMPLETE) << joined(status_texts(minor, GSS_C_MECH_CODE));
    }
    if (r == GSS_S_COMPLETE) {
        EXPECT_EQ(conf, confidential ? 1 : 0);
    }
    std::string token = text_of(out);
    gss_release_buffer(&minor, &out);
    return token;
}

std::string unwrap(gss_ctx_id_t ctx, const std::string &token, OM_uint32 *major, int *conf_state) {
    OM_uint32 minor;
    gss_buffer_desc in{token.size(), const_cast<char *>(token.data())}, out{0, nullptr};
    // Starts at a value that is not the default, and the check runs whatever the major status, so
    // gss_unwrap must set it even when it refuses a token.
    gss_qop_t qop = 99;
    *major = gss_unwrap(&minor, ctx, &in, &out, conf_state, &qop);
    EXPECT_EQ(qop, GSS_C_QOP_DEFAULT);
    std::string message = text_of(out);
    gss_release_buffer(&minor, &out);
    return message;
}

std::string mic(gss_ctx_id_t ctx, const std::string &message) {
    OM_uint32 minor;
    gss_buffer_desc in{message.size(), const_cast<char *>(message.data())}, out{0, nullptr};
    // Fails the test itself when signing fails, whereas verify() returns its status, so a test can
    // expect a refusal.
    EXPECT_EQ(gss_get_mic(&minor, ctx, GSS_C_QOP_DEFAULT, &in, &out), GSS_S_COMPLETE);
    std::string token = text_of(out);
    gss_release_buffer(&minor, &out);
    return token;
}

OM_uint32 verify(gss_ctx_id_t ctx, const std::string &message, const std::string &token) {
    OM_uint32 minor;
    gss_buffer_desc m{message.size(), const_cast<char *>(message.data())};
    gss_buffer_desc t{token.size(), const_cast<char *>(token.data())};
    return gss_verify_mic(&minor, ctx, &m, &t, nullptr);
}

}  // namespace varn::gss::test
