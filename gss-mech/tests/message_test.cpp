// Per-message tokens on established contexts: wrap and unwrap with and without confidentiality,
// MICs, what a changed, cut, repeated, reordered or foreign token gives, and the context's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "mech_support.h"

namespace varn::gss::test {
namespace {

using MessageTest = CredentialTest;

std::string message_of(std::size_t n) {
    std::string m(n, '\0');
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<char>('a' + i % 26);
    return m;
}

TEST_F(MessageTest, WrappedMessagesComeThroughBothWaysWithAndWithoutConfidentiality) {
    Exchange x(ic, ac);
    ASSERT_TRUE(x.complete());
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{16 * 1024}, std::size_t{100000}}) {
        for (bool confidential : {true, false}) {
            for (bool from_initiator : {true, false}) {
                SCOPED_TRACE(std::to_string(size) + (confidential ? " sealed" : " signed") +
                             (from_initiator ? " from initiator" : " from acceptor"));
                gss_ctx_id_t from = from_initiator ? x.init_ctx : x.accept_ctx;
                gss_ctx_id_t to = from_initiator ? x.accept_ctx : x.init_ctx;
                std::string message = message_of(size);
                std::string token = wrap(from, message, confidential);
                EXPECT_EQ(token.size(), size + 28);
                // A record that says it is encrypted is; one that is not says so and carries
                // the message as it stands.
                EXPECT_EQ(static_cast<unsigned char>(token[0]), confidential ? 0x17 : 0x18);
                bool visible = token.find(message) != std::string::npos;
                if (size >= 16) {
                    EXPECT_EQ(visible, !confidential);
                }
                OM_uint32 major;
                int conf = -1;
                EXPECT_EQ(unwrap(to, token, &major, &conf), message);
                EXPECT_EQ(major, GSS_S_COMPLETE);
                EXPECT_EQ(conf, confidential ? 1 : 0);
            }
        }
    }
    // Each token has a nonce of its own: one message sealed twice is encrypted alike nowhere.
    std::string message = message_of(64);
    std::string first = wrap(x.init_ctx, message, true), second = wrap(x.init_ctx, message, true);
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 12; i + 16 < first.size(); i += 16)
        EXPECT_NE(first.substr(i, 16), second.substr(i, 16)) << "block at " << i;
}

TEST_F(MessageTest, MicsVerifyOnlyForTheirMessage) {
    Exchange x(ic, ac);
    ASSERT_TRUE(x.complete());
    std::string token = mic(x.accept_ctx, "the message");
    EXPECT_EQ(token.size(), 28u);
    EXPECT_EQ(verify(x.init_ctx, "the message", token), GSS_S_COMPLETE);
    EXPECT_EQ(verify(x.init_ctx, "the massage", mic(x.accept_ctx, "the message")), GSS_S_BAD_SIG);
    EXPECT_EQ(verify(x.accept_ctx, "", mic(x.init_ctx, "")), GSS_S_COMPLETE);
    // The version 1 names.
    OM_uint32 minor;
    gss_buffer_desc msg{3, const_cast<char *>("abc")}, out{0, nullptr};
    ASSERT_EQ(gss_sign(&minor, x.init_ctx, 0, &msg, &out), GSS_S_COMPLETE);
    int qop = -1;
    EXPECT_EQ(gss_verify(&minor, x.accept_ctx, &msg, &out, &qop), GSS_S_COMPLETE);
    EXPECT_EQ(qop, 0);
    gss_release_buffer(&minor, &out);
}

// Every byte of a token changed, and every shorter length: refused, and the context goes on.
TEST_F(MessageTest, AChangedOrCutTokenIsRefusedAndTheContextGoesOn) {
    Exchange x(ic, ac);
    ASSERT_TRUE(x.complete());
    for (bool confidential : {true, false}) {
        std::string token = wrap(x.init_ctx, "sixteen bytes ok", confidential);
        for (std::size_t i = 0; i < token.size(); ++i) {
            SCOPED_TRACE("byte " + std::to_string(i));
            std::string changed = token;
            changed[i] = static_cast<char>(changed[i] ^ 0x20);
            OM_uint32 major;
            EXPECT_EQ(unwrap(x.accept_ctx, changed, &major), "");
            // The header's fixed bytes make a token no token; the rest fails its tag.
            EXPECT_EQ(major, i < 4 ? GSS_S_DEFECTIVE_TOKEN : GSS_S_BAD_SIG);
        }
        for (std::size_t n = 0; n < token.size(); ++n) {
            SCOPED_TRACE("cut to " + std::to_string(n));
            OM_uint32 major;
            unwrap(x.accept_ctx, token.substr(0, n), &major);
            EXPECT_EQ(major, n < 28 ? GSS_S_DEFECTIVE_TOKEN : GSS_S_BAD_SIG);
        }
        OM_uint32 major;
        EXPECT_EQ(unwrap(x.accept_ctx, token, &major), "sixteen bytes ok");
        EXPECT_EQ(major, GSS_S_COMPLETE);
        // Numbered past the last number a sender may use: no token, whatever its tag says.
        std::string last = token;
        std::fill(last.begin() + 4, last.begin() + 12, '\xff');
        unwrap(x.accept_ctx, last, &major);
        EXPECT_EQ(major, GSS_S_DEFECTIVE_TOKEN);
    }
    std::string token = mic(x.init_ctx, "m");
    for (std::size_t i = 4; i < token.size(); ++i) {
        std::string changed = token;
        changed[i] = static_cast<char>(changed[i] ^ 1);
        EXPECT_EQ(verify(x.accept_ctx, "m", changed), GSS_S_BAD_SIG) << i;
    }
    EXPECT_EQ(verify(x.accept_ctx, "m", token.substr(0, 27)), GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(verify(x.accept_ctx, "m", token + "x"), GSS_S_DEFECTIVE_TOKEN);
    // A MIC is no wrap token, nor the other way round.
    OM_uint32 major;
    unwrap(x.accept_ctx, token, &major);
    EXPECT_EQ(major, GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(verify(x.accept_ctx, "m", wrap(x.init_ctx, "", false)), GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(verify(x.accept_ctx, "m", token), GSS_S_COMPLETE);
}

TEST_F(MessageTest, TokensOfAnotherContextOrOfThisSideAreRefused) {
    Exchange x(ic, ac), y(ic, ac);
    ASSERT_TRUE(x.complete() && y.complete());
    OM_uint32 major;
    unwrap(y.accept_ctx, wrap(x.init_ctx, "for x", true), &major);
    EXPECT_EQ(major, GSS_S_BAD_SIG);
    EXPECT_EQ(verify(y.accept_ctx, "for x", mic(x.init_ctx, "for x")), GSS_S_BAD_SIG);
    // A token sent back to its sender.
    unwrap(x.init_ctx, wrap(x.init_ctx, "reflected", false), &major);
    EXPECT_EQ(major, GSS_S_BAD_SIG);
}

// The supplementary status of tokens arriving in a given order, with the flags asked for.
struct OrderCase {
    const char *label;
    OM_uint32 flags;
    std::vector<int> order;         // which token (by the order sent) arrives
    std::vector<OM_uint32> status;  // what unwrap says of each
};

constexpr OM_uint32 kReplay = GSS_C_REPLAY_FLAG, kSequence = GSS_C_SEQUENCE_FLAG;
const OrderCase kOrders[] = {
    {"in order, replay detection", kReplay, {0, 1, 2}, {0, 0, 0}},
    {"repeated, replay detection",
     kReplay,
     {0, 1, 1, 0},
     {0, 0, GSS_S_DUPLICATE_TOKEN, GSS_S_DUPLICATE_TOKEN}},
    {"repeated, no detection asked", 0, {0, 0}, {0, 0}},
    {"swapped, replay only", kReplay, {1, 0}, {0, 0}},
    {"swapped, sequence detection", kSequence, {1, 0}, {GSS_S_GAP_TOKEN, GSS_S_UNSEQ_TOKEN}},
    {"one lost, sequence detection", kSequence, {0, 2, 3}, {0, GSS_S_GAP_TOKEN, 0}},
    {"repeated, sequence detection", kSequence | kReplay, {0, 0}, {0, GSS_S_DUPLICATE_TOKEN}},
    {"late, then repeated, replay detection", kReplay, {1, 0, 0}, {0, 0, GSS_S_DUPLICATE_TOKEN}},
    // The window starts afresh past a gap of its whole width: nothing before is taken as seen.
    {"a gap of the whole window, replay detection",
     kReplay,
     {0, 1, 2, 3, 67, 66},
     {0, 0, 0, 0, 0, 0}},
};

TEST_F(MessageTest, RepeatedAndReorderedTokensAreReportedAsTheFlagsAsk) {
    for (const OrderCase &c : kOrders) {
        SCOPED_TRACE(c.label);
        Exchange x(ic, ac, {.flags = c.flags});
        ASSERT_TRUE(x.complete());
        EXPECT_EQ(x.accept_flags & (kReplay | kSequence), c.flags);
        EXPECT_EQ(x.init_flags & (kReplay | kSequence), c.flags);
        std::vector<std::string> sent;
        for (int i = 0; i < 68; ++i)
            sent.push_back(wrap(x.init_ctx, "m" + std::to_string(i), i % 2));
        for (std::size_t k = 0; k < c.order.size(); ++k) {
            OM_uint32 major;
            EXPECT_EQ(unwrap(x.accept_ctx, sent[c.order[k]], &major),
                      "m" + std::to_string(c.order[k]));
            EXPECT_EQ(major, c.status[k]) << "arrival " << k;
        }
    }
}

// A token not seen yet is taken while fewer than 64 later ones came in; from 64 on it is old.
TEST_F(MessageTest, ATokenFarBehindIsOld) {
    const struct {
        int later;
        OM_uint32 status;
    } cases[] = {{63, GSS_S_COMPLETE}, {64, GSS_S_OLD_TOKEN}, {70, GSS_S_OLD_TOKEN}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.later) + " later tokens");
        Exchange x(ic, ac, {.flags = kReplay});
        ASSERT_TRUE(x.complete());
        std::string first = mic(x.init_ctx, "first");
        for (int i = 0; i < c.later; ++i)
            EXPECT_EQ(verify(x.accept_ctx, "n", mic(x.init_ctx, "n")), 0u);
        EXPECT_EQ(verify(x.accept_ctx, "first", first), c.status);
    }
}

TEST_F(MessageTest, SizeLimitQopAndDeletion) {
    Exchange x(ic, ac);
    ASSERT_TRUE(x.complete());
    OM_uint32 minor, max_input = 0;
    for (bool confidential : {true, false}) {
        ASSERT_EQ(gss_wrap_size_limit(&minor, x.init_ctx, confidential, 0, 4096, &max_input),
                  GSS_S_COMPLETE);
        EXPECT_EQ(wrap(x.init_ctx, std::string(max_input, 'x'), confidential).size(), 4096u);
    }
    EXPECT_EQ(gss_wrap_size_limit(&minor, x.init_ctx, 1, 0, 10, &max_input), GSS_S_COMPLETE);
    EXPECT_EQ(max_input, 0u);
    EXPECT_EQ(gss_wrap_size_limit(&minor, x.init_ctx, 1, 5, 4096, &max_input), GSS_S_BAD_QOP);
    gss_buffer_desc msg{1, const_cast<char *>("m")}, out{0, nullptr};
    EXPECT_EQ(gss_wrap(&minor, x.init_ctx, 1, 5, &msg, nullptr, &out), GSS_S_BAD_QOP);
    EXPECT_EQ(gss_get_mic(&minor, x.init_ctx, 5, &msg, &out), GSS_S_BAD_QOP);

    gss_buffer_desc interprocess{0, nullptr};
    EXPECT_EQ(gss_export_sec_context(&minor, &x.init_ctx, &interprocess), GSS_S_UNAVAILABLE);
    EXPECT_NE(x.init_ctx, GSS_C_NO_CONTEXT);

    gss_ctx_id_t ctx = x.init_ctx;
    gss_buffer_desc token{99, nullptr};
    EXPECT_EQ(gss_delete_sec_context(&minor, &x.init_ctx, &token), GSS_S_COMPLETE);
    EXPECT_EQ(x.init_ctx, GSS_C_NO_CONTEXT);
    EXPECT_EQ(token.length, 0u);
    EXPECT_EQ(gss_wrap(&minor, ctx, 1, 0, &msg, nullptr, &out), GSS_S_NO_CONTEXT);
    OM_uint32 left;
    EXPECT_EQ(gss_context_time(&minor, ctx, &left), GSS_S_NO_CONTEXT);
    EXPECT_EQ(gss_delete_sec_context(&minor, &ctx, nullptr), GSS_S_NO_CONTEXT);
}

TEST_F(MessageTest, AContextEndsWithItsShortestLifetime) {
    // A context asked to last two seconds: with one, the clock's next whole second, which may
    // come at once, would end it before its first message.
    Exchange x(ic, ac, {.time_req = 2});
    ASSERT_TRUE(x.complete());
    EXPECT_LE(x.init_time, 2u);
    std::string token = wrap(x.init_ctx, "in time", true);
    // It ends within seconds, not with the chains' hours; the deadline only guards the wait.
    OM_uint32 minor, major, left = 99;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((major = gss_context_time(&minor, x.init_ctx, &left)) == GSS_S_COMPLETE &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(major, GSS_S_CONTEXT_EXPIRED);
    EXPECT_EQ(left, 0u);
    wrap(x.init_ctx, "too late", true, &major);
    EXPECT_EQ(major, GSS_S_CONTEXT_EXPIRED);
    // The acceptor's context lives on: its lifetime is the chains'.
    EXPECT_EQ(unwrap(x.accept_ctx, token, &major), "in time");
    EXPECT_EQ(major, GSS_S_COMPLETE);
}

}  // namespace
}  // namespace varn::gss::test
