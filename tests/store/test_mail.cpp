// Message record and envelope: bare addresses, record life cycle, properties, and the
// re-reading of the header block of a rewritten spool file.
#include "log_capture.h"
#include "store_helpers.h"
#include "tmpdir.h"
#include "zv_mail.h"
#include "zvc_result.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Passes 0 as the unlink argument, so a record that goes out of scope leaves its spool file on
// disk. Tests that need the file removed call zv_mail_destroy() themselves on a raw pointer.
struct MailDeleter {
    void operator()(zv_mail_t *m) const { zv_mail_destroy(m, 0); }
};
using Mail = std::unique_ptr<zv_mail_t, MailDeleter>;

// For envelopes made directly with zv_envelope_create(). unique_ptr skips its deleter for a null
// pointer, so the null case of zv_envelope_free() is called by hand in NullArguments.
struct EnvelopeDeleter {
    void operator()(zv_envelope_t *e) const { zv_envelope_free(e); }
};
using Envelope = std::unique_ptr<zv_envelope_t, EnvelopeDeleter>;

// Copies the recipients out in list order so that a test can compare them with a plain vector. The
// walk uses a cursor kept in the list itself, hence the rewind first; a null from
// zvc_strlist_next() ends it.
std::vector<std::string> recipients(const zv_envelope_t *e)
{
    std::vector<std::string> out;
    zvc_strlist_t *list = e_rcpts(e);
    zvc_strlist_rewind(list, 0);
    while (const char *t = zvc_strlist_next(list)) out.push_back(t);
    return out;
}

}  // namespace

// The cut runs from the first "<" to the last ">", so "<<x>>" loses only its outer pair and gives
// "<x>". An empty pair is kept as "<>", even after a display name, which keeps the null sender
// distinct from an empty string. Without a matching pair in the right order the input comes back
// whole.
TEST(StoreStripAngles, BareAddressTable)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"<user@example.org>", "user@example.org"},
        {"John Doe <user@example.org>", "user@example.org"},
        {"\"Doe, John\" <user@example.org> (work)", "user@example.org"},
        {"<>", "<>"},
        {"Nobody <>", "<>"},
        {"user@example.org", "user@example.org"},
        {"", ""},
        {"<a> and <b>", "a> and <b"},  // first "<" to last ">"
        {"a>b<c", "a>b<c"},            // last ">" before first "<": copied whole
        {"<unterminated", "<unterminated"},
        {"unopened>", "unopened>"},
        {"<<x>>", "<x>"},
    };
    for (const auto &c : cases) EXPECT_EQ(take(zv_strip_angles(c.in)), c.out) << c.in;
    EXPECT_EQ(zv_strip_angles(nullptr), nullptr);
}

// The whole string must be one line end, "\n" or "\r\n". A lone "\r", a leading blank or a second
// line end makes the answer 0, and so does null.
TEST(StoreEmptyLine, OnlyBareLineEnds)
{
    struct Case {
        const char *in;
        int out;
    } cases[] = {{"\n", 1}, {"\r\n", 1}, {"", 0}, {"\r", 0}, {" \n", 0}, {"\n\n", 0}, {"\r\n\r\n", 0}, {"a\n", 0}};
    // PrintToString escapes the control characters, so a failing row shows "\r\n" instead of
    // breaking the output.
    for (const auto &c : cases) EXPECT_EQ(zv_is_empty_line(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(zv_is_empty_line(nullptr), 0);
}

TEST(StoreEnvelope, SenderAndRecipientsKeptBareInOrder)
{
    LogCapture cap(9);
    Envelope e(zv_envelope_create("Sender <s@example.org>"));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e_get_from(e.get()), "s@example.org");
    // There is no recipient list until the first address is added; the count reads 0 all the same.
    EXPECT_EQ(e_rcpts(e.get()), nullptr);
    EXPECT_EQ(e_rcpt_count(e.get()), 0);

    // Additions are stripped to the bare address and kept in the order they arrive, not sorted: b,
    // a, c.
    EXPECT_EQ(e_add_rcpt(e.get(), "<b@example.org>"), 1);
    EXPECT_EQ(e_add_rcpt(e.get(), "A <a@example.org>"), 1);
    EXPECT_EQ(e_add_rcpt(e.get(), "c@example.org"), 1);
    EXPECT_EQ(e_add_rcpt(e.get(), ""), 1);  // accepted, nothing stored
    EXPECT_EQ(e_add_rcpt(e.get(), nullptr), 0);
    EXPECT_EQ(recipients(e.get()), (std::vector<std::string>{"b@example.org", "a@example.org", "c@example.org"}));
    EXPECT_EQ(e_rcpt_count(e.get()), 3);
    EXPECT_EQ(e_has_rcpt(e.get(), "a@example.org"), 1);
    EXPECT_EQ(e_has_rcpt(e.get(), "<a@example.org>"), 0);  // exact comparison
    EXPECT_EQ(e_has_rcpt(e.get(), "A@example.org"), 0);

    // The null sender "<>" is a real value and is stored as such. A null pointer is refused with 0
    // and leaves the earlier sender in place, as the second read shows.
    EXPECT_EQ(e_set_from(e.get(), "<>"), 1);
    EXPECT_STREQ(e_get_from(e.get()), "<>");
    EXPECT_EQ(e_set_from(e.get(), nullptr), 0);
    EXPECT_STREQ(e_get_from(e.get()), "<>");

    // The log lines print the address of the argument as well as its text, so the expected line
    // and the call must use the same buffer. A named string gives one pointer for both.
    const std::string rcpt = "c@example.org";
    char line[160];
    std::snprintf(line, sizeof line, "zvlib: mail: e_add_rcpt( %p, %p[%s] )", static_cast<void *>(e.get()),
                  static_cast<const void *>(rcpt.c_str()), rcpt.c_str());
    cap.clear();
    EXPECT_EQ(e_add_rcpt(e.get(), rcpt.c_str()), 1);
    EXPECT_TRUE(cap.has_line(line)) << cap.text();
    std::snprintf(line, sizeof line, "zvlib: mail: e_set_from( %p, %p[%s] )", static_cast<void *>(e.get()),
                  static_cast<const void *>(rcpt.c_str()), rcpt.c_str());
    EXPECT_EQ(e_set_from(e.get(), rcpt.c_str()), 1);
    EXPECT_TRUE(cap.has_line(line)) << cap.text();
}

// Each accessor must take a null envelope and answer 0 or null, and none of these calls may write
// to the capture. A null sender is different: the envelope is still created, with no sender and no
// recipients.
TEST(StoreEnvelope, NullArguments)
{
    LogCapture cap(2);
    EXPECT_EQ(e_set_from(nullptr, "a"), 0);
    EXPECT_EQ(e_get_from(nullptr), nullptr);
    EXPECT_EQ(e_add_rcpt(nullptr, "a"), 0);
    EXPECT_EQ(e_rcpts(nullptr), nullptr);
    EXPECT_EQ(e_rcpt_count(nullptr), 0);
    EXPECT_EQ(e_has_rcpt(nullptr, "a"), 0);
    EXPECT_EQ(e_attach_rcpts(nullptr, nullptr), 0);
    zv_envelope_free(nullptr);
    zv_envelope_print(nullptr, 9);
    Envelope e(zv_envelope_create(nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e_get_from(e.get()), nullptr);
    EXPECT_EQ(e_has_rcpt(e.get(), "a"), 0);
    EXPECT_EQ(cap.text(), "");
}

// Attaching replaces the envelope's own recipients with a list that belongs to the caller. The
// envelope may read that list but must neither add to it nor free it, since other holders would
// see the change or be left with a dangling pointer.
TEST(StoreEnvelope, AttachedListIsBorrowedAndNeverExtended)
{
    LogCapture cap(2);
    zvc_strlist_t *shared = zvc_strlist_new(0);
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(zvc_strlist_add(shared, "x@example.org"), 1);
    {
        Envelope e(zv_envelope_create("f@example.org"));
        ASSERT_EQ(e_add_rcpt(e.get(), "own@example.org"), 1);  // owned list, freed by attach
        EXPECT_EQ(e_attach_rcpts(e.get(), shared), 1);
        EXPECT_EQ(e_rcpts(e.get()), shared);
        EXPECT_EQ(e_add_rcpt(e.get(), "y@example.org"), 0);
        EXPECT_EQ(zvc_strlist_count(shared), 1);
        EXPECT_EQ(e_rcpt_count(e.get()), 1);
        EXPECT_EQ(e_has_rcpt(e.get(), "x@example.org"), 1);
    }
    // The envelope is gone; the list is still the owner's.
    EXPECT_EQ(zvc_strlist_count(shared), 1);
    // Using the list after the envelope's scope has ended would show up as a use after free under
    // AddressSanitizer if the envelope had released it. The caller then frees it once.
    EXPECT_EQ(zvc_strlist_add(shared, "z@example.org"), 1);
    zvc_strlist_free(shared);

    // Attaching no list still refuses additions (and creates nothing to leak).
    Envelope e(zv_envelope_create(nullptr));
    EXPECT_EQ(e_attach_rcpts(e.get(), nullptr), 1);
    EXPECT_EQ(e_add_rcpt(e.get(), "y@example.org"), 0);
    EXPECT_EQ(e_rcpts(e.get()), nullptr);
}

TEST(StoreEnvelope, PrintLinesAtVerbose)
{
    // The inner block ends the first capture before the second one is created.
    Envelope e(zv_envelope_create("s@example.org"));
    ASSERT_EQ(e_add_rcpt(e.get(), "<a@example.org>"), 1);
    ASSERT_EQ(e_add_rcpt(e.get(), "<b@example.org>"), 1);
    {
        LogCapture cap(5);
        zv_envelope_print(e.get(), 5);
        EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                                   "zvlib: mail: --- print envelope info ---",
                                   "zvlib: mail: envelope: from=s@example.org",
                                   "zvlib: mail: envelope: rcpts num = 2",
                                   "zvlib: mail: envelope: to=a@example.org",
                                   "zvlib: mail: envelope: to=b@example.org",
                               }));
        cap.clear();
        zv_envelope_print(e.get(), 4);  // level 4 and below print nothing
        EXPECT_EQ(cap.text(), "");
    }
    Envelope bare(zv_envelope_create(nullptr));
    LogCapture cap(9);
    // With no sender the line reads "from=absent", and with no list a single line stands in for
    // both the count and the "to=" lines.
    zv_envelope_print(bare.get(), 9);
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               "zvlib: mail: --- print envelope info ---",
                               "zvlib: mail: envelope: from=absent",
                               "zvlib: mail: envelope: recipient(s) is absent",
                           }));
}

// Text properties read as null until they are set, while the integer ones give a pointer to a
// stored 0, so only the latter can be dereferenced on a new record.
TEST(StoreMailRecord, CreateStartsEmpty)
{
    Mail m(zv_mail_create("/spool/zelvo.tmp.abcdef"));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(zv_mail_path(m.get()), "/spool/zelvo.tmp.abcdef");
    ASSERT_NE(zv_mail_envelope(m.get()), nullptr);
    EXPECT_EQ(e_get_from(zv_mail_envelope(m.get())), nullptr);
    EXPECT_EQ(e_rcpts(zv_mail_envelope(m.get())), nullptr);
    EXPECT_EQ(zv_mail_result(m.get()), nullptr);
    EXPECT_EQ(zv_mail_property(m.get(), ZV_MAIL_SUBJECT), nullptr);
    EXPECT_EQ(zv_mail_property(m.get(), ZV_MAIL_MESSAGE_ID), nullptr);
    EXPECT_EQ(*static_cast<const int32_t *>(zv_mail_property(m.get(), ZV_MAIL_HEADERS_OFFSET)), 0);
    EXPECT_EQ(*static_cast<const int32_t *>(zv_mail_property(m.get(), ZV_MAIL_HEADERS_LENGTH)), 0);
    EXPECT_EQ(m->kept, 0);

    Mail nopath(zv_mail_create(nullptr));
    ASSERT_NE(nopath, nullptr);
    EXPECT_EQ(zv_mail_path(nopath.get()), nullptr);

    EXPECT_EQ(zv_mail_path(nullptr), nullptr);
    EXPECT_EQ(zv_mail_envelope(nullptr), nullptr);
    EXPECT_EQ(zv_mail_result(nullptr), nullptr);
    EXPECT_EQ(zv_mail_property(nullptr, ZV_MAIL_HEADERS_OFFSET), nullptr);
    // 4 is not a known selector, so reading it gives null.
    EXPECT_EQ(zv_mail_property(m.get(), 4), nullptr);
    zv_mail_destroy(nullptr, 1);
    zv_mail_keep_file(nullptr);
}

// The file goes only when unlinking is asked for and the record was not marked as kept. A keep
// mark therefore wins over unlink = 1, as the third row checks.
TEST(StoreMailRecord, DestroyUnlinksOnlyUnkeptFilesWhenAsked)
{
    struct Case {
        int unlink;
        bool kept;
        bool remains;
    } cases[] = {{1, false, false}, {0, false, true}, {1, true, true}, {0, true, true}};
    TempDir dir;
    for (const auto &c : cases) {
        // Written anew for each row, because the first row deletes it.
        std::string path = dir.write("spool", "Subject: x\n\nbody\n");
        zv_mail_t *m = zv_mail_create(path.c_str());
        ASSERT_NE(m, nullptr);
        if (c.kept) zv_mail_keep_file(m);
        // Started after the record is set up, so the capture holds only what the destroy call
        // logs.
        LogCapture cap(9);
        zv_mail_destroy(m, c.unlink);
        EXPECT_EQ(exists(path), c.remains) << "unlink=" << c.unlink << " kept=" << c.kept;
        EXPECT_TRUE(cap.has_line("zvlib: mail: detete (unlink = " + std::to_string(c.unlink) + ", path = " + path + ")"));
        const std::string unlinked = pid_tag() + "mail: file " + path + " unlinked";
        EXPECT_EQ(cap.has_line(unlinked), !c.remains);
        // Clears up after the rows that leave the file behind. Where it is already gone the call
        // fails harmlessly, and the result is ignored.
        unlink(path.c_str());
    }
}

// The path names a file that was never created, so unlink() fails with ENOENT. The subject and
// result give the record something to free; a leak checker would report them if the failure cut
// the clean-up short.
TEST(StoreMailRecord, FailedUnlinkIsLoggedAndRecordStillFreed)
{
    TempDir dir;
    std::string path = dir.file("gone");
    zv_mail_t *m = zv_mail_create(path.c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(zv_mail_set_property(m, ZV_MAIL_SUBJECT, "s"), 1);
    ASSERT_EQ(zv_mail_set_result(m, zvc_result_new()), 1);
    LogCapture cap(2);
    zv_mail_destroy(m, 1);
    EXPECT_TRUE(cap.has_line(pid_tag() + "mail: cannot unlink " + path + " - No such file or directory"))
        << cap.text();
}

// Just one trailing "\n" is dropped: "Two\n\n" keeps its first line feed, and "Hello\r\n" keeps
// its "\r". Values without a line feed are stored as they are.
TEST(StoreMailRecord, TextPropertiesLoseOneLineFeed)
{
    struct Case {
        int selector;
        const char *name;
        const char *value;
        const char *stored;
    } cases[] = {
        {ZV_MAIL_SUBJECT, "subject", "Hello\n", "Hello"},
        {ZV_MAIL_SUBJECT, "subject", "Hello\r\n", "Hello\r"},
        {ZV_MAIL_SUBJECT, "subject", "Two\n\n", "Two\n"},
        {ZV_MAIL_SUBJECT, "subject", "", ""},
        {ZV_MAIL_MESSAGE_ID, "mess_id", "4AbC12\n", "4AbC12"},
        {ZV_MAIL_MESSAGE_ID, "mess_id", "q1", "q1"},
    };
    for (const auto &c : cases) {
        Mail m(zv_mail_create(nullptr));
        LogCapture cap(9);
        // Gives the next call a previous value to release, which is what the "free previous" line
        // reports.
        EXPECT_EQ(zv_mail_set_property(m.get(), c.selector, "old"), 1);
        cap.clear();
        EXPECT_EQ(zv_mail_set_property(m.get(), c.selector, c.value), 1);
        EXPECT_STREQ(static_cast<const char *>(zv_mail_property(m.get(), c.selector)), c.stored);
        EXPECT_TRUE(cap.has_line(std::string("zvlib: mail: free previous ") + c.name + " = old")) << cap.text();
        // A stored value can itself end in a line feed ("Two\n"), so this looks for a substring
        // and not for one whole log line.
        EXPECT_TRUE(cap.contains(std::string("zvlib: mail: ") + c.name + " = " + c.stored)) << cap.text();
    }
}

// The new value points into the record's own storage. A setter that freed the old string before
// copying the new one would read freed memory here. The property is fetched again afterwards
// because the old pointer may no longer be valid.
TEST(StoreMailRecord, SettingAPropertyToItsOwnValue)
{
    Mail m(zv_mail_create(nullptr));
    ASSERT_EQ(zv_mail_set_property(m.get(), ZV_MAIL_SUBJECT, "same\n"), 1);
    const void *stored = zv_mail_property(m.get(), ZV_MAIL_SUBJECT);
    EXPECT_EQ(zv_mail_set_property(m.get(), ZV_MAIL_SUBJECT, stored), 1);
    EXPECT_STREQ(static_cast<const char *>(zv_mail_property(m.get(), ZV_MAIL_SUBJECT)), "same");
}

// Integer properties are passed and returned through a pointer to int32_t, unlike the text ones,
// where the pointer is the string itself.
TEST(StoreMailRecord, IntegerPropertiesAndRefusals)
{
    Mail m(zv_mail_create(nullptr));
    LogCapture cap(9);
    int32_t offset = 120, length = 345;
    EXPECT_EQ(zv_mail_set_property(m.get(), ZV_MAIL_HEADERS_OFFSET, &offset), 1);
    EXPECT_EQ(zv_mail_set_property(m.get(), ZV_MAIL_HEADERS_LENGTH, &length), 1);
    EXPECT_EQ(*static_cast<const int32_t *>(zv_mail_property(m.get(), ZV_MAIL_HEADERS_OFFSET)), 120);
    EXPECT_EQ(*static_cast<const int32_t *>(zv_mail_property(m.get(), ZV_MAIL_HEADERS_LENGTH)), 345);
    EXPECT_TRUE(cap.has_line("zvlib: mail: headers offset = 120"));
    EXPECT_TRUE(cap.has_line("zvlib: mail: headers length = 345"));

    EXPECT_EQ(zv_mail_set_property(nullptr, ZV_MAIL_SUBJECT, "x"), 0);
    EXPECT_EQ(zv_mail_set_property(m.get(), ZV_MAIL_SUBJECT, nullptr), 0);
    // The return value does not tell an unknown selector from a successful set, since both give 1.
    // Only a null record or a null value gives 0.
    EXPECT_EQ(zv_mail_set_property(m.get(), 17, "x"), 1);  // unknown selector: nothing changes
    EXPECT_EQ(zv_mail_property(m.get(), ZV_MAIL_SUBJECT), nullptr);
}

// The record takes ownership of the result it is given, so the test never frees one itself.
// Replacing or clearing a result releases the old one.
TEST(StoreMailRecord, ResultIsReplacedAndFreed)
{
    // Run under AddressSanitizer this also proves that every result is released once.
    Mail m(zv_mail_create(nullptr));
    EXPECT_EQ(zv_mail_set_result(nullptr, nullptr), 0);
    zvc_result_t *first = zvc_result_new();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(zvc_result_set_quarantine(first, "/q/one"), 1);
    EXPECT_EQ(zv_mail_set_result(m.get(), first), 1);
    EXPECT_EQ(zv_mail_result(m.get()), first);
    // Setting the current object again must not free it, or the record would be left holding a
    // dangling pointer.
    EXPECT_EQ(zv_mail_set_result(m.get(), first), 1);  // the same object stays
    zvc_result_t *second = zvc_result_new();
    EXPECT_EQ(zv_mail_set_result(m.get(), second), 1);
    EXPECT_EQ(zv_mail_result(m.get()), second);
    EXPECT_EQ(zv_mail_set_result(m.get(), nullptr), 1);
    EXPECT_EQ(zv_mail_result(m.get()), nullptr);
    EXPECT_EQ(zv_mail_set_result(m.get(), zvc_result_new()), 1);  // freed with the record
}

// ---- header block of a spool file ----

TEST(StoreRereadHeaders, FindsTheHeaderBlockTable)
{
    // A reader that takes 4095 bytes at a time gets the line's "\n" alone in its next piece, which
    // looks just like an empty line. It must count as the end of the long line, so the block runs
    // on through "To: b".
    const std::string long_line = "X-Long: " + std::string(4095 - 8, 'a');  // 4095 bytes before its "\n"
    // The same trap with CRLF: 4094 bytes and the "\r" fill the piece, and the "\n" is left over.
    const std::string long_crlf = "X-Long: " + std::string(4094 - 8, 'b');  // "\r" is byte 4095
    struct Case {
        const char *name;
        std::string content;
        int result;
        int32_t length;
    } cases[] = {
        {"plain", "From: a\nTo: b\n\nbody\n", 1, 14},
        {"crlf", "From: a\r\nTo: b\r\n\r\nbody\r\n", 1, 17},
        {"starts with empty line", "\nbody\n", 1, 1},
        {"starts with crlf empty line", "\r\nbody\n", 1, 1},
        {"no empty line", "From: a\nTo: b", 1, 12},
        {"no empty line, ends in line feed", "From: a\nTo: b\n", 1, 13},
        {"one byte", "x", 1, 1},
        {"empty body", "From: a\n\n", 1, 8},
        {"long header line is not an end", long_line + "\nTo: b\n\nbody", 1, 4096 + 6},
        {"long crlf header line is not an end", long_crlf + "\r\nTo: b\r\n\r\nbody", 1, 4096 + 8},
        {"empty file", "", 0, -7},
    };
    TempDir dir;
    for (const auto &c : cases) {
        std::string path = dir.write("spool", c.content);
        Mail m(zv_mail_create(path.c_str()));
        // Values no successful read would give. Success must overwrite both, and the empty file
        // must leave both as they were, so a failed read cannot damage the earlier position.
        m->headers_offset = 33;
        m->headers_length = -7;
        LogCapture cap(9);
        EXPECT_EQ(zv_mail_reread_headers(m.get()), c.result) << c.name;
        EXPECT_EQ(m->headers_length, c.length) << c.name;
        if (c.result) {
            EXPECT_EQ(m->headers_offset, 0) << c.name;
        } else {
            EXPECT_EQ(m->headers_offset, 33) << c.name;
            EXPECT_TRUE(cap.has_line("zvlib: mail: parse envelope error (s=0.r=0.h=0)")) << cap.text();
        }
    }
}

// The last line has no line feed and must still be logged. Without an empty line the file ends
// inside the headers; that is reported as an empty body, yet the call succeeds.
TEST(StoreRereadHeaders, LogsLinesAndTheEmptyBodyCase)
{
    TempDir dir;
    std::string path = dir.write("spool", "Subject: hi\nTo: b");
    Mail m(zv_mail_create(path.c_str()));
    LogCapture cap(9);
    ASSERT_EQ(zv_mail_reread_headers(m.get()), 1);
    EXPECT_TRUE(cap.has_line("zvlib: mail: parse headerline: Subject: hi"));
    EXPECT_TRUE(cap.has_line("zvlib: mail: parse headerline: To: b"));
    EXPECT_TRUE(cap.has_line("zvlib: mail: message seems to have empty body"));
}

// A file that cannot be opened is logged with the system's reason. A record without a path and a
// null record simply give 0.
TEST(StoreRereadHeaders, MissingFileOrNoPath)
{
    TempDir dir;
    std::string path = dir.file("missing");
    Mail m(zv_mail_create(path.c_str()));
    LogCapture cap(2);
    EXPECT_EQ(zv_mail_reread_headers(m.get()), 0);
    EXPECT_TRUE(cap.has_line("zvlib: mail: cannot open mailfile " + path + " - No such file or directory"))
        << cap.text();
    Mail nopath(zv_mail_create(nullptr));
    EXPECT_EQ(zv_mail_reread_headers(nopath.get()), 0);
    EXPECT_EQ(zv_mail_reread_headers(nullptr), 0);
}

TEST(StoreRereadHeaders, RewrittenSpoolFileGivesTheNewBlock)
{
    // The filter writes Return-Path and Received lines before the headers; the daemon then
    // rewrites the file (curing it), and the block is counted from the start again.
    TempDir dir;
    const std::string original =
        "Return-Path: <s@example.org>\nReceived: from relay\nSubject: infected\nX-A: 1\n\nbody with virus\n";
    std::string path = dir.write("spool", original);
    Mail m(zv_mail_create(path.c_str()));
    // The offset describes the original file: 29 bytes of Return-Path plus 21 of Received put
    // "Subject:" at 50. After the rewrite both values are stale and must be replaced.
    int32_t offset = 50, length = 26;
    zv_mail_set_property(m.get(), ZV_MAIL_HEADERS_OFFSET, &offset);
    zv_mail_set_property(m.get(), ZV_MAIL_HEADERS_LENGTH, &length);

    const std::string headers = "Subject: infected\nX-Cured: yes\n";
    const std::string cured = headers + "\ncured body\n";
    dir.write("spool", cured);
    // The new headers take 18 + 13 = 31 bytes and the empty line is one more, so the length
    // becomes 32 - 1 = 31 and the body starts at byte 32.
    ASSERT_EQ(zv_mail_reread_headers(m.get()), 1);
    EXPECT_EQ(m->headers_offset, 0);
    EXPECT_EQ(m->headers_length, static_cast<int32_t>(headers.size()));
    // The byte after the block is the empty line's line feed; the body follows it.
    EXPECT_EQ(cured.substr(static_cast<size_t>(m->headers_length) + 1), "cured body\n");
}
