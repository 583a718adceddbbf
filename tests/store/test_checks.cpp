// The configuration checks of the spool and the quarantine against the reference daemon
// over a real UNIX-domain socket, and the readability check of template and list files.
#include "log_capture.h"
#include "refd.h"
#include "store_helpers.h"
#include "tmpdir.h"
#include "zv_files.h"
#include "zvc_lib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string resolved(const std::string &path)
{
    char *r = realpath(path.c_str(), nullptr);
    std::string s = r != nullptr ? r : "";
    std::free(r);
    return s;
}

// Whether the daemon's log shows part; the daemon logs a request after answering it, so
// the line may follow the answer by a moment (waits at most 10 s).
bool log_shows(const RefDaemon &daemon, const std::string &part)
{
    for (int i = 0; i < 1000; ++i) {
        if (daemon.log().find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A reference daemon and the client library started with it as the primary.
class StoreChecks : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zvc_startup(0x0403, daemon.local_spec().c_str(), 10, 0), 0); }
    void TearDown() override { zvc_cleanup(); }

    RefDaemon daemon;
    TempDir spool_dir;
    TempDir quarantine_dir;
    Settings spool{spool_dir.path(), ZV_NAMING_STD, 0640, "zelvo.tmp."};
    Settings quarantine{quarantine_dir.path(), ZV_NAMING_RAND48, 0600, "zelvo.quarantine."};
};

}  // namespace

TEST(StoreCheckFile, ReadableFilesPassOthersFail)
{
    TempDir dir;
    const std::string missing = dir.file("missing");
    struct Case {
        std::string path;
        bool null;
        int result;
        std::string message;
    } cases[] = {
        {dir.write("three", "abc"), false, 0, ""},
        {dir.write("empty", ""), false, 0, ""},
        {dir.write("long", std::string(5000, 'x')), false, 0, ""},
        {missing, false, -1, "zvlib: check_file: cannot open " + missing + " - (2) No such file or directory"},
        {"", true, -1, "zvlib: check_file: no files specify to check"},
    };
    for (const auto &c : cases) {
        LogCapture cap(2);
        EXPECT_EQ(check_file(c.null ? nullptr : c.path.c_str()), c.result) << c.path;
        if (c.message.empty()) {
            EXPECT_EQ(cap.text(), "") << c.path;
        } else {
            EXPECT_EQ(cap.lines(), std::vector<std::string>{c.message});
        }
    }
}

TEST_F(StoreChecks, ScanLeavesTheTestFileForTheCaller)
{
    // Without local scan the library sends the five bytes; with it the daemon reads the
    // file by its resolved name.
    for (int expand : {0, 1}) {
        LogCapture cap(4);
        char *name = nullptr;
        EXPECT_EQ(check_scan(spool.get(), expand, nullptr, 0, &name), 1) << cap.text();
        ASSERT_NE(name, nullptr);
        const std::string path = name;
        std::free(name);
        EXPECT_EQ(read_file(path), std::string("TEST\0", 5));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_TRUE(cap.has_line(std::string("zvlib: check_scan: daemon return 0 code (") + zvc_rc_text(0) + ")"))
            << cap.text();
        const std::string request = expand ? "\"" + resolved(path) + "\" local" : "\"" + path + "\" size=5 ";
        EXPECT_TRUE(log_shows(daemon, request)) << request << "\n" << daemon.log();
        unlink(path.c_str());
    }
}

TEST_F(StoreChecks, ScanFailuresRemoveTheTestFile)
{
    const std::string missing_dir = spool_dir.file("nodir");
    Settings nowhere{missing_dir, ZV_NAMING_STD, 0600, "zelvo.tmp."};
    struct Case {
        const char *name;
        const zv_file_settings_t *settings;
        int expand;
        const char *prefix;
        uint32_t strip;
        bool stop_daemon;
        std::string message;  // a line the failure logs (a part of it when it ends with the test path)
    } cases[] = {
        // The daemon is told a path under a prefix where no file is: a read error.
        {"wrong prefix", spool.get(), 1, "/nonexistent-zelvo-jail", 0, false,
         std::string("zvlib: check_scan: errors during scan spool file - (0x1) ") + zvc_rc_text(1)},
        {"impossible strip", spool.get(), 0, "/mnt", 99, false, "zvlib: check_scan: cannot normalize path "},
        {"no daemon", spool.get(), 0, nullptr, 0, true,
         std::string("zvlib: check_scan: cannot scan spool file - (-2) ") + zvc_error_text(-2)},
        {"no spool directory", nowhere.get(), 0, nullptr, 0, false,
         "zvlib: check_scan: cannot create spool file " + missing_dir + "/zelvo.tmp. - (2) No such file or directory"},
    };
    for (const auto &c : cases) {
        if (c.stop_daemon) daemon.stop();
        LogCapture cap(2);
        char *name = nullptr;
        EXPECT_EQ(check_scan(c.settings, c.expand, c.prefix, c.strip, &name), 0) << c.name;
        EXPECT_EQ(entry_count(spool_dir.path()), 0u) << c.name;
        EXPECT_TRUE(cap.contains(c.message)) << c.name << ": " << cap.text();
        if (c.settings == nowhere.get()) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr) << c.name;  // the path stays the caller's
            EXPECT_FALSE(exists(name));
            if (c.strip == 99) {
                EXPECT_TRUE(cap.has_line(std::string("zvlib: check_scan: cannot normalize path ") + name +
                                         " with expand=0, prefix=/mnt, shift=99"))
                    << cap.text();
            }
        }
        std::free(name);
    }
}

TEST_F(StoreChecks, SpoolCheckLeavesNothingBehind)
{
    LogCapture cap(2);
    EXPECT_EQ(check_spool(spool.get(), 1, nullptr, 0), 0) << cap.text();
    EXPECT_EQ(entry_count(spool_dir.path()), 0u);
    EXPECT_EQ(cap.text(), "");

    EXPECT_EQ(check_spool(spool.get(), 0, "/mnt", 99), -1);
    EXPECT_TRUE(cap.has_line("zvlib: check_spool: cannot test spool file")) << cap.text();
    EXPECT_EQ(entry_count(spool_dir.path()), 0u);
}

TEST_F(StoreChecks, MoveCheckLeavesNothingBehind)
{
    // The quarantine on the same file system (rename) and, where there is one, on another
    // (block copy).
    std::vector<std::string> dirs{quarantine_dir.path()};
    TwoFileSystems fs;
    if (fs.reason.empty()) dirs.push_back(fs.shm.path());
    for (const auto &dir : dirs) {
        Settings q{dir, ZV_NAMING_RAND48, 0600, "zelvo.quarantine."};
        LogCapture cap(5);
        EXPECT_EQ(check_move(spool.get(), q.get(), 0, nullptr, 0), 0) << cap.text();
        EXPECT_EQ(entry_count(spool_dir.path()), 0u) << dir;
        EXPECT_EQ(entry_count(dir), 0u) << dir;
        EXPECT_EQ(cap.contains("by-block copy"), dir != quarantine_dir.path()) << cap.text();
    }
}

TEST_F(StoreChecks, MoveCheckFailures)
{
    const std::string missing = quarantine_dir.file("nodir");
    Settings nowhere{missing, ZV_NAMING_STD, 0600, "zelvo.quarantine."};
    {
        LogCapture cap(2);
        EXPECT_EQ(check_move(spool.get(), nowhere.get(), 0, nullptr, 0), -1);
        EXPECT_TRUE(cap.has_line("zvlib: check_move: cannot create archive file " + missing + "/zelvo.quarantine."))
            << cap.text();
        EXPECT_EQ(entry_count(spool_dir.path()), 0u);
    }
    {
        LogCapture cap(2);
        EXPECT_EQ(check_move(spool.get(), quarantine.get(), 0, "/mnt", 99), -1);
        EXPECT_TRUE(cap.has_line("zvlib: check_move: cannot test spool-file")) << cap.text();
        EXPECT_EQ(entry_count(spool_dir.path()), 0u);
        EXPECT_EQ(entry_count(quarantine_dir.path()), 0u);
    }
}
