// zv_addresses: reading, searching and printing the address list.
#include "zv_addresses.h"

#include "zv_listfile.h"
#include "zvc_log.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

const char kName[] = "maddr";
const char kModule[] = "zv_addresses";

// Releases an entry that is not (yet) part of a list; its expression is compiled last, so
// such an entry never holds one.
struct UnlinkedMaddr {
    void operator()(zv_maddr_t *entry) const
    {
        // The pattern comes from strdup, so it goes back with free, while the entry itself was
        // made with new. A null pattern, left when strdup failed, is fine here.
        std::free(entry->pattern);
        delete entry;
    }
};

struct ListRelease {
    void operator()(zv_maddr_list_t *list) const { free_maddr_list(list); }
};

// Any value other than the two single roles prints as "any", not just ZV_WHERE_ANY.
const char *role_word(int32_t role)
{
    switch (role) {
    case ZV_WHERE_FROM: return "from";
    case ZV_WHERE_TO: return "to";
    default: return "any";
    }
}

// Finishes an entry from the text after its role keyword and appends it: 1 or 0. A
// leading "!" outside quotes makes the entry inverse; inside quotes it is pattern text.
int add_maddr_list(char *bp, int line, zv_maddr_list_t *list, int role)
{
    int32_t inverse = 0;
    char *pattern = zv_list_pattern(bp, kName, line, &inverse);
    if (pattern == nullptr) return 0;
    // The empty braces zero the entry, so its pattern is null if strdup fails and the deleter can
    // still run.
    std::unique_ptr<zv_maddr_t, UnlinkedMaddr> entry(new (std::nothrow) zv_maddr_t{});
    if (entry == nullptr || (entry->pattern = strdup(pattern)) == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d) - cannot allocate memory", kModule, __LINE__);
        return 0;
    }
    entry->role = role;
    entry->inverse = inverse;
    // This must stay the last step that can fail: the deleter does not call regfree, so a later
    // early return would leak the compiled expression.
    if (!zv_list_compile(&entry->expression, entry->pattern)) return 0;
    zv_list_append(list, entry.release());
    return 1;
}

// Entry line: "from", "to" or "any", then the pattern.
int parse_maddr(char *line, int lineno, unsigned long, void *list)
{
    static const char *const roles[] = {"from", "to", "any", nullptr};
    // Runs parallel to roles: the keyword's index picks the value, so "to" at index 1 gives
    // ZV_WHERE_TO. Change both arrays together.
    static const int32_t role_of[] = {ZV_WHERE_FROM, ZV_WHERE_TO, ZV_WHERE_ANY};
    int role = zv_list_keyword(&line, roles);
    if (role < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: wrong line(%d)", kName, lineno);
        return 0;
    }
    return add_maddr_list(line, lineno, static_cast<zv_maddr_list_t *>(list), role_of[role]);
}

}  // namespace

zv_maddr_list_t *load_maddr_list(const char *path)
{
    ZVC_ASSERT("zv_addresses", path != nullptr);
    std::unique_ptr<zv_maddr_list_t, ListRelease> list(new (std::nothrow) zv_maddr_list_t{});
    if (list == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: maddr: no memory");
        return nullptr;
    }
    const zv_list_reader_t reader{kName, 1, 1, parse_maddr, list.get()};
    // On failure the list's owner also frees the entries that parse_maddr had already appended.
    if (!zv_list_read(path, &reader)) return nullptr;
    return list.release();
}

int maddr_notifiable(const zv_maddr_list_t *list, const char *address, int role)
{
    if (list == nullptr || address == nullptr) return 1;
    for (const zv_maddr_t *entry = list->first; entry != nullptr; entry = entry->next) {
        bool matched = zv_list_matches(&entry->expression, address) != 0;
        // An entry applies when exactly one of match and inverse holds. A plain entry that misses
        // (false, false) and an inverse entry that matches (true, true) are both passed over.
        if (matched == (entry->inverse != 0)) continue;
        if (entry->inverse)
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: maddr: address %s is matched to inverse RE %s", address, entry->pattern);
        else
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: maddr: address %s is matched to RE %s", address, entry->pattern);
        // The first entry that applies decides, even when its role does not fit; later entries are
        // not tried, so file order matters. A role of 0 would give 0 here.
        return (entry->role & role) == role ? 0 : 1;
    }
    return 1;
}

void print_maddr_list(const zv_maddr_list_t *list, int level)
{
    if (list == nullptr || level <= 4) return;
    zvc_log(ZVC_LOG_VERBOSE, "zvlib: maddr: --- print AddressesList: <matching> <role> ---");
    for (const zv_maddr_t *entry = list->first; entry != nullptr; entry = entry->next) {
        try {
            std::string line = std::string(entry->inverse ? "not " : "") + entry->pattern + " " + role_word(entry->role);
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: maddr: %s", line.c_str());
        } catch (const std::bad_alloc &) {
            // Logs the stored pattern directly, with no new string to build, and the loop goes on
            // to the next entry.
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: maddr: print maddr %s skipped - no memory", entry->pattern);
        }
    }
}

void free_maddr_list(zv_maddr_list_t *list)
{
    if (list == nullptr) return;
    zv_maddr_t *entry = list->first;
    while (entry != nullptr) {
        // Read before the delete below, after which the entry's link is gone.
        zv_maddr_t *next = entry->next;
        // Needs a compiled expression, which holds because add_maddr_list appends an entry only
        // after compiling it.
        regfree(&entry->expression);
        std::free(entry->pattern);
        delete entry;
        entry = next;
    }
    delete list;
}
