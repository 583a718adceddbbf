// zv_listshare: the rule lists (deny list, virus list, address list) shared between the
// settings records that name the same unchanged file. A reload makes a new record; every
// list whose file is the same file (device and inode), with the same size, modification
// and change times and the same content as when it was compiled, is the list the running
// record already has, not a fresh compilation: records that live on while their messages
// finish cost no copy of their lists. A file that changed in any of these is read again.
//
// Ownership: each zv_share_* that returns a list hands out one reference to it, given back
// with the matching zv_unshare_*; the list is freed with its last reference. A list that
// did not come from here is simply freed by zv_unshare_*.
// Threads: every function may be called from any thread; one mutex guards the table and
// is never held while a file is read or compiled. The lists themselves are only read once
// handed out (see zv_users, zv_viruses, zv_addresses).
#pragma once

#include "zv_addresses.h"
#include "zv_users.h"
#include "zv_viruses.h"

// The deny list of the file at path: shared, or newly loaded; null after the loader
// reported why.
zv_user_list_t *zv_share_user_list(const char *path);

// The virus list of the file at path, as zv_share_user_list.
zv_virus_list_t *zv_share_virus_list(const char *path);

// The address list of the file at path, as zv_share_user_list.
zv_maddr_list_t *zv_share_maddr_list(const char *path);

// Gives back one reference; the list is freed with the last. Null is ignored.
void zv_unshare_user_list(zv_user_list_t *list);
void zv_unshare_virus_list(zv_virus_list_t *list);
void zv_unshare_maddr_list(zv_maddr_list_t *list);

// How many lists the table holds (loaded and still referenced). For tests.
int zv_shared_list_count();
