// zv_users: the deny list, senders and recipients whose mail is not checked at all.
//
// load_user_list builds a list that belongs to the caller until free_user_list; the
// entries found by find_user belong to the list. A list is built once on the main thread;
// afterwards find_user, user_allowed and print_user_list only read it and may be called
// from any number of threads at once.
#pragma once

#include <regex.h>

#include <cstdint>

// Directions of an entry and of a search (a bit mask).
enum {
    ZV_WHERE_FROM = 1,
    ZV_WHERE_TO = 2,
    ZV_WHERE_ANY = 3,
};

// How an entry's pattern is compared with an address.
enum {
    ZV_CMP_REGEX = 0,
    ZV_CMP_EXACT = 1,
    ZV_CMP_SUBST = 2,
};

// One entry of the deny list.
struct zv_user_t {
    zv_user_t *next;
    zv_user_t *prev;
    char *pattern;        // owned; without white space outside quotes and without quotes
    int32_t allow;        // 1 "allow", 0 "deny"
    int32_t where;        // ZV_WHERE_*
    int32_t cmp;          // ZV_CMP_*
    regex_t expression;   // compiled only when cmp is ZV_CMP_REGEX
};

// The deny list: entries in file order.
struct zv_user_list_t {
    zv_user_t *first;
    zv_user_t *last;
};

// Reads the deny list file at path (versions 1 and 2): a new list, or null after
// reporting why.
zv_user_list_t *load_user_list(const char *path);

// The first entry for direction `where` whose pattern matches address, or null (also
// without a list or an address).
zv_user_t *find_user(const zv_user_list_t *list, const char *address, int where);

// The entry's allow flag; 1 when there is no entry.
int user_allowed(const zv_user_t *entry);

// Writes the list at level Verbose when level is above 4.
void print_user_list(const zv_user_list_t *list, int level);

// Releases every entry and the head; null is ignored.
void free_user_list(zv_user_list_t *list);
