// Spool and quarantine files on real files in temporary directories: naming modes and
// permissions, path conversion for the daemon, the quarantine move within and across file
// systems, copies of file parts, whole reads and writes, and concurrent creation.
#include "log_capture.h"
#include "store_helpers.h"
#include "tmpdir.h"
#include "zv_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <linux/fs.h>
#include <map>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Called after every successful rename of this process while set: stands for another
// account acting on the new name before the code that renamed goes on.
std::function<void(const char *)> g_after_rename;

// What a sync or a rename of this process touched, in order, while g_sync_log is set:
// "file" or "dir" with the inode synced, "rename" with the new name's inode.
struct SyncEvent {
    std::string what;
    // An inode identifies the file across a rename, when its path changes, so a sync under the old
    // name and the rename to the new one can be matched.
    ino_t ino;
};
// The vector belongs to the test that sets this. The pointer has no lock and must go back to null
// before the vector ends, or a later rename or fsync would write through a dangling pointer.
std::vector<SyncEvent> *g_sync_log = nullptr;
// While set, a directory sync fails with EIO (a disk that fails).
bool g_fail_dir_sync = false;

// This binary's rename: the C library's, then g_after_rename.
extern "C" int rename(const char *from, const char *to)
{
    using Rename = int (*)(const char *, const char *);
    // RTLD_NEXT looks up the definition that follows this binary's own; a plain call to rename
    // would come back here without end. The static is initialised once, even when several threads
    // rename at the same time.
    static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    const int result = real(from, to);
    struct stat st {};
    // The result is tested first, so after a failed rename no further call is made here and errno
    // is still the one move_file sees. The lstat must come before the hook below, which may put
    // something else under the new name.
    if (result == 0 && g_sync_log != nullptr && lstat(to, &st) == 0) g_sync_log->push_back({"rename", st.st_ino});
    // The hook runs before the caller learns that its rename succeeded, so whatever it does to the
    // name is in place when move_file goes on.
    if (result == 0 && g_after_rename) g_after_rename(to);
    return result;
}

// This binary's fsync: logged, and failed for directories while g_fail_dir_sync is set.
extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    // Looked up in the same way as the real rename above, and for the same reason.
    static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    // When fstat fails, as for a bad descriptor, nothing is logged or simulated and the real fsync
    // reports the error.
    const bool known = fstat(fd, &st) == 0;
    // Logged before the outcome is known, so a directory sync that is made to fail below is in the
    // log as well.
    if (known && g_sync_log != nullptr) g_sync_log->push_back({S_ISDIR(st.st_mode) ? "dir" : "file", st.st_ino});
    // File syncs still go through, so a test can fail the directory step alone.
    if (known && S_ISDIR(st.st_mode) && g_fail_dir_sync) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

namespace {

// Bytes 0..n-1 of a recognisable pattern (no two neighbouring chunks alike).
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    // The values run from 0 to 250 and step by 7: byte 0 is 0, byte 1 is 7, byte 36 is 252 % 251 =
    // 1. The i / 4096 term shifts the sequence at each chunk: byte 4096 is (28672 + 1) % 251 = 59.
    // The text holds zero bytes, so it must be handled by length and not as a C string.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) % 251);
    return s;
}

// A created file: descriptor and path, closed and kept on disk at the end.
struct Created {
    // -1 stands for a failed creation, which the destructor then leaves alone.
    int fd = -1;
    std::string path;
    ~Created()
    {
        if (fd >= 0) close(fd);
    }
};

// Checks the contract on the output name in both outcomes: a name with a valid descriptor, null
// with -1. Tests that go through here need not repeat that.
Created create(const zv_file_settings_t *settings)
{
    Created c;
    // A marker that is neither null nor a real string: if a failing call left the output
    // untouched, the null check below would catch it.
    char *name = reinterpret_cast<char *>(1);
    c.fd = zv_create_tmpfile(settings, &name);
    if (c.fd >= 0) {
        EXPECT_NE(name, nullptr);
        c.path = take(name);
    } else {
        EXPECT_EQ(name, nullptr);
    }
    return c;
}

}  // namespace

// ---- creation ----

TEST(StoreCreateTmpfile, NameShapesOfTheNamingModes)
{
    TempDir dir;
    struct Case {
        int naming;
        const char *prefix;
        // The '~' in the Rand48 shapes comes from the range of lrand48: its values stay below
        // 2^31, so of the eight hexadecimal digits the first is at most 7 (7FFFFFFF).
        std::string shape;  // the file name after "<dir>/"
    } cases[] = {
        {ZV_NAMING_STD, "zelvo.tmp.", "zelvo.tmp.??????"},
        {ZV_NAMING_STD, "", "??????"},
        {ZV_NAMING_RAND48, "zelvo.tmp.", "zelvo.tmp.~%%%%%%%"},
        {ZV_NAMING_RAND48, "q-", "q-~%%%%%%%"},
        {ZV_NAMING_TAI, "zelvo.tmp.", "##########.##########.zelvo.tmp.??????"},
    };
    for (const auto &c : cases) {
        Settings s(dir.path(), c.naming, 0600, c.prefix);
        // Bracketed by the clock the names are made from: time() runs on a coarser clock
        // that can still show the previous second when gettimeofday shows the next.
        timeval before{}, after{};
        gettimeofday(&before, nullptr);
        Created f = create(s.get());
        gettimeofday(&after, nullptr);
        ASSERT_GE(f.fd, 0) << c.naming;
        const std::string head = dir.path() + "/";
        ASSERT_EQ(f.path.substr(0, head.size()), head);
        const std::string name = f.path.substr(head.size());
        EXPECT_TRUE(has_shape(name, c.shape)) << name;
        if (c.naming == ZV_NAMING_TAI) {
            // With a name such as "1234567890.0000000042.zelvo.tmp.", characters 0 to 9 are the
            // seconds, 10 is the dot and 11 to 20 are the microseconds. stol reads base 10 by
            // default, so the leading zeros do not make the number octal.
            const long seconds = std::stol(name.substr(0, 10));
            const long micros = std::stol(name.substr(11, 10));
            EXPECT_GE(seconds, before.tv_sec);
            EXPECT_LE(seconds, after.tv_sec);
            // The field is ten digits wide, but a microsecond part stays below one million.
            EXPECT_LT(micros, 1000000);
        }
        // A regular file, open for reading and writing, not inherited by children.
        struct stat st {};
        ASSERT_EQ(lstat(f.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        ASSERT_EQ(write(f.fd, "abc", 3), 3);
        char back[3] = {};
        // pread takes its own offset, so it reads from the start although the write has left the
        // file position at 3.
        ASSERT_EQ(pread(f.fd, back, 3, 0), 3);
        EXPECT_EQ(std::string(back, 3), "abc");
        EXPECT_TRUE(fcntl(f.fd, F_GETFD) & FD_CLOEXEC);
    }
}

TEST(StoreCreateTmpfile, PermissionsOfTheNamingModes)
{
    TempDir dir;
    // The umask belongs to the whole process, so the old value is kept and put back at the end.
    // 022 takes write permission from group and others, which makes 0666 into 0644; the modes
    // 0600, 0640 and 0644 pass through it unchanged, so the 0666 rows are the ones that tell the
    // naming modes apart.
    const mode_t saved = umask(022);
    struct Case {
        int naming;
        uint16_t permissions;
        mode_t expected;
    } cases[] = {
        {ZV_NAMING_STD, 0600, 0600},    {ZV_NAMING_STD, 0640, 0640},    {ZV_NAMING_STD, 0644, 0644},
        {ZV_NAMING_TAI, 0600, 0600},    {ZV_NAMING_TAI, 0640, 0640},    {ZV_NAMING_RAND48, 0600, 0600},
        {ZV_NAMING_RAND48, 0640, 0640}, {ZV_NAMING_RAND48, 0666, 0644},  // the umask applies to Rand48
        {ZV_NAMING_STD, 0666, 0666},    // fchmod is not subject to the umask
    };
    for (const auto &c : cases) {
        Settings s(dir.path(), c.naming, c.permissions);
        LogCapture cap(5);
        Created f = create(s.get());
        ASSERT_GE(f.fd, 0);
        EXPECT_EQ(mode_of(f.path), c.expected) << "naming " << c.naming << " permissions " << std::oct << c.permissions;
        char octal[16];
        // The '#' flag puts a zero in front, so 0600 is printed as "0600", the form the log line
        // carries.
        std::snprintf(octal, sizeof octal, "%#o", static_cast<unsigned>(c.permissions));
        EXPECT_TRUE(cap.has_line(pid_tag() + "files: open tmpfile (" + std::to_string(f.fd) + ") " + f.path + " " +
                                 octal))
            << cap.text();
    }
    umask(saved);
}

TEST(StoreCreateTmpfile, WrongParameters)
{
    TempDir dir;
    Settings good(dir.path(), ZV_NAMING_STD);
    // A copy of valid settings with a single field set to null, so that nothing but that field can
    // be the cause of the refusal.
    zv_file_settings_t no_dir = *good.get();
    no_dir.directory = nullptr;
    zv_file_settings_t no_prefix = *good.get();
    no_prefix.prefix = nullptr;
    const std::string params = pid_tag() + "files: cannot open tmpfile - wrong parameters passed";
    const std::string naming = pid_tag() + "files: cannot open tmpfile - wrong filenaming mode";
    struct Case {
        const zv_file_settings_t *settings;
        // False passes a null pointer in place of the address that receives the name.
        bool with_name;
        std::string message;
    } cases[] = {
        {nullptr, true, params},
        {good.get(), false, params},
        {&no_dir, true, params},
        {&no_prefix, true, params},
    };
    for (const auto &c : cases) {
        LogCapture cap(2);
        // The marker shows that the output is set to null even when the parameters themselves are
        // refused.
        char *name = reinterpret_cast<char *>(1);
        EXPECT_EQ(zv_create_tmpfile(c.settings, c.with_name ? &name : nullptr), -1);
        if (c.with_name) {
            EXPECT_EQ(name, nullptr);
        }
        EXPECT_EQ(cap.lines(), std::vector<std::string>{c.message});
    }
    // Directory and prefix are valid here, so the refusal must come from the mode, and it has a
    // message of its own.
    for (int mode : {0, 4, -1}) {
        Settings bad(dir.path(), mode);
        LogCapture cap(2);
        char *name = reinterpret_cast<char *>(1);
        EXPECT_EQ(zv_create_tmpfile(bad.get(), &name), -1);
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(cap.lines(), std::vector<std::string>{naming});
    }
    // Both loops used this directory; a refused call must not leave a file in it.
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(StoreCreateTmpfile, MissingDirectoryNamesTheFileTried)
{
    TempDir dir;
    const std::string missing = dir.file("none");
    struct Case {
        int naming;
        // The shape of the name in the log line. It shows that the message gives the full name
        // that was tried, with the random part filled in, and not the template.
        std::string tried;
    } cases[] = {
        {ZV_NAMING_STD, "zelvo.tmp.??????"},
        {ZV_NAMING_RAND48, "zelvo.tmp.~%%%%%%%"},
        {ZV_NAMING_TAI, "##########.##########.zelvo.tmp.??????"},
    };
    for (const auto &c : cases) {
        Settings s(missing, c.naming);
        LogCapture cap(2);
        Created f = create(s.get());
        EXPECT_EQ(f.fd, -1);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << cap.text();  // Rand48 stops at the first error other than EEXIST
        const std::string head = pid_tag() + "files: cannot open tmpfile " + missing + "/";
        const std::string tail = " - (2) No such file or directory";
        // Makes sure that something stands between head and tail. Without this check the unsigned
        // subtractions below could wrap around on a short line.
        ASSERT_GT(lines[0].size(), head.size() + tail.size()) << lines[0];
        EXPECT_EQ(lines[0].substr(0, head.size()), head);
        EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
        // Cuts the tried file name out of the middle: it begins after the head and is as long as
        // the line without head and tail.
        EXPECT_TRUE(has_shape(lines[0].substr(head.size(), lines[0].size() - head.size() - tail.size()), c.tried))
            << lines[0];
    }
}

TEST(StoreCreateTmpfile, ConcurrentCreationGivesUniqueFiles)
{
    TempDir dir;
    const int threads = 8;
    const int per_thread = 60;
    // Sized before the threads start, so each thread appends to its own element and the outer
    // vector does not change; that is why no lock is needed.
    std::vector<std::vector<std::string>> names(threads);
    std::atomic<int> failures{0};
    {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value because the loop goes on changing it while the thread runs.
            // The captured references stay valid since the threads are joined inside this block.
            pool.emplace_back([&, t] {
                const int modes[] = {ZV_NAMING_STD, ZV_NAMING_RAND48, ZV_NAMING_TAI};
                // The two remainders combine differently: threads 0 to 5 cover the six pairs of
                // naming mode and permissions, and 6 and 7 repeat the first two.
                Settings s(dir.path(), modes[t % 3], t % 2 ? 0640 : 0600);
                for (int i = 0; i < per_thread; ++i) {
                    char *name = nullptr;
                    int fd = zv_create_tmpfile(s.get(), &name);
                    if (fd < 0 || name == nullptr) {
                        ++failures;
                        // Without a descriptor and a name there is nothing to write or record, so
                        // the thread goes on with the next file.
                        continue;
                    }
                    const std::string content = std::to_string(t) + ":" + std::to_string(i);
                    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) ++failures;
                    close(fd);
                    names[t].push_back(take(name));
                }
            });
        }
        // The names are read without a lock below, which is sound once the threads have ended.
        for (auto &th : pool) th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> unique;
    for (int t = 0; t < threads; ++t) {
        for (size_t i = 0; i < names[t].size(); ++i) {
            unique.insert(names[t][i]);
            // Every file holds what its creator wrote: no two creators shared a file.
            EXPECT_EQ(read_file(names[t][i]), std::to_string(t) + ":" + std::to_string(i));
        }
    }
    // 8 threads times 60 files make 480. The set shows that no name was handed out twice, the
    // directory count that no stray file was left.
    EXPECT_EQ(unique.size(), static_cast<size_t>(threads * per_thread));
    EXPECT_EQ(entries(dir.path()).size(), static_cast<size_t>(threads * per_thread));
}

// ---- spool files spread over subdirectories ----

// Spool files go to the subdirectories "0" to "f" in turn, each made on first use with the
// spool directory's own permission bits (whatever the umask), named as the mode says; a
// subdirectory removed meanwhile is made again for the next file, without a message.
TEST(StoreSpoolFile, SpreadOverSubdirectoriesInTurn)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0710), 0);
    Settings s(dir.path(), ZV_NAMING_STD);
    LogCapture log(2);
    std::vector<std::string> paths;
    const mode_t umask_before = umask(077);
    for (unsigned i = 0; i < 2 * ZV_SPOOL_FANOUT; ++i) {
        char *name = nullptr;
        const int fd = zv_create_spool_file(s.get(), &name);
        ASSERT_GE(fd, 0);
        close(fd);
        paths.push_back(take(name));
    }
    umask(umask_before);
    std::map<std::string, int> per_dir;
    for (const std::string &p : paths) {
        const std::filesystem::path path(p);
        EXPECT_EQ(path.parent_path().parent_path(), dir.path());
        EXPECT_TRUE(path.filename().string().starts_with("zelvo.tmp.")) << p;
        ++per_dir[path.parent_path().filename()];
    }
    ASSERT_EQ(per_dir.size(), size_t{ZV_SPOOL_FANOUT});
    for (const auto &[sub, n] : per_dir) {
        EXPECT_EQ(n, 2) << sub;
        struct stat st {};
        ASSERT_EQ(lstat((dir.path() + "/" + sub).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0710u) << sub;
    }
    for (const std::string &p : paths) unlink(p.c_str());
    // Every subdirectory cleared away (a tmpfs spool emptied under a running filter).
    for (const auto &[sub, n] : per_dir) ASSERT_EQ(rmdir((dir.path() + "/" + sub).c_str()), 0);
    for (unsigned i = 0; i < ZV_SPOOL_FANOUT; ++i) {
        char *name = nullptr;
        const int fd = zv_create_spool_file(s.get(), &name);
        ASSERT_GE(fd, 0);
        close(fd);
        unlink(take(name).c_str());
    }
    EXPECT_EQ(log.text(), "");
}

// A name in the spool directory that is not a directory of the filter's own (a symbolic
// link to a directory of someone's choice, a file) takes no spool file: the creation
// fails with a message, nothing is written through the link, and the other
// subdirectories go on serving.
TEST(StoreSpoolFile, PlantedEntriesAreRefused)
{
    TempDir dir, elsewhere;
    Settings s(dir.path(), ZV_NAMING_STD);
    LogCapture log(2);
    for (unsigned i = 0; i < ZV_SPOOL_FANOUT; ++i) {
        const std::string sub = dir.path() + "/" + "0123456789abcdef"[i];
        if (i % 2 == 0)
            ASSERT_EQ(symlink(elsewhere.path().c_str(), sub.c_str()), 0);
        else
            dir.write(std::string(1, "0123456789abcdef"[i]), "planted");
    }
    for (unsigned i = 0; i < 2 * ZV_SPOOL_FANOUT; ++i) {
        char *name = nullptr;
        EXPECT_EQ(zv_create_spool_file(s.get(), &name), -1);
        EXPECT_EQ(name, nullptr);
    }
    EXPECT_EQ(entry_count(elsewhere.path()), 0u);
    EXPECT_TRUE(log.has_line("zvlib: files: " + dir.path() + "/0 is not a spool directory of the filter's own"))
        << log.text();
    EXPECT_TRUE(log.has_line("zvlib: files: " + dir.path() + "/1 is not a spool directory of the filter's own"))
        << log.text();
}

// Many connection threads create spool files at once: every one gets a file of its own,
// spread evenly, and the subdirectories are made once each whatever the race.
TEST(StoreSpoolFile, ConcurrentCreationGivesUniqueFiles)
{
    TempDir dir;
    Settings s(dir.path(), ZV_NAMING_STD);
    const int threads = 16;
    const int per_thread = 2 * ZV_SPOOL_FANOUT;
    std::vector<std::vector<std::string>> names(threads);
    std::atomic<int> failures{0};
    {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    char *name = nullptr;
                    const int fd = zv_create_spool_file(s.get(), &name);
                    if (fd < 0 || name == nullptr) {
                        ++failures;
                        continue;
                    }
                    close(fd);
                    names[t].push_back(take(name));
                }
            });
        }
        for (auto &th : pool) th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> unique;
    for (const auto &list : names) unique.insert(list.begin(), list.end());
    EXPECT_EQ(unique.size(), static_cast<size_t>(threads * per_thread));
    EXPECT_EQ(entry_count(dir.path()), size_t{ZV_SPOOL_FANOUT});
    for (const auto &e : entries(dir.path()))
        EXPECT_EQ(entry_count(dir.path() + "/" + e), static_cast<size_t>(threads * per_thread / ZV_SPOOL_FANOUT)) << e;
}

// A finished message's spool file is kept, emptied, and handed to the next message of the
// same spool directory instead of a new file; the Tai naming mode (names that tell when a
// file was made) and another spool directory never get it; the pool is bounded; clearing
// it removes the kept files, and a closed pool keeps nothing more.
TEST(StoreSpoolPool, FinishedFilesAreReusedEmptied)
{
    TempDir dir, other;
    Settings s(dir.path(), ZV_NAMING_STD);
    Settings tai(dir.path(), ZV_NAMING_TAI);
    Settings elsewhere(other.path(), ZV_NAMING_STD);
    LogCapture log(2);
    char *name = nullptr;
    int fd = zv_create_spool_file(s.get(), &name);
    ASSERT_GE(fd, 0);
    const std::string first = take(name);
    ASSERT_EQ(write(fd, "message one", 11), 11);
    close(fd);
    EXPECT_FALSE(zv_recycle_spool_file(tai.get(), first.c_str()));
    ASSERT_TRUE(zv_recycle_spool_file(s.get(), first.c_str()));
    EXPECT_EQ(read_file(first), "");  // emptied at once: nothing of the message stays
    // Neither a Tai creation nor another spool directory takes it.
    fd = zv_create_spool_file(tai.get(), &name);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_NE(take(name), first);
    fd = zv_create_spool_file(elsewhere.get(), &name);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(std::filesystem::path(take(name)).parent_path().parent_path(), other.path());
    fd = zv_create_spool_file(s.get(), &name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(take(name), first);
    ASSERT_EQ(write(fd, "two", 3), 3);
    close(fd);
    EXPECT_EQ(read_file(first), "two");
    // Bounded: of more finished files than the pool holds, the rest are the caller's to remove.
    std::vector<std::string> made;
    for (int i = 0; i < 300; ++i) {
        fd = zv_create_spool_file(s.get(), &name);
        ASSERT_GE(fd, 0);
        close(fd);
        made.push_back(take(name));
    }
    int kept = 0;
    for (const std::string &p : made) {
        if (zv_recycle_spool_file(s.get(), p.c_str()))
            ++kept;
        else
            unlink(p.c_str());
    }
    EXPECT_EQ(kept, 256);
    zv_spool_pool_clear(true);
    for (const std::string &p : made) EXPECT_FALSE(exists(p)) << p;
    EXPECT_FALSE(zv_recycle_spool_file(s.get(), first.c_str()));  // closed: removed by the caller
    EXPECT_TRUE(exists(first));
    unlink(first.c_str());
    zv_spool_pool_clear(false);
    EXPECT_EQ(log.text(), "");
}

// A kept file that was changed in the spool meanwhile (given content, a second link, or
// replaced by a symbolic link) is not handed out: it is removed and a new file made, and
// nothing is written through the link.
TEST(StoreSpoolPool, ChangedFilesAreNotReused)
{
    TempDir dir, elsewhere;
    Settings s(dir.path(), ZV_NAMING_STD);
    const std::string target = elsewhere.write("target", "");
    const std::vector<std::function<void(const std::string &)>> changes = {
        [](const std::string &p) {
            const int f = open(p.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(f, 0);
            ASSERT_EQ(write(f, "planted", 7), 7);
            close(f);
        },
        [&](const std::string &p) { ASSERT_EQ(link(p.c_str(), (elsewhere.path() + "/second").c_str()), 0); },
        [&](const std::string &p) {
            ASSERT_EQ(unlink(p.c_str()), 0);
            ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
        },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        char *name = nullptr;
        int fd = zv_create_spool_file(s.get(), &name);
        ASSERT_GE(fd, 0);
        close(fd);
        const std::string kept = take(name);
        ASSERT_TRUE(zv_recycle_spool_file(s.get(), kept.c_str()));
        changes[i](kept);
        fd = zv_create_spool_file(s.get(), &name);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "new", 3), 3);
        close(fd);
        const std::string made = take(name);
        EXPECT_NE(made, kept);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << "the changed file stays";
        unlink(made.c_str());
    }
    EXPECT_EQ(read_file(target), "");
    zv_spool_pool_clear(false);
}

// ---- path for the daemon ----

TEST(StoreNormalizePath, PrefixAndStripTable)
{
    struct Case {
        const char *path;
        const char *prefix;
        // For "/var/spool/x" strip 1 takes the leading slash, 2 also "var/", 3 also "spool/", and
        // 4 is refused as nothing would remain. Without a leading slash strip 1 already takes
        // "var/". A run of slashes counts as one separator while stripping, but the part that is
        // kept is not tidied: "spool///x" stays as it is. With an empty or null prefix the strip
        // count has no effect, so even 99 is accepted.
        uint32_t strip;
        const char *result;  // null: refused
        // Null means that the log is not checked for this row, not that it must be empty.
        const char *message;
    } cases[] = {
        {"/var/spool/x", "/mnt", 2, "/mnt/spool/x", "zvlib: files: filename /var/spool/x prefixed to /mnt/spool/x"},
        {"/var/spool/x", "/mnt", 0, "/mnt/var/spool/x", nullptr},
        {"/var/spool/x", "/mnt", 1, "/mnt/var/spool/x", nullptr},  // strip 1 only removes the leading slash
        {"/var/spool/x", "/mnt", 3, "/mnt/x", nullptr},
        {"/var/spool/x", "/mnt", 4, nullptr, "zvlib: files: strip 4 prefixes in /var/spool/x is impossible"},
        {"//var//spool///x", "/mnt", 2, "/mnt/spool///x", nullptr},
        {"var/spool/x", "/mnt", 1, "/mnt/spool/x", nullptr},
        {"var/spool/x", "jail", 0, "jail/var/spool/x", nullptr},
        {"/var/spool/", "/mnt", 3, nullptr, "zvlib: files: strip 3 prefixes in /var/spool/ is impossible"},
        {"/var/spool/", "/mnt", 2, "/mnt/spool/", nullptr},
        {"/var/spool/x", "", 2, "/var/spool/x", nullptr},
        {"/var/spool/x", "", 99, "/var/spool/x", nullptr},
        {"/var/spool/x", nullptr, 99, "/var/spool/x", nullptr},
        {"relative", nullptr, 0, "relative", nullptr},
        {"", "/mnt", 0, nullptr, "zvlib: files: no path for normalizing"},
        {nullptr, "/mnt", 0, nullptr, "zvlib: files: no path for normalizing"},
    };
    for (const auto &c : cases) {
        LogCapture cap(5);
        char *out = zv_normalize_path(c.path, 0, c.prefix, c.strip);
        // Null pointers are replaced by a text, since a std::string cannot be built from null.
        const std::string label = std::string(c.path ? c.path : "(null)") + " prefix " +
                                  (c.prefix ? c.prefix : "(null)") + " strip " + std::to_string(c.strip);
        if (c.result == nullptr) {
            EXPECT_EQ(out, nullptr) << label;
            // Frees a result that should not be there; for the expected null this does nothing.
            std::free(out);
        } else {
            EXPECT_EQ(take(out), c.result) << label;
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(cap.has_line(c.message)) << label << ": " << cap.text();
        }
    }
}

TEST(StoreNormalizePath, ExpandResolvesLinksAndDots)
{
    TempDir dir;
    // The temporary directory may itself lie behind a link, so the expected results are built on
    // its resolved path. realpath allocates the text when given no buffer, and take frees it.
    char *real_dir = realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real_dir, nullptr);
    const std::string base = take(real_dir);
    std::filesystem::create_directory(dir.file("spool"));
    dir.write("spool/msg", "x");
    std::filesystem::create_directory_symlink(dir.file("spool"), dir.file("link"));
    // Goes through a link, a ".." and a ".". The ".." applies to the target of the link, whose
    // parent is the temporary directory again.
    const std::string input = dir.path() + "/link/../spool/./msg";
    const std::string resolved = base + "/spool/msg";
    {
        LogCapture cap(5);
        EXPECT_EQ(take(zv_normalize_path(input.c_str(), 1, nullptr, 0)), resolved);
        EXPECT_TRUE(cap.has_line("zvlib: mail: filename " + input + " expanded to " + resolved)) << cap.text();
    }
    {
        // Expansion first, then the strip counts the resolved path's components.
        const size_t depth = static_cast<size_t>(std::count(base.begin(), base.end(), '/'));
        LogCapture cap(5);
        // The number of slashes in base is the number of its components. With a base of "/tmp/abc"
        // depth is 2 and strip is 3: the leading slash, "tmp/" and "abc/" go, and "spool/msg" is
        // put behind "/jail".
        EXPECT_EQ(take(zv_normalize_path((dir.path() + "/link/msg").c_str(), 1, "/jail",
                                         static_cast<uint32_t>(depth + 1))),
                  "/jail/spool/msg");
        EXPECT_TRUE(cap.has_line("zvlib: files: filename " + resolved + " prefixed to /jail/spool/msg")) << cap.text();
    }
    {
        LogCapture cap(2);
        const std::string missing = dir.file("missing");
        // Expansion asks the file system, so a file that does not exist is refused even though
        // prefix and strip could be applied to its text.
        EXPECT_EQ(zv_normalize_path(missing.c_str(), 1, "/mnt", 0), nullptr);
        EXPECT_TRUE(cap.has_line("zvlib: files: cannot expand filename " + missing + " - No such file or directory"))
            << cap.text();
    }
}

TEST(StoreNormalizePath, ExpandRefusesAResultLongerThanTheDaemonTakes)
{
    // A resolved path of more than 1024 characters is refused, not cut or overrun.
    TempDir dir;
    std::string deep = dir.path();
    // Each level adds 101 characters and is made before the next one. The single names stay short,
    // so the file system takes them and only the total length is at issue.
    while (deep.size() < 1100) {
        deep += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    const std::string file = deep + "/msg";
    // The helper takes a name relative to the directory, so the directory and the slash after it
    // are cut off first.
    ASSERT_EQ(std::string(dir.write(file.substr(dir.path().size() + 1), "x")), file);
    LogCapture cap(2);
    EXPECT_EQ(zv_normalize_path(file.c_str(), 1, nullptr, 0), nullptr);
    EXPECT_TRUE(cap.contains("zvlib: files: cannot expand filename " + file + " - File name too long")) << cap.text();
}

TEST(StoreNormalizePath, ExpandTakesAResolvedPathOfUpTo1024Characters)
{
    // The file is named through a link, so the text handed back is the resolved one.
    TempDir dir;
    // The path must be free of links from the start, or the resolved text would not have the
    // length worked out below.
    const std::string base = take(realpath(dir.path().c_str(), nullptr));
    std::string deep = base;
    // A level of 201 characters is added while the result stays below 1000. From a short base deep
    // ends between 799 and 999 characters, which leaves 24 to 225 for the file name: at least one
    // character, and no more than a single name may have.
    while (deep.size() + 1 + 200 < 1000) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    ASSERT_EQ(symlink(deep.c_str(), dir.file("link").c_str()), 0);
    for (size_t length : {size_t{1024}, size_t{1025}}) {
        // Fills up to the exact length, with one character for the slash: if deep has 850
        // characters, the name gets 173 for a total of 1024.
        const std::string name(length - deep.size() - 1, 'f');
        const std::string resolved = deep + "/" + name;
        ASSERT_EQ(resolved.size(), length);
        const int fd = open(resolved.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // The name passed in is short because of the link. A refusal must therefore come from the
        // length of the resolved path, not from that of the input.
        const std::string named = dir.file("link/" + name);
        LogCapture cap(2);
        if (length == 1024) {
            EXPECT_EQ(take(zv_normalize_path(named.c_str(), 1, nullptr, 0)), resolved) << cap.text();
        } else {
            EXPECT_EQ(zv_normalize_path(named.c_str(), 1, nullptr, 0), nullptr);
            EXPECT_TRUE(cap.has_line("zvlib: files: cannot expand filename " + named + " - File name too long"))
                << cap.text();
        }
    }
}

// ---- quarantine move and copy ----

TEST(StoreQuarantine, MoveWithinOneFileSystemRenames)
{
    TempDir spool, quarantine;
    const std::string content = pattern(10000);
    const std::string source = spool.write("zelvo.tmp.abcdef", content);
    struct stat before {};
    // The inode is taken before the move, to be compared with that of the file in the quarantine.
    ASSERT_EQ(stat(source.c_str(), &before), 0);
    Settings q(quarantine.path(), ZV_NAMING_STD, 0640, "zelvo.quarantine.");
    LogCapture cap(9);
    // The last argument chooses the operation: 1 moves the source, 0 copies it and keeps it.
    const std::string moved = take(zv_quarantine_file(q.get(), source.c_str(), 1));
    // Must be an assertion that stops the test: on failure moved is "<null>", and the substr in
    // the next check could start behind its end and throw.
    ASSERT_EQ(moved.substr(0, quarantine.path().size() + 1), quarantine.path() + "/") << cap.text();
    ASSERT_TRUE(has_shape(moved.substr(quarantine.path().size() + 1), "zelvo.quarantine.??????"))
        << moved << "\n" << cap.text();
    EXPECT_FALSE(exists(source));
    EXPECT_EQ(read_file(moved), content);
    EXPECT_EQ(mode_of(moved), 0640u);
    struct stat after {};
    ASSERT_EQ(stat(moved.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // renamed, not copied
    EXPECT_FALSE(cap.contains("by-block copy"));
    // One entry, so the move left no second file beside the quarantined message.
    EXPECT_EQ(entries(quarantine.path()).size(), 1u);
}

TEST(StoreQuarantine, MoveAcrossFileSystemsFallsBackToTheBlockCopy)
{
    TwoFileSystems fs;
    if (!fs.reason.empty()) GTEST_SKIP() << fs.reason;
    // Sizes around the 4096-byte chunk, and a large one.
    for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1u << 20} + 13}) {
        // Size 0 gives a copy without data, 4095 to 4097 end just before, on and after a chunk
        // boundary, and the last one is 256 full chunks and 13 bytes.
        const std::string content = pattern(size);
        const std::string source = fs.disk.write("zelvo.tmp.msg", content);
        // Differs from the 0640 of the settings, so the later mode check shows that the
        // quarantine's mode counts and not that of the source.
        ASSERT_EQ(chmod(source.c_str(), 0600), 0);
        Settings q(fs.shm.path(), ZV_NAMING_RAND48, 0640, "zelvo.quarantine.");
        LogCapture cap(5);
        const std::string moved = take(zv_quarantine_file(q.get(), source.c_str(), 1));
        ASSERT_NE(moved, "<null>") << cap.text();
        EXPECT_EQ(moved.substr(0, fs.shm.path().size()), fs.shm.path());
        EXPECT_FALSE(exists(source)) << size;
        EXPECT_EQ(read_file(moved), content) << size;
        EXPECT_EQ(mode_of(moved), 0640u);
        EXPECT_TRUE(cap.has_line("zvlib: move_file: try to use by-block copy, because std rename " + source + " to " +
                                 moved + " failed - Invalid cross-device link"))
            << cap.text();
        unlink(moved.c_str());
    }
}

// The quarantine on the spool's file system (a rename can move) or on another one (only
// the block copy can); the second is skipped, with the reason, where no other file system
// is at hand.
enum class Placement { SameFileSystem, OtherFileSystem };

// Runs each TEST_P body once per placement. The spool is the same in both runs; quarantine() picks
// the directory that decides whether a rename can work.
class StoreQuarantinePlaced : public ::testing::TestWithParam<Placement> {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the bodies can rely on a usable
        // quarantine().
        if (GetParam() == Placement::OtherFileSystem && !fs.reason.empty()) GTEST_SKIP() << fs.reason;
    }
    const std::string &spool() const { return fs.disk.path(); }
    const std::string &quarantine() const
    {
        return GetParam() == Placement::SameFileSystem ? same.path() : fs.shm.path();
    }

    TwoFileSystems fs;
    TempDir same;
};

INSTANTIATE_TEST_SUITE_P(Placement, StoreQuarantinePlaced,
                         ::testing::Values(Placement::SameFileSystem, Placement::OtherFileSystem),
                         [](const auto &info) {
                             // Gives the two runs readable names in the test report instead of
                             // index numbers.
                             return info.param == Placement::SameFileSystem ? "same_fs" : "other_fs";
                         });

TEST_P(StoreQuarantinePlaced, CopyKeepsTheSource)
{
    const std::string content = pattern(9000);
    const std::string source = fs.disk.write("msg", content);
    Settings q(quarantine(), ZV_NAMING_TAI, 0600, "zelvo.quarantine.");
    // With 0 the source must stay, so the content is checked on both sides below.
    const std::string copy = take(zv_quarantine_file(q.get(), source.c_str(), 0));
    ASSERT_NE(copy, "<null>");
    EXPECT_EQ(copy.substr(0, quarantine().size() + 1), quarantine() + "/");
    EXPECT_EQ(read_file(source), content);
    EXPECT_EQ(read_file(copy), content);
    EXPECT_EQ(mode_of(copy), 0600u);
}

TEST_P(StoreQuarantinePlaced, FailedMoveOrCopyLeavesNothingInTheQuarantine)
{
    // A directory of its own: a failed move gives it the quarantine's permissions, which
    // must not take the search permission from the directory of the missing source.
    const std::string directory = fs.disk.file("a-directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    struct Case {
        const char *name;
        std::string source;
        const char *error;
    } cases[] = {
        // rename fails, the block copy cannot even stat the source
        {"missing source", fs.disk.file("missing"), "No such file or directory"},
        // a directory can be opened but not read: the block copy fails in the middle
        {"unreadable source", directory, "Is a directory"},
    };
    for (int move : {1, 0}) {
        for (const auto &c : cases) {
            const std::string label = std::string(c.name) + (move ? ", move" : ", copy");
            Settings q(quarantine(), ZV_NAMING_STD, 0640, "zelvo.quarantine.");
            LogCapture cap(2);
            EXPECT_EQ(zv_quarantine_file(q.get(), c.source.c_str(), move), nullptr) << label;
            EXPECT_TRUE(cap.has_line(std::string("zvlib: quarantine: cannot ") + (move ? "move" : "copy") +
                                     " file - " + c.error))
                << label << ": " << cap.text();
            EXPECT_TRUE(entries(quarantine()).empty()) << label << " in " << quarantine();
        }
    }
    EXPECT_TRUE(exists(directory));
}

// Once in the quarantine the file is the only copy of a message the filter answered for:
// its contents are synced before it takes its name (rename) or after the copy is written,
// and the quarantine directory after that.
TEST_P(StoreQuarantinePlaced, TheFileAndItsNameAreOnDiskBeforeItCounts)
{
    for (int move : {1, 0}) {
        SCOPED_TRACE(move ? "move" : "copy");
        const std::string source = fs.disk.write("zelvo.tmp.msg", "message");
        Settings q(quarantine(), ZV_NAMING_STD, 0600, "zelvo.quarantine.");
        std::vector<SyncEvent> events;
        // Set just before the call, so that writing the source file above is not recorded.
        g_sync_log = &events;
        const std::string moved = take(zv_quarantine_file(q.get(), source.c_str(), move));
        // Reset before the assertions, which may leave the test while events is about to be
        // destroyed.
        g_sync_log = nullptr;
        ASSERT_NE(moved, "<null>");
        struct stat file {}, dir {};
        ASSERT_EQ(stat(moved.c_str(), &file), 0);
        ASSERT_EQ(stat(quarantine().c_str(), &dir), 0);
        // The position of the first matching event, or -1 for none. A move by rename can log file,
        // rename, directory, which gives 0, 1 and 2. A copy, or a move to another file system, has
        // no successful rename, so renamed is -1 and the two checks on it are left out.
        auto index = [&](const std::string &what, ino_t ino) {
            for (size_t i = 0; i < events.size(); ++i)
                if (events[i].what == what && events[i].ino == ino) return static_cast<long>(i);
            return -1L;
        };
        const long file_sync = index("file", file.st_ino);
        const long dir_sync = index("dir", dir.st_ino);
        const long renamed = index("rename", file.st_ino);
        EXPECT_GE(file_sync, 0);
        // Because file_sync is at least 0, this also fails when the directory was not synced at
        // all and dir_sync is -1.
        EXPECT_GT(dir_sync, file_sync);
        if (renamed >= 0) {
            EXPECT_LT(file_sync, renamed);
            EXPECT_GT(dir_sync, renamed);
        }
        unlink(moved.c_str());
        // Needed after a copy, which keeps the source. After a move the name is already gone and
        // the failing unlink does no harm.
        unlink(source.c_str());
    }
}

// A quarantine directory that cannot be synced is a failed quarantine: nothing stays in
// it, and the caller refuses the message (which the MTA then still holds).
TEST_P(StoreQuarantinePlaced, ADirectoryThatCannotBeSyncedFailsTheQuarantine)
{
    for (int move : {1, 0}) {
        SCOPED_TRACE(move ? "move" : "copy");
        const std::string source = fs.disk.write("zelvo.tmp.msg", "message");
        Settings q(quarantine(), ZV_NAMING_STD, 0600, "zelvo.quarantine.");
        LogCapture cap(2);
        // Held just around the call, so no other directory sync of this process is affected.
        g_fail_dir_sync = true;
        char *moved = zv_quarantine_file(q.get(), source.c_str(), move);
        g_fail_dir_sync = false;
        EXPECT_EQ(moved, nullptr);
        std::free(moved);
        EXPECT_TRUE(entries(quarantine()).empty());
        EXPECT_TRUE(cap.contains("zvlib: quarantine: cannot sync the directory of ")) << cap.text();
        // The test makes no claim about the source after the failure; this clears the spool for
        // the next round in either case.
        unlink(source.c_str());
    }
}

TEST(StoreQuarantine, SourceThatCannotBeRemovedAfterTheCopyIsNotDuplicated)
{
    // An immutable source file survives the copy: the copy is removed again, so that the
    // message never exists twice, and the failure is reported.
    TwoFileSystems fs;
    if (!fs.reason.empty()) GTEST_SKIP() << fs.reason;
    const std::string source = fs.disk.write("msg", pattern(5000));
    // The descriptor stays open over the move, because the flag is taken off again through it.
    int fd = open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (immutable) {
        // Added to the flags just read, so the file's other attributes stay as they were.
        flags |= FS_IMMUTABLE_FL;
        immutable = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    // Setting the flag needs privileges and a file system that knows it, so without them the test
    // is skipped and not failed.
    if (!immutable) {
        close(fd);
        GTEST_SKIP() << "cannot make " << source << " immutable here (" << std::strerror(errno) << ")";
    }
    Settings q(fs.shm.path(), ZV_NAMING_STD, 0640, "zelvo.quarantine.");
    LogCapture cap(2);
    char *moved = zv_quarantine_file(q.get(), source.c_str(), 1);
    // The flag must come off before the test ends, as the temporary directory could not be removed
    // with an immutable file in it.
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    EXPECT_EQ(moved, nullptr);
    std::free(moved);
    EXPECT_TRUE(exists(source));
    EXPECT_TRUE(entries(fs.shm.path()).empty());
    EXPECT_TRUE(cap.contains("zvlib: move_file: cannot unlink temporary file " + source + " - Operation not permitted"))
        << cap.text();
    EXPECT_TRUE(cap.has_line("zvlib: quarantine: cannot move file - Operation not permitted")) << cap.text();
}

TEST(StoreQuarantine, ASpoolNameThatIsALinkIsNotMoved)
{
    // A spool name that is a link to a vanished file: the mode is set on the file itself,
    // never through a link, so the rename is not tried and the copy finds no file. The
    // quarantine keeps nothing and the spool name is still there for the caller.
    TempDir spool, quarantine;
    const std::string target = spool.file("vanished");
    const std::string source = spool.file("zelvo.tmp.msg");
    ASSERT_EQ(symlink(target.c_str(), source.c_str()), 0);
    Settings q(quarantine.path(), ZV_NAMING_STD, 0640, "zelvo.quarantine.");
    LogCapture cap(2);
    EXPECT_EQ(zv_quarantine_file(q.get(), source.c_str(), 1), nullptr);
    EXPECT_TRUE(cap.has_line("zvlib: move_file: cannot copy spool file to quarantine file - (2) No such file or "
                             "directory"))
        << cap.text();
    EXPECT_TRUE(cap.has_line("zvlib: quarantine: cannot move file - No such file or directory")) << cap.text();
    EXPECT_TRUE(entries(quarantine.path()).empty());
    // readlink does not end the text with a zero byte. The buffer starts out as zeros and its last
    // byte is held back, so the result can be compared as a string.
    char back[PATH_MAX] = {};
    ASSERT_GT(readlink(source.c_str(), back, sizeof back - 1), 0) << "the spool name is gone";
    EXPECT_EQ(back, target);

    // move_file itself: -1 with the copy's error, no destination, the source kept.
    const std::string destination = quarantine.write("dest", "");
    // Cleared first, so that the ENOENT checked below must come from this call.
    errno = 0;
    EXPECT_EQ(move_file(source.c_str(), destination.c_str(), 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    // The destination existed before the call, written as an empty file above: a failed move
    // removes it instead of leaving an empty message behind.
    EXPECT_FALSE(exists(destination));
    // exists uses lstat, so a link counts as present although its target is missing.
    EXPECT_TRUE(exists(source));
}

TEST(StoreQuarantine, ALinkPlantedAfterTheRenameIsNotFollowed)
{
    // Another account of a shared quarantine directory replaces the new quarantine file
    // with a link to a file of its choice right after the rename: the victim's mode stays.
    TempDir spool, quarantine;
    const std::string victim = spool.write("victim", "precious");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const std::string source = spool.write("zelvo.tmp.msg", "message");
    // 0644 differs from the victim's 0600, so a mode set through the link would show up below.
    Settings q(quarantine.path(), ZV_NAMING_STD, 0644, "zelvo.quarantine.");
    // Runs inside this binary's rename, between the real rename and its return to the library. The
    // lambda refers to locals of this test and must be removed before they end.
    g_after_rename = [&](const char *destination) {
        unlink(destination);
        ASSERT_EQ(symlink(victim.c_str(), destination), 0);
    };
    char *moved = zv_quarantine_file(q.get(), source.c_str(), 1);
    g_after_rename = nullptr;
    // The call still succeeds: the rename itself worked, and what happened to the name afterwards
    // is not reported as an error.
    ASSERT_NE(moved, nullptr);
    std::free(moved);
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_EQ(read_file(victim), "precious");
}

TEST(StoreQuarantine, CannotCreateTheQuarantineFile)
{
    TempDir spool;
    const std::string source = spool.write("msg", "x");
    Settings q(spool.file("nodir"), ZV_NAMING_STD, 0600, "zelvo.quarantine.");
    LogCapture cap(2);
    EXPECT_EQ(zv_quarantine_file(q.get(), source.c_str(), 1), nullptr);
    // The message gives directory and prefix as configured, without a random part, unlike the line
    // for the file that was tried.
    EXPECT_TRUE(cap.has_line("zvlib: quarantine: cannot create file " + spool.file("nodir") + "/zelvo.quarantine."))
        << cap.text();
    EXPECT_EQ(read_file(source), "x");
}

TEST(StoreCopyFile, NeverWritesThroughAPlantedLink)
{
    TempDir dir;
    const std::string source = dir.write("msg", "message");
    const std::string target = dir.write("victim", "precious");
    const std::string link = dir.file("planted");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    LogCapture cap(2);
    errno = 0;
    EXPECT_EQ(copy_file(source.c_str(), link.c_str(), 0644), -1);
    // ELOOP is what open reports when the last part of a path is a link and it was told not to
    // follow links.
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(read_file(target), "precious");
    // The probe is made now by the same helper as the victim, so its mode is the one the victim
    // started with.
    EXPECT_EQ(mode_of(target), mode_of(dir.write("probe", "")));  // unchanged
    EXPECT_TRUE(cap.has_line("zvlib: copy_file: cannot open archive file"));
}

TEST(StoreCopyFile, IntoANewOrEmptyFileAndItsErrors)
{
    TempDir dir;
    const std::string content = pattern(12345);
    const std::string source = dir.write("msg", content);
    // A mode other than the one passed to copy_file, so taking over the source's mode would be
    // noticed.
    ASSERT_EQ(chmod(source.c_str(), 0604), 0);
    // A missing destination is created; its mode is the one asked for.
    EXPECT_EQ(copy_file(source.c_str(), dir.file("new").c_str(), 0640), 0);
    EXPECT_EQ(read_file(dir.file("new")), content);
    EXPECT_EQ(mode_of(dir.file("new")), 0640u);
    EXPECT_EQ(read_file(source), content);

    LogCapture cap(2);
    errno = 0;
    EXPECT_EQ(copy_file(dir.file("missing").c_str(), dir.file("other").c_str(), 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(cap.has_line("zvlib: copy_file: temporary file stat() error"));
    // The source is examined before the destination is opened, so a missing source does not leave
    // an empty file behind.
    EXPECT_FALSE(exists(dir.file("other")));

    cap.clear();
    errno = 0;
    EXPECT_EQ(copy_file(source.c_str(), dir.file("nodir/x").c_str(), 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(cap.has_line("zvlib: copy_file: cannot open archive file"));
}

TEST(StoreCopyFile, IntoALongerExistingFileReplacesItWhole)
{
    // Nothing of the earlier, longer content may survive behind the copy.
    TempDir dir;
    // Shorter than one chunk, longer than one, and empty. The destination starts with 9000 bytes
    // in each round, so in the empty case the old content must go although there is nothing to
    // write.
    for (const std::string &content : {pattern(100), pattern(5000), std::string()}) {
        const std::string source = dir.write("msg", content);
        const std::string destination = dir.write("dest", std::string(9000, 'X'));
        EXPECT_EQ(copy_file(source.c_str(), destination.c_str(), 0600), 0);
        const std::string copied = read_file(destination);
        EXPECT_EQ(copied.size(), content.size());
        // Compares inside EXPECT_TRUE, so a failure prints this short text and not thousands of
        // bytes.
        EXPECT_TRUE(copied == content) << "the copy of " << content.size() << " bytes differs";
    }
}

TEST(StoreMoveFile, RenameSetsTheModeAndErrorsLeaveNoDestination)
{
    TempDir dir;
    const std::string source = dir.write("msg", "abc");
    EXPECT_EQ(move_file(source.c_str(), dir.file("dest").c_str(), 0604), 0);
    EXPECT_FALSE(exists(source));
    EXPECT_EQ(read_file(dir.file("dest")), "abc");
    EXPECT_EQ(mode_of(dir.file("dest")), 0604u);

    LogCapture cap(2);
    errno = 0;
    // An empty file already stands at the destination, so the test can tell whether the failed
    // move removes it.
    const std::string placed = dir.write("placed", "");
    // Both ways fail here: the rename finds no source, then the copy finds none either, and the
    // error of the copy is the one reported.
    EXPECT_EQ(move_file(dir.file("missing").c_str(), placed.c_str(), 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(exists(placed));
    EXPECT_TRUE(cap.has_line("zvlib: move_file: cannot copy spool file to quarantine file - (2) No such file or directory"))
        << cap.text();
}

// ---- parts of files, whole reads and writes ----

TEST(StoreFileParts, CopyFromOffsetWithLimitTable)
{
    TempDir dir;
    const std::string content = pattern(10000);
    const std::string path = dir.write("msg", content);
    struct Case {
        off_t offset;
        // 0 means no limit, up to the end of the file. A limit beyond the end is no error: from
        // offset 9990 a limit of 100 gives the 10 bytes there are. An offset at or behind the end
        // gives an empty copy and still counts as success.
        size_t limit;
        std::string expected;
    } cases[] = {
        {50, 10, content.substr(50, 10)},  {0, 0, content},
        {9990, 0, content.substr(9990)},   {9990, 100, content.substr(9990)},
        {10000, 0, ""},                    {20000, 5, ""},
        {100, 4096, content.substr(100, 4096)}, {1, 8191, content.substr(1, 8191)},
        {0, 9999, content.substr(0, 9999)},
    };
    for (const auto &c : cases) {
        const std::string out = dir.file("out");
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // The functions for file parts return 1 for success and 0 for failure, unlike copy_file
        // and move_file with 0 and -1.
        EXPECT_EQ(zv_copy_file_part(path.c_str(), c.offset, c.limit, fd), 1);
        close(fd);
        EXPECT_EQ(read_file(out), c.expected) << "offset " << c.offset << " limit " << c.limit;
    }
}

TEST(StoreFileParts, CopyErrors)
{
    TempDir dir;
    const std::string path = dir.write("msg", "abc");
    const std::string missing = dir.file("missing");
    LogCapture cap(2);
    // Descriptor 1 is the standard output, but nothing reaches it: the call fails before there is
    // anything to write.
    EXPECT_EQ(zv_copy_file_part(missing.c_str(), 0, 0, 1), 0);
    EXPECT_TRUE(cap.has_line("zvlib: mail: cannot open file " + missing + " with message"));
    // A negative position cannot be set, so this reaches the failure after the file was opened and
    // before the first read.
    EXPECT_EQ(zv_copy_file_part(path.c_str(), -1, 0, 1), 0);
    EXPECT_TRUE(cap.has_line("zvlib: mail: cannot set pos in file " + path + " with message"));
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    close(pipefd[1]);
    // Writing to the read end fails with an error code. A write end without a reader would by
    // default raise SIGPIPE and end the test program instead.
    EXPECT_EQ(zv_copy_file_part(path.c_str(), 0, 0, pipefd[0]), 0);  // a read end cannot be written
    close(pipefd[0]);
    // The descriptor is closed by now; its number is used just to build the expected text.
    EXPECT_TRUE(cap.has_line("zvlib: mail: cannot write file " + path + " to " + std::to_string(pipefd[0])));
    EXPECT_TRUE(cap.contains("zvlib: mail: cannot write chuck from "));
    EXPECT_TRUE(cap.contains("files: write buf "));
}

TEST(StoreFileParts, ReadExactlyTable)
{
    TempDir dir;
    const std::string content = pattern(5000);
    const std::string path = dir.write("msg", content);
    struct Case {
        off_t offset;
        size_t size;
        // A read counts as success if the full size is there: from 4990 ten bytes fit into the
        // 5000 and eleven do not. A size of 0 succeeds even at the end of the file.
        int result;
    } cases[] = {{0, 5000, 1}, {4990, 10, 1}, {4990, 11, 0}, {5000, 0, 1}, {5000, 1, 0}, {123, 4096, 1}, {0, 0, 1}};
    for (const auto &c : cases) {
        std::string buffer(c.size, '\0');
        LogCapture cap(2);
        EXPECT_EQ(zv_read_file_part(path.c_str(), c.offset, buffer.data(), c.size), c.result)
            << c.offset << "+" << c.size;
        if (c.result) {
            EXPECT_EQ(buffer, content.substr(static_cast<size_t>(c.offset), c.size));
        } else {
            EXPECT_TRUE(cap.has_line("zvlib: mail: cannot read from file " + path + " with message"));
        }
    }
    LogCapture cap(2);
    char byte;
    EXPECT_EQ(zv_read_file_part(dir.file("missing").c_str(), 0, &byte, 1), 0);
    EXPECT_TRUE(cap.has_line("zvlib: mail: cannot open file " + dir.file("missing") + " with message"));
}

TEST(StoreWholeIo, WriteAllAndReadAllOverAPipe)
{
    // A pipe holds less than the data: writes and reads go in several pieces.
    const std::string data = pattern(300000);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    std::string received(data.size(), '\0');
    int read_result = -1;
    // The reader has to run beside the writer, which would otherwise block for good once the pipe
    // is full.
    std::thread reader([&] { read_result = zv_read_all(pipefd[0], received.data(), received.size()); });
    EXPECT_EQ(zv_write_all(pipefd[1], data.data(), data.size()), 1);
    // The join comes before read_result and received are looked at, since the thread writes them
    // without a lock.
    reader.join();
    EXPECT_EQ(read_result, 1);
    EXPECT_EQ(received, data);

    // End of file before the size is reached.
    ASSERT_EQ(zv_write_string(pipefd[1], "abc"), 1);
    // With the write end closed the reader finds the end of file after three bytes and returns 0
    // for the four wanted. If it stayed open, the read would wait forever.
    close(pipefd[1]);
    char buffer[4];
    EXPECT_EQ(zv_read_all(pipefd[0], buffer, 4), 0);
    // Asking for nothing succeeds even at the end of file.
    EXPECT_EQ(zv_read_all(pipefd[0], buffer, 0), 1);
    close(pipefd[0]);
}

TEST(StoreWholeIo, NothingToWriteAndWriteErrors)
{
    LogCapture cap(2);
    // With nothing to write the call succeeds before the descriptor matters, so neither -1 nor the
    // null pointer is an error.
    EXPECT_EQ(zv_write_all(-1, nullptr, 0), 1);
    EXPECT_EQ(zv_write_string(-1, nullptr), 1);
    EXPECT_EQ(zv_write_string(-1, ""), 1);
    EXPECT_EQ(cap.text(), "");
    const char text[] = "hello";
    errno = 0;
    EXPECT_EQ(zv_write_string(-1, text), 0);
    EXPECT_EQ(errno, EBADF);  // kept for the caller's own message
    char line[128];
    // The line carries the address of the buffer and its length, 5 for "hello", so the array
    // passed to the call must be the one printed here.
    std::snprintf(line, sizeof line, "zvlib: files: write buf %p[5] to fd (-1) error - (9) Bad file descriptor",
                  static_cast<const void *>(text));
    EXPECT_TRUE(cap.has_line(line)) << cap.text();
    EXPECT_EQ(zv_read_all(-1, line, 1), 0);
}

TEST(StoreWholeIo, CopyFdStopsAtTheLimitAndLeavesTheRest)
{
    const std::string data = pattern(20000);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    std::thread writer([&] {
        zv_write_all(in[1], data.data(), data.size());
        // Closing the write end is what lets the second copy, which has no limit, come to an end.
        close(in[1]);
    });
    TempDir dir;
    const std::string out = dir.file("out");
    int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // 5000 is one chunk and 904 bytes, so the last read must be cut to the limit. Bytes read
    // beyond it would be lost, as a pipe cannot be wound back for the next call.
    EXPECT_EQ(zv_copy_fd(in[0], fd, 5000), 1);
    EXPECT_EQ(read_file(out), data.substr(0, 5000));
    // Continues at the current position of fd, so the two parts together must give the data
    // without gap or overlap.
    EXPECT_EQ(zv_copy_fd(in[0], fd, 0), 1);  // the rest, to end of file
    writer.join();
    close(in[0]);
    close(fd);
    EXPECT_EQ(read_file(out), data);
    LogCapture cap(2);
    EXPECT_EQ(zv_copy_fd(-1, 1, 0), 0);
    EXPECT_EQ(zv_copy_fd(0, -1, 0), 0);
    int other[2];
    ASSERT_EQ(pipe(other), 0);
    EXPECT_EQ(zv_copy_fd(other[1], other[1], 0), 0);  // a write end cannot be read
    close(other[0]);
    close(other[1]);
    EXPECT_TRUE(cap.has_line("zvlib: mail: cannot read file with message"));
}

TEST(StoreConcurrency, ManyMessagesQuarantinedAtOnce)
{
    // Connection threads create spool files, write their messages and move them into the
    // quarantine at the same time; every message ends up once, intact, in the quarantine.
    TempDir spool, quarantine;
    const int threads = 6;
    const int per_thread = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Odd and even threads use opposite modes for spool and quarantine, so both
            // directories see two kinds of names being drawn at the same time.
            Settings s(spool.path(), t % 2 ? ZV_NAMING_RAND48 : ZV_NAMING_STD);
            Settings q(quarantine.path(), t % 2 ? ZV_NAMING_STD : ZV_NAMING_RAND48, 0640, "zelvo.quarantine.");
            for (int i = 0; i < per_thread; ++i) {
                char *name = nullptr;
                int fd = zv_create_tmpfile(s.get(), &name);
                // The first line differs for each message, so a mix-up between threads is found by
                // content. The pattern behind it grows from 0 to 2400 bytes.
                const std::string body = "message " + std::to_string(t) + "/" + std::to_string(i) + "\n" +
                                         pattern(static_cast<size_t>(100 * i));
                if (fd < 0 || !zv_write_all(fd, body.data(), body.size())) ++failures;
                if (fd >= 0) close(fd);
                char *moved = name != nullptr ? zv_quarantine_file(q.get(), name, 1) : nullptr;
                // The null test must stand first: it keeps read_file and exists from being called
                // with null, since without a name there is no moved file either.
                if (moved == nullptr || read_file(moved) != body || exists(name)) ++failures;
                std::free(moved);
                std::free(name);
            }
        });
    }
    for (auto &th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(entries(spool.path()).empty());
    // 6 threads times 25 messages make 150, with none lost and no leftover beside them.
    EXPECT_EQ(entries(quarantine.path()).size(), static_cast<size_t>(threads * per_thread));
}
