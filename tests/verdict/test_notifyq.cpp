// The notification queue: its submitter threads through the capture mailer, with a mailer
// that is slow (a backlog forms and goes out as one digest per envelope), fails, or stalls
// (at the stop the mailer is killed and every notification not submitted is logged);
// a full queue makes the caller wait and never drops, within the message's deadline.
//
// The test process is the subreaper of its descendants while a case runs, so that the
// detached mailer (and the sleep it runs) is reparented here, ended and reaped.
#include "log_capture.h"
#include "verdict_util.h"
#include "zv_dfork.h"
#include "zv_mailsend.h"
#include "zv_notifyq.h"
#include "zv_stats.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <thread>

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

    // Queues a notification from the filter to rcpt whose body names n: 1 or 0.
    int put(const char *rcpt, int n)
    {
        zv_envelope_t *ev = zv_envelope_create("<zelvo@example.org>");
        EXPECT_EQ(e_add_rcpt(ev, rcpt), 1);
        const std::string text = std::string("X-zelvo-hash: secret\nFrom: <zelvo@example.org>\nTo: ") + rcpt +
                                 "\nSubject: note " + std::to_string(n) + "\n\nnotification " + std::to_string(n) +
                                 "\n";
        return zv_notifyq_put(ev, strdup(text.c_str()), "message " + std::to_string(n), &settings_);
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

TEST(NotifyQueue, DigestKeepsEveryNotificationWholeAndTheHashOnlyInItsHeader)
{
    const std::string texts[3] = {
        "X-zelvo-hash: secret\nFrom: \"Filter\" <zelvo@example.org>\nTo: <postmaster>\nSubject: one\n\nfirst\n",
        "X-zelvo-hash: secret\nFrom: \"Filter\" <zelvo@example.org>\nTo: <postmaster>\nSubject: two\n\nsecond",
        "From: \"Filter\" <zelvo@example.org>\nTo: <postmaster>\nSubject: three\n\nthird\nX-zelvo-hash: quoted\n",
    };
    const std::string d = zv_notifyq_digest(texts, 3);
    const size_t body = d.find("\n\n");
    ASSERT_NE(body, std::string::npos);
    const std::string head = d.substr(0, body + 1);
    EXPECT_TRUE(head.starts_with("X-zelvo-hash: secret\nFrom: \"Filter\" <zelvo@example.org>\nTo: <postmaster>\n"))
        << head;
    EXPECT_NE(head.find("Subject: [zelvo-smf] 3 notifications\n"), std::string::npos);
    EXPECT_NE(head.find("Auto-Submitted: auto-generated\n"), std::string::npos);
    const size_t b = head.find("boundary=\"");
    ASSERT_NE(b, std::string::npos);
    const std::string boundary = head.substr(b + 10, head.find('"', b + 10) - b - 10);
    EXPECT_EQ(count(d, "\n--" + boundary + "\n"), 3u);
    EXPECT_EQ(count(d, "\n--" + boundary + "--\n"), 1u);
    // The secret appears once, in the digest's own header; a line in a body stays.
    EXPECT_EQ(count(d, "secret"), 1u);
    EXPECT_NE(d.find("Subject: one\n\nfirst\n"), std::string::npos);
    EXPECT_NE(d.find("Subject: two\n\nsecond\n"), std::string::npos);
    EXPECT_NE(d.find("third\nX-zelvo-hash: quoted\n"), std::string::npos);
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

}  // namespace
