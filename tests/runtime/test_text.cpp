// The escaping of texts from outside (zvc_text): which units are escaped (well-formed UTF-8
// is told from overlong forms, surrogates and stray bytes), the terminal form of header
// blocks, and the bytes a reader in pieces holds back.
#include "zvc_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(Text, WhatIsEscapedInEachForm)
{
    struct Case {
        std::string in;
        std::string field;    // zvc_field
        std::string json;     // zvc_json_string
    } cases[] = {
        {"plain", "plain", "\"plain\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"\x1b[2J", "\"\\x1b[2J\"", "\"\\u001b[2J\""},
        {"\xc2\x9b" "2J", "\"\\xc2\\x9b2J\"", "\"\\u009b2J\""},
        {"\x9b" "2J", "\"\\x9b2J\"", "\"\\u009b2J\""},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "\"a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9\"", "\"a\\u2028b\\u2029\""},
        {"\xc0\xaf", "\"\\xc0\\xaf\"", "\"\\u00c0\\u00af\""},              // overlong '/'
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate
        {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\"", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // past U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"q\"b\\", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(zvc_field(c.in), c.field);
        EXPECT_EQ(zvc_json_string(c.in), c.json);
    }
    EXPECT_EQ(zvc_field_list({"a,b", "c d"}), "\"a\\x2cb,c d\"");
}

TEST(Text, TerminalFormKeepsLinesAndHoldsBackACutSequence)
{
    EXPECT_EQ(zvc_printable("A: b\r\n\tc\r\x7f\xc2\x85\n", true), "A: b\n\tc\\x0d\\x7f\\xc2\\x85\n");
    EXPECT_EQ(zvc_printable("a\nb\tc", false), "a\\x0ab\\x09c");
    const std::string euro = "\xe2\x82\xac";
    for (size_t cut = 0; cut <= euro.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string piece = "x" + euro.substr(0, cut);
        EXPECT_EQ(zvc_utf8_pending(piece), cut == 1 || cut == 2 ? cut : 0u);
    }
    EXPECT_EQ(zvc_utf8_pending("\xff"), 0u);
    EXPECT_EQ(zvc_utf8_pending("\x80\x80\x80"), 0u);
    EXPECT_EQ(zvc_utf8_pending(""), 0u);
}
