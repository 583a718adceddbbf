// Filter settings when a copy of a text cannot be made. Running out of memory cannot be
// brought about reliably, so this program alone replaces strdup: one chosen copy of one
// chosen text fails, every other copy is made as usual. Every such failure fails the load
// with its message and leaves nothing allocated (leaks are the sanitizer build's).
#include "failing_strdup.h"
#include "log_capture.h"
#include "tmpdir.h"
#include "zv_options.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Case {
    const char *name;
    std::string actions;   // extra lines of [Actions]
    std::string options;   // lines of [NotificationOptions]
    const char *failing;   // the text whose copy fails
    int nth;               // which of its copies (the reader copies every value first)
    std::vector<std::string> lines;  // log lines that must appear
    const char *hidden;    // text that must not appear in the log, or null
};

TEST(SettingsNoMemory, FailedCopiesFailTheLoad)
{
    TempDir dir;
    dir.write("maddr.list", "any ^postmaster\n");
    dir.write("virus.list", "deny deny allow ^test\n");
    // Lists and addresses are made before the failing step, so they must be released.
    const std::string made = "UnnotificableAddressesList = " + dir.path() +
                             "/maddr.list\nUnnotificableVirusesList = " + dir.path() +
                             "/virus.list\nRedirectMail = catch\nQuarantine = /var/q\n";
    const Case cases[] = {
        {"the salt", "", "FastNotify = yes\nNotifyHashSalt = NoMem-Salt-31337\n", "NoMem-Salt-31337", 0,
         {"zvlib: getstring: no memory for a secret value",
          "zvlib: read_conf(@CONF@): error in section [NotificationOptions]"},
         "NoMem-Salt-31337"},
        // The second copy of "pass": the first is MaxScanSizeAction's default in [Scanning].
        {"ArchiveRestriction from MailbombObject", made + "MailbombObject = pass\n", "", "pass", 2,
         {"zvlib: read section Actions: no memory for ArchiveRestriction value"}, nullptr},
        {"RuleFilterAlert from SpamFilterAlert", made + "SpamFilterAlert = discard\n", "", "discard", 1,
         {"zvlib: read section Actions: no memory for RuleFilterAlert value"}, nullptr},
        {"an administrator address in brackets", made + "AdminMail = <root@example.org>\n", "",
         "<root@example.org>", 1,
         {"zvlib: conf: no memory for mail address",
          "zvlib: read section Actions: not specified administrator mail address"},
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string conf = dir.write(
            "zelvo_smf.conf",
            "[DaemonCommunication]\nAddress = local:/var/run/zelvod.sock\n"
            "[Scanning]\nSpool = /var/spool/zelvo\n[Logging]\n"
            "[Actions]\nFilterMail = filter@example.org\n" + c.actions +
            "[VirusNotifications]\nSenderNotify = no\nAdminNotify = no\n"
            "[SkipNotifications]\nSenderNotify = no\nAdminNotify = no\n"
            "[ArchiveRestrictionNotifications]\nSenderNotify = no\nAdminNotify = no\n"
            "[ErrorNotifications]\nSenderNotify = no\nAdminNotify = no\n"
            "[Mailer]\nMailSystem = Sendmail\nSendmail = /usr/sbin/sendmail\n"
            "MilterAddress = local:/var/run/zelvo-smf.sock\n"
            "[NotificationOptions]\n" + c.options);
        LogCapture log(9);
        zv_settings_t settings{};
        int rc = 0;
        {
            FailingCopy fail(c.failing, c.nth);
            rc = zv_load_settings(conf.c_str(), &settings);
        }
        if (rc == 1) zv_release_settings(&settings);
        EXPECT_EQ(rc, 0);
        for (std::string expected : c.lines) {
            if (const size_t at = expected.find("@CONF@"); at != std::string::npos)
                expected.replace(at, 6, conf);
            EXPECT_TRUE(log.has_line(expected)) << expected << "\n" << log.text();
        }
        EXPECT_TRUE(log.has_line("zvlib: conf: configuration loading has been failed"));
        if (c.hidden != nullptr) {
            EXPECT_FALSE(log.contains(c.hidden)) << log.text();
        }
        // Nothing of the failed load is left in the record.
        const zv_action_set_t &a = settings.actions;
        for (const void *p : {static_cast<const void *>(a.administrator_address),
                              static_cast<const void *>(a.filter_address),
                              static_cast<const void *>(a.redirect_address),
                              static_cast<const void *>(a.unnotifiable_addresses),
                              static_cast<const void *>(a.unnotifiable_viruses),
                              static_cast<const void *>(a.quarantine.directory),
                              static_cast<const void *>(a.quarantine.prefix),
                              static_cast<const void *>(settings.daemon.addresses),
                              static_cast<const void *>(settings.scan.spool.directory),
                              static_cast<const void *>(settings.mailer.sendmail)})
            EXPECT_EQ(p, nullptr);
    }
}

}  // namespace
