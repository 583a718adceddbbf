// zv_listshare: the rule lists shared between settings records (see zv_listshare.h).
#include "zv_listshare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zvc_owned.h"

namespace {

// What identifies one state of a list file.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    std::string content;

    // Cheap fields come first, so the contents are compared only when identity, size and both
    // times already agree.
    bool operator==(const FileState &o) const
    {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec && content == o.content;
    }
};

// The state of the file at path: true, or false when it cannot be read whole (the loader
// then reports why).
bool file_state(const char *path, FileState *state)
{
    zvc::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    // Taking the metadata from the open descriptor ties it to the same inode the content is read
    // from, even if path is renamed over meanwhile.
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    state->device = st.st_dev;
    state->inode = st.st_ino;
    state->size = st.st_size;
    state->modified = st.st_mtim;
    state->changed = st.st_ctim;
    try {
        state->content.clear();
        state->content.reserve(static_cast<size_t>(st.st_size));
        char buffer[8192];
        for (;;) {
            const ssize_t n = read(fd.get(), buffer, sizeof buffer);
            if (n < 0) return false;
            if (n == 0) break;
            state->content.append(buffer, static_cast<size_t>(n));
        }
    } catch (const std::exception &) {
        return false;
    }
    // A file that grew or shrank between fstat and the last read gives a different count, and that
    // mixed state is not used for sharing.
    return state->content.size() == static_cast<size_t>(st.st_size);
}

using FreeFn = void (*)(void *);

// One loaded list with its reference count. g_by_list owns the entry; g_current only points at it
// while current is set.
struct Entry {
    std::string key;  // kind and path
    FileState state;
    void *list = nullptr;
    FreeFn free = nullptr;
    long references = 0;
    bool current = false;  // the entry that key names in g_current
};

// Guards both maps and the references and current fields of their entries.
std::mutex g_mutex;
std::unordered_map<const void *, std::unique_ptr<Entry>> g_by_list;
std::map<std::string, Entry *> g_current;  // the newest list of each file

// The shared list of kind for path, or one loaded by load.
void *share(char kind, const char *path, void *(*load)(const char *), FreeFn free_list)
{
    // Looks up under the lock, loads without it, then registers under it again. Two threads that
    // both miss each compile a list; both lists stay valid, and the later steady one takes the
    // slot in g_current.
    std::string key;
    FileState before;
    bool known = false;
    try {
        // The kind letter keeps one path used for two kinds apart: "u/etc/l" and "v/etc/l" are
        // different keys, so a list is never cast to the wrong type.
        key = std::string(1, kind) + path;
        known = file_state(path, &before);
    } catch (const std::exception &) {
        known = false;
    }
    if (known) {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_current.find(key);
        if (it != g_current.end() && it->second->state == before) {
            // Counted under the same lock as the lookup, so a concurrent last unshare cannot free
            // the list in between.
            ++it->second->references;
            return it->second->list;
        }
    }
    void *list = load(path);
    if (list == nullptr) return nullptr;
    // Kept for sharing only when the file did not change while it was compiled.
    FileState after;
    const bool steady = known && file_state(path, &after) && after == before;
    try {
        auto entry = std::make_unique<Entry>();
        entry->key = std::move(key);
        entry->list = list;
        entry->free = free_list;
        entry->references = 1;
        std::lock_guard<std::mutex> lock(g_mutex);
        // The entry lives on the heap, so this pointer stays good after the move and when the
        // table rehashes.
        Entry *raw = entry.get();
        g_by_list.emplace(list, std::move(entry));
        if (steady) {
            raw->state = std::move(before);
            Entry *&slot = g_current[raw->key];
            // The replaced entry stays in g_by_list for its holders but gives up the key. Without
            // this, its last unshare would erase the newer list's slot.
            if (slot != nullptr) slot->current = false;
            slot = raw;
            raw->current = true;
        }
    } catch (const std::exception &) {
        // Not in the table: zv_unshare_* frees it as a list of its own.
    }
    return list;
}

void unshare(void *list, FreeFn free_list)
{
    if (list == nullptr) return;
    // Declared outside the locked block so that the entry, with its copy of the file content, is
    // destroyed after the mutex is released.
    std::unique_ptr<Entry> gone;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_by_list.find(list);
        if (it != g_by_list.end()) {
            // With 2 references the count drops to 1 and the list stays; with 1 it drops to 0 and
            // the entry is taken out.
            if (--it->second->references > 0) return;
            gone = std::move(it->second);
            g_by_list.erase(it);
            if (gone->current) g_current.erase(gone->key);
        }
    }
    // Runs after the entry has left the table, so a new list allocated at the same address cannot
    // meet a stale key.
    free_list(list);
}

// Wraps a typed loader and its free function in the void pointer signatures that share and unshare
// take.
template <class List, List *(*Load)(const char *), void (*Free)(List *)>
struct Kind {
    static void *load(const char *path) { return Load(path); }
    static void free(void *list) { Free(static_cast<List *>(list)); }
};

using Users = Kind<zv_user_list_t, load_user_list, free_user_list>;
using Viruses = Kind<zv_virus_list_t, load_virus_list, free_virus_list>;
using Maddrs = Kind<zv_maddr_list_t, load_maddr_list, free_maddr_list>;

}  // namespace

zv_user_list_t *zv_share_user_list(const char *path)
{
    return static_cast<zv_user_list_t *>(share('u', path, Users::load, Users::free));
}

zv_virus_list_t *zv_share_virus_list(const char *path)
{
    return static_cast<zv_virus_list_t *>(share('v', path, Viruses::load, Viruses::free));
}

zv_maddr_list_t *zv_share_maddr_list(const char *path)
{
    return static_cast<zv_maddr_list_t *>(share('m', path, Maddrs::load, Maddrs::free));
}

void zv_unshare_user_list(zv_user_list_t *list) { unshare(list, Users::free); }

void zv_unshare_virus_list(zv_virus_list_t *list) { unshare(list, Viruses::free); }

void zv_unshare_maddr_list(zv_maddr_list_t *list) { unshare(list, Maddrs::free); }

int zv_shared_list_count()
{
    // Replaced lists that still have holders are counted too.
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_by_list.size());
}
