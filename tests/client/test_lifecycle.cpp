// Start-up, backups and clean-up of the library; requests before start-up; the choice of
// daemon for each request (primary first, failover to backups, local scan only on the
// primary, "pid:" primaries). The daemons are scripted ones on real loopback sockets.
#include "client_util.h"
#include "log_capture.h"
#include "script_daemon.h"
#include "tmpdir.h"
#include "zvc_lib.h"
#include "zvc_log.h"

#include <cstdlib>
#include <unistd.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

// A UNIX socket path where nothing listens.
std::string dead_spec(const TempDir &dir) { return "local:" + dir.file("nobody.sock"); }

// The requested version packs the major number in the high byte and the minor in the low one:
// 0x04FF is major 4, minor 255, and decimal 1027 is 0x0403 again. A different major refuses the
// start with -4, while a different minor is only logged and the start still returns 0.
TEST(Startup, Versions)
{
    LogCapture log(9);
    ScriptDaemon daemon;
    const std::string spec = daemon.spec();
    struct Case {
        int32_t version;
        int32_t rc;
        const char *message;
    } cases[] = {
        {0x0503, -4, "zvlib: startup: library major version (4) and requested (5) is different"},
        {0x0303, -4, "zvlib: startup: library major version (4) and requested (3) is different"},
        {0x0402, 0, "zvlib: startup: library minor version (3) and requested (2) is different"},
        {0x04FF, 0, "zvlib: startup: library minor version (3) and requested (255) is different"},
        {0x0403, 0, nullptr},
        {1027, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        // Without this, a line logged by an earlier case could satisfy has_line() or break the
        // check that no version message appears.
        log.clear();
        EXPECT_EQ(zvc_startup(c.version, spec.c_str(), 0, 0), c.rc);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has_line(c.message)) << log.text();
        } else {
            // The word "version" occurs in both mismatch messages, so its absence rules out either
            // of them.
            EXPECT_FALSE(log.contains("version"));
        }
        // A refused start leaves nothing started: clean-up says so.
        EXPECT_EQ(zvc_cleanup(), c.rc == 0 ? 0 : -6);
        zvc_log_init("console", 9, 0, 0);  // clean-up released the error-text lock
    }
}

// The library is either started or not, and -6 reports a call made in the wrong state: a clean-up
// with nothing started, or a second start, even one with identical arguments.
TEST(Startup, OnceAndCleanupOnce)
{
    LogCapture log(9);
    ScriptDaemon daemon;
    EXPECT_EQ(zvc_cleanup(), -6);
    EXPECT_TRUE(log.has_line("zvlib: cleanup: library has not been initialized"));
    ASSERT_EQ(zvc_startup(0x0403, daemon.spec().c_str(), 5, 1), 0);
    EXPECT_EQ(zvc_startup(0x0403, daemon.spec().c_str(), 5, 1), -6);
    EXPECT_TRUE(log.has_line("zvlib: startup: library already initialized"));
    EXPECT_EQ(zvc_cleanup(), 0);
    EXPECT_EQ(zvc_cleanup(), -6);
    // Started again after a clean-up.
    zvc_log_init("console", 9, 0, 0);
    ASSERT_EQ(zvc_startup(0x0403, daemon.spec().c_str(), 5, 0), 0);
    int32_t major = 0, minor = 0;
    daemon.reply(Wire().i32(403));
    // The query needs a live session, so its success shows that the second start gives a working
    // library and not just a zero return code.
    EXPECT_EQ(zvc_get_version(&major, &minor), 0);
    EXPECT_EQ(zvc_cleanup(), 0);
}

// A null address is a bad parameter (-4). An address that cannot be turned into a connection
// specification gives -2, and so does a timeout of 14401, one above the largest value accepted at
// the end of this test.
TEST(Startup, RefusedAddresses)
{
    LogCapture log(9);
    TempDir dir;
    struct Case {
        const char *address;
        int32_t timeout;
        int32_t rc;
        const char *message;
    } cases[] = {
        {nullptr, 0, -4, "zvlib: startup: daemon address not specified"},
        {"unix:/tmp/x", 0, -2, "zvlib: startup: cannot create IPC with specification <unix:/tmp/x>"},
        {"localhost", 0, -2, "zvlib: startup: cannot create IPC with specification <localhost>"},
        {"inet:3000", 0, -2, "zvlib: startup: cannot create IPC with specification <inet:3000>"},
        {"local:/tmp/x", 14401, -2, "zvlib: startup: cannot create IPC with specification <local:/tmp/x>"},
        {"pid:/nonexistent/zelvod.pid", 0, -2,
         "zvlib: startup: cannot create IPC with specification <pid:/nonexistent/zelvod.pid>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address == nullptr ? "null" : c.address);
        log.clear();
        EXPECT_EQ(zvc_startup(0x0403, c.address, c.timeout, 0), c.rc);
        EXPECT_TRUE(log.has_line(c.message)) << log.text();
        EXPECT_EQ(zvc_cleanup(), -6);  // nothing was left started
    }
    // A failed start may be followed by a good one.
    EXPECT_EQ(zvc_startup(0x0403, "local:/tmp/x", 14400, 0), 0);
    EXPECT_EQ(zvc_cleanup(), 0);
}

// Backups go onto a list that exists only between start-up and clean-up, so the same valid address
// gives -11 outside that span and 0 inside it.
TEST(Startup, BackupAddresses)
{
    LogCapture log(9);
    TempDir dir;
    EXPECT_EQ(zvc_add_address("local:/tmp/x", 0, 0), -11);  // not started: no list
    // Start-up succeeds although nothing listens on this path: the address is checked for form
    // here, and a dead daemon shows only when a request is made.
    ASSERT_EQ(zvc_startup(0x0403, dead_spec(dir).c_str(), 1, 0), 0);
    EXPECT_EQ(zvc_add_address("local:/tmp/x", 0, 0), 0);
    EXPECT_EQ(zvc_add_address("bogus", 0, 0), -11);
    // A negative timeout is accepted, and so is an address already on the list; only values above
    // 14400 are refused, as at start-up.
    EXPECT_EQ(zvc_add_address("local:/tmp/x", -5, 0), 0);
    EXPECT_EQ(zvc_add_address("local:/tmp/x", 14401, 0), -11);
    EXPECT_EQ(zvc_add_address(nullptr, 0, 0), -11);
    EXPECT_EQ(zvc_cleanup(), 0);
    EXPECT_EQ(zvc_add_address("local:/tmp/x", 0, 0), -11);  // after clean-up: no list
}

TEST(Requests, BeforeStartupOpenNoConnection)
{
    LogCapture log(9);
    ScriptDaemon daemon;
    TempDir dir;
    std::string file = dir.write("f", "abc");
    const char *p = file.c_str();
    auto n = static_cast<uint32_t>(file.size());
    zvc_result_t *raw = nullptr;
    // Claims to have filled the buffer without writing to it, which is enough here because the
    // scan must be refused before any data matters.
    auto reader = [](void *, uint32_t capacity, void *) -> int32_t { return static_cast<int32_t>(capacity); };
    int32_t major, minor, total;
    char *text = nullptr;
    struct Case {
        std::function<int32_t()> call;
        const char *message;
        bool takes_result;  // a scan: its result is set to null even before start-up
    } cases[] = {
        {[&] { return zvc_scanfile(p, n, 0, 0, &raw, 0); }, "zvlib: scanfile: library is not initialized", true},
        {[&] { return zvc_scanfilepart(p, n, 0, 1, 0, &raw, 0); }, "zvlib: scanfilepart: library is not initialized",
         true},
        {[&] { return zvc_scanbuffer("abc", 3, 0, &raw, 0); }, "zvlib: scanbuffer: library is not initialized", true},
        {[&] { return zvc_scancallback(reader, nullptr, nullptr, 0, 3, 0, &raw, 0); },
         "zvlib: scancallback: library is not initialized", true},
        {[&] { return zvc_get_version(&major, &minor); }, "zvlib: library is not initialized", false},
        {[&] { return zvc_get_id(&text); }, "zvlib: library is not initialized", false},
        {[&] { return zvc_get_bases(&text, &total); }, "zvlib: library is not initialized", false},
    };
    for (const auto &c : cases) {
        log.clear();
        // The value 1 is a marker that is never dereferenced. It tells a result the call set to
        // null from one it left untouched, which a null starting value could not do.
        raw = reinterpret_cast<zvc_result_t *>(1);
        EXPECT_EQ(c.call(), -10) << c.message;
        EXPECT_TRUE(log.has_line(c.message)) << c.message;
        EXPECT_EQ(raw, c.takes_result ? nullptr : reinterpret_cast<zvc_result_t *>(1)) << c.message;
    }
    EXPECT_EQ(daemon.connections(), 0);
}

// A started library with a dead primary and a scripted backup.
class Failover : public ::testing::Test {
protected:
    // The order matters: the backup can be added only once start-up has created the list, and the
    // log is cleared last so that the tests see only lines from their own requests.
    void SetUp() override
    {
        // The reply is a status word and one list of names. The client reads a list only when the
        // options ask for it, so a scan that expects this name sets option 0x1.
        backup.reply_with([](const ScriptRequest &) { return Wire().i32(0x20).texts({"Found"}).bytes(); });
        ASSERT_EQ(zvc_startup(0x0403, dead_spec(dir).c_str(), 2, 0), 0);
        ASSERT_EQ(zvc_add_address(backup.spec().c_str(), 2, 0), 0);
        log.clear();
    }
    // The library state is shared by the whole process; if it stayed started, the next test's
    // zvc_startup() would return -6.
    void TearDown() override { EXPECT_EQ(zvc_cleanup(), 0); }

    LogCapture log{9};
    TempDir dir;
    ScriptDaemon backup{ScriptDaemon::Tcp};
};

TEST_F(Failover, BackupGetsContentsInsteadOfLocalScan)
{
    std::string file = dir.write("msg", "hello backup");
    zvc_result_t *raw = nullptr;
    // The 1 after the path length asks for a local scan, where the daemon would get the path only.
    // With the primary dead, the request falls to the backup, which is sent the 12 bytes of the
    // file instead.
    ASSERT_EQ(zvc_scanfile(file.c_str(), static_cast<uint32_t>(file.size()), 1, 0x1, &raw, 0), 0);
    Result r(raw);
    EXPECT_EQ(zvc_result_status(r.get()), 0x20);
    EXPECT_TRUE(log.has_line("zvlib: scanfile: cannot use <localscan> mode on backup zelvod"));
    auto req = backup.last_request();
    EXPECT_EQ(req.name, file);
    EXPECT_EQ(req.size, 12u);
    EXPECT_EQ(req.data, "hello backup");
}

// A byte-range request carries a path, an offset and a length but no contents, so the daemon must
// read the file itself. Only the primary may do that, hence the transport error -2 although a
// backup is reachable.
TEST_F(Failover, ByteRangeNeedsThePrimary)
{
    std::string file = dir.write("msg", "hello");
    zvc_result_t *raw = reinterpret_cast<zvc_result_t *>(1);
    EXPECT_EQ(zvc_scanfilepart(file.c_str(), static_cast<uint32_t>(file.size()), 0, 5, 0x1, &raw, 0), -2);
    EXPECT_EQ(raw, nullptr);
    EXPECT_TRUE(log.has_line("zvlib: scanfilepart: cannot create session with local zelvod"));
    EXPECT_TRUE(log.has_line("zvlib: scanfilepart: ipc-operation failed"));
    // The client gives up without waiting for a reply, so the daemon's thread may record the
    // broken request after the call has returned; reading requests() directly could find it empty.
    auto reqs = backup.wait_requests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].complete);  // connected, but nothing was sent
}

// A local scan was asked for, so size would not matter to a live primary. Falling back to the
// backup means sending the contents, whose size must fit in 32 bits, and the call fails with the
// file error -3, not the transport error -2.
TEST_F(Failover, BigFileForBackupRefusedBeforeAnyByte)
{
    std::string big = dir.file("big");
    // Creates an empty file and extends it to 4294967296 bytes without writing data. As a 32-bit
    // number that size would wrap to 0, which on the wire means a scan by path.
    ASSERT_EQ(truncate(dir.write("big", "").c_str(), (off_t{1} << 32)), 0);
    zvc_result_t *raw = reinterpret_cast<zvc_result_t *>(1);
    EXPECT_EQ(zvc_scanfile(big.c_str(), static_cast<uint32_t>(big.size()), 1, 0, &raw, 0), -3);
    EXPECT_EQ(raw, nullptr);
    EXPECT_TRUE(log.has_line("zvlib: scanfile: file <" + big + "> is too big (4294967296 bytes, 4 GiB or more)"));
    auto reqs = backup.wait_requests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].complete);
}

// Both the primary and the backup are dead paths, so each request runs out of daemons and returns
// -2. Text and scan outputs must still be set to null, so that a caller can release them without
// checking the return code.
TEST(NoDaemon, EveryRequestFailsWithTransportError)
{
    LogCapture log(9);
    TempDir dir;
    ASSERT_EQ(zvc_startup(0x0403, dead_spec(dir).c_str(), 1, 0), 0);
    ASSERT_EQ(zvc_add_address(("local:" + dir.file("other.sock")).c_str(), 1, 0), 0);
    std::string file = dir.write("f", "abc");
    zvc_result_t *raw = reinterpret_cast<zvc_result_t *>(1);
    EXPECT_EQ(zvc_scanfile(file.c_str(), static_cast<uint32_t>(file.size()), 1, 0, &raw, 0), -2);
    EXPECT_EQ(raw, nullptr);
    EXPECT_TRUE(log.has_line("zvlib: cannot create connection with a Zelvo daemon"));
    EXPECT_TRUE(log.has_line("zvlib: scanfile: cannot open scan session with zelvod"));
    EXPECT_TRUE(log.has_line("zvlib: scanfile failed"));
    EXPECT_EQ(zvc_scanbuffer("abc", 3, 0, &raw, 0), -2);
    int32_t major, minor, total;
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(zvc_get_version(&major, &minor), -2);
    EXPECT_EQ(zvc_get_id(&text), -2);
    EXPECT_EQ(text, nullptr);
    text = reinterpret_cast<char *>(1);
    EXPECT_EQ(zvc_get_bases(&text, &total), -2);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(zvc_cleanup(), 0);
}

TEST(PidPrimary, TwoAddressesOnlyTheFirstMayReadFiles)
{
    LogCapture log(9);
    TempDir dir;
    ScriptDaemon first(ScriptDaemon::Unix), second(ScriptDaemon::Tcp);
    // Address lines of a pid file: "/path" for a UNIX socket, host ":" port for TCP.
    std::string port = second.spec().substr(5, second.spec().find('@') - 5);
    std::string pid_path = dir.write("zelvod.pid", "4242\n" + first.spec().substr(6) + "\n127.0.0.1:" + port + "\n");
    ASSERT_EQ(zvc_startup(0x0403, ("pid:" + pid_path).c_str(), 2, 0), 0);
    std::string file = dir.write("msg", "contents");
    auto n = static_cast<uint32_t>(file.size());
    zvc_result_t *raw = nullptr;
    ASSERT_EQ(zvc_scanfile(file.c_str(), n, 1, 0, &raw, 0), 0);
    zvc_result_free(raw);
    // No wait is needed here: the daemon records a request before answering it, and the scan has
    // already received its answer.
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].size, 0u);  // local scan: the path only
    // The second address in the file is a backup and is not contacted while the first one answers.
    EXPECT_EQ(second.connections(), 0);
    EXPECT_EQ(zvc_cleanup(), 0);

    // The same pid file with the first address dead: the second daemon gets the contents.
    zvc_log_init("console", 9, 0, 0);
    std::string dead = dir.file("dead.sock");
    // Text after the number on the first line is tolerated, and the "PID:" prefix used below shows
    // that its case does not matter.
    pid_path = dir.write("zelvod2.pid", "12 and more\n" + dead + "\n127.0.0.1:" + port + "\n");
    ASSERT_EQ(zvc_startup(0x0403, ("PID:" + pid_path).c_str(), 2, 0), 0);
    ASSERT_EQ(zvc_scanfile(file.c_str(), n, 1, 0, &raw, 0), 0);
    zvc_result_free(raw);
    // The second daemon had no connection in the first half, so this single request belongs to the
    // failover scan.
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.requests()[0].data, "contents");
    EXPECT_TRUE(log.has_line("zvlib: scanfile: cannot use <localscan> mode on backup zelvod"));
    EXPECT_EQ(zvc_cleanup(), 0);
}

}  // namespace
