// Scans and queries against the reference daemon over real UNIX and TCP sockets: every
// scan variant with the reply options, local scan on the primary against contents sent to
// a backup, failover, "pid:" primaries, streaming, list limits, statistics, daemon faults,
// the queries, and many threads through one started library.
#include "client_util.h"
#include "log_capture.h"
#include "refd.h"
#include "tmpdir.h"
#include "zvc_lib.h"
#include "zvc_log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the places where part begins in text. The search resumes one character after each match,
// so overlapping matches count too: "aa" occurs twice in "aaa".
size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// FileContents and FileLocal make the same zvc_scanfile call and differ only in its third
// argument, 0 or 1. The values also index the table in variant_name, so both lists must keep the
// same order.
enum Variant { FileContents, FileLocal, FilePart, Buffer, Callback };
const char *variant_name(Variant v)
{
    static const char *names[] = {"scanfile contents", "scanfile local", "scanfilepart", "scanbuffer",
                                  "scancallback"};
    return names[v];
}

// The state of one callback scan. It borrows the string, which must outlive the scan, and pos
// never passes the string's end.
struct StringReader {
    const std::string *data;
    size_t pos;
};

// Hands out the string piece by piece and returns the number of bytes copied, 0 once it is used
// up. With a capacity of 4096, a string of 10000 bytes is delivered as 4096, 4096 and 1808.
int32_t string_reader(void *buffer, uint32_t capacity, void *user)
{
    auto *r = static_cast<StringReader *>(user);
    // The two arguments have different integer types, so std::min needs its type spelled out. The
    // subtraction cannot wrap, since pos grows only by what was copied.
    size_t n = std::min<size_t>(capacity, r->data->size() - r->pos);
    std::memcpy(buffer, r->data->data() + r->pos, n);
    r->pos += n;
    return static_cast<int32_t>(n);
}

// Scans content (written to path for the file variants) the way the variant says.
int32_t scan(Variant v, const std::string &path, const std::string &content, uint32_t options, Result *out,
             uint32_t limit = 0)
{
    // A marker instead of null: a failed call has to store null itself, otherwise the callers'
    // checks for an empty result fail.
    zvc_result_t *raw = reinterpret_cast<zvc_result_t *>(1);
    auto n = static_cast<uint32_t>(path.size());
    auto size = static_cast<uint32_t>(content.size());
    int32_t rc = -100;
    switch (v) {
    case FileContents: rc = zvc_scanfile(path.c_str(), n, 0, options, &raw, limit); break;
    case FileLocal: rc = zvc_scanfile(path.c_str(), n, 1, options, &raw, limit); break;
    case FilePart: rc = zvc_scanfilepart(path.c_str(), n, 0, size, options, &raw, limit); break;
    case Buffer: rc = zvc_scanbuffer(content.data(), size, options, &raw, limit); break;
    case Callback: {
        // The reader lives only inside this case, so it is valid during the call and not after it.
        StringReader reader{&content, 0};
        rc = zvc_scancallback(string_reader, &reader, path.c_str(), n, size, options, &raw, limit);
        break;
    }
    }
    // The Result takes over raw, so callers have nothing to free by hand and can pass the same
    // Result to several scans.
    out->reset(raw);
    return rc;
}

// A started library whose primary is the reference daemon on one of its sockets.
class Refd : public ::testing::TestWithParam<bool> {
protected:
    // The parameter chooses the socket: true for TCP, false for UNIX. spec is kept because some
    // tests stop the library and start it again with the same address.
    void SetUp() override
    {
        spec = GetParam() ? refd.inet_spec() : refd.local_spec();
        ASSERT_EQ(zvc_startup(0x0403, spec.c_str(), 3, 0), 0);
        log.clear();
    }
    // Expects a successful clean-up, so a test that stops the library must leave it started again.
    void TearDown() override { EXPECT_EQ(zvc_cleanup(), 0); }

    LogCapture log{5};
    RefDaemon refd;
    std::string spec;
};

// Each test runs twice, and the generator names the runs "unix" and "tcp" instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Family, Refd, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "tcp" : "unix"; });

// Runs 5 variants with 2 contents and 6 option sets, 60 scans for each socket type. Each part of
// the reply hangs on its own bit: 0x1 for the names, 0x2 for the report and 0x4 for the
// statistics. The status comes back whatever the options are.
TEST_P(Refd, EveryVariantWithEveryReplyOption)
{
    const std::string clean = "just a clean object\n";
    const std::string infected = "prefix line\n" + eicar() + "\n";
    for (Variant v : {FileContents, FileLocal, FilePart, Buffer, Callback}) {
        for (bool bad : {false, true}) {
            const std::string &content = bad ? infected : clean;
            std::string path = refd.dir().write(bad ? "infected" : "clean", content);
            // The last set works out to 0x8002F. It has the three reply bits plus 0x8, 0x20 and
            // 0x80000, which must not disturb the parts of the reply checked below.
            for (uint32_t options : {0x0u, 0x1u, 0x2u, 0x4u, 0x7u, 0x80007u | 0x8u | 0x20u}) {
                SCOPED_TRACE(testing::Message() << variant_name(v) << (bad ? " infected" : " clean") << " options 0x"
                                                << std::hex << options);
                Result r;
                ASSERT_EQ(scan(v, path, content, options, &r), 0);
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(zvc_result_status(r.get()), bad ? 0x20 : 0);
                if (options & 0x1) {
                    auto names = list_items(zvc_result_viruses(r.get()));
                    EXPECT_EQ(names, bad ? std::vector<std::string>{"EICAR-Test-File"} : std::vector<std::string>{});
                } else {
                    EXPECT_EQ(zvc_result_viruses(r.get()), nullptr);
                }
                if (options & 0x2) {
                    ASSERT_NE(r->report, nullptr);
                    // Compares two truths: the report names the test string exactly when the
                    // content is infected.
                    EXPECT_EQ(std::string(r->report).find("infected: EICAR-Test-File") != std::string::npos, bad)
                        << r->report;
                } else {
                    EXPECT_EQ(r->report, nullptr);
                }
                // && binds tighter than ?:, so 1 is expected only for an infected object whose
                // statistics were asked for. Without 0x4 the counter stays 0 even when the status
                // is 0x20.
                EXPECT_EQ(zvc_result_stats(r.get())->infected, (options & 0x4) && bad ? 1 : 0);
            }
        }
    }
}

// The two scans of one file must leave different traces in the daemon's log: one local scan, and
// one object of 10 bytes, the length of "some mail" with its line end.
TEST_P(Refd, LocalScanOnlyOnThePrimary)
{
    std::string content = "some mail\n";
    std::string path = refd.dir().write("msg", content);
    Result r;
    ASSERT_EQ(scan(FileLocal, path, content, 0, &r), 0);
    ASSERT_EQ(scan(FileContents, path, content, 0, &r), 0);
    EXPECT_EQ(refd.wait_log("\" local", 1), 1u) << refd.log();
    EXPECT_EQ(refd.wait_log("size=10 ", 1), 1u) << refd.log();
}

TEST_P(Refd, CureInPlaceNeedsLocalScan)
{
    // A cure rewrites a file the daemon read itself; contents sent by the client stay as they are.
    const std::string content = "line\n" + eicar() + "\nend\n";
    std::string path = refd.dir().write("cure-me", content);
    Result r;
    // The scan with contents comes first, while the file still holds the test string for the local
    // scan that follows.
    ASSERT_EQ(scan(FileContents, path, content, 0x1040 | 0x1, &r), 0);
    EXPECT_EQ(read_file(path), content);
    ASSERT_EQ(scan(FileLocal, path, content, 0x1040 | 0x1, &r), 0);
    // Only the bit for a cured object is tested, so other bits in the status do not matter.
    EXPECT_EQ(zvc_result_status(r.get()) & 0x100, 0x100);
    EXPECT_EQ(read_file(path).find(eicar()), std::string::npos);
}

TEST_P(Refd, TenThousandBytesStreamedWhole)
{
    // The test string at the very end is only found when every chunk arrived.
    std::string content(10000 - eicar().size(), 'x');
    content += eicar();
    ASSERT_EQ(content.size(), 10000u);
    std::string path = refd.dir().write("ten-thousand", content);
    for (Variant v : {FileContents, Buffer, Callback}) {
        Result r;
        ASSERT_EQ(scan(v, path, content, 0x1, &r), 0) << variant_name(v);
        EXPECT_EQ(zvc_result_status(r.get()), 0x20) << variant_name(v);
    }
    // One line for each of the three variants. The space after the number keeps a longer one such
    // as 100000 from matching.
    EXPECT_EQ(refd.wait_log("size=10000 ", 3), 3u);
    // A byte range that stops before the test string is clean.
    zvc_result_t *raw = nullptr;
    // The range covers bytes 0 to 8999. The test string fills only the tail of the 10000 bytes (a
    // 68-byte one would start at 9932), so it lies outside.
    ASSERT_EQ(zvc_scanfilepart(path.c_str(), static_cast<uint32_t>(path.size()), 0, 9000, 0, &raw, 0), 0);
    Result part(raw);
    EXPECT_EQ(zvc_result_status(part.get()), 0);
}

// Only report lines that name the object are kept, with its path cut down to the file name. The
// limit then thins out the report and the list of names, each with a count of its own.
TEST_P(Refd, ReportLinesAndListLimits)
{
    std::string body = "X-ZV-Test: report-raw {path} first\n"
                       "X-ZV-Test: report-raw a long line that does not name the object\n"
                       "X-ZV-Test: report-raw {path} second\n"
                       "X-ZV-Test: virus Alpha\nX-ZV-Test: virus Beta-Long-Name\nX-ZV-Test: virus Gam\n";
    std::string path = refd.dir().write("obj.eml", body);
    const std::string name = path.substr(path.rfind('/') + 1);  // "obj.eml"
    // An item is kept while the kept length stays below the limit, and 0 means no limit. At 14 the
    // first report line (13) fits. Alpha takes 5, Beta-Long-Name would make 19 and is left out,
    // and Gam makes 8 and is kept, so a dropped item does not end the list. At 13 the report line
    // no longer fits, because 13 is not below 13.
    struct Case {
        uint32_t limit;
        std::string report;
        std::vector<std::string> viruses;
    } cases[] = {
        {0, name + " first" + name + " second", {"Alpha", "Beta-Long-Name", "Gam"}},
        {20, name + " first", {"Alpha", "Beta-Long-Name"}},  // 13 kept, 13 + 14 reaches 20; 5 + 14 + 3 too
        {14, name + " first", {"Alpha", "Gam"}},
        {13, "", {"Alpha", "Gam"}},
        {5, "", {"Gam"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        Result r;
        ASSERT_EQ(scan(FileLocal, path, body, 0x3, &r, c.limit), 0);
        // A report that was asked for but lost all its lines is an empty string, not the notice
        // for a report that was not requested.
        EXPECT_EQ(zvc_result_report(r.get()), c.report);
        EXPECT_EQ(list_items(zvc_result_viruses(r.get())), c.viruses);
    }
}

// Several status values feed one counter: 0x20 twice and 0x80 once make 3 infected. The 9 objects
// with 0x80000 must not appear in a counter or in the text.
TEST_P(Refd, StatisticsAccumulate)
{
    std::string body = "X-ZV-Test: stat 0x20 2\nX-ZV-Test: stat 0x80 1\nX-ZV-Test: stat 0x1000 5\n"
                       "X-ZV-Test: stat 0x80000 9\nX-ZV-Test: stat 0x100 4\nX-ZV-Test: stat 0x8000 1\n";
    std::string path = refd.dir().write("stats", body);
    for (Variant v : {FileLocal, Buffer}) {
        Result r;
        ASSERT_EQ(scan(v, path, body, 0x4, &r), 0);
        const zvc_stats_t *s = zvc_result_stats(r.get());
        EXPECT_EQ(s->infected, 3);
        EXPECT_EQ(s->skipped, 5);
        EXPECT_EQ(s->cured, 4);
        EXPECT_EQ(s->errors, 1);
        EXPECT_EQ(s->suspicious + s->rule_reject + s->archive, 0);
        // The text follows the order of the counters and not that of the directives: cured comes
        // before skipped, although the skipped objects were listed first.
        Text text(zvc_stats_text(s));
        EXPECT_STREQ(text.get(), "Infected : 3\nCured : 4\nSkipped object : 5\nScanning error : 1\n");
    }
}

TEST_P(Refd, DaemonFaultsLeaveNoResult)
{
    // A budget of 1 s per session keeps the stalls short.
    ASSERT_EQ(zvc_cleanup(), 0);
    // Logging is set up again after the clean-up and before the next start, as in the other tests
    // that restart the library.
    zvc_log_init("console", 5, 0, 0);
    ASSERT_EQ(zvc_startup(0x0403, spec.c_str(), 1, 0), 0);
    // The options decide which parts the reply has, so a fault in the names, report or statistics
    // is paired with options that ask for that part. The last case asks for no part at all: there
    // the daemon's delay alone must outlast the budget.
    struct Case {
        const char *directive;
        uint32_t options;
    } cases[] = {
        {"fault close status", 0x7},  {"fault close in-status", 0x7}, {"fault close viruses", 0x7},
        {"fault close report", 0x7},  {"fault close stats", 0x7},     {"fault hugelen viruses", 0x7},
        {"fault hugelen report", 0x2}, {"fault stall status", 0x1},   {"fault stall report", 0x7},
        {"delay 3000", 0x0},
    };
    for (const auto &c : cases) {
        for (Variant v : {FileLocal, Buffer}) {
            SCOPED_TRACE(std::string(c.directive) + ", " + variant_name(v));
            // The name and the report line come before the fault, so the parts ahead of the break
            // have real content.
            std::string body = std::string("X-ZV-Test: virus V\nX-ZV-Test: report-raw r\nX-ZV-Test: ") + c.directive +
                               "\n";
            std::string path = refd.dir().write("fault", body);
            auto start = std::chrono::steady_clock::now();
            Result r;
            // Even when the status or the names arrived before the break, the whole request fails
            // with -2 and no partial result is handed out.
            EXPECT_EQ(scan(v, path, body, c.options, &r), -2);
            EXPECT_EQ(r, nullptr);
            // A stalled daemon must not hold the request much beyond the 1 s budget.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1 + 5));
        }
    }
    // The daemon and the library are still fine afterwards.
    Result r;
    std::string path = refd.dir().write("after", "clean\n");
    EXPECT_EQ(scan(FileLocal, path, "clean\n", 0x7, &r), 0);
}

TEST_P(Refd, BackupGetsTheContents)
{
    // The primary is dead; the reference daemon is the backup.
    TempDir dir;
    ASSERT_EQ(zvc_cleanup(), 0);
    zvc_log_init("console", 5, 0, 0);
    ASSERT_EQ(zvc_startup(0x0403, ("local:" + dir.file("dead.sock")).c_str(), 3, 0), 0);
    ASSERT_EQ(zvc_add_address(spec.c_str(), 3, 0), 0);
    const std::string content = eicar();
    std::string path = refd.dir().write("via-backup", content);
    Result r;
    ASSERT_EQ(scan(FileLocal, path, content, 0x1, &r), 0);
    EXPECT_EQ(zvc_result_status(r.get()), 0x20);
    EXPECT_TRUE(log.has_line("zvlib: scanfile: cannot use <localscan> mode on backup zelvod"));
    EXPECT_EQ(refd.wait_log("size=" + std::to_string(content.size()) + " ", 1), 1u);
    // Checked after waiting for the size line, so the scan is already in the log and a missing
    // local entry means something.
    EXPECT_EQ(count_of(refd.log(), "\" local"), 0u);
    // The same backup that took the contents a moment ago cannot serve a byte range.
    EXPECT_EQ(scan(FilePart, path, content, 0x1, &r), -2);
}

// Runs the same for both parameters, because the pid file and not spec supplies the addresses. A
// local scan without the backup message shows that the first address counts as the primary.
TEST_P(Refd, PidPrimaryWithTwoAddresses)
{
    ASSERT_EQ(zvc_cleanup(), 0);
    zvc_log_init("console", 5, 0, 0);
    // The daemon's pid file names both of its sockets; the first becomes the primary.
    ASSERT_EQ(zvc_startup(0x0403, refd.pid_spec().c_str(), 3, 0), 0);
    std::string content = "x\n" + eicar();
    std::string path = refd.dir().write("pid-scan", content);
    Result r;
    ASSERT_EQ(scan(FileLocal, path, content, 0x1, &r), 0);
    EXPECT_EQ(zvc_result_status(r.get()), 0x20);
    EXPECT_EQ(refd.wait_log("\" local", 1), 1u);
    EXPECT_FALSE(log.contains("cannot use <localscan> mode"));
}

TEST_P(Refd, Queries)
{
    ASSERT_EQ(zvc_cleanup(), 0);
    zvc_log_init("console", 5, 0, 0);
    RefDaemon::Config config;
    // 429 packs the version as major * 100 + minor, so 4 and 29 are expected below.
    config.extra_args = {"--id", "Reference daemon for tests", "--daemon-version", "429", "--base", "A:10",
                         "--base", "B:20"};
    // This daemon is gone before TearDown runs, so the clean-up there has to succeed without a
    // live daemon.
    RefDaemon custom(config);
    ASSERT_EQ(zvc_startup(0x0403, (GetParam() ? custom.inet_spec() : custom.local_spec()).c_str(), 3, 0), 0);
    int32_t major = 0, minor = 0;
    ASSERT_EQ(zvc_get_version(&major, &minor), 0);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 29);
    char *raw = nullptr;
    ASSERT_EQ(zvc_get_id(&raw), 0);
    // Text takes over the string here, which leaves raw free for the next query.
    Text id(raw);
    EXPECT_STREQ(id.get(), "Reference daemon for tests");
    int32_t total = 0;
    ASSERT_EQ(zvc_get_bases(&raw, &total), 0);
    Text bases(raw);
    EXPECT_STREQ(bases.get(), "Base A contain 10 records.\nBase B contain 20 records.\n");
    // The total is the sum over the bases: 10 + 20.
    EXPECT_EQ(total, 30);
}

TEST_P(Refd, QueryFaults)
{
    ASSERT_EQ(zvc_cleanup(), 0);
    zvc_log_init("console", 5, 0, 0);
    for (const char *mode : {"close", "partial", "hugelen", "stall"}) {
        SCOPED_TRACE(mode);
        RefDaemon::Config config;
        config.extra_args = {"--query-fault", mode};
        // A new daemon for each mode, since the fault is fixed by its arguments. The library is
        // started and stopped inside the loop to match.
        RefDaemon faulty(config);
        ASSERT_EQ(zvc_startup(0x0403, faulty.local_spec().c_str(), 2, 0), 0);
        int32_t major = 0, minor = 0, total = 0;
        char *text = reinterpret_cast<char *>(1);
        EXPECT_EQ(zvc_get_id(&text), -2);
        EXPECT_EQ(text, nullptr);
        text = reinterpret_cast<char *>(1);
        EXPECT_EQ(zvc_get_bases(&text, &total), -2);
        EXPECT_EQ(text, nullptr);
        // The version reply is a plain number without a length in front, so an oversized length
        // has nothing to act on and the result is left unchecked.
        if (std::string(mode) != "hugelen") {
            EXPECT_EQ(zvc_get_version(&major, &minor), -2);
        }
        EXPECT_EQ(zvc_cleanup(), 0);
        zvc_log_init("console", 5, 0, 0);
    }
    ASSERT_EQ(zvc_startup(0x0403, spec.c_str(), 3, 0), 0);  // for TearDown
}

// Many threads scan through one started library at once: each checks its own results,
// while others meet broken replies and failover.
TEST(RefdThreads, ManyThreadsOneLibrary)
{
    LogCapture log(2);
    RefDaemon refd;
    TempDir dir;
    // With a dead primary every request fails over to a backup, so the file variant that asks for
    // a local scan sends contents here as well.
    ASSERT_EQ(zvc_startup(0x0403, ("local:" + dir.file("dead.sock")).c_str(), 10, 0), 0);
    ASSERT_EQ(zvc_add_address(refd.local_spec().c_str(), 10, 0), 0);
    ASSERT_EQ(zvc_add_address(refd.inet_spec().c_str(), 10, 0), 0);

    const std::string clean = "clean object\n";
    const std::string infected = eicar() + "\n";
    const std::string faulty = "X-ZV-Test: virus V\nX-ZV-Test: fault close viruses\n";
    const std::string clean_path = dir.write("clean", clean);
    const std::string infected_path = dir.write("infected", infected);

    constexpr int kThreads = 16;
    constexpr int kRounds = 40;
    // The threads only count their mistakes, and the one check comes after all of them have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because it changes while the threads start. The rest is shared by
        // reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Shifts the mix from thread to thread: in round 0 threads 0 to 5 make six
                // different requests, and each thread moves on to the next kind every round.
                int kind = (t + i) % 6;
                Result r;
                int32_t rc;
                int32_t want_status = 0;
                int32_t want_rc = 0;
                switch (kind) {
                case 0: rc = scan(FileContents, infected_path, infected, 0x7, &r); want_status = 0x20; break;
                case 1: rc = scan(FileLocal, clean_path, clean, 0x7, &r); break;
                // The buffer variant does not use the path, so it is left empty.
                case 2: rc = scan(Buffer, "", infected, 0x1, &r); want_status = 0x20; break;
                case 3: rc = scan(Callback, clean_path, clean, 0x3, &r); break;
                // A reply cut off in the middle gives -2 even though a second backup is on the
                // list.
                case 4: rc = scan(Buffer, "", faulty, 0x1, &r); want_rc = -2; break;
                default: {
                    char *id = nullptr;
                    rc = zvc_get_id(&id);
                    Text owned(id);
                    if (rc == 0 && id == nullptr) ++wrong;
                    break;
                }
                }
                if (rc != want_rc) ++wrong;
                // Kind 5 is a query and leaves r empty, so only the scans are held to a result and
                // its status.
                if (want_rc == 0 && kind < 5 && (r == nullptr || zvc_result_status(r.get()) != want_status)) ++wrong;
                if (want_rc != 0 && r != nullptr) ++wrong;
                // Kind 0 alone scans the infected content with 0x7, so it is the one whose names
                // and statistics can both be checked. They would show results mixed up between
                // threads.
                if (kind == 0 && r != nullptr) {
                    if (list_items(zvc_result_viruses(r.get())) != std::vector<std::string>{"EICAR-Test-File"}) ++wrong;
                    if (zvc_result_stats(r.get())->infected != 1) ++wrong;
                }
            }
        });
    }
    // The joins must come before the clean-up, which would otherwise stop the library under
    // running requests.
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(zvc_cleanup(), 0);
}

}  // namespace
