// Per-recipient policies in the callbacks, connections on several threads at once: each
// message takes its policy's view of the settings (or, with PolicyMix = strictest, a view
// made for it from several), while the other connections do the same; every reply is the
// one of the message's own policies and every quarantined message carries its own.
#include "front_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

// Several threads, each with a milter context of its own, deliver virus messages whose recipients
// fall under different policies. The delivering loop and the later check pick a table row by the
// same index formula. Replies are compared message by message after the joins, while the
// quarantine metadata is compared as sorted lists, because the order across threads is not fixed.
const std::string kVirusBody = "X-ZV-Test: virus Test.Front.Policy\r\n";

class FrontPolicy : public FrontTest {};

// Quarantine and plain discard both reply SMFIS_DISCARD, so only the policy line tells them apart.
struct Kind {
    std::vector<std::string> rcpts;
    sfsistat reply;
    const char *quarantined_policy;  // the policy line of its metadata, null: not quarantined
};

const Kind kKinds[] = {
    {{"<a@held.example>"}, SMFIS_DISCARD, "policy held"},
    {{"<b@reject.example>"}, SMFIS_REJECT, nullptr},
    {{"<c@other.example>"}, SMFIS_DISCARD, nullptr},
    {{"<c@other.example>", "<a@held.example>"}, SMFIS_DISCARD, "policy default+held"},
    {{"<a@held.example>", "<b@reject.example>", "<c@other.example>"}, SMFIS_REJECT, nullptr},
};

TEST_F(FrontPolicy, ConnectionsOnManyThreadsEachGetTheirOwnPolicies)
{
    const std::string list = dir_.write("policy.list", "held domain held.example\nrejecting domain reject.example\n");
    ASSERT_TRUE(configure(Conf()
                              .set("Scanning", "PolicyList", list)
                              .set("Scanning", "PolicyMix", "strictest")
                              .set("Actions", "Infected", "discard")
                              .set("Policy held", "Infected", "quarantine")
                              .set("Policy rejecting", "Infected", "reject")));
    constexpr int kThreads = 6;
    constexpr int kRounds = 3;
    // Sized before the threads start and not resized while they run: each thread appends only to
    // its own inner vector, so no lock is needed.
    std::vector<std::vector<Outcome>> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &outcomes] {
            SMFICTX ctx = make_ctx();
            for (int i = 0; i < kRounds * static_cast<int>(std::size(kKinds)); ++i) {
                ctx.macros["{i}"] = "T" + std::to_string(t) + "M" + std::to_string(i);
                Message m;
                // Adding t shifts the starting row: message 4 of thread 2 takes row 6 % 5 = 1.
                // Fifteen consecutive values of i cover each of the five rows three times.
                m.rcpts = kKinds[static_cast<size_t>(i + t) % std::size(kKinds)].rcpts;
                m.body = {kVirusBody};
                outcomes[static_cast<size_t>(t)].push_back(deliver(ctx, m));
            }
            smf_close(&ctx);
        });
    }
    for (std::thread &th : threads) th.join();
    size_t expected_quarantined = 0;
    std::vector<std::string> expected_policies;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRounds * static_cast<int>(std::size(kKinds)); ++i) {
            const Kind &k = kKinds[static_cast<size_t>(i + t) % std::size(kKinds)];
            EXPECT_EQ(outcomes[static_cast<size_t>(t)][static_cast<size_t>(i)], (Outcome{"eom", k.reply}))
                << "thread " << t << " message " << i;
            if (k.quarantined_policy != nullptr) {
                ++expected_quarantined;
                expected_policies.push_back(k.quarantined_policy);
            }
        }
    }
    std::vector<std::string> policies;
    for (const std::string &f : quarantine_files()) {
        const std::string meta = read_file(quarantine_dir() + "/" + f + ".meta");
        const size_t at = meta.find("\npolicy ");
        // The match begins at the preceding newline, hence at + 1: with at = 10 and the next
        // newline at 22, the length is 22 - 10 - 1 = 11, "policy held". Metadata without such a
        // line yields "?", which equals no expected entry.
        policies.push_back(at == std::string::npos ? "?" : meta.substr(at + 1, meta.find('\n', at + 1) - at - 1));
    }
    std::sort(policies.begin(), policies.end());
    std::sort(expected_policies.begin(), expected_policies.end());
    // Two of the five rows are quarantined, three times in each of six threads: 36 files.
    EXPECT_EQ(policies.size(), expected_quarantined);
    EXPECT_EQ(policies, expected_policies);
}

}  // namespace
