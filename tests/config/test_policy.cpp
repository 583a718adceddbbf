// Per-recipient policies on loaded settings records: which policy a recipient and client
// get from the rule list (a table), what a policy's view overrides and inherits, "strictest
// wins" over several policies (a table), the views rebuilt from changed record values,
// and the choice made from many threads at once.
#include "log_capture.h"
#include "tmpdir.h"
#include "zv_options.h"
#include "zv_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kRules =
    "# first match wins\n"
    "default to exact postmaster@quarantine.example\n"
    "exempt to regex ^abuse@\n"
    "quarantine domain quarantine.example\n"
    "rejecting domain .reject.example\n"
    "rejecting to subst @reject.example\n"
    "outbound auth\n"
    "outbound network 198.51.100.0/24\n"
    "outbound network 10.1.0.0/15\n"
    "outbound network 2001:db8:1::/48\n"
    "submission daemon exact ORIGINATING\n"
    "submission daemon regex ^MSA\n";

// Here rules is the path of the rule list file, not the rule text. The text of extra goes in last,
// after [Policy exempt], so it has to open a section of its own unless its keys are meant for
// exempt. Each key a [Policy ...] section leaves out is taken from the sections above, such as
// Infected = discard.
std::string conf_text(const std::string &rules, const std::string &extra)
{
    return "[DaemonCommunication]\nAddress = local:/var/run/zelvod.sock\n"
           "[Scanning]\nSpool = /var/spool/zelvo\nPolicyList = " +
           rules +
           "\n"
           "[Logging]\n"
           "[Actions]\nFilterMail = filter@example.org\nInfected = discard\n"
           "[VirusNotifications]\nSenderNotify = no\nAdminNotify = no\n"
           "[SkipNotifications]\nSenderNotify = no\nAdminNotify = no\n"
           "[ArchiveRestrictionNotifications]\nSenderNotify = no\nAdminNotify = no\n"
           "[ErrorNotifications]\nSenderNotify = no\nAdminNotify = no\n"
           "[Mailer]\nMailSystem = Sendmail\nSendmail = /usr/sbin/sendmail\n"
           "MilterAddress = local:/var/run/zelvo-smf.sock\n"
           "[NotificationOptions]\n"
           "[Policy quarantine]\nInfected = quarantine\nVirusNotifications.AdminNotify = yes\n"
           "VirusNotifications.AdminTemplate = /etc/zelvo/virus_admin.tmpl\n"
           "[Policy rejecting]\nInfected = reject\nSuspicious = pass\nAdminMail = abuse-desk@example.org\n"
           "[Policy outbound]\nInfected = redirect\nRedirectMail = hold@example.org\nTagHeaders = yes\n"
           "[Policy submission]\nInfected = cure\nIncureable = reject\n"
           "[Policy exempt]\nScan = no\n" +
           extra;
}

// Each test gets a fresh fixture and so a record, directory and log of its own. A test calls
// load() first and goes on only if it returns 1, because the policy calls read settings_.policies.
class PolicyTest : public ::testing::Test {
protected:
    PolicyTest() { std::memset(&settings_, 0, sizeof settings_); }
    ~PolicyTest() override
    {
        // Only a loaded record is released. This body runs before the members are destroyed, so
        // the log capture and the directory still exist during the release.
        if (loaded_) zv_release_settings(&settings_);
    }

    // Writes both files anew and loads them into settings_. A record loaded earlier is not
    // released here: a test that loads more than once has to release it and clear loaded_ before
    // the next call, or its memory is lost.
    int load(const std::string &rules = kRules, const std::string &extra = "")
    {
        const std::string list = dir_.write("policy.list", rules);
        const std::string conf = dir_.write("zelvo_smf.conf", conf_text(list, extra));
        loaded_ = zv_load_settings(conf.c_str(), &settings_) == 1;
        return loaded_ ? 1 : 0;
    }

    // Finds a view by its policy's name. The reference points into the policies of settings_ and
    // ends with their release. An unknown name marks the test as failed but does not stop it, so
    // the record itself is returned to give the caller something valid to read.
    const zv_settings_t &view(const char *name)
    {
        for (int i = 0; i < zv_policy_count(settings_.policies); ++i)
            if (std::strcmp(zv_policy_name(settings_.policies, i), name) == 0)
                return *zv_policy_view(settings_.policies, i);
        ADD_FAILURE() << "no policy " << name;
        return settings_;
    }

    TempDir dir_;
    LogCapture log_{5};
    zv_settings_t settings_;
    bool loaded_ = false;
};

struct Choice {
    const char *rcpt;
    const char *auth;
    const char *addr;
    const char *daemon;
    const char *policy;
};

const Choice kChoices[] = {
    {"<bob@other.example>", nullptr, "192.0.2.1", "MTA", "default"},
    {"<bob@quarantine.example>", nullptr, nullptr, nullptr, "quarantine"},
    {"<BOB@Quarantine.Example>", nullptr, nullptr, nullptr, "quarantine"},   // domains ignore case
    {"<bob@sub.quarantine.example>", nullptr, nullptr, nullptr, "default"},  // no leading "."
    {"<postmaster@quarantine.example>", nullptr, nullptr, nullptr, "default"},  // first match wins
    {"abuse@quarantine.example", nullptr, nullptr, nullptr, "exempt"},       // without brackets
    {"<bob@mx.reject.example>", nullptr, nullptr, nullptr, "rejecting"},     // ".domain": below it
    {"<bob@reject.example>", nullptr, nullptr, nullptr, "rejecting"},        // subst
    {"<bob@other.example>", "alice", nullptr, nullptr, "outbound"},          // {auth_authen}
    {"<bob@other.example>", "", nullptr, nullptr, "default"},                // empty: not authenticated
    {"<bob@other.example>", nullptr, "198.51.100.255", nullptr, "outbound"},
    {"<bob@other.example>", nullptr, "198.51.101.0", nullptr, "default"},
    {"<bob@other.example>", nullptr, "10.0.255.255", nullptr, "outbound"},   // /15 covers 10.0 and 10.1
    {"<bob@other.example>", nullptr, "10.2.0.0", nullptr, "default"},
    {"<bob@other.example>", nullptr, "::ffff:198.51.100.9", nullptr, "outbound"},  // mapped IPv4
    {"<bob@other.example>", nullptr, "IPv6:2001:db8:1:ffff::1", nullptr, "outbound"},
    {"<bob@other.example>", nullptr, "2001:db8:2::1", nullptr, "default"},
    {"<bob@other.example>", nullptr, "not-an-address", nullptr, "default"},
    {"<bob@other.example>", nullptr, nullptr, "ORIGINATING", "submission"},
    {"<bob@other.example>", nullptr, nullptr, "originating", "submission"},  // exact ignores case
    {"<bob@other.example>", nullptr, nullptr, "msa-587", "submission"},      // regex ignores case
    {"<bob@other.example>", nullptr, nullptr, "ORIG", "default"},
};

TEST_F(PolicyTest, TheFirstMatchingRuleChoosesThePolicy)
{
    ASSERT_EQ(load(), 1) << log_.text();
    for (const Choice &c : kChoices) {
        const zv_policy_client_t client{c.auth, c.addr, c.daemon};
        const int index = zv_policy_choose(settings_.policies, c.rcpt, client);
        EXPECT_STREQ(zv_policy_name(settings_.policies, index), c.policy)
            << c.rcpt << " auth=" << (c.auth ? c.auth : "-") << " addr=" << (c.addr ? c.addr : "-")
            << " daemon=" << (c.daemon ? c.daemon : "-");
    }
}

TEST_F(PolicyTest, AViewOverridesItsKeysAndInheritsTheRest)
{
    ASSERT_EQ(load(), 1) << log_.text();
    EXPECT_STREQ(settings_.actions.policy_name, "default");
    EXPECT_EQ(settings_.actions.infected_action, ZV_ACTION_DISCARD);
    const zv_settings_t &q = view("quarantine");
    EXPECT_STREQ(q.actions.policy_name, "quarantine");
    EXPECT_EQ(q.actions.infected_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(q.actions.virus_notifications.admin_notify, 1);
    EXPECT_STREQ(q.actions.virus_notifications.admin_template, "/etc/zelvo/virus_admin.tmpl");
    EXPECT_EQ(q.actions.virus_notifications.sender_notify, 0);  // inherited
    EXPECT_EQ(q.actions.suspicious_action, ZV_ACTION_QUARANTINE);
    // This compares addresses, not characters: the view shares the text with the record. A view
    // therefore must not be released by itself or used after the record is gone.
    EXPECT_EQ(q.scan.spool.directory, settings_.scan.spool.directory);  // the record's own text
    // A view carries no policy list, so a policy cannot be chosen from within a view.
    EXPECT_EQ(q.policies, nullptr);
    const zv_settings_t &r = view("rejecting");
    EXPECT_EQ(r.actions.suspicious_action, ZV_ACTION_PASS);
    // The address is written bare in the section and comes out in angle brackets, and the record
    // keeps its own administrator address beside it.
    EXPECT_STREQ(r.actions.administrator_address, "<abuse-desk@example.org>");
    EXPECT_STREQ(settings_.actions.administrator_address, "<postmaster>");
    EXPECT_EQ(view("outbound").ops.tag_headers, 1);
    EXPECT_STREQ(view("outbound").actions.redirect_address, "<hold@example.org>");
    EXPECT_EQ(settings_.ops.tag_headers, 0);
    // The record itself does not tag, but outbound does, and one such policy is enough for a true
    // answer.
    EXPECT_TRUE(zv_policy_any_tagging(settings_.policies));
    EXPECT_EQ(view("exempt").scan.unscanned, 1);
    EXPECT_EQ(settings_.scan.unscanned, 0);
    // The record's own values change (a reload keeps a restart-only one): the views follow.
    settings_.actions.skip_object_action = ZV_ACTION_QUARANTINE;
    // The views hold values of their own, so a change to the record reaches them only through this
    // call. It must bring in the new inherited value and still leave Infected = reject, which the
    // rejecting policy sets itself.
    zv_policy_apply(&settings_);
    EXPECT_EQ(view("rejecting").actions.skip_object_action, ZV_ACTION_QUARANTINE);
    EXPECT_EQ(view("rejecting").actions.infected_action, ZV_ACTION_REJECT);
}

// One row: the policies in the order they are passed, the expected result of the merge, and the
// joined name, which keeps that order.
struct Merge {
    std::vector<const char *> policies;
    int32_t infected;
    int32_t suspicious;
    int32_t tag_headers;
    int32_t unscanned;
    const char *name;
};

// Each class of action is judged by itself. For quarantine and rejecting, infected is the stricter
// of quarantine and reject, thus reject, while suspicious is the stricter of quarantine and pass,
// thus quarantine. Tagging is on as soon as one policy asks for it. Skipping the scan is the
// reverse: exempt alone gives 1, but together with rejecting, which scans, it gives 0.
const Merge kMerges[] = {
    {{"quarantine"}, ZV_ACTION_QUARANTINE, ZV_ACTION_QUARANTINE, 0, 0, "quarantine"},
    {{"default", "quarantine"}, ZV_ACTION_QUARANTINE, ZV_ACTION_QUARANTINE, 0, 0, "default+quarantine"},
    {{"quarantine", "rejecting"}, ZV_ACTION_REJECT, ZV_ACTION_QUARANTINE, 0, 0, "quarantine+rejecting"},
    {{"outbound", "submission"}, ZV_ACTION_REDIRECT, ZV_ACTION_QUARANTINE, 1, 0, "outbound+submission"},
    {{"submission", "default"}, ZV_ACTION_DISCARD, ZV_ACTION_QUARANTINE, 0, 0, "submission+default"},
    {{"exempt", "rejecting"}, ZV_ACTION_REJECT, ZV_ACTION_QUARANTINE, 0, 0, "exempt+rejecting"},
    {{"exempt"}, ZV_ACTION_DISCARD, ZV_ACTION_QUARANTINE, 0, 1, "exempt"},
};

TEST_F(PolicyTest, StrictestWinsTakesTheMostSevereActionOfEachClass)
{
    ASSERT_EQ(load(), 1) << log_.text();
    for (const Merge &m : kMerges) {
        std::vector<int> indices;
        for (const char *p : m.policies) {
            // The index -1 stands for the default policy, the record itself, which has no section
            // to be found in the list. A misspelt policy name would end up as -1 too, but then the
            // merged name would not match the row.
            int found = -1;
            for (int i = 0; i < zv_policy_count(settings_.policies); ++i)
                if (std::strcmp(zv_policy_name(settings_.policies, i), p) == 0) found = i;
            indices.push_back(found);
        }
        // A new zeroed record for each row, so no value of the previous merge can make this one
        // pass.
        zv_settings_t out{};
        std::string name;
        zv_policy_merge(&settings_, indices.data(), static_cast<int>(indices.size()), &out, &name);
        EXPECT_EQ(out.actions.infected_action, m.infected) << m.name;
        EXPECT_EQ(out.actions.suspicious_action, m.suspicious) << m.name;
        EXPECT_EQ(out.ops.tag_headers, m.tag_headers) << m.name;
        EXPECT_EQ(out.scan.unscanned, m.unscanned) << m.name;
        EXPECT_EQ(name, m.name);
        EXPECT_STREQ(out.actions.policy_name, m.name);
    }
    // The cure of submission brings its own fallback along.
    const int submission = [&] {
        for (int i = 0; i < zv_policy_count(settings_.policies); ++i)
            if (std::strcmp(zv_policy_name(settings_.policies, i), "submission") == 0) return i;
        return -1;
    }();
    // The record comes first as -1, and its infected action is changed directly below without
    // zv_policy_apply. The merge must therefore read the record's present value: with pass there,
    // the cure of submission is the stricter one, whereas the loaded discard would have won.
    const int pair[] = {-1, submission};
    zv_settings_t out{};
    std::string name;
    settings_.actions.infected_action = ZV_ACTION_PASS;  // below cure, as only the table could be
    zv_policy_merge(&settings_, pair, 2, &out, &name);
    EXPECT_EQ(out.actions.infected_action, ZV_ACTION_CURE);
    EXPECT_EQ(out.actions.incurable_action, ZV_ACTION_REJECT);
}

TEST(PolicySeverity, RejectTempfailQuarantineDiscardRedirectCurePass)
{
    // The list runs from the mildest to the strictest action. Comparing neighbours is enough to
    // prove the whole order, and because the comparison is strict, two actions of equal severity
    // fail as well.
    const int32_t order[] = {ZV_ACTION_PASS,       ZV_ACTION_CURE,     ZV_ACTION_REDIRECT, ZV_ACTION_DISCARD,
                             ZV_ACTION_QUARANTINE, ZV_ACTION_TEMPFAIL, ZV_ACTION_REJECT};
    for (size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(zv_policy_severity(order[i - 1]), zv_policy_severity(order[i])) << i;
}

// A row spoils either the rule list or the extra section. Where extra holds the fault, the rules
// are the valid kRules, so the message can only come from the section. The message is a part of
// the expected log text.
struct Fault {
    const char *rules;
    const char *extra;
    const char *message;
};

// The prefix lengths are one past the limit: 33 for the 32 bits of IPv4 and 129 for the 128 bits
// of IPv6. The second [Policy quarantine] is a duplicate because conf_text already writes one.
const Fault kFaults[] = {
    {"nosuch domain example.org\n", "", "names policy nosuch, which no [Policy nosuch] section defines"},
    {"quarantine domain\n", "", "zvlib: policy: wrong line(1)"},
    {"quarantine to glob x\n", "", "exact, subst or regex expected"},
    {"quarantine auth extra\n", "", "nothing may follow auth"},
    {"quarantine network 198.51.100.0/33\n", "", "is no network"},
    {"quarantine network 2001:db8::/129\n", "", "is no network"},
    {"quarantine to regex [\n", "", "cannot compile regular expression"},
    {"bad/name domain x\n", "", "wrong line(1)"},
    {"[version=2]\nquarantine auth\n", "", "wrong 2 version"},
    {kRules, "[Policy quarantine]\nInfected = quarantine\n", "policy quarantine is given twice"},
    {kRules, "[Policy default]\nInfected = reject\n", "a policy needs a name"},
    {kRules, "[Policy x]\nEmptyFrom = discard\n", "read_section(Policy x): key EmptyFrom cannot be set"},
    {kRules, "[Policy x]\nScan = maybe\n", "Scan must be yes or no, not maybe"},
    {kRules, "[Policy x]\nSuspicious = cure\n", "read section Policy x: invalid action cure on suspicious"},
    {kRules, "[Policy x]\nSkipNotifications.SenderNotify = yes\n",
     "SkipNotifications.SenderNotify is on without its template"},
};

TEST_F(PolicyTest, FaultsFailTheLoadWithTheirMessage)
{
    for (const Fault &f : kFaults) {
        // Several rows expect the same words, such as "is no network". Without clearing, the
        // message of an earlier row would satisfy a later one.
        log_.clear();
        EXPECT_EQ(load(f.rules, f.extra), 0) << f.message;
        // A load that succeeds against expectation is released here, before the next row
        // overwrites the record. Clearing loaded_ keeps the destructor from releasing it a second
        // time.
        if (loaded_) {
            zv_release_settings(&settings_);
            loaded_ = false;
        }
        EXPECT_NE(log_.text().find(f.message), std::string::npos) << f.message << "\n" << log_.text();
    }
}

TEST_F(PolicyTest, ManyThreadsChooseAtOnce)
{
    ASSERT_EQ(load(), 1) << log_.text();
    // The answers are first worked out on one thread. The threads then check only that they get
    // the same ones; whether those are right is the matter of the table test above.
    std::vector<int> expected;
    for (const Choice &c : kChoices)
        expected.push_back(zv_policy_choose(settings_.policies, c.rcpt, {c.auth, c.addr, c.daemon}));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is shared by reference and only read, apart from the atomic counter.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                // Each thread starts at a different row, so different rules are matched at the
                // same time: thread 3 in round 20 takes row 23 % 22 = 1. With 300 rounds over 22
                // rows, each thread meets each row at least 13 times.
                const size_t i = static_cast<size_t>(round + t) % std::size(kChoices);
                const Choice &c = kChoices[i];
                if (zv_policy_choose(settings_.policies, c.rcpt, {c.auth, c.addr, c.daemon}) != expected[i]) ++wrong;
            }
        });
    }
    // The threads use settings_ and locals of this test, so they must all have ended before the
    // counter is judged and the fixture releases the record.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
