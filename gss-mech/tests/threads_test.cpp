// Threads that each run their own contexts over shared credentials, and threads that share one
// context: the handle tables and each context's lock keep them apart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mech_support.h"

namespace varn::gss::test {
namespace {

using Threads = CredentialTest;

// Six threads run four rounds each, so 24 good rounds are expected. A round counts only if its own
// context is set up, the source name is right and all ten messages unwrap to their text.
TEST_F(Threads, EachRunsItsOwnContextsOverSharedCredentials) {
    gss_cred_id_t rfc = acquire(pki.server_rfc_proxy, GSS_C_ACCEPT);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                // Odd threads use rfc and even ones ac, so three threads share each acceptor
                // credential while all six share ic.
                Exchange x(ic, t % 2 ? rfc : ac, {.flags = GSS_C_REPLAY_FLAG});
                if (!x.complete() || display(x.source) != kClientSubject) continue;
                bool all = true;
                for (int m = 0; m < 10; ++m) {
                    std::string text =
                        "thread " + std::to_string(t) + " message " + std::to_string(m);
                    OM_uint32 major;
                    // The && order matters: major is read only after unwrap has returned, and one
                    // failure skips the round's remaining messages.
                    all = all &&
                          unwrap(x.accept_ctx, wrap(x.init_ctx, text, m % 2), &major) == text &&
                          major == GSS_S_COMPLETE;
                }
                if (all) ++good;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(good.load(), 24);
    OM_uint32 minor;
    gss_release_cred(&minor, &rfc);
}

TEST_F(Threads, OneContextSharedByThreadsNumbersEveryTokenOnce) {
    Exchange x(ic, ac, {.flags = GSS_C_REPLAY_FLAG});
    ASSERT_TRUE(x.complete());
    // Sized before the threads start, so each pushes only into its own made[t] and the outer
    // vector never moves.
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int m = 0; m < 200; ++m) made[t].push_back(mic(x.init_ctx, "shared"));
        });
    for (std::thread &t : threads) t.join();
    // Taken together, no sequence number was given twice: none is a duplicate.
    int duplicates = 0, failures = 0;
    for (const auto &list : made)
        for (const std::string &token : list) {
            OM_uint32 major = verify(x.accept_ctx, "shared", token);
            // A duplicate is a supplementary bit that GSS_ERROR does not cover, so it needs its
            // own counter.
            if (major & GSS_S_DUPLICATE_TOKEN) ++duplicates;
            if (GSS_ERROR(major)) ++failures;
        }
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace varn::gss::test
