// Context tokens that are cut, changed, replayed, reordered, of another context or another
// mechanism; handles that are unknown; and the caller's own OpenSSL records. Each refusal has
// its fitting status and leaves nothing behind (the sanitizer build checks the leaks).
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "mech_support.h"

namespace varn::gss::test {
namespace {

class RobustnessTest : public CredentialTest {
  protected:
    // One accept call with a token, on a fresh context or the given one.
    OM_uint32 accept(const std::string &token, gss_ctx_id_t *ctx, OM_uint32 *minor = nullptr) {
        OM_uint32 m;
        gss_buffer_desc in{token.size(), const_cast<char *>(token.data())}, out{0, nullptr};
        OM_uint32 major = gss_accept_sec_context(&m, ctx, ac, &in, nullptr, nullptr, nullptr, &out,
                                                 nullptr, nullptr, nullptr);
        if (minor != nullptr) *minor = m;
        gss_release_buffer(&m, &out);
        return major;
    }
};

TEST_F(RobustnessTest, EveryCutOfEveryFlightIsADefectiveToken) {
    Exchange good(ic, ac, {.flags = GSS_C_DELEG_FLAG});
    ASSERT_TRUE(good.complete());
    ASSERT_EQ(good.tokens.size(), 5u);
    for (int flight = 0; flight < 5; ++flight) {
        std::size_t size = good.tokens[flight].size();
        // The handshake's flights at each length (a spread for the long ones); the delegation
        // messages, each of which costs the acceptor a fresh key, at a few.
        std::vector<std::size_t> cuts;
        if (flight < 3) {
            for (std::size_t n = 0; n<size; n += size> 400 ? size / 97 : 1) cuts.push_back(n);
        } else {
            cuts = {0, 1, size / 2, size - 1};
        }
        for (std::size_t n : cuts) {
            SCOPED_TRACE("flight " + std::to_string(flight) + " cut to " + std::to_string(n));
            Exchange x(
                ic, ac,
                {.flags = flight < 3 ? 0u : GSS_C_DELEG_FLAG, .tamper = [&](int i, std::string &t) {
                     if (i == flight) t.resize(n);
                     return true;
                 }});
            const Result &receiver = flight % 2 == 0 ? x.acceptor : x.initiator;
            EXPECT_TRUE(receiver.major == GSS_S_DEFECTIVE_TOKEN ||
                        (flight == 0 && n > 0 && receiver.major == GSS_S_BAD_MECH))
                << std::hex << receiver.major;
            EXPECT_EQ(x.delegated, GSS_C_NO_CREDENTIAL);
        }
    }
}

TEST_F(RobustnessTest, ChangedFlightsFailWithoutCompleting) {
    Exchange good(ic, ac);
    ASSERT_TRUE(good.complete());
    for (int flight = 0; flight < 3; ++flight) {
        std::size_t size = good.tokens[flight].size();
        for (std::size_t at = 0; at < size; at += (size / 61) + 1) {
            SCOPED_TRACE("flight " + std::to_string(flight) + " byte " + std::to_string(at));
            Exchange x(ic, ac, {.tamper = [&](int i, std::string &t) {
                           if (i == flight) t[at] = static_cast<char>(t[at] ^ 0x04);
                           return true;
                       }});
            // A change the handshake does not read (a padding byte, a field it ignores) may
            // pass; the transcript makes any other fail one of the two sides. The side that
            // finds it says the token or the credential in it is defective; the other then
            // reads its alert.
            if (x.complete()) continue;
            ASSERT_NE(x.first_failure, nullptr);
            OM_uint32 major = x.first_failure->major;
            EXPECT_TRUE(major == GSS_S_DEFECTIVE_TOKEN || major == GSS_S_DEFECTIVE_CREDENTIAL ||
                        major == GSS_S_BAD_MECH)
                << std::hex << major << "\n"
                << joined(x.acceptor_texts) << joined(x.initiator_texts);
        }
    }
}

TEST_F(RobustnessTest, ReplayedAndReorderedFlightsAreRefused) {
    Exchange recorded(ic, ac);
    ASSERT_TRUE(recorded.complete());
    OM_uint32 minor;
    // The client's last flight, to a context of its own or first of all.
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    EXPECT_EQ(accept(recorded.tokens[2], &ctx), GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(ctx, GSS_C_NO_CONTEXT);
    // Replayed after a fresh ClientHello: the session's keys are new, the old flight fails.
    EXPECT_EQ(accept(recorded.tokens[0], &ctx), GSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(accept(recorded.tokens[2], &ctx, &minor), GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(minor, VARN_GSS_MINOR_HANDSHAKE);
    gss_name_t src = GSS_C_NO_NAME;
    int open = 1;
    EXPECT_EQ(
        gss_inquire_context(&minor, ctx, &src, nullptr, nullptr, nullptr, nullptr, nullptr, &open),
        GSS_S_COMPLETE);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(src, GSS_C_NO_NAME);
    // A failed context takes no more tokens.
    EXPECT_EQ(accept(recorded.tokens[2], &ctx, &minor), GSS_S_FAILURE);
    EXPECT_EQ(minor, VARN_GSS_MINOR_CONTEXT_STATE);
    gss_delete_sec_context(&minor, &ctx, nullptr);

    // The ClientHello twice to one context.
    EXPECT_EQ(accept(recorded.tokens[0], &ctx), GSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(accept(recorded.tokens[0], &ctx), GSS_S_DEFECTIVE_TOKEN);
    gss_delete_sec_context(&minor, &ctx, nullptr);

    // A flight of another context's handshake.
    Exchange other(ic, ac, {.tamper = [&](int i, std::string &t) {
                       if (i == 2) t = recorded.tokens[2];
                       return true;
                   }});
    EXPECT_EQ(other.acceptor.major, GSS_S_DEFECTIVE_TOKEN);
    // A per-message token where a context token belongs.
    std::string wrapped = wrap(recorded.init_ctx, "not a flight", true);
    EXPECT_EQ(accept(wrapped, &ctx), GSS_S_DEFECTIVE_TOKEN);
    gss_buffer_desc w{wrapped.size(), wrapped.data()};
    EXPECT_EQ(gss_process_context_token(&minor, recorded.accept_ctx, &w), GSS_S_DEFECTIVE_TOKEN);
    // And the context it was made on still works.
    OM_uint32 major;
    EXPECT_EQ(unwrap(recorded.accept_ctx, wrapped, &major), "not a flight");
}

TEST_F(RobustnessTest, ATokenOfAnotherMechanismIsBadMech) {
    // The framing of RFC 2743 around the Kerberos V5 OID.
    std::string krb5 =
        std::string("\x60\x0d\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01\x00", 15);
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    OM_uint32 minor;
    EXPECT_EQ(accept(krb5, &ctx, &minor), GSS_S_BAD_MECH);
    EXPECT_EQ(minor, VARN_GSS_MINOR_WRONG_MECH);
    const std::string garbage[] = {
        std::string("\x60\x80", 2),
        std::string("\x60\x85\xff\xff\xff\xff\xff", 7),
        std::string("\x60\x05\x06\x10\x01\x02\x03", 7),
        "GET / HTTP/1.1\r\n\r\n",
        std::string("\x16\x03\x01\x00\x05hello", 10),
    };
    for (const std::string &g : garbage) {
        EXPECT_EQ(accept(g, &ctx, &minor), GSS_S_DEFECTIVE_TOKEN) << g;
        EXPECT_EQ(ctx, GSS_C_NO_CONTEXT);
    }
}

TEST_F(RobustnessTest, HandlesThatAreUnknownReleasedOrOfTheOtherSideAreRefused) {
    Exchange x(ic, ac);
    ASSERT_TRUE(x.complete());
    OM_uint32 minor;
    gss_buffer_desc token{3, const_cast<char *>("abc")}, out{0, nullptr};
    // An acceptor's context where an initiator's is wanted, and the other way round.
    gss_ctx_id_t acc = x.accept_ctx, init = x.init_ctx;
    EXPECT_EQ(gss_init_sec_context(&minor, ic, &acc, GSS_C_NO_NAME, GSS_C_NO_OID, 0, 0, nullptr,
                                   &token, nullptr, &out, nullptr, nullptr),
              GSS_S_NO_CONTEXT);
    EXPECT_EQ(gss_accept_sec_context(&minor, &init, ac, &token, nullptr, nullptr, nullptr, &out,
                                     nullptr, nullptr, nullptr),
              GSS_S_NO_CONTEXT);
    // Made up, or of another kind.
    gss_ctx_id_t made_up = reinterpret_cast<gss_ctx_id_t>(0xdead0);
    EXPECT_EQ(gss_wrap(&minor, made_up, 1, 0, &token, nullptr, &out), GSS_S_NO_CONTEXT);
    EXPECT_EQ(gss_wrap(&minor, reinterpret_cast<gss_ctx_id_t>(ic), 1, 0, &token, nullptr, &out),
              GSS_S_NO_CONTEXT);
    EXPECT_EQ(gss_inquire_cred(&minor, reinterpret_cast<gss_cred_id_t>(x.init_ctx), nullptr,
                               nullptr, nullptr, nullptr),
              GSS_S_NO_CRED);
    // Released.
    gss_cred_id_t copy = ic;
    ASSERT_EQ(gss_release_cred(&minor, &copy), GSS_S_COMPLETE);
    EXPECT_EQ(gss_release_cred(&minor, &ic), GSS_S_NO_CRED);
    // The context made from it lives on.
    EXPECT_FALSE(wrap(x.init_ctx, "still here", true).empty());
    // No minor status to write.
    EXPECT_EQ(gss_wrap(nullptr, x.init_ctx, 1, 0, &token, nullptr, &out),
              GSS_S_CALL_INACCESSIBLE_WRITE);
    EXPECT_EQ(gss_wrap(&minor, x.init_ctx, 1, 0, nullptr, nullptr, &out),
              GSS_S_CALL_INACCESSIBLE_READ);
    gss_buffer_desc broken{5, nullptr};
    EXPECT_EQ(gss_get_mic(&minor, x.init_ctx, 0, &broken, &out), GSS_S_CALL_INACCESSIBLE_READ);
    EXPECT_EQ(out.length, 0u);
}

TEST_F(RobustnessTest, TheCallersOpenSslRecordsAreNeitherJudgedNorLost) {
    ERR_raise_data(ERR_LIB_USER, 77, "the caller's own");
    Exchange x(ic, ac);
    EXPECT_TRUE(x.complete());
    OM_uint32 major;
    EXPECT_EQ(unwrap(x.accept_ctx, wrap(x.init_ctx, "m", true), &major), "m");
    EXPECT_EQ(major, GSS_S_COMPLETE);
    // A failure's records are the mechanism's to report, not left on the caller's queue.
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    EXPECT_EQ(accept("nonsense", &ctx), GSS_S_DEFECTIVE_TOKEN);
    unsigned long e = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_USER);
    EXPECT_EQ(ERR_GET_REASON(e), 77);
    EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
}  // namespace varn::gss::test
