// The daemon address list: budgets, order, failed additions, daemon pid files, and use
// from several threads while entries are appended.
#include "log_capture.h"
#include "loopback.h"
#include "tmpdir.h"
#include "zvc_addrlist.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// unique_ptr calls this only for a non-null pointer, so a List holding nothing never reaches
// addrlist_delete; AbsentArguments passes null to it directly.
struct ListDeleter {
    void operator()(zvc_addrlist_t *list) const { addrlist_delete(list); }
};
using List = std::unique_ptr<zvc_addrlist_t, ListDeleter>;

// One entry as text: "inet:PORT@NAME" or "local:PATH", the form it was added in.
std::string describe(const zvc_addrlist_entry_t *e)
{
    // The port is read back from the binary address, where it is kept in network byte order, so a
    // service name shows as its number: "my-host:smtp" in a pid file comes out as
    // "inet:25@my-host".
    const zvc_ipc_addr_t *a = addrlist_entry_addr(e);
    if (addrlist_entry_type(e) == ZVC_IPC_TYPE_INET)
        return "inet:" + std::to_string(ntohs(a->addr.in.sin_port)) + "@" + a->name;
    if (addrlist_entry_type(e) == ZVC_IPC_TYPE_LOCAL) return std::string("local:") + a->name;
    // Any other type gives a text that no expected list contains, so it shows up as a failed
    // comparison in the walk() checks.
    return "?";
}

// Passing null to addrlist_next asks for the first entry, and each entry then serves as the cursor
// for the next one. A list without entries gives an empty vector.
std::vector<std::string> walk(zvc_addrlist_t *list)
{
    std::vector<std::string> out;
    for (const zvc_addrlist_entry_t *e = addrlist_next(list, nullptr); e != nullptr; e = addrlist_next(list, e))
        out.push_back(describe(e));
    return out;
}

// Follows the same order as walk(), so the same index in both results means the same entry. Values
// are in milliseconds, although addrlist_add takes seconds.
std::vector<zvc_timeout_t> budgets(zvc_addrlist_t *list)
{
    std::vector<zvc_timeout_t> out;
    for (const zvc_addrlist_entry_t *e = addrlist_next(list, nullptr); e != nullptr; e = addrlist_next(list, e))
        out.push_back(addrlist_entry_timeout(e));
    return out;
}

class AddrList : public ::testing::Test {
protected:
    // Declared before list_ because members are built in order and destroyed in reverse: the
    // transport is started before the list is created and stopped only after the list is deleted.
    IpcSystem ipc_;
    List list_{addrlist_create()};
};

TEST_F(AddrList, TimeoutInSecondsBecomesTheBudget)
{
    ASSERT_TRUE(list_);
    // Seconds are multiplied by 1000, and zero or a negative timeout becomes -1, meaning no limit.
    // The upper bound is inclusive: 14400 s gives 14400000 ms, while 14401 is refused. The budget
    // of a refused row is not looked at.
    struct Case {
        int32_t timeout;
        int ok;
        zvc_timeout_t budget;
    } cases[] = {
        {0, 1, -1}, {-5, 1, -1}, {1, 1, 1000}, {14400, 1, 14400000}, {14401, 0, 0}, {INT32_MAX, 0, 0},
    };
    for (const auto &c : cases) {
        LogCapture log(9);
        // Each row needs its own list, because an accepted row expects exactly one budget and a
        // refused row expects no entry at all.
        List list(addrlist_create());
        EXPECT_EQ(addrlist_add(list.get(), "inet:3000@127.0.0.1", c.timeout, 0), c.ok) << c.timeout;
        if (c.ok) {
            EXPECT_EQ(budgets(list.get()), std::vector<zvc_timeout_t>{c.budget});
            EXPECT_TRUE(log.has_line("zvlib: set timeout for each scanning session with inet:3000@127.0.0.1 to " +
                                     std::to_string(c.budget) + " milliseconds"));
        } else {
            EXPECT_EQ(addrlist_next(list.get(), nullptr), nullptr);
            EXPECT_TRUE(log.has_line("zvlib: invalid timeout " + std::to_string(c.timeout) +
                                     " specified (should be in 0 (infinite) .. 4 hours in seconds)"))
                << log.text();
        }
    }
}

// Three additions succeed with a failing one after each of the first two. The differing timeouts
// of 5, 7 and 9 seconds tell the two identical inet entries apart, which walk() alone could not
// do.
TEST_F(AddrList, KeepsOrderOfAdditionAndSurvivesFailedAdditions)
{
    LogCapture log(9);
    EXPECT_EQ(addrlist_add(list_.get(), "inet:3000@127.0.0.1", 5, 0), 1);
    EXPECT_EQ(addrlist_add(list_.get(), "unix:/tmp/x", 5, 0), 0);
    EXPECT_EQ(addrlist_add(list_.get(), "local:/var/run/zelvod.sock", 7, 0), 1);
    EXPECT_EQ(addrlist_add(list_.get(), "", 5, 0), 0);
    EXPECT_TRUE(log.has_line("zvlib: ipc: format separator : not found in "));
    EXPECT_EQ(addrlist_add(list_.get(), "pid:/nonexistent/zelvod.pid", 5, 0), 0);
    // The same daemon again is a backup of its own.
    EXPECT_EQ(addrlist_add(list_.get(), "inet:3000@127.0.0.1", 9, 0), 1);
    EXPECT_EQ(walk(list_.get()), (std::vector<std::string>{"inet:3000@127.0.0.1", "local:/var/run/zelvod.sock",
                                                           "inet:3000@127.0.0.1"}));
    EXPECT_EQ(budgets(list_.get()), (std::vector<zvc_timeout_t>{5000, 7000, 9000}));
    EXPECT_TRUE(log.has_line("zvlib: address local:/var/run/zelvod.sock added to list"));
}

TEST_F(AddrList, AbsentArguments)
{
    LogCapture log(9);
    EXPECT_EQ(addrlist_add(nullptr, "default", 0, 0), 0);
    EXPECT_EQ(addrlist_add(list_.get(), nullptr, 0, 0), 0);
    EXPECT_TRUE(log.has_line("zvlib: null args passed to addrlist_add routine"));
    EXPECT_EQ(addrlist_next(nullptr, nullptr), nullptr);
    // Still empty, so the refused null specification above left no entry behind.
    EXPECT_EQ(addrlist_next(list_.get(), nullptr), nullptr);
    EXPECT_EQ(addrlist_entry_type(nullptr), 0);
    EXPECT_EQ(addrlist_entry_addr(nullptr), nullptr);
    // A null entry reports 0, which differs from the -1 of a real entry without a limit.
    EXPECT_EQ(addrlist_entry_timeout(nullptr), 0);
    // There is no result to check; the test passes this point simply by not crashing.
    addrlist_delete(nullptr);
}

// The fields ok and entries are checked separately because a failed addition can still leave
// entries: SecondAddressRefused expects 0 together with one entry. An empty message skips the log
// check.
struct PidCase {
    std::string name;
    std::string content;
    int ok;
    std::vector<std::string> entries;  // the list afterwards
    std::string message;               // a log line that must appear ("%s": the file's path)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// PidCase.
void PrintTo(const PidCase &c, std::ostream *os) { *os << c.name; }

class PidFile : public ::testing::TestWithParam<PidCase> {};

// The directory is created at run time, so the case table cannot hold the real path. Only the
// first "%s" is replaced, and text without one is returned unchanged.
std::string with_path(std::string text, const std::string &path)
{
    auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, path);
    return text;
}

TEST_P(PidFile, AddsOneEntryPerAddressLine)
{
    const PidCase &c = GetParam();
    IpcSystem ipc;
    TempDir dir;
    std::string path = dir.write("zelvod.pid", c.content);
    List list(addrlist_create());
    LogCapture log(9);
    EXPECT_EQ(addrlist_add(list.get(), ("pid:" + path).c_str(), 30, 0), c.ok);
    EXPECT_EQ(walk(list.get()), c.entries);
    // The timeout given once for the pid file applies to each entry made from it: 30 s becomes
    // 30000 ms. With no entries the loop checks nothing.
    for (zvc_timeout_t b : budgets(list.get())) EXPECT_EQ(b, 30000);
    if (!c.message.empty()) {
        EXPECT_TRUE(log.has_line(with_path(c.message, path))) << log.text();
    }
}

// 261 characters with the slash, which is over the reader's limit of 253.
const std::string kLongPath = "/" + std::string(260, 'l');

// A line whose very first character is a slash is a socket path; any other is split into host and
// port, which is why a blank before the slash fails. UnixPathTooLong has 151 characters, so it
// passes the line limit of 253 and is refused later, as an address.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PidFile,
    ::testing::Values(
        PidCase{"TcpAndUnix", "12\n127.0.0.1:3000\n/var/run/daemon.sock\n", 1,
                {"inet:3000@127.0.0.1", "local:/var/run/daemon.sock"}, "zvlib: daemon pid = 12"},
        PidCase{"PidWithBlanksAndText", "  4711 zelvod running\nlocalhost:3001\n", 1, {"inet:3001@localhost"},
                "zvlib: daemon pid = 4711"},
        PidCase{"HostPortWithBlanks", "12\nhost : 3000\n", 1, {"inet:3000@host"}, ""},
        PidCase{"SplitAtLastColon", "12\n\tmy-host:smtp \n", 1, {"inet:25@my-host"}, ""},
        PidCase{"PathBlanksRemoved", "12\n/var/run/my daemon.sock\n", 1, {"local:/var/run/mydaemon.sock"}, ""},
        PidCase{"CrLfLines", "12\r\n127.0.0.1:3000\r\n/tmp/d.sock\r\n", 1,
                {"inet:3000@127.0.0.1", "local:/tmp/d.sock"}, ""},
        PidCase{"NoFinalNewline", "12\n127.0.0.1:3000", 1, {"inet:3000@127.0.0.1"}, ""},
        PidCase{"OnlyPidLine", "12\n", 0, {}, "zvlib: cannot read line 2 from daemon pidfile %s"},
        PidCase{"Empty", "", 0, {}, "zvlib: cannot read line 1 from daemon pidfile %s"},
        PidCase{"NoPid", "zelvod\n127.0.0.1:3000\n", 0, {}, "zvlib: cannot read PID from daemon pidfile %s"},
        PidCase{"BlankBeforeSlash", "12\n /var/run/x\n", 0, {},
                "zvlib: read pidfile: cannot parse inet-address in  /var/run/x from pidfile"},
        PidCase{"EmptyLine", "12\n127.0.0.1:3000\n\n", 0, {},
                "zvlib: read pidfile: cannot parse inet-address in  from pidfile"},
        // All lines are read before any entry is made: a bad third line adds nothing.
        PidCase{"BadThirdLine", "12\n127.0.0.1:3000\nlocalhost\n", 0, {},
                "zvlib: read pidfile: cannot parse inet-address in localhost from pidfile"},
        // An address the parser refuses stops the addition after the entries made so far.
        PidCase{"SecondAddressRefused", "12\n127.0.0.1:3000\n127.0.0.1:nosuchservice\n", 0,
                {"inet:3000@127.0.0.1"}, "zvlib: tcp: invalid port specified"},
        // A line too long for the reader is refused, not read in pieces.
        PidCase{"OverlongLine", "12\n" + kLongPath + "\n", 0, {},
                "zvlib: read pidfile: line 2 of daemon pidfile %s is longer than 253 characters"},
        PidCase{"UnixPathTooLong", "12\n/" + std::string(150, 'u') + "\n", 0, {}, ""}),
    [](const ::testing::TestParamInfo<PidCase> &info) { return info.param.name; });

TEST(PidFileSpec, PrefixInAnyCaseAndMissingFile)
{
    IpcSystem ipc;
    TempDir dir;
    std::string path = dir.write("zelvod.pid", "1\n127.0.0.1:3000\n");
    List list(addrlist_create());
    LogCapture log(9);
    EXPECT_EQ(addrlist_add(list.get(), ("PID:" + path).c_str(), 0, 0), 1);
    EXPECT_EQ(addrlist_add(list.get(), ("Pid:" + path).c_str(), 0, 0), 1);
    // Both additions read the same file into one list, and the repeated address is kept twice.
    EXPECT_EQ(walk(list.get()), (std::vector<std::string>{"inet:3000@127.0.0.1", "inet:3000@127.0.0.1"}));
    std::string missing = dir.file("none.pid");
    EXPECT_EQ(addrlist_add(list.get(), ("pid:" + missing).c_str(), 0, 0), 0);
    EXPECT_TRUE(log.has_line("zvlib: cannot open daemon pidfile " + missing));
}

// Walkers running while another thread appends see a growing prefix of the final list,
// never a torn or reordered one, and the list is whole at the end.
TEST(AddrListThreads, WalkWhileAppending)
{
    IpcSystem ipc;
    List list(addrlist_create());
    ASSERT_TRUE(list);
    // Entry n has port n and a timeout of n seconds, so a walker can check any entry from its
    // position alone: the seventh must show port 7 and 7000 ms.
    ASSERT_EQ(addrlist_add(list.get(), "inet:1@127.0.0.1", 1, 0), 1);
    constexpr int kEntries = 300;
    std::atomic<bool> appending{true};
    std::atomic<int> bad_walks{0};
    std::atomic<int> walks{0};
    auto walker = [&] {
        // The body runs before the flag is tested, so each of the four walkers completes at least
        // one walk even if the appender has already finished. The check on walks at the end relies
        // on this.
        do {
            int expected = 1;
            for (const zvc_addrlist_entry_t *e = addrlist_next(list.get(), nullptr); e != nullptr;
                 e = addrlist_next(list.get(), e)) {
                // Counts mismatched entries rather than walks. Walkers only count, and the main
                // thread judges the totals after joining them.
                if (addrlist_entry_type(e) != ZVC_IPC_TYPE_INET ||
                    ntohs(addrlist_entry_addr(e)->addr.in.sin_port) != expected ||
                    addrlist_entry_timeout(e) != expected * 1000)
                    ++bad_walks;
                ++expected;
            }
            ++walks;
        } while (appending);
    };
    std::vector<std::thread> walkers;
    for (int i = 0; i < 4; ++i) walkers.emplace_back(walker);
    std::thread appender([&] {
        // Starts at 2 because port 1 is already in the list. The results are not checked here; a
        // failed addition would leave the final list short of kEntries.
        for (int port = 2; port <= kEntries; ++port)
            addrlist_add(list.get(), ("inet:" + std::to_string(port) + "@127.0.0.1").c_str(), port, 0);
        appending = false;
    });
    // The appender clears the flag after its last addition, which lets the walkers leave their
    // loops and be joined.
    appender.join();
    for (auto &t : walkers) t.join();
    EXPECT_EQ(bad_walks, 0);
    EXPECT_GE(walks, 4);
    EXPECT_EQ(walk(list.get()).size(), static_cast<size_t>(kEntries));
}

}  // namespace
