// Naming modes under a clock the test controls: this binary defines gettimeofday itself,
// so the file module's calls see a fixed time (or a failing clock) and the names drawn
// from lrand48 can be foreseen. Everything else (files, directories) is real.
#include "log_capture.h"
#include "store_helpers.h"
#include "tmpdir.h"
#include "zv_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

enum class Clock { Real, Frozen, Failing };
Clock clock_state = Clock::Real;  // set by the test thread only, while no other thread runs
timeval frozen{};

// Sets the clock for one test and restores the real clock afterwards.
class ClockScope {
public:
    ClockScope(Clock state, long seconds = 0, long micros = 0)
    {
        clock_state = state;
        frozen.tv_sec = seconds;
        frozen.tv_usec = micros;
    }
    ~ClockScope() { clock_state = Clock::Real; }
};

}  // namespace

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept
{
    switch (clock_state) {
    case Clock::Frozen:
        *tv = frozen;
        return 0;
    case Clock::Failing:
        errno = EINVAL;
        return -1;
    case Clock::Real:
        break;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

namespace {

// The first count names that Rand48 creation draws after seeding with seed.
std::vector<std::string> rand48_names(const std::string &dir, const std::string &prefix, long seed, int count)
{
    srand48(seed);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(lrand48()));
        out.push_back(dir + "/" + prefix + hex);
    }
    return out;
}

}  // namespace

TEST(StoreRand48, GivesUpAfterTenExistingNames)
{
    TempDir dir;
    Settings s(dir.path(), ZV_NAMING_RAND48);
    const auto names = rand48_names(dir.path(), s.prefix, 424242, 10);
    for (const auto &n : names) dir.write(n.substr(dir.path().size() + 1), "taken");

    ClockScope clock(Clock::Frozen, 1700000000, 424242);
    LogCapture cap(2);
    char *name = nullptr;
    EXPECT_EQ(zv_create_tmpfile(&s.raw, &name), -1);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(cap.lines(),
              std::vector<std::string>{pid_tag() + "files: cannot open tmpfile " + names[9] + " - (17) File exists"});
    EXPECT_EQ(entry_count(dir.path()), 10u);
    for (const auto &n : names) EXPECT_EQ(read_file(n), "taken");

    // With the tenth name free again, the tenth attempt succeeds.
    ASSERT_EQ(unlink(names[9].c_str()), 0);
    int fd = zv_create_tmpfile(&s.raw, &name);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(take(name), names[9]);
}

TEST(StoreRand48, SkipsAPlantedSymbolicLink)
{
    TempDir dir;
    Settings s(dir.path(), ZV_NAMING_RAND48, 0640);
    const auto names = rand48_names(dir.path(), s.prefix, 99, 2);
    const std::string target = dir.write("target", "precious");
    ASSERT_EQ(symlink(target.c_str(), names[0].c_str()), 0);

    ClockScope clock(Clock::Frozen, 5, 99);
    char *name = nullptr;
    int fd = zv_create_tmpfile(&s.raw, &name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "spool", 5), 5);
    close(fd);
    EXPECT_EQ(take(name), names[1]);
    EXPECT_EQ(read_file(target), "precious");
    struct stat st {};
    ASSERT_EQ(lstat(names[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(names[1].c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(StoreRand48, FailingClockKeepsTheGeneratorSequence)
{
    // Without a time of day the generator is not reseeded: the draw continues its sequence.
    TempDir dir;
    Settings s(dir.path(), ZV_NAMING_RAND48);
    srand48(777);
    char *name = nullptr;
    int fd;
    {
        ClockScope clock(Clock::Failing);
        fd = zv_create_tmpfile(&s.raw, &name);
    }
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(take(name), rand48_names(dir.path(), s.prefix, 777, 1)[0]);
}

TEST(StoreTai, SecondsAndMicrosecondsOfTheClock)
{
    TempDir dir;
    Settings s(dir.path(), ZV_NAMING_TAI);
    struct Case {
        Clock state;
        long seconds;
        long micros;
        std::string stamp;
    } cases[] = {
        {Clock::Frozen, 1234567890, 42, "1234567890.0000000042."},
        {Clock::Frozen, 7, 999999, "0000000007.0000999999."},
        {Clock::Failing, 0, 0, "0000000000.0000000000."},
    };
    for (const auto &c : cases) {
        ClockScope clock(c.state, c.seconds, c.micros);
        char *name = nullptr;
        int fd = zv_create_tmpfile(&s.raw, &name);
        ASSERT_GE(fd, 0);
        close(fd);
        const std::string path = take(name);
        const std::string expected = dir.path() + "/" + c.stamp + "zelvo.tmp.";
        EXPECT_EQ(path.substr(0, expected.size()), expected);
        EXPECT_TRUE(has_shape(path.substr(expected.size()), "??????")) << path;
    }
}
