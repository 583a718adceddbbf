// zv_viruses: the virus list, virus names for which notifications or quarantine are
// withheld.
//
// load_virus_list builds a list that belongs to the caller until free_virus_list; the
// entries found by find_virus belong to the list. A list is built once on the main
// thread; afterwards the searches only read it and may run on any number of threads at
// once. The searches over a result's virus names move that name list's cursor, so a
// name list is used by one thread at a time (it belongs to one message).
#pragma once

#include "zvc_strings.h"

#include <regex.h>

#include <cstdint>

// Notification targets, also the columns of a virus list entry.
enum {
    ZV_NOTIFY_SENDER = 0,
    ZV_NOTIFY_RCPTS = 1,
    ZV_NOTIFY_ADMIN = 2,
};

// One entry of the virus list; every column is 1 "allow" or 0 "deny".
struct zv_virus_t {
    zv_virus_t *next;
    zv_virus_t *prev;
    char *pattern;        // owned regular expression text
    int32_t admin;        // notify the administrator
    int32_t sender;       // notify the sender
    int32_t rcpts;        // notify the recipients
    int32_t quarantine;   // the message may be quarantined or redirected
    regex_t expression;   // always compiled
};

// The virus list: entries in file order.
struct zv_virus_list_t {
    zv_virus_t *first;
    zv_virus_t *last;
};

// Reads the virus list file at path (versions 0 to 2): a new list, or null after
// reporting why.
zv_virus_list_t *load_virus_list(const char *path);

// The first entry whose expression matches the virus name, or null (also without a
// list or a name).
zv_virus_t *find_virus(const zv_virus_list_t *list, const char *name);

// Whether `target` (ZV_NOTIFY_*) is notified for these virus names: the first name with
// an entry decides; 1 without a list, without names or when no name has an entry.
int virus_notifiable(const zv_virus_list_t *list, zvc_strlist_t *names, int target);

// 0 when every virus name has an entry that withholds quarantine, else 1 (also without
// a list or names, and for an empty name list).
int virus_quarantinable(const zv_virus_list_t *list, zvc_strlist_t *names);

// Writes the list at level Verbose when level is above 4.
void print_virus_list(const zv_virus_list_t *list, int level);

// Releases every entry and the head; null is ignored.
void free_virus_list(zv_virus_list_t *list);
