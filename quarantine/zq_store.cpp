// zq_store: the quarantine directory as zelvoq reaches it (see zq_store.h).
#include "zq_store.h"

#include "zv_seal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <memory>
#include <unistd.h>

namespace {

// The cast to unsigned char is needed because the ctype functions are undefined for negative
// values, which a plain char above 0x7f can give. Empty text passes, so callers check the length
// as well.
bool all_of_class(std::string_view text, int (*test)(int))
{
    return std::all_of(text.begin(), text.end(), [&](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

// Lower case is refused: 0A1B2C3D passes as eight digits, 0a1b2c3d does not.
int is_upper_hex(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::string errno_text(int err) { return std::strerror(err); }

// The sender and headers offset of a quarantine file without metadata, from its
// Return-Path line (the filter's first line).
void read_first_line(int fd, zq_entry_t *entry)
{
    char buffer[1024];
    ssize_t n;
    do {
        // pread leaves the file position at the start, so whoever gets the descriptor from
        // open_file still reads the message from its first byte.
        n = pread(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    // On an empty file, a failed read, another first line or one whose newline is not within the
    // 1024 bytes, the entry keeps its empty sender and offset 0.
    if (n <= 0) return;
    const std::string_view text(buffer, static_cast<size_t>(n));
    constexpr std::string_view kReturnPath = "Return-Path: ";
    if (text.substr(0, kReturnPath.size()) != kReturnPath) return;
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return;
    // For "Return-Path: <bob>" ended by a bare newline, the prefix takes 13 bytes and the newline
    // is at 18, so the sender becomes bob and the headers begin at 19. With a carriage return the
    // newline is at 19 and the headers begin at 20.
    std::string_view value = text.substr(kReturnPath.size(), end - kReturnPath.size());
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>') value = value.substr(1, value.size() - 2);
    // A null sender "<>" has just lost its brackets and is put back, so an empty sender in the
    // entry means that no usable line was found.
    if (value.empty()) value = "<>";
    std::string sender;
    // Control characters become '?', so a sender taken from the message cannot bring line breaks
    // or terminal escapes into output. Bytes from 0x80 up are kept.
    for (char c : value) sender += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    entry->sender = sender;
    entry->headers_offset = static_cast<int64_t>(end + 1);
}

// Reports an allocation failure where a text or list could not be built; nothing can
// be added when memory has run out, so a failure of that is swallowed.
void out_of_memory(std::string *error) noexcept
{
    // Assigning the text may itself allocate and throw, and an exception leaving a noexcept
    // function would end the program.
    try {
        *error = "out of memory";
    } catch (...) {
    }
}

void out_of_memory(std::vector<std::string> *problems) noexcept
{
    try {
        problems->push_back("out of memory");
    } catch (...) {
    }
}

}  // namespace

bool zq_dir_t::open(const char *path, uid_t owner, const zv_file_settings_t &naming, std::string *error) noexcept
{
    try {
        dir_.reset(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir_.valid()) {
            *error = std::string("cannot open the quarantine directory ") + path + " - " +
                     (errno == ELOOP ? "a symbolic link, refused" : errno_text(errno));
            return false;
        }
        path_ = path;
        owner_ = owner;
        // The prefix is copied, so naming need not outlive this call. A null prefix counts as
        // empty, and then a name consists of the random part alone, after the optional time
        // stamps.
        prefix_ = naming.prefix != nullptr ? naming.prefix : "";
        return true;
    } catch (...) {
        out_of_memory(error);
        return false;
    }
}

bool zq_dir_t::open_sub(const char *name, bool create, zq_dir_t *sub, std::string *error) const noexcept
{
    try {
        // An existing name is no failure here: the open below decides whether it is a directory
        // that can be used.
        if (create && mkdirat(dir_.get(), name, 0700) != 0 && errno != EEXIST) {
            *error = "cannot create " + path_ + "/" + name + " - " + errno_text(errno);
            return false;
        }
        sub->dir_.reset(openat(dir_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub->dir_.valid()) {
            *error = "cannot open " + path_ + "/" + name + " - " +
                     (errno == ELOOP || errno == ENOTDIR ? "not a directory, refused" : errno_text(errno));
            return false;
        }
        struct stat st {};
        // The directory must belong to the account running this process, not to owner_, which
        // applies to the files inside it. The test uses the open descriptor, so renaming something
        // else into place cannot change what was checked.
        if (fstat(sub->dir_.get(), &st) != 0 || st.st_uid != geteuid()) {
            *error = path_ + "/" + name + " does not belong to this account, refused";
            sub->dir_.reset();
            return false;
        }
        sub->path_ = path_ + "/" + name;
        sub->owner_ = owner_;
        sub->prefix_ = prefix_;
        return true;
    } catch (...) {
        out_of_memory(error);
        return false;
    }
}

bool zq_dir_t::name_is_ours(std::string_view name) const noexcept
{
    if (!zv_seal_id_valid(name)) return false;
    // Tai mode: "<10 digits>.<10 digits>." before the prefix.
    if (name.size() > 22 && all_of_class(name.substr(0, 10), isdigit) && name[10] == '.' &&
        all_of_class(name.substr(11, 10), isdigit) && name[21] == '.')
        name.remove_prefix(22);
    // With prefix "q-", the name 1700000000.0000000001.q-aB3xY9 has lost its first 22 characters
    // by now, and removing the prefix leaves the six of aB3xY9. For a name shorter than the prefix
    // the comparison fails, so the substr below cannot start beyond the end and throw.
    if (name.substr(0, prefix_.size()) != prefix_) return false;
    const std::string_view rest = name.substr(prefix_.size());
    if (rest.size() == 6 && all_of_class(rest, isalnum)) return true;  // mkstemp's six characters
    return rest.size() == 8 && all_of_class(rest, is_upper_hex);      // Rand48's eight digits
}

bool zq_dir_t::check(const std::string &id, const struct stat &st, std::string *error) const
{
    if (S_ISLNK(st.st_mode)) {
        *error = id + ": a symbolic link in the quarantine directory, refused";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = id + ": not a regular file, refused";
        return false;
    }
    if (st.st_uid != owner_) {
        *error = id + ": owned by uid " + std::to_string(st.st_uid) + ", not by the filter's account (uid " +
                 std::to_string(owner_) + "), refused";
        return false;
    }
    // A count above 1 means the same file is reachable under another name too; 0 means it was
    // unlinked after it was opened.
    if (st.st_nlink != 1) {
        *error = id + ": has " + std::to_string(st.st_nlink) + " links, refused";
        return false;
    }
    return true;
}

std::vector<zq_entry_t> zq_dir_t::list(std::vector<std::string> *problems) const noexcept
{
    try {
        std::vector<zq_entry_t> entries;
        std::vector<std::string> names;
        {
            // A new descriptor is opened because closedir closes the one given to fdopendir, which
            // must not be dir_. It also has its own read position, so a listing starts at the
            // beginning.
            const int fd = openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                problems->push_back("cannot read " + path_ + " - " + errno_text(errno));
                return entries;
            }
            DIR *dir = fdopendir(fd);
            if (dir == nullptr) {
                // A failed fdopendir has not taken over the descriptor, so it is still ours to
                // close.
                close(fd);
                problems->push_back("cannot read " + path_ + " - " + errno_text(errno));
                return entries;
            }
            std::unique_ptr<DIR, int (*)(DIR *)> closer(dir, closedir);
            while (const dirent *d = readdir(dir)) names.emplace_back(d->d_name);
        }
        for (const std::string &name : names) {
            if (!name_is_ours(name)) continue;
            zq_entry_t entry;
            std::string error;
            // The descriptor is closed at the end of this turn and no lock is taken, so an entry
            // is a snapshot: the file may change or vanish before the caller acts on it.
            zvc::unique_fd fd = open_file(name, &entry, &error);
            if (!fd.valid()) {
                problems->push_back(error);
                continue;
            }
            entries.push_back(std::move(entry));
        }
        // Names are unique within a directory, so the comparison by id gives files of the same
        // second a fixed order.
        std::sort(entries.begin(), entries.end(), [](const zq_entry_t &a, const zq_entry_t &b) {
            return a.time != b.time ? a.time < b.time : a.id < b.id;
        });
        return entries;
    } catch (...) {
        out_of_memory(problems);
        return {};
    }
}

zvc::unique_fd zq_dir_t::open_file(const std::string &id, zq_entry_t *entry, std::string *error) const noexcept
{
    try {
        if (!name_is_ours(id)) {
            *error = id + ": not a quarantine id of this filter";
            return zvc::unique_fd();
        }
        // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; check then
        // refuses it as not a regular file.
        zvc::unique_fd fd(openat(dir_.get(), id.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ELOOP) *error = id + ": a symbolic link in the quarantine directory, refused";
            else if (errno == ENOENT) *error = id + ": no such quarantine file";
            else *error = id + ": " + errno_text(errno);
            return zvc::unique_fd();
        }
        // The entry is filled from here on, before the checks are over, so after a failure its
        // contents mean nothing.
        entry->id = id;
        if (fstat(fd.get(), &entry->st) != 0) {
            *error = id + ": " + errno_text(errno);
            return zvc::unique_fd();
        }
        if (!check(id, entry->st, error)) return zvc::unique_fd();
        entry->time = static_cast<int64_t>(entry->st.st_mtime);
        // The modification time set above stands unless metadata is read. Missing and refused
        // metadata (0 and -1) both fall back to the first line of the file.
        entry->meta_state = zv_qmeta_read(dir_.get(), id.c_str(), &entry->meta, &entry->meta_error);
        if (entry->meta_state == 1) {
            entry->time = entry->meta.time;
            entry->sender = entry->meta.sender;
            entry->headers_offset = entry->meta.headers_offset;
        } else {
            read_first_line(fd.get(), entry);
        }
        // An offset outside the file would make a reader start beyond its end. For a file of 500
        // bytes, 700 becomes 0, while 500 itself is allowed.
        if (entry->headers_offset < 0 || entry->headers_offset > entry->st.st_size) entry->headers_offset = 0;
        return fd;
    } catch (...) {
        out_of_memory(error);
        return zvc::unique_fd();
    }
}

bool zq_dir_t::lock(int fd, const std::string &id, std::string *error) noexcept
{
    try {
        // The lock belongs to the open file and ends when its descriptor is closed, so the caller
        // keeps fd open for as long as it works on the file.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            *error = id + (errno == EWOULDBLOCK ? ": another zelvoq is working on it" : ": cannot lock - " +
                                                                                          errno_text(errno));
            return false;
        }
        struct stat st {};
        // flock also succeeds on an unlinked file. Another run may have removed it between our
        // open and our lock, which shows as a link count of 0.
        if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
            *error = id + ": removed meanwhile";
            return false;
        }
        return true;
    } catch (...) {
        out_of_memory(error);
        return false;
    }
}

bool zq_dir_t::remove(const std::string &id, std::string *error, bool take_lock) const noexcept
{
    try {
        if (take_lock) {
            zq_entry_t entry;
            zvc::unique_fd fd = open_file(id, &entry, error);
            if (!fd.valid() || !lock(fd.get(), id, error)) return false;
            // fd stays open during this inner call, so the lock is held until both files are dealt
            // with. The inner call must not lock again: a second open of the file would conflict
            // with our own lock.
            return remove(id, error, false);
        }
        // The message goes before its metadata. If the run stops in between, what is left is
        // metadata without a message, which remove_orphans can clear up later.
        if (unlinkat(dir_.get(), id.c_str(), 0) != 0) {
            *error = id + ": cannot remove - " + errno_text(errno);
            return false;
        }
        const std::string meta = id + ZV_QMETA_SUFFIX;
        // A message without metadata is normal, so ENOENT is accepted. On another error the
        // message itself is already gone.
        if (unlinkat(dir_.get(), meta.c_str(), 0) != 0 && errno != ENOENT) {
            *error = meta + ": cannot remove - " + errno_text(errno);
            return false;
        }
        return true;
    } catch (...) {
        out_of_memory(error);
        return false;
    }
}

bool zq_dir_t::move_to(const zq_dir_t &to, const std::string &id, std::string *error) const noexcept
{
    try {
        const std::string meta = id + ZV_QMETA_SUFFIX;
        // The metadata goes first, so a message appearing in the target directory already has it
        // there. ENOENT means that there was none to move.
        if (renameat(dir_.get(), meta.c_str(), to.fd(), meta.c_str()) != 0 && errno != ENOENT) {
            *error = meta + ": cannot move to " + to.path_ + " - " + errno_text(errno);
            return false;
        }
        if (renameat(dir_.get(), id.c_str(), to.fd(), id.c_str()) != 0) {
            *error = id + ": cannot move to " + to.path_ + " - " + errno_text(errno);
            return false;
        }
        return true;
    } catch (...) {
        out_of_memory(error);
        return false;
    }
}

int zq_dir_t::remove_orphans(int64_t cutoff, std::vector<std::string> *problems) const noexcept
{
    try {
        // The names are collected before anything is unlinked, because readdir need not give a
        // definite result for entries that change during the walk.
        std::vector<std::string> names;
        {
            const int fd = openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
            if (dir == nullptr) {
                if (fd >= 0) close(fd);
                return 0;
            }
            std::unique_ptr<DIR, int (*)(DIR *)> closer(dir, closedir);
            while (const dirent *d = readdir(dir)) names.emplace_back(d->d_name);
        }
        int removed = 0;
        const std::string suffix = ZV_QMETA_SUFFIX;
        const std::string tmp_suffix = suffix + ZV_QMETA_TMP_SUFFIX;
        for (const std::string &name : names) {
            // Example for a ticket: with the id q-aB3xY9 (8 characters), a dot and a nonce of 32,
            // n is 41 and the dot is found at 41 - 33 = 8. For a name shorter than the ticket
            // suffix the subtraction wraps, but n is used only after ends_with has matched.
            std::string id;
            if (name.size() > tmp_suffix.size() && name.ends_with(tmp_suffix))
                id = name.substr(0, name.size() - tmp_suffix.size());
            else if (name.size() > suffix.size() && name.ends_with(suffix))
                id = name.substr(0, name.size() - suffix.size());
            else if (const size_t n = name.size() - std::strlen(ZV_SEAL_TICKET_SUFFIX);
                     name.ends_with(ZV_SEAL_TICKET_SUFFIX) && n > 33 && name[n - 33] == '.')
                id = name.substr(0, n - 33);  // a release ticket: ID "." NONCE ".ticket"
            else
                continue;
            if (!name_is_ours(id)) continue;
            // A link, a file of another owner or a recent file is left alone. With a cutoff of
            // 1000, a modification time of 999 qualifies and 1000 does not.
            struct stat st {};
            if (fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != owner_ || static_cast<int64_t>(st.st_mtime) >= cutoff)
                continue;
            // Kept while its quarantine file is there (only a temporary one goes then too).
            struct stat file {};
            if (!name.ends_with(tmp_suffix) && fstatat(dir_.get(), id.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            if (unlinkat(dir_.get(), name.c_str(), 0) == 0) ++removed;
            else problems->push_back(name + ": cannot remove - " + errno_text(errno));
        }
        return removed;
    } catch (...) {
        out_of_memory(problems);
        return 0;
    }
}
