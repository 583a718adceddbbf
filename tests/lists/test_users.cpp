// The list file format as read by the deny list, and the deny list's searches.
#include "list_helpers.h"
#include "log_capture.h"
#include "tmpdir.h"

#include "zv_users.h"
#include "zvc_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The fixed words take 15 characters and the fill 112, so this piece ends exactly at the
// 127-character chunk limit. A different fill length would move the split and change which entries
// the long-line rows get.
const std::string kLong1 = "deny any exact " + std::string(112, 'x');   // 127 characters
// 15 characters of keywords and 58 of pattern, which makes a line of 200 together with kLong1. The
// piece starts with its own action keyword so that the tail of the split line parses as a complete
// entry.
const std::string kLong2 = "allow to exact " + std::string(58, 'b');    // the other 73

// A row holds the test's name, the file's text, whether the load succeeds, the entries it gives in
// rendered form and the log lines it leaves. Rows that load expect no log line; refused rows
// expect no entries and a single message.
std::vector<LoadCase> load_cases()
{
    return {
        // Version 1: one keyword, the rest is the pattern compared by substring either way.
        {"v1_rest_is_pattern", "deny any subst bob\n", true, {"deny any subst anysubstbob"}, {}},
        {"v1_allow_and_deny", "allow bob@example.com\nDENY  spam\n", true,
         {"allow any subst bob@example.com", "deny any subst spam"}, {}},
        {"v1_version_line", "[version=1]\ndeny bob\n", true, {"deny any subst bob"}, {}},
        {"v2_entries", "[version=2]\nallow from exact alice\ndeny from regex ^a\ndeny to subst x\n", true,
         {"allow from exact alice", "deny from regex ^a", "deny to subst x"}, {}},
        {"version_any_case", "[VERSION=2]\nallow any exact a\n", true, {"allow any exact a"}, {}},
        {"version_blank_before_number", "  [Version = \t2]\nallow any exact a\n", true, {"allow any exact a"}, {}},
        {"version_text_after_bracket", "[version=2] ignored # here\nallow any exact a\n", true,
         {"allow any exact a"}, {}},
        {"version_after_comments", "# deny list\n\n   \t\n[version=2]\nallow any exact a\n", true,
         {"allow any exact a"}, {}},
        // Keywords need no separator after them.
        {"keywords_run_together", "[version=2]\nallowfromexactalice\nDenyToRegex^x\n", true,
         {"allow from exact alice", "deny to regex ^x"}, {}},
        // White space only survives inside double quotes; the quotes go.
        {"quoted_blank", "[version=2]\ndeny any exact \"John Doe\"\n", true, {"deny any exact John Doe"}, {}},
        {"quoted_parts", "[version=2]\ndeny any exact a\" b \"c d\n", true, {"deny any exact a b cd"}, {}},
        // "#" starts a comment only as the first non-blank character.
        {"comments", "  # note\n#deny any exact x\n[version=2]\ndeny any exact bob # note\n", true,
         {"deny any exact bob#note"}, {}},
        {"crlf_line_ends", "[version=2]\r\nallow any exact a\r\n", true, {"allow any exact a"}, {}},
        {"no_final_line_feed", "[version=2]\nallow any exact a", true, {"allow any exact a"}, {}},
        {"empty_file", "", true, {}, {}},
        {"only_comments", "# nothing\n\n", true, {}, {}},
        // An unsupported version is noticed only at the first entry line.
        {"version3_without_entries", "[version=3]\n# none\n", true, {}, {}},
        {"largest_version_without_entries", "[version=4294967294]\n", true, {}, {}},
        // A long line is read in chunks of 127 characters, each parsed as a line.
        {"long_line_split", "[version=2]\n" + kLong1 + kLong2 + "\n", true,
         {"deny any exact " + std::string(112, 'x'), "allow to exact " + std::string(58, 'b')}, {}},

        {"version_without_equals", "[version 2]\nallow any exact a\n", false, {},
         {"zvlib: users: parse version - wrong line(1) [version 2]"}},
        {"version_without_bracket", "[version=2\nallow any exact a\n", false, {},
         {"zvlib: users: parse version - wrong line(1) [version=2"}},
        {"version_not_decimal", "[version=2x]\n", false, {},
         {"zvlib: users: parse version number - wrong line(1) [version=2x]"}},
        {"version_blank_after_number", "[version=2 ]\n", false, {},
         {"zvlib: users: parse version number - wrong line(1) [version=2 ]"}},
        {"version_signed", "[version=+2]\n", false, {},
         {"zvlib: users: parse version number - wrong line(1) [version=+2]"}},
        {"version_reserved_value", "[version=4294967295]\n", false, {},
         {"zvlib: users: parse version number - wrong line(1) [version=4294967295]"}},
        {"version_too_large", "[version=99999999999999999999999]\n", false, {},
         {"zvlib: users: parse version number - wrong line(1) [version=99999999999999999999999]"}},
        // The line is quoted whole, as read, without its line feed.
        {"version_token", "\n  [versio=2]\n", false, {},
         {"zvlib: users: parse version token - wrong line(2)   [versio=2]"}},
        {"version_empty_is_0", "[version=]\nallow any exact a\n", false, {}, {"zvlib: users: wrong 0 version of file"}},
        {"version3_with_entry", "[version=3]\nallow any exact a\n", false, {}, {"zvlib: users: wrong 3 version of file"}},
        {"version_line_later", "allow a\n[version=2]\n", false, {}, {"zvlib: users: wrong line(2)"}},
        {"v1_bad_keyword", "permit bob\n", false, {}, {"zvlib: users: wrong line(1)"}},
        {"v1_nothing_left", "deny   \t\n", false, {}, {"zvlib: users: wrong line(1)"}},
        {"v2_bad_direction", "[version=2]\ndeny sideways exact bob\n", false, {}, {"zvlib: users: wrong line(2)"}},
        {"v2_bad_comparison", "[version=2]\ndeny from like bob\n", false, {}, {"zvlib: users: wrong line(2)"}},
        {"v2_nothing_left", "[version=2]\ndeny any exact\n", false, {}, {"zvlib: users: wrong line(2)"}},
        {"unclosed_quote", "[version=2]\ndeny any exact \"John Doe\n", false, {}, {"zvlib: users: wrong line(2)"}},
        // A failure after good entries releases them too (checked by the sanitizer build).
        {"late_failure", "[version=2]\nallow any exact a\ndeny to regex b\nbroken\n", false, {},
         {"zvlib: users: wrong line(4)"}},
        // The tail of a long line is a line of its own, and counts as one.
        {"long_line_numbering", "[version=2]\n" + kLong1 + kLong2 + "\nbroken\n", false, {},
         {"zvlib: users: wrong line(4)"}},
        {"long_line_tail_wrong", "[version=2]\n" + kLong1 + "bogus tail\n", false, {}, {"zvlib: users: wrong line(3)"}},
    };
}

class UserLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(UserLoad, ReadsOrRefuses)
{
    // The helper is shared with the virus list's tests, so the list type, the file name and the
    // loader are passed in.
    expect_load<UserList>(GetParam(), "deny.list", load_user_list);
}

// load_case_name supplies the test names in place of gtest's running numbers. gtest needs such
// names to be unique within the suite and made of letters, digits and underscores, which a new row
// must respect.
INSTANTIATE_TEST_SUITE_P(Files, UserLoad, ::testing::ValuesIn(load_cases()), load_case_name);

// Kept out of the table because the end of the message is the regex library's own text, which a
// row of complete expected lines could not state.
TEST(UserLoadErrors, BadExpressionFailsTheLoad)
{
    TempDir dir;
    // The first entry is good, so a null result shows that one bad expression refuses the whole
    // file, not just its own line.
    std::string path = dir.write("deny.list", "[version=2]\nallow any exact a\ndeny to regex [\n");
    LogCapture log(ZVC_LOG_ERRORS);
    EXPECT_EQ(load_user_list(path.c_str()), nullptr);
    auto lines = log.lines();
    // Fatal on purpose: lines[0] below would be out of range if nothing had been logged. One line
    // is the exact count here; the virus list adds a second one naming the line.
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // rfind with start position 0 can match at the very beginning and nowhere else, so this is a
    // test for the prefix.
    EXPECT_EQ(lines[0].rfind("zvlib: cannot compile regular expression ([) - ", 0), 0u) << lines[0];
    // Being longer than the prefix proves that a reason follows it, without fixing its wording.
    EXPECT_GT(lines[0].size(), std::string("zvlib: cannot compile regular expression ([) - ").size());
}

TEST(UserLoadErrors, RegexOnlyCompiledForRegexEntries)
{
    // "[" is no valid expression, but exact and substring patterns are never compiled.
    TempDir dir;
    // The same "[" that fails the load as a regex in the test above is accepted here under the two
    // other comparisons.
    std::string path = dir.write("deny.list", "[version=2]\ndeny any exact [\ndeny any subst [x\n");
    UserList list(load_user_list(path.c_str()));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(render(list.get()), (std::vector<std::string>{"deny any exact [", "deny any subst [x"}));
}

TEST(UserLoadErrors, MissingFileAndDirectory)
{
    TempDir dir;
    LogCapture log(ZVC_LOG_ERRORS);
    // The name lies inside a fresh temporary directory where nothing has been written, so the open
    // fails because the file does not exist.
    std::string missing = dir.file("absent.list");
    EXPECT_EQ(load_user_list(missing.c_str()), nullptr);
    EXPECT_TRUE(log.has_line("zvlib: users: cannot open file " + missing + " - No such file or directory"))
        << log.text();
    // A directory opens but cannot be read: that must not pass for an empty list.
    log.clear();
    // Opening a directory for reading can succeed on Linux, with the error coming at the first
    // read. A loader that took a failed read for the end of the file would return an empty list
    // here instead of null.
    EXPECT_EQ(load_user_list(dir.path().c_str()), nullptr);
    // Just the presence of a message is checked, so its wording is left open.
    EXPECT_FALSE(log.text().empty());
}

// One search in kSearchList and its expected result. The entry is identified by its pattern, which
// works because the six patterns in that list all differ; a new entry there needs a pattern of its
// own.
struct SearchCase {
    // Passed to the search as written. The "<alice>" row shows that angle brackets are not
    // stripped before comparing.
    const char *address;
    // The direction searched for, one of ZV_WHERE_FROM, ZV_WHERE_TO and ZV_WHERE_ANY. An "any"
    // entry matches a search in either direction, and the "ALICE" row shows that a search with
    // ZV_WHERE_ANY also reaches a "from" entry.
    int where;
    const char *pattern;  // of the entry found, null for none
    // Expected from user_allowed, which gives 1 for an allow entry and also when nothing was
    // found.
    int allowed;
};

// The first matching entry wins; exact and subst are case-sensitive, regex is not.
const char kSearchList[] =
    "[version=2]\n"
    "allow from exact alice\n"
    "deny from regex ^a\n"
    "allow any subst Bob\n"
    "deny to regex example\\.com$\n"
    "deny any exact Carol\n"
    "deny any subst ob\n";

class UserSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(UserSearch, FirstMatchWins)
{
    const SearchCase &c = GetParam();
    TempDir dir;
    UserList list(load_user_list(dir.write("deny.list", kSearchList).c_str()));
    ASSERT_NE(list, nullptr);
    // The result is an entry of the list, so the list has to stay alive until the checks below are
    // done.
    const zv_user_t *found = find_user(list.get(), c.address, c.where);
    if (c.pattern == nullptr) {
        // gtest evaluates the streamed part just when the check has failed, and found is then not
        // null, so reading its pattern here does not touch a null pointer.
        EXPECT_EQ(found, nullptr) << found->pattern;
    } else {
        // Fatal, because the next line reads through the pointer.
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->pattern, c.pattern);
    }
    // Runs for a null result too: an address without an entry must come out as allowed.
    EXPECT_EQ(user_allowed(found), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Table, UserSearch,
                         ::testing::Values(SearchCase{"alice", ZV_WHERE_FROM, "alice", 1},
                                           SearchCase{"anna", ZV_WHERE_FROM, "^a", 0},
                                           SearchCase{"anna", ZV_WHERE_TO, nullptr, 1},
                                           SearchCase{"alice", ZV_WHERE_TO, nullptr, 1},
                                           // exact is case-sensitive, the regex is not
                                           SearchCase{"Alice", ZV_WHERE_FROM, "^a", 0},
                                           SearchCase{"ALICE", ZV_WHERE_ANY, "^a", 0},
                                           // the earlier allow protects from the later, wider deny
                                           SearchCase{"Bob@host", ZV_WHERE_TO, "Bob", 1},
                                           SearchCase{"bob@host", ZV_WHERE_TO, "ob", 0},
                                           SearchCase{"x@EXAMPLE.COM", ZV_WHERE_TO, "example\\.com$", 0},
                                           SearchCase{"x@EXAMPLE.COM", ZV_WHERE_FROM, nullptr, 1},
                                           SearchCase{"x@example.com.org", ZV_WHERE_TO, nullptr, 1},
                                           SearchCase{"Carol", ZV_WHERE_FROM, "Carol", 0},
                                           SearchCase{"carol", ZV_WHERE_FROM, nullptr, 1},
                                           SearchCase{"<alice>", ZV_WHERE_FROM, nullptr, 1},
                                           SearchCase{"", ZV_WHERE_ANY, nullptr, 1}));

TEST(UserSearchEdges, NoListOrNoAddress)
{
    TempDir dir;
    // A version 1 entry that would match the address "a", so the null results below come from the
    // missing argument and not from a list without a match.
    UserList list(load_user_list(dir.write("deny.list", "deny a\n").c_str()));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(find_user(nullptr, "a", ZV_WHERE_ANY), nullptr);
    EXPECT_EQ(find_user(list.get(), nullptr, ZV_WHERE_ANY), nullptr);
    // A null entry counts as allowed, so a caller can pass find_user's result straight on.
    EXPECT_EQ(user_allowed(nullptr), 1);
}

TEST(UserSearchEdges, MatchesAreLoggedAtVerbose)
{
    TempDir dir;
    // One entry for each kind of comparison, with patterns chosen so that each address below
    // reaches a different one: "xsx" is not equal to "e" but contains "s", and "Rx" fails both and
    // matches "^r" regardless of case.
    UserList list(load_user_list(dir.write("deny.list", "[version=2]\ndeny any exact e\ndeny any subst s\n"
                                                        "deny any regex ^r\n")
                                     .c_str()));
    ASSERT_NE(list, nullptr);
    {
        // Started after the load, so that the expected lines are those of the searches alone. The
        // enclosing block ends this capture before the next one begins.
        LogCapture log(ZVC_LOG_VERBOSE);
        log.clear();  // starting the log may report its own set-up
        // The returned entry is dropped on purpose; this test looks at the log.
        find_user(list.get(), "e", ZV_WHERE_FROM);
        find_user(list.get(), "xsx", ZV_WHERE_TO);
        find_user(list.get(), "Rx", ZV_WHERE_TO);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"zvlib: users: address e equal to e",
                                                         "zvlib: users: address xsx is substring for s",
                                                         "zvlib: users: address Rx is appropriated for RE ^r"}));
    }
    // The same search as the first one above, now at the lower level: a match must leave no trace
    // there.
    LogCapture quiet(ZVC_LOG_INFO);
    find_user(list.get(), "e", ZV_WHERE_FROM);
    EXPECT_EQ(quiet.text(), "");
}

TEST(UserPrint, PrintsInFileOrderAboveInfo)
{
    TempDir dir;
    UserList list(load_user_list(
        dir.write("deny.list", "[version=2]\nallow from exact alice\ndeny to regex ^a\ndeny any subst \"b c\"\n").c_str()));
    ASSERT_NE(list, nullptr);
    // The capture takes debug messages, so the silence below comes from print_user_list's own
    // level argument and not from a log that filters the lines out.
    LogCapture log(ZVC_LOG_DEBUG);
    log.clear();  // starting the log may report its own set-up
    // The limit lies between 4 and 5: at 4 nothing is printed, at 5 the whole list is. The null
    // list is tried at 9, well above the limit, so it is the missing list that keeps it silent.
    print_user_list(list.get(), 4);
    print_user_list(nullptr, 9);
    EXPECT_EQ(log.text(), "");
    print_user_list(list.get(), 5);
    // One header line and then the entries. The quotes around "b c" were removed at loading and
    // are not put back.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "zvlib: users: --- print DenyList: <on/off> <where> <cmp> <user> ---",
                               "zvlib: users: allow from exact alice",
                               "zvlib: users: deny to regex ^a",
                               "zvlib: users: deny any subst b c",
                           }));
}

TEST(UserFree, NullIsIgnored)
{
    // There is nothing to compare; the test passes if the call returns.
    free_user_list(nullptr);
}

}  // namespace
