// Rule lists shared between settings records (zv_listshare): one compiled list for a file
// that did not change; a new one when its identity, size, times or content changed; freed
// with the last reference; and shared and given back from many threads at once.
#include "log_capture.h"
#include "tmpdir.h"
#include "zv_listshare.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both texts are 35 bytes long, since alice and carol have five letters each. A change from one to
// the other therefore cannot be seen in the file size, which the cases below rely on.
constexpr const char *kDeny = "[version=2]\ndeny any regex ^alice@\n";
constexpr const char *kOther = "[version=2]\ndeny any regex ^carol@\n";  // same size

// Sets the modification time of path (the change time moves with it).
void set_mtime(const std::string &path, time_t when)
{
    // The first entry is the access time, the second the modification time, both in whole seconds.
    // The change time cannot be set this way: the kernel moves it to the present.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each case shares the file, changes it or not, and shares it twice more while the first list is
// still held. Unchanged, all three calls give one list with three references. Changed, the first
// call holds the old list and the other two the new one.
TEST(ListShare, AnUnchangedFileIsSharedAChangedOneReadAgain)
{
    struct Case {
        const char *name;
        std::function<void(const TempDir &, const std::string &)> change;  // null: unchanged
    };
    const std::vector<Case> cases = {
        {"unchanged", nullptr},
        {"same content and times written again (change time moves)",
         [](const TempDir &d, const std::string &p) {
             // The times are read before the write, so that the old modification time can be put
             // back after it. Size, content and modification time then match the list already
             // held.
             struct stat st {};
             ASSERT_EQ(stat(p.c_str(), &st), 0);
             d.write("deny.list", kDeny);
             set_mtime(p, st.st_mtime);
         }},
        {"other content of the same size and time",
         [](const TempDir &d, const std::string &p) {
             struct stat st {};
             ASSERT_EQ(stat(p.c_str(), &st), 0);
             // With the same size and the modification time put back, neither of the two tells
             // this content from the old one.
             d.write("deny.list", kOther);
             set_mtime(p, st.st_mtime);
         }},
        {"longer", [](const TempDir &d, const std::string &) { d.write("deny.list", std::string(kDeny) + "allow any exact <x@example.org>\n"); }},
        {"replaced by another file (rename)",
         [](const TempDir &d, const std::string &p) {
             // The new file holds the same text, but after the rename the path leads to another
             // inode.
             const std::string other = d.write("new.list", kDeny);
             ASSERT_EQ(std::rename(other.c_str(), p.c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.write("deny.list", kDeny);
        set_mtime(path, 1700000000);
        zv_user_list_t *first = zv_share_user_list(path.c_str());
        ASSERT_NE(first, nullptr);
        if (c.change) c.change(dir, path);
        zv_user_list_t *second = zv_share_user_list(path.c_str());
        ASSERT_NE(second, nullptr);
        // Both directions are checked at once: the same pointer when unchanged, another one when
        // changed. Comparing pointers is sound because the first list is still held, so a new list
        // cannot get its address.
        EXPECT_EQ(first == second, c.change == nullptr);
        // A replaced list still counts as long as a record holds it, hence 2 after a change.
        EXPECT_EQ(zv_shared_list_count(), c.change == nullptr ? 1 : 2);
        // The newest list is the one a third record shares.
        zv_user_list_t *third = zv_share_user_list(path.c_str());
        EXPECT_EQ(third, second);
        zv_unshare_user_list(third);
        zv_unshare_user_list(first);
        // One list is left either way: in the unchanged case it has lost two of its three
        // references, in the others the old list went with its only one.
        EXPECT_EQ(zv_shared_list_count(), 1);
        zv_unshare_user_list(second);
        // The count spans the whole process, so a list left over here would also upset the counts
        // of the next case.
        EXPECT_EQ(zv_shared_list_count(), 0);
    }
}

TEST(ListShare, KindsAreKeptApartAndFailuresAreNotKept)
{
    TempDir dir;
    const std::string viruses = dir.write("viruses.list", "[version=2]\ndeny deny allow deny ^Worm\n");
    const std::string addresses = dir.write("addresses.list", "[version=1]\nany ^nobody@\n");
    zv_virus_list_t *v = zv_share_virus_list(viruses.c_str());
    zv_maddr_list_t *m = zv_share_maddr_list(addresses.c_str());
    ASSERT_NE(v, nullptr);
    ASSERT_NE(m, nullptr);
    // This takes a second reference to the virus list, which is why it is given back twice below.
    // The count stays at 2 because it counts lists, not references.
    EXPECT_EQ(zv_share_virus_list(viruses.c_str()), v);
    EXPECT_EQ(zv_shared_list_count(), 2);
    {
        LogCapture log(2);
        EXPECT_EQ(zv_share_user_list(dir.file("missing").c_str()), nullptr);
        // The pattern in the file reads a\{1, which in a POSIX basic regular expression is an
        // interval that is never closed.
        EXPECT_EQ(zv_share_maddr_list(dir.write("bad.list", "[version=1]\nto a\\{1\n").c_str()), nullptr);
    }
    EXPECT_EQ(zv_shared_list_count(), 2);
    zv_unshare_virus_list(v);
    zv_unshare_virus_list(v);
    zv_unshare_maddr_list(m);
    // Giving back a null list is allowed and changes no count; the thread test below relies on
    // this when a share fails.
    zv_unshare_user_list(nullptr);
    EXPECT_EQ(zv_shared_list_count(), 0);
}

// Reload threads share while connection threads give back the lists of finished records.
TEST(ListShare, ManyThreadsAtOnce)
{
    TempDir dir;
    const std::string path = dir.write("deny.list", kDeny);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::vector<zv_user_list_t *> held;
            for (int i = 0; i < 300; ++i) {
                // Only thread 0 rewrites the file, at rounds 0, 50, 100 and so on up to 250, with
                // the two texts in turn, so lists are replaced while the other threads share them.
                if (t == 0 && i % 50 == 0) dir.write("deny.list", i % 100 == 0 ? kOther : kDeny);
                zv_user_list_t *l = zv_share_user_list(path.c_str());
                if (l == nullptr) failed = true;
                held.push_back(l);
                // Each thread keeps its four newest lists and gives back the oldest, so references
                // to replaced lists overlap with those to new ones.
                if (held.size() > 4) {
                    zv_unshare_user_list(held.front());
                    held.erase(held.begin());
                }
            }
            for (zv_user_list_t *l : held) zv_unshare_user_list(l);
        });
    for (auto &t : threads) t.join();
    EXPECT_FALSE(failed.load());
    // Each share was matched by one give-back, so lists of all the contents seen along the way
    // must be gone.
    EXPECT_EQ(zv_shared_list_count(), 0);
}

}  // namespace
