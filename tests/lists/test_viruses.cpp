// The virus list: its entry grammar over the list file format, and its searches.
#include "list_helpers.h"
#include "log_capture.h"
#include "tmpdir.h"

#include "zv_viruses.h"
#include "zvc_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A virus entry has its allow and deny keywords first and the pattern last: three keywords up to
// version 1, four in version 2. The expected form puts the pattern first, then 1 for allow and 0
// for deny in the order admin, sender, recipients, quarantine. So "deny deny allow ^test" gives
// "^test 0011", where the last 1 is the quarantine column that version 1 does not have and that is
// filled in as allow.
std::vector<LoadCase> load_cases()
{
    // A wrong entry leaves two lines, the second quoting the entry without its leading blanks but
    // with its trailing ones, as nothing_left shows. Errors about the version leave one. Unlike
    // the deny list, this list accepts version 0. In three_keywords_in_v2 the pattern stands where
    // the fourth keyword is due, so the line is refused.
    return {
        {"v1_three_columns", "deny deny allow ^test\n", true, {"^test 0011"}, {}},
        {"v1_version_line", "[version=1]\nallow deny allow x\n", true, {"x 1011"}, {}},
        {"v0_reads_like_v1", "[version=0]\nallow deny deny x\n", true, {"x 1001"}, {}},
        {"v2_four_columns", "[version=2]\nallow allow allow deny ^worm\ndeny deny deny allow y\n", true,
         {"^worm 1110", "y 0001"}, {}},
        {"keywords_run_together", "[version=2]\nAllowDENYallowdeny\"Eicar Test\"\n", true, {"Eicar Test 1010"}, {}},
        {"blanks_removed", "deny deny deny  Worm . Generic \n", true, {"Worm.Generic 0001"}, {}},
        {"version3_without_entries", "[version=3]\n", true, {}, {}},

        {"three_keywords_in_v2", "[version=2]\nallow allow allow ^worm\n", false, {},
         {"zvlib: virus: wrong line(2)", "zvlib: virus: wrong line 2 : allow allow allow ^worm"}},
        {"keyword_missing", "allow allow\n", false, {},
         {"zvlib: virus: wrong line(1)", "zvlib: virus: wrong line 1 : allow allow"}},
        {"nothing_left", "  allow allow allow   \n", false, {},
         {"zvlib: virus: wrong line(1)", "zvlib: virus: wrong line 1 : allow allow allow   "}},
        {"wrong_keyword", "# list\nallow permit allow x\n", false, {},
         {"zvlib: virus: wrong line(2)", "zvlib: virus: wrong line 2 : allow permit allow x"}},
        {"unclosed_quote", "allow allow allow \"Eicar\n", false, {},
         {"zvlib: virus: wrong line(1)", "zvlib: virus: wrong line 1 : allow allow allow \"Eicar"}},
        {"version3_with_entry", "[version=3]\nallow allow allow x\n", false, {},
         {"zvlib: virus: wrong 3 version of file"}},
        {"version_token", "[list]\n", false, {}, {"zvlib: virus: parse version token - wrong line(1) [list]"}},
        {"version_number", "[version=two]\n", false, {},
         {"zvlib: virus: parse version number - wrong line(1) [version=two]"}},
    };
}

class VirusLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(VirusLoad, ReadsOrRefuses)
{
    // Same steps as for the deny list, with this list's type and loader.
    expect_load<VirusList>(GetParam(), "viruses.list", load_virus_list);
}

INSTANTIATE_TEST_SUITE_P(Files, VirusLoad, ::testing::ValuesIn(load_cases()), load_case_name);

// Separate from the table because part of the first message is the regex library's own text.
TEST(VirusLoadErrors, BadExpressionIsReportedWithTheLine)
{
    TempDir dir;
    // In a POSIX basic regular expression "\(" opens a group, and here nothing closes it. The good
    // entry before it shows that the whole file is refused, and the leading tab is there for the
    // quoted line checked last.
    std::string path = dir.write("viruses.list", "deny deny deny ok\n\tdeny deny deny \\(\n");
    LogCapture log(ZVC_LOG_ERRORS);
    EXPECT_EQ(load_virus_list(path.c_str()), nullptr);
    auto lines = log.lines();
    // Fatal, since both elements are indexed below: first the compiler's reason, then the place in
    // the file.
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0].rfind("zvlib: cannot compile regular expression (\\() - ", 0), 0u) << lines[0];
    // The tab at the start of the line is gone from the quotation.
    EXPECT_EQ(lines[1], "zvlib: virus: wrong line 2 : deny deny deny \\(");
}

TEST(VirusLoadErrors, MissingFile)
{
    TempDir dir;
    LogCapture log(ZVC_LOG_ERRORS);
    std::string missing = dir.file("absent.list");
    EXPECT_EQ(load_virus_list(missing.c_str()), nullptr);
    // Compares the complete log, so a second message about the same file would fail the test too.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"zvlib: virus: cannot open file " + missing + " - No such file or directory"}));
}

// Entries in file order; "Net.Worm" is matched only by the unanchored last entry.
const char kSearchList[] =
    "[version=2]\n"
    "deny deny allow allow ^test\n"
    "allow allow allow deny ^worm\n"
    "deny allow deny deny ^trojan\n"
    "deny deny deny allow worm\n";

// Gives each test a list freshly loaded from kSearchList, so no test can affect another through
// it.
class VirusSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_.reset(load_virus_list(dir_.write("viruses.list", kSearchList).c_str()));
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use list_
        // without checking it again.
        ASSERT_NE(list_, nullptr);
    }
    TempDir dir_;
    VirusList list_;
};

// One question to virus_notifiable: may this target be told about a message with these names?
struct NotifyCase {
    // In the order they are passed on, which matters because the first name with an entry decides.
    std::vector<std::string> names;
    // Selects the column of the entry: ZV_NOTIFY_ADMIN, ZV_NOTIFY_SENDER or ZV_NOTIFY_RCPTS.
    int target;
    int expected;
};

TEST_F(VirusSearch, NotifiableFirstNameWithAnEntryDecides)
{
    // "Trojan.X" finds "^trojan", whose columns are deny, allow, deny, so recipients get 0
    // although "Test.File" after it would give 1. "WORM.Generic" matches both "^worm" and the last
    // entry; the first of them allows the sender and wins over the second, which denies it.
    const NotifyCase cases[] = {
        {{"Test.File", "Other"}, ZV_NOTIFY_RCPTS, 1},
        {{"Test.File", "Other"}, ZV_NOTIFY_ADMIN, 0},
        {{"Test.File", "Other"}, ZV_NOTIFY_SENDER, 0},
        {{"Other", "Test.File"}, ZV_NOTIFY_ADMIN, 0},     // names without an entry are passed over
        {{"Other"}, ZV_NOTIFY_ADMIN, 1},                  // no name has an entry
        {{"Trojan.X", "Test.File"}, ZV_NOTIFY_RCPTS, 0},  // the first name decides, not the most lenient
        {{"Trojan.X", "Test.File"}, ZV_NOTIFY_SENDER, 1},
        {{"Test.File", "Trojan.X"}, ZV_NOTIFY_SENDER, 0},
        {{"WORM.Generic"}, ZV_NOTIFY_SENDER, 1},          // case-insensitive, first matching entry
        {{"Net.Worm"}, ZV_NOTIFY_ADMIN, 0},
        {{}, ZV_NOTIFY_ADMIN, 1},
        {{}, ZV_NOTIFY_SENDER, 1},
    };
    for (const auto &c : cases) {
        // Holds the names for the length of the call, which is handed the plain pointer.
        Names names = make_names(c.names);
        // The rows share one test, so the message names the row that failed.
        EXPECT_EQ(virus_notifiable(list_.get(), names.get(), c.target), c.expected)
            << ::testing::PrintToString(c.names) << " target " << c.target;
    }
}

// Unlike notification, this looks at the names together: the answer is 0 just when there is at
// least one name and the entry found for each of them denies quarantine. A name without an entry
// counts as allowing it.
TEST_F(VirusSearch, QuarantinableUnlessEveryNameWithholdsIt)
{
    // "Worm.A" and "Trojan.X" both find a deny in the fourth column, which gives 0. "Net.Worm"
    // finds the last entry, which allows quarantine, and that one name turns the answer to 1.
    // "Other" does the same from either position, so order plays no part.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"Test.File", "Other"}, 1},
        {{"Worm.A"}, 0},
        {{"Worm.A", "worm.b"}, 0},
        {{"Worm.A", "Trojan.X"}, 0},
        {{"Worm.A", "Other"}, 1},
        {{"Worm.A", "Net.Worm"}, 1},
        {{"Other", "Worm.A"}, 1},
        {{}, 1},
    };
    for (const auto &[list, expected] : cases) {
        Names names = make_names(list);
        EXPECT_EQ(virus_quarantinable(list_.get(), names.get()), expected) << ::testing::PrintToString(list);
    }
}

TEST_F(VirusSearch, FindVirus)
{
    // Name and pattern of the entry expected, null for none. "worm" would also fit the last entry,
    // but "^worm" comes earlier in the file.
    const std::pair<const char *, const char *> cases[] = {
        {"Worm.Generic", "^worm"}, {"worm", "^worm"}, {"Net.Worm", "worm"}, {"TEST", "^test"},
        {"Eicar", nullptr},       {"", nullptr},
    };
    for (const auto &[name, pattern] : cases) {
        const zv_virus_t *entry = find_virus(list_.get(), name);
        // A missing entry is reported with ADD_FAILURE rather than a fatal check, so the remaining
        // names are still tried and no null pointer is read.
        if (pattern == nullptr)
            EXPECT_EQ(entry, nullptr) << name;
        else if (entry == nullptr)
            ADD_FAILURE() << name << " found nothing";
        else
            EXPECT_STREQ(entry->pattern, pattern) << name;
    }
    EXPECT_EQ(find_virus(nullptr, "worm"), nullptr);
    EXPECT_EQ(find_virus(list_.get(), nullptr), nullptr);
}

TEST_F(VirusSearch, NoListOrNoNames)
{
    // With the list this name is not quarantinable, so the 1 expected below for a null list shows
    // that the missing list decides.
    Names names = make_names({"Worm.A"});
    EXPECT_EQ(virus_notifiable(nullptr, names.get(), ZV_NOTIFY_ADMIN), 1);
    EXPECT_EQ(virus_notifiable(list_.get(), nullptr, ZV_NOTIFY_ADMIN), 1);
    EXPECT_EQ(virus_quarantinable(nullptr, names.get()), 1);
    EXPECT_EQ(virus_quarantinable(list_.get(), nullptr), 1);
}

TEST_F(VirusSearch, SearchesAreLoggedAtDebug)
{
    // "Other" matches nothing and is tried against the four entries; "Trojan.X" stops at the
    // third. That makes seven attempts and one line for the match, and the "worm" entry is not
    // tried for the second name.
    Names names = make_names({"Other", "Trojan.X"});
    LogCapture log(ZVC_LOG_DEBUG);
    log.clear();  // starting the log may report its own set-up
    EXPECT_EQ(virus_notifiable(list_.get(), names.get(), ZV_NOTIFY_SENDER), 1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "zvlib: viruses: try match Other to ^test",
                               "zvlib: viruses: try match Other to ^worm",
                               "zvlib: viruses: try match Other to ^trojan",
                               "zvlib: viruses: try match Other to worm",
                               "zvlib: viruses: try match Trojan.X to ^test",
                               "zvlib: viruses: try match Trojan.X to ^worm",
                               "zvlib: viruses: try match Trojan.X to ^trojan",
                               "zvlib: viruses: entry Trojan.X matched by ^trojan",
                           }));
}

TEST(VirusList, Version1MessageIsQuarantinableButNotNotified)
{
    TempDir dir;
    // No version line, so this is read as version 1 with three keywords.
    VirusList list(load_virus_list(dir.write("viruses.list", "deny deny allow ^test\n").c_str()));
    ASSERT_NE(list, nullptr);
    Names names = make_names({"Test.File", "Other"});
    EXPECT_EQ(virus_notifiable(list.get(), names.get(), ZV_NOTIFY_RCPTS), 1);
    EXPECT_EQ(virus_notifiable(list.get(), names.get(), ZV_NOTIFY_ADMIN), 0);
    EXPECT_EQ(virus_notifiable(list.get(), names.get(), ZV_NOTIFY_SENDER), 0);
    // Version 1 has no way to withhold quarantine, so the denied notifications have no effect
    // here.
    EXPECT_EQ(virus_quarantinable(list.get(), names.get()), 1);
}

TEST(VirusPrint, PrintsColumnsAboveInfo)
{
    TempDir dir;
    VirusList list(load_virus_list(
        dir.write("viruses.list", "[version=2]\ndeny deny allow allow ^test\nallow allow allow deny \"a b\"\n").c_str()));
    ASSERT_NE(list, nullptr);
    LogCapture log(ZVC_LOG_DEBUG);
    log.clear();  // starting the log may report its own set-up
    // Nothing may appear at 4, nor for a null list at a level that would print a real one.
    print_virus_list(list.get(), 4);
    print_virus_list(nullptr, 9);
    EXPECT_EQ(log.text(), "");
    print_virus_list(list.get(), 9);
    // The columns are spelled out as keywords after the pattern, in the order the file has them
    // before it. The blank in "a b" survived because the pattern was quoted.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "zvlib: virus: --- print VirusList: <matching> <admin> <sender> <rcpts> <quarantine> ---",
                               "zvlib: virus: ^test deny deny allow allow",
                               "zvlib: virus: a b allow allow allow deny",
                           }));
}

TEST(VirusFree, NullIsIgnored)
{
    free_virus_list(nullptr);
}

}  // namespace
