// The result object and its accessors, the statistics text, the code texts and the file
// size: everything of the library that needs no daemon.
#include "client_util.h"
#include "log_capture.h"
#include "tmpdir.h"
#include "zvc_lib.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Copies the text so that the library's string can be released on return. A null text fails the
// test here and comes back as "<null>", so the caller's comparison still has a string to work
// with.
std::string stats_text(const zvc_stats_t &s)
{
    Text t(zvc_stats_text(&s));
    EXPECT_NE(t, nullptr);
    return t ? std::string(t.get()) : std::string("<null>");
}

// A new result already has statistics, all zero, while its list of names is null. The text for
// zero statistics is an empty string and not null. The statistics belong to the result and are not
// used after it is freed.
TEST(Result, NewResultIsEmpty)
{
    zvc_result_t *r = zvc_result_new();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(zvc_result_status(r), 0);
    EXPECT_EQ(zvc_result_viruses(r), nullptr);
    zvc_stats_t *s = zvc_result_stats(r);
    ASSERT_NE(s, nullptr);
    for (int32_t counter : {s->infected, s->suspicious, s->cured, s->rule_reject, s->skipped, s->archive, s->errors})
        EXPECT_EQ(counter, 0);
    Text empty(zvc_stats_text(s));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
    EXPECT_EQ(zvc_result_free(r), 0);
    EXPECT_EQ(zvc_result_free(nullptr), 0);
}

// Null is accepted throughout: each function returns its fallback, and five of them also log a
// line. The status fallback 0x8000 is the "invalid call" value. zvc_result_set_quarantine returns
// 0 here, against 1 for success.
TEST(Result, NullResultFallbacksAndMessages)
{
    LogCapture log(9);
    EXPECT_EQ(zvc_result_status(nullptr), 0x8000);
    EXPECT_STREQ(zvc_result_report(nullptr), "FATAL ERROR: null pointer passed");
    EXPECT_EQ(zvc_result_viruses(nullptr), nullptr);
    EXPECT_EQ(zvc_result_stats(nullptr), nullptr);
    EXPECT_EQ(zvc_result_quarantine(nullptr), nullptr);
    EXPECT_EQ(zvc_result_set_quarantine(nullptr, "x"), 0);
    EXPECT_EQ(zvc_stats_text(nullptr), nullptr);
    for (const char *line : {"zvlib: try to get status from NULL pointer", "zvlib: try to get report from NULL pointer",
                             "zvlib: try to get viruslist from NULL pointer", "zvlib: try to get stat from NULL pointer",
                             "zvlib: try to get quarantine name from NULL pointer"})
        EXPECT_TRUE(log.has_line(line)) << line;
}

TEST(Result, AccessorLevels)
{
    // The status fallback is a level-5 message, the others level 2: at level 4 only they show.
    LogCapture log(4);
    zvc_result_status(nullptr);
    zvc_result_report(nullptr);
    // A message shows when its level is not above the log's: 5 is above 4 and stays hidden, 2 gets
    // through.
    EXPECT_FALSE(log.contains("status from NULL"));
    EXPECT_TRUE(log.contains("report from NULL"));
}

TEST(Result, ReportNotRequestedIsAStaticNotice)
{
    LogCapture log(2);
    zvc_result_t *r = zvc_result_new();
    ASSERT_NE(r, nullptr);
    const char *notice = zvc_result_report(r);
    EXPECT_STREQ(notice, "Zelvo Daemon report was not requested in this configuration.");
    EXPECT_TRUE(log.has_line("zvlib: report was not requested but you try to get it"));
    zvc_result_free(r);  // must not touch the static notice (ASan would tell)
    // Reading the notice after the free shows that its memory does not belong to the result.
    EXPECT_STREQ(notice, "Zelvo Daemon report was not requested in this configuration.");
}

TEST(Result, QuarantineName)
{
    LogCapture log(9);
    zvc_result_t *r = zvc_result_new();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(zvc_result_quarantine(r), nullptr);
    EXPECT_TRUE(log.has_line("zvlib: quarantine name was not set but you try to get it"));
    EXPECT_EQ(zvc_result_set_quarantine(r, nullptr), 1);  // absent name: success, nothing changes
    EXPECT_EQ(zvc_result_quarantine(r), nullptr);

    // A string that can be changed, so that altering it after the call tells a copy from a kept
    // pointer.
    std::string first = "/var/quarantine/one";
    EXPECT_EQ(zvc_result_set_quarantine(r, first.c_str()), 1);
    first[1] = 'X';  // the result keeps its own copy
    EXPECT_STREQ(zvc_result_quarantine(r), "/var/quarantine/one");
    // The first real name must not count as a reset, nor must the null passed before it. This has
    // to be checked before the second name is set, since that logs the message.
    EXPECT_FALSE(log.contains("reset quarantine"));
    EXPECT_EQ(zvc_result_set_quarantine(r, "/var/quarantine/two"), 1);
    EXPECT_TRUE(log.has_line("zvlib: try to reset quarantine name in scanresult"));
    EXPECT_STREQ(zvc_result_quarantine(r), "/var/quarantine/two");
    // Null leaves an existing name in place too, so a name cannot be cleared this way.
    EXPECT_EQ(zvc_result_set_quarantine(r, nullptr), 1);
    EXPECT_STREQ(zvc_result_quarantine(r), "/var/quarantine/two");
    zvc_result_free(r);
}

// Each counter that is not zero gives one line, in the order of the struct's fields, and zero
// counters are left out. The values 1 to 7 tie each label to its field. Negative values are
// printed as they are, down to the smallest 32-bit number.
TEST(Stats, Text)
{
    struct Case {
        zvc_stats_t stats;
        const char *text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0}, ""},
        {{3, 0, 0, 0, 5, 0, 0}, "Infected : 3\nSkipped object : 5\n"},
        {{1, 2, 3, 4, 5, 6, 7},
         "Infected : 1\nSuspicious : 2\nCured : 3\nFilterRule Reject : 4\nSkipped object : 5\n"
         "Archive restriction : 6\nScanning error : 7\n"},
        {{0, 0, 0, 0, 0, 0, -1}, "Scanning error : -1\n"},
        {{INT32_MIN, 0, 0, 0, 0, 0, INT32_MAX}, "Infected : -2147483648\nScanning error : 2147483647\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(stats_text(c.stats), c.text);
}

// The codes with a text of their own run from 0 down to -11. The neighbours on both sides, 1 and
// -12, check that a code out of range gets the fallback text.
TEST(Texts, ErrorCodes)
{
    struct Case {
        int32_t code;
        const char *text;
    } cases[] = {
        {0, "no errors"},
        {-1, "general fault"},
        {-2, "internal transport subsystem"},
        {-3, "bad file passed to lib"},
        {-4, "incorrect values of parameters"},
        {-5, "not supported"},
        {-6, "try make operation that can be performed only once"},
        {-7, "recv from daemon"},
        {-8, "send to daemon"},
        {-9, "no memory for internal use"},
        {-10, "library is not initialized"},
        {-11, "timeout"},
        {-12, "unknown code or multiple errors"},
        {1, "unknown code or multiple errors"},
    };
    for (const auto &c : cases) EXPECT_STREQ(zvc_error_text(c.code), c.text) << c.code;
}

// A text belongs to one exact value and not to a set of bits: 0x22 joins 0x20 and 0x2, which both
// have texts, and still gets the fallback. The last value has its top bit set and so is negative
// as an int32_t.
TEST(Texts, StatusWords)
{
    struct Case {
        int32_t status;
        const char *text;
    } cases[] = {
        {0, "ok"},
        {0x1, "read error"},
        {0x2, "write error"},
        {0x4, "no memory for operation"},
        {0x8, "CRC error (archive with wrong CRC)"},
        {0x10, "socket error"},
        {0x20, "known virus is found"},
        {0x40, "possible unknown virus is found"},
        {0x80, "virus modification is found"},
        {0x100, "object is cured"},
        {0x200, "operation timed out"},
        {0x400, "symlink is found"},
        {0x800, "no regular file is found"},
        {0x1000, "skipped object"},
        {0x2000, "too big file after extraction"},
        {0x4000, "too high compression ratio"},
        {0x8000, "invalid call"},
        {0x20000, "rejected by rule filter"},
        {0x40000, "unknown code or multiple errors"},  // archive level has no text of its own
        {0x10000, "unknown code or multiple errors"},
        {0x22, "unknown code or multiple errors"},
        {static_cast<int32_t>(0xFFF00000), "unknown code or multiple errors"},
    };
    // std::hex affects only the status printed after a failed comparison.
    for (const auto &c : cases) EXPECT_STREQ(zvc_rc_text(c.status), c.text) << std::hex << c.status;
}

class FileSize : public ::testing::Test {
protected:
    TempDir dir;
};

// The size must be that of the whole file, whatever the current position, and the position must be
// the same afterwards.
TEST_F(FileSize, RegularFileKeepsPosition)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{10000}}) {
        std::string path = dir.write("f" + std::to_string(size), std::string(size, 'a'));
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // Position 1 shows up a size counted from the current position: the 1-byte file would then
        // give 0. The empty file stays at 0.
        off_t pos = size > 0 ? 1 : 0;
        ASSERT_EQ(lseek(fd, pos, SEEK_SET), pos);
        EXPECT_EQ(zvc_file_size(fd), size);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), pos);
        close(fd);
    }
}

// A descriptor that is not open and a pipe, which has no size, both give 0xFFFFFFFF, the value for
// an unknown size.
TEST_F(FileSize, UnknownSizes)
{
    EXPECT_EQ(zvc_file_size(-1), 0xFFFFFFFFu);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(zvc_file_size(p[0]), 0xFFFFFFFFu);
    close(p[0]);
    close(p[1]);
}

TEST_F(FileSize, LargestSizesThatFit)
{
    // Sparse files at the top of the 32-bit range: 0xFFFFFFFE is a size like any other;
    // 0xFFFFFFFF comes back as itself, which is also the value for an unknown size.
    for (off_t size : {off_t{0xFFFFFFFE}, off_t{0xFFFFFFFF}}) {
        std::string path = dir.file("big");
        // Both rounds use the same path, so O_TRUNC empties the file left by the first one.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        EXPECT_EQ(zvc_file_size(fd), static_cast<uint32_t>(size)) << size;
        // ftruncate does not move the position, so it is still 0 unless zvc_file_size changed it.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
        close(fd);
    }
}

// Cut to 32 bits, the three sizes would be 0, 10 and 4096 and look like small files. They must be
// reported as unknown instead.
TEST_F(FileSize, SizesBeyond32BitsAreNotTruncated)
{
    // Sparse files: no disk blocks are used. 4 GiB + 10 would truncate to 10.
    for (off_t size : {off_t{1} << 32, (off_t{1} << 32) + 10, (off_t{5} << 32) + 4096}) {
        std::string path = dir.file("big");
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        // A position other than 0 is set first, so that one reset to the start or left at the end
        // would be noticed.
        ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
        EXPECT_EQ(zvc_file_size(fd), 0xFFFFFFFFu) << size;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
        close(fd);
    }
}

}  // namespace
