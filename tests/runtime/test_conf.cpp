// The configuration file reader: real files in a temporary directory, exact messages.
#include "log_capture.h"
#include "strlist_items.h"
#include "tmpdir.h"
#include "zvc_conf.h"
#include "zvc_log.h"
#include "zvc_strings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The bytes of a literal, embedded NUL bytes included.
template <size_t N>
std::string bytes(const char (&literal)[N])
{
    // N counts the literal's own terminator, so N - 1 drops just that one. Building the string
    // from a plain pointer would stop at the first embedded NUL.
    return std::string(literal, N - 1);
}

// Lets a null pointer be compared and printed as text; std::string must not be built from null.
std::string text_or_null(const char *t) { return t == nullptr ? "<null>" : t; }

// Releases what read_section may have allocated for a table, as a section's release
// callback does.
void release_params(zvc_conf_param_t *params)
{
    // The table ends at the entry with type 0, not at a null name.
    for (zvc_conf_param_t *p = params; p->type != 0; ++p) {
        // Size 0 means that the reader allocated the text. With any other size the value points to
        // a buffer of the caller, which must not be freed.
        if (p->type == ZVC_CONF_STRING && p->size == 0) {
            auto **t = static_cast<char **>(p->value);
            std::free(*t);
            *t = nullptr;
        } else if (p->type == ZVC_CONF_STRLIST) {
            auto **l = static_cast<zvc_strlist_t **>(p->value);
            zvc_strlist_free(*l);
            *l = nullptr;
        }
    }
}

// One section of the test file: its parameter table and what happened to it.
struct Section {
    zvc_conf_param_t *params = nullptr;
    // Counts calls of the read callback, including those whose section turns out to be faulty.
    int reads = 0;
    int releases = 0;
};

// The two return conventions are opposite: read_section reports success with 0, while the callback
// hands back 1 for success and 0 for failure. The count goes up before the read, so that a failed
// attempt is seen as well.
int read_cb(FILE *stream, int *line, const char *name, void *data)
{
    auto *s = static_cast<Section *>(data);
    ++s->reads;
    return read_section(stream, line, name, s->params, '=', ',') == 0;
}

// Frees the values of a section that was read successfully before. A section that fails while
// being read does not come here: the tests expect its release count to stay 0, because
// read_section cleans up after itself.
void release_cb(const char *, void *data)
{
    auto *s = static_cast<Section *>(data);
    ++s->releases;
    release_params(s->params);
}

// A file layout like the filter's: required [Main] and [Logging], optional [Scanning]
// and [Actions]. Every allocated value is released at the end.
struct Conf {
    // [Main]
    int32_t count = -1, limit = -1, flag = -1, mode = -1;
    char *spool = nullptr;
    // The guard follows the 16-byte name directly, so a write of even one byte too many changes a
    // 'G' and is noticed.
    struct {
        char name[16];
        char guard[8];
    } fixed{};
    // The parameter table needs the address of a char pointer for texts of both kinds, so the
    // fixed buffer is reached through this pointer too.
    char *name_buf = fixed.name;
    char *note = nullptr;
    zvc_strlist_t *list = nullptr;
    // [Logging]
    int32_t level = -1;
    char *facility = nullptr;
    // [Scanning], [Actions]
    int32_t timeout = -1;
    char *report = nullptr;

    // An entry holds the key, the type, where the value goes, the size of that storage and the
    // default as a number and a text. The octal default 0600 is 384 in decimal, which is how the
    // tests and the log show it. The entry of zeros ends the table.
    zvc_conf_param_t main_params[9] = {
        {"Count", ZVC_CONF_INT, &count, 4, {5, nullptr}},
        {"Limit", ZVC_CONF_UINT, &limit, 4, {100, nullptr}},
        {"Flag", ZVC_CONF_BOOL, &flag, 4, {0, nullptr}},
        {"Mode", ZVC_CONF_OCTAL, &mode, 4, {0600, nullptr}},
        {"Spool", ZVC_CONF_STRING, &spool, 0, {0, "/var/spool/zelvo"}},
        {"Name", ZVC_CONF_STRING, &name_buf, 16, {0, "default"}},
        {"Note", ZVC_CONF_STRING, &note, 0, {0, nullptr}},
        {"List", ZVC_CONF_STRLIST, &list, 0, {0, nullptr}},
        {nullptr, 0, nullptr, 0, {0, nullptr}},
    };
    zvc_conf_param_t logging_params[3] = {
        {"Level", ZVC_CONF_INT, &level, 4, {3, nullptr}},
        {"Facility", ZVC_CONF_STRING, &facility, 0, {0, "mail"}},
        {nullptr, 0, nullptr, 0, {0, nullptr}},
    };
    zvc_conf_param_t scanning_params[2] = {
        {"Timeout", ZVC_CONF_INT, &timeout, 4, {30, nullptr}},
        {nullptr, 0, nullptr, 0, {0, nullptr}},
    };
    zvc_conf_param_t actions_params[2] = {
        {"Report", ZVC_CONF_STRING, &report, 0, {0, "short"}},
        {nullptr, 0, nullptr, 0, {0, nullptr}},
    };
    // Each Section is the data pointer of its entry in the table below, which is how the two
    // shared callbacks find the right parameters and counters.
    Section main{main_params}, logging{logging_params}, scanning{scanning_params}, actions{actions_params};
    // The last number is 0 for a required section and 1 for an optional one. The table's order
    // matters: when several required sections are missing, the first one here is the one reported.
    // A null name ends the table.
    zvc_conf_section_t sections[5] = {
        {"Main", &main, read_cb, release_cb, 0, 0},
        {"Logging", &logging, read_cb, release_cb, 0, 0},
        {"Scanning", &scanning, read_cb, release_cb, 0, 1},
        {"Actions", &actions, read_cb, release_cb, 0, 1},
        {nullptr, nullptr, nullptr, nullptr, 0, 0},
    };

    Conf() { std::memset(fixed.guard, 'G', sizeof fixed.guard); }
    // Runs also when an ASSERT leaves a test early, so the values of a loaded file do not outlive
    // the test.
    ~Conf() { release_sections(sections); }
    // The tables hold addresses of this object's own members. A copy would store into the first
    // object and release the same values a second time.
    Conf(const Conf &) = delete;
    Conf &operator=(const Conf &) = delete;

    int read(const std::string &path) { return read_conf(path.c_str(), sections); }

    // A value by key, as text.
    std::string field(const std::string &key)
    {
        if (key == "Count") return std::to_string(count);
        if (key == "Limit") return std::to_string(limit);
        if (key == "Flag") return std::to_string(flag);
        if (key == "Mode") return std::to_string(mode);
        if (key == "Spool") return text_or_null(spool);
        if (key == "Name") return text_or_null(name_buf);
        if (key == "Note") return text_or_null(note);
        if (key == "Level") return std::to_string(level);
        if (key == "Facility") return text_or_null(facility);
        if (key == "Timeout") return std::to_string(timeout);
        if (key == "List") {
            // A list that was never set differs from one that was set to nothing: the first gives
            // "<null>", the second an empty string. "List = " yields the second.
            if (list == nullptr) return "<null>";
            std::string out;
            for (const auto &i : strlist_items(list)) out += "[" + i + "]";
            return out;
        }
        // A key without a branch above gives a text that no case expects, so a misspelt key fails
        // its test.
        return "<no such field>";
    }

    // Nothing that the reader allocated is still held, and the fixed buffer is intact.
    void expect_all_released()
    {
        // The Name text is not checked here because it lives inside this object and is never
        // allocated.
        EXPECT_EQ(spool, nullptr);
        EXPECT_EQ(note, nullptr);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(facility, nullptr);
        EXPECT_EQ(report, nullptr);
        EXPECT_EQ(std::string(fixed.guard, sizeof fixed.guard), std::string(8, 'G'));
        // A failed read must also take back the mark of sections it had loaded, or a later release
        // could free them twice.
        for (const zvc_conf_section_t *s = sections; s->name != nullptr; ++s) EXPECT_EQ(s->loaded, 0) << s->name;
    }
};

}  // namespace

// Blanks outside quotes are dropped and those inside are kept. A '#' starts a comment only at the
// beginning of a line, so "value # note" becomes "value#note". A quote that is never closed keeps
// everything up to and including the line feed. Only the first '=' separates, so "a=b" is a whole
// value.
TEST(ConfValues, LinesOfMainStoreTheirValues)
{
    // Numbers stop at the first character that does not fit: "12abc" is 12, and "0x10" read as
    // octal is 0. "600" and "0600" both give 6 * 64 = 384. Keys ignore case and end at a digit, so
    // "Count1" sets Count, but "SPOOL.x" is a key of its own and leaves Spool at its default.
    // "fifteen_chars__" has 15 characters and fills the 16-byte buffer together with its
    // terminator.
    struct Case {
        const char *line;
        const char *key;
        const char *expected;
    } cases[] = {
        {"Spool = /var/spool/my dir", "Spool", "/var/spool/mydir"},
        {"Spool = \"/var/spool/my dir\"", "Spool", "/var/spool/my dir"},
        {"  Spool=  value # note", "Spool", "value#note"},
        {"Spool = \"a b ", "Spool", "a b \n"},
        {"Spool = abc\r", "Spool", "abc"},
        {"Spool =", "Spool", ""},
        {"Spool = a=b", "Spool", "a=b"},
        {"spool = lower", "Spool", "lower"},
        {"SPOOL.x = dotted", "Spool", "/var/spool/zelvo"},
        {"Count = -12", "Count", "-12"},
        {"Count = +7", "Count", "7"},
        {"Count = 12abc", "Count", "12"},
        {"Count1 = 7", "Count", "7"},
        {"Limit = 4000", "Limit", "4000"},
        {"Limit = 2147483647", "Limit", "2147483647"},
        {"Flag = Yes", "Flag", "1"},
        {"Flag = \"off\"", "Flag", "0"},
        {"Flag = TRUE", "Flag", "1"},
        {"Flag = On", "Flag", "1"},
        {"Flag = false", "Flag", "0"},
        {"Flag = no", "Flag", "0"},
        {"Mode = 0600", "Mode", "384"},
        {"Mode = 600", "Mode", "384"},
        {"Mode = 0x10", "Mode", "0"},
        {"Name = fifteen_chars__", "Name", "fifteen_chars__"},
        {"Name = \"quoted\"", "Name", "quoted"},
        {"Name =", "Name", ""},
        {"Note = n", "Note", "n"},
        {"List = a,,b", "List", "[a][b]"},
        {"List = \"x y\", z", "List", "[x y][z]"},
        {"List = ", "List", ""},
        {"# Spool = commented", "Spool", "/var/spool/zelvo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Every case gets its own log, directory and Conf, so no value or message of an earlier
        // line can satisfy a later check.
        LogCapture cap(9);
        TempDir dir;
        Conf conf;
        // The line under test is the only one in [Main], and the empty [Logging] is there because
        // a missing required section would fail the file.
        ASSERT_EQ(conf.read(dir.write("z.conf", std::string("[Main]\n") + c.line + "\n[Logging]\n")), 0)
            << cap.text();
        EXPECT_EQ(conf.field(c.key), c.expected);
        // Checked for every case, not just those for Name, since a stray write could come from any
        // of them.
        EXPECT_EQ(std::string(conf.fixed.guard, 8), std::string(8, 'G'));
        EXPECT_TRUE(cap.has_line("zvlib: read_conf(" + dir.file("z.conf") + "): successfully loaded"));
    }
}

// An unknown key does not fail the file. The reported name is the part that was read as a key:
// letters, '_' and '.', so "Other1" is reported as "Other". Its message appears at log level 5 and
// is absent at level 4.
TEST(ConfValues, UnknownKeysAreOnlyLogged)
{
    struct Case {
        const char *line;
        const char *message;
    } cases[] = {
        {"Other1 = x", "zvlib: read_section(Main): unknown variable Other in line 2"},
        {"SPOOL.x = dotted", "zvlib: read_section(Main): unknown variable SPOOL.x in line 2"},
        {"Spool_Dir = x", "zvlib: read_section(Main): unknown variable Spool_Dir in line 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        // The same file is read twice. Each reading has its own block, so the first LogCapture is
        // gone before the second one starts.
        const std::string path = dir.write("z.conf", std::string("[Main]\n") + c.line + "\n[Logging]\n");
        {
            LogCapture cap(5);
            Conf conf;
            ASSERT_EQ(conf.read(path), 0);
            EXPECT_TRUE(cap.has_line(c.message)) << cap.text();
            EXPECT_EQ(conf.field("Spool"), "/var/spool/zelvo");
        }
        {
            LogCapture cap(4);
            Conf conf;
            ASSERT_EQ(conf.read(path), 0);
            EXPECT_FALSE(cap.contains("unknown variable")) << cap.text();
        }
    }
}

TEST(ConfValues, DefaultsOfAnEmptySection)
{
    LogCapture cap(9);
    TempDir dir;
    Conf conf;
    ASSERT_EQ(conf.read(dir.write("z.conf", "[Main]\n[Logging]\nLevel = 7\n")), 0) << cap.text();
    // Level comes from the file, and Facility falls back to its default because its section is
    // present. Timeout keeps the -1 from Conf: the defaults of an optional section are not applied
    // when the file lacks that section.
    const std::pair<const char *, const char *> expected[] = {
        {"Count", "5"}, {"Limit", "100"}, {"Flag", "0"}, {"Mode", "384"},
        {"Spool", "/var/spool/zelvo"}, {"Name", "default"}, {"Note", "<null>"}, {"List", "<null>"},
        {"Level", "7"}, {"Facility", "mail"}, {"Timeout", "-1"},
    };
    for (const auto &[key, value] : expected) EXPECT_EQ(conf.field(key), value) << key;
    EXPECT_EQ(conf.main.reads, 1);
    EXPECT_EQ(conf.scanning.reads, 0);
    // Variables are counted from 1 in table order, which makes Note the 7th and List the 8th. The
    // format string shows why keys end where they do: at most 255 letters, '_' or '.' are taken,
    // followed by the separator in use.
    for (const char *line : {
             "zvlib: read_section(Main): for Count default = 5, value = 5",
             "zvlib: read_section(Main): for Mode default = 384, value = 384",
             "zvlib: read_section(Main): for Spool default = /var/spool/zelvo, value = /var/spool/zelvo",
             "zvlib: read_section(Main): for Name default = default, value = default",
             "zvlib: read_section(Main): null default for 7 variable passed",
             "zvlib: read_section(Main): for Note default = NULL, value = NULL",
             "zvlib: read_section(Main): null default for 8 variable passed",
             "zvlib: read_section(Main): format string = <%255[a-zA-Z_.]=>",
         })
        EXPECT_TRUE(cap.has_line(line)) << line << "\n" << cap.text();
}

// Repeating a key replaces its value for all kinds of storage: allocated texts, the fixed buffer
// and lists. The second List gives "[r]" and not "[p][q][r]", so lists are not appended to.
TEST(ConfValues, KeyGivenTwiceTakesTheLastValue)
{
    LogCapture cap(2);
    TempDir dir;
    Conf conf;
    ASSERT_EQ(conf.read(dir.write("z.conf", "[Main]\nSpool = a\nList = p,q\nNote = x\nName = one\n"
                                            "Spool = b\nList = r\nNote = y\nName = two\n[Logging]\n")),
              0);
    EXPECT_EQ(conf.field("Spool"), "b");
    EXPECT_EQ(conf.field("List"), "[r]");
    EXPECT_EQ(conf.field("Note"), "y");
    EXPECT_EQ(conf.field("Name"), "two");
    // The sanitizer build reports the first values if they were not freed.
}

TEST(ConfValues, SectionGivenTwiceIsReadAgain)
{
    LogCapture cap(2);
    TempDir dir;
    Conf conf;
    ASSERT_EQ(conf.read(dir.write("z.conf", "[Main]\nSpool = first\nCount = 1\nList = a\n[Logging]\n"
                                            "[Main]\nCount = 2\n")),
              0);
    // Two reads with one release between them: the first reading is given back before the section
    // is read again.
    EXPECT_EQ(conf.main.reads, 2);
    EXPECT_EQ(conf.main.releases, 1);
    EXPECT_EQ(conf.field("Count"), "2");
    // Nothing carries over from the first [Main]. Spool and List are absent from the second one,
    // so they return to their defaults instead of keeping "first" and "a".
    EXPECT_EQ(conf.field("Spool"), "/var/spool/zelvo");
    EXPECT_EQ(conf.field("List"), "<null>");
}

// A failing value fails the file; the failing section's allocations and every loaded
// section are released.
TEST(ConfErrors, BadLinesFailTheFileAndReleaseEverything)
{
    // Six fixed lines come first, so the bad line is number 7; the last case puts an empty line, a
    // comment and another empty line before it, which makes it 10. The message depends on how far
    // the reader got: "illegal line" when no key could be read, "no separator" when a key has no
    // '=' after it, and "illegal value" when the text does not suit the type.
    struct Case {
        const char *lines;
        const char *message;
    } cases[] = {
        {"Flag = 1", "zvlib: read_section(Main): illegal value in line 7"},
        {"Flag = yess", "zvlib: read_section(Main): illegal value in line 7"},
        {"Limit = 4294967295", "zvlib: read_section(Main): illegal value in line 7"},
        {"Limit = 2147483648", "zvlib: read_section(Main): illegal value in line 7"},
        {"Limit = -1", "zvlib: read_section(Main): illegal value in line 7"},
        {"Mode = 8", "zvlib: read_section(Main): illegal value in line 7"},
        {"Count = abc", "zvlib: read_section(Main): illegal value in line 7"},
        {"Count =", "zvlib: read_section(Main): illegal value in line 7"},
        {"Name = sixteen_chars___", "zvlib: read_section(Main): illegal value in line 7"},
        {"= 5", "zvlib: read_section(Main): illegal line 7"},
        {"-Count = 5", "zvlib: read_section(Main): illegal line 7"},
        {"1Count = 5", "zvlib: read_section(Main): illegal line 7"},
        {"\"Count\" = 5", "zvlib: read_section(Main): illegal line 7"},
        {"Count 5", "zvlib: read_section(Main): no separator (=) in line 7"},
        {"Spool", "zvlib: read_section(Main): no separator (=) in line 7"},
        {"\n# comment\n\nCount", "zvlib: read_section(Main): no separator (=) in line 10"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        LogCapture cap(9);
        TempDir dir;
        Conf conf;
        // [Logging] stands first so that one section is already loaded when [Main] fails. Spool,
        // List and Note are allocated before the bad line, and the good line after it must not
        // rescue the file.
        const std::string path = dir.write(
            "z.conf", std::string("[Logging]\nFacility = local0\n[Main]\nSpool = x\nList = a,b\nNote = n\n") +
                          c.lines + "\nCount = 1\n");
        EXPECT_EQ(conf.read(path), -1);
        EXPECT_TRUE(cap.has_line(c.message)) << cap.text();
        EXPECT_TRUE(cap.has_line("zvlib: read_conf(" + path + "): error in section [Main]"));
        EXPECT_FALSE(cap.contains("successfully loaded"));
        // The two sections are cleaned up in different ways: the loaded one through its release
        // callback, the failing one inside read_section. A release of [Main] here would mean
        // freeing its values twice.
        EXPECT_EQ(conf.logging.releases, 1);
        EXPECT_EQ(conf.main.releases, 0);
        conf.expect_all_released();
    }
}

TEST(ConfErrors, ValueLaterInSectionFailsAfterEarlierAllocations)
{
    LogCapture cap(2);
    TempDir dir;
    Conf conf;
    const std::string path =
        dir.write("z.conf", "[Main]\nSpool = s\nNote = n\nList = a,b\nName = x\nCount = x\n[Logging]\n");
    EXPECT_EQ(conf.read(path), -1);
    EXPECT_TRUE(cap.has_line("zvlib: read_section(Main): illegal value in line 6")) << cap.text();
    EXPECT_EQ(conf.main.releases, 0);
    conf.expect_all_released();
}

// A text too long for the buffer is refused, not cut. The reported length is 300 because the
// quotes do not count. Name still holds "default", which was stored before the lines were read and
// is not overwritten by the refused value.
TEST(ConfErrors, FixedBufferRefusesTooLongValue)
{
    LogCapture cap(2);
    TempDir dir;
    Conf conf;
    EXPECT_EQ(conf.read(dir.write("z.conf", "[Main]\nName = \"" + std::string(300, 'n') + "\"\n[Logging]\n")), -1);
    EXPECT_TRUE(cap.has_line("zvlib: getstring: value too long for storage (16) - length 300")) << cap.text();
    EXPECT_TRUE(cap.has_line("zvlib: read_section(Main): illegal value in line 2"));
    EXPECT_EQ(conf.field("Name"), "default");
    conf.expect_all_released();
}

// Headers ignore case, may lack the closing bracket or have two, and select a section when they
// merely begin with its name, as [LoggingExtra] does for Logging. Sections may come in any order.
// Lines before the first header and lines of an unknown section are skipped unchecked, which is
// why "- illegal" does no harm there.
TEST(ConfSections, HeadersAndSectionOrder)
{
    // Obsolete names come in two kinds: some stop the parsing and fail the file, others are logged
    // and then treated as unknown. For parameters this depends on the section: StripPrefix is
    // called obsolete in [Scanning] but is just an unknown variable in [Main].
    struct Case {
        const char *file;
        int result;
        std::vector<std::string> messages;  // {path} stands for the file's path
    } cases[] = {
        {"[LoggingExtra]\nLevel = 9\n[Main]\n", 0, {}},
        {"[main]\n[LOGGING]\nLevel = 4\n", 0, {}},
        {"[Main\n[Logging]]\n", 0, {}},
        {"Level = 2\nnonsense line\n[Main]\n[Logging]\n", 0, {}},
        {"[Main]\n[Other]\n- illegal\nLevel = 1\n[Logging]\n",
         0,
         {"zvlib: read_conf({path}): unknown section [Other]"}},
        {"[Main]\n", -1, {"zvlib: read_conf({path}): section [Logging] missed"}},
        {"# nothing\n", -1, {"zvlib: read_conf({path}): section [Main] missed"}},
        {"[Logging]\n[Scanning]\nTimeout = 10\n", -1, {"zvlib: read_conf({path}): section [Main] missed"}},
        {"[Main]\n[Submitter]\n[Logging]\n",
         -1,
         {"zvlib: read_conf({path}): section [Submitter] is obsolete - stop parsing, please read documentation"}},
        {"[Main]\n[sendmailcommunication ]\n[Logging]\n",
         -1,
         {"zvlib: read_conf({path}): section [sendmailcommunication] is obsolete - stop parsing, please read "
          "documentation"}},
        {"[Main]\n[MailbombNotifications]\nX = 1\n[Logging]\n",
         0,
         {"zvlib: read_conf({path}): section [MailbombNotifications] is obsolete - continue, but please read "
          "documentation",
          "zvlib: read_conf({path}): unknown section [MailbombNotifications]"}},
        {"[Main]\n[Logging]\nLocation = /var/log\n",
         -1,
         {"zvlib: read_section(Logging): parameter Location is obsolete - stop parsing, please read documentation",
          "zvlib: read_conf({path}): error in section [Logging]"}},
        {"[Main]\n[Logging]\n[Scanning]\nStripPrefix = /x\nPathPrefixes = y\nTimeout = 9\n",
         0,
         {"zvlib: read_section(Scanning): parameter StripPrefix is obsolete - continue, but please read "
          "documentation",
          "zvlib: read_section(Scanning): parameter PathPrefixes is obsolete - continue, but please read "
          "documentation",
          "zvlib: read_section(Scanning): unknown variable StripPrefix in line 4"}},
        {"[Main]\nStripPrefix = 1\n[Logging]\n", 0, {"zvlib: read_section(Main): unknown variable StripPrefix in line 2"}},
        {"[Main]\n[Logging]\n[Actions]\nVirusReport = x\n",
         0,
         {"zvlib: read_section(Actions): parameter VirusReport is obsolete - continue, but please read "
          "documentation"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        LogCapture cap(9);
        TempDir dir;
        Conf conf;
        const std::string path = dir.write("z.conf", c.file);
        EXPECT_EQ(conf.read(path), c.result) << cap.text();
        // The message is copied because the placeholder is replaced in it; the real path is not
        // known before the temporary directory exists. The 6 is the length of "{path}".
        for (std::string m : c.messages) {
            if (const auto at = m.find("{path}"); at != std::string::npos) m.replace(at, 6, path);
            EXPECT_TRUE(cap.has_line(m)) << m << "\n" << cap.text();
        }
        // A file that is accepted must have loaded both required sections, the first two of the
        // table. A refused one must leave nothing allocated and no section marked as loaded.
        if (c.result == 0) {
            EXPECT_TRUE(cap.has_line("zvlib: read_conf(" + path + "): successfully loaded"));
            EXPECT_EQ(conf.sections[0].loaded, 1);
            EXPECT_EQ(conf.sections[1].loaded, 1);
        } else {
            conf.expect_all_released();
        }
    }
}

TEST(ConfSections, ValuesOfRenamedAndRepeatedHeaders)
{
    LogCapture cap(2);
    TempDir dir;
    Conf conf;
    ASSERT_EQ(conf.read(dir.write("z.conf", "[LoggingExtra]\nLevel = 9\nFacility = \"local 7\"\n[Main]\n")), 0);
    // The values under [LoggingExtra] land in the parameters of Logging, which was read just once.
    // The table above checks only that such a file is accepted.
    EXPECT_EQ(conf.field("Level"), "9");
    EXPECT_EQ(conf.field("Facility"), "local 7");
    EXPECT_EQ(conf.logging.reads, 1);
}

// Both required sections are missing, but only the first in table order is reported. The optional
// section had been read by then, so the late failure must still release it.
TEST(ConfSections, MissingOnlySectionNamedFirstInTableOrder)
{
    LogCapture cap(2);
    TempDir dir;
    Conf conf;
    const std::string path = dir.write("z.conf", "[Scanning]\nTimeout = 10\n");
    EXPECT_EQ(conf.read(path), -1);
    EXPECT_TRUE(cap.has_line("zvlib: read_conf(" + path + "): section [Main] missed"));
    EXPECT_FALSE(cap.contains("section [Logging] missed"));
    EXPECT_EQ(conf.scanning.releases, 1);
    conf.expect_all_released();
}

// One read holds at most 1023 characters: the rest of a longer line is the next line.
TEST(ConfLines, LongLineIsReadAsTwo)
{
    LogCapture cap(2);
    TempDir dir;
    Conf conf;
    const std::string first = "Note=" + std::string(1018, 'a');  // 1023 characters
    // The first piece fills one read exactly, so this one starts the next read and is parsed as a
    // line with its own key. The blanks after the 7 are dropped.
    const std::string second = "Count=7" + std::string(470, ' ');
    ASSERT_EQ(first.size(), 1023u);
    EXPECT_EQ(conf.read(dir.write("z.conf", "[Main]\n" + first + second + "\nBad\n[Logging]\n")), -1);
    EXPECT_TRUE(cap.has_line("zvlib: read_section(Main): no separator (=) in line 4")) << cap.text();
    conf.expect_all_released();

    // The same long line without the faulty one after it: both pieces must have been stored under
    // their own keys. A fresh Conf keeps the failed reading out of these checks.
    Conf again;
    ASSERT_EQ(again.read(dir.write("ok.conf", "[Main]\n" + first + second + "\n[Logging]\n")), 0);
    EXPECT_EQ(again.field("Note"), std::string(1018, 'a'));
    EXPECT_EQ(again.field("Count"), "7");
}

// Hostile content ends in a specified result, never a crash or a leak.
TEST(ConfLines, HostileContent)
{
    struct Case {
        std::string file;
        int result;
        // Null means that only the result of the reading is checked.
        const char *message;
    } cases[] = {
        {bytes("[Main]\nSpool = ab\0cd\n[Logging]\n"), 0, nullptr},
        {bytes("[Main]\n\0Count = 1\n[Logging]\n"), 0, nullptr},
        {bytes("[Main]\nCount = 1\n[Logging]\n\0\0\0"), 0, nullptr},
        {bytes("[Main]\nCount = 1\n\0[Logging]\n"), -1, nullptr},
        {"[Main]\n" + std::string(5000, 'k') + "=1\n[Logging]\n", -1,
         "zvlib: read_section(Main): no separator (=) in line 2"},
        {"[Main]\n" + std::string(300, 'k') + "=1\n[Logging]\n", 0, nullptr},
        {"[Main]\nSpool = \"" + std::string(5000, 'v') + "\n[Logging]\n", -1,
         "zvlib: read_section(Main): no separator (=) in line 3"},
        {"[Main]\n\"\n[Logging]\n", -1, "zvlib: read_section(Main): illegal line 2"},
        {"[Main]\n\x80\xff\x01\x7f=1\n[Logging]\n", -1, "zvlib: read_section(Main): illegal line 2"},
        {"[" + std::string(3000, 'x') + "\n[Main]\n[Logging]\n", 0, nullptr},
        {"[Main]\n[Logging]\nLevel = 99999999999999999999\n", 0, nullptr},
        {std::string(2000, '\n') + "[Main]\r\n[Logging]\r\nLevel=1\r\n", 0, nullptr},
    };
    for (const auto &c : cases) {
        // Some of these files run to thousands of characters, so the trace and the log in a
        // failure message are cut short.
        SCOPED_TRACE(c.file.substr(0, 40));
        LogCapture cap(9);
        TempDir dir;
        Conf conf;
        EXPECT_EQ(conf.read(dir.write("z.conf", c.file)), c.result) << cap.text().substr(0, 4000);
        if (c.message != nullptr) {
            EXPECT_TRUE(cap.has_line(c.message)) << cap.text().substr(0, 4000);
        }
        if (c.result != 0) conf.expect_all_released();
    }
}

// What follows the NUL on the same line is lost, not taken as a line of its own: "cd" has no '='
// and would fail the section. The next line is read as usual.
TEST(ConfLines, NulByteEndsTheValue)
{
    LogCapture cap(2);
    TempDir dir;
    Conf conf;
    ASSERT_EQ(conf.read(dir.write("z.conf", bytes("[Main]\nSpool = ab\0cd\nCount=3\n[Logging]\n"))), 0);
    EXPECT_EQ(conf.field("Spool"), "ab");
    EXPECT_EQ(conf.field("Count"), "3");
}

TEST(ConfFile, PathErrors)
{
    LogCapture cap(2);
    TempDir dir;
    Conf conf;
    // Called directly because Conf::read takes a std::string, which cannot carry a null pointer,
    // and passes its own section table.
    EXPECT_EQ(read_conf(nullptr, conf.sections), -1);
    EXPECT_TRUE(cap.has_line("zvlib: read_conf: null filename passed"));
    EXPECT_EQ(read_conf(dir.file("z.conf").c_str(), nullptr), -1);
    EXPECT_TRUE(cap.has_line("zvlib: read_conf(" + dir.file("z.conf") + "): null task list passed"));
    EXPECT_EQ(conf.read(dir.file("missing.conf")), -1);
    EXPECT_TRUE(cap.has_line("zvlib: read_conf(" + dir.file("missing.conf") + "): No such file or directory"))
        << cap.text();
    EXPECT_EQ(conf.read(dir.path()), -1);
    EXPECT_TRUE(cap.has_line("zvlib: read_conf(" + dir.path() +
                             "): full pathname should be specified, not directory only"));
    // None of the four failures got as far as reading a section.
    EXPECT_EQ(conf.main.reads, 0);
}

namespace {
// Runs fn without root's rights: in this process when it is not root, else in a child
// that switches to the account nobody first (root may open any file). The child shares
// standard error, so a LogCapture of this process sees what it logs. Returns what fn
// returned, or -99 when the child could not switch or ended otherwise.
int unprivileged(const std::function<int()> &fn)
{
    if (geteuid() != 0) return fn();
    // The account is looked up before the fork, so the child only has to switch to it.
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr) return -99;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // Output still buffered at the fork would exist in both processes and be written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -99;
    if (pid == 0) {
        // The order is needed: once the user id has been given up, the process may no longer
        // change its groups. Exit code 99 is reserved for a failed switch.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
        const int rc = fn();
        std::fflush(nullptr);
        // _exit skips the destructors and exit handlers, so the child neither removes the
        // temporary directory nor runs on into the remaining tests. An exit status has 8 bits: -1
        // leaves as 255.
        _exit(rc & 0xFF);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -99;
    }
    // A child ended by a signal has no exit status and is reported like a failed switch.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 99) return -99;
    // The cast restores the sign: 255 becomes -1 again. Results from -128 to 127 survive the trip,
    // apart from 99, which is taken for a failed switch.
    return static_cast<int8_t>(WEXITSTATUS(status));
}
}  // namespace

TEST(ConfFile, UnreadableFile)
{
    LogCapture cap(2);
    TempDir dir;
    Conf conf;
    const std::string path = dir.write("z.conf", "[Main]\n[Logging]\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // The directory may be searched by anyone, so only the file itself is out of reach.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    // Under root the reading happens in a child that has its own copy of conf. What it stores
    // there is not visible here, so the test looks only at the returned result and the log.
    EXPECT_EQ(unprivileged([&] { return conf.read(path); }), -1);
    EXPECT_TRUE(cap.has_line("zvlib: read_conf(" + path + "): cannot open - Permission denied")) << cap.text();
}

namespace {
// An open stream on a file of the temporary directory.
struct Stream {
    FILE *f;
    explicit Stream(const std::string &path) : f(std::fopen(path.c_str(), "r")) {}
    ~Stream()
    {
        // fclose must not be given null, which f is when the file could not be opened.
        if (f != nullptr) std::fclose(f);
    }
    // Two copies would close the same stream twice.
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
};
}  // namespace

TEST(ReadSection, StopsBeforeTheNextHeaderWithTheCounterOnIt)
{
    LogCapture cap(2);
    TempDir dir;
    Stream s(dir.write("s.conf", "A=1\n# c\n\n   \nB=2\n  [Next]\nC=3\n"));
    int32_t a = 0, b = 0, c = 0;
    zvc_conf_param_t params[] = {
        {"A", ZVC_CONF_INT, &a, 4, {0, nullptr}},
        {"B", ZVC_CONF_INT, &b, 4, {0, nullptr}},
        {"C", ZVC_CONF_INT, &c, 4, {9, nullptr}},
        {nullptr, 0, nullptr, 0, {0, nullptr}},
    };
    int line = 2;
    ASSERT_EQ(read_section(s.f, &line, "Sect", params, '=', ','), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    // "C=3" stands after the next header and is not this section's, so C has its default.
    EXPECT_EQ(c, 9);
    EXPECT_EQ(line, 7);
    char buf[64];
    // The stream was moved back to the start of the header line, leading blanks included, so the
    // file reader can find the next section there.
    ASSERT_NE(std::fgets(buf, sizeof buf, s.f), nullptr);
    EXPECT_STREQ(buf, "  [Next]\n");

    // At end of file the section simply ends.
    line = 8;
    ASSERT_EQ(read_section(s.f, &line, "Next", params, '=', ','), 0);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(line, 9);
    // At level 2 a successful reading logs nothing.
    EXPECT_EQ(cap.text(), "");
}

// With ':' and ';' as separators, '=' is an ordinary character and stays in "d=e". The empty item
// between the two ';' is dropped, and only the first ':' ends the key, so Name becomes "x:y".
TEST(ReadSection, OtherSeparators)
{
    LogCapture cap(2);
    TempDir dir;
    Stream s(dir.write("s.conf", "Items: a ; \"b c\" ;; d=e\nName:x:y\n"));
    zvc_strlist_t *list = nullptr;
    char *name = nullptr;
    zvc_conf_param_t params[] = {
        {"Items", ZVC_CONF_STRLIST, &list, 0, {0, nullptr}},
        {"Name", ZVC_CONF_STRING, &name, 0, {0, "n"}},
        {nullptr, 0, nullptr, 0, {0, nullptr}},
    };
    int line = 1;
    ASSERT_EQ(read_section(s.f, &line, "Sect", params, ':', ';'), 0) << cap.text();
    EXPECT_EQ(strlist_items(list), (std::vector<std::string>{"a", "b c", "d=e"}));
    EXPECT_STREQ(name, "x:y");
    // There is no Conf to do the release here, so the test frees the values itself.
    release_params(params);
}

TEST(ReadSection, InvalidSeparatorsAreRefused)
{
    // Refused are the quote, the comment sign, blanks, line feeds, letters, digits and '_', all of
    // which would be mistaken for part of a key, a value or the line's layout. The first eight
    // cases have the fault in the key separator, the last three in the list separator.
    struct Case {
        char separator, list_separator, offending;
    } cases[] = {
        {'"', ',', '"'}, {'#', ',', '#'}, {'_', ',', '_'}, {' ', ',', ' '}, {'\t', ',', '\t'},
        {'a', ',', 'a'}, {'Z', ',', 'Z'}, {'5', ',', '5'}, {'=', '"', '"'}, {'=', 'x', 'x'},
        {'=', '\n', '\n'},
    };
    TempDir dir;
    const std::string path = dir.write("s.conf", "Text=x\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("separators ") + c.separator + c.list_separator);
        LogCapture cap(2);
        Stream s(path);
        char *text = nullptr;
        zvc_conf_param_t params[] = {
            {"Text", ZVC_CONF_STRING, &text, 0, {0, "t"}},
            {nullptr, 0, nullptr, 0, {0, nullptr}},
        };
        int line = 1;
        EXPECT_EQ(read_section(s.f, &line, "Sect", params, c.separator, c.list_separator), -1);
        // contains(), not has_line(): the offending character may be a line feed.
        EXPECT_TRUE(cap.contains(std::string("zvlib: read_section(Sect): invalid separator (") + c.offending +
                                 ") passed\n"))
            << cap.text();
        // After a refusal no default may be left allocated, since the caller has nothing to
        // release.
        EXPECT_EQ(text, nullptr);
    }
}

// A faulty parameter table fails the section; defaults already allocated are released.
TEST(ReadSection, FaultyTablesReleaseEarlierDefaults)
{
    int32_t n = 0;
    // "abc" and its terminator fill the buffer, so a default written in spite of the error would
    // show in the last check.
    char small[4] = "abc";
    char *small_ptr = small;
    zvc_strlist_t *list = nullptr;
    // The faulty entry is third in the table, which is the 3 in the messages. An entry with a null
    // name but a real type is an error and not the end of the table. Numbers need storage of
    // exactly 4 bytes, so both 8 and 2 are refused. The default "abcd" needs 5 bytes with its
    // terminator and does not fit into 4.
    struct Case {
        zvc_conf_param_t bad;
        const char *message;
    } cases[] = {
        {{nullptr, ZVC_CONF_INT, &n, 4, {0, nullptr}}, "zvlib: read_section(Sect): null name for 3 variable passed"},
        {{"N", ZVC_CONF_INT, nullptr, 4, {0, nullptr}},
         "zvlib: read_section(Sect): null pointer to value for 3 variable passed"},
        {{"N", ZVC_CONF_INT, &n, 8, {0, nullptr}},
         "zvlib: read_section(Sect): wrong len (8) of storage for 3 variable passed"},
        {{"N", ZVC_CONF_OCTAL, &n, 2, {0, nullptr}},
         "zvlib: read_section(Sect): wrong len (2) of storage for 3 variable passed"},
        {{"N", 7, &n, 4, {0, nullptr}}, "zvlib: read_section(Sect): wrong type (7) of value for 3 variable passed"},
        {{"N", -1, &n, 4, {0, nullptr}}, "zvlib: read_section(Sect): wrong type (-1) of value for 3 variable passed"},
        {{"L", ZVC_CONF_STRLIST, &list, 0, {0, "a,b"}},
         "zvlib: read_section(Sect): default value for string list currently not supported"},
        {{"S", ZVC_CONF_STRING, &small_ptr, 4, {0, "abcd"}},
         "zvlib: read_section(Sect): storage not enough (4) for default (4) for 3 variable passed"},
    };
    TempDir dir;
    const std::string path = dir.write("s.conf", "Text=x\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture cap(2);
        Stream s(path);
        char *text = nullptr;
        zvc_strlist_t *items_list = nullptr;
        zvc_conf_param_t params[] = {
            {"Text", ZVC_CONF_STRING, &text, 0, {0, "t"}},
            {"Items", ZVC_CONF_STRLIST, &items_list, 0, {0, nullptr}},
            c.bad,
            {nullptr, 0, nullptr, 0, {0, nullptr}},
        };
        int line = 1;
        EXPECT_EQ(read_section(s.f, &line, "Sect", params, '=', ','), -1);
        EXPECT_TRUE(cap.has_line(c.message)) << cap.text();
        // The default "t" comes before the faulty entry in the table. Null here shows that it was
        // freed and the pointer reset, so a caller that releases again does no harm.
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(items_list, nullptr);
        EXPECT_STREQ(small, "abc");
    }
}

TEST(ReadSection, FixedBufferDefaults)
{
    LogCapture cap(9);
    TempDir dir;
    // The only key in the file is unknown, so what the buffers hold afterwards comes from the
    // defaults alone.
    Stream s(dir.write("s.conf", "Other=x\n"));
    struct {
        char one[4];
        char two[4];
        char guard[4];
    } mem;
    // Filling the buffers too, not just the guard, leaves them without a terminator. An empty Two
    // therefore proves that the reader wrote one. "abc" fits exactly into its 4 bytes.
    std::memset(&mem, 'G', sizeof mem);
    char *one = mem.one;
    char *two = mem.two;
    zvc_conf_param_t params[] = {
        {"One", ZVC_CONF_STRING, &one, 4, {0, "abc"}},
        {"Two", ZVC_CONF_STRING, &two, 4, {0, nullptr}},
        {nullptr, 0, nullptr, 0, {0, nullptr}},
    };
    int line = 1;
    ASSERT_EQ(read_section(s.f, &line, "Sect", params, '=', ','), 0);
    EXPECT_STREQ(one, "abc");
    // A null default keeps the caller's buffer and makes it empty.
    EXPECT_EQ(two, mem.two);
    EXPECT_STREQ(two, "");
    EXPECT_EQ(std::string(mem.guard, 4), "GGGG");
    EXPECT_TRUE(cap.has_line("zvlib: read_section(Sect): for One default = abc, value = abc"));
    EXPECT_TRUE(cap.has_line("zvlib: read_section(Sect): null default for 2 variable passed"));
    EXPECT_TRUE(cap.has_line("zvlib: read_section(Sect): for Two default = NULL, value = NULL"));
}

// A stream that cannot seek back cannot leave the next header for the file reader.
TEST(ReadSection, PipeCannotRewindToTheHeader)
{
    LogCapture cap(2);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string content = "A=1\n[Next]\n";
    // These 11 bytes fit into the pipe's buffer, so the write does not block although nobody is
    // reading yet.
    ASSERT_EQ(write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // Without this the reader could wait for more input instead of reaching the end of the stream.
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    ASSERT_NE(f, nullptr);
    char *a = nullptr;
    zvc_conf_param_t params[] = {
        {"A", ZVC_CONF_STRING, &a, 0, {0, "d"}},
        {nullptr, 0, nullptr, 0, {0, nullptr}},
    };
    int line = 1;
    EXPECT_EQ(read_section(f, &line, "Sect", params, '=', ','), -1);
    // A pipe has no position, so the offset remembered for going back to the header is -1. The
    // section fails rather than swallow the header of the next one.
    EXPECT_TRUE(cap.has_line("zvlib: read_section(Sect): invalid saved offset -1")) << cap.text();
    // "A=1" had been stored by the time the header was reached, so the value must have been
    // released again.
    EXPECT_EQ(a, nullptr);
    // Closes the pipe's reading end as well, since the stream took it over.
    std::fclose(f);
}

// The capacity includes the terminator: "abc" fits into 4 bytes and "abcd" does not. Quotes are
// removed wherever they stand and do not count. A refused text leaves the old content in place.
TEST(ValueFunctions, GetstringFixedCapacity)
{
    struct Case {
        const char *text;
        int result;
        const char *stored;
    } cases[] = {
        {"abc", 1, "abc"},
        {"\"abc\"", 1, "abc"},
        {"a\"b\"c", 1, "abc"},
        {"", 1, ""},
        {"abcd", 0, "old"},
        {"\"abcde\"", 0, "old"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture cap(2);
        struct {
            char buf[4];
            char guard[4];
        } mem;
        std::memcpy(mem.buf, "old", 4);
        std::memset(mem.guard, 'G', 4);
        char *p = mem.buf;
        // The function takes a writable text, and the cases hold literals, so each gets its own
        // copy.
        std::string text = c.text;
        EXPECT_EQ(getstring(text.data(), &p, 4), c.result);
        EXPECT_STREQ(mem.buf, c.stored);
        EXPECT_EQ(std::string(mem.guard, 4), "GGGG");
        if (c.result == 0) {
            // Measured after the call and up to the terminator, so a text that was shortened in
            // place counts with its present length and not with the size of the std::string.
            const std::string length = std::to_string(std::strlen(text.c_str()));
            EXPECT_TRUE(cap.has_line("zvlib: getstring: value too long for storage (4) - length " + length))
                << cap.text();
        }
    }
}

// Capacity 0 makes getstring allocate the text. The pointer must then be null or hold an earlier
// allocated text, because the second call replaces what the first one stored. The caller frees the
// last one.
TEST(ValueFunctions, GetstringAllocatedReplacesTheOldText)
{
    char *p = nullptr;
    std::string first = "\"one two\"";
    ASSERT_EQ(getstring(first.data(), &p, 0), 1);
    EXPECT_STREQ(p, "one two");
    std::string second = "three";
    ASSERT_EQ(getstring(second.data(), &p, 0), 1);
    EXPECT_STREQ(p, "three");
    std::free(p);
}

TEST(ValueFunctions, Getbool)
{
    // The whole word must match, in any case: "y" and "yes!" are refused, and so are the digits 1
    // and 0. Quotes are removed first, even inside the word, so ye"s counts as yes.
    struct Case {
        const char *text;
        int result;
        int32_t stored;
    } cases[] = {
        {"yes", 1, 1}, {"On", 1, 1}, {"TRUE", 1, 1}, {"\"Yes\"", 1, 1}, {"no", 1, 0}, {"OFF", 1, 0},
        {"\"off\"", 1, 0}, {"False", 1, 0}, {"1", 0, 7}, {"0", 0, 7}, {"", 0, 7}, {"yes!", 0, 7},
        {"y", 0, 7}, {"ye\"s", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // 7 is neither true nor false, so it shows that a refused text leaves the value untouched.
        int32_t v = 7;
        std::string text = c.text;
        EXPECT_EQ(getbool(text.data(), &v), c.result);
        EXPECT_EQ(v, c.stored);
    }
}

TEST(ValueFunctions, GetstringlistSplitsAndReplaces)
{
    // Quotes keep blanks but do not protect the separator: "x,y" in quotes still gives two items.
    // Empty items are dropped at the start, in the middle and at the end.
    struct Case {
        const char *text;
        std::vector<std::string> items;
    } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a,,b", {"a", "b"}},
        {",a,", {"a"}},
        {"", {}},
        {"\"x,y\"", {"x", "y"}},
        {"\"p q\",r", {"p q", "r"}},
    };
    zvc_strlist_t *list = nullptr;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // Each call replaces (and releases) the list of the previous one.
        ASSERT_EQ(getstringlist(text.data(), &list, ','), 1);
        // Even an empty text yields a list, one without items. A null list therefore means that no
        // value was given.
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(strlist_items(list), c.items);
    }
    zvc_strlist_free(list);
}

// The terminator as list separator would split past the end of the text: refused as a
// programming error before anything is read.
TEST(ValueFunctionsDeathTest, GetstringlistRefusesTheTerminatorAsSeparator)
{
    std::string text = "a,b";
    zvc_strlist_t *list = nullptr;
    // The statement runs in a child process, so the log is set up inside it, and the pattern is
    // matched against what the child writes to standard error. Four backslashes in the literal are
    // two in the pattern, which match the one in the message.
    EXPECT_DEATH(
        {
            zvc_log_init("console", 2, 0, 0);
            getstringlist(text.data(), &list, '\0');
        },
        "ASSERTION in zvc_conf\\([0-9]+\\): FATAL ERROR: failed separator != '\\\\0'");
}

// A parameter marked secret is read like any other text, but its default and value
// never appear in a message, even at the debug level.
TEST(ReadSection, SecretTextsAreNotShown)
{
    // The defaults and values are logged at this level, so their absence below is due to the mark
    // and not to a quiet log.
    LogCapture cap(9);
    TempDir dir;
    Stream s(dir.write("s.conf", "Salt = \"my s3cret\"\nPlain = open\n"));
    char *salt = nullptr;
    char *plain = nullptr;
    // The extra 1 at the end of the first entry is the secret mark. Entries that leave it out get
    // 0, so Plain is logged in full and serves as the counterexample.
    zvc_conf_param_t params[] = {
        {"Salt", ZVC_CONF_STRING, &salt, 0, {0, "built-in-s3cret"}, 1},
        {"Plain", ZVC_CONF_STRING, &plain, 0, {0, "shown"}},
        {nullptr, 0, nullptr, 0, {0, nullptr}},
    };
    int line = 1;
    ASSERT_EQ(read_section(s.f, &line, "Sect", params, '=', ','), 0) << cap.text();
    EXPECT_STREQ(salt, "my s3cret");
    EXPECT_STREQ(plain, "open");
    EXPECT_TRUE(cap.has_line("zvlib: read_section(Sect): for Salt default = (secret), value = (secret)"))
        << cap.text();
    EXPECT_TRUE(cap.has_line("zvlib: read_section(Sect): for Plain default = shown, value = shown"));
    // The built-in default and the value from the file share this piece of text, so one search
    // covers both.
    EXPECT_FALSE(cap.contains("s3cret")) << cap.text();
    release_params(params);
}
