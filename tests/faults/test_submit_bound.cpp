// Submission to a mailer that does not read: a message larger than the pipe, given as a
// text or as a stored file, must be taken within MilterTimeout; a mailer that never reads
// makes the submission fail after that time instead of blocking the connection's thread
// for ever. A slow mailer that reads before the time is up gets the whole message.
//
// The test process is the subreaper of its descendants while a case runs, so that the
// detached mailer (and the sleep it runs) is reparented here, ended by pid and reaped.
#include "log_capture.h"
#include "verdict_util.h"
#include "zv_mailsend.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

using Envelope = std::unique_ptr<zv_envelope_t, decltype(&zv_envelope_free)>;

struct Case {
    const char *name;
    bool as_file;
    const char *hang;  // seconds the mailer sleeps before it reads
    int32_t timeout;   // MilterTimeout
    int result;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SubmitBound : public ::testing::TestWithParam<Case> {};

TEST_P(SubmitBound, MessageLargerThanThePipe)
{
    const Case &c = GetParam();
    CaptureMailer mailer;
    Adopter adopter;  // ends the mailer before its directory goes
    mailer.dir().write("hang", c.hang);
    zv_mailer_settings_t settings{};
    settings.sendmail = const_cast<char *>(mailer.path().c_str());
    settings.milter_timeout = c.timeout;
    Envelope ev(zv_envelope_create("<zelvo@example.org>"), &zv_envelope_free);
    ASSERT_EQ(e_add_rcpt(ev.get(), "<redirect@example.org>"), 1);

    std::string message = "Subject: large\r\n\r\n";
    while (message.size() < (1u << 20)) message += "a line of the large message body\r\n";
    const std::string stored = mailer.dir().write("stored", "Return-Path: <a@b>\r\n" + message);
    LogCapture cap(2);
    const int fds_before = open_fds();
    const int result = c.as_file ? zv_send_mail(ev.get(), stored.c_str(), 20, nullptr, &settings)
                                 : zv_send_mail(ev.get(), nullptr, 0, message.c_str(), &settings);
    EXPECT_EQ(result, c.result) << cap.text();
    EXPECT_EQ(open_fds(), fds_before);
    if (c.result == 1) {
        const auto runs = mailer.wait_runs(1);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].input, message);
        EXPECT_EQ(cap.text(), "");
    } else {
        EXPECT_TRUE(cap.has_line("zvlib: mail: submitter " + mailer.path() + " did not take the message within " +
                                 std::to_string(c.timeout) + " s - given up"))
            << cap.text();
        EXPECT_TRUE(cap.has_line(c.as_file ? "zvlib: mail: cannot write message from file " + stored +
                                                 " to submitter " + mailer.path()
                                           : "zvlib: mail: cannot write message to submitter " + mailer.path()))
            << cap.text();
    }
}

// How long a call took, in seconds.
template <typename Call>
double seconds_of(Call call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A submission counts only when the mailer read the whole message and exited with 0; a
// mailer that did not get the whole message is killed before it could read the end of its
// input, so what it recorded is never a cut copy passed off as a whole message.
TEST(SubmitOutcome, MailersThatFail)
{
    std::string big = "Subject: large\r\n\r\n";
    while (big.size() < (1u << 20)) big += "a line of the large message body\r\n";
    struct Case {
        const char *name;
        const char *switch_file;  // the capture mailer's switch
        const char *value;
        std::string message;
        int32_t timeout;        // MilterTimeout
        double wait;            // seconds to wait afterwards for a late recording
        const char *line;       // a log line of the failure
        size_t recorded;        // bytes the mailer recorded (npos: no run recorded)
    } cases[] = {
        // Sleeps 3 s before it reads a message larger than the pipe: given up after 1 s and
        // killed, it never wakes up to record the 64 KiB that were in the pipe.
        {"stalls", "hang", "3", big, 1, 3.5, "did not take the message within 1 s - given up", std::string::npos},
        // Reads the whole message and fails: not sent, though it was written whole.
        {"exits non-zero", "exit_code", "75", "Subject: small\r\n\r\nbody\r\n", 60, 0, "exited with code 75",
         18 + 6},
        // Reads the whole message, then ends by a signal: not sent either.
        {"killed by a signal", "signal", "TERM", "Subject: small\r\n\r\nbody\r\n", 60, 0, "ended by signal 15",
         18 + 6},
        // Reads 1000 bytes and dies.
        {"dies mid-read", "partial", "1000", big, 60, 0, "cannot write message to submitter", 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureMailer mailer;
        Adopter adopter;
        mailer.dir().write(c.switch_file, c.value);
        zv_mailer_settings_t settings{};
        settings.sendmail = const_cast<char *>(mailer.path().c_str());
        settings.milter_timeout = c.timeout;
        Envelope ev(zv_envelope_create("<zelvo@example.org>"), &zv_envelope_free);
        ASSERT_EQ(e_add_rcpt(ev.get(), "<bob@example.org>"), 1);
        LogCapture cap(2);
        int result = -1;
        const double took = seconds_of([&] { result = zv_send_mail(ev.get(), nullptr, 0, c.message.c_str(), &settings); });
        EXPECT_EQ(result, 0) << cap.text();
        EXPECT_LT(took, c.timeout + 10.0) << "the deadline did not bound the submission";
        EXPECT_TRUE(cap.contains(c.line)) << cap.text();
        std::this_thread::sleep_for(std::chrono::duration<double>(c.wait));
        const auto runs = mailer.runs();
        if (c.recorded == std::string::npos) {
            EXPECT_TRUE(runs.empty()) << "a cut copy of " << runs[0].input.size() << " bytes was submitted";
        } else {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].input.size(), c.recorded);
        }
    }
}

// The submissions of one message share one MilterTimeout: three mailers that never read
// take one deadline together, not one each.
TEST(SubmitOutcome, OneDeadlineForTheSubmissionsOfAMessage)
{
    CaptureMailer mailer;
    Adopter adopter;
    mailer.dir().write("hang", "600");
    zv_mailer_settings_t settings{};
    settings.sendmail = const_cast<char *>(mailer.path().c_str());
    settings.milter_timeout = 3;
    Envelope ev(zv_envelope_create("<zelvo@example.org>"), &zv_envelope_free);
    ASSERT_EQ(e_add_rcpt(ev.get(), "<bob@example.org>"), 1);
    const std::string big(1 << 20, 'x');
    LogCapture cap(2);
    int sent = 0;
    const double took = seconds_of([&] {
        const zv_submit_deadline_t message_deadline(settings.milter_timeout);
        for (int i = 0; i < 3; ++i) sent += zv_send_mail(ev.get(), nullptr, 0, big.c_str(), &settings);
    });
    EXPECT_EQ(sent, 0);
    EXPECT_LT(took, 3 * 3.0 - 2.0) << "each submission had a deadline of its own";
    EXPECT_GE(took, 2.5);
}

// A wrapper mailer that starts programs of its own and hangs: when its time is up the
// whole process group goes, nothing it started is left running.
TEST(SubmitOutcome, HungWrapperIsKilledWithItsChildren)
{
    CaptureMailer mailer;
    Adopter adopter;  // what the wrapper started comes to this process when it dies
    mailer.dir().write("fork", "3");
    mailer.dir().write("hang", "600");
    zv_mailer_settings_t settings{};
    settings.sendmail = const_cast<char *>(mailer.path().c_str());
    settings.milter_timeout = 1;
    Envelope ev(zv_envelope_create("<zelvo@example.org>"), &zv_envelope_free);
    ASSERT_EQ(e_add_rcpt(ev.get(), "<bob@example.org>"), 1);
    LogCapture cap(2);
    EXPECT_EQ(zv_send_mail(ev.get(), nullptr, 0, "Subject: s\r\n\r\nbody\r\n", &settings), 0);
    EXPECT_TRUE(cap.contains("did not finish within the time left - killed")) << cap.text();
    std::string started = read_file(mailer.dir().file("children"));
    EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 3) << started;
    // The killed children come here as zombies: reap them, then count what still lives.
    size_t alive = 0;
    for (int i = 0; i < 500; ++i) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        alive = child_pids().size();
        if (alive == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(alive, 0u) << "processes of the mailer left running";
}

INSTANTIATE_TEST_SUITE_P(Cases, SubmitBound,
                         ::testing::Values(Case{"TextToMailerThatNeverReads", false, "600", 1, 0},
                                           Case{"FileToMailerThatNeverReads", true, "600", 1, 0},
                                           Case{"TextToSlowMailer", false, "1", 60, 1},
                                           Case{"FileToSlowMailer", true, "1", 60, 1},
                                           Case{"FileWithoutTimeLimit", true, "1", 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
