// zv_viruses: reading, searching and printing the virus list.
#include "zv_viruses.h"

#include "zv_listfile.h"
#include "zvc_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// Loads a list of virus name expressions, each with allow or deny columns, and answers from it
// whether someone is notified or a message may be quarantined. load_virus_list passes parse_virus
// to zv_list_read, and each accepted line becomes an entry through read_virus_entry and
// add_virus_list. The two decisions look up names with find_virus but combine them differently:
// for notification the first listed name decides, for quarantine one permitting name is enough.
// Both move the cursor of the caller's name list and therefore rewind it first.
const char kName[] = "virus";
const char kModule[] = "zv_viruses";

// A chunk of a list file holds at most 127 characters.
constexpr size_t kLineSize = 128;

// Releases an entry that is not (yet) part of a list; its expression is compiled last, so
// such an entry never holds one.
struct UnlinkedVirus {
    void operator()(zv_virus_t *entry) const
    {
        // The pattern is null when strdup failed, which free accepts.
        std::free(entry->pattern);
        delete entry;
    }
};

// Makes an early return from load_virus_list release the head and the entries appended so far.
struct ListRelease {
    void operator()(zv_virus_list_t *list) const { free_virus_list(list); }
};

const char *allow_word(int32_t value) { return value ? "allow" : "deny"; }

// Finishes an entry from the text after its keywords and appends it: 1 or 0.
int add_virus_list(char *bp, int line, zv_virus_list_t *list, int admin, int sender, int rcpts,
                   int quarantine)
{
    char *pattern = zv_list_pattern(bp, kName, line, nullptr);
    if (pattern == nullptr) return 0;
    std::unique_ptr<zv_virus_t, UnlinkedVirus> entry(new (std::nothrow) zv_virus_t{});
    if (entry == nullptr || (entry->pattern = strdup(pattern)) == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d) - cannot allocate memory", kModule, __LINE__);
        return 0;
    }
    entry->admin = admin;
    entry->sender = sender;
    entry->rcpts = rcpts;
    entry->quarantine = quarantine;
    // Every entry is compiled before it is linked; find_virus and free_virus_list rely on this and
    // use the expression without a check.
    if (!zv_list_compile(&entry->expression, entry->pattern)) return 0;
    zv_list_append(list, entry.release());
    return 1;
}

// Versions 0 and 1: admin, sender and rcpts keywords, quarantine allowed; version 2 adds
// the quarantine keyword.
int read_virus_entry(char *bp, int line, unsigned long version, zv_virus_list_t *list)
{
    // Quarantine starts as allowed because files before version 2 have no such column.
    int32_t admin = 0, sender = 0, rcpts = 0, quarantine = 1;
    // The calls run in column order and each moves bp on, so their order is the file format. In
    // version 1, "deny deny allow" before the pattern gives admin 0, sender 0, rcpts 1 and
    // quarantine 1.
    if (!zv_list_allow_deny(&bp, kName, line, &admin) || !zv_list_allow_deny(&bp, kName, line, &sender) ||
        !zv_list_allow_deny(&bp, kName, line, &rcpts))
        return 0;
    // Asked for in version 2 alone; in older files the next word already belongs to the pattern.
    if (version == 2 && !zv_list_allow_deny(&bp, kName, line, &quarantine)) return 0;
    return add_virus_list(bp, line, list, admin, sender, rcpts, quarantine);
}

// Parses one entry line; a failing line is quoted once more after the reason.
int parse_virus(char *line, int lineno, unsigned long version, void *list)
{
    char text[kLineSize];
    // The line is copied before parsing, since the parser gets a writable pointer and may change
    // the text the error message quotes. A longer line is cut to 127 characters.
    std::snprintf(text, sizeof text, "%s", line);
    // Without a line feed strcspn returns the text's length, and the write lands on the
    // terminator.
    text[std::strcspn(text, "\n")] = '\0';
    if (read_virus_entry(line, lineno, version, static_cast<zv_virus_list_t *>(list))) return 1;
    zvc_log(ZVC_LOG_ERRORS, "zvlib: virus: wrong line %d : %s", lineno, text);
    return 0;
}

// ZV_NOTIFY_ADMIN has no case of its own and is served by the default branch.
int32_t column(const zv_virus_t *entry, int target)
{
    switch (target) {
    case ZV_NOTIFY_SENDER: return entry->sender;
    case ZV_NOTIFY_RCPTS: return entry->rcpts;
    default: return entry->admin;
    }
}

}  // namespace

zv_virus_list_t *load_virus_list(const char *path)
{
    ZVC_ASSERT("zv_viruses", path != nullptr);
    std::unique_ptr<zv_virus_list_t, ListRelease> list(new (std::nothrow) zv_virus_list_t{});
    if (list == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: virus: no memory");
        return nullptr;
    }
    const zv_list_reader_t reader{kName, 0, 2, parse_virus, list.get()};
    // On failure ListRelease frees what was read so far, so one bad line cannot leave a shortened
    // list in use.
    if (!zv_list_read(path, &reader)) return nullptr;
    return list.release();
}

// File order decides when several expressions match the same name. The entry stays the list's
// property.
zv_virus_t *find_virus(const zv_virus_list_t *list, const char *name)
{
    if (list == nullptr || name == nullptr) return nullptr;
    for (zv_virus_t *entry = list->first; entry != nullptr; entry = entry->next) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: viruses: try match %s to %s", name, entry->pattern);
        if (zv_list_matches(&entry->expression, name)) return entry;
    }
    return nullptr;
}

int virus_notifiable(const zv_virus_list_t *list, zvc_strlist_t *names, int target)
{
    ZVC_ASSERT("zv_viruses", target >= ZV_NOTIFY_SENDER && target <= ZV_NOTIFY_ADMIN);
    if (list == nullptr || names == nullptr) return 1;
    // An earlier search may have returned in the middle of the names, so the cursor goes back to
    // the start.
    zvc_strlist_rewind(names, 0);
    for (const char *name = zvc_strlist_next(names); name != nullptr; name = zvc_strlist_next(names)) {
        const zv_virus_t *entry = find_virus(list, name);
        // A name without an entry decides nothing. If A has no entry, B denies the sender and C
        // allows it, the result for ZV_NOTIFY_SENDER is B's 0.
        if (entry == nullptr) continue;
        zvc_log(ZVC_LOG_DEBUG, "zvlib: viruses: entry %s matched by %s", name, entry->pattern);
        return column(entry, target);
    }
    return 1;
}

int virus_quarantinable(const zv_virus_list_t *list, zvc_strlist_t *names)
{
    if (list == nullptr || names == nullptr) return 1;
    // Tells an empty name list, which allows quarantine, from one whose names were all denied.
    bool any = false;
    zvc_strlist_rewind(names, 0);
    for (const char *name = zvc_strlist_next(names); name != nullptr; name = zvc_strlist_next(names)) {
        any = true;
        const zv_virus_t *entry = find_virus(list, name);
        // One name that is unlisted or allowed settles the answer. With A denied and B unlisted
        // the result is 1; with both denied the loop runs out and gives 0.
        if (entry == nullptr || entry->quarantine) return 1;
    }
    return any ? 0 : 1;
}

void print_virus_list(const zv_virus_list_t *list, int level)
{
    if (list == nullptr || level <= 4) return;
    zvc_log(ZVC_LOG_VERBOSE, "zvlib: virus: --- print VirusList: <matching> <admin> <sender> <rcpts> <quarantine> ---");
    for (const zv_virus_t *entry = list->first; entry != nullptr; entry = entry->next) {
        // Memory running out while a line is built skips that entry, and the remaining ones are
        // still printed.
        try {
            // The pattern is printed first, although it comes last in the file.
            std::string line = std::string(entry->pattern) + " " + allow_word(entry->admin) + " " +
                               allow_word(entry->sender) + " " + allow_word(entry->rcpts) + " " +
                               allow_word(entry->quarantine);
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: virus: %s", line.c_str());
        } catch (const std::bad_alloc &) {
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: virus: print virus %s skipped - no memory", entry->pattern);
        }
    }
}

void free_virus_list(zv_virus_list_t *list)
{
    if (list == nullptr) return;
    zv_virus_t *entry = list->first;
    while (entry != nullptr) {
        zv_virus_t *next = entry->next;
        // No condition is needed here, as an entry reaches the list only with a compiled
        // expression.
        regfree(&entry->expression);
        std::free(entry->pattern);
        delete entry;
        entry = next;
    }
    delete list;
}
