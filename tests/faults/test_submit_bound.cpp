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

#include <memory>
#include <ostream>
#include <string>

namespace {

using Envelope = std::unique_ptr<zv_envelope_t, decltype(&zv_envelope_free)>;

// Adopts orphaned descendants while it lives; at its end kills and reaps every child left.
class Adopter {
public:
    Adopter() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0); }
    ~Adopter()
    {
        // A killed shell may leave its own child to us: repeat until none is left.
        for (int round = 0; round < 100; ++round) {
            const auto pids = child_pids();
            if (pids.empty()) break;
            for (pid_t pid : pids) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
    Adopter(const Adopter &) = delete;
    Adopter &operator=(const Adopter &) = delete;
};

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

INSTANTIATE_TEST_SUITE_P(Cases, SubmitBound,
                         ::testing::Values(Case{"TextToMailerThatNeverReads", false, "600", 1, 0},
                                           Case{"FileToMailerThatNeverReads", true, "600", 1, 0},
                                           Case{"TextToSlowMailer", false, "1", 60, 1},
                                           Case{"FileToSlowMailer", true, "1", 60, 1},
                                           Case{"FileWithoutTimeLimit", true, "1", 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
