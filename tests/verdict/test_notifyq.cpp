// The notification queue: its submitter threads through the capture mailer, with a mailer
// that is slow (a backlog forms and goes out as one digest per envelope, within the
// digest's count and byte bounds, never mixing mailer programs or time limits), fails, or
// stalls (at the stop the mailer is killed and every notification not submitted is
// logged); a full queue makes the caller wait and never drops, within the message's
// deadline; many connection threads at once lose and double nothing; a lone notification
// on a quiet queue goes alone; while one run is under way a second starts only once the
// oldest notification has waited a moment, carrying what was queued by then.
//
// The test process is the subreaper of its descendants while a case runs, so that the
// detached mailer (and the sleep it runs) is reparented here, ended and reaped.
#include "log_capture.h"
#include "verdict_util.h"
#include "zv_dfork.h"
#include "zv_mailsend.h"
#include "zv_notifyq.h"
#include "zv_seal.h"
#include "zv_stats.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A queue over the capture mailer for one case; stopped at the end whatever happened.
class QueueCase {
public:
    QueueCase(int threads, size_t capacity, int32_t milter_timeout = 60)
    {
        settings_.sendmail = const_cast<char *>(mailer_.path().c_str());
        settings_.milter_timeout = milter_timeout;
        started_ = zv_notifyq_start(threads, capacity);
        EXPECT_TRUE(started_);
    }
    ~QueueCase()
    {
        if (started_) zv_notifyq_stop(0);
    }
    QueueCase(const QueueCase &) = delete;
    QueueCase &operator=(const QueueCase &) = delete;

    const CaptureMailer &mailer() const { return mailer_; }

    // Queues a notification from the filter to rcpt whose body names n (then padding
    // bytes), through mailer (the case's own by default): 1 or 0.
    int put(const char *rcpt, int n, size_t padding = 0, const zv_mailer_settings_t *mailer = nullptr)
    {
        zv_envelope_t *ev = zv_envelope_create("<zelvo@example.org>");
        EXPECT_EQ(e_add_rcpt(ev, rcpt), 1);
        const std::string text = std::string("From: <zelvo@example.org>\nTo: ") + rcpt +
                                 "\nSubject: note " + std::to_string(n) + "\n\nnotification " + std::to_string(n) +
                                 "\n" + std::string(padding, 'p') + (padding > 0 ? "\n" : "");
        return zv_notifyq_put(ev, strdup(text.c_str()), "message " + std::to_string(n),
                              mailer != nullptr ? mailer : &settings_, key_);
    }

    // The case's mailer settings with another time limit.
    zv_mailer_settings_t with_timeout(int32_t seconds) const
    {
        zv_mailer_settings_t s = settings_;
        s.milter_timeout = seconds;
        return s;
    }

    size_t stop(int seconds)
    {
        started_ = false;
        return zv_notifyq_stop(seconds);
    }

private:
    Adopter adopter_;  // declared first: ends the mailers after the queue has stopped
    CaptureMailer mailer_;
    zv_mailer_settings_t settings_{};
    bool started_ = false;
    const uint8_t key_[ZV_SEAL_KEY_SIZE] = {1, 2, 3};
};

uint64_t events(zv_event_t e)
{
    zv_stats_snapshot_t s{};
    zv_stats_snapshot(&s);
    return s.events[e];
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(NotifyQueue, DigestKeepsEveryNotificationWhole)
{
    const std::string texts[3] = {
        "From: \"Filter\" <zelvo@example.org>\nTo: <postmaster>\nSubject: one\n\nfirst\n",
        "From: \"Filter\" <zelvo@example.org>\nTo: <postmaster>\nSubject: two\n\nsecond",
        "From: \"Filter\" <zelvo@example.org>\nTo: <postmaster>\nSubject: three\n\nthird\nX-zelvo-seal: quoted\n",
    };
    const std::string d = zv_notifyq_digest(texts, 3);
    const size_t body = d.find("\n\n");
    ASSERT_NE(body, std::string::npos);
    const std::string head = d.substr(0, body + 1);
    EXPECT_TRUE(head.starts_with("From: \"Filter\" <zelvo@example.org>\nTo: <postmaster>\n")) << head;
    EXPECT_NE(head.find("Subject: [zelvo-smf] 3 notifications\n"), std::string::npos);
    EXPECT_NE(head.find("Auto-Submitted: auto-generated\n"), std::string::npos);
    const size_t b = head.find("boundary=\"");
    ASSERT_NE(b, std::string::npos);
    const std::string boundary = head.substr(b + 10, head.find('"', b + 10) - b - 10);
    EXPECT_EQ(count(d, "\n--" + boundary + "\n"), 3u);
    EXPECT_EQ(count(d, "\n--" + boundary + "--\n"), 1u);
    for (const std::string &t : texts) EXPECT_NE(d.find(t), std::string::npos) << t;
}

TEST(NotifyQueue, SlowMailerBacklogGoesOutAsOneDigestPerEnvelope)
{
    QueueCase q(1, 100);
    q.mailer().dir().write("hang", "1");
    const uint64_t sent = events(ZV_EVENT_NOTIFY_SENT);
    LogCapture cap;
    ASSERT_EQ(q.put("<postmaster@example.org>", 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first is under way alone
    for (int n = 1; n <= 5; ++n) ASSERT_EQ(q.put("<postmaster@example.org>", n), 1);
    ASSERT_EQ(q.put("<bob@example.org>", 6), 1);
    EXPECT_EQ(q.stop(60), 0u);
    const auto runs = q.mailer().runs();
    ASSERT_EQ(runs.size(), 3u) << cap.text();
    size_t digests = 0;
    std::string all;
    for (const Captured &c : runs) {
        all += c.input;
        if (c.input.find("multipart/digest") != std::string::npos) {
            ++digests;
            EXPECT_EQ(c.last_arg(), "postmaster@example.org");
            EXPECT_EQ(count(c.input, "\nnotification "), 5u) << c.input;
        }
    }
    EXPECT_EQ(digests, 1u);
    // Each run, the digest as a whole, goes out under one seal of its own.
    for (const Captured &c : runs) {
        EXPECT_TRUE(c.input.starts_with("X-zelvo-seal: 1 k=notify t=")) << c.input;
        EXPECT_EQ(count(c.input, "X-zelvo-seal:"), 1u) << c.input;
    }
    for (int n = 0; n <= 6; ++n) EXPECT_EQ(count(all, "notification " + std::to_string(n) + "\n"), 1u) << n;
    EXPECT_EQ(events(ZV_EVENT_NOTIFY_SENT) - sent, 7u);
    EXPECT_TRUE(cap.contains("5 notifications to postmaster@example.org sent as one digest")) << cap.text();
}

TEST(NotifyQueue, FailingMailerCountsAndLogsEveryNotification)
{
    QueueCase q(2, 100);
    q.mailer().exit_with(1);
    const uint64_t failed = events(ZV_EVENT_NOTIFY_FAILED);
    LogCapture cap(2);
    ASSERT_EQ(q.put("<a@example.org>", 1), 1);
    ASSERT_EQ(q.put("<b@example.org>", 2), 1);
    EXPECT_EQ(q.stop(60), 0u);
    EXPECT_EQ(events(ZV_EVENT_NOTIFY_FAILED) - failed, 2u);
    EXPECT_TRUE(cap.contains("notification to a@example.org about message 1 not sent - the mailer did not take it"))
        << cap.text();
    EXPECT_TRUE(cap.contains("notification to b@example.org about message 2 not sent - the mailer did not take it"));
}

TEST(NotifyQueue, StopWithAStalledMailerKillsItAndLogsWhatIsLeft)
{
    QueueCase q(1, 100, 600);
    q.mailer().dir().write("hang", "60");
    const uint64_t failed = events(ZV_EVENT_NOTIFY_FAILED);
    LogCapture cap(2);
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(q.put(("<r" + std::to_string(n) + "@example.org>").c_str(), n), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(q.stop(1), 2u);  // one under way (killed), two never started
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));  // bounded, not a speed check
    EXPECT_EQ(events(ZV_EVENT_NOTIFY_FAILED) - failed, 3u);
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(cap.contains("about message " + std::to_string(n) + " not sent - the filter stopped")) << cap.text();
    EXPECT_TRUE(cap.contains("did not finish before the filter stopped - killed"));
    q.mailer().settle();
    EXPECT_TRUE(q.mailer().runs().empty());
    EXPECT_EQ(q.put("<late@example.org>", 4), 0);
}

TEST(NotifyQueue, FullQueueWaitsForRoomAndNeverDrops)
{
    QueueCase q(1, 1);
    q.mailer().dir().write("hang", "0.3");
    int queued = 0;
    std::thread connection([&] {
        const zv_submit_deadline_t deadline(60);
        for (int n = 1; n <= 4; ++n) queued += q.put(("<r" + std::to_string(n) + "@example.org>").c_str(), n);
    });
    connection.join();
    EXPECT_EQ(queued, 4);
    EXPECT_EQ(q.stop(60), 0u);
    EXPECT_EQ(q.mailer().runs().size(), 4u);
}

TEST(NotifyQueue, FullQueuePastTheMessageDeadlineFailsLoudly)
{
    QueueCase q(1, 1, 600);
    q.mailer().dir().write("hang", "60");
    const uint64_t failed = events(ZV_EVENT_NOTIFY_FAILED);
    LogCapture cap(2);
    int queued = 0;
    std::thread connection([&] {
        const zv_submit_deadline_t deadline(1);
        for (int n = 1; n <= 3; ++n) queued += q.put(("<r" + std::to_string(n) + "@example.org>").c_str(), n);
    });
    connection.join();
    EXPECT_EQ(queued, 2);  // one under way, one waiting; the third found no room in time
    EXPECT_TRUE(cap.contains("notification about message 3 not sent - the notification queue stayed full"))
        << cap.text();
    EXPECT_EQ(events(ZV_EVENT_NOTIFY_FAILED) - failed, 1u);
}

// How many notifications each run carried ("notification N" lines), in the runs' order.
std::vector<size_t> parts_per_run(const std::vector<Captured> &runs)
{
    std::vector<size_t> out;
    for (const Captured &c : runs) out.push_back(count(c.input, "\nnotification "));
    std::sort(out.begin(), out.end());
    return out;
}

// While the first notification holds the one submitter, a backlog of the digest's limit
// and one more forms: it leaves as one full digest and the one left over, never as one
// digest over the limit.
TEST(NotifyQueue, DigestHoldsAtMostItsLimit)
{
    QueueCase q(1, ZV_NOTIFYQ_MAX_DIGEST + 10);
    q.mailer().dir().write("hang", "0.5");
    ASSERT_EQ(q.put("<postmaster@example.org>", 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first is under way alone
    for (int n = 1; n <= static_cast<int>(ZV_NOTIFYQ_MAX_DIGEST) + 1; ++n)
        ASSERT_EQ(q.put("<postmaster@example.org>", n), 1);
    EXPECT_EQ(q.stop(60), 0u);
    EXPECT_EQ(parts_per_run(q.mailer().runs()), (std::vector<size_t>{1, 1, ZV_NOTIFYQ_MAX_DIGEST}));
}

// The byte bound: notifications of a third of it each go at most three to a digest (the
// texts are a little over a third, so three would pass the bound; two fit).
TEST(NotifyQueue, DigestStaysWithinItsByteBound)
{
    QueueCase q(1, 100);
    q.mailer().dir().write("hang", "0.5");
    const size_t third = ZV_NOTIFYQ_MAX_DIGEST_BYTES / 3;
    ASSERT_EQ(q.put("<postmaster@example.org>", 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int n = 1; n <= 4; ++n) ASSERT_EQ(q.put("<postmaster@example.org>", n, third), 1);
    EXPECT_EQ(q.stop(60), 0u);
    const auto runs = q.mailer().runs();
    EXPECT_EQ(parts_per_run(runs), (std::vector<size_t>{1, 2, 2}));
    for (const Captured &c : runs) EXPECT_LT(c.input.size(), ZV_NOTIFYQ_MAX_DIGEST_BYTES + 4096);
}

// Notifications to one envelope share a digest only with the same mailer program and the
// same time limit: the backlog behind the first goes as a digest of the two alike, and one
// run for each of the others.
TEST(NotifyQueue, DigestNeverMixesMailerProgramsOrTimeLimits)
{
    QueueCase q(1, 100);
    CaptureMailer other;
    zv_mailer_settings_t other_settings = q.with_timeout(60);
    other_settings.sendmail = const_cast<char *>(other.path().c_str());
    const zv_mailer_settings_t shorter = q.with_timeout(30);
    q.mailer().dir().write("hang", "0.5");
    ASSERT_EQ(q.put("<postmaster@example.org>", 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(q.put("<postmaster@example.org>", 1), 1);
    ASSERT_EQ(q.put("<postmaster@example.org>", 2, 0, &other_settings), 1);
    ASSERT_EQ(q.put("<postmaster@example.org>", 3, 0, &shorter), 1);
    ASSERT_EQ(q.put("<postmaster@example.org>", 4), 1);
    EXPECT_EQ(q.stop(60), 0u);
    EXPECT_EQ(parts_per_run(q.mailer().runs()), (std::vector<size_t>{1, 1, 2}));
    const auto others = other.wait_runs(1);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(count(others[0].input, "notification 2\n"), 1u);
    for (const Captured &c : q.mailer().runs()) {
        if (count(c.input, "\nnotification ") == 2) {
            EXPECT_EQ(count(c.input, "notification 1\n") + count(c.input, "notification 4\n"), 2u) << c.input;
        }
    }
}

// The stop is woken when the queue drains: with a limit far longer than the mailer needs,
// it returns once the last run ended (a bound that would hold only by waiting it out is
// half the limit).
TEST(NotifyQueue, StopReturnsWhenTheQueueDrains)
{
    QueueCase q(2, 100);
    q.mailer().dir().write("hang", "0.2");
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(q.put(("<r" + std::to_string(n) + "@example.org>").c_str(), n), 1);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(q.stop(100), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(50));
    EXPECT_EQ(q.mailer().runs().size(), 3u);
}

// Many connection threads queue at once to one envelope while the submitters batch and
// linger: every notification goes out exactly once, counted once as sent.
TEST(NotifyQueue, ConcurrentSubmissionsLoseAndDoubleNothing)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    QueueCase q(3, 64);  // small: the connection threads also wait for room
    const uint64_t sent = events(ZV_EVENT_NOTIFY_SENT);
    std::vector<std::thread> connections;
    std::atomic<int> queued{0};
    for (int t = 0; t < kThreads; ++t)
        connections.emplace_back([&, t] {
            const zv_submit_deadline_t deadline(60);
            for (int i = 0; i < kEach; ++i) queued += q.put("<postmaster@example.org>", t * kEach + i);
        });
    for (std::thread &c : connections) c.join();
    EXPECT_EQ(queued.load(), kThreads * kEach);
    EXPECT_EQ(q.stop(60), 0u);
    std::string all;
    for (const Captured &c : q.mailer().runs()) all += c.input;
    for (int n = 0; n < kThreads * kEach; ++n)
        ASSERT_EQ(count(all, "\nnotification " + std::to_string(n) + "\n"), 1u) << n;
    EXPECT_EQ(events(ZV_EVENT_NOTIFY_SENT) - sent, uint64_t{kThreads * kEach});
}

// On a quiet queue a notification goes alone, as it was built, and the next one too: no
// digest of one, no wait for company.
TEST(NotifyQueue, LoneNotificationsGoAloneAndAtOnce)
{
    QueueCase q(2, 100);
    for (int n = 1; n <= 2; ++n) {
        ASSERT_EQ(q.put("<postmaster@example.org>", n), 1);
        const auto runs = q.mailer().wait_runs(static_cast<size_t>(n));
        ASSERT_EQ(runs.size(), static_cast<size_t>(n));
        for (const Captured &c : runs) {
            EXPECT_EQ(c.input.find("multipart/digest"), std::string::npos) << c.input;
            EXPECT_TRUE(c.input.starts_with("X-zelvo-seal: 1 k=notify t=")) << c.input;
        }
    }
    EXPECT_EQ(q.stop(60), 0u);
}

// While one run is under way, a second submitter neither takes the first notification that
// arrives alone nor waits for that run to end: it starts once the oldest has waited
// ZV_NOTIFYQ_JOIN_MS, with everything queued by then in one digest. The first run stalls
// until the stop, so the run that completes is the second.
TEST(NotifyQueue, SecondRunWaitsForTheBacklogToAgeNotForTheFirstRun)
{
    QueueCase q(2, 100, 600);
    q.mailer().dir().write("hang", "60");
    ASSERT_EQ(q.put("<postmaster@example.org>", 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first is under way, stalled
    q.mailer().dir().write("hang", "0");
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(q.put("<postmaster@example.org>", n), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(ZV_NOTIFYQ_JOIN_MS / 8));
    }
    const auto runs = q.mailer().wait_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(parts_per_run(runs), (std::vector<size_t>{3}));
    LogCapture cap(2);
    EXPECT_EQ(q.stop(0), 0u);  // nothing left queued; the stalled first run is killed
}

TEST(NotifyQueue, CapacityHoldsAFullDigestPerSubmitterAndOneMore)
{
    EXPECT_EQ(zv_notifyq_capacity(1), std::max<size_t>(2 * ZV_NOTIFYQ_MAX_DIGEST, 1024));
    EXPECT_EQ(zv_notifyq_capacity(8), 9 * ZV_NOTIFYQ_MAX_DIGEST);
    EXPECT_GE(zv_notifyq_capacity(0), 1024u);
}

}  // namespace
