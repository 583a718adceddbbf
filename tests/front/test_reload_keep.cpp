// The reload's settings that only a restart can change: every numeric one that the new
// file changes keeps its running value, and the notice saying so names it; a setting a
// reload may change is taken over without a notice.
#include "log_capture.h"
#include "zv_reload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Checks which settings zv_keep_restart_settings carries over from the running configuration into
// a freshly read one. A table pairs the name used in the notice with a setter and a getter for the
// field, so one loop can change a single field, make the call and inspect both result and log. The
// second test is the counterpart: changed fields keep their fresh values and the log stays empty.
struct Kept {
    const char *key;
    // The value is cast to the field's own type, which must tell 7 from 8: a bool would store both
    // as true and the change would vanish.
    std::function<void(zv_settings_t &, int)> set;
    std::function<int(const zv_settings_t &)> get;
};

// A case for the settings field `member` named key.
#define KEPT(key, member)                                                                  \
    Kept                                                                                   \
    {                                                                                      \
        key, [](zv_settings_t &s, int v) { s.member = static_cast<decltype(s.member)>(v); }, \
            [](const zv_settings_t &s) { return static_cast<int>(s.member); }              \
    }

TEST(ReloadKeeps, EveryNumericRestartSettingKeepsItsRunningValue)
{
    const std::vector<Kept> cases = {
        KEPT("Cache of [DaemonCommunication]", daemon.cache),
        KEPT("Timeout of [DaemonCommunication]", daemon.timeout),
        KEPT("Selection of [DaemonCommunication]", daemon.selection),
        KEPT("FailLimit of [DaemonCommunication]", daemon.fail_limit),
        KEPT("FailWindow of [DaemonCommunication]", daemon.fail_window),
        KEPT("SkipTime of [DaemonCommunication]", daemon.skip_time),
        KEPT("SpoolFilesMode of [Scanning]", scan.spool.permissions),
        KEPT("SpoolFilenamesMode of [Scanning]", scan.spool.naming),
        KEPT("Level of [Logging]", log.level),
        KEPT("SyslogFacility of [Logging]", log.facility),
        KEPT("SyslogPriority of [Logging]", log.priority),
        KEPT("MilterTimeout of [Mailer]", mailer.milter_timeout),
        KEPT("MilterDebugLevel of [Mailer]", mailer.milter_debug_level),
        KEPT("NotifySubmitters of [Mailer]", mailer.notify_submitters),
        KEPT("TagHeaders of [Operations]", ops.tag_headers),
        KEPT("StatsInterval of [Operations]", ops.stats_interval),
    };
    for (const Kept &c : cases) {
        // A new capture for each case, so the single-line check below counts this case's notices
        // alone.
        LogCapture log(3);
        // Both start zeroed and so differ only in the field set next; another difference could add
        // a notice of its own.
        zv_settings_t running{}, fresh{};
        c.set(running, 7);
        c.set(fresh, 8);
        ASSERT_TRUE(zv_keep_restart_settings(running, &fresh)) << c.key;
        // The kept value is written into fresh, which held 8 before the call.
        EXPECT_EQ(c.get(fresh), 7) << c.key << " was applied by the reload";
        const std::string notice = std::string("reload: ") + c.key + " changed - needs a restart, the running value stays";
        EXPECT_TRUE(log.has_line(notice)) << c.key << ": " << log.text();
        EXPECT_EQ(log.lines().size(), 1u) << c.key << ": " << log.text();
    }
}

TEST(ReloadKeeps, ReloadableSettingsAreTakenWithoutANotice)
{
    LogCapture log(3);
    zv_settings_t running{}, fresh{};
    // The two sides differ, so a field wrongly kept would read 100 or 3 instead of 200 or 4.
    running.scan.max_scan_size = 100;
    fresh.scan.max_scan_size = 200;
    running.actions.infected_action = 3;
    fresh.actions.infected_action = 4;
    ASSERT_TRUE(zv_keep_restart_settings(running, &fresh));
    EXPECT_EQ(fresh.scan.max_scan_size, 200);
    EXPECT_EQ(fresh.actions.infected_action, 4);
    EXPECT_EQ(log.text(), "");
}

}  // namespace
