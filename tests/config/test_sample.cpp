// The shipped sample configuration and notification templates: the configuration loads as
// it stands into the expected record, its commented-out keys load too, and every template
// is a usable message made of known macros.
#include "log_capture.h"
#include "settings_util.h"
#include "tmpdir.h"
#include "zv_options.h"
#include "zvc_lib.h"
#include "zvc_log.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ZV_SOURCE_DIR has to be defined by the build as a string literal. sample_path is built from
// etc_dir, so this definition must stay first: objects of one source file are initialized in the
// order they are written.
const std::string etc_dir = std::string(ZV_SOURCE_DIR) + "/etc";
const std::string sample_path = etc_dir + "/zelvo_smf.conf";

// Splits at newlines and drops them. An empty line in the middle is kept as an empty string, but a
// final newline adds none: "a\n\nb\n" gives "a", "" and "b". The template test relies on this to
// find the empty line that ends the header.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Loads path into a record released at the end of the scope.
class Loaded {
public:
    // The default initializers below have already run here, so the record is all zero when the
    // load begins.
    explicit Loaded(const std::string &path) { rc_ = zv_load_settings(path.c_str(), &settings_); }
    ~Loaded()
    {
        // Only a load that returned 1 leaves something to release.
        if (rc_ == 1) zv_release_settings(&settings_);
    }
    // A copy would hold the same pointers, and both destructors would release them.
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    int rc() const { return rc_; }
    // To be read only after rc() has been found to be 1. The reference and the texts in the record
    // last no longer than this object.
    const zv_settings_t &operator*() const { return settings_; }

private:
    zv_settings_t settings_{};
    int rc_ = 0;
};

// Nothing in the log says that a key or section was not understood or is out of date.
void expect_every_name_known(const LogCapture &log)
{
    // A load can return 1 and still fail here: an outdated or misspelt name in the sample is a
    // fault even if the loader merely logs it. Each word is looked for separately so that a
    // failure says which one was found.
    for (const char *word : {"unknown variable", "unknown section", "obsolete", "missed", "illegal"})
        EXPECT_FALSE(log.contains(word)) << word << "\n" << log.text();
}

TEST(SampleConfiguration, LoadsIntoTheDocumentedRecord)
{
    // The capture has to be set up before the load in order to see its messages. As it is declared
    // first, it is also destroyed last, after the record has been released.
    LogCapture log(9);
    Loaded loaded(sample_path);
    ASSERT_EQ(loaded.rc(), 1) << log.text();
    expect_every_name_known(log);
    // The sample leaves RedirectMail commented out, so this notice is expected and
    // redirect_address is null further down. The next test enables the key and checks that the
    // notice is gone.
    EXPECT_TRUE(log.has_line("zvlib: read section Actions: you do not specify redirect address, "
                             "infected message would not been redirected"));
    const zv_settings_t &s = *loaded;

    EXPECT_EQ(items(s.daemon.addresses), std::vector<std::string>{"inet:3000@localhost"});
    EXPECT_EQ(s.daemon.cache, 0);
    EXPECT_EQ(s.daemon.timeout, 120);

    EXPECT_EQ(s.scan.heuristic, 1);
    EXPECT_EQ(str(s.scan.prefix_path), "");
    EXPECT_EQ(s.scan.strip_path, 0u);
    // The whole value is compared, so any further report flag that is switched on fails the test
    // too.
    EXPECT_EQ(s.scan.report_flags, uint32_t{ZVC_OPT_REPORT | ZVC_OPT_CODES});
    EXPECT_EQ(s.scan.report_max_size, 4096);
    EXPECT_EQ(s.scan.local_scan, 1);
    EXPECT_EQ(s.scan.rule_filter, 0);
    EXPECT_EQ(str(s.scan.spool.directory), "/var/spool/zelvo");
    EXPECT_EQ(str(s.scan.spool.prefix), "zelvo.tmp.");
    EXPECT_EQ(s.scan.spool.permissions, 0600);
    EXPECT_EQ(s.scan.spool.naming, ZV_NAMING_STD);
    EXPECT_EQ(s.scan.deny_on_one, 0);
    EXPECT_EQ(s.scan.deny_list, nullptr);
    EXPECT_EQ(s.scan.filter_account, nullptr);

    EXPECT_EQ(s.log.level, ZVC_LOG_ALERTS);
    EXPECT_EQ(s.log.debug_spool, 0);
    EXPECT_EQ(s.log.facility, LOG_MAIL);
    EXPECT_EQ(s.log.priority, LOG_INFO);

    const zv_action_set_t &a = s.actions;
    EXPECT_EQ(a.rule_filter_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(a.empty_from_action, ZV_ACTION_CONTINUE);
    EXPECT_EQ(a.incurable_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(a.suspicious_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(a.infected_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(a.skip_object_action, ZV_ACTION_REJECT);
    EXPECT_EQ(a.archive_restriction_action, ZV_ACTION_REJECT);
    EXPECT_EQ(a.scanning_errors_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(a.processing_errors_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(str(a.administrator_address), "<postmaster>");
    EXPECT_EQ(str(a.filter_address), "<zelvo-daemon@localhost>");
    EXPECT_EQ(a.redirect_address, nullptr);
    EXPECT_EQ(a.unnotifiable_viruses, nullptr);
    EXPECT_EQ(a.unnotifiable_addresses, nullptr);
    EXPECT_EQ(str(a.quarantine.directory), "/var/spool/zelvo/quarantine");
    EXPECT_EQ(str(a.quarantine.prefix), "zelvo.quarantine.");
    EXPECT_EQ(a.quarantine.permissions, 0600);
    EXPECT_EQ(a.quarantine.naming, ZV_NAMING_STD);
    EXPECT_EQ(a.quarantine_move, 1);

    // The kind is also the stem of the template file names, so one row yields all three paths of a
    // block.
    struct Block {
        const char *kind;
        const zv_notify_settings_t *notify;
        int sender, admin, rcpts;
    } blocks[] = {
        {"virus", &a.virus_notifications, 0, 1, 0},
        {"skip", &a.skip_notifications, 0, 1, 0},
        {"archive", &a.archive_restriction_notifications, 0, 1, 0},
        {"error", &a.error_notifications, 0, 1, 0},
        {"rulefilter", &a.rule_filter_notifications, 0, 1, 0},
    };
    // For virus the sender template must be "/etc/zelvo/templates/virus_sender.tmpl". The paths
    // are expected even where the notice is off, so an administrator can switch one on without
    // adding a path. They are the installed places; the files themselves are checked in the source
    // tree by the template test.
    for (const Block &b : blocks) {
        const std::string dir = "/etc/zelvo/templates/";
        EXPECT_EQ(b.notify->sender_notify, b.sender) << b.kind;
        EXPECT_EQ(b.notify->admin_notify, b.admin) << b.kind;
        EXPECT_EQ(b.notify->rcpts_notify, b.rcpts) << b.kind;
        EXPECT_EQ(str(b.notify->sender_template), dir + b.kind + "_sender.tmpl");
        EXPECT_EQ(str(b.notify->admin_template), dir + b.kind + "_admin.tmpl");
        EXPECT_EQ(str(b.notify->rcpts_template), dir + b.kind + "_rcpts.tmpl");
    }
    EXPECT_EQ(a.seal_key_salted, 0);
    EXPECT_EQ(a.fast_notify, 0);

    EXPECT_EQ(str(s.mailer.mail_system), "Sendmail");
    EXPECT_EQ(str(s.mailer.sendmail), "/usr/sbin/sendmail");
    EXPECT_EQ(str(s.mailer.milter_address), "unix:/var/run/zelvo/zelvo-smf.sock");
    EXPECT_EQ(s.mailer.milter_timeout, 7210);
    EXPECT_EQ(s.mailer.milter_debug_level, 0);
    EXPECT_EQ(s.mailer.milter_pended_connections, 32);
    // Sized from the machine: half the processors online, from 2 to 8.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // The expected number depends on the machine running the test. One processor gives 0, raised
    // to 2; 12 give 6; 32 give 16, lowered to 8. If sysconf fails with -1, the division gives 0
    // and the result is again 2.
    EXPECT_EQ(s.mailer.notify_submitters, std::clamp<long>(online / 2, 2, 8)) << online << " processors";

    EXPECT_EQ(s.ops.daemon_unavailable, ZV_ACTION_REJECT);
    EXPECT_EQ(s.ops.tag_headers, 0);
    EXPECT_EQ(s.ops.stats_interval, 0);
    EXPECT_EQ(s.ops.stats_file, nullptr);
}

TEST(SampleConfiguration, CommentedOutKeysLoadWhenEnabled)
{
    // The keys shown commented out, enabled, with FastNotify and a salt of the admin's own.
    // The rule lists they name are the samples beside the configuration.
    std::string text = read_file(sample_path);
    std::set<std::string> enabled;
    std::string out;
    for (const std::string &line : split_lines(text)) {
        // A key that is commented out has its capital letter directly after the "#", while prose
        // has a space there and is left alone. The cast is needed because isupper is undefined for
        // a negative char, which a byte beyond ASCII can be.
        if (line.size() > 1 && line[0] == '#' && std::isupper(static_cast<unsigned char>(line[1])) &&
            line.find(" = ") != std::string::npos) {
            // The length is the position of the first space less one, for the "#". In "#DenyList =
            // ..." the space is at 9, so the 8 letters of DenyList are taken.
            enabled.insert(line.substr(1, line.find(' ') - 1));
            std::string key_line = line.substr(1);
            const std::string installed = " = /etc/zelvo/";
            // Points a list at the source tree, since the sample names the place it is installed
            // to: "DenyList = /etc/zelvo/x" becomes DenyList with the quoted path of x below
            // etc_dir. Values elsewhere, such as the statistics file, stay as they are, and so do
            // the paths of keys that were already active.
            if (const size_t at = key_line.find(installed); at != std::string::npos)
                key_line = key_line.substr(0, at) + " = \"" + etc_dir + "/" +
                           key_line.substr(at + installed.size()) + "\"";
            out += key_line + "\n";
        } else if (line == "FastNotify = no") {
            // This and the salt line below are replaced only when they match exactly. If their
            // wording in the sample changes, they pass through untouched, and the checks of
            // fast_notify and seal_key_salted are what reveals it.
            out += "FastNotify = yes\n";
        } else if (line == "NotifyHashSalt =") {
            out += "NotifyHashSalt = \"a secret of the site\"\n";
        } else {
            out += line + "\n";
        }
    }
    // The exact set is required, so a key that is newly commented out in the sample has to be
    // added here along with a check of its value. It also keeps the test from passing with nothing
    // enabled, should the pattern above stop matching.
    EXPECT_EQ(enabled, (std::set<std::string>{"FilterAccount", "RedirectMail", "DenyList",
                                               "UnnotificableAddressesList",
                                               "UnnotificableVirusesList", "StatsInterval",
                                               "StatsFile", "NotifySubmitters"}));
    TempDir dir;
    const std::string path = dir.write("zelvo_smf.conf", out);
    LogCapture log(9);
    Loaded loaded(path);
    ASSERT_EQ(loaded.rc(), 1) << log.text();
    expect_every_name_known(log);
    EXPECT_FALSE(log.contains("you do not specify"));
    EXPECT_EQ(str((*loaded).scan.filter_account), "zelvo");
    EXPECT_EQ(str((*loaded).actions.redirect_address), "<virus-collector@localhost>");
    EXPECT_EQ((*loaded).actions.fast_notify, 1);
    EXPECT_EQ((*loaded).actions.seal_key_salted, 1);
    EXPECT_EQ((*loaded).ops.stats_interval, 60);
    EXPECT_EQ(str((*loaded).ops.stats_file), "/var/lib/prometheus/node-exporter/zelvo_smf.prom");
    EXPECT_EQ((*loaded).mailer.notify_submitters, 4);
    // The salt is secret, so no message of the load may show it, even at this log level.
    EXPECT_FALSE(log.contains("secret of the site"));
    // The sample rule lists are loaded and say what their comments promise.
    const zv_user_list_t *deny = (*loaded).scan.deny_list;
    ASSERT_NE(deny, nullptr);
    // Each list is tried with one entry that must match and one that must not, so a list that is
    // empty or matches everything fails.
    const zv_user_t *monitor = find_user(deny, "<monitor-7@example.com>", ZV_WHERE_FROM);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(user_allowed(monitor), 0);
    EXPECT_EQ(find_user(deny, "<alice@example.org>", ZV_WHERE_FROM), nullptr);
    const zv_maddr_list_t *unnotified = (*loaded).actions.unnotifiable_addresses;
    ASSERT_NE(unnotified, nullptr);
    // The answer says whether the address may be notified, so an address on the list gives 0 and
    // one that is absent gives 1.
    EXPECT_EQ(maddr_notifiable(unnotified, "postmaster@example.org", ZV_WHERE_TO), 0);
    EXPECT_EQ(maddr_notifiable(unnotified, "alice@example.org", ZV_WHERE_TO), 1);
    const zv_virus_list_t *viruses = (*loaded).actions.unnotifiable_viruses;
    ASSERT_NE(viruses, nullptr);
    EXPECT_NE(find_virus(viruses, "EICAR-Test-File"), nullptr);
    EXPECT_EQ(find_virus(viruses, "Harmless.Name"), nullptr);
}

// ---- templates -------------------------------------------------------------------------------

// The macro names, each with its closing "$".
const char *const macros[] = {"REPORT$",     "DAEMON_REPORT$", "VIRUS_LIST$",    "SCAN_STAT$",
                              "POSTMASTER$", "FILTER_MAIL$",   "SENDER$",        "RCPTS$",
                              "SUBJECT$",    "MSGID$",         "FULLHEADERS$",   "ARCHIVE_RECORD$"};

// The macros a text uses; an empty result with ok false when a "$" begins none.
std::set<std::string> used_macros(const std::string &text, bool &ok)
{
    std::set<std::string> used;
    ok = true;
    // After a match the position moves past the closing "$", or that one would be taken for the
    // start of another macro. For "$SENDER$" at 0 the search goes on at 8.
    for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at)) {
        bool matched = false;
        for (const char *m : macros) {
            // The name must begin right after the "$" and include its closing one, so
            // "$DAEMON_REPORT$" is not counted as REPORT$ and the order of the array does not
            // matter. A "$" at the very end of the text is compared with nothing and matches none.
            if (text.compare(at + 1, std::strlen(m), m) == 0) {
                used.insert(m);
                at += 1 + std::strlen(m);
                matched = true;
                break;
            }
        }
        if (!matched) {
            // The scan goes on after a stray "$", so macros found elsewhere are still returned:
            // "$SENDER$ owes $5" gives SENDER$ with ok false.
            ok = false;
            ++at;
        }
    }
    return used;
}

TEST(Templates, EverySectionAndTargetHasAUsableTemplate)
{
    const char *const kinds[] = {"virus", "skip", "archive", "error", "rulefilter"};
    struct Target {
        const char *name;
        const char *to;  // what the To: line names
    } targets[] = {{"sender", "To: $SENDER$"}, {"admin", "To: $POSTMASTER$"}, {"rcpts", "To: $RCPTS$"}};

    // Collects the 15 names, five kinds times three targets, for the comparison with the directory
    // at the end.
    std::set<std::string> expected;
    for (const char *kind : kinds) {
        for (const Target &t : targets) {
            const std::string name = std::string(kind) + "_" + t.name + ".tmpl";
            expected.insert(name);
            const std::string path = etc_dir + "/templates/" + name;
            const std::string text = read_file(path);
            ASSERT_FALSE(text.empty()) << path;
            const std::vector<std::string> lines = split_lines(text);
            ASSERT_GE(lines.size(), 5u) << path;
            EXPECT_TRUE(lines[0].starts_with("From: ")) << path;
            EXPECT_NE(lines[0].find("$FILTER_MAIL$"), std::string::npos) << path;
            // The whole line is compared, so a template for one target cannot address another. The
            // From line has only to contain its macro and may carry a display name.
            EXPECT_EQ(lines[1], t.to) << path;
            EXPECT_TRUE(lines[2].starts_with("Subject: ")) << path;
            // An automatic reply to a notification would start a loop (RFC 3834).
            EXPECT_EQ(lines[3], "Auto-Submitted: auto-generated") << path;
            EXPECT_EQ(lines[4], "") << path << ": the header ends with an empty line";
            // Read in chunks of 127 characters: a line that fits keeps its macros whole.
            for (const std::string &line : lines) EXPECT_LT(line.size() + 1, 127u) << path << ": " << line;
            bool ok = false;
            const std::set<std::string> used = used_macros(text, ok);
            EXPECT_TRUE(ok) << path << ": a \"$\" that begins no macro";
            // This looks for the exact name in the set, so the permitted DAEMON_REPORT$ does not
            // trip it.
            EXPECT_FALSE(used.contains("REPORT$")) << path << ": the obsolete combined macro";
            // Only the administrator's templates must carry the technical details; those for
            // senders and recipients may leave them out.
            if (std::string(t.name) == "admin") {
                for (const char *m : {"DAEMON_REPORT$", "VIRUS_LIST$", "SCAN_STAT$", "FULLHEADERS$",
                                      "ARCHIVE_RECORD$", "MSGID$"})
                    EXPECT_TRUE(used.contains(m)) << path << " lacks $" << m;
            }
        }
    }
    // Nothing else lies in the directory.
    std::set<std::string> present;
    // Comparing sets makes the order in which the directory is read irrelevant. A missing template
    // has already stopped the test above, so what this finds is a file left over or added without
    // a kind or target of its own.
    for (const auto &entry : std::filesystem::directory_iterator(etc_dir + "/templates"))
        present.insert(entry.path().filename().string());
    EXPECT_EQ(present, expected);
}

}  // namespace
