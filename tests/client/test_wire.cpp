// The protocol as bytes: what each request puts on the wire, how each reply is read, and
// what a daemon that answers badly (short, stalled, absurd lengths) does to a request.
// The daemon here is a scripted one on a real UNIX or TCP loopback socket.
#include "client_util.h"
#include "log_capture.h"
#include "script_daemon.h"
#include "tmpdir.h"
#include "zvc_lib.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A reply to a scan with every part that the options ask for.
std::string full_reply(uint32_t options, int32_t status, const std::vector<std::string> &viruses,
                       const std::vector<std::string> &report, const std::vector<std::pair<int64_t, int64_t>> &stats)
{
    Wire w;
    w.i32(status);
    if (options & 0x1) w.texts(viruses);
    if (options & 0x2) w.texts(report);
    if (options & 0x4) {
        w.i32(static_cast<int64_t>(stats.size()));
        for (auto [code, number] : stats) w.i32(code).i32(number);
    }
    return w;
}

// A started library whose only daemon is a scripted one (budget 2 s per session).
class Wired : public ::testing::TestWithParam<ScriptDaemon::Family> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zvc_startup(0x0403, daemon.spec().c_str(), 2, 0), 0);
        // By default every request gets a clean reply with the parts its options ask for.
        daemon.reply_with([](const ScriptRequest &req) { return full_reply(req.options, 0, {}, {}, {}); });
        log.clear();
    }
    void TearDown() override { EXPECT_EQ(zvc_cleanup(), 0); }

    // A local-scan request of a name: the daemon is told the path only.
    int32_t scan_name(const std::string &path, uint32_t options, Result *out, uint32_t limit = 0)
    {
        zvc_result_t *r = reinterpret_cast<zvc_result_t *>(1);
        int32_t rc = zvc_scanfile(path.c_str(), static_cast<uint32_t>(path.size()), 1, options, &r, limit);
        out->reset(r);
        return rc;
    }

    LogCapture log{9};
    TempDir dir;
    ScriptDaemon daemon{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Family, Wired, ::testing::Values(ScriptDaemon::Unix, ScriptDaemon::Tcp),
                         [](const auto &info) { return info.param == ScriptDaemon::Unix ? "unix" : "tcp"; });

TEST_P(Wired, ReplyPartsFollowTheOptions)
{
    daemon.reply_with([](const ScriptRequest &req) {
        return full_reply(req.options, 0x20, {"EICAR-Test", "Other"}, {"line one\n", "line two\n"}, {{0x20, 2}});
    });
    for (uint32_t extra : {0u, 0x80000u | 0x1040u | 0x200u | 0x8u | 0x20u}) {
        for (uint32_t parts = 0; parts < 8; ++parts) {
            SCOPED_TRACE(testing::Message() << "options " << std::hex << (parts | extra));
            Result r;
            ASSERT_EQ(scan_name("object", parts | extra, &r), 0);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(zvc_result_status(r.get()), 0x20);
            if (parts & 1)
                EXPECT_EQ(list_items(zvc_result_viruses(r.get())), (std::vector<std::string>{"EICAR-Test", "Other"}));
            else
                EXPECT_EQ(zvc_result_viruses(r.get()), nullptr);
            if (parts & 2)
                EXPECT_STREQ(zvc_result_report(r.get()), "line one\nline two\n");
            else
                EXPECT_EQ(r->report, nullptr);
            EXPECT_EQ(zvc_result_stats(r.get())->infected, (parts & 4) ? 2 : 0);
            // Options other than the three reply bits are passed through unchanged.
            EXPECT_EQ(daemon.last_request().options, parts | extra);
        }
    }
}

TEST_P(Wired, RequestBytes)
{
    std::string content(10000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    std::string file = dir.write("ten-thousand", content);
    std::string empty = dir.write("empty", "");
    const uint32_t opts = 0x80001;

    Result r;
    zvc_result_t *raw = nullptr;
    // Contents streamed whole (three chunks: 4096, 4096, 1808).
    ASSERT_EQ(zvc_scanfile(file.c_str(), static_cast<uint32_t>(file.size()), 0, opts, &raw, 0), 0);
    r.reset(raw);
    // An empty file sends size 0 and no data: the same bytes as a local scan of the path.
    ASSERT_EQ(zvc_scanfile(empty.c_str(), static_cast<uint32_t>(empty.size()), 0, opts, &raw, 0), 0);
    r.reset(raw);
    ASSERT_EQ(zvc_scanfile(file.c_str(), static_cast<uint32_t>(file.size()), 1, opts, &raw, 0), 0);
    r.reset(raw);
    ASSERT_EQ(zvc_scanfilepart(file.c_str(), static_cast<uint32_t>(file.size()), 100, 0xFFFFFFFF, opts, &raw, 0), 0);
    r.reset(raw);
    ASSERT_EQ(zvc_scanbuffer("abc\0def", 7, opts, &raw, 0), 0);
    r.reset(raw);

    auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 5u);
    for (const auto &q : reqs) EXPECT_TRUE(q.complete);
    EXPECT_EQ(reqs[0].code, 1);
    EXPECT_EQ(reqs[0].name, file);
    EXPECT_EQ(reqs[0].size, 10000u);
    EXPECT_EQ(reqs[0].data, content);
    EXPECT_EQ(reqs[1].name, empty);
    EXPECT_EQ(reqs[1].size, 0u);
    EXPECT_EQ(reqs[2].name, file);
    EXPECT_EQ(reqs[2].size, 0u);
    EXPECT_EQ(reqs[3].code, 5);
    EXPECT_EQ(reqs[3].offset, 100u);
    EXPECT_EQ(reqs[3].length, 0xFFFFFFFFu);
    EXPECT_EQ(reqs[3].options, opts);
    EXPECT_EQ(reqs[3].name, file);
    EXPECT_EQ(reqs[4].code, 1);
    EXPECT_EQ(reqs[4].name_length, 0u);
    EXPECT_EQ(reqs[4].size, 7u);
    EXPECT_EQ(reqs[4].data, std::string("abc\0def", 7));
    EXPECT_EQ(daemon.connections(), 5);
}

// A reader that hands out a text in pieces of a fixed size.
struct Feed {
    std::string data;
    size_t pos = 0;
    uint32_t piece = 4096;
    std::vector<uint32_t> asked;
};

int32_t feed_reader(void *buffer, uint32_t capacity, void *user)
{
    auto *f = static_cast<Feed *>(user);
    f->asked.push_back(capacity);
    size_t n = std::min<size_t>({capacity, f->piece, f->data.size() - f->pos});
    std::memcpy(buffer, f->data.data() + f->pos, n);
    f->pos += n;
    return static_cast<int32_t>(n);
}

TEST_P(Wired, CallbackStreamsWhatTheReaderGives)
{
    // Byte by byte only a short object: every one-byte send holds a socket buffer of its
    // own, so a long one would make the test wait on the daemon's reading under load.
    struct Case {
        uint32_t piece, size, last_asked;
    };
    for (const Case &c : {Case{1, 200, 1}, Case{1000, 9000, 1000}, Case{4096, 9000, 9000 - 8192}}) {
        Feed feed{std::string(c.size, 'q'), 0, c.piece, {}};
        feed.data.back() = 'z';
        zvc_result_t *raw = nullptr;
        const char *name = "/data/object";
        ASSERT_EQ(zvc_scancallback(feed_reader, &feed, name, 12, c.size, 0x3, &raw, 0), 0) << c.piece;
        Result r(raw);
        EXPECT_EQ(daemon.last_request().name, name);
        EXPECT_EQ(daemon.last_request().data, feed.data);
        // The reader is never asked for more than the chunk size or than what is still due.
        for (uint32_t asked : feed.asked) EXPECT_LE(asked, 4096u);
        ASSERT_FALSE(feed.asked.empty());
        EXPECT_EQ(feed.asked.back(), c.last_asked);
    }
    // Without a name the request carries name length 0.
    Feed feed{"abc", 0, 4096, {}};
    zvc_result_t *raw = nullptr;
    ASSERT_EQ(zvc_scancallback(feed_reader, &feed, nullptr, 0, 3, 0, &raw, 0), 0);
    Result r(raw);
    EXPECT_EQ(daemon.last_request().name_length, 0u);
    EXPECT_EQ(daemon.last_request().data, "abc");

    // A named object of size 0 is a scan of that name: the request carries the name and
    // size 0, and the reader is never asked for anything.
    Feed none{"", 0, 4096, {}};
    ASSERT_EQ(zvc_scancallback(feed_reader, &none, "/data/empty", 11, 0, 0x1, &raw, 0), 0);
    Result z(raw);
    ASSERT_NE(z, nullptr);
    const ScriptRequest req = daemon.last_request();
    EXPECT_TRUE(req.complete);
    EXPECT_EQ(req.code, 1);
    EXPECT_EQ(req.name, "/data/empty");
    EXPECT_EQ(req.size, 0u);
    EXPECT_EQ(req.options, 0x1u);
    EXPECT_TRUE(none.asked.empty());
}

TEST_P(Wired, ListLimitDropsLinesOneByOne)
{
    const std::vector<std::string> lines = {"aaaa", "bbbbbb", "cc", "", "ddd", "e"};
    daemon.reply_with([&](const ScriptRequest &req) { return full_reply(req.options, 0, lines, lines, {}); });
    struct Case {
        uint32_t limit;
        const char *report;
        std::vector<std::string> viruses;
    } cases[] = {
        {0, "aaaabbbbbbccddde", {"aaaa", "bbbbbb", "cc", "ddd", "e"}},
        {10, "aaaaccddd", {"aaaa", "cc", "ddd"}},  // 4+6 reaches 10: dropped; later shorter lines fit
        {5, "aaaa", {"aaaa"}},                     // 4+2 and 4+3 and 4+1 reach 5
        {4, "cce", {"cc", "e"}},
        {1, "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        Result r;
        ASSERT_EQ(scan_name("x", 0x3, &r, c.limit), 0);
        EXPECT_STREQ(zvc_result_report(r.get()), c.report);
        EXPECT_EQ(list_items(zvc_result_viruses(r.get())), c.viruses);
    }
}

TEST_P(Wired, ReportLinesAreShortenedToThePath)
{
    const std::string path = "/var/spool/filter/msg.1";  // 18 characters up to the last "/"
    const std::vector<std::string> report = {
        "/var/spool/filter/msg.1 infected by X\n",
        "short\n",
        "eighteen chars....",                          // not longer than 18: kept whole
        "a line longer than 18 without the path\n",    // dropped
        "in /var/spool/filter/msg.1/part2 found Y\n",  // taken from the path on, directory dropped
        "/var/spool/filter/msg.1",                     // the path alone
    };
    daemon.reply_with([&](const ScriptRequest &req) { return full_reply(req.options, 0, report, report, {}); });
    Result r;
    ASSERT_EQ(scan_name(path, 0x3, &r), 0);
    EXPECT_STREQ(zvc_result_report(r.get()),
                 "msg.1 infected by X\nshort\neighteen chars....msg.1/part2 found Y\nmsg.1");
    // Virus names are never shortened.
    EXPECT_EQ(list_items(zvc_result_viruses(r.get())), std::vector<std::string>(report.begin(), report.end()));

    // A memory buffer's name has no "/": every line is kept whole.
    zvc_result_t *raw = nullptr;
    ASSERT_EQ(zvc_scanbuffer("x", 1, 0x2, &raw, 0), 0);
    Result b(raw);
    std::string all;
    for (const auto &l : report) all += l;
    EXPECT_EQ(zvc_result_report(b.get()), all);
}

// Whether a report line is long enough to be shortened is decided by the length the daemon
// announced, not by where a zero byte in it ends the text.
TEST_P(Wired, ShorteningGoesByTheAnnouncedLength)
{
    const std::string path = "/var/spool/filter/msg.1";  // 18 characters up to the last "/"
    const std::vector<std::string> report = {
        std::string("short\0", 6) + std::string(20, 'j'),                   // 26 bytes without the path: dropped
        std::string("/var/spool/filter/msg.1 found X\0", 32) + "trailer",  // shortened, ends at the zero byte
        std::string("tiny\0", 5) + "/var/spool/filter/msg.1",              // the path only after the zero byte
        std::string("kept\0tail", 9),                                       // 9 bytes, not above 18: kept whole
    };
    daemon.reply_with([&](const ScriptRequest &req) { return full_reply(req.options, 0, {}, report, {}); });
    Result r;
    ASSERT_EQ(scan_name(path, 0x2, &r), 0);
    EXPECT_STREQ(zvc_result_report(r.get()), "msg.1 found Xkept");
}

TEST_P(Wired, StatisticsAreClassified)
{
    struct Case {
        std::vector<std::pair<int64_t, int64_t>> items;
        zvc_stats_t expect;
    } cases[] = {
        {{{0x20, 2}, {0x80, 1}, {0x1000, 5}, {0x80000, 7}}, {3, 0, 0, 0, 5, 0, 0}},
        {{{0x40, 1}, {0x100, 2}, {0x20000, 3}, {0x8, 4}, {0x2000, 5}, {0x1, 6}}, {0, 1, 2, 3, 4, 5, 6}},
        {{{0x200, 1}, {0x400, 1}, {0x800, 1}, {0x4000, 1}, {0x40000, 1}, {0x2, 1}, {0x4, 1}, {0x10, 1}, {0x8000, 1}},
         {0, 0, 0, 0, 3, 2, 4}},
        // The first matching class wins, in the order infected, suspicious, skipped,
        // archive, rule reject, error, cured.
        {{{0x60, 1}, {0x1040, 1}, {0x3000, 1}, {0x22000, 1}, {0x20001, 1}, {0x101, 1}}, {1, 1, 0, 1, 1, 1, 1}},
        {{{0x20, 0x7FFFFFFF}, {0x20, 1}, {0x40, -5}}, {INT32_MIN, -5, 0, 0, 0, 0, 0}},  // wraps, no overflow trap
        {{}, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        daemon.reply(full_reply(0x4, 0, {}, {}, c.items));
        Result r;
        ASSERT_EQ(scan_name("x", 0x4, &r), 0);
        const zvc_stats_t *s = zvc_result_stats(r.get());
        EXPECT_EQ(s->infected, c.expect.infected);
        EXPECT_EQ(s->suspicious, c.expect.suspicious);
        EXPECT_EQ(s->cured, c.expect.cured);
        EXPECT_EQ(s->rule_reject, c.expect.rule_reject);
        EXPECT_EQ(s->skipped, c.expect.skipped);
        EXPECT_EQ(s->archive, c.expect.archive);
        EXPECT_EQ(s->errors, c.expect.errors);
    }
    // A count of zero or less means no items.
    daemon.reply(Wire().i32(0).i32(-3).i32(0x20).i32(9));
    Result r;
    EXPECT_EQ(scan_name("x", 0x4, &r), 0);
    EXPECT_EQ(zvc_result_stats(r.get())->infected, 0);
}

TEST_P(Wired, BrokenRepliesLeaveNoResult)
{
    const std::string reply = full_reply(0x7, 0x20, {"Virus"}, {"line\n"}, {{0x20, 1}});
    // status 4 | viruses 4 + 4 + 5 | report 4 + 4 + 5 | stats 4 + 8 = 42 bytes
    ASSERT_EQ(reply.size(), 42u);
    struct Case {
        size_t cut;
        const char *where;
    } cases[] = {{0, "before the status word"},     {2, "inside the status word"},  {4, "before the virus list"},
                 {10, "inside a virus name length"}, {14, "inside a virus name"},    {17, "before the report"},
                 {24, "inside the report"},          {30, "before the statistics"}, {38, "inside the statistics"},
                 {41, "one byte short"}};
    daemon.reply(reply);
    for (auto after : {ScriptDaemon::Close, ScriptDaemon::Stall}) {
        for (const auto &c : cases) {
            if (after == ScriptDaemon::Stall && c.cut != 0 && c.cut != 24) continue;  // stalls cost the budget
            SCOPED_TRACE(std::string(c.where) + (after == ScriptDaemon::Stall ? ", stalled" : ", closed"));
            daemon.cut(c.cut, after);
            auto start = std::chrono::steady_clock::now();
            Result r;
            EXPECT_EQ(scan_name("x", 0x7, &r), -2);
            EXPECT_EQ(r, nullptr);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2 + 5));
        }
    }
    EXPECT_TRUE(log.has_line("zvlib: scanfile failed"));
    // A complete reply still works afterwards.
    daemon.cut(SIZE_MAX, ScriptDaemon::Close);
    Result r;
    EXPECT_EQ(scan_name("x", 0x7, &r), 0);
}

TEST_P(Wired, AbsurdLengthsFailCleanly)
{
    struct Case {
        std::string reply;
        const char *what;
    } cases[] = {
        {Wire().i32(0).i32(1).i32(0xFFFFFFFF), "name length 0xFFFFFFFF"},
        {Wire().i32(0).i32(1).i32(0xFFFFFFF0).raw("only a few bytes"), "length beyond what arrives"},
        {Wire().i32(0).i32(0x7FFFFFFF).text("a"), "count beyond what arrives"},
        {Wire().i32(0).i32(0).i32(1).i32(0x80000000), "report line of 2 GiB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        daemon.reply(c.reply);
        Result r;
        EXPECT_EQ(scan_name("x", 0x3, &r), -2);
        EXPECT_EQ(r, nullptr);
    }
    EXPECT_TRUE(log.contains("zvlib: zvc_lib("));
    EXPECT_TRUE(log.contains("): cannot allocate memory"));
}

TEST_P(Wired, VersionQuery)
{
    struct Case {
        int64_t answer;
        int32_t major, minor;
    } cases[] = {{429, 4, 29}, {500, 5, 0}, {403, 4, 3}, {7, 0, 7}, {-101, -1, -1}};
    for (const auto &c : cases) {
        daemon.reply(Wire().i32(c.answer));
        int32_t major = 99, minor = 99;
        ASSERT_EQ(zvc_get_version(&major, &minor), 0);
        EXPECT_EQ(major, c.major) << c.answer;
        EXPECT_EQ(minor, c.minor) << c.answer;
        EXPECT_EQ(daemon.last_request().code, 2);
    }
    daemon.reply(Wire().raw("\x01\x02"));
    int32_t major = 0, minor = 0;
    EXPECT_EQ(zvc_get_version(&major, &minor), -2);
}

TEST_P(Wired, IdQuery)
{
    struct Case {
        std::string reply;
        int32_t rc;
        const char *text;
    } cases[] = {
        {Wire().text("Zelvo reference daemon 1.0"), 0, "Zelvo reference daemon 1.0"},
        {Wire().text(""), 0, ""},
        {Wire().i32(3).raw("abcdef"), 0, "abc"},  // n bytes and a terminator, nothing more
        {Wire().i32(10).raw("abc"), -2, nullptr},
        {Wire().i32(0xFFFFFFFF), -2, nullptr},
        {Wire().raw("\0"), -2, nullptr},
    };
    for (const auto &c : cases) {
        daemon.reply(c.reply);
        char *text = reinterpret_cast<char *>(1);
        EXPECT_EQ(zvc_get_id(&text), c.rc);
        Text owned(text);
        if (c.text == nullptr)
            EXPECT_EQ(text, nullptr);
        else
            EXPECT_STREQ(text, c.text);
        EXPECT_EQ(daemon.last_request().code, 4);
    }
}

TEST_P(Wired, BasesQuery)
{
    struct Case {
        std::string reply;
        int32_t rc;
        const char *text;
        int32_t total;
    } cases[] = {
        {Wire().i32(2).text("A").i32(10).text("B").i32(20), 0,
         "Base A contain 10 records.\nBase B contain 20 records.\n", 30},
        {Wire().i32(1).text("").i32(5), 0, "Base  contain 5 records.\n", 5},
        {Wire().i32(0), 0, "", 0},
        {Wire().i32(-4), 0, "", 0},
        {Wire().i32(1).text("neg").i32(-7), 0, "Base neg contain -7 records.\n", -7},
        {Wire().i32(3).text("A").i32(10).text("B").i32(20).text("C"), -2, nullptr, 30},  // ends early
        {Wire().i32(2).text("A").i32(10).i32(0xFFFFFFFF), -2, nullptr, 10},
        {Wire().i32(2).text("A").i32(0x7FFFFFFF).text("B").i32(1), 0,
         "Base A contain 2147483647 records.\nBase B contain 1 records.\n", INT32_MIN},
    };
    for (const auto &c : cases) {
        daemon.reply(c.reply);
        char *text = reinterpret_cast<char *>(1);
        int32_t total = 99;
        EXPECT_EQ(zvc_get_bases(&text, &total), c.rc);
        Text owned(text);
        if (c.text == nullptr)
            EXPECT_EQ(text, nullptr);
        else
            EXPECT_STREQ(text, c.text);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(daemon.last_request().code, 3);
    }
}

TEST_P(Wired, RefusedBeforeAnySession)
{
    std::string file = dir.write("f", "data");
    const char *p = file.c_str();
    const auto n = static_cast<uint32_t>(file.size());
    std::string long_path = "/" + std::string(1023, 'p');
    std::string too_long = "/" + std::string(1024, 'p');
    Feed empty_feed{"", 0, 4096, {}};
    Feed feed{"abc", 0, 4096, {}};
    zvc_result_t *raw = nullptr;
    struct Case {
        const char *what;
        std::function<int32_t()> call;
        int32_t rc;
        const char *message;
        bool takes_result = true;  // the call is handed &raw and must set it to null
    } cases[] = {
        {"scanfile without result", [&] { return zvc_scanfile(p, n, 0, 0, nullptr, 0); }, -4,
         "zvlib: scanfile: bad parameters", false},
        {"scanfile path length 0", [&] { return zvc_scanfile(p, 0, 0, 0, &raw, 0); }, -4,
         "zvlib: scanfile: bad parameters"},
        {"scanfile path length 1025", [&] { return zvc_scanfile(too_long.c_str(), 1025, 1, 0, &raw, 0); }, -4,
         "zvlib: scanfile: bad parameters"},
        {"scanfile absent path, local", [&] { return zvc_scanfile(nullptr, 0, 1, 0, &raw, 0); }, -4,
         "zvlib: scanfile: bad parameters"},
        {"scanfile absent path", [&] { return zvc_scanfile(nullptr, 0, 0, 0, &raw, 0); }, -4,
         "zvlib: scanfile: bad parameters"},
        {"scanfilepart without result", [&] { return zvc_scanfilepart(p, n, 0, 1, 0, nullptr, 0); }, -4,
         "zvlib: scanfilepart: bad parameters", false},
        {"scanfilepart path length 0", [&] { return zvc_scanfilepart(p, 0, 0, 1, 0, &raw, 0); }, -4,
         "zvlib: scanfilepart: bad parameters"},
        {"scanfilepart absent path", [&] { return zvc_scanfilepart(nullptr, 0, 0, 1, 0, &raw, 0); }, -4,
         "zvlib: scanfilepart: bad parameters"},
        {"scanfilepart path length 1025",
         [&] { return zvc_scanfilepart(too_long.c_str(), 1025, 0, 1, 0, &raw, 0); }, -4,
         "zvlib: scanfilepart: bad parameters"},
        {"scanbuffer without buffer", [&] { return zvc_scanbuffer(nullptr, 3, 0, &raw, 0); }, -4,
         "zvlib: scanbuffer: bad parameters (null pointer passed)"},
        {"scanbuffer without result", [&] { return zvc_scanbuffer("abc", 3, 0, nullptr, 0); }, -4,
         "zvlib: scanbuffer: bad parameters (null pointer passed)", false},
        {"scanbuffer of size 0", [&] { return zvc_scanbuffer("abc", 0, 0, &raw, 0); }, -4,
         "zvlib: scanbuffer: bad parameters (empty buffer passed)"},
        {"scancallback without result",
         [&] { return zvc_scancallback(feed_reader, &feed, nullptr, 0, 3, 0, nullptr, 0); }, -4,
         "zvlib: scancallback: bad parameter pResult (null pointer passed)", false},
        {"scancallback without reader", [&] { return zvc_scancallback(nullptr, &feed, nullptr, 0, 3, 0, &raw, 0); },
         -4, "zvlib: scancallback: bad parameter reader (null pointer passed)"},
        {"scancallback path length 0", [&] { return zvc_scancallback(feed_reader, &feed, p, 0, 3, 0, &raw, 0); }, -4,
         "zvlib: scancallback: bad parameters (path and its length)"},
        {"scancallback no name, no data",
         [&] { return zvc_scancallback(feed_reader, &feed, nullptr, 0, 0, 0, &raw, 0); }, -4,
         "zvlib: scancallback: bad parameters (no name and no data)"},
        {"scancallback reader gives nothing",
         [&] { return zvc_scancallback(feed_reader, &empty_feed, nullptr, 0, 3, 0, &raw, 0); }, -4,
         "zvlib: scancallback: reader returned 0 bytes (3 asked, 0 of 3 delivered before)"},
        {"version without storage", [&] { return zvc_get_version(nullptr, nullptr); }, -4,
         "zvlib: null major or minor version storage passed", false},
        {"id without storage", [&] { return zvc_get_id(nullptr); }, -4, "zvlib: null storage for ID string passed",
         false},
        {"bases without storage",
         [&] {
             int32_t total;
             return zvc_get_bases(nullptr, &total);
         },
         -4, "zvlib: null storage for list of bases passed", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        raw = reinterpret_cast<zvc_result_t *>(1);
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_TRUE(log.has_line(c.message)) << log.text();
        EXPECT_EQ(raw, c.takes_result ? nullptr : reinterpret_cast<zvc_result_t *>(1));
    }
    EXPECT_EQ(daemon.connections(), 0);
    // The longest path accepted has 1024 characters.
    EXPECT_EQ(zvc_scanfile(long_path.c_str(), 1024, 1, 0, &raw, 0), 0);
    zvc_result_free(raw);
    EXPECT_EQ(daemon.last_request().name, long_path);
}

// A reader that misbehaves on its second call.
struct BadSecond {
    int calls = 0;
    int32_t second;
};

int32_t bad_second_reader(void *buffer, uint32_t capacity, void *user)
{
    auto *b = static_cast<BadSecond *>(user);
    std::memset(buffer, 'r', capacity);
    return ++b->calls == 1 ? static_cast<int32_t>(capacity) : b->second;
}

TEST_P(Wired, ReaderFailingMidwayEndsTheRequest)
{
    size_t seen = 0;
    for (int32_t second : {0, -1, 4097, 5000}) {
        SCOPED_TRACE(second);
        BadSecond b{0, second};
        zvc_result_t *raw = reinterpret_cast<zvc_result_t *>(1);
        EXPECT_EQ(zvc_scancallback(bad_second_reader, &b, nullptr, 0, 10000, 0, &raw, 0), -4);
        EXPECT_EQ(raw, nullptr);
        auto reqs = daemon.wait_requests(++seen);
        ASSERT_EQ(reqs.size(), seen);
        EXPECT_FALSE(reqs.back().complete);  // the daemon sees the data end early
    }
    // More than asked on the first call is refused before a session opens.
    auto too_much = [](void *, uint32_t capacity, void *) -> int32_t { return static_cast<int32_t>(capacity) + 1; };
    zvc_result_t *raw = nullptr;
    EXPECT_EQ(zvc_scancallback(too_much, nullptr, nullptr, 0, 10, 0, &raw, 0), -4);
    EXPECT_TRUE(log.has_line("zvlib: scancallback: reader returned 11 bytes (10 asked, 0 of 10 delivered before)"));
    EXPECT_EQ(daemon.connections(), static_cast<int>(seen));
}

TEST_P(Wired, FileProblemsAfterTheSessionOpened)
{
    std::string missing = dir.file("missing");
    zvc_result_t *raw = reinterpret_cast<zvc_result_t *>(1);
    EXPECT_EQ(zvc_scanfile(missing.c_str(), static_cast<uint32_t>(missing.size()), 0, 0, &raw, 0), -3);
    EXPECT_EQ(raw, nullptr);
    EXPECT_TRUE(log.has_line("zvlib: scanfile: cannot open file <" + missing + ">"));
    EXPECT_TRUE(log.has_line("zvlib: scanfile failed"));
    auto reqs = daemon.wait_requests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].complete);  // the session was opened, nothing was sent

    // A directory is not a file whose contents can be sent.
    EXPECT_EQ(zvc_scanfile(dir.path().c_str(), static_cast<uint32_t>(dir.path().size()), 0, 0, &raw, 0), -3);
    EXPECT_EQ(raw, nullptr);
    reqs = daemon.wait_requests(2);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[1].complete);
}

TEST_P(Wired, ContentsOfFourGibibytesOrMoreAreRefusedBeforeASession)
{
    // Sizes travel as 32-bit numbers: 4 GiB - 1 (0xFFFFFFFF) is the largest file whose
    // contents can be sent. Sparse files use no disk blocks.
    const off_t four_gib = off_t{1} << 32;
    const std::string big = dir.file("big");
    const auto n = static_cast<uint32_t>(big.size());
    auto make = [&](off_t size) {
        int fd = open(big.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    };
    for (off_t size : {four_gib, four_gib + 10}) {
        SCOPED_TRACE(size);
        make(size);
        log.clear();
        zvc_result_t *raw = reinterpret_cast<zvc_result_t *>(1);
        EXPECT_EQ(zvc_scanfile(big.c_str(), n, 0, 0, &raw, 0), -3);
        EXPECT_EQ(raw, nullptr);
        EXPECT_TRUE(log.has_line("zvlib: scanfile: file <" + big + "> is too big (" + std::to_string(size) +
                                 " bytes, 4 GiB or more)"))
            << log.text();
        EXPECT_EQ(daemon.connections(), 0);
    }

    // One byte less is sent: the request announces 0xFFFFFFFF bytes and the data follow.
    // The daemon here keeps the first chunk and then hangs up instead of taking 4 GiB, so
    // the request itself ends with a transport error.
    make(four_gib - 1);
    log.clear();
    zvc_result_t *raw = reinterpret_cast<zvc_result_t *>(1);
    EXPECT_EQ(zvc_scanfile(big.c_str(), n, 0, 0, &raw, 0), -2);
    EXPECT_EQ(raw, nullptr);
    auto reqs = daemon.wait_requests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].code, 1);
    EXPECT_EQ(reqs[0].name, big);
    EXPECT_EQ(reqs[0].size, 0xFFFFFFFFu);
    EXPECT_EQ(reqs[0].data, std::string(ScriptDaemon::kKeptChunk, '\0'));
    EXPECT_FALSE(log.contains("too big"));

    // The primary may still read a file of any size itself.
    make(four_gib);
    EXPECT_EQ(zvc_scanfile(big.c_str(), n, 1, 0, &raw, 0), 0);
    zvc_result_free(raw);
    EXPECT_EQ(daemon.last_request().size, 0u);
    EXPECT_EQ(daemon.connections(), 2);
}

}  // namespace
