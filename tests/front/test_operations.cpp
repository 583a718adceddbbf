// The [Operations] features in the callbacks, through the libmilter double against the
// reference daemon, for what a real MTA cannot be made to do on purpose: a header removal
// or addition that fails, and the counters of every way a message can end (each counted
// once, the messages-in-progress gauge back where it was).
#include "front_fixture.h"
#include "log_capture.h"
#include "zv_options.h"
#include "zv_stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// What the counters moved by since a snapshot: outcome name -> count, plus "in_progress".
class CounterDelta {
public:
    CounterDelta() { zv_stats_snapshot(&before_); }

    std::map<std::string, int64_t> outcomes() const
    {
        zv_stats_snapshot_t now;
        zv_stats_snapshot(&now);
        std::map<std::string, int64_t> out;
        for (int i = 0; i < ZV_OUTCOME_COUNT; ++i) {
            const auto moved = static_cast<int64_t>(now.outcomes[i] - before_.outcomes[i]);
            if (moved != 0) out[zv_outcome_name(static_cast<zv_outcome_t>(i))] = moved;
        }
        if (now.in_progress != before_.in_progress) out["in_progress"] = now.in_progress - before_.in_progress;
        return out;
    }

private:
    zv_stats_snapshot_t before_;
};

using Counts = std::map<std::string, int64_t>;

}  // namespace

using FrontOperations = FrontTest;

TEST_F(FrontOperations, TaggingOfAPassedMessage)
{
    ASSERT_TRUE(configure(Conf().set("Operations", "TagHeaders", "yes")));
    SMFICTX ctx = make_ctx("QT");
    Message m;
    m.headers = {{"x-virus-status", "clean"}, {"Subject", "hello"}, {"X-Virus-Scanned", "ZELVO"},
                 {"X-Virus-Status", std::nullopt}};
    EXPECT_EQ(deliver(ctx, m), (Outcome{"eom", SMFIS_ACCEPT}));
    ASSERT_EQ(ctx.header_changes.size(), 3u);
    const std::vector<std::pair<std::string, int>> removed = {
        {ctx.header_changes[0].name, ctx.header_changes[0].index},
        {ctx.header_changes[1].name, ctx.header_changes[1].index},
        {ctx.header_changes[2].name, ctx.header_changes[2].index}};
    EXPECT_EQ(removed, (std::vector<std::pair<std::string, int>>{
                           {"X-Virus-Status", 2}, {"X-Virus-Status", 1}, {"X-Virus-Scanned", 1}}));
    for (const HeaderChange &c : ctx.header_changes) EXPECT_TRUE(c.null_value);
    EXPECT_EQ(ctx.added_headers, (std::vector<std::pair<std::string, std::string>>{
                                     {"X-Virus-Scanned", "Zelvo Sendmail filter 4.29.12f at mx.example.test"},
                                     {"X-Virus-Status", "clean"}}));
}

// A copy from outside that cannot be removed must not leave with the message: the MTA
// keeps it and tries again. A header of ours that cannot be added leaves the message
// without our status, which claims nothing: it is accepted.
TEST_F(FrontOperations, FailedHeaderChanges)
{
    ASSERT_TRUE(configure(Conf().set("Operations", "TagHeaders", "yes")));
    {
        LogCapture log(5);
        CounterDelta delta;
        SMFICTX ctx = make_ctx("QR");
        ctx.fail_chgheader = true;
        Message m;
        m.headers = {{"X-Virus-Status", "clean"}};
        EXPECT_EQ(deliver(ctx, m), (Outcome{"eom", SMFIS_TEMPFAIL}));
        EXPECT_TRUE(ctx.added_headers.empty());
        EXPECT_TRUE(log.has_line("[QR]: cannot remove header X-Virus-Status (1) that came with the message"))
            << log.text();
        EXPECT_EQ(delta.outcomes(), (Counts{{"tempfail", 1}}));
    }
    {
        LogCapture log(5);
        CounterDelta delta;
        SMFICTX ctx = make_ctx("QA");
        ctx.fail_addheader = true;
        EXPECT_EQ(deliver(ctx, Message{}), (Outcome{"eom", SMFIS_ACCEPT}));
        EXPECT_TRUE(ctx.header_changes.empty());
        EXPECT_TRUE(log.has_line("[QA]: cannot add scan headers to the message")) << log.text();
        EXPECT_EQ(delta.outcomes(), (Counts{{"pass", 1}}));
    }
}

// Without TagHeaders nothing about the headers changes, forged status or not.
TEST_F(FrontOperations, NoTaggingWithoutTheSetting)
{
    ASSERT_TRUE(configure());
    SMFICTX ctx = make_ctx("QO");
    Message m;
    m.headers = {{"X-Virus-Status", "clean"}};
    EXPECT_EQ(deliver(ctx, m), (Outcome{"eom", SMFIS_ACCEPT}));
    EXPECT_TRUE(ctx.header_changes.empty());
    EXPECT_TRUE(ctx.added_headers.empty());
}

// Every way a message ends is counted once, and the gauge of messages in progress is
// back where it was afterwards.
TEST_F(FrontOperations, EveryEndCountedOnce)
{
    const std::string deny = dir_.write("deny.list", "[version=2]\ndeny from exact <trusted@example.org>\n");
    ASSERT_TRUE(configure(Conf()
                              .set("Scanning", "DenyList", deny)
                              .set("Scanning", "DenyOnOne", "yes")
                              .set("Actions", "EmptyFrom", "discard")
                              .set("Actions", "ProcessingErrors", "reject")));
    struct Case {
        std::string name;
        Message message;
        Outcome outcome;
        Counts counted;
    };
    Message clean;
    Message virus;
    virus.body = {"X-ZV-Test: virus Test.Count\r\n"};
    Message trusted;
    trusted.from = "<trusted@example.org>";
    Message bounce;
    bounce.from = "<>";
    const Case cases[] = {
        {"clean", clean, {"eom", SMFIS_ACCEPT}, {{"pass", 1}}},
        {"quarantined", virus, {"eom", SMFIS_DISCARD}, {{"quarantine", 1}}},
        {"deny list", trusted, {"envfrom", SMFIS_ACCEPT}, {{"skip", 1}}},
        {"empty sender discarded", bounce, {"envfrom", SMFIS_DISCARD}, {{"discard", 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CounterDelta delta;
        SMFICTX ctx = make_ctx("QE");
        EXPECT_EQ(deliver(ctx, c.message), c.outcome);
        EXPECT_EQ(delta.outcomes(), c.counted);
        clear_outputs();
    }

    {
        SCOPED_TRACE("aborted, then closed with a message left");
        CounterDelta delta;
        SMFICTX ctx = make_ctx("QB");
        EXPECT_EQ(deliver(ctx, clean, true), (Outcome{"", SMFIS_CONTINUE}));
        EXPECT_EQ(delta.outcomes(), (Counts{{"in_progress", 1}}));
        smf_abort(&ctx);
        EXPECT_EQ(deliver(ctx, clean, true), (Outcome{"", SMFIS_CONTINUE}));
        smf_close(&ctx);
        EXPECT_EQ(delta.outcomes(), (Counts{{"abort", 2}}));
    }
    {
        SCOPED_TRACE("spool failure");
        CounterDelta delta;
        const std::string away = spool_dir() + ".away";
        ASSERT_EQ(spool_files(), std::vector<std::string>{});  // and the files kept for reuse gone
        std::filesystem::rename(spool_dir(), away);
        SMFICTX ctx = make_ctx("QS");
        LogCapture log(0);
        EXPECT_EQ(deliver(ctx, clean), (Outcome{"envfrom", SMFIS_REJECT}));
        std::filesystem::rename(away, spool_dir());
        EXPECT_EQ(delta.outcomes(), (Counts{{"error", 1}}));
    }
}
