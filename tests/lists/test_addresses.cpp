// The address list: its entry grammar (roles, inverse entries) and its search.
#include "list_helpers.h"
#include "log_capture.h"
#include "tmpdir.h"

#include "zv_addresses.h"
#include "zvc_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Loads small address lists from temporary files and checks what the reader makes of them, how a
// search answers, what it logs and how a list prints. The load cases go through expect_load, which
// compares either the rendered entries or the exact error lines. The search cases ask one fixed
// list about an address and a role, and separate tests take null input and log output. Where a
// test compares log lines of a search or a print, it loads the list before the capture starts.
std::vector<LoadCase> load_cases()
{
    // Unquoted blanks are dropped and quoted ones kept, so "towards x" gives the pattern "wardsx"
    // with role to. Line numbers in errors count blank lines too: in "\n\nany   \n" the role
    // without a pattern is reported as line(3). Version 2 is refused once an entry follows, so
    // "[version=2]" alone loads as an empty list, not as null.
    return {
        {"roles", "any ^postmaster\nfrom ^root\nTO ^abuse\n", true,
         {"^postmaster any", "^root from", "^abuse to"}, {}},
        {"version1_line", "[version=1]\nfrom a\n", true, {"a from"}, {}},
        {"inverse", "to !^local\n", true, {"not ^local to"}, {}},
        {"inverse_then_quoted_blank", "to ! \"^lo cal\"\n", true, {"not ^lo cal to"}, {}},
        {"inverse_before_quotes", "from !\"^x\"\n", true, {"not ^x from"}, {}},
        // A "!" inside quotes is part of the pattern.
        {"quoted_exclamation", "to \"!^local\"\n", true, {"!^local to"}, {}},
        {"exclamation_later", "any a!b\n", true, {"a!b any"}, {}},
        // Keywords need no separator: "towards" is "to" and "wards".
        {"keyword_run_together", "towards x\nanything\n", true, {"wardsx to", "thing any"}, {}},
        {"version2_without_entries", "[version=2]\n", true, {}, {}},

        {"version2_with_entry", "[version=2]\nany x\n", false, {}, {"zvlib: maddr: wrong 2 version of file"}},
        {"version0_with_entry", "[version=0]\nany x\n", false, {}, {"zvlib: maddr: wrong 0 version of file"}},
        {"wrong_role", "sideways x\n", false, {}, {"zvlib: maddr: wrong line(1)"}},
        {"nothing_left", "\n\nany   \n", false, {}, {"zvlib: maddr: wrong line(3)"}},
        {"unclosed_quote", "any \"x\n", false, {}, {"zvlib: maddr: wrong line(1)"}},
        {"version_number", "[version=1x]\n", false, {},
         {"zvlib: maddr: parse version number - wrong line(1) [version=1x]"}},
        {"version_missing_bracket", "[version=1\nany x\n", false, {},
         {"zvlib: maddr: parse version - wrong line(1) [version=1"}},
    };
}

// Holds no state, because expect_load makes a new directory and log capture for each case.
class MaddrLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(MaddrLoad, ReadsOrRefuses)
{
    // The list type has to be spelled out, since load returns a raw pointer from which it cannot
    // be deduced. It also selects the render overload and the deleter.
    expect_load<MaddrList>(GetParam(), "addresses.list", load_maddr_list);
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, MaddrLoad, ::testing::ValuesIn(load_cases()), load_case_name);

// These two errors stay out of the table because their text has parts it cannot hold: the regex
// library's own message and a temporary path.
TEST(MaddrLoadErrors, BadExpressionAndMissingFile)
{
    TempDir dir;
    LogCapture log(ZVC_LOG_ERRORS);
    // One bad expression refuses the whole file: "any ok" is valid, yet the result is null. The
    // interval "\{1" is never closed, so the expression does not compile.
    EXPECT_EQ(load_maddr_list(dir.write("addresses.list", "any ok\nto a\\{1\n").c_str()), nullptr);
    auto lines = log.lines();
    // Must stop the test on failure, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // rfind with position 0 tests for a prefix. The text after " - " is left open, as it depends
    // on the regex library.
    EXPECT_EQ(lines[0].rfind("zvlib: cannot compile regular expression (a\\{1) - ", 0), 0u) << lines[0];

    // Without this the comparison below would also see the regex error.
    log.clear();
    std::string missing = dir.file("absent.list");
    EXPECT_EQ(load_maddr_list(missing.c_str()), nullptr);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"zvlib: maddr: cannot open file " + missing + " - No such file or directory"}));
}

// An address looked up in kSearchList for one role. The expected value is 1 when the address may
// be notified and 0 when the list forbids it.
struct SearchCase {
    const char *address;
    int role;
    int expected;
};

// The first entry that applies decides, whatever its role.
const char kSearchList[] =
    "from ^root\n"
    "any ^ro\n"
    "any ^postmaster\n"
    "to !^local\n";

class MaddrSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(MaddrSearch, FirstEntryThatAppliesDecides)
{
    const SearchCase &c = GetParam();
    TempDir dir;
    MaddrList list(load_maddr_list(dir.write("addresses.list", kSearchList).c_str()));
    // A null list answers 1, so without this check the cases expecting 1 would pass even if
    // loading failed.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(maddr_notifiable(list.get(), c.address, c.role), c.expected);
}

// Order matters: "root" meets "from ^root" before "any ^ro", so as a recipient it gets 1; with the
// two lines swapped it would get 0. An entry for from does not cover ZV_WHERE_ANY, hence 1 there
// as well. "local1" matches no entry, the inverse one included, and falls back to 1. The empty
// address does not begin with local, so the inverse entry gives 0.
INSTANTIATE_TEST_SUITE_P(Table, MaddrSearch,
                         ::testing::Values(SearchCase{"root", ZV_WHERE_FROM, 0},
                                           // "from ^root" applies to the recipient root and lets it be notified
                                           SearchCase{"root", ZV_WHERE_TO, 1},
                                           SearchCase{"root", ZV_WHERE_ANY, 1},
                                           SearchCase{"robert", ZV_WHERE_TO, 0},
                                           SearchCase{"ROBERT", ZV_WHERE_FROM, 0},
                                           SearchCase{"postmaster", ZV_WHERE_FROM, 0},
                                           SearchCase{"Postmaster@example.com", ZV_WHERE_TO, 0},
                                           SearchCase{"postmaster", ZV_WHERE_ANY, 0},
                                           // the inverse entry applies to whatever does not begin with local
                                           SearchCase{"bob@example.com", ZV_WHERE_TO, 0},
                                           SearchCase{"bob@example.com", ZV_WHERE_FROM, 1},
                                           SearchCase{"local1", ZV_WHERE_TO, 1},
                                           SearchCase{"LOCAL1", ZV_WHERE_TO, 1},
                                           SearchCase{"", ZV_WHERE_TO, 0}));

TEST(MaddrSearchEdges, NoListNoAddressNoEntry)
{
    TempDir dir;
    MaddrList list(load_maddr_list(dir.write("addresses.list", "any ^postmaster\n").c_str()));
    ASSERT_NE(list, nullptr);
    // With no list, no address or no entry that applies, the answer is 1: notification is the
    // default.
    EXPECT_EQ(maddr_notifiable(nullptr, "postmaster", ZV_WHERE_TO), 1);
    EXPECT_EQ(maddr_notifiable(list.get(), nullptr, ZV_WHERE_TO), 1);
    EXPECT_EQ(maddr_notifiable(list.get(), "bob", ZV_WHERE_TO), 1);
    // A quoted "!" is a plain character of the pattern.
    MaddrList quoted(load_maddr_list(dir.write("quoted.list", "to \"!^local\"\n").c_str()));
    ASSERT_NE(quoted, nullptr);
    EXPECT_EQ(maddr_notifiable(quoted.get(), "x!^local", ZV_WHERE_TO), 0);
    // Were the quoted "!" read as an inversion, bob would fall under the entry and get 0.
    EXPECT_EQ(maddr_notifiable(quoted.get(), "bob", ZV_WHERE_TO), 1);
}

TEST(MaddrSearchEdges, DecidingEntryIsLoggedAtVerbose)
{
    TempDir dir;
    MaddrList list(load_maddr_list(dir.write("addresses.list", "from ^root\nto !^local\n").c_str()));
    ASSERT_NE(list, nullptr);
    LogCapture log(ZVC_LOG_VERBOSE);
    log.clear();  // starting the log may report its own set-up
    // The return values are ignored here; what counts is the line each deciding entry writes.
    maddr_notifiable(list.get(), "root", ZV_WHERE_FROM);
    maddr_notifiable(list.get(), "bob", ZV_WHERE_TO);
    // Adds no line: "local" matches the inverse entry's expression, so that entry does not apply
    // and nothing decides. Three calls therefore leave two lines.
    maddr_notifiable(list.get(), "local", ZV_WHERE_TO);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"zvlib: maddr: address root is matched to RE ^root",
                                                     "zvlib: maddr: address bob is matched to inverse RE ^local"}));
}

TEST(MaddrPrint, PrintsInverseEntriesWithNot)
{
    TempDir dir;
    MaddrList list(load_maddr_list(dir.write("addresses.list", "from ^root\nto !^local\nany \"a b\"\n").c_str()));
    ASSERT_NE(list, nullptr);
    LogCapture log(ZVC_LOG_DEBUG);
    log.clear();  // starting the log may report its own set-up
    // The second argument is a level: 4 prints nothing and 5 prints the list. A null list prints
    // nothing even at 9.
    print_maddr_list(list.get(), 4);
    print_maddr_list(nullptr, 9);
    EXPECT_EQ(log.text(), "");
    print_maddr_list(list.get(), 5);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "zvlib: maddr: --- print AddressesList: <matching> <role> ---",
                               "zvlib: maddr: ^root from",
                               "zvlib: maddr: not ^local to",
                               "zvlib: maddr: a b any",
                           }));
}

TEST(MaddrFree, NullIsIgnored)
{
    // There is nothing to assert; the test passes when the call returns.
    free_maddr_list(nullptr);
}

}  // namespace
