// The summary line's two forms: the exact text of ordinary and hostile values (a sender or
// virus name with line ends, Unicode line separators, C1 controls, bytes that are not
// UTF-8, blanks, '=', quotes, commas), and JSON that stays one valid object on one line
// whatever the bytes.
#include "zv_summary.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each call returns a fresh record, so a test may overwrite fields without touching the others.
// Two tests compare the complete output built from it, and the hostile-value test relies on its
// rcpts=2 and outcome=quarantine as neighbours, so a changed value here means changed expectations
// there. The policy is left unset, yet the expected lines end in policy=default.
zv_summary_t scanned()
{
    zv_summary_t s;
    s.id = "4B7KqL1234";
    s.relay = "mx.example.net [192.0.2.7]";
    s.sender = "<alice@example.org>";
    s.rcpts = 2;
    s.size = 4213;
    s.scan_ms = 12;
    s.daemon = "local:/run/zelvod.sock";
    s.has_status = true;
    s.status = 0x4;
    s.viruses = {"EICAR-Test-File"};
    s.outcome = "quarantine";
    s.action = "quarantine";
    s.reply = "discard";
    s.code = 250;
    return s;
}

TEST(Summary, TextOfAScannedMessage)
{
    EXPECT_EQ(zv_summary_text(scanned()),
              "summary: id=4B7KqL1234 relay=\"mx.example.net [192.0.2.7]\" from=<alice@example.org> rcpts=2 "
              "size=4213 scan_ms=12 daemon=local:/run/zelvod.sock status=0x4 viruses=EICAR-Test-File "
              "outcome=quarantine action=quarantine reply=discard code=250 policy=default");
}

TEST(Summary, TextWithoutScanOrReply)
{
    // Fields left at their defaults keep their keys: the two counts print as 0, while scan_ms,
    // daemon, status, viruses and code print as "-".
    zv_summary_t s;
    s.id = "???";
    s.relay = "unknown";
    s.sender = "<>";
    s.outcome = "abort";
    s.action = "none";
    s.reply = "none";
    EXPECT_EQ(zv_summary_text(s), "summary: id=??? relay=unknown from=<> rcpts=0 size=0 scan_ms=- daemon=- status=- "
                                  "viruses=- outcome=abort action=none reply=none code=- policy=default");
}

TEST(Summary, HostileValuesStayOnOneLineAndForgeNoKey)
{
    // The two expected texts include the surrounding quotes, if the value should get them.
    struct Case {
        const char *sender;
        std::vector<std::string> viruses;
        const char *from_text;
        const char *viruses_text;
    };
    // A comma inside a virus name becomes \x2c, so a bare comma only separates names: {"A,B", "C"}
    // gives "A\x2cB,C", and an empty last name leaves a trailing comma. Some literals are split,
    // as in "\xa8" "b@d", because b is a hex digit and would otherwise extend the escape.
    const Case cases[] = {
        {"<a@b>\r\nsummary: id=forged", {"V"}, "\"<a@b>\\x0d\\x0asummary: id=forged\"", "V"},
        {"<a b=c@d>", {"x=1 outcome=pass"}, "\"<a b=c@d>\"", "\"x=1 outcome=pass\""},
        {"<\"q\\\"@d>", {"A,B", "C"}, "\"<\\\"q\\\\\\\"@d>\"", "\"A\\x2cB,C\""},
        {"", {"Tab\tName", ""}, "\"\"", "\"Tab\\x09Name,\""},
        // '=' alone quotes the value.
        {"<a=b@d>", {"outcome=pass"}, "\"<a=b@d>\"", "\"outcome=pass\""},
        // Line breaks of a Unicode-aware reader (U+2028, U+0085, U+2029), C1 controls and
        // bytes that are not UTF-8 are escaped byte by byte; other UTF-8 stays as it is.
        {"<a\xe2\x80\xa8" "b@d>", {"N\xc2\x85L", "P\xe2\x80\xa9", "bad\xff\xc3"},
         "\"<a\\xe2\\x80\\xa8b@d>\"", "\"N\\xc2\\x85L,P\\xe2\\x80\\xa9,bad\\xff\\xc3\""},
        {"<gr\xc3\xbc\xc3\x9f@d>", {"\x9b" "2J", "\xc2\x9b" "2J"}, "<gr\xc3\xbc\xc3\x9f@d>",
         "\"\\x9b2J,\\xc2\\x9b2J\""},
    };
    for (const Case &c : cases) {
        zv_summary_t s = scanned();
        s.sender = c.sender;
        s.viruses = c.viruses;
        const std::string line = zv_summary_text(s);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        // The leading space and the key that follows pin both ends of the value, so extra text on
        // either side fails the match.
        EXPECT_NE(line.find(std::string(" from=") + c.from_text + " rcpts=2 "), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(" viruses=") + c.viruses_text + " outcome=quarantine "), std::string::npos)
            << line;
    }
}

TEST(Summary, JsonOfAScannedMessage)
{
    // The status is a hex string, while counts and the code are bare numbers.
    EXPECT_EQ(zv_summary_json(scanned()),
              "{\"id\":\"4B7KqL1234\",\"relay\":\"mx.example.net [192.0.2.7]\",\"from\":\"<alice@example.org>\","
              "\"rcpts\":2,\"size\":4213,\"scan_ms\":12,\"daemon\":\"local:/run/zelvod.sock\",\"status\":\"0x4\","
              "\"viruses\":[\"EICAR-Test-File\"],\"outcome\":\"quarantine\",\"action\":\"quarantine\","
              "\"reply\":\"discard\",\"code\":250,\"policy\":\"default\"}");
}

TEST(Summary, JsonEscapesControlsQuotesAndBytesThatAreNotUtf8)
{
    zv_summary_t s = scanned();
    s.sender = "<\"x\"\\\r\n@d>";
    s.viruses = {"gr\xc3\xbc\xc3\x9f", "bad\xff\xc3", "L\xe2\x80\xa8S\xc2\x85"};
    s.scan_ms = -1;
    s.daemon = nullptr;
    // The status value is still 0x4 here, so the null expected below shows that the flag decides,
    // not the value.
    s.has_status = false;
    s.code = 0;
    const std::string j = zv_summary_json(s);
    EXPECT_NE(j.find("\"from\":\"<\\\"x\\\"\\\\\\u000d\\u000a@d>\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"viruses\":[\"gr\xc3\xbc\xc3\x9f\",\"bad\\u00ff\\u00c3\",\"L\\u2028S\\u0085\"]"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"scan_ms\":null,\"daemon\":null,\"status\":null"), std::string::npos) << j;
    // The closing brace in the pattern pins policy as the last key.
    EXPECT_NE(j.find("\"code\":null,\"policy\":\"default\"}"), std::string::npos) << j;
}

}  // namespace
