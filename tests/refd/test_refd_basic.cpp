// zvrefd over real sockets: the fixture, the five requests with every option combination,
// the daemon queries and their scripted faults.
#include "refd.h"
#include "refd_util.h"
#include "wire_client.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
using Stats = std::vector<std::pair<int32_t, int32_t>>;
const uint32_t kAll = 0x7;

// Both listening addresses of one daemon.
std::vector<std::string> specs(const RefDaemon &d) { return {d.local_spec(), d.inet_spec()}; }

// The raw answer of a query: every byte until the daemon closes (which it must).
std::string query_bytes(const std::string &spec, uint32_t code)
{
    WireClient c(spec);
    EXPECT_TRUE(c.send_int(code));
    std::string all = c.drain(20000);
    EXPECT_TRUE(c.closed_by_peer(0));
    return all;
}
}  // namespace

TEST(RefdFixture, ServesACleanScanOnBothAddresses)
{
    RefDaemon d;
    ASSERT_FALSE(d.local_spec().empty());
    ASSERT_GT(d.port(), 0);
    EXPECT_EQ(d.inet_spec(), "inet:" + std::to_string(d.port()) + "@127.0.0.1");
    EXPECT_EQ(d.local_spec(), "local:" + d.socket_path());
    for (const std::string &spec : specs(d)) {
        SCOPED_TRACE(spec);
        ScanResult r = scan_data(spec, kAll, "", "just some clean text\n");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.viruses.empty());
        EXPECT_TRUE(r.report.empty());
        EXPECT_EQ(r.stats, (Stats{{0, 1}}));
    }
}

TEST(RefdFixture, StopRemovesSocketAndPidFile)
{
    RefDaemon d;
    ASSERT_EQ(access(d.socket_path().c_str(), F_OK), 0);
    ASSERT_EQ(access(d.pidfile().c_str(), F_OK), 0);
    int status = d.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(access(d.socket_path().c_str(), F_OK), 0);
    EXPECT_NE(access(d.pidfile().c_str(), F_OK), 0);
    EXPECT_NE(d.log().find("zvrefd: stopped"), std::string::npos);
}

// A test process that ends without running its destructors (a crash, an abort, a kill)
// takes its daemon with it: the daemon stops cleanly and leaves no socket or pid file.
TEST(RefdFixture, DaemonEndsWithTheTestProcess)
{
    int info[2];
    ASSERT_EQ(pipe2(info, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The "test process": starts a daemon, tells where it is, and dies on the spot.
        ::close(info[0]);
        try {
            RefDaemon d;
            std::string where = std::to_string(d.pid()) + "\n" + d.dir().path() + "\n";
            bool told = ::write(info[1], where.data(), where.size()) == static_cast<ssize_t>(where.size());
            ::_exit(told ? 0 : 1);  // while d lives: its destructor never runs
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(info[1]);
    std::string where;
    for (;;) {
        pollfd p = {info[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        char buf[512];
        ssize_t n = ::read(info[0], buf, sizeof buf);
        if (n <= 0) break;
        where.append(buf, static_cast<size_t>(n));
    }
    ::close(info[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    size_t nl = where.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const pid_t daemon = static_cast<pid_t>(std::atol(where.c_str()));
    const std::string dir = where.substr(nl + 1, where.find('\n', nl + 1) - nl - 1);
    ASSERT_GT(daemon, 0);
    ASSERT_FALSE(dir.empty());

    // The daemon, now an orphan, notices and stops (it is no longer our child: its log
    // and its files tell).
    const std::string log_path = dir + "/zvrefd.log";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool stopped = false;
    while (!(stopped = read_file(log_path).find("zvrefd: stopped\n") != std::string::npos) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!stopped) ::kill(daemon, SIGKILL);  // leave no orphan behind a failure
    EXPECT_TRUE(stopped) << read_file(log_path);
    EXPECT_NE(read_file(log_path).find("zvrefd: standard input closed, stopping\n"), std::string::npos);
    EXPECT_NE(access((dir + "/zvrefd.sock").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/zvrefd.pid").c_str(), F_OK), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A daemon that does not stop cleanly (here: killed behind the fixture's back) fails the
// test that owned it.
TEST(RefdFixture, UncleanStopFailsTheTest)
{
    EXPECT_NONFATAL_FAILURE(
        {
            RefDaemon d;
            ::kill(d.pid(), SIGKILL);
        },
        "zvrefd did not stop cleanly");
}

// The log line of a request follows its answer; wait_log waits for it and counts.
TEST(RefdFixture, WaitLogCountsRequestLines)
{
    RefDaemon d;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(scan_data(d.local_spec(), 0, "", "x").ok);
    EXPECT_EQ(d.wait_log("request=SCAN ", 3), 3u) << d.log();
    EXPECT_EQ(d.wait_log("request=VERSION", 1, 0), 0u);
}

TEST(RefdFixture, ConfigSelectsAddressesAndPidFile)
{
    RefDaemon::Config only_inet;
    only_inet.local = false;
    only_inet.pidfile = false;
    RefDaemon a(only_inet);
    EXPECT_TRUE(a.local_spec().empty());
    EXPECT_TRUE(a.pidfile().empty());
    EXPECT_TRUE(scan_data(a.inet_spec(), 0, "", "x").ok);

    RefDaemon::Config only_local;
    only_local.inet = false;
    RefDaemon b(only_local);
    EXPECT_TRUE(b.inet_spec().empty());
    EXPECT_EQ(b.port(), 0);
    EXPECT_TRUE(scan_data(b.local_spec(), 0, "", "x").ok);
}

// Every combination of the three reply options, for every way of handing over the object,
// clean and infected: the reply carries exactly the parts asked for, in order, and nothing
// more (read_scan_reply checks that the daemon closes right after).
TEST(RefdRequests, EveryOptionCombinationAndObjectKind)
{
    RefDaemon d;
    const std::string clean = "nothing to see here\n";
    const std::string infected = "prefix " + eicar() + " suffix\n";
    std::string clean_path = d.dir().write("clean.txt", clean);
    std::string infected_path = d.dir().write("infected.txt", infected);

    enum Kind { stream_unnamed, stream_named, local, part };
    for (Kind kind : {stream_unnamed, stream_named, local, part}) {
        for (bool bad : {false, true}) {
            for (uint32_t extra : {0u, 0x80000u, 0x8u | 0x20u}) {
                for (uint32_t opts = 0; opts < 8; ++opts) {
                    uint32_t options = opts | extra;
                    SCOPED_TRACE("kind " + std::to_string(kind) + " infected " + std::to_string(bad) + " options " +
                                 std::to_string(options));
                    const std::string &data = bad ? infected : clean;
                    const std::string &path = bad ? infected_path : clean_path;
                    std::string object = kind == stream_unnamed ? "[stream]" : path;
                    ScanResult r;
                    switch (kind) {
                    case stream_unnamed: r = scan_data(d.local_spec(), options, "", data); break;
                    case stream_named: r = scan_data(d.inet_spec(), options, path, data); break;
                    case local: r = scan_local(d.local_spec(), options, path); break;
                    case part:
                        r = scan_part(d.inet_spec(), 0, static_cast<uint32_t>(data.size()), options, path);
                        break;
                    }
                    ASSERT_TRUE(r.ok);
                    EXPECT_EQ(r.status, bad ? 0x20 : 0);
                    std::vector<std::string> viruses, report;
                    Stats stats;
                    if (bad) {
                        if (options & 1) viruses = {"EICAR-Test-File"};
                        if (options & 2) report = {object + ": infected: EICAR-Test-File\n"};
                        if (options & 4) stats = {{0x20, 1}};
                    } else if (options & 4) {
                        stats = {{0, 1}};
                    }
                    EXPECT_EQ(r.viruses, viruses);
                    EXPECT_EQ(r.report, report);
                    EXPECT_EQ(r.stats, stats);
                }
            }
        }
    }
    EXPECT_TRUE(log_has(d, "request=SCANPART options=0x2f object=\"" + infected_path + "\" range=0+"));
}

// An empty object: a name with data size 0 is a local scan of that (empty) file, and an
// unnamed request without data scans an empty object.
TEST(RefdRequests, EmptyObjects)
{
    RefDaemon d;
    std::string empty = d.dir().write("empty", "");
    ScanResult local = scan_local(d.local_spec(), kAll, empty);
    ASSERT_TRUE(local.ok);
    EXPECT_EQ(local.status, 0);
    ScanResult nothing = scan_data(d.local_spec(), kAll, "", "");
    ASSERT_TRUE(nothing.ok);
    EXPECT_EQ(nothing.status, 0);
    EXPECT_TRUE(log_has(d, "object=\"" + empty + "\" local status=0x0"));
    EXPECT_TRUE(log_has(d, "object=\"[stream]\" size=0 status=0x0"));
}

// Local scans and byte ranges of files that are missing, not regular, or badly named.
TEST(RefdRequests, FilesThatCannotBeScanned)
{
    RefDaemon d;
    const std::string missing = d.dir().file("missing");
    struct Case {
        std::string name;
        bool part;
        int32_t status;
        std::string report;
    } cases[] = {
        {missing, false, 0x1, missing + ": cannot open: No such file or directory\n"},
        {missing, true, 0x1, missing + ": cannot open: No such file or directory\n"},
        {d.dir().path(), false, 0x800, d.dir().path() + ": not a regular file\n"},
        {std::string("/tmp/a\0b", 8), false, 0x8000, std::string("/tmp/a\0b", 8) + ": invalid name\n"},
        {"", true, 0x8000, "[stream]: no file named\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScanResult r = c.part ? scan_part(d.inet_spec(), 0, 10, kAll, c.name) : scan_local(d.inet_spec(), kAll, c.name);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.viruses.empty());
        EXPECT_EQ(r.report, std::vector<std::string>{c.report});
        EXPECT_EQ(r.stats, (Stats{{c.status, 1}}));
    }
}

// SCANPART scans exactly the range asked for; a range past the end scans what is there.
TEST(RefdRequests, ScanPartRanges)
{
    RefDaemon d;
    std::string content = std::string(100, 'a') + eicar() + std::string(100, 'b');
    std::string path = d.dir().write("ranges", content);
    struct Case {
        uint32_t offset, length;
        int32_t status;
    } cases[] = {
        {0, 100, 0},        {100, 68, 0x20},     {101, 68, 0},          {99, 68, 0},
        {0, 168, 0x20},     {50, 1000000, 0x20}, {168, 1000000, 0},     {100000, 10, 0},
        {0, 0, 0},          {100, 67, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        ScanResult r = scan_part(d.local_spec(), c.offset, c.length, 0x1, path);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
    }
}

// The three daemon queries answer what the command line configured.
TEST(RefdQueries, AnswerTheConfiguredValues)
{
    struct Case {
        std::vector<std::string> args;
        int32_t version;
        std::string id;
        std::string bases;  // encoded answer
    } cases[] = {
        {{}, 403, "zvrefd reference scanning daemon (protocol 4.3)",
         be32(2) + counted("zvrefd-eicar.zvb") + be32(1) + counted("zvrefd-directives.zvb") + be32(9)},
        {{"--daemon-version", "429", "--id", "Test Daemon 1.0", "--base", "A:10", "--base", "B:20"}, 429,
         "Test Daemon 1.0", be32(2) + counted("A") + be32(10) + counted("B") + be32(20)},
        {{"--daemon-version=500", "--id=", "--no-bases"}, 500, "", be32(0)},
        {{"--base", ":7", "--base", "x:y:-1", "--daemon-version", "-3"}, -3,
         "zvrefd reference scanning daemon (protocol 4.3)", be32(2) + counted("") + be32(7) + counted("x:y") + be32(0xFFFFFFFF)},
    };
    for (const Case &c : cases) {
        RefDaemon::Config cfg;
        cfg.extra_args = c.args;
        RefDaemon d(cfg);
        SCOPED_TRACE(c.id);
        EXPECT_EQ(query_bytes(d.local_spec(), 2), be32(static_cast<uint32_t>(c.version)));
        EXPECT_EQ(query_bytes(d.inet_spec(), 4), counted(c.id));
        EXPECT_EQ(query_bytes(d.local_spec(), 3), c.bases);
        EXPECT_TRUE(log_has(d, "request=VERSION status=- time="));
        EXPECT_TRUE(log_has(d, "request=ID status=- time="));
        EXPECT_TRUE(log_has(d, "request=BASES status=- time="));
    }
}

// --query-fault damages every query answer in the documented way, then closes.
TEST(RefdQueries, ScriptedFaults)
{
    const std::string id = "ident";
    const std::string bases = be32(1) + counted("A") + be32(10);
    struct Case {
        std::string mode;
        std::string version, id, bases;
    } cases[] = {
        {"close", "", "", ""},
        {"partial", be32(403).substr(0, 2), be32(13) + id, be32(2) + counted("A") + be32(10) + be32(16) + "par"},
        {"hugelen", "", be32(0xFFFFFFFF), be32(2) + counted("A") + be32(10) + be32(0xFFFFFFFF)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        RefDaemon::Config cfg;
        cfg.extra_args = {"--query-fault", c.mode, "--id", id, "--base", "A:10"};
        RefDaemon d(cfg);
        EXPECT_EQ(query_bytes(d.local_spec(), 2), c.version);
        EXPECT_EQ(query_bytes(d.local_spec(), 4), c.id);
        EXPECT_EQ(query_bytes(d.inet_spec(), 3), c.bases);
        EXPECT_TRUE(log_has(d, "request=ID status=- time="));
        EXPECT_TRUE(log_has(d, "result=fault: "));
        // Scans are not affected.
        EXPECT_TRUE(scan_data(d.local_spec(), kAll, "", "x").ok);
    }
}

TEST(RefdQueries, StallFaultHoldsTheConnectionUntilTheClientCloses)
{
    RefDaemon::Config cfg;
    cfg.extra_args = {"--query-fault", "stall"};
    RefDaemon d(cfg);
    {
        WireClient c(d.local_spec());
        ASSERT_TRUE(c.send_int(4));
        ASSERT_TRUE(c.wait_consumed());
        EXPECT_EQ(c.drain(300), "");
        EXPECT_FALSE(c.closed_by_peer(0));
    }
    EXPECT_TRUE(log_has(d, "request=ID status=- time="));
    EXPECT_TRUE(log_has(d, "fault: stalled after 0 of the reply's bytes, then peer closed the connection"));
}
