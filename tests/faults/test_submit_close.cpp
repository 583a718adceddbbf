// The filter's final stop under threads still at work (zv_submit_close): a submission under
// way ends at once, its mailer killed, and is logged as not accepted; a later one is
// refused and logged; the stop waits for every holder (a notification being built) before
// it lets the process end. One process for the whole sequence: the close cannot be undone.
#include "log_capture.h"
#include "verdict_util.h"
#include "zv_mailsend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using Envelope = std::unique_ptr<zv_envelope_t, decltype(&zv_envelope_free)>;

TEST(SubmitClose, NothingIsCutUnlogged)
{
    CaptureMailer mailer;
    Adopter adopter;
    mailer.dir().write("hang", "600");
    zv_mailer_settings_t settings{};
    settings.sendmail = const_cast<char *>(mailer.path().c_str());
    settings.milter_timeout = 600;
    Envelope ev(zv_envelope_create("<zelvo@example.org>"), &zv_envelope_free);
    ASSERT_EQ(e_add_rcpt(ev.get(), "<bob@example.org>"), 1);
    LogCapture cap(2);

    // A submission to a mailer that hangs, and a notification being built meanwhile.
    int hung = -1;
    std::thread submitting([&] { hung = zv_send_mail(ev.get(), nullptr, 0, "Subject: s\r\n\r\nbody\r\n", &settings); });
    for (int i = 0; i < 1000 && child_pids().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(child_pids().empty()) << "the mailer did not start";
    auto building = std::make_unique<zv_submit_hold_t>();
    ASSERT_TRUE(building->admitted());

    // The close ends the submission but waits for the notification still being built.
    EXPECT_EQ(zv_submit_close(1500), 1);
    submitting.join();
    EXPECT_EQ(hung, 0);
    EXPECT_TRUE(cap.contains("did not finish before the filter stopped - killed")) << cap.text();
    EXPECT_TRUE(cap.contains("did not accept the message")) << cap.text();
    building.reset();
    EXPECT_EQ(zv_submit_close(1500), 0);

    // Later submissions and notifications are refused, and say so.
    EXPECT_FALSE(zv_submit_hold_t().admitted());
    EXPECT_EQ(zv_send_mail(ev.get(), nullptr, 0, "Subject: late\r\n\r\nbody\r\n", &settings), 0);
    EXPECT_TRUE(cap.has_line("zvlib: mail: nothing submitted to bob@example.org - the filter stopped")) << cap.text();
    mailer.settle();
    EXPECT_TRUE(mailer.runs().empty());
}

}  // namespace
