// zvrefd's served directories: a request may name (and so have read and cured) only a file
// below a directory given with --serve-dir, however the name is spelt; without one no file
// is read by name; data sent is scanned whatever is served.
#include "refd.h"
#include "refd_util.h"
#include "wire_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kAll = 0x7;
constexpr uint32_t kCure = 0x40 | 0x1000;
constexpr int32_t kInvalidCall = 0x8000;

std::string real(const std::string &path) { return std::filesystem::canonical(path).string(); }

}  // namespace

// Every way of naming the file outside (.., a link to it, a link to a directory above the
// served one) is refused before anything is read, and a cure request leaves it as it was;
// names that resolve inside are served, through a link from outside too.
TEST(RefdServe, OnlyFilesBelowAServedDirectory)
{
    TempDir tree;
    const std::string served = tree.file("spool");
    ASSERT_EQ(mkdir(served.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((served + "/sub").c_str(), 0700), 0);
    const std::string infected = "X-ZV-Test: virus Served.A\n";
    const std::string outside = tree.write("secret", infected);
    const std::string inside = tree.write("spool/msg", infected);
    ASSERT_EQ(symlink(outside.c_str(), (served + "/link-out").c_str()), 0);
    ASSERT_EQ(symlink(tree.path().c_str(), (served + "/up").c_str()), 0);
    ASSERT_EQ(symlink(served.c_str(), tree.file("alias").c_str()), 0);
    ASSERT_EQ(symlink(inside.c_str(), (served + "/link-in").c_str()), 0);

    RefDaemon::Config config;
    config.serve = {served};
    RefDaemon d(config);
    const std::string refused_text = ": refused: " + real(outside) +
                                     " is outside the directories served for local scans (" + served + ")\n";
    struct Case {
        std::string name;
        bool part;
        bool served;
    } cases[] = {
        {outside, false, false},
        {outside, true, false},
        {served + "/sub/../../secret", false, false},
        {served + "/link-out", false, false},
        {served + "/up/secret", true, false},
        {inside, false, true},
        {served + "/sub/../msg", true, true},
        {tree.file("alias") + "/msg", false, true},
        {served + "/link-in", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cure asked for: what is served is cut, what is not stays untouched.
        ScanResult r = c.part ? scan_part(d.inet_spec(), 0, 4096, kAll | kCure, c.name)
                              : scan_local(d.local_spec(), kAll | kCure, c.name);
        ASSERT_TRUE(r.ok);
        if (c.served) {
            EXPECT_EQ(r.viruses, std::vector<std::string>{"Served.A"});
            EXPECT_EQ(r.status & 0x20, 0x20);
        } else {
            EXPECT_EQ(r.status, kInvalidCall);
            EXPECT_TRUE(r.viruses.empty());
            EXPECT_EQ(r.report, std::vector<std::string>{c.name + refused_text});
            EXPECT_TRUE(log_has(d, "result=refused: " + real(outside) + " is outside"));
        }
        EXPECT_EQ(read_file(outside), infected);
        tree.write("spool/msg", infected);  // a cure through a served name emptied it
    }
    // Data sent by the client is scanned whatever the name says.
    ScanResult sent = scan_data(d.local_spec(), kAll, outside, infected);
    ASSERT_TRUE(sent.ok);
    EXPECT_EQ(sent.viruses, std::vector<std::string>{"Served.A"});
}

// Without --serve-dir nothing is read by name; a served directory missing at start serves
// nothing until it is made, and then serves what it holds.
TEST(RefdServe, NothingServedAndADirectoryThatComesLater)
{
    TempDir tree;
    const std::string file = tree.write("msg", "X-ZV-Test: virus Served.B\n");
    {
        RefDaemon::Config none;
        none.serve.clear();
        RefDaemon d(none);
        ScanResult r = scan_local(d.local_spec(), kAll, file);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, kInvalidCall);
        EXPECT_EQ(r.report, std::vector<std::string>{file + ": refused: no directory is served for local scans "
                                                            "(zvrefd --serve-dir); send the data instead\n"});
    }
    const std::string later = tree.file("later");
    RefDaemon::Config config;
    config.serve = {later};
    RefDaemon d(config);
    EXPECT_TRUE(log_has(d, "zvrefd: served directory " + later + " does not exist (yet)"));
    ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
    const std::string inside = tree.write("later/msg", "X-ZV-Test: virus Served.B\n");
    ScanResult r = scan_local(d.local_spec(), kAll, inside);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.viruses, std::vector<std::string>{"Served.B"});
    // A directory next to it whose name begins the same is not below it.
    ASSERT_EQ(mkdir((later + "-not").c_str(), 0700), 0);
    const std::string beside = tree.write("later-not/msg", "clean\n");
    ScanResult b = scan_local(d.local_spec(), kAll, beside);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.status, kInvalidCall);
}
