// zv_files: spool and quarantine files.
//
// Files are created exclusively (mkstemp, or O_CREAT|O_EXCL), so a name planted in the
// directory (a symbolic link included) is never opened; descriptors are close-on-exec so
// that the mailer children started from other connection threads do not inherit them.
// Every descriptor and buffer is held by an RAII owner and released on every path.
#include "zv_files.h"

#include "zvc_err.h"
#include "zvc_lib.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr size_t kChunk = 4096;      // copies go in chunks of this size
constexpr int kRand48Attempts = 10;  // names drawn before Rand48 creation gives up
constexpr size_t kMaxDaemonPath = 1024;

using Fd = zvc::unique_fd;
using CText = zvc::text_ptr;

// Guards the process-wide lrand48 state of the Rand48 naming mode.
std::mutex rand48_lock;

const char *or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// "directory/prefix": the name stem shown when no file name exists yet.
std::string name_stem(const zv_file_settings_t *settings)
{
    if (settings == nullptr) return "(null)";
    return std::string(or_null(settings->directory)) + "/" + or_null(settings->prefix);
}

CText copy_text(const char *s)
{
    return CText(strdup(s));
}

// The spool subdirectories checked to be the filter's own directories (one bit each), for
// the spool directory whose name hashes to key (another one starts with no bits), and the
// turn. verify_lock serialises the checks; the creations themselves take no lock.
struct SpoolDirs {
    std::mutex verify_lock;
    std::atomic<size_t> key{0};
    std::atomic<uint32_t> ready{0};
    std::atomic<uint32_t> turn{0};
};
SpoolDirs spool_dirs;
static_assert(ZV_SPOOL_FANOUT <= 32, "one bit per spool subdirectory");

// Makes the spool subdirectory when it is missing, with the spool directory's permission
// bits (so a daemon that reads spool files by name reaches them as before): true when it is
// a directory of the filter's own account, not a link. Logged when not.
bool ready_spool_dir(const char *spool, const std::string &subdir)
{
    struct stat top {};
    if (stat(spool, &top) != 0) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: files: cannot open spool directory %s - (%d) %s", spool, err,
                stdlib_error(err));
        errno = err;  // callers report it
        return false;
    }
    if (mkdir(subdir.c_str(), top.st_mode & 07777) == 0) {
        // The process umask may have narrowed the bits.
        if (chmod(subdir.c_str(), top.st_mode & 07777) == 0) return true;
    } else if (errno != EEXIST) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: files: cannot make spool directory %s - (%d) %s", subdir.c_str(), err,
                stdlib_error(err));
        errno = err;
        return false;
    }
    struct stat st {};
    if (lstat(subdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: files: %s is not a spool directory of the filter's own", subdir.c_str());
        return false;
    }
    return true;
}

// zv_create_tmpfile; with quiet_missing, a directory that does not exist fails with ENOENT
// without a message (the caller makes it and tries again).
int create_file(const zv_file_settings_t *settings, char **name, bool quiet_missing)
{
    if (name != nullptr) *name = nullptr;
    const int pid = zvc_log_pid();
    if (name == nullptr || settings == nullptr || settings->directory == nullptr ||
        settings->prefix == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib[%d]: files: cannot open tmpfile - wrong parameters passed", pid);
        return -1;
    }
    const int naming = settings->naming;
    if (naming != ZV_NAMING_STD && naming != ZV_NAMING_RAND48 && naming != ZV_NAMING_TAI) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib[%d]: files: cannot open tmpfile - wrong filenaming mode", pid);
        return -1;
    }
    const char *dir = settings->directory;
    const char *prefix = settings->prefix;
    const size_t extra = naming == ZV_NAMING_STD ? 8 : naming == ZV_NAMING_RAND48 ? 10 : 30;
    const size_t size = std::strlen(dir) + std::strlen(prefix) + extra;
    CText buffer(static_cast<char *>(std::malloc(size)));
    if (!buffer) return -1;
    char *path = buffer.get();
    const mode_t perms = settings->permissions & 0777;

    Fd fd;
    int err = 0;
    if (naming == ZV_NAMING_RAND48) {
        std::lock_guard<std::mutex> lock(rand48_lock);
        struct timeval now {};
        if (gettimeofday(&now, nullptr) == 0) srand48(now.tv_usec);
        for (int attempt = 0; attempt < kRand48Attempts; ++attempt) {
            std::snprintf(path, size, "%s%c%s%08lX", dir, '/', prefix, static_cast<unsigned long>(lrand48()));
            fd.reset(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms));
            err = errno;
            if (fd.valid() || err != EEXIST) break;
        }
    } else {
        if (naming == ZV_NAMING_STD) {
            std::snprintf(path, size, "%s%c%sXXXXXX", dir, '/', prefix);
        } else {
            struct timeval now {};
            if (gettimeofday(&now, nullptr) != 0) now = timeval{};
            std::snprintf(path, size, "%s%c%010lu.%010lu.%sXXXXXX", dir, '/',
                          static_cast<unsigned long>(now.tv_sec), static_cast<unsigned long>(now.tv_usec),
                          prefix);
        }
        fd.reset(mkostemp(path, O_CLOEXEC));
        err = errno;
    }
    if (!fd.valid()) {
        if (quiet_missing && err == ENOENT) {
            errno = err;
            return -1;
        }
        zvc_log(ZVC_LOG_ERRORS, "zvlib[%d]: files: cannot open tmpfile %s - (%d) %s", pid, path, err,
                stdlib_error(err));
        errno = err;  // callers report it
        return -1;
    }
    if (naming != ZV_NAMING_RAND48 && perms != 0600 && fchmod(fd.get(), perms) != 0) {
        err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib[%d]: files: cannot set permissions of tmpfile %s - (%d) %s", pid, path,
                err, stdlib_error(err));
        fd.reset(-1);
        errno = err;
        return -1;
    }
    zvc_log(ZVC_LOG_VERBOSE, "zvlib[%d]: files: open tmpfile (%d) %s %#o", pid, fd.get(), path,
            static_cast<unsigned>(perms));
    *name = buffer.release();
    return fd.release();
}

// Spool files of finished messages, emptied, kept for the next messages: (spool directory,
// path) pairs, taken last in first out. Guarded by its mutex, held only to push or pop.
struct SpoolPool {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> files;
    bool closed = false;
};
SpoolPool spool_pool;
constexpr size_t kSpoolPoolMax = 256;

// Whether the open file is one the filter may reuse: its own regular file with one link.
bool reusable(int fd, bool empty)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() &&
           (!empty || st.st_size == 0);
}

// A kept spool file of the spool directory, opened for reading and writing (-1: none).
int take_recycled(const zv_file_settings_t *settings, char **name)
{
    for (;;) {
        std::string path;
        {
            std::lock_guard<std::mutex> guard(spool_pool.lock);
            auto &files = spool_pool.files;
            auto it = std::find_if(files.rbegin(), files.rend(),
                                   [&](const auto &f) { return f.first == settings->directory; });
            if (it == files.rend()) return -1;
            path = std::move(it->second);
            files.erase(std::next(it).base());
        }
        Fd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid() && reusable(fd.get(), true)) {
            char *copy = strdup(path.c_str());
            if (copy == nullptr) {
                unlink(path.c_str());
                return -1;
            }
            zvc_log(ZVC_LOG_VERBOSE, "zvlib[%d]: files: open tmpfile (%d) %s %#o", zvc_log_pid(), fd.get(), copy,
                    static_cast<unsigned>(settings->permissions & 0777));
            *name = copy;
            return fd.release();
        }
        // Changed meanwhile (not by the filter): not used, removed, the next one tried.
        unlink(path.c_str());
    }
}

// Checks (and makes when missing) the spool subdirectory of bit unless that was done for
// this spool directory: true when it can take files.
bool spool_dir_ready(const char *spool, const std::string &subdir, uint32_t bit, bool again)
{
    const size_t key = std::hash<std::string_view>{}(spool) | 1;
    if (!again && spool_dirs.key.load(std::memory_order_acquire) == key &&
        (spool_dirs.ready.load(std::memory_order_acquire) & bit) != 0)
        return true;
    std::lock_guard<std::mutex> lock(spool_dirs.verify_lock);
    if (spool_dirs.key.load(std::memory_order_relaxed) != key) {
        spool_dirs.ready.store(0, std::memory_order_relaxed);
        spool_dirs.key.store(key, std::memory_order_release);
    }
    if (!ready_spool_dir(spool, subdir)) return false;
    spool_dirs.ready.fetch_or(bit, std::memory_order_release);
    return true;
}

}  // namespace

int zv_create_spool_file(const zv_file_settings_t *settings, char **name)
{
    if (name != nullptr) *name = nullptr;
    if (name == nullptr || settings == nullptr || settings->directory == nullptr) return zv_create_tmpfile(settings, name);
    if (settings->naming != ZV_NAMING_TAI) {
        const int reused = take_recycled(settings, name);
        if (reused >= 0) return reused;
    }
    const unsigned index = spool_dirs.turn.fetch_add(1, std::memory_order_relaxed) % ZV_SPOOL_FANOUT;
    const uint32_t bit = uint32_t{1} << index;
    std::string subdir;
    try {
        subdir = std::string(settings->directory) + "/" + "0123456789abcdef"[index];
    } catch (const std::bad_alloc &) {
        return -1;
    }
    zv_file_settings_t within = *settings;
    within.directory = subdir.data();
    if (!spool_dir_ready(settings->directory, subdir, bit, false)) return -1;
    int fd = create_file(&within, name, true);
    // Removed meanwhile (a cleaned spool): made again, and the file created there.
    if (fd < 0 && errno == ENOENT) {
        if (!spool_dir_ready(settings->directory, subdir, bit, true)) return -1;
        fd = create_file(&within, name, false);
    }
    return fd;
}

int zv_create_tmpfile(const zv_file_settings_t *settings, char **name) { return create_file(settings, name, false); }

bool zv_recycle_spool_file(const zv_file_settings_t *settings, const char *path)
{
    if (settings == nullptr || settings->directory == nullptr || path == nullptr || settings->naming == ZV_NAMING_TAI)
        return false;
    {
        std::lock_guard<std::mutex> guard(spool_pool.lock);
        if (spool_pool.closed || spool_pool.files.size() >= kSpoolPoolMax) return false;
    }
    Fd fd(open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || !reusable(fd.get(), false) || ftruncate(fd.get(), 0) != 0) return false;
    try {
        std::lock_guard<std::mutex> guard(spool_pool.lock);
        if (spool_pool.closed || spool_pool.files.size() >= kSpoolPoolMax) return false;
        spool_pool.files.emplace_back(settings->directory, path);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void zv_spool_pool_clear(bool close)
{
    std::vector<std::pair<std::string, std::string>> files;
    {
        std::lock_guard<std::mutex> guard(spool_pool.lock);
        spool_pool.closed = close;
        files.swap(spool_pool.files);
    }
    for (const auto &f : files) unlink(f.second.c_str());
}

char *zv_normalize_path(const char *path, int expand, const char *prefix, uint32_t strip)
{
    if (path == nullptr || *path == '\0') {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: files: no path for normalizing");
        return nullptr;
    }
    CText formed;  // the last text formed by a step
    if (expand) {
        // realpath allocates what it needs; the daemon takes at most 1024 characters.
        CText resolved(realpath(path, nullptr));
        int err = errno;
        if (resolved && std::strlen(resolved.get()) > kMaxDaemonPath) {
            resolved.reset();
            err = ENAMETOOLONG;
        }
        if (!resolved) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: files: cannot expand filename %s - %s", path, stdlib_error(err));
            return nullptr;
        }
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: mail: filename %s expanded to %s", path, resolved.get());
        formed = std::move(resolved);
    }
    const char *current = formed ? formed.get() : path;
    if (prefix != nullptr && *prefix != '\0') {
        const char *rest = current;
        for (uint32_t i = 0; i < strip; ++i) {
            const char *slash = std::strchr(rest, '/');
            if (slash != nullptr) {
                rest = slash;
                while (*rest == '/') ++rest;
            }
            if (slash == nullptr || *rest == '\0') {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: files: strip %d prefixes in %s is impossible", static_cast<int>(strip),
                        current);
                return nullptr;
            }
        }
        while (*rest == '/') ++rest;
        const size_t size = std::strlen(prefix) + 1 + std::strlen(rest) + 1;
        CText prefixed(static_cast<char *>(std::malloc(size)));
        if (!prefixed) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: files: no memory for normalizing");
            return nullptr;
        }
        std::snprintf(prefixed.get(), size, "%s%c%s", prefix, '/', rest);
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: files: filename %s prefixed to %s", current, prefixed.get());
        formed = std::move(prefixed);
    }
    if (!formed) {
        formed = copy_text(path);
        if (!formed) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: files: no memory for normalizing");
            return nullptr;
        }
    }
    return formed.release();
}

int move_file(const char *source, const char *destination, mode_t mode)
{
    ZVC_ASSERT("zv_files", source != nullptr && destination != nullptr);
    // The mode is set on the file itself before it takes the new name: a chmod by name
    // after the rename would follow whatever another account of a shared quarantine
    // directory had put there meanwhile (a symbolic link to a file of its choice). When the
    // mode cannot be set so, the copy below sets it on the copy's own descriptor.
    // The contents are synced before the rename: once the new name is in place and synced
    // (zv_quarantine_file), the quarantine holds the only copy of a message.
    int err = 0;
    {
        Fd file(open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid() || fchmod(file.get(), mode) != 0 || fsync(file.get()) != 0)
            err = errno;
        else if (rename(source, destination) == 0)
            return 0;
        else
            err = errno;
    }
    zvc_log(ZVC_LOG_VERBOSE, "zvlib: move_file: try to use by-block copy, because std rename %s to %s failed - %s",
            source, destination, stdlib_error(err));
    if (copy_file(source, destination, mode) != 0) {
        err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: move_file: cannot copy spool file to quarantine file - (%d) %s", err,
                stdlib_error(err));
        unlink(destination);
        errno = err;
        return -1;
    }
    if (unlink(source) != 0) {
        err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: move_file: cannot unlink temporary file %s - %s", source, stdlib_error(err));
        if (unlink(destination) != 0) {
            const int err2 = errno;
            zvc_log(ZVC_LOG_ERRORS, "zvlib: move_file: cannot unlink archive file %s - %s", destination,
                    stdlib_error(err2));
        }
        errno = err;
        return -1;
    }
    return 0;
}

int copy_file(const char *source, const char *destination, mode_t mode)
{
    ZVC_ASSERT("zv_files", source != nullptr && destination != nullptr);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kChunk]);
    if (!buffer) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: cannot allocate buffer for moving");
        errno = ENOMEM;
        return -1;
    }
    struct stat st {};
    if (stat(source, &st) != 0) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: temporary file stat() error");
        errno = err;
        return -1;
    }
    // The destination is normally the empty quarantine file just created for this copy;
    // it is opened without following a link planted under its name in the meantime, and
    // truncated, so that nothing of an earlier, longer content survives behind the copy.
    Fd dst(open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!dst.valid()) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: cannot open archive file");
        errno = err;
        return -1;
    }

    int last_error = 0;  // errno of the step that failed last; 0 while all went well
    Fd src;
    if (fchmod(dst.get(), mode) != 0) {
        last_error = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: cannot change mode for quarantine file - (%d) %s", last_error,
                stdlib_error(last_error));
    }
    if (last_error == 0) {
        src.reset(open(source, O_RDONLY | O_CLOEXEC));
        if (!src.valid()) {
            last_error = errno;
            zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: cannot open temporary file.\n");
        }
    }
    if (last_error == 0 && lseek(src.get(), 0, SEEK_SET) == static_cast<off_t>(-1)) {
        last_error = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: cannot seek to begin of temporary file.\n");
    }
    if (last_error == 0 && lseek(dst.get(), 0, SEEK_SET) == static_cast<off_t>(-1)) {
        last_error = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: cannot seek to begin of archive file.\n");
    }
    off_t remaining = st.st_size;
    while (last_error == 0 && remaining > 0) {
        const size_t want = static_cast<size_t>(std::min<off_t>(remaining, static_cast<off_t>(kChunk)));
        const ssize_t got = read(src.get(), buffer.get(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            last_error = errno;
            zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: cannot read temporary file.\n");
            break;
        }
        if (got == 0) break;  // the source ended early
        size_t written = 0;
        while (written < static_cast<size_t>(got)) {
            const ssize_t n = write(dst.get(), buffer.get() + written, static_cast<size_t>(got) - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                last_error = n < 0 ? errno : EIO;
                zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: quarantine file writing error (%d:%d) - %s.\n",
                        static_cast<int>(got), static_cast<int>(written), stdlib_error(last_error));
                break;
            }
            written += static_cast<size_t>(n);
        }
        remaining -= got;
    }
    // The copy counts only once it is on disk: the caller removes the source next.
    if (last_error == 0 && fsync(dst.get()) != 0) {
        last_error = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: cannot sync quarantine file - (%d) %s", last_error,
                stdlib_error(last_error));
    }
    if (src.valid() && src.close() != 0) {
        last_error = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: cannot close temporary file");
    }
    if (dst.close() != 0) {
        last_error = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: copy_file: cannot close quarantine file");
    }
    if (last_error != 0) {
        errno = last_error;
        return -1;
    }
    return 0;
}

namespace {
// Syncs the directory that holds path, so that a name made or changed in it survives a
// crash. False with errno when it cannot be opened or synced.
bool sync_directory_of(const char *path)
{
    char directory[PATH_MAX];
    const char *slash = std::strrchr(path, '/');
    const size_t length = slash == nullptr ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= sizeof directory) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (length == 0) {
        std::strcpy(directory, ".");
    } else {
        std::memcpy(directory, path, length);
        directory[length] = '\0';
    }
    Fd dir(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() && fsync(dir.get()) == 0;
}
}  // namespace

char *zv_quarantine_file(const zv_file_settings_t *settings, const char *source, int move)
{
    char *name = nullptr;
    Fd fd(zv_create_tmpfile(settings, &name));
    CText path(name);
    if (!fd.valid()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: quarantine: cannot create file %s", name_stem(settings).c_str());
        return nullptr;
    }
    // A failure after the creation removes the new file again (a failed move has already
    // done so), so that the quarantine never keeps an empty or partial copy.
    if (fd.close() != 0) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: quarantine: cannot close file - %s", stdlib_error(err));
        unlink(path.get());
        return nullptr;
    }
    if (move) {
        if (move_file(source, path.get(), settings->permissions) != 0) {
            const int err = errno;
            zvc_log(ZVC_LOG_ERRORS, "zvlib: quarantine: cannot move file - %s", stdlib_error(err));
            return nullptr;
        }
    } else if (copy_file(source, path.get(), settings->permissions) != 0) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: quarantine: cannot copy file - %s", stdlib_error(err));
        unlink(path.get());
        return nullptr;
    }
    // The file's contents are on disk (synced by the move or the copy); its name is only
    // once the directory is synced. Until then a crash could lose a message that the
    // filter has already answered for, so a failure here is a failed quarantine: the copy
    // goes and the caller refuses the message, which the MTA then still holds.
    if (!sync_directory_of(path.get())) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: quarantine: cannot sync the directory of %s - %s", path.get(),
                stdlib_error(err));
        unlink(path.get());
        return nullptr;
    }
    return path.release();
}

namespace {
// Opens a message file for reading at offset; an invalid Fd after logging why not.
Fd open_message_at(const char *path, off_t offset)
{
    Fd file(path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1);
    if (!file.valid()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot open file %s with message", or_null(path));
        return file;
    }
    if (lseek(file.get(), offset, SEEK_SET) == static_cast<off_t>(-1)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot set pos in file %s with message", path);
        return Fd(-1);
    }
    return file;
}
}  // namespace

int zv_copy_file_part(const char *path, off_t offset, size_t limit, int fd)
{
    Fd file = open_message_at(path, offset);
    if (!file.valid()) return 0;
    if (!zv_copy_fd(file.get(), fd, limit)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot write file %s to %d", path, fd);
        return 0;
    }
    return 1;
}

int zv_read_file_part(const char *path, off_t offset, void *buffer, size_t size)
{
    Fd file = open_message_at(path, offset);
    if (!file.valid()) return 0;
    if (!zv_read_all(file.get(), buffer, size)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot read from file %s with message", path);
        return 0;
    }
    return 1;
}

int zv_write_all(int fd, const void *buffer, size_t length)
{
    const char *p = static_cast<const char *>(buffer);
    size_t left = length;
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            zvc_log(ZVC_LOG_ERRORS, "zvlib: files: write buf %p[%d] to fd (%d) error - (%d) %s", buffer,
                    static_cast<int>(left), fd, err, stdlib_error(err));
            errno = err;  // callers report errno after this
            return 0;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 1;
}

int zv_write_both(int fd, const void *first, size_t first_length, const void *second, size_t second_length)
{
    iovec parts[2] = {{const_cast<void *>(first), first_length}, {const_cast<void *>(second), second_length}};
    size_t left = first_length + second_length;
    while (left > 0) {
        const int from = parts[0].iov_len > 0 ? 0 : 1;
        const ssize_t n = writev(fd, parts + from, 2 - from);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            zvc_log(ZVC_LOG_ERRORS, "zvlib: files: write of %zu bytes to fd (%d) error - (%d) %s", left, fd, err,
                    stdlib_error(err));
            errno = err;  // callers report errno after this
            return 0;
        }
        size_t done = static_cast<size_t>(n);
        left -= done;
        for (iovec &part : parts) {
            const size_t used = done < part.iov_len ? done : part.iov_len;
            part.iov_base = static_cast<char *>(part.iov_base) + used;
            part.iov_len -= used;
            done -= used;
        }
    }
    return 1;
}

int zv_write_string(int fd, const char *text)
{
    if (text == nullptr) return 1;
    return zv_write_all(fd, text, std::strlen(text));
}

int zv_read_all(int fd, void *buffer, size_t size)
{
    char *p = static_cast<char *>(buffer);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        got += static_cast<size_t>(n);
    }
    return 1;
}

int zv_copy_fd(int from, int to, size_t limit)
{
    if (from < 0 || to < 0) return 0;
    char buffer[kChunk];
    size_t copied = 0;
    for (;;) {
        // Never read past the limit, so that a pipe keeps what follows it.
        const size_t want = limit != 0 ? std::min(kChunk, limit - copied) : kChunk;
        const ssize_t n = read(from, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot read file with message");
            return 0;
        }
        if (n == 0) return 1;
        if (!zv_write_all(to, buffer, static_cast<size_t>(n))) {
            const int err = errno;
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot write chuck from %d to %d - (%d) %s", from, to, err,
                    stdlib_error(err));
            errno = err;
            return 0;
        }
        copied += static_cast<size_t>(n);
        if (limit != 0 && copied >= limit) return 1;
    }
}

// ---- configuration checks (run once, single-threaded, by the check mode) ----

int check_file(const char *path)
{
    if (path == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_file: no files specify to check");
        return -1;
    }
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_file: cannot open %s - (%d) %s", path, err, stdlib_error(err));
        return -1;
    }
    const uint32_t size = zvc_file_size(fd.get());
    if (size == 0xFFFFFFFFu) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_file: incorrect file %s size", path);
        return -1;
    }
    char head[10];
    errno = 0;
    if (!zv_read_all(fd.get(), head, std::min<size_t>(size, sizeof head))) {
        const int err = errno;
        zvc_log(ZVC_LOG_INFO, "zvlib: check_file: error reading %s - (%d) %s", path, err, stdlib_error(err));
        return -1;
    }
    return 0;
}

int check_scan(const zv_file_settings_t *spool, int expand, const char *prefix, uint32_t strip, char **test_path)
{
    ZVC_ASSERT("zv_files", test_path != nullptr);
    *test_path = nullptr;
    Fd fd(zv_create_tmpfile(spool, test_path));
    if (!fd.valid()) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_scan: cannot create spool file %s - (%d) %s",
                name_stem(spool).c_str(), err, stdlib_error(err));
        return 0;
    }
    const char *path = *test_path;
    zvc_result_t *result = nullptr;
    // On failure the test file goes again; the path text stays the caller's.
    auto fail = [&]() {
        fd.reset(-1);
        zvc_result_free(result);
        unlink(path);
        return 0;
    };

    static const char kTest[5] = {0x54, 0x45, 0x53, 0x54, 0x00};  // "TEST" and a NUL byte
    if (!zv_write_all(fd.get(), kTest, sizeof kTest)) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_scan: cannot write to spool file - (%d) %s", err, stdlib_error(err));
        return fail();
    }
    if (fd.close() != 0) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_scan: cannot close spool file - (%d) %s", err, stdlib_error(err));
        return fail();
    }
    char *daemon_path = zv_normalize_path(path, expand, prefix, strip);
    if (daemon_path == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_scan: cannot normalize path %s with expand=%d, prefix=%s, shift=%d",
                path, expand, or_null(prefix), static_cast<int>(strip));
        return fail();
    }
    const int32_t rc = zvc_scanfile(daemon_path, static_cast<uint32_t>(std::strlen(daemon_path)), expand, 0, &result,
                                    1024);
    std::free(daemon_path);
    if (rc != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_scan: cannot scan spool file - (%d) %s", static_cast<int>(rc),
                zvc_error_text(rc));
        return fail();
    }
    const int32_t status = zvc_result_status(result);
    zvc_log(ZVC_LOG_INFO, "zvlib: check_scan: daemon return %#x code (%s)", static_cast<unsigned>(status),
            zvc_rc_text(status));
    if (status != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_scan: errors during scan spool file - (0x%x) %s",
                static_cast<unsigned>(status), zvc_rc_text(status));
        return fail();
    }
    zvc_result_free(result);
    return 1;
}

int check_spool(const zv_file_settings_t *spool, int expand, const char *prefix, uint32_t strip)
{
    char *name = nullptr;
    const int scanned = check_scan(spool, expand, prefix, strip, &name);
    CText path(name);
    if (!scanned) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_spool: cannot test spool file");
        return -1;
    }
    if (unlink(path.get()) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_spool: cannot unlink spool file");
        return -1;
    }
    return 0;
}

int check_move(const zv_file_settings_t *spool, const zv_file_settings_t *quarantine, int expand,
               const char *prefix, uint32_t strip)
{
    char *name = nullptr;
    const int scanned = check_scan(spool, expand, prefix, strip, &name);
    CText test_path(name);
    CText archive_path;
    int result = -1;
    if (!scanned) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_move: cannot test spool-file");
    } else {
        char *archive = nullptr;
        Fd fd(zv_create_tmpfile(quarantine, &archive));
        archive_path.reset(archive);
        if (!fd.valid()) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: check_move: cannot create archive file %s", name_stem(quarantine).c_str());
        } else if (fd.close() != 0) {
            const int err = errno;
            zvc_log(ZVC_LOG_ERRORS, "zvlib: check_move: cannot close archive file %s - (%d) %s", archive_path.get(),
                    err, stdlib_error(err));
        } else if (move_file(test_path.get(), archive_path.get(), quarantine->permissions) != 0) {
            const int err = errno;
            zvc_log(ZVC_LOG_ERRORS, "zvlib: check_move: cannot rename temporary file to archive file - (%d) %s.\n",
                    err, stdlib_error(err));
        } else {
            result = 0;
        }
    }
    // A check leaves neither file behind, whatever happened.
    if (scanned) unlink(test_path.get());
    if (archive_path) unlink(archive_path.get());
    return result;
}
