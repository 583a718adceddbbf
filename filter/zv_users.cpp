// zv_users: reading, searching and printing the deny list.
#include "zv_users.h"

#include "zv_listfile.h"
#include "zvc_log.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// Builds the deny list from a file and finds the entry that applies to an address. load_user_list
// gives zv_list_read the callback parse_user, which picks the parser for the file's version; both
// parsers end in add_user_list, which links the finished entry. Later find_user walks the entries
// in order and user_allowed turns its result, null included, into a flag. After loading, the list
// is only read until free_user_list releases it.
const char kName[] = "users";
const char kModule[] = "zv_users";

// Releases an entry that is not (yet) part of a list: its pattern and itself. The
// expression is compiled last, so an entry released here never holds one.
struct UnlinkedUser {
    void operator()(zv_user_t *entry) const
    {
        // The pattern is null when strdup failed, which free accepts.
        std::free(entry->pattern);
        delete entry;
    }
};

// Lets load_user_list drop a partly filled list on failure, with the entries and compiled
// expressions it already holds.
struct ListRelease {
    void operator()(zv_user_list_t *list) const { free_user_list(list); }
};

// ZV_WHERE_ANY, both direction bits together, is handled by the default branch.
const char *where_word(int32_t where)
{
    switch (where) {
    case ZV_WHERE_FROM: return "from";
    case ZV_WHERE_TO: return "to";
    default: return "any";
    }
}

const char *cmp_word(int32_t cmp)
{
    switch (cmp) {
    case ZV_CMP_EXACT: return "exact";
    case ZV_CMP_REGEX: return "regex";
    default: return "subst";
    }
}

// Finishes an entry from the text after its keywords and appends it: 1 or 0.
int add_user_list(char *bp, int line, zv_user_list_t *list, int allow, int cmp, int where)
{
    char *pattern = zv_list_pattern(bp, kName, line, nullptr);
    if (pattern == nullptr) return 0;
    std::unique_ptr<zv_user_t, UnlinkedUser> entry(new (std::nothrow) zv_user_t{});
    // The entry keeps its own copy of the pattern, made with strdup because both release paths use
    // free.
    if (entry == nullptr || (entry->pattern = strdup(pattern)) == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d) - cannot allocate memory", kModule, __LINE__);
        return 0;
    }
    entry->allow = allow;
    entry->where = where;
    entry->cmp = cmp;
    // Compiling is the last step that can fail. On failure UnlinkedUser releases the pattern and
    // the entry without calling regfree.
    if (cmp == ZV_CMP_REGEX && !zv_list_compile(&entry->expression, entry->pattern)) return 0;
    // Ownership passes to the list here, so from now on free_user_list releases the entry.
    zv_list_append(list, entry.release());
    return 1;
}

// Version 1 entry: "allow" or "deny", then a pattern compared as a substring either way.
int v1_parse_user(char *bp, int line, zv_user_list_t *list)
{
    int32_t allow = 0;
    // The address of bp is passed so that add_user_list starts at the text behind the keyword.
    if (!zv_list_allow_deny(&bp, kName, line, &allow)) return 0;
    return add_user_list(bp, line, list, allow, ZV_CMP_SUBST, ZV_WHERE_ANY);
}

// Version 2 entry: "allow"/"deny", "from"/"to"/"any", "exact"/"subst"/"regex", pattern.
int v2_parse_user(char *bp, int line, zv_user_list_t *list)
{
    static const char *const directions[] = {"from", "to", "any", nullptr};
    // Each table of values runs parallel to its table of words, and the keyword's index selects
    // from it. The word order differs from the constants: "regex" has index 2, but ZV_CMP_REGEX is
    // 0.
    static const int32_t where_of[] = {ZV_WHERE_FROM, ZV_WHERE_TO, ZV_WHERE_ANY};
    static const char *const comparisons[] = {"exact", "subst", "regex", nullptr};
    static const int32_t cmp_of[] = {ZV_CMP_EXACT, ZV_CMP_SUBST, ZV_CMP_REGEX};

    int32_t allow = 0;
    if (!zv_list_allow_deny(&bp, kName, line, &allow)) return 0;
    int direction = zv_list_keyword(&bp, directions);
    // An unknown direction skips the second keyword and sets -1, so the single check below reports
    // either error once.
    int comparison = direction < 0 ? -1 : zv_list_keyword(&bp, comparisons);
    if (comparison < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: wrong line(%d)", kName, line);
        return 0;
    }
    return add_user_list(bp, line, list, allow, cmp_of[comparison], where_of[direction]);
}

// The list arrives as the untyped pointer that load_user_list stored in the reader, hence the
// cast. Any version other than 2 is parsed as version 1.
int parse_user(char *line, int lineno, unsigned long version, void *list)
{
    auto *users = static_cast<zv_user_list_t *>(list);
    return version == 2 ? v2_parse_user(line, lineno, users) : v1_parse_user(line, lineno, users);
}

bool user_matches(const zv_user_t *entry, const char *address)
{
    switch (entry->cmp) {
    case ZV_CMP_EXACT:
        if (std::strcmp(address, entry->pattern) != 0) return false;
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: users: address %s equal to %s", address, entry->pattern);
        return true;
    case ZV_CMP_SUBST:
        if (std::strstr(address, entry->pattern) == nullptr) return false;
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: users: address %s is substring for %s", address, entry->pattern);
        return true;
    case ZV_CMP_REGEX:
        // The expression may be used in this case alone, since add_user_list compiles it for no
        // other comparison.
        if (!zv_list_matches(&entry->expression, address)) return false;
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: users: address %s is appropriated for RE %s", address, entry->pattern);
        return true;
    default:
        return false;
    }
}

}  // namespace

zv_user_list_t *load_user_list(const char *path)
{
    ZVC_ASSERT("zv_users", path != nullptr);
    std::unique_ptr<zv_user_list_t, ListRelease> list(new (std::nothrow) zv_user_list_t{});
    if (list == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: users: no memory");
        return nullptr;
    }
    const zv_list_reader_t reader{kName, 1, 2, parse_user, list.get()};
    // A failed read discards the whole list, including entries already appended, so the caller
    // never gets a partial one.
    if (!zv_list_read(path, &reader)) return nullptr;
    return list.release();
}

// The first match wins, so a narrow entry must stand before a broader one in the file. The result
// points into the list and is valid until free_user_list.
zv_user_t *find_user(const zv_user_list_t *list, const char *address, int where)
{
    if (list == nullptr || address == nullptr) return nullptr;
    for (zv_user_t *entry = list->first; entry != nullptr; entry = entry->next)
        if ((entry->where & where) != 0 && user_matches(entry, address)) return entry;
    return nullptr;
}

int user_allowed(const zv_user_t *entry)
{
    // Without an entry the answer is "allow", so the result of find_user can be passed in
    // unchecked.
    return entry == nullptr ? 1 : entry->allow;
}

void print_user_list(const zv_user_list_t *list, int level)
{
    if (list == nullptr || level <= 4) return;
    zvc_log(ZVC_LOG_VERBOSE, "zvlib: users: --- print DenyList: <on/off> <where> <cmp> <user> ---");
    for (const zv_user_t *entry = list->first; entry != nullptr; entry = entry->next) {
        // The try block covers one entry, so running out of memory costs that line and the loop
        // goes on. The message in the handler needs no string to be built.
        try {
            std::string line = std::string(entry->allow ? "allow" : "deny") + " " + where_word(entry->where) + " " +
                               cmp_word(entry->cmp) + " " + entry->pattern;
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: users: %s", line.c_str());
        } catch (const std::bad_alloc &) {
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: users: print user %s skipped - no memory", entry->pattern);
        }
    }
}

void free_user_list(zv_user_list_t *list)
{
    if (list == nullptr) return;
    zv_user_t *entry = list->first;
    while (entry != nullptr) {
        // The link is read before the entry is deleted.
        zv_user_t *next = entry->next;
        // Other entries hold an expression that was never compiled, which regfree must not be
        // given.
        if (entry->cmp == ZV_CMP_REGEX) regfree(&entry->expression);
        std::free(entry->pattern);
        delete entry;
        entry = next;
    }
    delete list;
}
