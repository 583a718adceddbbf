// The quarantine metadata format (zv_qmeta): what a reader refuses, that hostile values
// survive a round trip without becoming lines of their own, and the atomic write beside a
// quarantine file.
#include "tmpdir.h"
#include "zv_qmeta.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A complete record with every field set except policy. Two recipients and two viruses make both
// repeatable keys appear twice, so its text has 12 lines: ten plus one extra of each.
zv_qmeta_t sample()
{
    zv_qmeta_t m;
    m.time = 1765833600;
    m.queue_id = "5BFabc123";
    m.sender = "alice@example.org";
    m.recipients = {"bob@example.net", "carol@example.net"};
    m.outcome = "virus";
    m.status = 0x20;
    m.viruses = {"EICAR-Test-File", "Trojan.Generic 42"};
    m.headers_offset = 27;
    return m;
}

// The check is EXPECT_TRUE because the ASSERT_ macros can only be used in functions returning
// void; after a failure the caller still gets whatever text was produced.
std::string formatted(const zv_qmeta_t &m)
{
    std::string text;
    EXPECT_TRUE(zv_qmeta_format(m, &text));
    return text;
}

TEST(QuarantineMeta, HostileValuesRoundTripAsOneLineEach)
{
    zv_qmeta_t m = sample();
    m.recipients = {"a b@example.net", "x%41y@example.net", "\xc3\xa9t\xc3\xa9@example.net"};
    m.sender = "<>";
    m.viruses = {"name with blanks", "100%"};
    const std::string text = formatted(m);
    // Ten keys plus one line per extra recipient and virus: no value made a line of its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
    zv_qmeta_t back;
    std::string error;
    ASSERT_TRUE(zv_qmeta_parse(text, &back, &error)) << error;
    EXPECT_EQ(back.recipients, m.recipients);
    EXPECT_EQ(back.sender, "<>");
    EXPECT_EQ(back.viruses, m.viruses);
    EXPECT_EQ(back.time, m.time);
    EXPECT_EQ(back.status, 0x20u);
    EXPECT_EQ(back.headers_offset, 27);
    EXPECT_EQ(back.queue_id, m.queue_id);
    // sample() never sets policy, so this is the value an untouched field reads back as.
    EXPECT_EQ(back.policy, "default");
}

TEST(QuarantineMeta, ControlCharactersInValuesAreNeverAccepted)
{
    // The filter never stores one; a value that holds one was not written by it.
    zv_qmeta_t m = sample();
    // Formatting still succeeds here, because formatted() expects true: the newline is written as
    // %0A, and it is the reader that refuses it after decoding. Written raw, the rest of the value
    // would pass for a second recipient line.
    m.recipients = {"bob@example.net\nrecipient evil@example.com"};
    zv_qmeta_t back;
    std::string error;
    EXPECT_FALSE(zv_qmeta_parse(formatted(m), &back, &error));
    EXPECT_NE(error.find("control character (%0A)"), std::string::npos) << error;
}

// One refused input: name labels a failure, and why is a fragment that the parser's error must
// contain, so a refusal for another reason does not pass.
struct Refused {
    const char *name;
    std::string text;
    const char *why;
};

TEST(QuarantineMeta, RefusesHostileFilesWithTheReason)
{
    const std::string good = formatted(sample());
    // Must equal the writer's first line exactly, since its length is what gets cut from good to
    // leave rest.
    const std::string head = "zelvo-quarantine 1\n";
    const std::string rest = good.substr(head.size());
    // Where a line is inserted decides which error comes first. A bad value for a single-use key
    // goes between head and rest, ahead of the valid line; appended to good, it would be a
    // repeated key, as the "sender twice" case shows. Recipient and virus lines may repeat, so
    // those can be appended. In "status not hex", 32 consists of valid hexadecimal digits, so the
    // refusal concerns how the number is written.
    const std::vector<Refused> cases = {
        {"recipient with escaped newline", good + "recipient x%0Ay@example.net\n", "control character (%0A)"},
        {"recipient with escaped DEL", good + "recipient x%7Fy@example.net\n", "control character (%7F)"},
        {"raw DEL", head + "recipient x\x7f@example.net\n" + rest, "raw control character"},
        {"raw carriage return", head + "recipient x\r@example.net\n" + rest, "raw control character"},
        {"unescaped blank", head + "sender a b\n" + rest, "unescaped blank"},
        {"bad escape", good + "recipient x%4@example.net\n", "malformed escape"},
        {"bad hex escape", good + "recipient x%G1@example.net\n", "malformed escape"},
        {"other magic", "zelvo-quarantine 2\n" + rest, "version 1"},
        {"no magic", rest, "version 1"},
        {"sender twice", good + "sender mallory@example.com\n", "sender given twice"},
        {"status not hex", head + "status 32\n" + rest, "hexadecimal"},
        {"bad time", head + "time soon\n" + rest, "time is not"},
        {"negative offset", head + "headers-offset -5\n" + rest, "headers-offset"},
        {"cut short", good.substr(0, good.size() - 1), "no line end"},
        {"missing keys", head + "time 5\n", "missing"},
        {"empty", "", "empty"},
        {"long line", good + "virus " + std::string(ZV_QMETA_MAX_LINE, 'v') + "\n", "longer than"},
        {"huge", good + std::string(ZV_QMETA_MAX_SIZE, '\n'), "larger than"},
    };
    for (const Refused &c : cases) {
        zv_qmeta_t m;
        std::string error;
        EXPECT_FALSE(zv_qmeta_parse(c.text, &m, &error)) << c.name;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
    }
}

TEST(QuarantineMeta, UnknownKeysOfALaterVersionAreSkipped)
{
    zv_qmeta_t m;
    std::string error;
    EXPECT_TRUE(zv_qmeta_parse(formatted(sample()) + "released-by root\n", &m, &error)) << error;
}

TEST(QuarantineMeta, WriteLeavesOnlyTheFinalFileWithTheGivenMode)
{
    TempDir dir;
    // Both the writer and the reader take this directory descriptor plus the quarantine file's own
    // name, and add the ".meta" suffix themselves.
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string error;
    ASSERT_TRUE(zv_qmeta_write(fd, "zelvo.q.AbC123", sample(), 0640, &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(dir.file("zelvo.q.AbC123.meta").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // fails the test as well.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(access(dir.file("zelvo.q.AbC123.meta.tmp").c_str(), F_OK), 0);
    zv_qmeta_t back;
    EXPECT_EQ(zv_qmeta_read(fd, "zelvo.q.AbC123", &back, &error), 1) << error;
    EXPECT_EQ(back.recipients, sample().recipients);
    // No metadata file gives 0, distinct from the -1 of a refused one.
    EXPECT_EQ(zv_qmeta_read(fd, "zelvo.q.none00", &back, &error), 0);
    close(fd);
}

TEST(QuarantineMeta, ReadRefusesALinkAndAHugeFile)
{
    TempDir dir;
    // The link's target is valid metadata, so only the link itself can be the cause of the
    // refusal.
    const std::string target = dir.write("elsewhere", formatted(sample()));
    ASSERT_EQ(symlink(target.c_str(), dir.file("zelvo.q.link00.meta").c_str()), 0);
    // One byte over the limit and without a line end: expecting "larger than" shows that size is
    // judged before content.
    dir.write("zelvo.q.huge00.meta", std::string(ZV_QMETA_MAX_SIZE + 1, 'x'));
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    zv_qmeta_t m;
    std::string error;
    EXPECT_EQ(zv_qmeta_read(fd, "zelvo.q.link00", &m, &error), -1);
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_EQ(zv_qmeta_read(fd, "zelvo.q.huge00", &m, &error), -1);
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    close(fd);
}

}  // namespace
