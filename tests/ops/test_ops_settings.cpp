// The [Operations] section of the filter's configuration: without it every setting keeps
// today's behaviour; each key with its accepted values, and the values that fail the
// file with their message.
#include "log_capture.h"
#include "tmpdir.h"
#include "zv_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The smallest configuration that loads, with an [Operations] section of these lines (none
// at all for nullopt).
std::string conf_text(const std::optional<std::string> &operations)
{
    // The sections here and below are the fixed part shared by the tests, so a refused load can be
    // put down to the [Operations] lines.
    std::string text = "[DaemonCommunication]\nAddress = local:/var/run/zelvod.sock\n"
                       "[Scanning]\nSpool = /var/spool/zelvo\n"
                       "[Logging]\n"
                       "[Actions]\nFilterMail = filter@example.org\n";
    // The four notification sections take the same two keys, so a loop writes them.
    for (const char *section : {"VirusNotifications", "SkipNotifications", "ArchiveRestrictionNotifications",
                                "ErrorNotifications"})
        text += std::string("[") + section + "]\nSenderNotify = no\nAdminNotify = no\n";
    text += "[Mailer]\nMailSystem = Sendmail\nSendmail = /usr/sbin/sendmail\n"
            "MilterAddress = local:/var/run/zelvo-smf.sock\n"
            "[NotificationOptions]\n";
    // An empty string still writes the section's header, which lets a test tell an empty section
    // from an absent one.
    if (operations) text += "[Operations]\n" + *operations;
    return text;
}

// A loaded configuration, released at the end of the scope.
struct Loaded {
    // The temporary directory lives just until the constructor ends, so tests read the settings
    // after it has gone out of scope. A test should start its LogCapture before creating this
    // object, because the messages come from the load in here.
    explicit Loaded(const std::optional<std::string> &operations)
    {
        TempDir dir;
        rc = zv_load_settings(dir.write("zelvo_smf.conf", conf_text(operations)).c_str(), &settings);
    }
    ~Loaded()
    {
        // Releases after a successful load alone; a refused file leaves nothing for this object to
        // release.
        if (rc == 1) zv_release_settings(&settings);
    }
    // A copy would hold the same pointers and release them a second time.
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;

    // Zeroed first, so the fields have defined values even if the load fails early.
    zv_settings_t settings{};
    int rc = 0;
};

// Building a std::string from a null pointer is undefined, so null gets a text of its own that the
// tables can compare with.
std::string text_or_null(const char *text) { return text != nullptr ? text : "<null>"; }

TEST(OperationsSettings, WithoutTheSectionOrItsKeysEverythingKeepsTodaysBehaviour)
{
    // First no section at all, then a section without keys; both must give the same defaults.
    for (const auto &operations : {std::optional<std::string>(), std::optional<std::string>("")}) {
        LogCapture log(9);
        Loaded loaded(operations);
        ASSERT_EQ(loaded.rc, 1) << log.text();
        // The section's name must be known to the reader even when it holds no keys.
        EXPECT_FALSE(log.contains("unknown")) << log.text();
        const zv_ops_settings_t &ops = loaded.settings.ops;
        EXPECT_EQ(ops.daemon_unavailable, ZV_ACTION_REJECT);
        EXPECT_EQ(ops.tag_headers, 0);
        EXPECT_EQ(ops.stats_interval, 0);
        EXPECT_EQ(ops.stats_file, nullptr);
    }
}

TEST(OperationsSettings, AcceptedValues)
{
    // A row states the four settings and not just the one its lines set, so a key that changes
    // another setting is caught.
    struct Case {
        std::string lines;
        int32_t unavailable;
        int32_t tag;
        int32_t interval;
        std::string file;
    };
    // "accept" in the file becomes ZV_ACTION_PASS, and the quoted "TempFail" shows that case does
    // not matter. StatsInterval may stand without a file, but the refusals below show that the
    // reverse is an error.
    const Case cases[] = {
        {"DaemonUnavailable = reject\n", ZV_ACTION_REJECT, 0, 0, "<null>"},
        {"DaemonUnavailable = tempfail\n", ZV_ACTION_TEMPFAIL, 0, 0, "<null>"},
        {"DaemonUnavailable = accept\n", ZV_ACTION_PASS, 0, 0, "<null>"},
        {"DaemonUnavailable = \"TempFail\"\n", ZV_ACTION_TEMPFAIL, 0, 0, "<null>"},
        {"TagHeaders = yes\n", ZV_ACTION_REJECT, 1, 0, "<null>"},
        {"TagHeaders = off\n", ZV_ACTION_REJECT, 0, 0, "<null>"},
        {"StatsInterval = 300\n", ZV_ACTION_REJECT, 0, 300, "<null>"},
        {"StatsInterval = 60\nStatsFile = /var/lib/node-exporter/zelvo.prom\n", ZV_ACTION_REJECT, 0, 60,
         "/var/lib/node-exporter/zelvo.prom"},
        {"StatsInterval = 60\nStatsFile =\n", ZV_ACTION_REJECT, 0, 60, "<null>"},  // empty: no file
    };
    for (const Case &c : cases) {
        LogCapture log(9);
        Loaded loaded(c.lines);
        // Fatal, because the settings mean nothing unless the load succeeded.
        ASSERT_EQ(loaded.rc, 1) << c.lines << log.text();
        const zv_ops_settings_t &ops = loaded.settings.ops;
        EXPECT_EQ(ops.daemon_unavailable, c.unavailable) << c.lines;
        EXPECT_EQ(ops.tag_headers, c.tag) << c.lines;
        EXPECT_EQ(ops.stats_interval, c.interval) << c.lines;
        EXPECT_EQ(text_or_null(ops.stats_file), c.file) << c.lines;
    }
}

TEST(OperationsSettings, RefusedValuesFailTheFileWithTheirReason)
{
    struct Case {
        std::string lines;
        std::string message;
    };
    // The message quotes the value as read, so the empty DaemonUnavailable leaves two blanks in a
    // row. The relative path is tried with an interval set and the absolute one without, so each
    // row breaks a single rule.
    const Case cases[] = {
        // Only the three whole words: a beginning or an action keyword of [Actions] is refused.
        {"DaemonUnavailable = acc\n", "invalid DaemonUnavailable acc (reject, tempfail or accept)"},
        {"DaemonUnavailable = pass\n", "invalid DaemonUnavailable pass (reject, tempfail or accept)"},
        {"DaemonUnavailable = rejected\n", "invalid DaemonUnavailable rejected (reject, tempfail or accept)"},
        {"DaemonUnavailable =\n", "invalid DaemonUnavailable  (reject, tempfail or accept)"},
        {"StatsInterval = -5\n", "invalid StatsInterval -5 (seconds, 0 for none)"},
        {"StatsInterval = 60\nStatsFile = zelvo.prom\n", "StatsFile zelvo.prom is not an absolute path"},
        {"StatsFile = /tmp/zelvo.prom\n", "StatsFile /tmp/zelvo.prom is never written while StatsInterval is 0"},
    };
    for (const Case &c : cases) {
        LogCapture log(9);
        Loaded loaded(c.lines);
        EXPECT_EQ(loaded.rc, 0) << c.lines;
        // The reason names the section; a second, general line then says that the load as a whole
        // failed.
        EXPECT_TRUE(log.has_line("zvlib: read section Operations: " + c.message)) << c.lines << log.text();
        EXPECT_TRUE(log.has_line("zvlib: conf: configuration loading has been failed")) << log.text();
    }
}

TEST(OperationsSettings, UnknownKeyIsReportedAndSkipped)
{
    LogCapture log(9);
    // The first key lacks the final "s". The correct key follows it to show that reading goes on
    // after an unknown one.
    Loaded loaded(std::string("TagHeader = yes\nTagHeaders = yes\n"));
    ASSERT_EQ(loaded.rc, 1) << log.text();
    // The blank after the name matters: without it the text would also be found in a message about
    // TagHeaders.
    EXPECT_TRUE(log.contains("unknown variable TagHeader ")) << log.text();
    EXPECT_EQ(loaded.settings.ops.tag_headers, 1);
}

TEST(OperationsSettings, PrintedForTheLog)
{
    LogCapture log(9);
    // The values are in field order: action, tag, interval, file. The cast is needed because the
    // field is a plain char pointer; the text is a literal, so nothing may write through it or
    // free it.
    zv_ops_settings_t ops{ZV_ACTION_TEMPFAIL, 1, 30, const_cast<char *>("/run/zelvo/zelvo.prom")};
    zv_print_operations(&ops);
    zv_ops_settings_t defaults{ZV_ACTION_REJECT, 0, 0, nullptr};
    zv_print_operations(&defaults);
    // Actions are printed with the words the file uses for them and the switch as yes or no, so a
    // log line can be compared with the configuration.
    EXPECT_TRUE(log.has_line("zvlib: operations: daemon_unavailable=tempfail tag_headers=yes stats_interval=30 "
                             "stats_file=/run/zelvo/zelvo.prom"))
        << log.text();
    // A null file name is printed as "(none)".
    EXPECT_TRUE(log.has_line(
        "zvlib: operations: daemon_unavailable=reject tag_headers=no stats_interval=0 stats_file=(none)"))
        << log.text();
}

}  // namespace
