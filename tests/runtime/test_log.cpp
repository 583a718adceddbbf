// Logging, named mutexes, error texts and code tables.
#include "log_capture.h"
#include "zvc_err.h"
#include "zvc_log.h"
#include "zvc_mutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Checks the log's level threshold and destination, named mutexes, error texts and code tables,
// largely by comparing the lines that a LogCapture collected. Log level, destination and the mutex
// behind stdlib_error are shared by the whole process, so tests that read the log set up their
// capture first. A test that calls zvc_err_deinit has to run zvc_log_init again before
// stdlib_error works.
TEST(Log, LevelThresholdOnConsole)
{
    LogCapture cap(0);
    zvc_log_init("console", 4, 0, 0);
    zvc_log(2, "error %d", 2);
    zvc_log(4, "info %s", "x");
    zvc_log(5, "verbose");
    zvc_log(9, "debug");
    // The threshold is inclusive: at level 4 the messages of level 2 and 4 pass, 5 and 9 are
    // dropped. The logger adds the newline itself.
    EXPECT_EQ(cap.text(), "error 2\ninfo x\n");
    EXPECT_EQ(LogLevel, 4);
}

TEST(Log, DestinationAndLevelTurnLoggingOff)
{
    // The destination is matched by prefix and without regard to case: "CONSOLE-x" counts as
    // console, "consol" is one letter short.
    struct Case {
        const char *destination;
        int level;
        bool written;
    } cases[] = {
        {"console", 4, true},  {"Console", 4, true},   {"CONSOLE-x", 4, true},
        {"stderr", 4, false},  {"consol", 4, false},   {"console", 0, false},
        {"console", -1, false},
    };
    for (const auto &c : cases) {
        LogCapture cap(0);
        zvc_log_init(c.destination, c.level, 0, 0);
        zvc_log(2, "hello");
        EXPECT_EQ(cap.text(), c.written ? "hello\n" : "") << c.destination << " " << c.level;
        if (c.level <= 0) {
            // A negative level is stored as 0, so -1 must not show up here.
            EXPECT_EQ(LogLevel, 0);
        }
    }
}

TEST(Log, NullFormatWritesNothing)
{
    LogCapture cap(9);
    // Drops whatever was captured so far, so that the comparison below sees the output of one call
    // only.
    cap.clear();
    zvc_log(2, nullptr);
    EXPECT_EQ(cap.text(), "");
}

TEST(Log, SecondInitKeepsOneStdlibMutex)
{
    LogCapture cap(9);
    cap.clear();
    zvc_log_init("console", 9, 0, 0);
    zvc_log_init("console", 9, 0, 0);
    // Creation lines do appear at level 9, as the lifecycle test shows, so their absence means
    // that the existing mutex was kept.
    EXPECT_FALSE(cap.contains("'Zelvo::StdlibError' created"));
}

TEST(Mutex, LifecycleMessagesAndResults)
{
    LogCapture cap(9);
    zvc_mutex_t *m = zvc_mutex_create("Test::One");
    ASSERT_NE(m, nullptr);
    // Lock and unlock report success as 1, destroy as 0.
    EXPECT_EQ(zvc_mutex_lock(m), 1);
    EXPECT_EQ(zvc_mutex_unlock(m), 1);
    EXPECT_EQ(zvc_mutex_destroy(m), 0);
    EXPECT_TRUE(cap.has_line("zvlib: mutex: 'Test::One' created"));
    EXPECT_TRUE(cap.has_line("zvlib: mutex: 'Test::One' locked"));
    EXPECT_TRUE(cap.has_line("zvlib: mutex: 'Test::One' unlocked"));
    EXPECT_TRUE(cap.has_line("zvlib: mutex: 'Test::One' deleted"));

    zvc_mutex_t *anon = zvc_mutex_create(nullptr);
    EXPECT_TRUE(cap.has_line("zvlib: mutex: 'anonymous' created"));
    EXPECT_EQ(zvc_mutex_destroy(anon), 0);
}

TEST(Mutex, NullMutex)
{
    LogCapture cap(2);
    EXPECT_EQ(zvc_mutex_lock(nullptr), 0);
    EXPECT_EQ(zvc_mutex_unlock(nullptr), 0);
    EXPECT_EQ(zvc_mutex_destroy(nullptr), -6);
    // Comparing the whole vector also checks the order and that nothing else was logged at level
    // 2.
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"zvlib: mutex: null mutex passed for lock",
                                                     "zvlib: mutex: null mutex passed for unlock",
                                                     "zvlib: mutex: null mutex passed for destroy"}));
}

TEST(Mutex, DestroyingALockedMutexIsRefusedAndReleased)
{
    LogCapture cap(2);
    zvc_mutex_t *m = zvc_mutex_create("Test::Locked");
    ASSERT_EQ(zvc_mutex_lock(m), 1);
    EXPECT_EQ(zvc_mutex_destroy(m), -1);  // released all the same (the sanitizer build checks)
    // Only the fixed part is compared, because the reason after the dash is left open.
    EXPECT_TRUE(cap.contains("zvlib: mutex: destroying 'Test::Locked' failed - "));
}

TEST(Err, StdlibErrorTextAndAfterDeinit)
{
    LogCapture cap(2);
    EXPECT_STREQ(stdlib_error(ENOENT), std::strerror(ENOENT));
    zvc_err_deinit();
    // Without its mutex stdlib_error returns a fixed text rather than null, so callers can still
    // print the result.
    EXPECT_STREQ(stdlib_error(ENOENT), "error get stdlib error string");
    EXPECT_TRUE(cap.has_line("zvlib: stdlib_error: cannot lock mutex"));
    zvc_log_init("console", 2, 0, 0);  // creates the mutex again
    EXPECT_STREQ(stdlib_error(EACCES), std::strerror(EACCES));
}

TEST(Err, CodeText)
{
    // Code 1 appears twice and the first entry wins. The null text ends the table, so looking up 0
    // gives the unknown text, not the end entry.
    static const zvc_code_t table[] = {{1, "one"}, {2, "two"}, {1, "uno"}, {-5, "minus five"}, {0, nullptr}};
    EXPECT_STREQ(zvc_code_text(1, table), "one");
    EXPECT_STREQ(zvc_code_text(-5, table), "minus five");
    EXPECT_STREQ(zvc_code_text(3, table), "unknown code or multiple errors");
    EXPECT_STREQ(zvc_code_text(0, table), "unknown code or multiple errors");
}

TEST(Log, ThreadsLogAndFetchErrorTextsAtOnce)
{
    LogCapture cap(9);
    constexpr int kThreads = 8, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                // Neighbouring threads ask for different errors, so a text overwritten by another
                // thread shows up as a mismatch.
                int err = (t % 2 == 0) ? ENOENT : EACCES;
                zvc_log(4, "thread %d round %d: %s", t, i, stdlib_error(err));
            }
        });
    for (auto &th : threads) th.join();
    int info_lines = 0;
    for (const auto &line : cap.lines()) {
        // At level 9 the capture may hold other lines too; only those written by the threads
        // count.
        if (line.rfind("thread ", 0) != 0) continue;
        ++info_lines;
        // Index 7 is the digit after "thread ": '3' gives odd, hence EACCES. This needs kThreads
        // to stay at 10 or below, since thread 10 would be read as 1.
        bool even = (line[7] - '0') % 2 == 0;
        std::string expect = even ? std::strerror(ENOENT) : std::strerror(EACCES);
        EXPECT_NE(line.find(expect), std::string::npos) << line;
    }
    EXPECT_EQ(info_lines, kThreads * kRounds);
}

TEST(LogDeathTest, AssertionMessageAndAbort)
{
    // The statement runs in a child process, so its log setup and abort do not touch this one. The
    // pattern is matched against the child's stderr and leaves the line number open.
    EXPECT_DEATH(
        {
            zvc_log_init("console", 2, 0, 0);
            ZVC_ASSERT("zvc_test", 1 == 2);
        },
        "ASSERTION in zvc_test\\([0-9]+\\): FATAL ERROR: failed 1 == 2");
}
