// zvc_addrlist: the ordered list of daemon addresses (primary first, then backups),
// each with the time budget of a session with that daemon.
//
// Besides the forms of zvc_ipc, a specification may be "pid:" followed by the path of a
// daemon pid file: line 1 the daemon's process id, then one address per line, either a
// UNIX-domain socket path beginning with "/" or host ":" port. It adds one entry per
// address line.
//
// Ownership: the list owns its entries and their address records; addrlist_delete
// releases everything. Entries are only appended and never changed or removed before
// addrlist_delete, so an entry pointer stays valid while the list lives.
// Threads: appending and walking may run on any threads at once; every step takes the
// list's mutex "Zelvo::AddressListLocker" (never across a connection attempt). An entry's
// budget, type and record are read without the lock. addrlist_delete runs while no walk
// is in progress.
#pragma once

#include "zvc_ipc.h"
#include "zvc_mutex.h"
#include "zvc_timo.h"

#include <cstdint>

// One daemon.
struct zvc_addrlist_entry_t {
    zvc_addrlist_entry_t *next;
    zvc_addrlist_entry_t *prev;
    zvc_timeout_t timeout;  // budget of each session: milliseconds, or -1 for no limit
    int32_t type;           // ZVC_IPC_TYPE_INET or ZVC_IPC_TYPE_LOCAL
    zvc_ipc_addr_t *addr;   // owned by the entry
};

// The list.
struct zvc_addrlist_t {
    zvc_addrlist_entry_t *first;
    zvc_addrlist_entry_t *last;
    zvc_mutex_t *lock;
};

// A new empty list with its mutex, or null.
zvc_addrlist_t *addrlist_create();

// Appends the daemon(s) spec names, with the budget of timeout seconds (0 or less: no
// limit; at most 14400) and the resolve-now flag cache. 1, or 0 on failure (entries
// appended before the failure stay).
int addrlist_add(zvc_addrlist_t *list, const char *spec, int32_t timeout, int cache);

// The entry after entry (the first for null); null at the end, for a null list or when
// the lock fails.
zvc_addrlist_entry_t *addrlist_next(zvc_addrlist_t *list, const zvc_addrlist_entry_t *entry);

// Releases the list, its entries, their address records and its mutex; null is ignored.
void addrlist_delete(zvc_addrlist_t *list);

// An entry's channel type (0 for null).
inline int32_t addrlist_entry_type(const zvc_addrlist_entry_t *entry) { return entry ? entry->type : 0; }

// An entry's address record (null for null).
inline const zvc_ipc_addr_t *addrlist_entry_addr(const zvc_addrlist_entry_t *entry)
{
    return entry ? entry->addr : nullptr;
}

// An entry's session budget (0 for null).
inline zvc_timeout_t addrlist_entry_timeout(const zvc_addrlist_entry_t *entry) { return entry ? entry->timeout : 0; }
