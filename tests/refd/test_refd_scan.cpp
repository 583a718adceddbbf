// zvrefd's scanning: the EICAR test string raw and, with the mail option, inside base64 and
// quoted-printable MIME parts as mail clients send them; and the scanner's independence
// from how the object is cut into pieces.
#include "refd.h"
#include "refd_scan.h"
#include "wire_client.h"

#include <gtest/gtest.h>

namespace {
// Option bit for decoding MIME parts. The tests OR it into the list bits and scan the same
// messages without it to see the difference.
const uint32_t kMail = 0x80000;

// Encodes in as base64 with line letters to a line. Any non-empty result ends with eol, so a
// delimiter or another block can be appended directly; an empty input gives an empty string.
std::string base64(const std::string &in, size_t line = 76, const std::string &eol = "\r\n")
{
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t col = 0;
    // Breaks the line as soon as it is full, so a last line of exactly the full length already has
    // its eol and col is back at 0.
    auto put = [&](char c) {
        out.push_back(c);
        if (++col == line) {
            out += eol;
            col = 0;
        }
    };
    // Each round turns three bytes into four letters. The 68-byte test string takes 23 rounds and
    // gives 92 letters: one line of 76 and one of 16 at the default length.
    for (size_t i = 0; i < in.size(); i += 3) {
        // The cast to uint8_t keeps bytes above 0x7F from being sign-extended into the bits of
        // their neighbours.
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        put(abc[(v >> 18) & 63]);
        put(abc[(v >> 12) & 63]);
        // Padding depends on how many bytes the last group has: one byte gives two '=', two bytes
        // give one. 68 = 22 * 3 + 2, so the test string ends with a single '='.
        put(i + 1 < in.size() ? abc[(v >> 6) & 63] : '=');
        put(i + 2 < in.size() ? abc[v & 63] : '=');
    }
    if (col != 0) out += eol;
    return out;
}

// Quoted-printable with every byte encoded and soft line breaks every 60 characters, so
// the test string is neither raw nor on one line.
std::string qp_all(const std::string &in)
{
    std::string out;
    size_t col = 0;
    for (unsigned char c : in) {
        char buf[4];
        // An escape is '=', two hex digits and the terminating NUL, which fills buf exactly. The
        // unsigned loop variable keeps the value within two digits.
        std::snprintf(buf, sizeof buf, "=%02X", c);
        out += buf;
        col += 3;
        // Every escape is three columns wide, so a break comes after exactly 20 bytes and never
        // inside an escape. The 68-byte test string becomes three lines of 20 bytes and one of 8.
        if (col >= 60) {
            out += "=\r\n";
            col = 0;
        }
    }
    // The final CRLF is a real line end, not a soft break, so a delimiter appended next starts its
    // own line.
    return out + "\r\n";
}

// Joins complete parts, headers included, into a multipart body. Each part must end with a line
// end, because the next delimiter follows it directly. The result ends with CRLF itself, so it can
// serve as the body of a part in an outer multipart.
std::string multipart(const std::string &boundary, const std::vector<std::string> &parts)
{
    std::string s;
    for (const std::string &p : parts) s += "--" + boundary + "\r\n" + p;
    return s + "--" + boundary + "--\r\n";
}

// Only labels the body: the caller must have encoded it to match encoding. The headers use CRLF
// even when the body has LF line ends, so the LF case mixes both.
std::string attachment(const std::string &encoding, const std::string &body)
{
    return "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
           "Content-Disposition: attachment; filename=\"eicar.com\"\r\n"
           "Content-Transfer-Encoding: " +
           encoding + "\r\n\r\n" + body;
}

// There is no blank line at the end, so a case can add more headers and must end the header block
// itself.
const std::string kHead = "From: sender@example.org\r\nTo: rcpt@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n";

// One message with its two expected verdicts: true stands for status 0x20, false for status 0.
struct MailCase {
    std::string what;
    std::string message;
    bool with_mail;     // status expected with the mail option
    bool without_mail;  // status expected without it
};

std::vector<MailCase> mail_cases()
{
    const std::string e = eicar();
    const std::string text_part = "Content-Type: text/plain; charset=us-ascii\r\n\r\nSee the attachment.\r\n";
    // Some lengths matter. 1001 leading bytes are 333 groups and two bytes, so the test string
    // starts at the third byte of a group. The cut after 30 bytes falls between groups and needs
    // no padding, so only the part border separates the halves. In the lookalike case, 42 bytes
    // also end on a group, and "b1xy" is four base64 letters, so the text after it stays aligned.
    return {
        {"base64 attachment", kHead + "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\nThis is MIME.\r\n" +
                                  multipart("b1", {text_part, attachment("base64", base64(e))}),
         true, false},
        {"base64 with LF line ends and short lines",
         "Content-Type: multipart/mixed; boundary=b1\n\n" + multipart("b1", {attachment("BASE64", base64(e, 20, "\n"))}),
         true, false},
        {"base64, test string after other bytes",
         kHead + "Content-Type: multipart/mixed; boundary=b1\r\n\r\n" +
             multipart("b1", {attachment("base64", base64(std::string(1001, 'z') + e + "tail"))}),
         true, false},
        {"quoted-printable with soft breaks",
         kHead + "Content-Type: multipart/mixed; boundary=\"q\"\r\n\r\n" + multipart("q", {attachment("quoted-printable", qp_all(e))}),
         true, false},
        {"single-part base64 message", kHead + "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(e), true, false},
        {"folded content type, nested multipart",
         kHead + "Content-Type: multipart/mixed;\r\n\tboundary=\"outer\"\r\n\r\n" +
             multipart("outer", {text_part, "Content-Type: multipart/alternative; boundary=inner\r\n\r\n" +
                                                multipart("inner", {text_part, attachment("base64", base64(e))})}),
         true, false},
        {"forwarded message",
         kHead + "Content-Type: multipart/mixed; boundary=fw\r\n\r\n" +
             multipart("fw", {text_part, "Content-Type: message/rfc822\r\n\r\n" + kHead +
                                             "Content-Type: multipart/mixed; boundary=in\r\n\r\n" +
                                             multipart("in", {attachment("base64", base64(e))})}),
         true, false},
        {"raw test string in a plain part", kHead + "\r\n" + e + "\r\n", true, true},
        {"raw test string in a header", kHead + "X-Junk: " + e + "\r\n\r\nbody\r\n", true, true},
        {"clean base64 attachment",
         kHead + "Content-Type: multipart/mixed; boundary=b1\r\n\r\n" +
             multipart("b1", {text_part, attachment("base64", base64("just a harmless file\n"))}),
         false, false},
        {"test string cut in two encoded parts",
         kHead + "Content-Type: multipart/mixed; boundary=b1\r\n\r\n" +
             multipart("b1", {attachment("base64", base64(e.substr(0, 30))), attachment("base64", base64(e.substr(30)))}),
         false, false},
        {"encoded test string outside any encoded part (epilogue)",
         kHead + "Content-Type: multipart/mixed; boundary=b1\r\n\r\n" + multipart("b1", {text_part}) + base64(e), false, false},
        {"a boundary lookalike does not end the part",
         kHead + "Content-Type: multipart/mixed; boundary=b1\r\n\r\n" +
             multipart("b1", {attachment("base64", base64(std::string(42, 'x')) + "--b1xy\r\n" + base64(e))}),
         true, false},
        {"not a mail at all", "just text\nwith " + base64(e) + "\n", false, false},
    };
}
}  // namespace

// Each message is scanned twice, with the option over the local socket and without it over the
// inet socket.
TEST(RefdScan, MailPartsAreDecodedOnlyWithTheMailOption)
{
    RefDaemon d;
    for (const MailCase &c : mail_cases()) {
        SCOPED_TRACE(c.what);
        ScanResult with = scan_data(d.local_spec(), 0x7 | kMail, "/spool/msg", c.message);
        ASSERT_TRUE(with.ok);
        EXPECT_EQ(with.status, c.with_mail ? 0x20 : 0);
        if (c.with_mail) {
            EXPECT_EQ(with.viruses, std::vector<std::string>{"EICAR-Test-File"});
            EXPECT_EQ(with.report, std::vector<std::string>{"/spool/msg: infected: EICAR-Test-File\n"});
            EXPECT_EQ(with.stats, (std::vector<std::pair<int32_t, int32_t>>{{0x20, 1}}));
        }
        // Only raw occurrences may be found here; every encoded one must give status 0.
        ScanResult without = scan_data(d.inet_spec(), 0x1, "", c.message);
        ASSERT_TRUE(without.ok);
        EXPECT_EQ(without.status, c.without_mail ? 0x20 : 0);
    }
}

// Local scans go through the same scanner as data sent over the socket.
TEST(RefdScan, LocalScanOfAMailFile)
{
    RefDaemon d;
    for (const MailCase &c : mail_cases()) {
        SCOPED_TRACE(c.what);
        std::string path = d.dir().write("mail", c.message);
        ScanResult r = scan_local(d.local_spec(), 0x1 | kMail, path);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.with_mail ? 0x20 : 0);
    }
}

// Whatever the pieces the object arrives in (a socket delivers any split), the scanner
// finds the same things and records the same cure ranges.
TEST(RefdScanner, ResultsDoNotDependOnPieceSizes)
{
    std::vector<std::string> objects;
    for (const MailCase &c : mail_cases()) objects.push_back(c.message);
    // The test string starts 9000 bytes into its line, beyond the 8 KiB read for directives, so it
    // must be found independently of line length. The last directive has no line end.
    objects.push_back("X-ZV-Test: virus A\r\n" + std::string(9000, 'l') + eicar() + "\nX-ZV-Test: status 0x40\n" +
                      std::string(70000, 'm') + "\nX-ZV-Test: virus B");
    // With their line ends these two filler lines are 8192 and 8193 bytes long, one on each side
    // of the limit.
    objects.push_back(std::string(8191, 'k') + "\nX-ZV-Test: virus C\n" + std::string(8192, 'k') + "\nX-ZV-Test: virus D\n");
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::string &obj = objects[i];
        SCOPED_TRACE("object " + std::to_string(i));
        // Fed in one piece, this scanner gives the reference result for all piece sizes.
        zvrefd::Scanner whole(true);
        whole.feed(reinterpret_cast<const uint8_t *>(obj.data()), obj.size());
        whole.finish();
        // The sizes lie around the two critical lengths, 68 for the test string and 8192 for a
        // directive line; size 1 splits at every possible place.
        for (size_t piece : {1, 2, 3, 7, 67, 68, 69, 100, 4096, 8191, 8192, 8193}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            zvrefd::Scanner sc(true);
            for (size_t at = 0; at < obj.size(); at += piece)
                sc.feed(reinterpret_cast<const uint8_t *>(obj.data()) + at, std::min(piece, obj.size() - at));
            sc.finish();
            EXPECT_EQ(sc.eicar_found(), whole.eicar_found());
            EXPECT_EQ(sc.directives().viruses, whole.directives().viruses);
            EXPECT_EQ(sc.directives().status, whole.directives().status);
            auto a = sc.cure_ranges();
            auto b = whole.cure_ranges();
            // Must stop the test on a mismatch, since the loop below indexes both lists with the
            // same k.
            ASSERT_EQ(a.size(), b.size());
            for (size_t k = 0; k < a.size(); ++k) {
                EXPECT_EQ(a[k].begin, b[k].begin);
                EXPECT_EQ(a[k].end, b[k].end);
            }
        }
    }
    // The two long-line objects: what was found, and where.
    zvrefd::Scanner sc(false);
    // Relies on the two long-line objects being pushed last, after the mail messages.
    const std::string &o = objects[objects.size() - 2];
    sc.feed(reinterpret_cast<const uint8_t *>(o.data()), o.size());
    sc.finish();
    EXPECT_TRUE(sc.eicar_found());
    EXPECT_EQ(sc.directives().viruses, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(sc.directives().status, 0x40u);
    auto r = sc.cure_ranges();
    // The status directive adds no range: only the two virus lines and the test string are to be
    // cut out.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].begin, 0u);
    EXPECT_EQ(r[0].end, 20u);  // the first directive line with its CRLF
    EXPECT_EQ(r[1].begin, 20u + 9000u);
    EXPECT_EQ(r[1].end, 20u + 9000u + 68u);
    // The last directive has no line end, so its range stops at the end of the object.
    EXPECT_EQ(r[2].end, o.size());
    zvrefd::Scanner sc2(false);
    const std::string &o2 = objects.back();
    sc2.feed(reinterpret_cast<const uint8_t *>(o2.data()), o2.size());
    sc2.finish();
    // A line of exactly 8192 bytes with its line end is still whole; one byte more is long,
    // and both leave the following directive lines intact.
    EXPECT_EQ(sc2.directives().viruses, (std::vector<std::string>{"C", "D"}));
}
