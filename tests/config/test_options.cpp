// Filter settings: configuration files in a temporary directory loaded into the settings
// record, one-key variations with their values or exact messages, the action keywords,
// mail addresses, the name tables, the action dump and the seal key.
#include "log_capture.h"
#include "settings_util.h"
#include "tmpdir.h"
#include "zv_options.h"
#include "zv_seal.h"
#include "zvc_lib.h"
#include "zvc_log.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Works on its own copy of the text, so the caller's string stays as it was. The search string
// must not be empty: an empty one is found at whatever position the search resumes, and the loop
// would not end. The callers pass fixed marks such as "@DIR@".
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that itself holds the mark is
    // not expanded again. With "@DIR@/a @DIR@/b" and "/tmp/x", the first mark at 0 becomes six
    // characters, the search resumes at 6 and finds the second mark at 9.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One change to the base configuration:
//   {"Section", "Key = value"}  adds the line to the section (the section is appended when
//                               the file has none);
//   {"Section", "-Key"}         removes the key's lines from the section;
//   {"-Section", ""}            removes the section.
// "@DIR@" in a line stands for the test's temporary directory.
struct Edit {
    // The section name without its brackets. A leading "-" turns the edit into a removal, and line
    // is then not looked at.
    std::string section;
    // Goes into the file as written once "@DIR@" is filled in, so quotes, blanks and values that
    // the loader refuses reach the parser unchanged.
    std::string line;
};

// A configuration file: the smallest one that loads, changed by edits.
class ConfFile {
public:
    // The lines given here are those a load cannot do without: the refused cases take away
    // Address, Spool, FilterMail and the three Mailer lines one by one, and the load fails.
    // SenderNotify and AdminNotify are on when not mentioned and then need a template, so the base
    // file turns them off. NotificationOptions is empty but has to be there.
    ConfFile()
    {
        // The order here is the order in the file. It matters to the archive cases: a
        // MailbombNotifications section added by an edit lands at the end, so it comes after
        // ArchiveRestrictionNotifications unless that section was removed first.
        sections_ = {
            {"DaemonCommunication", {"Address = local:/var/run/zelvod.sock"}},
            {"Scanning", {"Spool = /var/spool/zelvo"}},
            {"Logging", {}},
            {"Actions", {"FilterMail = filter@example.org"}},
            {"VirusNotifications", {"SenderNotify = no", "AdminNotify = no"}},
            {"SkipNotifications", {"SenderNotify = no", "AdminNotify = no"}},
            {"ArchiveRestrictionNotifications", {"SenderNotify = no", "AdminNotify = no"}},
            {"ErrorNotifications", {"SenderNotify = no", "AdminNotify = no"}},
            {"Mailer",
             {"MailSystem = Sendmail", "Sendmail = /usr/sbin/sendmail",
              "MilterAddress = local:/var/run/zelvo-smf.sock"}},
            {"NotificationOptions", {}},
        };
    }

    // Edits depend on their order. {"-Address"} followed by {"Address = a, b"} leaves one Address
    // line, while the reverse order would remove the new line too. Returns the object so that
    // calls can be chained up to text().
    ConfFile &apply(const Edit &edit)
    {
        // The name after the "-" is compared whole and with case. A name that is not in the file
        // changes nothing and is not reported, so a misspelt removal quietly leaves the base file
        // as it was.
        if (edit.section.starts_with("-")) {
            std::erase_if(sections_, [&](const auto &s) { return s.first == edit.section.substr(1); });
            return *this;
        }
        // The first section of that name gets the edit. Edits cannot create a second one, because
        // a section is appended just when the name is absent; a test that needs a section twice
        // has to add it to the finished text.
        auto it = std::find_if(sections_.begin(), sections_.end(),
                               [&](const auto &s) { return s.first == edit.section; });
        // push_back may move the vector's storage and leave the iterator dangling, so it is taken
        // again from the end. This is also how a section can be moved: remove it, then add a line
        // to it, and it reappears as the last one.
        if (it == sections_.end()) {
            sections_.push_back({edit.section, {}});
            it = sections_.end() - 1;
        }
        // A key matches when the line starts with it and the next character is a blank, "=" or the
        // end of the line. "-Spool" therefore removes "Spool = /var/spool/zelvo" but leaves
        // "SpoolFilesMode = 0200", where an "F" follows the five letters.
        if (edit.line.starts_with("-")) {
            const std::string key = edit.line.substr(1);
            std::erase_if(it->second, [&](const std::string &l) {
                return l.compare(0, key.size(), key) == 0 &&
                       (l.size() == key.size() || l[key.size()] == ' ' || l[key.size()] == '=');
            });
        } else {
            // The line goes behind those the section already has. For a key of the base file this
            // leaves two lines with that key, which is why most cases that change such a key
            // remove it first.
            it->second.push_back(edit.line);
        }
        return *this;
    }

    // Hands the edits one by one to the overload above, so a later edit sees the result of the
    // earlier ones. An empty vector gives the unchanged base file.
    ConfFile &apply(const std::vector<Edit> &edits)
    {
        for (const Edit &e : edits) apply(e);
        return *this;
    }

    // Renders the sections as file text without changing the object. "@DIR@" is filled in here and
    // not in apply(), because the tables of cases are built before a test has its directory.
    // Section names are not expanded.
    std::string text(const std::string &dir) const
    {
        std::string out;
        for (const auto &[name, lines] : sections_) {
            out += "[" + name + "]\n";
            for (const std::string &l : lines) out += replace_all(l, "@DIR@", dir) + "\n";
        }
        return out;
    }

private:
    // A vector of pairs rather than a map, since the order of sections and repeated keys are part
    // of what the tests put before the loader.
    std::vector<std::pair<std::string, std::vector<std::string>>> sections_;
};

// A temporary directory with the three rule list files and a settings record.
class OptionsTest : public ::testing::Test {
protected:
    // The list files lie in the directory for each test, but a load reads them only if an edit
    // names them. The checks rely on their contents: alice is let through as a sender, a name
    // containing "spam" is denied, postmaster gets no notification. badregex.list holds an
    // unclosed bracket, so its expression cannot be compiled.
    OptionsTest()
    {
        dir_.write("deny.list", "[version=2]\nallow from exact alice\ndeny any subst spam\n");
        dir_.write("maddr.list", "any ^postmaster\n");
        dir_.write("virus.list", "deny deny allow ^test\n");
        dir_.write("badregex.list", "any [\n");
        // The record is a plain structure without a constructor. Zeroing it gives the tests that
        // look at it after a failed load a known starting state instead of stray pointers.
        std::memset(&settings_, 0, sizeof settings_);
    }
    // Releases what the last successful load left behind. A test that calls zv_release_settings
    // itself has to set loaded_ to false, or the record would be released a second time here.
    ~OptionsTest() override
    {
        if (loaded_) zv_release_settings(&settings_);
    }

    // Writes the file and loads it: zv_load_settings's result.
    int load(const std::string &text)
    {
        // The path is kept because the loader quotes it in its messages, where the expected texts
        // write "@CONF@". Each load of a test uses the same file name, so conf_ and the file on
        // disk belong to the latest load.
        conf_ = dir_.write("zelvo_smf.conf", text);
        const int rc = zv_load_settings(conf_.c_str(), &settings_);
        // A result other than 1 means there is nothing to release. Because the flag describes the
        // latest load alone, a test that loads again after a success has to release the record
        // before it does so.
        loaded_ = rc == 1;
        return rc;
    }
    // Callers write std::vector<Edit>{} for the unchanged base file. A bare {} could start either
    // a string or a vector, and the call would be ambiguous between the two overloads.
    int load(const std::vector<Edit> &edits) { return load(ConfFile().apply(edits).text(dir_.path())); }

    // A message with "@DIR@" and "@CONF@" filled in.
    std::string expand(const std::string &message) const
    {
        // Uses the path stored by the last load(), so it has to be called after the load whose
        // messages are compared. Before that, "@CONF@" would become an empty text.
        return replace_all(replace_all(message, "@DIR@", dir_.path()), "@CONF@", conf_);
    }

    TempDir dir_;
    std::string conf_;
    zv_settings_t settings_;
    // True while settings_ holds the result of a successful load that nobody has released yet.
    bool loaded_ = false;
};

// ---- the smallest file: every default ------------------------------------------------------

TEST_F(OptionsTest, DefaultsOfEveryKey)
{
    // The capture has to exist before the load, as the messages checked at the end of the test are
    // logged during it. Level 9 is Debug, so a failing load also shows its full trace in the
    // assertion text.
    LogCapture log(9);
    ASSERT_EQ(load(std::vector<Edit>{}), 1) << log.text();

    const zv_daemon_settings_t &d = settings_.daemon;
    EXPECT_EQ(items(d.addresses), std::vector<std::string>{"local:/var/run/zelvod.sock"});
    EXPECT_EQ(d.cache, 0);
    EXPECT_EQ(d.timeout, 0);

    const zv_scan_settings_t &s = settings_.scan;
    EXPECT_EQ(s.heuristic, 1);
    EXPECT_EQ(s.prefix_path, nullptr);
    EXPECT_EQ(s.strip_path, 0u);
    // Both flags are on by default. The accepted cases then switch IncludeReport and IncludeStats
    // off one at a time and together, which shows that each key controls its own bit.
    EXPECT_EQ(s.report_flags, uint32_t{ZVC_OPT_REPORT | ZVC_OPT_CODES});
    EXPECT_EQ(s.report_max_size, 4096);
    EXPECT_EQ(s.local_scan, 1);
    EXPECT_EQ(s.rule_filter, 0);
    EXPECT_EQ(str(s.spool.directory), "/var/spool/zelvo");
    EXPECT_EQ(str(s.spool.prefix), "zelvo.tmp.");
    // An octal literal, as are the masks in the accepted cases: read and write for the owner
    // alone.
    EXPECT_EQ(s.spool.permissions, 0600);
    EXPECT_EQ(s.spool.naming, ZV_NAMING_STD);
    EXPECT_EQ(s.deny_on_one, 0);
    EXPECT_EQ(s.deny_list, nullptr);
    EXPECT_EQ(s.filter_account, nullptr);

    const zv_log_settings_t &l = settings_.log;
    EXPECT_EQ(l.level, ZVC_LOG_QUIET);
    EXPECT_EQ(l.debug_spool, 0);
    EXPECT_EQ(l.facility, LOG_MAIL);
    EXPECT_EQ(l.priority, LOG_INFO);

    const zv_action_set_t &a = settings_.actions;
    EXPECT_EQ(a.rule_filter_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(a.empty_from_action, ZV_ACTION_CONTINUE);
    EXPECT_EQ(a.incurable_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(a.suspicious_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(a.infected_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(a.skip_object_action, ZV_ACTION_REJECT);
    EXPECT_EQ(a.archive_restriction_action, ZV_ACTION_REJECT);
    EXPECT_EQ(a.scanning_errors_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(a.processing_errors_action, ZV_ACTION_QUARANTINE);
    // The default address goes into the record in angle brackets, in the same form as an address
    // read from the file.
    EXPECT_EQ(str(a.administrator_address), "<postmaster>");
    EXPECT_EQ(str(a.filter_address), "<filter@example.org>");
    EXPECT_EQ(a.redirect_address, nullptr);
    EXPECT_EQ(a.unnotifiable_viruses, nullptr);
    EXPECT_EQ(a.unnotifiable_addresses, nullptr);
    EXPECT_EQ(a.quarantine.directory, nullptr);
    EXPECT_EQ(str(a.quarantine.prefix), "zelvo.quarantine.");
    EXPECT_EQ(a.quarantine.permissions, 0);  // no quarantine directory: not set
    EXPECT_EQ(a.quarantine.naming, ZV_NAMING_STD);
    EXPECT_EQ(a.quarantine_move, 1);
    // These are the four sections that the base file switches off explicitly. The fifth, for the
    // rule filter, is not in the file and is checked separately below.
    for (const zv_notify_settings_t *n : {&a.virus_notifications, &a.skip_notifications,
                                          &a.archive_restriction_notifications, &a.error_notifications}) {
        EXPECT_EQ(n->sender_notify, 0);
        EXPECT_EQ(n->admin_notify, 0);
        EXPECT_EQ(n->rcpts_notify, 0);
        EXPECT_EQ(n->sender_template, nullptr);
        EXPECT_EQ(n->admin_template, nullptr);
        EXPECT_EQ(n->rcpts_template, nullptr);
    }
    // The file has no RuleFilterNotifications section, so the whole structure has to stay zero.
    // Field by field checks would pass over a member added later; comparing the bytes does not.
    const zv_notify_settings_t zero{};
    EXPECT_EQ(std::memcmp(&a.rule_filter_notifications, &zero, sizeof zero), 0);
    EXPECT_EQ(a.seal_key_salted, 0);
    EXPECT_EQ(a.fast_notify, 0);

    const zv_mailer_settings_t &m = settings_.mailer;
    EXPECT_EQ(str(m.mail_system), "Sendmail");
    EXPECT_EQ(str(m.sendmail), "/usr/sbin/sendmail");
    EXPECT_EQ(str(m.milter_address), "local:/var/run/zelvo-smf.sock");
    EXPECT_EQ(m.milter_timeout, 7210);
    EXPECT_EQ(m.milter_debug_level, 0);
    EXPECT_EQ(m.milter_pended_connections, 32);
    // The default differs between machines, so it is compared with the function that works it out,
    // and the two checks below hold that function to the range 2 to 8.
    EXPECT_EQ(m.notify_submitters, zv_default_notify_submitters());  // sized from the machine
    EXPECT_GE(m.notify_submitters, 2);
    EXPECT_LE(m.notify_submitters, 8);

    // has_line compares the complete line, so the expected texts follow the library's messages
    // letter for letter. A change of wording there has to be made here as well.
    EXPECT_TRUE(log.has_line("zvlib: conf: configuration will been loaded from " + conf_));
    // Without RedirectMail and Quarantine the file loads with two warnings.
    EXPECT_TRUE(log.has_line("zvlib: read section Actions: you do not specify redirect address, "
                             "infected message would not been redirected"));
    EXPECT_TRUE(log.has_line("zvlib: read section Actions: you do not specify quarantine directory, "
                             "infected message would not been storied"));
}

// The edits fill as many owned members as possible, namely three rule lists, addresses, a
// directory and a template, so that the release has something to free and clear in several parts
// of the record.
TEST_F(OptionsTest, ReleaseClearsTheRecord)
{
    LogCapture log(0);
    ASSERT_EQ(load({{"Scanning", "DenyList = @DIR@/deny.list"},
                    {"Actions", "UnnotificableAddressesList = @DIR@/maddr.list"},
                    {"Actions", "UnnotificableVirusesList = @DIR@/virus.list"},
                    {"Actions", "RedirectMail = catch"},
                    {"Actions", "Quarantine = /var/q"},
                    {"VirusNotifications", "AdminNotify = yes"},
                    {"VirusNotifications", "AdminTemplate = /t/admin"}}),
              1);
    // Cleared before the release, so the destructor leaves the record alone even if the comparison
    // below fails.
    loaded_ = false;
    zv_release_settings(&settings_);
    // Comparing the bytes of the whole record covers numbers and flags as well as pointers. After
    // a release the record is in the same state as before the first load and can be loaded into
    // again.
    const zv_settings_t zero{};
    EXPECT_EQ(std::memcmp(&settings_, &zero, sizeof zero), 0);
}

// ---- accepted one-key variations ---------------------------------------------------------

struct Accepted {
    // Also the source of the test's name, where characters other than letters and digits become
    // "_". Two names in the table must still differ after that change.
    const char *name;
    std::vector<Edit> edits;
    // Runs only after the load has returned 1, so it can read the record without checking the
    // result again.
    std::function<void(const zv_settings_t &)> check;
};

const Accepted accepted[] = {
    // [DaemonCommunication]
    {"two addresses: primary and backup",
     {{"DaemonCommunication", "-Address"}, {"DaemonCommunication", "Address = a, b"}},
     [](const zv_settings_t &s) {
         // The order of the list is part of the result: the first address is the primary daemon,
         // the next one its backup.
         EXPECT_EQ(items(s.daemon.addresses), (std::vector<std::string>{"a", "b"}));
     }},
    {"empty list items are skipped",
     {{"DaemonCommunication", "-Address"}, {"DaemonCommunication", "Address = ,a,,b,"}},
     [](const zv_settings_t &s) {
         // ",a,,b," splits into five items, of which the first, the third and the last are empty.
         // Dropping them leaves a and b in their order.
         EXPECT_EQ(items(s.daemon.addresses), (std::vector<std::string>{"a", "b"}));
     }},
    {"cache and timeout",
     {{"DaemonCommunication", "Cache = yes"}, {"DaemonCommunication", "Timeout = 30"}},
     [](const zv_settings_t &s) {
         EXPECT_EQ(s.daemon.cache, 1);
         EXPECT_EQ(s.daemon.timeout, 30);
     }},
    {"pool defaults: ordered, health off (10 s window, 30 s skip once on), no local backup", {},
     [](const zv_settings_t &s) {
         EXPECT_EQ(s.daemon.selection, ZVC_SELECT_ORDERED);
         // A limit of 0 keeps the health check off. The window and the skip time still get their
         // defaults, so a file that sets FailLimit alone has usable values for both.
         EXPECT_EQ(s.daemon.fail_limit, 0);
         EXPECT_EQ(s.daemon.fail_window, 10);
         EXPECT_EQ(s.daemon.skip_time, 30);
         EXPECT_EQ(s.daemon.connect_timeout, 1);
         EXPECT_EQ(s.daemon.local_addresses, nullptr);
         // The record keeps seconds and the policy milliseconds, so the default of 1 becomes 1000.
         EXPECT_EQ(zv_daemon_policy(s.daemon).connect_ms, 1000);
     }},
    {"ConnectTimeout up to Timeout",
     {{"DaemonCommunication", "Timeout = 30"}, {"DaemonCommunication", "ConnectTimeout = 30"}},
     [](const zv_settings_t &s) { EXPECT_EQ(zv_daemon_policy(s.daemon).connect_ms, 30000); }},
    {"ConnectTimeout 0", {{"DaemonCommunication", "Timeout = 30"}, {"DaemonCommunication", "ConnectTimeout = 0"}},
     [](const zv_settings_t &s) { EXPECT_EQ(zv_daemon_policy(s.daemon).connect_ms, 0); }},
    {"ConnectTimeout without Timeout", {{"DaemonCommunication", "Timeout = 0"}, {"DaemonCommunication", "ConnectTimeout = 14400"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.daemon.connect_timeout, 14400); }},
    {"spread with its health settings and a local backup",
     {{"DaemonCommunication", "-Address"}, {"DaemonCommunication", "Address = a, b, c"},
      {"DaemonCommunication", "Selection = Spread"}, {"DaemonCommunication", "FailLimit = 4"},
      {"DaemonCommunication", "FailWindow = 5"}, {"DaemonCommunication", "SkipTime = 120"},
      {"DaemonCommunication", "LocalAddress = c"}},
     [](const zv_settings_t &s) {
         EXPECT_EQ(s.daemon.selection, ZVC_SELECT_SPREAD);
         EXPECT_EQ(s.daemon.fail_limit, 4);
         EXPECT_EQ(s.daemon.fail_window, 5);
         EXPECT_EQ(s.daemon.skip_time, 120);
         // LocalAddress marks members of the Address list and adds none of its own. c is in both
         // and counts as local; b is in Address alone and does not. An address that is missing
         // from Address is refused, as the refused table shows.
         EXPECT_TRUE(zv_daemon_is_local(s.daemon, "c"));
         EXPECT_FALSE(zv_daemon_is_local(s.daemon, "b"));
         const zvc_policy_t p = zv_daemon_policy(s.daemon);
         // Seconds from the file times 1000: FailWindow 5 gives 5000 and SkipTime 120 gives
         // 120000.
         EXPECT_EQ(p.fail_window_ms, 5000);
         EXPECT_EQ(p.skip_ms, 120000);
     }},
    // [Scanning]
    {"IncludeReport off, IncludeStats on", {{"Scanning", "IncludeReport = no"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.scan.report_flags, uint32_t{ZVC_OPT_CODES}); }},
    {"IncludeStats off", {{"Scanning", "IncludeStats = off"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.scan.report_flags, uint32_t{ZVC_OPT_REPORT}); }},
    {"no report, no statistics", {{"Scanning", "IncludeStats = no"}, {"Scanning", "IncludeReport = no"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.scan.report_flags, 0u); }},
    {"RuleFilter on", {{"Scanning", "RuleFilter = yes"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.scan.rule_filter, 1); }},
    {"SpamFilter is the older name of RuleFilter", {{"Scanning", "SpamFilter = yes"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.scan.rule_filter, 1); }},
    {"SpoolFilesMode 1644 keeps 0644", {{"Scanning", "SpoolFilesMode = 1644"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.scan.spool.permissions, 0644); }},
    {"SpoolFilesMode 0004 is readable enough", {{"Scanning", "SpoolFilesMode = 0004"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.scan.spool.permissions, 04); }},
    {"SpoolFilenamesMode R selects Rand48", {{"Scanning", "SpoolFilenamesMode = R"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.scan.spool.naming, ZV_NAMING_RAND48); }},
    {"SpoolFilenamesMode tai", {{"Scanning", "SpoolFilenamesMode = tai"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.scan.spool.naming, ZV_NAMING_TAI); }},
    {"spool keys",
     {{"Scanning", "SpoolFilenamesPrefix = msg."}, {"Scanning", "PrefixPath = /chroot"},
      {"Scanning", "StripPath = 2"}, {"Scanning", "ReportMaxSize = 100"},
      {"Scanning", "LocalScan = no"}, {"Scanning", "HeuristicAnalysis = no"},
      {"Scanning", "DenyOnOne = yes"}, {"Scanning", "FilterAccount = mailnull"}},
     [](const zv_settings_t &s) {
         EXPECT_EQ(str(s.scan.spool.prefix), "msg.");
         EXPECT_EQ(str(s.scan.prefix_path), "/chroot");
         EXPECT_EQ(s.scan.strip_path, 2u);
         EXPECT_EQ(s.scan.report_max_size, 100);
         EXPECT_EQ(s.scan.local_scan, 0);
         EXPECT_EQ(s.scan.heuristic, 0);
         EXPECT_EQ(s.scan.deny_on_one, 1);
         EXPECT_EQ(str(s.scan.filter_account), "mailnull");
     }},
    {"a quoted spool directory keeps its blank", {{"Scanning", "Spool = \"/var/my spool\""}},
     [](const zv_settings_t &s) { EXPECT_EQ(str(s.scan.spool.directory), "/var/my spool"); }},
    {"deny list loaded", {{"Scanning", "DenyList = @DIR@/deny.list"}},
     [](const zv_settings_t &s) {
         // A fatal check, so that the lookups below are not made with a null list.
         ASSERT_NE(s.scan.deny_list, nullptr);
         // alice meets the rule "allow from exact alice". "spammer" contains "spam" and meets
         // "deny any subst spam", which applies to recipients as well as senders.
         EXPECT_EQ(user_allowed(find_user(s.scan.deny_list, "alice", ZV_WHERE_FROM)), 1);
         EXPECT_EQ(user_allowed(find_user(s.scan.deny_list, "spammer", ZV_WHERE_TO)), 0);
     }},
    {"an empty DenyList means none", {{"Scanning", "DenyList ="}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.scan.deny_list, nullptr); }},
    // [Logging]
    {"Level d gives Debug", {{"Logging", "Level = d"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.log.level, 9); }},
    {"an empty Level gives Quiet", {{"Logging", "Level ="}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.log.level, 0); }},
    {"Level VERBOSE", {{"Logging", "Level = VERBOSE"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.log.level, 5); }},
    {"Level a gives Alerts", {{"Logging", "Level = a"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.log.level, 3); }},
    {"SyslogFacility loc gives Local0", {{"Logging", "SyslogFacility = loc"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.log.facility, LOG_LOCAL0); }},
    {"SyslogFacility local7", {{"Logging", "SyslogFacility = local7"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.log.facility, LOG_LOCAL7); }},
    {"SyslogFacility Daemon", {{"Logging", "SyslogFacility = Daemon"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.log.facility, LOG_DAEMON); }},
    {"SyslogPriority notice", {{"Logging", "SyslogPriority = notice"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.log.priority, LOG_NOTICE); }},
    {"SyslogPriority d gives Debug", {{"Logging", "SyslogPriority = d"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.log.priority, LOG_DEBUG); }},
    {"an empty SyslogPriority gives Alert", {{"Logging", "SyslogPriority ="}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.log.priority, LOG_ALERT); }},
    {"DebugSpool on", {{"Logging", "DebugSpool = yes"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.log.debug_spool, 1); }},
    // [Actions]
    {"Infected cure", {{"Actions", "Infected = cure"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.actions.infected_action, ZV_ACTION_CURE); }},
    {"Infected Quarantined reads as quarantine", {{"Actions", "Infected = Quarantined"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.actions.infected_action, ZV_ACTION_QUARANTINE); }},
    {"Suspicious pass", {{"Actions", "Suspicious = pass"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.actions.suspicious_action, ZV_ACTION_PASS); }},
    {"Incureable redirect", {{"Actions", "Incureable = redirect"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.actions.incurable_action, ZV_ACTION_REDIRECT); }},
    {"SkipObject Pass", {{"Actions", "SkipObject = Pass"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.actions.skip_object_action, ZV_ACTION_PASS); }},
    {"ScanningErrors tempfail", {{"Actions", "ScanningErrors = tempfail"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.actions.scanning_errors_action, ZV_ACTION_TEMPFAIL); }},
    {"ProcessingErrors pass", {{"Actions", "ProcessingErrors = pass"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.actions.processing_errors_action, ZV_ACTION_PASS); }},
    {"EmptyFrom discard", {{"Actions", "EmptyFrom = discard"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.actions.empty_from_action, ZV_ACTION_DISCARD); }},
    {"RuleFilterAlert rejected reads as reject", {{"Actions", "RuleFilterAlert = rejected"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.actions.rule_filter_action, ZV_ACTION_REJECT); }},
    {"ArchiveRestriction quarantine", {{"Actions", "ArchiveRestriction = quarantine"}},
     [](const zv_settings_t &s) {
         EXPECT_EQ(s.actions.archive_restriction_action, ZV_ACTION_QUARANTINE);
     }},
    {"MailbombObject pass alone", {{"Actions", "MailbombObject = pass"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.actions.archive_restriction_action, ZV_ACTION_PASS); }},
    {"SpamFilterAlert discard alone", {{"Actions", "SpamFilterAlert = discard"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.actions.rule_filter_action, ZV_ACTION_DISCARD); }},
    {"AdminMail already in brackets", {{"Actions", "AdminMail = <root@example.org>"}},
     [](const zv_settings_t &s) { EXPECT_EQ(str(s.actions.administrator_address), "<root@example.org>"); }},
    {"AdminMail with > but no <", {{"Actions", "AdminMail = root@example.org>"}},
     [](const zv_settings_t &s) { EXPECT_EQ(str(s.actions.administrator_address), "root@example.org>"); }},
    {"FilterMail empty gives <>", {{"Actions", "-FilterMail"}, {"Actions", "FilterMail ="}},
     [](const zv_settings_t &s) { EXPECT_EQ(str(s.actions.filter_address), "<>"); }},
    {"RedirectMail", {{"Actions", "RedirectMail = quarantine@example.org"}},
     [](const zv_settings_t &s) {
         EXPECT_EQ(str(s.actions.redirect_address), "<quarantine@example.org>");
     }},
    {"quarantine keys",
     {{"Actions", "Quarantine = /var/q"}, {"Actions", "QuarantineFilesMode = 640"},
      {"Actions", "QuarantineFilenamesPrefix = q."}, {"Actions", "QuarantineFilenamesMode = rand48"}},
     [](const zv_settings_t &s) {
         EXPECT_EQ(str(s.actions.quarantine.directory), "/var/q");
         // The mode is read as octal even without a leading zero: the text 640 gives 0640, not
         // decimal 640.
         EXPECT_EQ(s.actions.quarantine.permissions, 0640);
         EXPECT_EQ(str(s.actions.quarantine.prefix), "q.");
         EXPECT_EQ(s.actions.quarantine.naming, ZV_NAMING_RAND48);
     }},
    {"rule lists loaded",
     {{"Actions", "UnnotificableAddressesList = @DIR@/maddr.list"},
      {"Actions", "UnnotificableVirusesList = @DIR@/virus.list"}},
     [](const zv_settings_t &s) {
         ASSERT_NE(s.actions.unnotifiable_addresses, nullptr);
         ASSERT_NE(s.actions.unnotifiable_viruses, nullptr);
         // The address postmaster matches "^postmaster" in maddr.list and is not to be notified.
         // bob matches no line there, and an address without a match stays notifiable.
         EXPECT_EQ(maddr_notifiable(s.actions.unnotifiable_addresses, "postmaster", ZV_WHERE_TO), 0);
         EXPECT_EQ(maddr_notifiable(s.actions.unnotifiable_addresses, "bob", ZV_WHERE_TO), 1);
         // The list's pattern is "^test" in small letters, so finding "Test.File" shows that virus
         // names are matched without regard to case.
         ASSERT_NE(find_virus(s.actions.unnotifiable_viruses, "Test.File"), nullptr);
     }},
    // notification sections
    {"every notification with its template",
     {{"VirusNotifications", "-SenderNotify"}, {"VirusNotifications", "-AdminNotify"},
      {"VirusNotifications", "RcptsNotify = yes"}, {"VirusNotifications", "SenderTemplate = /t/s"},
      {"VirusNotifications", "AdminTemplate = /t/a"}, {"VirusNotifications", "RcptsTemplate = /t/r"}},
     [](const zv_settings_t &s) {
         const zv_notify_settings_t &n = s.actions.virus_notifications;
         // The edits remove the sender and administrator keys instead of setting them to yes, so
         // these two values are the defaults. RcptsNotify is off by default and had to be switched
         // on.
         EXPECT_EQ(n.sender_notify, 1);
         EXPECT_EQ(n.admin_notify, 1);
         EXPECT_EQ(n.rcpts_notify, 1);
         EXPECT_EQ(str(n.sender_template), "/t/s");
         EXPECT_EQ(str(n.admin_template), "/t/a");
         EXPECT_EQ(str(n.rcpts_template), "/t/r");
     }},
    {"a template without its notification is kept",
     {{"SkipNotifications", "AdminTemplate = /t/a"}},
     [](const zv_settings_t &s) {
         // The template is stored although its notification is off. A template is required when
         // the notification is on, but it is not dropped when it is off.
         EXPECT_EQ(s.actions.skip_notifications.admin_notify, 0);
         EXPECT_EQ(str(s.actions.skip_notifications.admin_template), "/t/a");
     }},
    {"MailbombNotifications instead of ArchiveRestrictionNotifications",
     {{"-ArchiveRestrictionNotifications", ""},
      {"MailbombNotifications", "SenderNotify = no"},
      {"MailbombNotifications", "AdminTemplate = /t/bomb"}},
     [](const zv_settings_t &s) {
         // The older section fills the same structure as the newer one. AdminNotify is not given,
         // so it is on by default, and the section needs its AdminTemplate to be accepted.
         const zv_notify_settings_t &n = s.actions.archive_restriction_notifications;
         EXPECT_EQ(n.sender_notify, 0);
         EXPECT_EQ(n.admin_notify, 1);
         EXPECT_EQ(str(n.admin_template), "/t/bomb");
     }},
    {"RuleFilterNotifications read",
     {{"RuleFilterNotifications", "SenderNotify = no"},
      {"RuleFilterNotifications", "AdminTemplate = /t/rule"}},
     [](const zv_settings_t &s) {
         // The section gets its defaults once it is present: admin_notify becomes 1 without being
         // named. Without the section the structure stays zero, as the test of the defaults shows.
         EXPECT_EQ(s.actions.rule_filter_notifications.admin_notify, 1);
         EXPECT_EQ(str(s.actions.rule_filter_notifications.admin_template), "/t/rule");
     }},
    // [Mailer]
    {"MailSystem sendmail8", {{"Mailer", "-MailSystem"}, {"Mailer", "MailSystem = sendmail8"}},
     [](const zv_settings_t &s) { EXPECT_EQ(str(s.mailer.mail_system), "sendmail8"); }},
    {"milter numbers",
     {{"Mailer", "MilterTimeout = 60"}, {"Mailer", "MilterDebugLevel = 4"},
      {"Mailer", "MilterPendedConnections = 8"}},
     [](const zv_settings_t &s) {
         EXPECT_EQ(s.mailer.milter_timeout, 60);
         EXPECT_EQ(s.mailer.milter_debug_level, 4);
         EXPECT_EQ(s.mailer.milter_pended_connections, 8);
     }},
    {"NotifySubmitters in line", {{"Mailer", "NotifySubmitters = 0"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.mailer.notify_submitters, 0); }},
    {"NotifySubmitters most", {{"Mailer", "NotifySubmitters = 64"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.mailer.notify_submitters, 64); }},
    {"NotifySubmitters from the machine", {{"Mailer", "NotifySubmitters = -1"}},
     [](const zv_settings_t &s) { EXPECT_EQ(s.mailer.notify_submitters, zv_default_notify_submitters()); }},
    // [NotificationOptions]
    // The seal key: derived from the salt, else the random key of the process (the same
    // for every load, so that a reload keeps it).
    {"FastNotify with an empty salt seals with the random key",
     {{"NotificationOptions", "FastNotify = yes"}, {"NotificationOptions", "NotifyHashSalt ="}},
     [](const zv_settings_t &s) {
         EXPECT_EQ(s.actions.fast_notify, 1);
         EXPECT_EQ(s.actions.seal_key_salted, 0);
         // Asking for the random key again gives the one the process already has. Equality
         // therefore shows both that an empty salt counts as no salt and that the load did not
         // make a new key.
         uint8_t key[ZV_SEAL_KEY_SIZE];
         ASSERT_TRUE(zv_seal_random_key(key));
         EXPECT_EQ(std::memcmp(key, s.actions.seal_key, sizeof key), 0);
     }},
    {"FastNotify without a salt seals with the random key", {{"NotificationOptions", "FastNotify = yes"}},
     [](const zv_settings_t &s) {
         EXPECT_EQ(s.actions.seal_key_salted, 0);
         const uint8_t zero[ZV_SEAL_KEY_SIZE] = {};
         EXPECT_NE(std::memcmp(zero, s.actions.seal_key, sizeof zero), 0);
     }},
    {"a salt without FastNotify gives the derived key", {{"NotificationOptions", "NotifyHashSalt = x"}},
     [](const zv_settings_t &s) {
         // The key is derived although fast notification is off. Deriving it here again from "x"
         // gives the same bytes, so the same salt leads to the same key on every load.
         EXPECT_EQ(s.actions.fast_notify, 0);
         EXPECT_EQ(s.actions.seal_key_salted, 1);
         uint8_t key[ZV_SEAL_KEY_SIZE];
         zv_seal_derive_key("x", key);
         EXPECT_EQ(std::memcmp(key, s.actions.seal_key, sizeof key), 0);
     }},
};

// The parameter is an index into accepted, not the entry itself. The test body and the name
// function both look the entry up by it, so the table can be reordered or extended freely.
class AcceptedTest : public OptionsTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(AcceptedTest, Loads)
{
    // A reference, so the entry with its vector and function object is not copied. The table has
    // static storage and outlives the test.
    const Accepted &c = accepted[GetParam()];
    LogCapture log(9);
    // Fatal on purpose: after a failed load the pointers in the record are null, and the checks of
    // the entry would read through them. The log text in the message tells which line the loader
    // objected to.
    ASSERT_EQ(load(c.edits), 1) << c.name << "\n" << log.text();
    c.check(settings_);
}

// Range leaves out its upper end, so the indexes run from 0 to the last entry and a new entry is
// picked up without a change here.
INSTANTIATE_TEST_SUITE_P(OneKey, AcceptedTest, ::testing::Range(size_t{0}, std::size(accepted)),
                         [](const auto &info) {
                             std::string n;
                             // Google Test accepts only letters, digits and "_" in a parameter
                             // name, so "Level d gives Debug" becomes "Level_d_gives_Debug". The
                             // cast is needed because isalnum is undefined for negative values of
                             // char.
                             for (char ch : std::string(accepted[info.param].name))
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

// ---- refused variations: exact messages ----------------------------------------------------

struct Refused {
    const char *name;
    std::vector<Edit> edits;
    // Must hold at least one line, since the test reads the first to decide whether the closing
    // message is expected. "@DIR@" and "@CONF@" may be used here.
    std::vector<std::string> lines;  // every one must have been logged
};

// Cases lie just outside the limits that the accepted table touches from within. ConnectTimeout
// has two: with Timeout 0 its bound is 14400, so 14401 fails; with Timeout 5 it is 5, so 6 fails
// and the message names Timeout. When a list file cannot be used, the expected line is the
// reader's general one for the section. Cases that set lists and addresses before the error make
// the loader undo work already done.
const Refused refused[] = {
    // [DaemonCommunication]
    {"no Address", {{"DaemonCommunication", "-Address"}},
     {"zvlib: read section DaemonCommunication: no daemon addresses specified"}},
    {"Address with only separators",
     {{"DaemonCommunication", "-Address"}, {"DaemonCommunication", "Address = , ,"}},
     {"zvlib: read section DaemonCommunication: no daemon addresses specified"}},
    {"unknown Selection", {{"DaemonCommunication", "Selection = random"}},
     {"zvlib: read section DaemonCommunication: invalid Selection random (ordered or spread)"}},
    {"negative FailLimit", {{"DaemonCommunication", "FailLimit = -1"}},
     {"zvlib: read section DaemonCommunication: invalid FailLimit -1 (0 to 1000)"}},
    {"FailWindow 0", {{"DaemonCommunication", "FailWindow = 0"}},
     {"zvlib: read section DaemonCommunication: invalid FailWindow 0 (1 to 86400)"}},
    {"SkipTime 0", {{"DaemonCommunication", "SkipTime = 0"}},
     {"zvlib: read section DaemonCommunication: invalid SkipTime 0 (1 to 86400)"}},
    {"negative ConnectTimeout", {{"DaemonCommunication", "ConnectTimeout = -1"}},
     {"zvlib: read section DaemonCommunication: invalid ConnectTimeout -1 (0 to 14400)"}},
    {"ConnectTimeout above 4 hours", {{"DaemonCommunication", "Timeout = 0"}, {"DaemonCommunication", "ConnectTimeout = 14401"}},
     {"zvlib: read section DaemonCommunication: invalid ConnectTimeout 14401 (0 to 14400)"}},
    {"ConnectTimeout above Timeout", {{"DaemonCommunication", "Timeout = 5"}, {"DaemonCommunication", "ConnectTimeout = 6"}},
     {"zvlib: read section DaemonCommunication: invalid ConnectTimeout 6 (0 to Timeout 5)"}},
    {"LocalAddress that is no Address", {{"DaemonCommunication", "LocalAddress = local:/elsewhere.sock"}},
     {"zvlib: read section DaemonCommunication: LocalAddress local:/elsewhere.sock is not one of Address"}},
    // [Scanning]
    {"no Spool", {{"Scanning", "-Spool"}},
     {"zvlib: read section Scanning: spool directory not specified"}},
    {"no Spool, other texts given",
     {{"Scanning", "-Spool"}, {"Scanning", "PrefixPath = /p"}, {"Scanning", "FilterAccount = u"},
      {"Scanning", "SpoolFilenamesPrefix = s."}, {"Scanning", "DenyList = @DIR@/deny.list"}},
     {"zvlib: read section Scanning: spool directory not specified"}},
    {"SpoolFilesMode 0200", {{"Scanning", "SpoolFilesMode = 0200"}},
     {"zvlib: read section Scanning: access mask 0200 is invalid"}},
    {"SpoolFilesMode 1200 shown as written", {{"Scanning", "SpoolFilesMode = 1200"}},
     {"zvlib: read section Scanning: access mask 01200 is invalid"}},
    {"SpoolFilenamesMode Standard", {{"Scanning", "SpoolFilenamesMode = Standard"}},
     {"zvlib: read section Scanning: invalid naming mode Standard"}},
    {"DenyList missing file", {{"Scanning", "DenyList = @DIR@/none.list"}},
     {"zvlib: read_conf(@CONF@): error in section [Scanning]"}},
    {"DenyList with a bad expression", {{"Scanning", "DenyList = @DIR@/bad.list"}},
     {"zvlib: read_conf(@CONF@): error in section [Scanning]"}},
    // [Logging]
    {"Level Debugging", {{"Logging", "Level = Debugging"}},
     {"zvlib: read section Logging: unsupported log level Debugging specified"}},
    {"SyslogFacility Local8", {{"Logging", "SyslogFacility = Local8"}},
     {"zvlib: read section Logging: unsupported syslog facility Local8 specified"}},
    {"SyslogPriority err", {{"Logging", "SyslogPriority = err"}},
     {"zvlib: read section Logging: unsupported syslog priority err specified"}},
    {"Location in Logging", {{"Logging", "Location = syslog"}},
     {"zvlib: read_section(Logging): parameter Location is obsolete - stop parsing, please read "
      "documentation"}},
    // [Actions]
    {"Incureable cure", {{"Actions", "Incureable = cure"}},
     {"zvlib: read section Actions: invalid action cure on incureable"}},
    {"Infected pass", {{"Actions", "Infected = pass"}},
     {"zvlib: read section Actions: invalid action pass on virus"}},
    {"Suspicious cure", {{"Actions", "Suspicious = cure"}},
     {"zvlib: read section Actions: invalid action cure on suspicious"}},
    {"SkipObject discard", {{"Actions", "SkipObject = discard"}},
     {"zvlib: read section Actions: invalid action discard on skip object"}},
    {"ArchiveRestriction tempfail", {{"Actions", "ArchiveRestriction = tempfail"}},
     {"zvlib: read section Actions: invalid action tempfail on mailbomb"}},
    {"MailbombObject discard", {{"Actions", "MailbombObject = discard"}},
     {"zvlib: read section Actions: invalid action discard on mailbomb"}},
    {"ScanningErrors discard", {{"Actions", "ScanningErrors = discard"}},
     {"zvlib: read section Actions: invalid action discard on scanning errors"}},
    {"ProcessingErrors continue", {{"Actions", "ProcessingErrors = continue"}},
     {"zvlib: read section Actions: invalid action continue on processing errors"}},
    {"RuleFilterAlert pass", {{"Actions", "RuleFilterAlert = pass"}},
     {"zvlib: read section Actions: invalid action pass on rule filter"}},
    {"EmptyFrom reject", {{"Actions", "EmptyFrom = reject"}},
     {"zvlib: read section Actions: invalid action reject on empty From:"}},
    {"an unknown action word", {{"Actions", "Infected = delete"}},
     {"zvlib: read section Actions: invalid action delete on virus"}},
    {"QuarantineFilenamesMode unknown", {{"Actions", "QuarantineFilenamesMode = Unique"}},
     {"zvlib: read section Actions: invalid naming mode Unique"}},
    {"QuarantineFilesMode without read bits",
     {{"Actions", "Quarantine = /var/q"}, {"Actions", "QuarantineFilesMode = 0220"}},
     {"zvlib: read section Actions: access mask 0220 is invalid"}},
    {"MailbombObject with ArchiveRestriction",
     {{"Actions", "MailbombObject = pass"}, {"Actions", "ArchiveRestriction = pass"}},
     {"zvlib: read section Actions: MailbombObject is obsoleted by ArchiveRestriction, cannot be "
      "used together"}},
    {"SpamFilterAlert with RuleFilterAlert",
     {{"Actions", "SpamFilterAlert = reject"}, {"Actions", "RuleFilterAlert = reject"}},
     {"zvlib: read section Actions: SpamFilterAlert is obsoleted by RuleFilterAlert, cannot be "
      "used together"}},
    {"no FilterMail", {{"Actions", "-FilterMail"}},
     {"zvlib: read section Actions: not specified filter mail address"}},
    {"address list missing, texts and lists given",
     {{"Actions", "RedirectMail = r"}, {"Actions", "Quarantine = /var/q"},
      {"Actions", "UnnotificableAddressesList = @DIR@/none.list"}},
     {"zvlib: read_conf(@CONF@): error in section [Actions]"}},
    {"virus list missing after the address list loaded",
     {{"Actions", "UnnotificableAddressesList = @DIR@/maddr.list"},
      {"Actions", "UnnotificableVirusesList = @DIR@/none.list"}},
     {"zvlib: read_conf(@CONF@): error in section [Actions]"}},
    {"address list with a bad expression",
     {{"Actions", "UnnotificableAddressesList = @DIR@/badregex.list"}},
     {"zvlib: read_conf(@CONF@): error in section [Actions]"}},
    {"bad action after the lists and addresses were made",
     {{"Actions", "UnnotificableAddressesList = @DIR@/maddr.list"},
      {"Actions", "UnnotificableVirusesList = @DIR@/virus.list"}, {"Actions", "RedirectMail = r"},
      {"Actions", "Quarantine = /var/q"}, {"Actions", "ProcessingErrors = cure"}},
     {"zvlib: read section Actions: invalid action cure on processing errors"}},
    // notification sections
    {"SenderNotify left on without a template", {{"VirusNotifications", "-SenderNotify"}},
     {"zvlib: read section VirusNotifications: you should specify filename with message template "
      "for sender"}},
    {"AdminNotify on without a template",
     {{"SkipNotifications", "-AdminNotify"}, {"SkipNotifications", "SenderTemplate = /t/s"},
      {"SkipNotifications", "RcptsTemplate = /t/r"}},
     {"zvlib: read section SkipNotifications: you should specify filename with message template "
      "for administrator"}},
    {"RcptsNotify on without a template",
     {{"ErrorNotifications", "RcptsNotify = yes"}, {"ErrorNotifications", "AdminTemplate = /t/a"}},
     {"zvlib: read section ErrorNotifications: you should specify filename with message template "
      "for recipients"}},
    {"MailbombNotifications after ArchiveRestrictionNotifications",
     {{"MailbombNotifications", "SenderNotify = no"}, {"MailbombNotifications", "AdminNotify = no"}},
     {"zvlib: read section MailbombNotifications: is obsoleted by ArchiveRestrictionNotifications, "
      "cannot be used together"}},
    {"ArchiveRestrictionNotifications after MailbombNotifications",
     {{"-ArchiveRestrictionNotifications", ""},
      {"MailbombNotifications", "SenderNotify = no"},
      {"MailbombNotifications", "AdminNotify = no"},
      {"ArchiveRestrictionNotifications", "SenderNotify = no"},
      {"ArchiveRestrictionNotifications", "AdminNotify = no"}},
     {"zvlib: read section ArchiveRestrictionNotifications: obsolete MailbombNotifications, cannot "
      "be used together"}},
    {"neither archive notification section", {{"-ArchiveRestrictionNotifications", ""}},
     {"zvlib: conf: [ArchiveRestrictionNotifications] section missed, init configuration failed"}},
    {"neither archive section, lists loaded",
     {{"-ArchiveRestrictionNotifications", ""}, {"Scanning", "DenyList = @DIR@/deny.list"},
      {"Actions", "UnnotificableVirusesList = @DIR@/virus.list"}},
     {"zvlib: conf: [ArchiveRestrictionNotifications] section missed, init configuration failed"}},
    // [Mailer]
    {"no MailSystem", {{"Mailer", "-MailSystem"}},
     {"zvlib: read section Mailer: this filter work with \"Sendmail\", but mailer not specified"}},
    {"no Sendmail", {{"Mailer", "-Sendmail"}},
     {"zvlib: read section Mailer: sendmail program not specified"}},
    {"MailSystem postfix", {{"Mailer", "-MailSystem"}, {"Mailer", "MailSystem = postfix"}},
     {"zvlib: read section Mailer: this filter work with \"Sendmail\", but conf file for postfix "
      "mailer"}},
    {"no MilterAddress", {{"Mailer", "-MilterAddress"}},
     {"zvlib: read section Mailer: you must specify Milter address from sendmail.cf"}},
    {"NotifySubmitters too many", {{"Mailer", "NotifySubmitters = 65"}},
     {"zvlib: read section Mailer: NotifySubmitters must be from -1 to 64, not 65"}},
    {"NotifySubmitters below -1", {{"Mailer", "NotifySubmitters = -2"}},
     {"zvlib: read section Mailer: NotifySubmitters must be from -1 to 64, not -2"}},
    // [NotificationOptions]
    {"no NotificationOptions section", {{"-NotificationOptions", ""}},
     {"zvlib: read_conf(@CONF@): section [NotificationOptions] missed"}},
    // A failure late in the file, after every list has been loaded.
    {"late failure with every list loaded",
     {{"Scanning", "DenyList = @DIR@/deny.list"},
      {"Actions", "UnnotificableAddressesList = @DIR@/maddr.list"},
      {"Actions", "UnnotificableVirusesList = @DIR@/virus.list"},
      {"VirusNotifications", "AdminTemplate = /t/a"}, {"-Mailer", ""},
      {"Mailer", "MailSystem = qmail"}, {"Mailer", "Sendmail = /usr/sbin/sendmail"}},
     {"zvlib: read section Mailer: this filter work with \"Sendmail\", but conf file for qmail "
      "mailer"}},
};

// The same arrangement as AcceptedTest, with the parameter as an index into refused.
class RefusedTest : public OptionsTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(RefusedTest, FailsWithItsMessage)
{
    const Refused &c = refused[GetParam()];
    // Needed by the case with a bad expression, and written before the load that reads it. Without
    // the file that case would fail because the list is missing, with the same message, and no
    // longer test the expression.
    dir_.write("bad.list", "[version=2]\ndeny to regex [\n");
    LogCapture log(9);
    // A load that succeeds ends the test here, as neither the messages nor the null pointers below
    // would make sense. In that case loaded_ is true and the destructor releases the record.
    ASSERT_EQ(load(c.edits), 0) << c.name;
    for (const std::string &line : c.lines)
        EXPECT_TRUE(log.has_line(expand(line))) << expand(line) << "\n" << log.text();
    // A failure of the reader closes with the same line.
    if (c.lines.front().find("section missed, init") == std::string::npos) {
        // Not expected when the archive notification section is missing. That failure is reported
        // by its own line alone, which the test of message levels confirms by comparing the whole
        // log.
        EXPECT_TRUE(log.has_line("zvlib: conf: configuration loading has been failed"));
    }
    // Nothing of the failed load is left in the record (leaks are the sanitizer build's).
    const zv_settings_t &s = settings_;
    // The pointers come from sections all through the file, so both early and late failures are
    // covered: a missing Address fails in the first section, a wrong MailSystem near the end,
    // after addresses, directories and lists have been stored. The caller does not release after a
    // failure, so whatever stayed here would be lost or used by mistake.
    for (const void *p : {static_cast<const void *>(s.daemon.addresses), (const void *)s.scan.prefix_path,
                          (const void *)s.scan.spool.directory, (const void *)s.scan.deny_list,
                          (const void *)s.actions.filter_address, (const void *)s.actions.redirect_address,
                          (const void *)s.actions.unnotifiable_addresses,
                          (const void *)s.actions.unnotifiable_viruses,
                          (const void *)s.actions.quarantine.directory,
                          (const void *)s.actions.virus_notifications.admin_template,
                          (const void *)s.mailer.sendmail})
        EXPECT_EQ(p, nullptr) << c.name;
}

// The prefix is the same as for the accepted cases, but the full names also contain the fixture,
// so the two suites do not collide.
INSTANTIATE_TEST_SUITE_P(OneKey, RefusedTest, ::testing::Range(size_t{0}, std::size(refused)),
                         [](const auto &info) {
                             std::string n;
                             for (char ch : std::string(refused[info.param].name))
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

// Loads the same good file at rising log levels and shows that each level adds to the one below:
// nothing at 2, two warnings at 3, the file's path at 4. The last two blocks show that the reasons
// for a failure are logged even at level 2.
TEST_F(OptionsTest, MessageLevels)
{
    // The pieces are joined by the compiler into one line. Kept in variables because the
    // comparison below needs the two warnings as complete lines.
    const std::string redirect_warning =
        "zvlib: read section Actions: you do not specify redirect address, infected message would "
        "not been redirected";
    const std::string quarantine_warning =
        "zvlib: read section Actions: you do not specify quarantine directory, infected message "
        "would not been storied";
    {
        LogCapture log(2);  // errors only: a good file says nothing
        ASSERT_EQ(load(std::vector<Edit>{}), 1);
        // Released by hand in each block that loads successfully, because the next load writes
        // into the same record and would overwrite the pointers to what this one allocated.
        zv_release_settings(&settings_);
        loaded_ = false;
        EXPECT_EQ(log.text(), "");
    }
    {
        LogCapture log(3);  // the two warnings
        ASSERT_EQ(load(std::vector<Edit>{}), 1);
        zv_release_settings(&settings_);
        loaded_ = false;
        // Compares the full list, so an additional message at this level fails the test, and so
        // does a change of order: the redirect warning comes before the one about quarantine.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{redirect_warning, quarantine_warning}));
    }
    {
        LogCapture log(4);  // and where the file comes from
        ASSERT_EQ(load(std::vector<Edit>{}), 1);
        zv_release_settings(&settings_);
        loaded_ = false;
        EXPECT_TRUE(log.has_line("zvlib: conf: configuration will been loaded from " + conf_));
        EXPECT_FALSE(log.contains("zvlib: conf: action="));  // the keyword trace is Debug
    }
    {
        LogCapture log(2);
        ASSERT_EQ(load({{"Logging", "Level = Debugging"}}), 0);
        // Two lines tell of the failure at level 2: the section's own message with the offending
        // value, then the reader's closing line.
        EXPECT_TRUE(log.has_line("zvlib: read section Logging: unsupported log level Debugging specified"));
        EXPECT_TRUE(log.has_line("zvlib: conf: configuration loading has been failed"));
    }
    {
        LogCapture log(2);
        ASSERT_EQ(load({{"-ArchiveRestrictionNotifications", ""}}), 0);
        // The comparison with a list of one line shows that the closing line is absent for this
        // failure, which is why RefusedTest makes an exception for it.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "zvlib: conf: [ArchiveRestrictionNotifications] section missed, "
                                   "init configuration failed"}));
    }
}

TEST_F(OptionsTest, MissingFileFails)
{
    LogCapture log(9);
    const std::string path = dir_.file("absent.conf");
    // Called directly, because load() would write the file first. loaded_ stays false and the
    // destructor releases nothing.
    EXPECT_EQ(zv_load_settings(path.c_str(), &settings_), 0);
    EXPECT_TRUE(log.has_line("zvlib: conf: configuration loading has been failed"));
}

TEST_F(OptionsTest, OlderNamesWarn)
{
    LogCapture log(9);
    // Older names are accepted with a warning as long as the newer name is not used beside them,
    // so ArchiveRestrictionNotifications has to be removed here. StripPrefix is a key the reader
    // does not know, and that does not stop the load either.
    ASSERT_EQ(load({{"-ArchiveRestrictionNotifications", ""},
                    {"MailbombNotifications", "SenderNotify = no"},
                    {"MailbombNotifications", "AdminNotify = no"},
                    {"Actions", "MailbombObject = quarantine"},
                    {"Scanning", "StripPrefix = 1"}}),
              1);
    // Two searches in the whole log instead of one exact line, so the words between the section's
    // name and the notice are left open.
    EXPECT_TRUE(log.contains("MailbombNotifications") &&
                log.contains("is obsolete - continue, but please read documentation"))
        << log.text();
    EXPECT_TRUE(log.has_line("zvlib: read_section(Actions): parameter MailbombObject is obsolete - "
                             "continue, but please read documentation"));
    // Still read under the older name, while StripPrefix is only an unknown key.
    EXPECT_EQ(settings_.actions.archive_restriction_action, ZV_ACTION_QUARANTINE);
    // The message goes on after these words, so only its beginning is looked for.
    EXPECT_TRUE(log.contains("zvlib: read_section(Scanning): unknown variable StripPrefix in line"));
}

// A section that appears again replaces the earlier one as a whole. Keys missing from the second
// copy go back to their defaults and do not keep the first copy's values.
TEST_F(OptionsTest, SectionsGivenTwiceKeepTheLaterValues)
{
    // The earlier values, lists included, are released (leaks are the sanitizer build's).
    std::string text = ConfFile()
                           .apply({{"Scanning", "DenyList = @DIR@/deny.list"},
                                   {"Scanning", "PrefixPath = /first"},
                                   {"Actions", "UnnotificableVirusesList = @DIR@/virus.list"},
                                   {"VirusNotifications", "AdminTemplate = /t/first"},
                                   {"NotificationOptions", "FastNotify = yes"},
                                   {"NotificationOptions", "NotifyHashSalt = first"}})
                           .text(dir_.path());
    // Added to the finished text, because apply() would put the lines into the existing section
    // and not open a second one.
    text += "[Scanning]\nSpool = /var/spool/second\nDenyList = " + dir_.path() + "/deny.list\n";
    text += "[Actions]\nFilterMail = second@example.org\nUnnotificableAddressesList = " + dir_.path() +
            "/maddr.list\n";
    // AdminNotify was switched off in the first copy and is left out here, so it returns to its
    // default, on. The template is therefore required.
    text += "[VirusNotifications]\nSenderNotify = no\nAdminTemplate = /t/second\n";
    text += "[NotificationOptions]\n";  // FastNotify off and no salt again: the random key
    LogCapture log(9);
    ASSERT_EQ(load(text), 1) << log.text();
    EXPECT_EQ(str(settings_.scan.spool.directory), "/var/spool/second");
    // PrefixPath was given in the first copy alone, and its value is gone. unnotifiable_viruses
    // below is null for the same reason, while the lists named in the second copies are loaded.
    EXPECT_EQ(settings_.scan.prefix_path, nullptr);
    EXPECT_NE(settings_.scan.deny_list, nullptr);
    EXPECT_EQ(str(settings_.actions.filter_address), "<second@example.org>");
    EXPECT_EQ(settings_.actions.unnotifiable_viruses, nullptr);
    EXPECT_NE(settings_.actions.unnotifiable_addresses, nullptr);
    // The first copy said no. The value 1 is the default of the second copy, which does not
    // mention the key.
    EXPECT_EQ(settings_.actions.virus_notifications.admin_notify, 1);
    EXPECT_EQ(str(settings_.actions.virus_notifications.admin_template), "/t/second");
    EXPECT_EQ(settings_.actions.fast_notify, 0);
    EXPECT_EQ(settings_.actions.seal_key_salted, 0);
}

TEST_F(OptionsTest, WithoutRuleFilterNotificationsNobodyIsNotified)
{
    LogCapture log(0);
    ASSERT_EQ(load(std::vector<Edit>{}), 1);
    const zv_notify_settings_t &n = settings_.actions.rule_filter_notifications;
    EXPECT_EQ(n.sender_notify, 0);
    EXPECT_EQ(n.admin_notify, 0);
    EXPECT_EQ(n.rcpts_notify, 0);
}

TEST_F(OptionsTest, ALoadStartsFromAZeroRecordAndFreshMarks)
{
    // A failed load with MailbombNotifications must not make a later file with
    // ArchiveRestrictionNotifications look like it used both.
    {
        LogCapture log(0);
        // The load gets past MailbombNotifications and fails because NotificationOptions is
        // missing. That leaves the loader with the older name already seen, which is the state a
        // following load must not inherit.
        ASSERT_EQ(load({{"-ArchiveRestrictionNotifications", ""},
                        {"MailbombNotifications", "SenderNotify = no"},
                        {"MailbombNotifications", "AdminNotify = no"},
                        {"-NotificationOptions", ""}}),
                  0);
    }
    LogCapture log(9);
    // The base file uses ArchiveRestrictionNotifications. If the mark for the older section were
    // still set, this load would be refused with the message that the two cannot be used together.
    ASSERT_EQ(load(std::vector<Edit>{}), 1) << log.text();
}

// ---- the salt of the seal key --------------------------------------------------------------

TEST_F(OptionsTest, TheSaltIsNeverLogged)
{
    // The configuration reader reads a line in pieces of 1023 characters and takes the rest
    // of a longer line for a line of its own: a salt line must not be cut where its rest
    // would be named in a message (an unknown key, an unknown section).
    const std::string key = "NotifyHashSalt = ";
    // The key with its " = " takes 17 characters, so the filler has 1006 and the two together are
    // exactly 1023. Whatever a case adds behind them is the start of the next piece the reader
    // takes.
    const std::string filler(1023 - key.size(), 'x');  // fills the first piece of a line
    const std::string too_long =
        "zvlib: read section NotificationOptions: line @SALT@ with NotifyHashSalt is longer than "
        "1023 characters";
    struct Case {
        const char *name;
        std::vector<std::string> lines;  // of [NotificationOptions]
        // Holds the salt itself or, for a cut line, both the filler and the rest. The quoted salt
        // is listed with and without its blanks, so it may not show up in either spelling.
        std::vector<std::string> secrets;  // none may reach the log
        // The expected result of the load. The cases with 0 matter most here, since an error
        // message is where a line's content would be likely to be quoted.
        int rc;
        std::string message;  // logged when not empty; @SALT@ and @NEXT@ stand for the
                               // numbers of the salt line and the line after it
    } cases[] = {
        {"a salt of the site's own", {"FastNotify = yes", key + "Pr1vate-Salt-4711"},
         {"Pr1vate-Salt-4711"}, 1, ""},
        {"a quoted salt with blanks", {"FastNotify = yes", key + "\"Quoted Salt 0815\""},
         {"Quoted Salt 0815", "QuotedSalt0815"}, 1, ""},
        {"a salt without FastNotify", {"FastNotify = no", key + "Idle-Salt-2718"}, {"Idle-Salt-2718"}, 1,
         ""},
        {"a salt before a line the reader refuses",
         {"FastNotify = yes", key + "Refused-Salt-1414", "FastNotify = perhaps"},
         {"Refused-Salt-1414"}, 0, "zvlib: read_section(NotificationOptions): illegal value in line @NEXT@"},
        {"a salt line of 1023 characters", {"FastNotify = yes", key + filler}, {filler}, 1, ""},
        {"the rest of a cut salt line reads as a key",
         {"FastNotify = yes", key + filler + "QuietWombatJumps=over"},
         {"QuietWombatJumps", filler}, 0, too_long},
        {"the rest of a cut salt line reads as a section",
         {"FastNotify = yes", key + filler + "[HiddenSectionTail"},
         {"HiddenSectionTail", filler}, 0, too_long},
        {"the rest of a cut salt line reads as a bad line",
         {"FastNotify = yes", key + filler + "7-Digits-First"},
         {"7-Digits-First", filler}, 0, too_long},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The empty section of the base file is removed first, so the section that the edits
        // create at the end of the file holds the case's lines and nothing else.
        std::vector<Edit> edits{{"-NotificationOptions", ""}};
        for (const std::string &line : c.lines) edits.push_back({"NotificationOptions", line});
        LogCapture log(9);
        const int rc = load(edits);
        // Not fatal, so the log is still searched for the salt when the result is wrong, and the
        // remaining cases run as well.
        EXPECT_EQ(rc, c.rc) << log.text();
        if (rc == 1) {
            // Holds for the case with FastNotify = no too: a salt that is given is used for the
            // key whether or not fast notification is on.
            EXPECT_EQ(settings_.actions.seal_key_salted, 1);
            // Each successful case releases its record before the next turn of the loop loads into
            // it.
            zv_release_settings(&settings_);
            loaded_ = false;
        }
        if (!c.message.empty()) {
            // The number of the salt line in the file written.
            const std::string text = read_file(conf_);
            const size_t at = text.find(key);
            // Without this check a missing key would make the count below run past the end of the
            // text.
            ASSERT_NE(at, std::string::npos);
            const auto number = std::count(text.begin(), text.begin() + at, '\n') + 1;
            const std::string message =
                replace_all(replace_all(c.message, "@SALT@", std::to_string(number)), "@NEXT@",
                            std::to_string(number + 1));
            EXPECT_TRUE(log.has_line(message)) << message << "\n" << log.text();
        }
        // Searched at level 9 and after the release, so the debug trace and anything logged while
        // the record is cleared are included.
        for (const std::string &secret : c.secrets)
            EXPECT_EQ(log.text().find(secret), std::string::npos) << secret << "\n" << log.text();
    }
}

// ---- action keywords, addresses, names -----------------------------------------------------

TEST(SetAction, KeywordsAndSets)
{
    // A word is accepted when it begins with a complete keyword, in large or small letters:
    // "rejected" and "Cured" read as reject and cure, while "re" is too short and " pass" starts
    // with a blank. A known word is still refused when its letter is not in the set, such as cure
    // for an object that cannot be cured.
    struct Case {
        const char *text;
        // One letter for each action that is allowed. The ZV_SET_ constants are such strings for
        // the individual configuration keys.
        const char *set;
        int32_t code;  // 0: refused
    } cases[] = {
        {"pass", "P", ZV_ACTION_PASS},
        {"reject", "R", ZV_ACTION_REJECT},
        {"quarantine", "Q", ZV_ACTION_QUARANTINE},
        {"cure", "C", ZV_ACTION_CURE},
        {"discard", "D", ZV_ACTION_DISCARD},
        {"redirect", "F", ZV_ACTION_REDIRECT},
        {"continue", "U", ZV_ACTION_CONTINUE},
        {"tempfail", "T", ZV_ACTION_TEMPFAIL},
        {"QUARANTINE", ZV_SET_INFECTED, ZV_ACTION_QUARANTINE},
        {"rejected", ZV_SET_SKIP_OBJECT, ZV_ACTION_REJECT},
        {"Cured", ZV_SET_INFECTED, ZV_ACTION_CURE},
        {"cure", ZV_SET_INCUREABLE, 0},
        {"pass", ZV_SET_INFECTED, 0},
        {"reject", ZV_SET_EMPTY_FROM, 0},
        {"re", ZV_SET_SKIP_OBJECT, 0},
        {"", ZV_SET_SCANNING_ERRORS, 0},
        {"?", "?", 0},
        {" pass", "P", 0},
    };
    LogCapture log(9);
    for (const Case &c : cases) {
        // Starts with a value that is not expected from any case, so the check below also shows
        // that a refused word leaves the caller's variable untouched.
        int32_t action = -1;
        const int rc = zv_set_action(c.text, c.set, &action);
        EXPECT_EQ(rc, c.code != 0 ? 1 : 0) << c.text << " in " << c.set;
        EXPECT_EQ(action, c.code != 0 ? c.code : -1) << c.text << " in " << c.set;
    }
    // The Debug trace shows the word as it was written, not the keyword it was read as, together
    // with the letters of ZV_SET_SKIP_OBJECT, the set used with "rejected".
    EXPECT_TRUE(log.has_line("zvlib: conf: action=rejected, set=PRF?Q"));
}

TEST(SetMailaddr, AngleBrackets)
{
    struct Case {
        const char *text;
        const char *stored;
    } cases[] = {
        {"postmaster", "<postmaster>"},
        {"", "<>"},
        {"<root@example.org>", "<root@example.org>"},
        {"root@example.org>", "root@example.org>"},
        {"<root@example.org", "<<root@example.org>"},
        {"a>b", "a>b"},
    };
    for (const Case &c : cases) {
        char *address = nullptr;
        ASSERT_EQ(zv_set_mailaddr(c.text, &address), 1) << c.text;
        EXPECT_STREQ(address, c.stored);
        // The stored text belongs to the caller and is released with free, not delete.
        std::free(address);
    }
    LogCapture log(9);
    char *address = nullptr;
    // A null text is an ordinary failure: it is logged, returns 0 and leaves the pointer null. A
    // null place for the result is treated as a programming error and aborts, as the death test
    // below shows.
    EXPECT_EQ(zv_set_mailaddr(nullptr, &address), 0);
    EXPECT_EQ(address, nullptr);
    EXPECT_TRUE(log.has_line("zvlib: conf: null mail address specified"));
}

TEST(NameLookup, PrefixRule)
{
    // The rule runs opposite to that of the action words: here the value has to be a beginning of
    // the table's name, without regard to case. "d" finds Debug, while "Debugging" is longer than
    // the name and is refused. "Local" begins several facility names and gives Local0.
    struct Case {
        const char *value;
        const zv_name_t *table;
        // None of the codes expected from the tables is -1, so it can serve as the mark for a
        // value that is not found.
        int32_t code;  // -1: not found
    } cases[] = {
        {"d", zv_level_names, ZVC_LOG_DEBUG},
        {"", zv_level_names, ZVC_LOG_QUIET},
        {"ERR", zv_level_names, ZVC_LOG_ERRORS},
        {"Info", zv_level_names, ZVC_LOG_INFO},
        {"Debugging", zv_level_names, -1},
        {"Verbosely", zv_level_names, -1},
        {"x", zv_level_names, -1},
        {"loc", zv_facility_names, LOG_LOCAL0},
        {"Local5", zv_facility_names, LOG_LOCAL5},
        {"m", zv_facility_names, LOG_MAIL},
        {"d", zv_facility_names, LOG_DAEMON},
        {"Local", zv_facility_names, LOG_LOCAL0},
        {"user", zv_facility_names, -1},
        {"a", zv_priority_names, LOG_ALERT},
        {"N", zv_priority_names, LOG_NOTICE},
        {"i", zv_priority_names, LOG_INFO},
        {"debug", zv_priority_names, LOG_DEBUG},
        {"s", zv_naming_names, ZV_NAMING_STD},
        {"T", zv_naming_names, ZV_NAMING_TAI},
        {"rand", zv_naming_names, ZV_NAMING_RAND48},
        {"Rand48x", zv_naming_names, -1},
    };
    for (const Case &c : cases) {
        // Set anew for each case, so a lookup that fails has to leave -1 in place and cannot pass
        // with the code of the case before.
        int32_t code = -1;
        EXPECT_EQ(zv_name_lookup(c.value, c.table, &code), c.code != -1 ? 1 : 0) << c.value;
        EXPECT_EQ(code, c.code) << c.value;
    }
}

// ---- the action dump -----------------------------------------------------------------------

TEST_F(OptionsTest, ActionDumpOfTheDefaultSet)
{
    {
        // A capture of its own that ends with the block, so the messages of the load do not mix
        // with the dump, whose lines are compared as a complete list below.
        LogCapture quiet(0);
        ASSERT_EQ(load(std::vector<Edit>{}), 1);
    }
    LogCapture log(5);
    zv_print_actions(&settings_.actions);
    // The letters are those used in the sets of allowed actions, for example Q for quarantine and
    // U for continue. The whole set takes one line.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "zvlib: actions: incureable=Q infected=Q, suspicious=Q, skip=R, "
                  "archive_restriction=R, scanning_error=Q, processing_error=Q, empty_from=U, "
                  "rule_filter=Q"});
}

TEST(ActionDump, EveryLetterAndUnknownCodes)
{
    // Filled by hand, not from a file, so that it can hold a code the loader would not store. The
    // eight actions are used once each and one field has no action, so two fields printed in each
    // other's place would be noticed.
    zv_action_set_t a{};
    a.incurable_action = ZV_ACTION_REDIRECT;
    a.infected_action = ZV_ACTION_CURE;
    a.suspicious_action = ZV_ACTION_PASS;
    a.skip_object_action = ZV_ACTION_REJECT;
    a.archive_restriction_action = ZV_ACTION_QUARANTINE;
    a.scanning_errors_action = ZV_ACTION_TEMPFAIL;
    // Not the code of an action. The dump prints "?" for it and carries on with the remaining
    // fields.
    a.processing_errors_action = 0;
    a.empty_from_action = ZV_ACTION_CONTINUE;
    a.rule_filter_action = ZV_ACTION_DISCARD;
    {
        // Together with the capture at level 5 below, this tests both sides of the limit from
        // which the dump is logged.
        LogCapture log(4);  // below Verbose: nothing
        zv_print_actions(&a);
        EXPECT_EQ(log.text(), "");
    }
    LogCapture log(5);
    zv_print_actions(&a);
    EXPECT_TRUE(log.has_line("zvlib: actions: incureable=F infected=C, suspicious=P, skip=R, "
                             "archive_restriction=Q, scanning_error=T, processing_error=?, "
                             "empty_from=U, rule_filter=D"))
        << log.text();
}

// ---- programming errors --------------------------------------------------------------------

TEST(OptionsDeathTest, NullArgumentsAbort)
{
    // In this style the child process starts the test program again and runs this test from its
    // beginning, instead of going on from a fork. That stays reliable when the process has
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A valid place for the result, so that in the first two checks the one null argument is the
    // sole reason to abort.
    int32_t action = 0;
    // The statement runs in a child process, so its logger has to be set up there and the test's
    // own logger is not affected. The log goes to the console because EXPECT_DEATH matches the
    // child's error output. The pattern leaves the number in parentheses open, so it does not
    // depend on where the check stands in the source.
    EXPECT_DEATH(
        {
            zvc_log_init("console", 2, 0, 0);
            zv_set_action(nullptr, "P", &action);
        },
        "ASSERTION in zv_options\\([0-9]+\\): FATAL ERROR: failed text != nullptr");
    EXPECT_DEATH(
        {
            zvc_log_init("console", 2, 0, 0);
            zv_set_action("pass", nullptr, &action);
        },
        "ASSERTION in zv_options\\([0-9]+\\): FATAL ERROR: failed set != nullptr");
    // "pass" is allowed by the set "P", so the call would succeed if it had somewhere to store the
    // code.
    EXPECT_DEATH(
        {
            zvc_log_init("console", 2, 0, 0);
            zv_set_action("pass", "P", nullptr);
        },
        "ASSERTION in zv_options\\([0-9]+\\): FATAL ERROR: failed action != nullptr");
    // The text is valid here. A null text with a valid place for the result does not abort but
    // returns 0, which the test of mail addresses covers.
    EXPECT_DEATH(
        {
            zvc_log_init("console", 2, 0, 0);
            zv_set_mailaddr("a", nullptr);
        },
        "ASSERTION in zv_options\\([0-9]+\\): FATAL ERROR: failed address != nullptr");
}

}  // namespace
