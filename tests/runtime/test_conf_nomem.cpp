// The configuration reader when a copy of a text cannot be made. Running out of memory
// cannot be brought about reliably, so this program alone replaces strdup: the copy of
// one chosen text fails, every other copy is made as usual.
#include "failing_strdup.h"
#include "log_capture.h"
#include "tmpdir.h"
#include "zvc_conf.h"
#include "zvc_strings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Case {
    const char *name;
    const char *file;          // the section's lines
    const char *failing;       // the text whose copy fails
    int secret;                // the Text parameter is marked secret
    std::vector<std::string> lines;  // log lines that must appear
    const char *hidden;        // text that must not appear in the log, or null
};

}  // namespace

// Every failed copy fails the section with its message, and nothing the reader
// allocated is left behind; a secret value is not shown.
TEST(ConfNoMemory, FailedCopiesFailTheSection)
{
    const Case cases[] = {
        {"value of a text", "Text = plain\n", "plain", 0,
         {"zvlib: getstring: no memory for <plain>", "zvlib: read_section(Sect): illegal value in line 1"},
         nullptr},
        {"value of a secret text", "Items = a\nText = \"s3 cret\"\n", "s3 cret", 1,
         {"zvlib: getstring: no memory for a secret value", "zvlib: read_section(Sect): illegal value in line 2"},
         "s3"},
        {"item of a list", "Items = a,b,c\n", "b", 0,
         {"zvlib: getstringlist: cannot add b to list", "zvlib: read_section(Sect): illegal value in line 1"},
         nullptr},
        {"default of a text", "Text = x\n", "dflt", 0,
         {"zvlib: read_section(Sect): cannot allocate storage for 2 variable passed"}, nullptr},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(9);
        FILE *stream = std::fopen(dir.write("s.conf", c.file).c_str(), "r");
        ASSERT_NE(stream, nullptr);
        zvc_strlist_t *items = nullptr;
        char *text = nullptr;
        zvc_conf_param_t params[] = {
            {"Items", ZVC_CONF_STRLIST, &items, 0, {0, nullptr}},
            {"Text", ZVC_CONF_STRING, &text, 0, {0, "dflt"}, c.secret},
            {nullptr, 0, nullptr, 0, {0, nullptr}},
        };
        int line = 1;
        int rc;
        {
            FailingCopy fail(c.failing);
            rc = read_section(stream, &line, "Sect", params, '=', ',');
        }
        std::fclose(stream);
        EXPECT_EQ(rc, -1);
        for (const auto &expected : c.lines) EXPECT_TRUE(log.has_line(expected)) << expected << "\n" << log.text();
        if (c.hidden != nullptr) {
            EXPECT_FALSE(log.contains(c.hidden)) << log.text();
        }
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(items, nullptr);
    }
}

// The copy made by getstring itself: the old text stays when the new one cannot be made.
TEST(ConfNoMemory, GetstringKeepsTheOldText)
{
    LogCapture log(2);
    char *stored = strdup("old");
    std::string value = "\"new\"";
    {
        FailingCopy fail("new");
        EXPECT_EQ(getstring(value.data(), &stored, 0), 0);
    }
    EXPECT_STREQ(stored, "old");
    EXPECT_TRUE(log.has_line("zvlib: getstring: no memory for <new>")) << log.text();
    std::free(stored);
}
