// Bounded string lists.
#include "log_capture.h"
#include "strlist_items.h"
#include "zvc_strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {
// Frees a list through the library's own function, also when a fatal assertion leaves the test
// early.
struct ListDeleter {
    void operator()(zvc_strlist_t *l) const { zvc_strlist_free(l); }
};
using List = std::unique_ptr<zvc_strlist_t, ListDeleter>;

// Copies the joined text and frees the original, which belongs to the caller. A null result
// becomes "<null>", so tests can tell it from an empty text.
std::string join(zvc_strlist_t *l, int direction)
{
    char *j = zvc_strlist_join(l, direction);
    if (j == nullptr) return "<null>";
    std::string s = j;
    std::free(j);
    return s;
}

}  // namespace

TEST(Strlist, LimitKeepsTotalBelowIt)
{
    LogCapture cap(9);
    List l(zvc_strlist_new(10));
    // The steps build on one list, so their order matters. With limit 10, "abc" and "defgh" make
    // 8; "ij" would make 10 and is refused, "k" makes 9 and fits, "l" would make 10 again. Empty
    // and null texts report success but add no item.
    struct Step {
        const char *text;
        int result;
        int count;
    } steps[] = {{"abc", 1, 1}, {"defgh", 1, 2}, {"ij", 0, 2}, {"k", 1, 3}, {"", 1, 3}, {nullptr, 1, 3}, {"l", 0, 3}};
    for (const auto &s : steps) {
        EXPECT_EQ(zvc_strlist_add(l.get(), s.text), s.result) << (s.text ? s.text : "null");
        EXPECT_EQ(zvc_strlist_count(l.get()), s.count);
    }
    EXPECT_EQ(join(l.get(), 0), "abcdefghk");
    // The logged whole is the total before the refused text, 3 + 5 = 8.
    EXPECT_TRUE(cap.has_line("zvlib: strings: new string(2) overcome limit (10) for whole(8)"));
    EXPECT_TRUE(cap.has_line("zvlib: strings: zero-length string passed"));
    EXPECT_TRUE(cap.has_line("zvlib: strings: null string passed"));
}

TEST(Strlist, NoLimitAndNullList)
{
    LogCapture cap(2);
    // A limit of 0 means no limit: 1000 texts of 10 characters are all accepted and join to 10000.
    List l(zvc_strlist_new(0));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(zvc_strlist_add(l.get(), "0123456789"), 1);
    EXPECT_EQ(zvc_strlist_count(l.get()), 1000);
    EXPECT_EQ(join(l.get(), 0).size(), 10000u);
    // A null list is tolerated throughout: adding reports 0, counting gives 0, join and next give
    // null, and freeing does nothing.
    EXPECT_EQ(zvc_strlist_add(nullptr, "x"), 0);
    EXPECT_TRUE(cap.has_line("zvlib: strings: null list passed"));
    EXPECT_EQ(zvc_strlist_count(nullptr), 0);
    EXPECT_EQ(zvc_strlist_join(nullptr, 0), nullptr);
    EXPECT_EQ(zvc_strlist_next(nullptr), nullptr);
    zvc_strlist_free(nullptr);
}

TEST(Strlist, JoinDirectionsAndCache)
{
    List l(zvc_strlist_new(0));
    EXPECT_EQ(join(l.get(), 0), "");  // empty text, not absent
    zvc_strlist_add(l.get(), "ab");
    zvc_strlist_add(l.get(), "cd");
    EXPECT_EQ(join(l.get(), 0), "abcd");
    // The helper has freed the first result by now, so a repeated join must not hand out that same
    // memory.
    EXPECT_EQ(join(l.get(), 0), "abcd");
    // Direction 1 reverses the order of the items, not their characters.
    EXPECT_EQ(join(l.get(), 1), "cdab");
    // An unknown direction gives null and must leave the list usable for the next join.
    EXPECT_EQ(join(l.get(), 2), "<null>");
    EXPECT_EQ(join(l.get(), 1), "cdab");
    zvc_strlist_add(l.get(), "ef");
    // A text added after a join has to appear in the next one, in both directions; a result kept
    // from before the add would fail here.
    EXPECT_EQ(join(l.get(), 1), "efcdab");
    EXPECT_EQ(join(l.get(), 0), "abcdef");
}

TEST(Strlist, WalkBothWaysAndAddDuringWalk)
{
    List l(zvc_strlist_new(0));
    EXPECT_TRUE(strlist_items(l.get(), 0).empty());
    EXPECT_TRUE(strlist_items(l.get(), 1).empty());
    for (const char *t : {"a", "b", "c"}) zvc_strlist_add(l.get(), t);
    EXPECT_EQ(strlist_items(l.get(), 0), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(strlist_items(l.get(), 1), (std::vector<std::string>{"c", "b", "a"}));

    // A text added before the walk reaches the end is seen; one added after is not.
    zvc_strlist_rewind(l.get(), 0);
    EXPECT_STREQ(zvc_strlist_next(l.get()), "a");
    zvc_strlist_add(l.get(), "d");
    // The list itself holds the walk's position, as next takes no other argument, so two walks
    // over one list would disturb each other.
    EXPECT_STREQ(zvc_strlist_next(l.get()), "b");
    EXPECT_STREQ(zvc_strlist_next(l.get()), "c");
    EXPECT_STREQ(zvc_strlist_next(l.get()), "d");
    EXPECT_EQ(zvc_strlist_next(l.get()), nullptr);
    zvc_strlist_add(l.get(), "e");
    EXPECT_EQ(zvc_strlist_next(l.get()), nullptr);

    zvc_strlist_rewind(l.get(), 7);  // ignored: the finished walk stays finished
    EXPECT_EQ(zvc_strlist_next(l.get()), nullptr);
}

TEST(Strlist, AppendWithSeparator)
{
    List src(zvc_strlist_new(0));
    for (const char *t : {"a", "b", "c"}) zvc_strlist_add(src.get(), t);
    List with(zvc_strlist_new(0)), without(zvc_strlist_new(0));
    EXPECT_EQ(zvc_strlist_append(with.get(), src.get(), "S"), 1);
    // The separator goes in as an item of its own, between texts but not after the last: three
    // texts become five items.
    EXPECT_EQ(strlist_items(with.get(), 0), (std::vector<std::string>{"a", "S", "b", "S", "c"}));
    EXPECT_EQ(zvc_strlist_append(without.get(), src.get(), nullptr), 1);
    EXPECT_EQ(strlist_items(without.get(), 0), (std::vector<std::string>{"a", "b", "c"}));
    // A null source counts as an empty one and succeeds, while a null destination fails.
    EXPECT_EQ(zvc_strlist_append(without.get(), nullptr, "S"), 1);
    EXPECT_EQ(zvc_strlist_append(nullptr, src.get(), "S"), 0);

    // A refusal stops the append; what was added stays.
    List small(zvc_strlist_new(4));
    // The total must stay below 4: "a", "S" and "b" make 3, and the next "S" would reach 4, so "c"
    // is not added either.
    EXPECT_EQ(zvc_strlist_append(small.get(), src.get(), "S"), 0);
    EXPECT_EQ(join(small.get(), 0), "aSb");
}

TEST(Strlist, ContainsIsExact)
{
    List l(zvc_strlist_new(0));
    zvc_strlist_add(l.get(), "Abc");
    // Only the whole text in the same case matches, neither a prefix nor another spelling. A null
    // text or list counts as not found.
    EXPECT_EQ(zvc_strlist_contains(l.get(), "Abc"), 1);
    EXPECT_EQ(zvc_strlist_contains(l.get(), "abc"), 0);
    EXPECT_EQ(zvc_strlist_contains(l.get(), "Ab"), 0);
    EXPECT_EQ(zvc_strlist_contains(l.get(), nullptr), 0);
    EXPECT_EQ(zvc_strlist_contains(nullptr, "Abc"), 0);
}
