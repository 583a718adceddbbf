// zvrefd's test directives over real sockets: scripted outcomes, delays, faults and cures.
#include "refd.h"
#include "refd_util.h"
#include "wire_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {
using Stats = std::vector<std::pair<int32_t, int32_t>>;
const uint32_t kAll = 0x7;
const uint32_t kCure = 0x40 | 0x1000;
const uint32_t kMail = 0x80000;

// The request of a scan of data sent by the client.
std::string scan_request(uint32_t options, const std::string &name, const std::string &data)
{
    return be32(1) + be32(options) + counted(name) + be32(static_cast<uint32_t>(data.size())) + data;
}
}  // namespace

// Directives script the status word and the three lists; what they leave alone is computed.
TEST(RefdDirectives, ScriptedOutcomes)
{
    RefDaemon d;
    const std::string obj = "/spool/dir/msg.1";
    struct Case {
        std::string what;
        std::string content;
        int32_t status;
        std::vector<std::string> viruses;
        std::vector<std::string> report;
        Stats stats;
    } cases[] = {
        {"status in hex", "X-ZV-Test: status 0x40\n", 0x40, {}, {}, {{0, 1}}},
        {"status in decimal, last wins", "X-ZV-Test: status 7\nX-ZV-Test: status 131072\n", 0x20000, {}, {}, {{0, 1}}},
        {"negative status", "X-ZV-Test: status -1\n", -1, {}, {}, {{0, 1}}},
        {"keyword and prefix in any case", "x-zv-TEST:   STATUS\t0x8000\r\n", 0x8000, {}, {}, {{0, 1}}},
        {"virus directives are detections",
         "Subject: x\nX-ZV-Test: virus  Foo.Bar \nX-ZV-Test: virus Baz\\x21\n",
         0x20,
         {"Foo.Bar", "Baz!"},
         {obj + ": infected: Foo.Bar\n", obj + ": infected: Baz!\n"},
         {{0x20, 2}}},
        {"eicar comes first, directives after", "X-ZV-Test: virus Second\n" + eicar() + "\n", 0x20,
         {"EICAR-Test-File", "Second"},
         {obj + ": infected: EICAR-Test-File\n", obj + ": infected: Second\n"},
         {{0x20, 2}}},
        {"report lines replace the computed report",
         "X-ZV-Test: virus V\nX-ZV-Test: report {path} infected by V\nX-ZV-Test: report   tab\\there \\\\ end  \n"
         "X-ZV-Test: report-raw no newline\nX-ZV-Test: report-raw\n",
         0x20,
         {"V"},
         {obj + " infected by V\n", "tab\there \\ end  \n", "no newline", ""},
         {{0x20, 1}}},
        {"stat items replace the computed statistics",
         "X-ZV-Test: status 0x1020\nX-ZV-Test: stat 0x20 2\nX-ZV-Test: stat 0x80 1\nX-ZV-Test: stat 0x1000 5\n"
         "X-ZV-Test: stat 0x80000 -4\n",
         0x1020, {}, {}, {{0x20, 2}, {0x80, 1}, {0x1000, 5}, {0x80000, -4}}},
        {"the last line needs no line end", "X-ZV-Test: status 0x4", 0x4, {}, {}, {{0, 1}}},
        {"malformed and unknown directives are ignored",
         "X-ZV-Test: status abc\nX-ZV-Test: bogus 1\nX-ZV-Test: virus\nX-ZV-Test: stat 1\nX-ZV-Test: delay -5\n"
         "X-ZV-Test: fault explode\nX-ZV-Test: count viruses 3\n",
         0, {}, {}, {{0, 1}}},
        {"only at the beginning of a line", " X-ZV-Test: status 0x40\nSubject: X-ZV-Test: status 0x40\n", 0, {}, {},
         {{0, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScanResult r = scan_data(d.local_spec(), kAll, obj, c.content);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.viruses, c.viruses);
        EXPECT_EQ(r.report, c.report);
        EXPECT_EQ(r.stats, c.stats);
    }
    EXPECT_TRUE(log_has(d, "result=ok ignored-directives=7 first=\"X-ZV-Test: status abc\""));
}

// "count" sends a count of zero or less and no items, list by list.
TEST(RefdDirectives, CountsOfZeroOrLess)
{
    RefDaemon d;
    std::string content = "X-ZV-Test: virus A\nX-ZV-Test: count viruses -1\nX-ZV-Test: count report 0\n"
                          "X-ZV-Test: count stats -2147483648\n";
    WireClient c(d.inet_spec());
    ASSERT_TRUE(c.send_bytes(scan_request(kAll, "", content)));
    EXPECT_EQ(c.drain(20000), be32(0x20) + be32(0xFFFFFFFF) + be32(0) + be32(0x80000000));
    EXPECT_TRUE(c.closed_by_peer(0));
}

// Escapes and long lines: a directive is read from the first 8 KiB of its line; the rest
// of a longer line is ignored, and a line that long does not hide the directives after it.
TEST(RefdDirectives, LongLinesAndBinaryTexts)
{
    RefDaemon d;
    std::string longname(8000, 'n');
    std::string content = "X-ZV-Test: report-raw \\x00\\x01\\xff\\xZZ\\q\n" + std::string(20000, 'x') +
                          "\nX-ZV-Test: virus " + longname + std::string(1000, 'm') + "\nX-ZV-Test: status 0x41\n";
    ScanResult r = scan_data(d.local_spec(), kAll, "", content);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0x41);
    ASSERT_EQ(r.viruses.size(), 1u);
    // "X-ZV-Test: virus " is 17 bytes: 8192 - 17 of the name survive.
    EXPECT_EQ(r.viruses[0], longname + std::string(8192 - 17 - 8000, 'm'));
    EXPECT_EQ(r.report, std::vector<std::string>{std::string("\0\x01\xff\\xZZ\\q", 9)});
}

// A delay holds the answer back; the answer then comes complete.
TEST(RefdDirectives, DelayBeforeTheStatusWord)
{
    RefDaemon d;
    WireClient c(d.local_spec());
    ASSERT_TRUE(c.send_bytes(scan_request(0x1, "", "X-ZV-Test: delay 400\nX-ZV-Test: virus Slow\n")));
    // Nothing can arrive during the first 400 ms.
    EXPECT_EQ(c.drain(150), "");
    ScanResult r = read_scan_reply(c, 0x1);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0x20);
    EXPECT_EQ(r.viruses, std::vector<std::string>{"Slow"});
}

// Faults that close: the exact bytes before the close, for every point and action.
TEST(RefdFaults, CloseAtEveryPoint)
{
    RefDaemon d;
    const std::string v = "X-ZV-Test: virus A\nX-ZV-Test: report line\n";
    const std::string partial_text = be32(16) + "par";
    struct Case {
        std::string fault;
        uint32_t options;
        std::string bytes;  // everything sent before the close
    } cases[] = {
        {"close", kAll, ""},
        {"close status", kAll, ""},
        {"close in-status", kAll, be32(0x20).substr(0, 2)},
        {"close viruses", 0x1, be32(0x20) + be32(2) + counted("A") + partial_text},
        {"close report", 0x3, be32(0x20) + be32(1) + counted("A") + be32(2) + counted("line\n") + partial_text},
        {"close stats", 0x7,
         be32(0x20) + be32(1) + counted("A") + be32(1) + counted("line\n") + be32(2) + be32(0x20) + be32(1) + be32(0x20)},
        {"close stats", 0x4, be32(0x20) + be32(2) + be32(0x20) + be32(1) + be32(0x20)},
        {"hugelen viruses", 0x1, be32(0x20) + be32(2) + counted("A") + be32(0xFFFFFFFF)},
        {"hugelen report", 0x2, be32(0x20) + be32(2) + counted("line\n") + be32(0xFFFFFFFF)},
        {"hugelen status", 0x1, ""},
        // A point the reply does not reach changes nothing.
        {"close report", 0x5, be32(0x20) + be32(1) + counted("A") + be32(1) + be32(0x20) + be32(1)},
        {"close viruses", 0x0, be32(0x20)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault + " / options " + std::to_string(c.options));
        WireClient w(d.local_spec());
        ASSERT_TRUE(w.send_bytes(scan_request(c.options, "", v + "X-ZV-Test: fault " + c.fault + "\n")));
        EXPECT_EQ(w.drain(20000), c.bytes);
        EXPECT_TRUE(w.closed_by_peer(0));
    }
    EXPECT_TRUE(log_has(d, "result=fault: closed after 0 of the reply's bytes"));
    EXPECT_TRUE(log_has(d, "result=fault: huge length after"));
}

// Faults that stall: the bytes before the point arrive, then nothing, and the connection
// stays open until the client gives up.
TEST(RefdFaults, StallHoldsTheConnection)
{
    RefDaemon d;
    struct Case {
        std::string fault;
        uint32_t options;
        std::string bytes;
    } cases[] = {
        {"stall", kAll, ""},
        {"stall in-status", kAll, be32(0x20).substr(0, 2)},
        {"stall viruses", 0x1, be32(0x20) + be32(2) + counted("A") + be32(16) + "par"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        {
            WireClient w(d.local_spec());
            ASSERT_TRUE(w.send_bytes(scan_request(c.options, "", "X-ZV-Test: virus A\nX-ZV-Test: fault " + c.fault)));
            std::string got;
            if (!c.bytes.empty()) {
                ASSERT_TRUE(w.read_bytes(c.bytes.size(), got));
            }
            EXPECT_EQ(got, c.bytes);
            // Then nothing more, and the connection stays open.
            EXPECT_EQ(w.drain(300), "");
            EXPECT_FALSE(w.closed_by_peer(0));
        }
        EXPECT_TRUE(log_has(d, "result=fault: stalled after " + std::to_string(c.bytes.size()) +
                                   " of the reply's bytes, then peer closed the connection"));
    }
}

// A fault at the request point strikes while the client is still sending: the daemon
// closes (or stops reading) without reading the rest of the announced data.
TEST(RefdFaults, AtTheRequestPoint)
{
    RefDaemon d;
    const uint32_t announced = 64u << 20;  // far more than will be sent
    {
        WireClient w(d.inet_spec());
        ASSERT_TRUE(w.send_bytes(be32(1) + be32(kAll) + be32(0) + be32(announced) + "X-ZV-Test: fault close request\n"));
        EXPECT_TRUE(w.closed_by_peer(20000));
    }
    EXPECT_TRUE(log_has(d, "size=67108864 status=- time="));
    EXPECT_TRUE(log_has(d, "result=fault: closed while reading the request"));
    {
        WireClient w(d.local_spec());
        ASSERT_TRUE(w.send_bytes(be32(1) + be32(kAll) + be32(0) + be32(announced) + "X-ZV-Test: fault stall request\n"));
        // The daemon has read the directive line; it answers nothing and keeps the connection.
        ASSERT_TRUE(w.wait_consumed());
        EXPECT_EQ(w.drain(300), "");
        EXPECT_FALSE(w.closed_by_peer(0));
    }
    EXPECT_TRUE(log_has(d, "result=fault: stalled while reading the request, then peer closed the connection"));
    // For a local scan there is nothing left to read: it acts before the status word.
    std::string path = d.dir().write("req", "X-ZV-Test: fault close request\n");
    WireClient w(d.local_spec());
    ASSERT_TRUE(w.send_bytes(be32(1) + be32(kAll) + counted(path) + be32(0)));
    EXPECT_EQ(w.drain(20000), "");
    EXPECT_TRUE(w.closed_by_peer(0));
}

// Cure of files the daemon reads itself: the file is rewritten in place without the
// infected parts; everything else is left alone.
TEST(RefdCure, RewritesTheFileInPlace)
{
    RefDaemon d;
    const std::string e = eicar();
    const std::string b64_eicar = "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNU\r\n"
                                  "LUZJTEUhJEgrSCo=\r\n";
    const std::string mail_head = "From: a@b\r\nContent-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\npre\r\n"
                                  "--=_b\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
                                  "--=_b\r\nContent-Type: application/octet-stream\r\n"
                                  "Content-Transfer-Encoding: base64\r\n\r\n";
    struct Case {
        std::string what;
        std::string content;
        uint32_t options;
        int32_t status;
        std::string after;  // the file afterwards
    } cases[] = {
        {"raw test string", "a\n" + e + "\nb\n", kAll | kCure, 0x120, "a\n\nb\n"},
        {"two occurrences, back to back", e + e + "x" + e, 0x1 | kCure, 0x120, "x"},
        {"virus directive lines", "X-ZV-Test: virus A\r\nkeep\nX-ZV-Test: virus B", kAll | kCure, 0x120, "keep\n"},
        {"infected mail part", mail_head + b64_eicar + "--=_b--\r\n", kAll | kCure | kMail, 0x120,
         mail_head + "--=_b--\r\n"},
        {"the filter's cure bits", "a" + e, 0x1 | kCure | 0x200 | kMail, 0x120, "a"},
        {"cure refused", "X-ZV-Test: cure fail\n" + e, kAll | kCure, 0x20, "X-ZV-Test: cure fail\n" + e},
        {"one cure bit is not a cure request", "a" + e, kAll | 0x40, 0x20, "a" + e},
        {"the other neither", "a" + e, kAll | 0x1000, 0x20, "a" + e},
        {"clean file", "clean\n", kAll | kCure, 0, "clean\n"},
        {"scripted status is sent as it is", "X-ZV-Test: status 0x40\n" + e, kAll | kCure, 0x40,
         "X-ZV-Test: status 0x40\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = d.dir().write("cure", c.content);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        ScanResult r = scan_local(d.local_spec(), c.options, path);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(read_file(path), c.after);
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (c.status == 0x120) {
            // Cured: the report says so, the statistics count it, and a rescan is clean.
            if (c.options & 2) {
                ASSERT_FALSE(r.report.empty());
                EXPECT_EQ(r.report.back(), path + ": cured\n");
            }
            if (c.options & 4) {
                ASSERT_FALSE(r.stats.empty());
                EXPECT_EQ(r.stats.back().first, 0x100);
            }
            ScanResult again = scan_local(d.local_spec(), c.options, path);
            ASSERT_TRUE(again.ok);
            EXPECT_EQ(again.status, 0);
        }
    }
    EXPECT_TRUE(log_has(d, "status=0x120 time="));
    EXPECT_TRUE(log_has(d, "result=ok cured"));
    EXPECT_TRUE(log_has(d, "result=ok cure-failed"));
}

// No cure for objects the daemon did not read by name itself.
TEST(RefdCure, OnlyForFilesReadByName)
{
    RefDaemon d;
    std::string content = "a" + eicar();
    std::string path = d.dir().write("f", content);
    ScanResult sent = scan_data(d.local_spec(), kAll | kCure, path, content);
    ASSERT_TRUE(sent.ok);
    EXPECT_EQ(sent.status, 0x20);
    ASSERT_FALSE(sent.report.empty());
    EXPECT_EQ(sent.report.back(), path + ": cure failed: data sent by the client cannot be cured\n");
    ScanResult part = scan_part(d.local_spec(), 0, 1000, kAll | kCure, path);
    ASSERT_TRUE(part.ok);
    EXPECT_EQ(part.status, 0x20);
    ASSERT_FALSE(part.report.empty());
    EXPECT_EQ(part.report.back(), path + ": cure failed: a byte range cannot be cured\n");
    EXPECT_EQ(read_file(path), content);
}

// A file the daemon may read but not write: the cure fails with a write error. Root may
// write any file, so under root the daemon runs as nobody.
TEST(RefdCure, ReadOnlyFileGivesWriteError)
{
    RefDaemon::Config config;
    if (geteuid() == 0) config.user = "nobody";
    RefDaemon d(config);
    if (!config.user.empty()) {
        struct stat proc {};
        ASSERT_EQ(stat(("/proc/" + std::to_string(d.pid())).c_str(), &proc), 0);
        ASSERT_NE(proc.st_uid, 0u) << "the daemon runs as root";
    }
    std::string content = "a" + eicar();
    std::string path = d.dir().write("ro", content);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ScanResult r = scan_local(d.local_spec(), kAll | kCure, path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0x22);
    ASSERT_FALSE(r.report.empty());
    EXPECT_EQ(r.report.back(), path + ": cure failed: file not writable\n");
    EXPECT_EQ(read_file(path), content);
}
