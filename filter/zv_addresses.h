// zv_addresses: the address list, senders and recipients that never receive a
// notification.
//
// load_maddr_list builds a list that belongs to the caller until free_maddr_list. A list
// is built once on the main thread; afterwards maddr_notifiable and print_maddr_list only
// read it and may be called from any number of threads at once.
#pragma once

#include "zv_users.h"  // ZV_WHERE_FROM, ZV_WHERE_TO, ZV_WHERE_ANY

#include <regex.h>

#include <cstdint>

// One entry of the address list.
struct zv_maddr_t {
    zv_maddr_t *next;
    zv_maddr_t *prev;
    char *pattern;        // owned regular expression text, without a leading "!"
    int32_t role;         // ZV_WHERE_*
    int32_t inverse;      // 1 when the entry applies to addresses the expression misses
    regex_t expression;   // always compiled
};

// The address list: entries in file order.
struct zv_maddr_list_t {
    zv_maddr_t *first;
    zv_maddr_t *last;
};

// Reads the address list file at path (version 1): a new list, or null after reporting
// why.
zv_maddr_list_t *load_maddr_list(const char *path);

// 0 when the first entry that applies to address has every bit of role, else 1 (also
// without a list or an address, and when no entry applies).
int maddr_notifiable(const zv_maddr_list_t *list, const char *address, int role);

// Writes the list at level Verbose when level is above 4.
void print_maddr_list(const zv_maddr_list_t *list, int level);

// Releases every entry and the head; null is ignored.
void free_maddr_list(zv_maddr_list_t *list);
