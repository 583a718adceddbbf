// Rule lists under stress: concurrent searches, arbitrary file contents, the samples.
#include "list_helpers.h"
#include "log_capture.h"
#include "tmpdir.h"

#include "zv_addresses.h"
#include "zv_users.h"
#include "zv_viruses.h"
#include "zvc_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Puts the user, virus and address lists through conditions the grammar tests do not reach. Fixed
// lists and tables of queries with known answers feed run_queries, first on one thread and then on
// several that share the lists. Seeded random files then go through all three loaders, where a
// refusal is as good as a load, but a loaded list must have consistent links and survive a search.
// The last tests take a null byte, a very long line and the sample files under etc.
const char kDeny[] =
    "[version=2]\n"
    "allow from exact alice\n"
    "deny from regex ^a\n"
    "allow any subst Bob\n"
    "deny to regex example\\.com$\n";

// The four words stand for admin, sender, recipients and quarantine, in the order of the expected
// values in VirusQuery.
const char kViruses[] =
    "[version=2]\n"
    "deny deny allow allow ^test\n"
    "allow allow allow deny ^worm\n"
    "deny allow deny deny ^trojan\n";

// The inverse entry comes last because it applies to nearly every address and would hide entries
// placed after it.
const char kAddresses[] =
    "from ^root\n"
    "any ^postmaster\n"
    "to !^local\n";

struct UserQuery {
    const char *address;
    int where;
    int allowed;
};
// The names found in one message, with the expected answers: 1 for allowed, 0 for denied.
struct VirusQuery {
    std::vector<std::string> names;
    int admin, sender, rcpts, quarantinable;
};
struct MaddrQuery {
    const char *address;
    int role;
    int notifiable;
};

const UserQuery kUserQueries[] = {
    {"alice", ZV_WHERE_FROM, 1}, {"anna", ZV_WHERE_FROM, 0}, {"ANNA", ZV_WHERE_TO, 1},
    {"Bob@x", ZV_WHERE_TO, 1},   {"x@EXAMPLE.com", ZV_WHERE_TO, 0}, {"bob@example.com", ZV_WHERE_FROM, 1},
};
// In the third list "Other" has no entry, and the notify answers 0, 1, 0 are those of the
// "^trojan" line, not of "^test". The quarantine answer is 1 although "^trojan" denies it, so it
// does not rest on that name alone. An empty list of names gets 1 throughout.
const VirusQuery kVirusQueries[] = {
    {{"Test.File", "Other"}, 0, 0, 1, 1},
    {{"Worm.A", "WORM.B"}, 1, 1, 1, 0},
    {{"Other", "Trojan.X", "Test.File"}, 0, 1, 0, 1},
    {{}, 1, 1, 1, 1},
};
// "root" as a recipient gets 1 because "from ^root" decides first; the inverse entry further down
// would have given 0.
const MaddrQuery kMaddrQueries[] = {
    {"root", ZV_WHERE_FROM, 0},     {"root", ZV_WHERE_TO, 1},  {"Postmaster", ZV_WHERE_TO, 0},
    {"bob", ZV_WHERE_TO, 0},        {"bob", ZV_WHERE_FROM, 1}, {"local2", ZV_WHERE_TO, 1},
};

// Runs every query once; returns the number of wrong answers.
int run_queries(const zv_user_list_t *users, const zv_virus_list_t *viruses, const zv_maddr_list_t *maddrs,
                std::vector<Names> &names)
{
    // Wrong answers are counted, not asserted, so worker threads can add them up and the main
    // thread judges the total.
    int wrong = 0;
    for (const auto &q : kUserQueries)
        if (user_allowed(find_user(users, q.address, q.where)) != q.allowed) ++wrong;
    for (size_t i = 0; i < std::size(kVirusQueries); ++i) {
        const VirusQuery &q = kVirusQueries[i];
        // names must come from virus_names, whose order pairs names[i] with kVirusQueries[i]. The
        // four calls below share one list, so no answer may depend on where an earlier call left
        // its cursor.
        zvc_strlist_t *n = names[i].get();
        if (virus_notifiable(viruses, n, ZV_NOTIFY_ADMIN) != q.admin) ++wrong;
        if (virus_notifiable(viruses, n, ZV_NOTIFY_SENDER) != q.sender) ++wrong;
        if (virus_notifiable(viruses, n, ZV_NOTIFY_RCPTS) != q.rcpts) ++wrong;
        if (virus_quarantinable(viruses, n) != q.quarantinable) ++wrong;
    }
    for (const auto &q : kMaddrQueries)
        if (maddr_notifiable(maddrs, q.address, q.role) != q.notifiable) ++wrong;
    return wrong;
}

std::vector<Names> virus_names()
{
    // The vector owns the string lists and frees them when it goes out of scope.
    std::vector<Names> names;
    for (const auto &q : kVirusQueries) names.push_back(make_names(q.names));
    return names;
}

TEST(ListsConcurrent, ManyThreadsSearchTheSameLists)
{
    TempDir dir;
    UserList users(load_user_list(dir.write("deny.list", kDeny).c_str()));
    VirusList viruses(load_virus_list(dir.write("viruses.list", kViruses).c_str()));
    MaddrList maddrs(load_maddr_list(dir.write("addresses.list", kAddresses).c_str()));
    ASSERT_NE(users, nullptr);
    ASSERT_NE(viruses, nullptr);
    ASSERT_NE(maddrs, nullptr);
    // Searches log their matches: let them, so the log calls run concurrently too.
    LogCapture log(ZVC_LOG_DEBUG);
    {
        // The answers are right on one thread first.
        auto names = virus_names();
        // A wrong table or rule stops the test here, so a failure further down points to the
        // concurrent run.
        ASSERT_EQ(run_queries(users.get(), viruses.get(), maddrs.get(), names), 0);
    }
    // One round checks 6 user, 16 virus and 6 address answers, so 8 threads with 150 rounds check
    // 33,600.
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::atomic<int> wrong{0};
    // Holds the workers back until all have been started, so that their searches overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Captures by reference, which holds because the threads are joined before the lists and
        // counters go out of scope.
        threads.emplace_back([&] {
            // Each message has its own name lists: their cursors are per thread.
            auto names = virus_names();
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) wrong += run_queries(users.get(), viruses.get(), maddrs.get(), names);
        });
    }
    // Has to come before the joins, or the workers would spin forever and join would never return.
    go = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Shows that matches really were logged during the searches; the single-threaded pass writes
    // this line too.
    EXPECT_TRUE(log.contains("zvlib: users: address anna is appropriated for RE ^a"));
}

// Text made of the pieces that steer the reader, lines longer than a chunk and raw bytes.
std::string random_list(std::mt19937 &rng)
{
    // The line break is listed three times to make it more likely, which keeps many lines short.
    static const std::vector<std::string> pieces = {
        "allow", "deny", "from", "to", "any", "exact", "subst", "regex", "[version=", "[VERSION", "]", "=",
        "0", "1", "2", "3", "4294967295", "\"", "!", "#", " ", "\t", "\n", "\n", "\n", "\r\n", "\\(", "\\)",
        "[", "*", "^", "$", "\\{", "a", "b.c", "@", std::string(130, 'x'),
    };
    // The upper bound is inclusive, so one value more than there are pieces can come up; that
    // value picks a raw byte.
    std::uniform_int_distribution<size_t> pick(0, pieces.size());
    // Drawn as int and cast later, because the standard does not allow the distribution over char
    // types.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 60);
    std::string text;
    int n = length(rng);
    for (int i = 0; i < n; ++i) {
        size_t k = pick(rng);
        if (k < pieces.size())
            text += pieces[k];
        else
            text += static_cast<char>(byte(rng));
    }
    return text;
}

TEST(ListsRobust, ArbitraryContentLoadsOrFailsCleanly)
{
    TempDir dir;
    // The fixed seed repeats the same files on every run with the same standard library; each call
    // to random_list moves the generator on.
    std::mt19937 rng(20240607);
    LogCapture log(ZVC_LOG_ERRORS);
    int loaded = 0;
    for (int i = 0; i < 400; ++i) {
        // The entry put in front on odd rounds is in user-list form, so it mainly takes the user
        // reader further. The address reader refuses version 2 as soon as an entry follows.
        std::string content = random_list(rng);
        // Most files fail at their first line; a version line and good entries in front
        // make the reader go deeper.
        if (i % 2 == 1) content = "[version=2]\nallow any exact a\n" + content;
        // The file is overwritten each round, so all three loaders must read it before the next
        // write.
        std::string path = dir.write("random.list", content);
        UserList users(load_user_list(path.c_str()));
        VirusList viruses(load_virus_list(path.c_str()));
        MaddrList maddrs(load_maddr_list(path.c_str()));
        if (users != nullptr) {
            ++loaded;
            EXPECT_TRUE(links_consistent(users.get()));
            // The result is dropped, since random rules have no known answer; the search just has
            // to return.
            find_user(users.get(), "alice@example.com", ZV_WHERE_ANY);
        }
        if (viruses != nullptr) {
            ++loaded;
            EXPECT_TRUE(links_consistent(viruses.get()));
            find_virus(viruses.get(), "Worm.Generic");
        }
        if (maddrs != nullptr) {
            ++loaded;
            EXPECT_TRUE(links_consistent(maddrs.get()));
            maddr_notifiable(maddrs.get(), "bob@example.com", ZV_WHERE_TO);
        }
    }
    // Guards against an empty pass: if every file were refused, the checks on loaded lists would
    // never run. It counts lists, so one file can add up to three.
    EXPECT_GT(loaded, 0);
}

TEST(ListsRobust, NullBytesAndLongLinesDoNotOverrun)
{
    TempDir dir;
    std::string content = "[version=2]\ndeny any exact bo";
    // Appended as a single character, because a null byte inside the literal would end the string
    // there.
    content += '\0';
    content += "bignored\n";
    content += "deny any exact " + std::string(5000, 'y') + "\n";
    LogCapture log(ZVC_LOG_ERRORS);
    // The first entry ends at the null byte; the long line's tail ("yyy...") is no entry.
    EXPECT_EQ(load_user_list(dir.write("deny.list", content).c_str()), nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"zvlib: users: wrong line(4)"}));
}

TEST(ListSamples, ShippedSamplesLoadAndSayWhatTheyDocument)
{
    // Reads the samples from the source tree, so editing those files can require new expectations
    // below.
    const std::string etc = std::string(ZV_SOURCE_DIR) + "/etc/";
    LogCapture log(ZVC_LOG_ERRORS);
    UserList users(load_user_list((etc + "deny.list").c_str()));
    VirusList viruses(load_virus_list((etc + "unnotifiable_viruses.list").c_str()));
    MaddrList maddrs(load_maddr_list((etc + "unnotifiable_addresses.list").c_str()));
    ASSERT_NE(users, nullptr) << log.text();
    ASSERT_NE(viruses, nullptr) << log.text();
    ASSERT_NE(maddrs, nullptr) << log.text();

    EXPECT_EQ(user_allowed(find_user(users.get(), "<abuse@lists.example.com>", ZV_WHERE_TO)), 1);
    // The same address is allowed as a recipient and denied as a sender, so this pair checks the
    // role as well as the pattern.
    EXPECT_EQ(user_allowed(find_user(users.get(), "<abuse@lists.example.com>", ZV_WHERE_FROM)), 0);
    EXPECT_EQ(user_allowed(find_user(users.get(), "<monitor-7@example.com>", ZV_WHERE_FROM)), 0);
    EXPECT_EQ(user_allowed(find_user(users.get(), "<Test Account@example.com>", ZV_WHERE_TO)), 0);
    EXPECT_EQ(user_allowed(find_user(users.get(), "<bob@example.com>", ZV_WHERE_ANY)), 1);

    // The two viruses differ in opposite ways: this one may be reported to recipients but not
    // quarantined, the worm below may be quarantined but not reported to the sender.
    Names eicar = make_names({"EICAR-Test-File"});
    EXPECT_EQ(virus_notifiable(viruses.get(), eicar.get(), ZV_NOTIFY_RCPTS), 1);
    EXPECT_EQ(virus_notifiable(viruses.get(), eicar.get(), ZV_NOTIFY_ADMIN), 0);
    EXPECT_EQ(virus_quarantinable(viruses.get(), eicar.get()), 0);
    Names worm = make_names({"Email-Worm.Generic"});
    EXPECT_EQ(virus_notifiable(viruses.get(), worm.get(), ZV_NOTIFY_SENDER), 0);
    EXPECT_EQ(virus_quarantinable(viruses.get(), worm.get()), 1);

    EXPECT_EQ(maddr_notifiable(maddrs.get(), "postmaster@example.com", ZV_WHERE_TO), 0);
    EXPECT_EQ(maddr_notifiable(maddrs.get(), "MAILER-DAEMON@example.com", ZV_WHERE_FROM), 0);
    EXPECT_EQ(maddr_notifiable(maddrs.get(), "root@example.com", ZV_WHERE_FROM), 0);
    EXPECT_EQ(maddr_notifiable(maddrs.get(), "root@example.com", ZV_WHERE_TO), 1);
    EXPECT_EQ(maddr_notifiable(maddrs.get(), "bob@elsewhere.org", ZV_WHERE_TO), 1);
    // The capture has been open since before loading, so this covers errors from the loads and the
    // searches alike.
    EXPECT_EQ(log.text(), "");
}

}  // namespace
