// The [Operations] features in the callbacks, through the libmilter double against the
// reference daemon, for what a real MTA cannot be made to do on purpose: a header removal
// or addition that fails, and the counters of every way a message can end (each counted
// once, the messages-in-progress gauge back where it was).
#include "front_fixture.h"
#include "log_capture.h"
#include "zv_options.h"
#include "zv_stats.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <unistd.h>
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
        {"deny list", trusted, {"eom", SMFIS_ACCEPT}, {{"skip", 1}}},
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

// ProcessingErrors = pass under TagHeaders: a message whose spool file fails in the middle
// of its headers (a write error) goes on to end of message without its spool file and leaves
// tagged unscanned, every X-Virus-Status it brought removed, those after the failure too;
// one that cannot be carried on (no message in the slot) is deferred, not passed
// untagged. Without TagHeaders it is passed at end of message too, untagged, so that a
// seal-like header that came after the failure is removed; one that cannot be carried on
// is passed at once, as ProcessingErrors says.
TEST_F(FrontOperations, ProcessingErrorPassIsTaggedToo)
{
    struct Case {
        std::string name;
        bool tag;
        bool lose_message;  // the slot is emptied before the failing header
        Outcome outcome;
        std::vector<std::pair<std::string, int>> removed;
        std::vector<std::pair<std::string, std::string>> added;
        Counts counted;
    };
    const std::vector<std::pair<std::string, std::string>> unscanned = {
        {"X-Virus-Scanned", "Zelvo Sendmail filter 4.29.12f at mx.example.test"}, {"X-Virus-Status", "unscanned"}};
    const Case cases[] = {
        {"tagged", true, false, {"eom", SMFIS_ACCEPT},
         {{"X-Virus-Status", 2}, {"X-Virus-Status", 1}, {"X-Zelvo-Seal", 1}}, unscanned, {{"error", 1}}},
        {"no message to tag", true, true, {"header", SMFIS_TEMPFAIL}, {}, {}, {{"error", 1}}},
        {"no tagging", false, false, {"eom", SMFIS_ACCEPT}, {{"X-Zelvo-Seal", 1}}, {}, {{"error", 1}}},
        {"no message, no tagging", false, true, {"header", SMFIS_ACCEPT}, {}, {}, {{"error", 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conf conf;
        conf.set("Actions", "ProcessingErrors", "pass");
        if (c.tag) conf.set("Operations", "TagHeaders", "yes");
        ASSERT_TRUE(configure(conf));
        CounterDelta delta;
        {  // the log and the connection end before the case does
            LogCapture log(5);
            SMFICTX ctx = make_ctx("QP");
            ASSERT_EQ(call_envfrom(ctx, "<alice@example.org>"), SMFIS_CONTINUE);
            ASSERT_EQ(call_envrcpt(ctx, "<bob@example.org>"), SMFIS_CONTINUE);
            ASSERT_EQ(call_header(ctx, "X-Virus-Status", "clean"), SMFIS_CONTINUE);
            smf_message_t *message = pending(ctx);
            ASSERT_NE(message, nullptr);
            // Every write to the spool file fails from now on (not for want of room: a full
            // spool defers the message whatever ProcessingErrors says).
            const int broken = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(broken, 0);
            ASSERT_GE(dup2(broken, message->fd), 0);
            close(broken);
            void *lost = nullptr;
            if (c.lose_message) std::swap(lost, ctx.priv);
            Outcome got{"eom", SMFIS_CONTINUE};
            sfsistat r = call_header(ctx, "Subject", "hello");
            if (r == SMFIS_CONTINUE) r = call_header(ctx, "x-virus-status", "clean");
            if (r == SMFIS_CONTINUE) r = call_header(ctx, "X-Zelvo-Seal", "1 k=notify t=0 mac=forged");
            if (r != SMFIS_CONTINUE) got = {"header", r};
            else if ((r = smf_eoh(&ctx)) != SMFIS_CONTINUE) got = {"eoh", r};
            else if ((r = call_body(ctx, "X-ZV-Test: virus Never.Scanned\r\n")) != SMFIS_CONTINUE) got = {"body", r};
            else got.reply = smf_eom(&ctx);
            if (lost != nullptr) {
                // What a close would do with the message it finds.
                ctx.priv = lost;
                smf_close(&ctx);
            }
            EXPECT_EQ(got, c.outcome) << log.text();
            std::vector<std::pair<std::string, int>> removed;
            for (const HeaderChange &h : ctx.header_changes) removed.emplace_back(h.name, h.index);
            EXPECT_EQ(removed, c.removed);
            EXPECT_EQ(ctx.added_headers, c.added);
            Counts counted = delta.outcomes();
            counted.erase("abort");  // the close of a lost message
            EXPECT_EQ(counted, c.counted);
        }
        EXPECT_TRUE(spool_files().empty());
        next_case();
    }
}
