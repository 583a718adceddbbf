// The operating counters: counting from many threads at once, the log line and the
// Prometheus text they are reported in, the counters file replaced whole under a reader,
// the check that a counters file can be written, and the writer thread.
#include "log_capture.h"
#include "tmpdir.h"
#include "zv_stats.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The names in a directory.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    // A directory that cannot be opened gives an empty set, the same as one without entries.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            // The two dot entries are left out so that a directory without files compares equal to
            // an empty set.
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

// Accepts lower-case letters and underscores only, which is narrower than the exposition format
// but enough for the metric and label names expected here.
bool is_name(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
}

// Whether text is a sample's key: a name, or a name and one label {label="value"}; the
// name goes to *name.
// A label value of the exposition format: any text, with backslash, double quote and line
// feed escaped by a backslash.
bool is_label_value(const std::string &text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"' || text[i] == '\n') return false;
        if (text[i] == '\\') {
            // A backslash must be followed by a backslash, a double quote or the letter n. One at
            // the very end of the text has nothing to escape and is refused.
            if (i + 1 >= text.size() || std::string("\\\"n").find(text[i + 1]) == std::string::npos) return false;
            // Steps over the escaped character, so that an escaped quote is not taken for a bare
            // one in the next round.
            ++i;
        }
    }
    // The empty value is refused too, although the loop finds nothing wrong with it.
    return !text.empty();
}

bool is_key(const std::string &text, std::string *name)
{
    // Without a brace, find gives npos and the whole text becomes the name. The name is stored
    // before it is checked, so it is set even when the result is false.
    const size_t brace = text.find('{');
    *name = text.substr(0, brace);
    if (!is_name(*name)) return false;
    if (brace == std::string::npos) return true;
    // One or more name="value" pairs, separated by commas.
    const std::string labels = text.substr(brace);
    // Six characters is the length of {a=""}, the shortest text with this shape. The required
    // ending also rules out a comma after the last pair and lets the loop rely on a final brace.
    if (labels.size() < 6 || !labels.ends_with("\"}")) return false;
    // Position 1 is just behind the opening brace; later rounds start just behind a comma.
    size_t at = 1;
    while (true) {
        const size_t eq = labels.find("=\"", at);
        if (eq == std::string::npos || !is_name(labels.substr(at, eq - at))) return false;
        size_t close = eq + 2;  // the value's closing quote: escaped characters skipped
        while (close < labels.size() && labels[close] != '"') close += labels[close] == '\\' ? 2 : 1;
        if (close >= labels.size()) return false;
        if (!is_label_value(labels.substr(eq + 2, close - eq - 2))) return false;
        // The closing quote is followed by the final brace alone: this was the last pair.
        if (close + 2 == labels.size()) return true;
        // The index is within the text, because the last character is a brace and the quote found
        // must come before it.
        if (labels[close + 1] != ',') return false;
        at = close + 2;
    }
}

// Accepts an optional minus sign, digits, and optionally a point with digits after it. 7, -3 and
// 2.500400 pass; an empty text, a lone minus, .5, 5. and 1.2.3 do not, nor does a number with an
// exponent.
bool is_number(const std::string &text)
{
    const std::string digits = text.starts_with("-") ? text.substr(1) : text;
    const size_t point = digits.find('.');
    const std::string whole = digits.substr(0, point);
    // A number without a point gets the fraction 0, so that the checks below hold for it
    // unchanged.
    const std::string fraction = point == std::string::npos ? "0" : digits.substr(point + 1);
    return !whole.empty() && !fraction.empty() && whole.find_first_not_of("0123456789") == std::string::npos &&
           fraction.find_first_not_of("0123456789") == std::string::npos;
}

// The samples of a text in the exposition format ("name{labels}" -> value). Every line must
// be a HELP or TYPE comment or a sample; a sample's metric must have had both before it.
std::map<std::string, std::string> samples(const std::string &text)
{
    std::map<std::string, std::string> out;
    std::set<std::string> helped;
    std::set<std::string> typed;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("# HELP ")) {
            const std::string rest = line.substr(7);
            const size_t blank = rest.find(' ');
            // A HELP line needs a metric name, a blank and at least one character of help after
            // it.
            EXPECT_TRUE(blank != std::string::npos && blank + 1 < rest.size()) << line;
            EXPECT_TRUE(is_name(rest.substr(0, blank))) << line;
            helped.insert(rest.substr(0, blank));
        } else if (line.starts_with("# TYPE ")) {
            const std::string rest = line.substr(7);
            const size_t blank = rest.find(' ');
            EXPECT_TRUE(rest.ends_with(" counter") || rest.ends_with(" gauge")) << line;
            typed.insert(rest.substr(0, blank));
        } else {
            // The last blank separates key and number, because a label value may itself contain
            // blanks.
            const size_t blank = line.rfind(' ');
            std::string name;
            const std::string key = line.substr(0, blank);
            const std::string number = blank == std::string::npos ? "" : line.substr(blank + 1);
            if (blank == std::string::npos || !is_key(key, &name) || !is_number(number)) {
                ADD_FAILURE() << "not a line of the exposition format: " << line;
                // A line that cannot be read is reported and left out of the result; the remaining
                // lines are still checked.
                continue;
            }
            EXPECT_TRUE(helped.count(name) && typed.count(name)) << line;
            // The same name with the same labels may appear only once. After a repeat is reported,
            // the later value is the one kept.
            EXPECT_EQ(out.count(key), 0u) << "repeated: " << line;
            out[key] = number;
        }
    }
    return out;
}

// A key that is not there is reported as a failure and counts as 0, so the calling test can go on.
// The conversion stops at a decimal point, so this suits whole-number samples.
uint64_t value(const std::map<std::string, std::string> &s, const std::string &key)
{
    auto it = s.find(key);
    EXPECT_NE(it, s.end()) << key;
    return it == s.end() ? 0 : std::stoull(it->second);
}

TEST(Stats, CountsFromManyThreadsAddUpExactly)
{
    zv_stats_snapshot_t before;
    // The counters belong to the process and other tests add to them, so only the difference
    // between two snapshots is compared.
    zv_stats_snapshot(&before);
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000 * ZV_EVENT_COUNT;  // a multiple of the number of events
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                zv_stats_message_begin();
                // The thread number shifts the outcome, so threads tend to count different
                // outcomes at the same moment. The event below has no shift, so threads often meet
                // on the same counter.
                zv_stats_outcome(static_cast<zv_outcome_t>((t + i) % ZV_OUTCOME_COUNT));
                zv_stats_event(static_cast<zv_event_t>(i % ZV_EVENT_COUNT));
                zv_stats_message_end();
            }
        });
    }
    for (auto &thread : threads) thread.join();
    zv_stats_snapshot_t after;
    zv_stats_snapshot(&after);
    uint64_t outcomes = 0;
    // Only the sum of the outcomes is checked, because the rounds need not divide evenly among
    // them. Eight threads must give exactly 8 times kRounds.
    for (int i = 0; i < ZV_OUTCOME_COUNT; ++i) outcomes += after.outcomes[i] - before.outcomes[i];
    EXPECT_EQ(outcomes, uint64_t{kThreads} * kRounds);
    // Here the division is exact: each thread counts each event 3000 times, so each event must
    // have grown by 8 * 3000 = 24000.
    for (int i = 0; i < ZV_EVENT_COUNT; ++i)
        EXPECT_EQ(after.events[i] - before.events[i], uint64_t{kThreads} * kRounds / ZV_EVENT_COUNT) << i;
    // Each begin had its end, so the number in progress is back where it was.
    EXPECT_EQ(after.in_progress, before.in_progress);
}

TEST(Stats, CountsByPolicyFromManyThreadsShowWithTheirLabel)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    // The common prefix picks out the policies of this test in the snapshot. The total is compared
    // without an earlier snapshot, so no other test in this process may count under a name that
    // starts with it.
    const char *const names[] = {"test-hold", "test-outbound"};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Even and odd threads start with different names, while the outcome follows the round
            // alone. All four pairs of name and outcome therefore occur, each 3 * 1000 = 3000
            // times, 12000 in total.
            for (int i = 0; i < kRounds; ++i)
                zv_stats_policy_outcome(names[(t + i) % 2], i % 2 ? ZV_OUTCOME_REJECT : ZV_OUTCOME_QUARANTINE);
        });
    for (auto &thread : threads) thread.join();
    zv_stats_snapshot_t s;
    zv_stats_snapshot(&s);
    uint64_t total = 0;
    for (const auto &[name, counts] : s.policies)
        if (name.rfind("test-", 0) == 0)
            for (uint64_t n : counts) total += n;
    EXPECT_EQ(total, uint64_t{kThreads} * kRounds);
    const std::string text = zv_stats_prometheus(s);
    EXPECT_NE(text.find("# TYPE zelvo_smf_policy_messages_total counter\n"), std::string::npos) << text;
    EXPECT_NE(text.find("zelvo_smf_policy_messages_total{policy=\"test-hold\",outcome=\"reject\"} "), std::string::npos)
        << text;
    // No message passed under this policy, yet the sample is there with the value 0: outcomes that
    // never occurred are written out too.
    EXPECT_NE(text.find("zelvo_smf_policy_messages_total{policy=\"test-outbound\",outcome=\"pass\"} 0\n"),
              std::string::npos)
        << text;
}

TEST(Stats, LogLineAndExpositionTextCarryEveryCounter)
{
    // A snapshot filled by hand, with a different number in each field, so that two counters
    // swapped in the output would show. Its lists of daemons and policies stay empty and add no
    // samples to the text.
    zv_stats_snapshot_t s{};
    for (int i = 0; i < ZV_OUTCOME_COUNT; ++i) s.outcomes[i] = 100 + i;
    for (int i = 0; i < ZV_EVENT_COUNT; ++i) s.events[i] = 200 + i;
    s.failovers = 7;
    s.in_progress = 3;
    s.notify_queued = 12;
    // In microseconds. The log line shows whole milliseconds, 2500, and drops the rest; the
    // exposition text shows seconds with all six decimals, 2.500400.
    s.notify_wait_us = 2500400;

    // The whole line is compared, so the order and spelling of the fields are part of what is
    // checked.
    EXPECT_EQ(zv_stats_log_line(s),
              "zvlib: stats: pass=100 cure=101 reject=102 quarantine=103 discard=104 redirect=105 tempfail=106 "
              "unscanned=107 skip=108 error=109 abort=110 in_progress=3 scans=200 scan_failures=201 failovers=7 "
              "notifications_sent=202 notifications_failed=203 quarantined=204 notifications_withheld=205 "
              "oversized=206 notify_runs=207 notify_queued=12 notify_wait_ms=2500");

    const std::string text = zv_stats_prometheus(s);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto got = samples(text);
    // The whole map is compared below, so a sample too many fails the test just like a missing
    // one. A new outcome is covered by the loop, but a new event needs its own entry here.
    std::map<std::string, std::string> want;
    for (int i = 0; i < ZV_OUTCOME_COUNT; ++i)
        want[std::string("zelvo_smf_messages_total{outcome=\"") + zv_outcome_name(static_cast<zv_outcome_t>(i)) +
             "\"}"] = std::to_string(100 + i);
    want["zelvo_smf_messages_in_progress"] = "3";
    want["zelvo_smf_scans_total"] = "200";
    want["zelvo_smf_scan_failures_total"] = "201";
    want["zelvo_smf_daemon_failovers_total"] = "7";
    // Three events share this metric and differ in the label only: sent and failed are events 2
    // and 3, withheld is event 5. Their HELP and TYPE lines must come before the first of them.
    want["zelvo_smf_notifications_total{result=\"sent\"}"] = "202";
    want["zelvo_smf_notifications_total{result=\"failed\"}"] = "203";
    want["zelvo_smf_quarantined_total"] = "204";
    want["zelvo_smf_notifications_total{result=\"withheld\"}"] = "205";
    want["zelvo_smf_oversized_total"] = "206";
    want["zelvo_smf_notification_mailer_runs_total"] = "207";
    want["zelvo_smf_notification_queue_length"] = "12";
    want["zelvo_smf_notification_queue_wait_seconds_total"] = "2.500400";
    EXPECT_EQ(got, want) << text;
    // The number in progress can fall as well as rise, so it is a gauge; the totals only rise.
    EXPECT_NE(text.find("# TYPE zelvo_smf_messages_in_progress gauge\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE zelvo_smf_messages_total counter\n"), std::string::npos);
}

TEST(Stats, CountedEventsShowInTheNextSnapshot)
{
    zv_stats_snapshot_t before;
    zv_stats_snapshot(&before);
    zv_stats_outcome(ZV_OUTCOME_UNSCANNED);
    zv_stats_outcome(ZV_OUTCOME_UNSCANNED);
    zv_stats_event(ZV_EVENT_QUARANTINED);
    zv_stats_message_begin();
    zv_stats_snapshot_t after;
    // Taken between begin and end, so that the open message shows as one more in progress. The end
    // that follows brings the number back down for later tests.
    zv_stats_snapshot(&after);
    zv_stats_message_end();
    const auto b = samples(zv_stats_prometheus(before));
    const auto a = samples(zv_stats_prometheus(after));
    EXPECT_EQ(value(a, "zelvo_smf_messages_total{outcome=\"unscanned\"}"),
              value(b, "zelvo_smf_messages_total{outcome=\"unscanned\"}") + 2);
    EXPECT_EQ(value(a, "zelvo_smf_quarantined_total"), value(b, "zelvo_smf_quarantined_total") + 1);
    EXPECT_EQ(value(a, "zelvo_smf_messages_in_progress"), value(b, "zelvo_smf_messages_in_progress") + 1);
    // Nothing was counted as a scan, so this value must not have moved.
    EXPECT_EQ(value(a, "zelvo_smf_scans_total"), value(b, "zelvo_smf_scans_total"));
}

TEST(Stats, ReaderSeesTheOldFileOrTheNewNeverAPart)
{
    TempDir dir;
    const std::string path = dir.file("zelvo_smf.prom");
    // Two texts of different lengths, each far larger than one write.
    const std::string a(200000, 'a');
    const std::string b(100000, 'b');
    // The first version must be in place before the reader starts, because the reader accepts
    // nothing but one of the two texts, not even a missing file.
    ASSERT_EQ(zv_stats_write_file(path.c_str(), a), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type and keeps the permission bits with set-user-ID, set-group-ID
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // for the collector's account, whatever the umask

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = read_file(path);
            EXPECT_TRUE(seen == a || seen == b) << "a read of " << seen.size() << " bytes";
            // Stops at the first bad read, so that one fault is not reported again and again.
            if (seen != a && seen != b) break;
            ++reads;
        }
    });
    // Starts with the b text over the a text written above and then alternates, so each write
    // changes both content and length.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(zv_stats_write_file(path.c_str(), i % 2 ? a : b), 1);
    // Let the reader see at least a few versions (bounded: a hang limit, not a speed goal).
    for (int i = 0; i < 2000 && reads.load() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    reader.join();
    EXPECT_GE(reads.load(), 10);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"zelvo_smf.prom"});  // no temporary left
}

TEST(Stats, FailedWriteLeavesTheOldFileAndNoTemporary)
{
    TempDir dir;
    const std::string missing = dir.file("no/such/dir/zelvo_smf.prom");
    // Cleared first, so that the value checked below must come from the call.
    errno = 0;
    EXPECT_EQ(zv_stats_write_file(missing.c_str(), "x\n"), 0);
    EXPECT_EQ(errno, ENOENT);
    // A directory in the way: the rename fails, the temporary is removed again.
    const std::string blocked = dir.file("blocked.prom");
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    EXPECT_EQ(zv_stats_write_file(blocked.c_str(), "x\n"), 0);
    // Only the directory itself is left, which shows that the temporary was removed after the
    // rename failed.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"blocked.prom"});
    rmdir(blocked.c_str());
}

TEST(Stats, CheckOfTheCountersFile)
{
    TempDir dir;
    const std::string path = dir.file("zelvo_smf.prom");
    // The file need not exist yet: it is enough that it could be made in this directory.
    EXPECT_EQ(zv_stats_check_file(path.c_str()), 1);
    EXPECT_TRUE(names_in(dir.path()).empty());  // the probe is gone, no file made
    // An existing counters file is left alone.
    dir.write("zelvo_smf.prom", "old\n");
    EXPECT_EQ(zv_stats_check_file(path.c_str()), 1);
    // The check must not truncate or replace a file that is already there, since its counters may
    // still be read.
    EXPECT_EQ(read_file(path), "old\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"zelvo_smf.prom"});

    errno = 0;
    EXPECT_EQ(zv_stats_check_file(dir.file("missing/zelvo_smf.prom").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // The path names an existing directory, which can be reported before anything is written; the
    // write test above meets the same case only at the rename.
    EXPECT_EQ(zv_stats_check_file(dir.path().c_str()), 0);
    EXPECT_EQ(errno, EISDIR);
}

TEST(Stats, WriterWritesAtOnceAndReportsAgainWhenStopped)
{
    TempDir dir;
    const std::string path = dir.file("zelvo_smf.prom");
    LogCapture log(9);
    // A long interval: the writer writes the file at start and reports at the stop, which
    // does not wait for the interval to pass.
    ASSERT_EQ(zv_stats_start(3600, path.c_str()), 1);
    // The second start is refused and leaves the running writer as it was, as the rest of the test
    // depends on that one.
    EXPECT_EQ(zv_stats_start(3600, path.c_str()), 0);  // one writer at a time
    // The writer works in its own thread, so the file may appear a little after the start returns.
    // The wait is bounded at 12000 * 10 ms, two minutes, and ends with the first content seen.
    for (int i = 0; i < 12000 && read_file(path).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto first = samples(read_file(path));
    ASSERT_FALSE(first.empty());
    // Counted after the first file was read. With an interval of an hour, only the report made at
    // the stop can bring it into the file.
    zv_stats_outcome(ZV_OUTCOME_SKIP);
    zv_stats_stop();
    // Read without waiting: the final report must be complete when the stop returns.
    const auto last = samples(read_file(path));
    EXPECT_EQ(value(last, "zelvo_smf_messages_total{outcome=\"skip\"}"),
              value(first, "zelvo_smf_messages_total{outcome=\"skip\"}") + 1);
    EXPECT_TRUE(log.has_line("zvlib: stats: counters every 3600 seconds to " + path)) << log.text();
    EXPECT_TRUE(log.contains("zvlib: stats: pass=")) << log.text();
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"zelvo_smf.prom"});
    zv_stats_stop();  // nothing runs any more: nothing happens

    // A file that cannot be written is reported once, not at every report.
    log.clear();
    const std::string missing = dir.file("missing/zelvo_smf.prom");
    // The start succeeds even though the file cannot be written. The writer tries once at the
    // start and once at the stop, so two failed writes must give a single line.
    ASSERT_EQ(zv_stats_start(3600, missing.c_str()), 1);
    zv_stats_stop();
    int reported = 0;
    // The full line is compared, including the system's text for ENOENT.
    for (const std::string &line : log.lines())
        if (line == "zvlib: stats: cannot write counters file " + missing + " - No such file or directory") ++reported;
    EXPECT_EQ(reported, 1) << log.text();
}

TEST(Stats, WriterThreadBlocksSignalsAndLeavesTheCallersMask)
{
    LogCapture log(9);
    sigset_t before;
    // With a null new set the call changes nothing and only reads the mask, whatever its first
    // argument.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    // A new thread inherits the mask of its creator. Were SIGTERM blocked here already, finding it
    // blocked in the writer would prove nothing.
    ASSERT_EQ(sigismember(&before, SIGTERM), 0);
    // A null path starts the writer without a counters file.
    ASSERT_EQ(zv_stats_start(3600, nullptr), 1);
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    // If the start blocks signals around the creation of the thread, it must have put the caller's
    // mask back by now.
    EXPECT_EQ(sigismember(&after, SIGTERM), 0);
    // The writer's own mask, from /proc: SigBlk of every thread of this process but this one.
    bool found_writer = false;
    const std::string tasks = "/proc/self/task";
    for (const std::string &tid : names_in(tasks)) {
        // The names under this directory are thread ids. The calling thread is passed over, as its
        // mask was checked above.
        if (std::stol(tid) == static_cast<long>(gettid())) continue;
        std::istringstream status(read_file(tasks + "/" + tid + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            // The prefix is 7 characters long; the conversion skips the white space behind it and
            // reads the mask as hexadecimal.
            const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
            // Signal n is bit n - 1 of the mask. SIGHUP 1, SIGINT 2 and SIGTERM 15 give the bits
            // 0x1, 0x2 and 0x4000, so a mask with all three contains 0x4003. One thread with all
            // of them is enough.
            if ((blocked & (1ull << (SIGTERM - 1))) && (blocked & (1ull << (SIGHUP - 1))) &&
                (blocked & (1ull << (SIGINT - 1))))
                found_writer = true;
        }
    }
    // Stopped only after the search, because the writer's entry is gone once its thread has ended.
    zv_stats_stop();
    EXPECT_TRUE(found_writer);
}

// Each daemon of the client library gets its sessions, failures, skipped seconds and
// whether it is in use, labelled with its address (escaped where the address needs it).
TEST(Stats, DaemonCountersCarryTheirAddress)
{
    zv_stats_snapshot_t s{};
    // After the address and the state come whether it is in use, the sessions, the failures and
    // the skipped time in milliseconds, as the expected samples below show.
    s.daemons.push_back(zvc_daemon_info_t{"inet:3000@scan1", ZVC_DAEMON_UP, 1, 120, 2, 0});
    // The address itself is local:/run/z"d\.sock, with one quote and one backslash. Its 61250 ms
    // must come out as 61.250 seconds.
    s.daemons.push_back(zvc_daemon_info_t{"local:/run/z\"d\\.sock", ZVC_DAEMON_SKIPPED, 0, 7, 9, 61250});
    const auto got = samples(zv_stats_prometheus(s));
    const std::string a = "{daemon=\"inet:3000@scan1\"}";
    // In the text the quote and the backslash each get a backslash in front: z\"d\\.sock. The key
    // is compared in this escaped form, since samples() does not undo the escaping.
    const std::string b = "{daemon=\"local:/run/z\\\"d\\\\.sock\"}";
    const std::pair<std::string, std::string> want[] = {
        {"zelvo_smf_daemon_sessions_total" + a, "120"},       {"zelvo_smf_daemon_sessions_total" + b, "7"},
        {"zelvo_smf_daemon_failures_total" + a, "2"},         {"zelvo_smf_daemon_failures_total" + b, "9"},
        {"zelvo_smf_daemon_skipped_seconds_total" + a, "0.000"}, {"zelvo_smf_daemon_skipped_seconds_total" + b, "61.250"},
        {"zelvo_smf_daemon_up" + a, "1"},                     {"zelvo_smf_daemon_up" + b, "0"},
    };
    // Keys are looked up one by one because the text also holds the other counters, which are all
    // zero in this snapshot.
    for (const auto &[key, number] : want) {
        auto it = got.find(key);
        ASSERT_NE(it, got.end()) << key;
        EXPECT_EQ(it->second, number) << key;
    }
}

}  // namespace
