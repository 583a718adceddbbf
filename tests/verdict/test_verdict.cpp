// The verdict on stored messages, against the reference daemon: each outcome class
// deciding, pass classes skipped, the first non-pass class deciding, cure and Incureable,
// quarantine (with its metadata) and redirection with their failures, the redirected-copy
// and empty-sender short cuts, a failed scan, and a cure that the daemon reports but did
// not make on our spool file. Notifications and redirected copies are recorded by a
// capture mailer.
#include "log_capture.h"
#include "refd.h"
#include "verdict_util.h"
#include "zv_files.h"
#include "zv_mailscan.h"
#include "zv_seal.h"
#include "zv_viruses.h"
#include "zvc_lib.h"
#include "zvc_owned.h"
#include "zvc_result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// While set, every openat of this process that creates a quarantine metadata file fails
// with ENOSPC: a full disk just after the quarantine move.
std::atomic<bool> g_fail_meta{false};

extern "C" int openat(int dirfd, const char *path, int flags, ...)
{
    using Openat = int (*)(int, const char *, int, ...);
    static const auto real = reinterpret_cast<Openat>(dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (g_fail_meta && std::string_view(path).ends_with(".meta.tmp")) {
        errno = ENOSPC;
        return -1;
    }
    return real(dirfd, path, flags, mode);
}

namespace {

const char *const kKinds[] = {"virus", "skip", "archive", "error", "rulefilter"};

class Verdict : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zvc_startup(0x0403, daemon_.local_spec().c_str(), 30, 0), 0);
        spool_dir_ = dir_.file("spool");
        quarantine_dir_ = dir_.file("quarantine");
        std::filesystem::create_directory(spool_dir_);
        std::filesystem::create_directory(quarantine_dir_);
        spool_ = {const_cast<char *>(spool_dir_.c_str()), const_cast<char *>("zelvo.tmp."), 0600, ZV_NAMING_STD};
        for (const char *kind : kKinds)
            for (const char *target : {"sender", "admin", "rcpts"})
                templates_.push_back(dir_.write(std::string(kind) + "_" + target + ".tmpl",
                                                std::string("X-Tmpl: ") + kind + "-" + target +
                                                    "\nTo: $RCPTS$\nQ: $ARCHIVE_RECORD$\n\n$VIRUS_LIST$"));
        init_settings();
    }

    // The settings every test starts from.
    void init_settings()
    {
        scan_ = {};
        actions_ = {};
        scan_.local_scan = 1;
        scan_.report_flags = ZVC_OPT_REPORT | ZVC_OPT_CODES;
        scan_.report_max_size = 4096;
        scan_.spool = spool_;

        actions_.infected_action = ZV_ACTION_QUARANTINE;
        actions_.incurable_action = ZV_ACTION_QUARANTINE;
        actions_.suspicious_action = ZV_ACTION_QUARANTINE;
        actions_.skip_object_action = ZV_ACTION_REJECT;
        actions_.archive_restriction_action = ZV_ACTION_REJECT;
        actions_.scanning_errors_action = ZV_ACTION_QUARANTINE;
        actions_.processing_errors_action = ZV_ACTION_QUARANTINE;
        actions_.rule_filter_action = ZV_ACTION_QUARANTINE;
        actions_.empty_from_action = ZV_ACTION_CONTINUE;
        actions_.administrator_address = const_cast<char *>("<postmaster@example.org>");
        actions_.filter_address = const_cast<char *>("<zelvo@example.org>");
        actions_.quarantine = {const_cast<char *>(quarantine_dir_.c_str()), const_cast<char *>("zelvo.quarantine."),
                               0600, ZV_NAMING_STD};
        actions_.quarantine_move = 1;
        zv_notify_settings_t *blocks[] = {&actions_.virus_notifications, &actions_.skip_notifications,
                                          &actions_.archive_restriction_notifications,
                                          &actions_.error_notifications, &actions_.rule_filter_notifications};
        for (int i = 0; i < 5; ++i) {
            *blocks[i] = {1, 1, 0, const_cast<char *>(templates_[i * 3 + 2].c_str()),
                          const_cast<char *>(templates_[i * 3 + 1].c_str()),
                          const_cast<char *>(templates_[i * 3].c_str())};
        }
        mailer_settings_.sendmail = const_cast<char *>(mailer_.path().c_str());
    }

    void TearDown() override
    {
        zv_mail_destroy(mail_, 1);
        zvc_cleanup();
        free_virus_list(virus_list_);
    }

    // Ends the current message and forgets what the mailer recorded.
    void next_message()
    {
        zv_mail_destroy(mail_, 1);
        mail_ = nullptr;
        for (const auto &e : std::filesystem::directory_iterator(mailer_.dir().path()))
            if (e.path().filename().string().starts_with("mail.")) std::filesystem::remove(e.path());
    }

    // Stores a message the way the milter front end does and makes its record.
    void store(const std::string &headers, const std::string &body = "body\r\n",
               const char *from = "<alice@example.org>", std::vector<const char *> rcpts = {"<bob@example.org>"})
    {
        char *name = nullptr;
        zvc::unique_fd fd(zv_create_tmpfile(&spool_, &name));
        ASSERT_TRUE(fd.valid());
        path_ = name;
        std::free(name);
        const std::string first = std::string("Return-Path: ") + from + "\r\n";
        content_ = first + "Received: from relay\r\n\tby host (Zelvo Sendmail filter 4.29.12f)\r\n\tid Q1\r\n" +
                   headers + "\r\n" + body;
        ASSERT_TRUE(zv_write_all(fd.get(), content_.data(), content_.size()));
        mail_ = zv_mail_create(path_.c_str());
        ASSERT_NE(mail_, nullptr);
        ASSERT_EQ(e_set_from(zv_mail_envelope(mail_), from), 1);
        for (const char *r : rcpts) ASSERT_EQ(e_add_rcpt(zv_mail_envelope(mail_), r), 1);
        const int32_t offset = static_cast<int32_t>(first.size());
        const int32_t length = static_cast<int32_t>(content_.find("\r\n\r\n") + 2) - offset;
        ASSERT_EQ(zv_mail_set_property(mail_, ZV_MAIL_HEADERS_OFFSET, &offset), 1);
        ASSERT_EQ(zv_mail_set_property(mail_, ZV_MAIL_HEADERS_LENGTH, &length), 1);
        ASSERT_EQ(zv_mail_set_property(mail_, ZV_MAIL_MESSAGE_ID, "Q1"), 1);
    }

    int32_t check()
    {
        status_ = 0;
        return zv_mail_check(mail_, &scan_, &actions_, &mailer_settings_, &status_);
    }

    // What the filter submitted without the seal line in front (every submission has one).
    static std::string unsealed(const std::string &input)
    {
        EXPECT_TRUE(input.starts_with("X-zelvo-seal: 1 k=")) << input;
        size_t end = input.find('\n');
        while (end != std::string::npos && end + 1 < input.size() && input[end + 1] == '\t')
            end = input.find('\n', end + 1);
        return end == std::string::npos ? input : input.substr(end + 1);
    }

    // "kind-target recipient" of every notification sent, and "redirect recipient" for
    // redirected copies, once the expected number has arrived.
    std::multiset<std::string> sent(size_t expected)
    {
        auto runs = mailer_.wait_runs(expected);
        mailer_.settle();
        runs = mailer_.runs();
        std::multiset<std::string> out;
        for (const auto &r : runs) {
            std::string what = "redirect";
            const std::string input = unsealed(r.input);
            if (input.starts_with("X-Tmpl: ")) what = input.substr(8, input.find('\n') - 8);
            std::string to;
            for (size_t i = 5; i < r.args.size(); ++i) to += (i > 5 ? "," : "") + r.args[i];
            out.insert(what + " " + to);
            EXPECT_EQ(r.arg(3), "-fzelvo@example.org");
        }
        return out;
    }

    std::vector<std::string> quarantined() const
    {
        std::vector<std::string> out;
        // The metadata files beside them are not quarantine files.
        for (const auto &e : std::filesystem::directory_iterator(quarantine_dir_))
            if (!e.path().string().ends_with(".meta")) out.push_back(e.path());
        return out;
    }

    RefDaemon daemon_;
    TempDir dir_;
    CaptureMailer mailer_;
    std::string spool_dir_, quarantine_dir_;
    zv_file_settings_t spool_{};
    std::vector<std::string> templates_;
    zv_scan_settings_t scan_{};
    zv_action_set_t actions_{};
    zv_mailer_settings_t mailer_settings_{};
    zv_virus_list_t *virus_list_ = nullptr;
    zv_mail_t *mail_ = nullptr;
    std::string path_, content_;
    uint32_t status_ = 0;
};

// One stored message per row: the action settings, the daemon's scripted answer, and what
// must come of it.
TEST_F(Verdict, OutcomeClasses)
{
    using Setup = std::function<void(zv_action_set_t &)>;
    struct Case {
        const char *name;
        std::string headers;
        Setup setup;
        int32_t code;
        uint32_t status;
        std::multiset<std::string> notes;
        std::string line;  // the deciding line (without its "zvlib: scan[pid]: message(path) sent by alice@example.org " start)
    };
    const std::string B = "bob@example.org";
    const std::string A = "postmaster@example.org";
    const std::string S = "alice@example.org";
    const Case cases[] = {
        {"clean", "Subject: hi\r\n", {}, 2, 0, {}, "is passed"},
        {"skipped object passed", "X-ZV-Test: status 0x1000\r\n", [](auto &a) { a.skip_object_action = 2; }, 2,
         0x1000, {}, "is passed"},
        {"virus rejected", "X-ZV-Test: virus Test.A\r\n", [](auto &a) { a.infected_action = 3; }, 3, 0x20,
         {"virus-admin " + A, "virus-sender " + S}, "infected"},
        {"virus discarded, skipped bits not looked at", "X-ZV-Test: status 0x1020\r\n",
         [](auto &a) { a.infected_action = 5; }, 5, 0x1020, {"virus-admin " + A, "virus-sender " + S}, "infected"},
        {"suspicious passes, skipped object decides", "X-ZV-Test: status 0x1040\r\n",
         [](auto &a) {
             a.suspicious_action = 2;
             a.skip_object_action = 3;
         },
         3, 0x1040, {"skip-admin " + A, "skip-sender " + S}, "contains an unchecked objects"},
        // A deferred message comes again: nobody is notified until it is decided.
        {"suspicious tempfailed", "X-ZV-Test: status 0x40\r\n", [](auto &a) { a.suspicious_action = 6; }, 6, 0x40,
         {}, "probably infected"},
        {"rule filter", "X-ZV-Test: status 0x20000\r\n", [](auto &a) { a.rule_filter_action = 5; }, 5, 0x20000,
         {"rulefilter-admin " + A, "rulefilter-sender " + S}, "rejected by daemon filtering rule"},
        {"archive restriction, recipients told too", "X-ZV-Test: status 0x4000\r\n",
         [](auto &a) { a.archive_restriction_notifications.rcpts_notify = 1; }, 3, 0x4000,
         {"archive-admin " + A, "archive-sender " + S, "archive-rcpts " + B},
         "contain object with archive restrictions"},
        {"crc error is a skipped object", "X-ZV-Test: status 0x8\r\n", {}, 3, 0x8,
         {"skip-admin " + A, "skip-sender " + S}, "contains an unchecked objects"},
        {"scanning error", "X-ZV-Test: status 0x1\r\n", [](auto &a) { a.scanning_errors_action = 6; }, 6, 0x1, {},
         std::string("daemon return error (") + zvc_rc_text(1) + ") - possible problem with daemon or file"},
        {"every class passes", "X-ZV-Test: status 0x1040\r\n",
         [](auto &a) {
             a.suspicious_action = 2;
             a.skip_object_action = 2;
         },
         2, 0x1040, {}, "is passed"},
        {"notifications off", "X-ZV-Test: virus Test.A\r\n",
         [](auto &a) {
             a.infected_action = 3;
             a.virus_notifications.admin_notify = 0;
             a.virus_notifications.sender_notify = 0;
         },
         3, 0x20, {}, "infected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        init_settings();
        if (c.setup) c.setup(actions_);
        store(c.headers);
        LogCapture cap(5);
        EXPECT_EQ(check(), c.code);
        EXPECT_EQ(status_, c.status);
        EXPECT_EQ(sent(c.notes.size()), c.notes);
        const std::string start = "zvlib: scan[" + std::to_string(getpid()) + "]: message(" + path_ + ") sent by " + S;
        EXPECT_TRUE(cap.has_line(start + " " + c.line)) << cap.text();
        EXPECT_TRUE(std::filesystem::exists(path_));
        EXPECT_TRUE(quarantined().empty());
        next_message();
    }
}

TEST_F(Verdict, QuarantineMovesTheSpoolFileAndNamesItInTheNotifications)
{
    store("Subject: eicar\r\n", eicar() + "\r\n");
    LogCapture cap(3);
    EXPECT_EQ(check(), ZV_ACTION_QUARANTINE);
    EXPECT_EQ(status_, 0x20u);
    const auto files = quarantined();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]), content_);
    // Beside it, its metadata: the envelope and the verdict.
    const std::string meta = read_file(files[0] + ".meta");
    EXPECT_NE(meta.find("\nclass virus\nstatus 0x20\n"), std::string::npos) << meta;
    EXPECT_EQ(std::filesystem::status(files[0] + ".meta").permissions(),
              std::filesystem::status(files[0]).permissions());
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_STREQ(zvc_result_quarantine(zv_mail_result(mail_)), files[0].c_str());
    EXPECT_TRUE(cap.contains("has been stored in archive " + files[0])) << cap.text();
    const std::string qname = files[0].substr(files[0].rfind('/') + 1);
    const auto runs = mailer_.wait_runs(2);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto &r : runs) EXPECT_NE(r.input.find("Q: " + qname + "\n"), std::string::npos) << r.input;
    for (const auto &r : runs) EXPECT_NE(r.input.find("EICAR-Test-File\n"), std::string::npos) << r.input;
    // The record was marked: destroying it leaves the quarantine file alone.
    next_message();
    EXPECT_TRUE(std::filesystem::exists(files[0]));
}

// The metadata cannot be written: the quarantine stands (the message is safe in its
// file, which zelvoq lists without metadata), the failure is logged, nothing is left
// half-written.
TEST_F(Verdict, QuarantineStandsWhenItsMetadataCannotBeWritten)
{
    store("Subject: eicar\r\n", eicar() + "\r\n");
    LogCapture cap(2);
    g_fail_meta = true;
    const int32_t code = check();
    g_fail_meta = false;
    EXPECT_EQ(code, ZV_ACTION_QUARANTINE);
    const auto files = quarantined();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]), content_);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(quarantine_dir_), {}), 1);
    EXPECT_TRUE(cap.contains("zvlib: quarantine: cannot write metadata of " + files[0] + " - cannot create " +
                             files[0].substr(files[0].rfind('/') + 1) + ".meta.tmp - No space left on device"))
        << cap.text();
}

TEST_F(Verdict, QuarantineWithoutDirectoryOrFailing)
{
    // Without a directory: nothing is stored, which is a failed quarantine (reject: a
    // discard would keep the message nowhere); the notifications still go out.
    actions_.quarantine.directory = nullptr;
    store("X-ZV-Test: virus A\r\n");
    EXPECT_EQ(check(), ZV_ACTION_REJECT);
    for (const auto &r : mailer_.wait_runs(2)) EXPECT_NE(r.input.find("Q: file was not created\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(path_));
    next_message();

    // A quarantine that cannot be written: reject, the notifications still go out.
    const std::string gone = dir_.file("no-such-dir");
    actions_.quarantine.directory = const_cast<char *>(gone.c_str());
    store("X-ZV-Test: virus A\r\n");
    LogCapture cap(2);
    EXPECT_EQ(check(), ZV_ACTION_REJECT);
    EXPECT_TRUE(cap.contains("sent by alice@example.org was not quarantined")) << cap.text();
    EXPECT_EQ(sent(2).size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(Verdict, VirusListHoldsBackQuarantineRedirectionAndNotifications)
{
    const std::string list = dir_.write("viruses.list", "[version=2]\ndeny allow deny deny ^Held\n");
    virus_list_ = load_virus_list(list.c_str());
    ASSERT_NE(virus_list_, nullptr);
    actions_.unnotifiable_viruses = virus_list_;
    actions_.redirect_address = const_cast<char *>("<collector@example.org>");
    for (int32_t action : {ZV_ACTION_QUARANTINE, ZV_ACTION_REDIRECT}) {
        actions_.infected_action = action;
        store("X-ZV-Test: virus Held.One\r\n");
        LogCapture cap(4);
        EXPECT_EQ(check(), action == ZV_ACTION_QUARANTINE ? ZV_ACTION_QUARANTINE : ZV_ACTION_REJECT);
        EXPECT_TRUE(cap.contains(action == ZV_ACTION_QUARANTINE ? "has NOT been quarantined" : "has NOT been redirected"))
            << cap.text();
        EXPECT_TRUE(quarantined().empty());
        // Only the sender column allows a notification.
        EXPECT_EQ(sent(1), (std::multiset<std::string>{"virus-sender alice@example.org"}));
        next_message();
    }
}

TEST_F(Verdict, RedirectSendsTheStoredMessageAndRejects)
{
    actions_.infected_action = ZV_ACTION_REDIRECT;
    actions_.redirect_address = const_cast<char *>("<collector@example.org>");
    actions_.virus_notifications.sender_notify = 0;
    store("Subject: r\r\nX-ZV-Test: virus A\r\n");
    EXPECT_EQ(check(), ZV_ACTION_REJECT);
    EXPECT_EQ(sent(2), (std::multiset<std::string>{"redirect collector@example.org",
                                                     "virus-admin postmaster@example.org"}));
    for (const auto &r : mailer_.runs()) {
        if (unsealed(r.input).starts_with("X-Tmpl")) continue;
        EXPECT_TRUE(r.input.starts_with("X-zelvo-seal: 1 k=redirect ")) << r.input;
        EXPECT_EQ(unsealed(r.input), content_.substr(content_.find("Received:")));  // from the headers offset
        EXPECT_EQ(r.arg(5), "collector@example.org");
    }
    next_message();

    // Without RedirectMail: logged, rejected.
    actions_.redirect_address = nullptr;
    store("X-ZV-Test: virus A\r\n");
    LogCapture cap(2);
    EXPECT_EQ(check(), ZV_ACTION_REJECT);
    EXPECT_TRUE(cap.has_line("zvlib: redirect: parameter RedirectMail was not specified, so cannot use redirection"));
    EXPECT_TRUE(cap.contains("sent by alice@example.org was not redirected")) << cap.text();
}

TEST_F(Verdict, ShortCutsWithoutScan)
{
    actions_.redirect_address = const_cast<char *>("<collector@example.org>");
    // The envelope of a redirected copy is nobody's proof: without a seal (which the front
    // end checks) mail from FilterMail to RedirectMail is scanned and notifies as any other.
    store("X-ZV-Test: virus A\r\n", "body\r\n", "<zelvo@example.org>", {"<collector@example.org>"});
    LogCapture cap(4);
    EXPECT_EQ(check(), ZV_ACTION_QUARANTINE);
    EXPECT_EQ(sent(2), (std::multiset<std::string>{"virus-admin postmaster@example.org",
                                                     "virus-sender zelvo@example.org"}));
    EXPECT_FALSE(cap.contains("withheld")) << cap.text();
    next_message();
    // The filter's own mail (a fitting seal, as the front end says) is scanned but never
    // causes a notification, which would be scanned in turn.
    zv_check_info_t info{};
    info.own_mail = ZV_SEAL_NOTIFY;
    store("X-ZV-Test: virus A\r\n", "body\r\n", "<zelvo@example.org>", {"<bob@example.org>"});
    cap.clear();
    EXPECT_EQ(zv_mail_check_ex(mail_, &scan_, &actions_, &mailer_settings_, &status_, &info), ZV_ACTION_QUARANTINE);
    EXPECT_TRUE(sent(0).empty());
    EXPECT_TRUE(cap.contains("sent by zelvo@example.org is the filter's own mail - 2 notification(s) withheld"))
        << cap.text();
    next_message();
    // The filter's own redirected copy on its way to RedirectMail is not redirected again.
    actions_.infected_action = ZV_ACTION_REDIRECT;
    info = zv_check_info_t{};
    info.own_mail = ZV_SEAL_REDIRECT;
    store("X-ZV-Test: virus A\r\n", "body\r\n", "<zelvo@example.org>", {"<collector@example.org>"});
    cap.clear();
    EXPECT_EQ(zv_mail_check_ex(mail_, &scan_, &actions_, &mailer_settings_, &status_, &info), ZV_ACTION_PASS);
    EXPECT_TRUE(sent(0).empty());
    EXPECT_TRUE(cap.contains("is a redirected copy - delivered to <collector@example.org>")) << cap.text();
    actions_.infected_action = ZV_ACTION_QUARANTINE;
    next_message();
    // The empty sender, refused by EmptyFrom.
    actions_.empty_from_action = ZV_ACTION_DISCARD;
    store("X-ZV-Test: virus A\r\n", "body\r\n", "<>");
    cap.clear();
    EXPECT_EQ(check(), ZV_ACTION_DISCARD);
    EXPECT_EQ(status_, ZV_STATUS_NOT_SCANNED);
    EXPECT_TRUE(cap.contains("sent by <> contain EmptyFrom that is not allowed")) << cap.text();
    EXPECT_EQ(daemon_.wait_log("request=SCAN", 3), 3u);  // the three messages before it only
    next_message();
    // Allowed: scanned, but "<>" is never notified.
    actions_.empty_from_action = ZV_ACTION_CONTINUE;
    actions_.infected_action = ZV_ACTION_REJECT;
    store("X-ZV-Test: virus A\r\n", "body\r\n", "<>");
    EXPECT_EQ(check(), ZV_ACTION_REJECT);
    EXPECT_EQ(sent(1), (std::multiset<std::string>{"virus-admin postmaster@example.org"}));
}

TEST_F(Verdict, FailedScanRejectsWithoutNotification)
{
    store("X-ZV-Test: virus A\r\n");
    daemon_.stop();
    LogCapture cap(2);
    EXPECT_EQ(check(), ZV_ACTION_REJECT);
    EXPECT_EQ(status_, 0x8000u);
    EXPECT_TRUE(cap.contains("failed (" + std::string(zvc_error_text(-2)) + ") - possible problem with client or daemon"))
        << cap.text();
    EXPECT_TRUE(sent(0).empty());
    next_message();
    // A path that cannot be converted for the daemon.
    scan_.prefix_path = const_cast<char *>("/jail");
    scan_.strip_path = 99;
    store("Subject: x\r\n");
    cap.clear();
    EXPECT_EQ(check(), ZV_ACTION_REJECT);
    EXPECT_EQ(status_, ZV_STATUS_NOT_SCANNED);
    EXPECT_TRUE(cap.has_line("zvlib: scan[" + std::to_string(getpid()) + "]: path converting of filename(" + path_ +
                             ") failed"))
        << cap.text();
}

// A message of 4 GiB or more cannot travel in the daemon protocol: without LocalScan it
// ends as a failed scan (rejected), never as a pass. The spool file is sparse.
TEST_F(Verdict, MessageOfFourGibibytesIsAFailedScanNotAPass)
{
    scan_.local_scan = 0;
    store("Subject: huge\r\n");
    ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(4) << 30), 0);
    LogCapture cap(2);
    EXPECT_EQ(check(), ZV_ACTION_REJECT);
    EXPECT_EQ(status_, 0x8000u);
    EXPECT_TRUE(cap.contains("is too big (")) << cap.text();
    EXPECT_TRUE(sent(0).empty());
}

TEST_F(Verdict, CureAndIncureable)
{
    actions_.infected_action = ZV_ACTION_CURE;
    actions_.incurable_action = ZV_ACTION_REJECT;
    // The daemon cures the body of the spool file in place: passed, nothing sent.
    store("Subject: c\r\n", "X-ZV-Test: virus Test.Cure\r\n");
    EXPECT_EQ(check(), ZV_ACTION_PASS);
    EXPECT_EQ(status_, 0x120u);
    EXPECT_EQ(read_file(path_).find("X-ZV-Test"), std::string::npos);
    EXPECT_TRUE(sent(0).empty());
    EXPECT_EQ(daemon_.wait_log("options=0x81247"), 1u) << daemon_.log();
    next_message();
    // The cure removed a header line: the MTA keeps its own headers, so the virus would
    // still be delivered. Not cured: the Incureable action decides, with notifications.
    store("Subject: c\r\nX-ZV-Test: virus Test.Cure\r\n");
    {
        LogCapture cap(3);
        EXPECT_EQ(check(), ZV_ACTION_REJECT);
        EXPECT_EQ(status_, 0x20u);
        EXPECT_TRUE(cap.contains("reported as cured, but the cure changed the message headers, which the MTA keeps "
                                 "- not cured"))
            << cap.text();
    }
    EXPECT_EQ(sent(2).size(), 2u);
    next_message();
    // It cannot: the Incureable action decides, with the virus notifications.
    store("X-ZV-Test: virus Test.Cure\r\nX-ZV-Test: cure fail\r\n");
    EXPECT_EQ(check(), ZV_ACTION_REJECT);
    EXPECT_EQ(status_, 0x20u);
    EXPECT_EQ(sent(2).size(), 2u);
}

// A daemon that says "cured" without having rewritten our spool file has cured nothing
// we could deliver: the Incureable action decides and the cured bit is cleared.
TEST_F(Verdict, CureReportedButSpoolFileUnchanged)
{
    actions_.infected_action = ZV_ACTION_CURE;
    actions_.incurable_action = ZV_ACTION_REJECT;
    struct Case {
        const char *name;
        int local_scan;
        std::string headers;
    } cases[] = {
        // The daemon got the contents and cured its own copy.
        {"contents sent", 0, "X-ZV-Test: virus Test.Cure\r\nX-ZV-Test: status 0x120\r\n"},
        // Local scan, but the status claims a cure the file does not show.
        {"claimed only", 1, "X-ZV-Test: virus Test.Cure\r\nX-ZV-Test: cure fail\r\nX-ZV-Test: status 0x120\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scan_.local_scan = c.local_scan;
        store(c.headers);
        LogCapture cap(3);
        EXPECT_EQ(check(), ZV_ACTION_REJECT);
        EXPECT_EQ(status_, 0x20u);
        EXPECT_EQ(static_cast<uint32_t>(zvc_result_status(zv_mail_result(mail_))), 0x20u);
        EXPECT_EQ(read_file(path_), content_);
        EXPECT_TRUE(cap.contains("reported as cured, but the daemon did not cure the spool file")) << cap.text();
        EXPECT_EQ(sent(2).size(), 2u);
        next_message();
    }
}

// With the primary down a backup answers; it is sent the contents, so its cure is not ours.
TEST_F(Verdict, BackupDaemonReportingACure)
{
    zvc_cleanup();
    RefDaemon backup;
    const std::string dead = "local:" + dir_.file("no-daemon.sock");
    ASSERT_EQ(zvc_startup(0x0403, dead.c_str(), 30, 0), 0);
    ASSERT_EQ(zvc_add_address(backup.local_spec().c_str(), 30, 0), 0);
    actions_.infected_action = ZV_ACTION_CURE;
    actions_.incurable_action = ZV_ACTION_REJECT;
    store("X-ZV-Test: virus Test.Cure\r\nX-ZV-Test: status 0x120\r\n");
    EXPECT_EQ(check(), ZV_ACTION_REJECT);
    EXPECT_EQ(status_, 0x20u);
    EXPECT_EQ(backup.wait_log("request=SCAN"), 1u);
    EXPECT_EQ(read_file(path_), content_);
}

}  // namespace
