// Notification texts: every macro of a template, "$" that begins no macro, names that are
// case-sensitive, a macro cut by the 127-character read boundary, no seal in the text (it is
// sealed when it is sent), the header block from the spool or the quarantine file, and the failures.
#include "log_capture.h"
#include "verdict_util.h"
#include "zv_mailscan.h"
#include "zvc_owned.h"
#include "zvc_result.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Expands notification templates against a small stored message and compares the resulting text
// exactly. The fixture writes the message to a temporary directory, describes it in a mail object
// and keeps the action settings; expand() writes a template, has zv_create_report fill it in and
// returns the text. The header macro depends on an offset and a length into this string, so the
// expected block is cut from the same string and follows its changes. Tests that need scan macros
// call add_result() first, because without a result those macros stay as they are.
const std::string kSpool =
    "Return-Path: alice@example.org\r\n"
    "Received: from relay\r\n\tby host (Zelvo Sendmail filter 4.29.12f)\r\n\tid Q1\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "body\r\n";
// "Return-Path: " is 13 characters, the address 17 and the line end 2, together 32. It must change
// with the first line of kSpool.
const int32_t kOffset = 32;                  // after the Return-Path line

class Report : public ::testing::Test {
protected:
    void SetUp() override
    {
        spool_ = dir_.write("zelvo.tmp.abc", kSpool);
        mail_ = zv_mail_create(spool_.c_str());
        ASSERT_NE(mail_, nullptr);
        zv_envelope_t *ev = zv_mail_envelope(mail_);
        ASSERT_EQ(e_set_from(ev, "<alice@example.org>"), 1);
        // One recipient has angle brackets and the other has none; both must come out bare in the
        // $RCPTS$ list.
        ASSERT_EQ(e_add_rcpt(ev, "<bob@example.org>"), 1);
        ASSERT_EQ(e_add_rcpt(ev, "carol@example.org"), 1);
        // The stored subject ends in a newline, which must not reach the text: $SUBJECT$ expands
        // to "hello" alone.
        ASSERT_EQ(zv_mail_set_property(mail_, ZV_MAIL_SUBJECT, "hello\n"), 1);
        ASSERT_EQ(zv_mail_set_property(mail_, ZV_MAIL_MESSAGE_ID, "Q1"), 1);
        ASSERT_EQ(zv_mail_set_property(mail_, ZV_MAIL_HEADERS_OFFSET, &kOffset), 1);
        // Adding 2 keeps the line end of the last header and leaves out the blank line. The blank
        // line's search hits at 119, so the length is 119 + 2 - 32 = 89.
        const int32_t length = static_cast<int32_t>(kSpool.find("\r\n\r\n") + 2) - kOffset;
        ASSERT_EQ(zv_mail_set_property(mail_, ZV_MAIL_HEADERS_LENGTH, &length), 1);
        // The fields are plain char pointers, hence the cast; they point at literals, which must
        // be neither written nor freed. Unlike the sender, these addresses keep their angle
        // brackets when expanded.
        actions_.administrator_address = const_cast<char *>("<postmaster>");
        actions_.filter_address = const_cast<char *>("<zelvo@example.org>");
    }
    void TearDown() override { zv_mail_destroy(mail_, 0); }

    // Gives the message a scan result with a report, two virus names and statistics.
    void add_result()
    {
        // The result is handed to the message below and is not released here. Its count of 2
        // infected objects goes with the two names.
        zvc_result_t *r = zvc_result_new();
        r->status = 0x20;
        r->report = strdup("obj: infected: A\n");
        r->viruses = zvc_strlist_new(0);
        zvc_strlist_add(r->viruses, "Virus.A");
        zvc_strlist_add(r->viruses, "Virus.B");
        r->stats.infected = 2;
        zv_mail_set_result(mail_, r);
    }

    // The report made from a template with this text ("" on failure).
    std::string expand(const std::string &tmpl, const char *qname = nullptr)
    {
        const std::string path = dir_.write("t.tmpl", tmpl);
        zvc::text_ptr text(zv_create_report(mail_, path.c_str(), qname, &actions_));
        // A null report becomes a marker text, which keeps a failed call apart from an empty
        // template, whose report is an empty string.
        return text ? std::string(text.get()) : std::string("<none>");
    }

    std::string headers() const
    {
        return kSpool.substr(static_cast<size_t>(kOffset), kSpool.find("\r\n\r\n") + 2 - kOffset);
    }

    TempDir dir_;
    std::string spool_;
    zv_mail_t *mail_ = nullptr;
    zv_action_set_t actions_{};
};

TEST_F(Report, MacrosWithoutScanResult)
{
    struct Case {
        std::string tmpl;
        std::string text;
    } cases[] = {
        {"Subject: virus found in mail from $SENDER$\n", "Subject: virus found in mail from alice@example.org\n"},
        {"To: $RCPTS$\n", "To: bob@example.org, carol@example.org\n"},
        {"$SUBJECT$|$MSGID$|$POSTMASTER$|$FILTER_MAIL$", "hello|Q1|<postmaster>|<zelvo@example.org>"},
        {"cost: 5$\n", "cost: 5$\n"},
        {"$$SENDER$", "$alice@example.org"},
        {"$sender$ $UNKNOWN$ $", "$sender$ $UNKNOWN$ $"},
        {"$SENDER", "$SENDER"},
        {"a$b$SENDER$c", "a$balice@example.orgc"},
        // Without a scan result the result macros are ordinary text.
        {"$DAEMON_REPORT$ $VIRUS_LIST$ $SCAN_STAT$ $REPORT$", "$DAEMON_REPORT$ $VIRUS_LIST$ $SCAN_STAT$ $REPORT$"},
        {"$ARCHIVE_RECORD$", "file was not created"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(expand(c.tmpl), c.text) << c.tmpl;
    EXPECT_EQ(expand("$FULLHEADERS$"), headers());
    EXPECT_EQ(expand("$ARCHIVE_RECORD$", "/var/q/zelvo.quarantine.ab12"), "zelvo.quarantine.ab12");
    EXPECT_EQ(expand("$ARCHIVE_RECORD$", "plainname"), "plainname");
    // The policy of the message; a record not named by a load is the default's.
    EXPECT_EQ(expand("policy $POLICY$."), "policy default.");
    actions_.policy_name = "hold";
    EXPECT_EQ(expand("policy $POLICY$."), "policy hold.");
}

TEST_F(Report, MacrosOfTheScanResult)
{
    add_result();
    EXPECT_EQ(expand("$DAEMON_REPORT$"), "obj: infected: A\n");
    // Each name is followed by a newline, the last one too, so the closing bracket lands on a line
    // of its own.
    EXPECT_EQ(expand("[$VIRUS_LIST$]"), "[Virus.A\nVirus.B\n]");
    // The expected statistics are made from the same result object, which leaves their exact
    // layout out of this test.
    zvc::text_ptr stats(zvc_stats_text(zvc_result_stats(zv_mail_result(mail_))));
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(expand("$SCAN_STAT$"), stats.get());
    LogCapture cap(4);
    EXPECT_EQ(expand("$REPORT$"), std::string("= Zelvo detailed report:\nobj: infected: A\n\n"
                                              "= Following virus(es) has been found:\nVirus.A\nVirus.B\n\n"
                                              "= Scanning statistic:\n") +
                                      stats.get());
    EXPECT_TRUE(cap.contains("zvlib: report: NOTE: obsolete macros $REPORT$ used")) << cap.text();
}

TEST_F(Report, ResultWithoutReportOrNames)
{
    // This result is present but empty, which differs from having none: the macros are replaced,
    // the name list by a single newline and the statistics by nothing.
    zv_mail_set_result(mail_, zvc_result_new());
    EXPECT_EQ(expand("$DAEMON_REPORT$"), ZVC_TEXT_NO_REPORT);
    EXPECT_EQ(expand("[$VIRUS_LIST$][$SCAN_STAT$]"), "[\n][]");
}

TEST_F(Report, UnknownSubjectAndIdAndNoHeaders)
{
    zv_mail_t *bare = zv_mail_create(spool_.c_str());
    // expand() works on mail_, so the bare message takes its place for the call. The swap back
    // must come before the destroy, or TearDown would destroy the same object again. The spool
    // file does contain headers, but no offset or length was set for this message, hence the "No
    // headers" text.
    std::swap(bare, mail_);
    EXPECT_EQ(expand("$SUBJECT$ $MSGID$ [$SENDER$] [$RCPTS$]\n$FULLHEADERS$"),
              "[unknown-subject] [unknown-id] [] []\nNo headers present in original mail\n");
    std::swap(bare, mail_);
    zv_mail_destroy(bare, 0);
}

// A template is read 127 characters at a time; a macro that the boundary cuts in two is
// still expanded, and text around the boundary is copied unchanged.
TEST_F(Report, MacroCutByTheReadBoundary)
{
    // The first read covers positions 0 to 126. With 119 characters in front, the eight of
    // $SENDER$ end exactly at 126; with 120 the closing "$" falls into the next read; with 126
    // just the opening "$" is in the first; with 127 the macro starts in the second.
    for (size_t lead = 115; lead <= 127; ++lead) {
        const std::string pad(lead, 'x');
        EXPECT_EQ(expand(pad + "$SENDER$ and $SUBJECT$\n"), pad + "alice@example.org and hello\n") << lead;
        // The beginning of a macro that is never completed has to be held back at the boundary and
        // then copied, not lost.
        EXPECT_EQ(expand(pad + "$SENDE\n"), pad + "$SENDE\n") << lead;
        // With 120 characters in front, the "$" is the last character of the first read and of the
        // file as well, so nothing more arrives to decide what it begins.
        EXPECT_EQ(expand(pad + "cost 5$"), pad + "cost 5$") << lead;
    }
}

TEST_F(Report, TheTextCarriesNoSealOfItsOwn)
{
    // The seal is made over the text as it is sent (zv_notify, the notification queue).
    actions_.fast_notify = 1;
    EXPECT_EQ(expand("From: $FILTER_MAIL$\n\nbody\n"), "From: <zelvo@example.org>\n\nbody\n");
}

TEST_F(Report, HeadersComeFromTheQuarantineFileWhenThereIsOne)
{
    // The spool file has been moved into the quarantine: only the quarantine file exists.
    const std::string qfile = dir_.write("zelvo.quarantine.x1", kSpool);
    ASSERT_EQ(unlink(spool_.c_str()), 0);
    // The quarantine copy has the same content, so the offset and length set for the spool file
    // apply to it unchanged.
    EXPECT_EQ(expand("$FULLHEADERS$", qfile.c_str()), headers());
    LogCapture cap(2);
    // Without a quarantine name the spool file is read, and it is gone. The whole report fails; no
    // text with a gap is returned.
    EXPECT_EQ(expand("$FULLHEADERS$"), "<none>");
    EXPECT_TRUE(cap.has_line("zvlib: report: cannot read headers to report")) << cap.text();
}

TEST_F(Report, MissingOrUnreadableTemplate)
{
    LogCapture cap(2);
    const std::string missing = dir_.file("missing.tmpl");
    EXPECT_EQ(zv_create_report(mail_, missing.c_str(), nullptr, &actions_), nullptr);
    // Comparing the whole list also proves that nothing else was logged.
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"zvlib: report: cannot open template " + missing +
                                                    " - No such file or directory"});
    // A directory opens but cannot be read as a template.
    cap.clear();
    // On Linux a directory can be opened for reading, and the error comes with the first read.
    // That is a different path from the missing file above.
    EXPECT_EQ(zv_create_report(mail_, dir_.path().c_str(), nullptr, &actions_), nullptr);
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"zvlib: report: cannot read template " + dir_.path() +
                                                    " - Is a directory"});
}

// The shipped templates expand completely: no macro is left in any of them.
TEST_F(Report, ShippedTemplatesExpandEveryMacro)
{
    // Needed for $VIRUS_LIST$, which stays in the text when the message has no scan result.
    add_result();
    const std::string dir = std::string(ZV_SOURCE_DIR) + "/etc/templates";
    const std::string qfile = dir_.write("zelvo.quarantine.1", kSpool);
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        zvc::text_ptr text(zv_create_report(mail_, e.path().c_str(), qfile.c_str(), &actions_));
        ASSERT_NE(text, nullptr) << e.path();
        const std::string t = text.get();
        for (const char *name : {"$SENDER$", "$RCPTS$", "$SUBJECT$", "$POSTMASTER$", "$FILTER_MAIL$",
                                 "$VIRUS_LIST$", "$FULLHEADERS$", "$ARCHIVE_RECORD$", "$MSGID$"})
            EXPECT_EQ(t.find(name), std::string::npos) << e.path() << " " << name;
        // Position 0 means that the From line comes first; fast_notify is 0 here, so no hash
        // header stands before it.
        EXPECT_EQ(t.find("From: \"Zelvo mail filter\" <zelvo@example.org>\n"), 0u) << e.path();
        ++n;
    }
    // A template added or removed must change this number. It also catches an empty directory,
    // where the loop would check nothing.
    EXPECT_EQ(n, 15);
}

}  // namespace
