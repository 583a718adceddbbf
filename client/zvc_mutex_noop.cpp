// zvc_mutex (no-op implementation), linked into the single-threaded command-line client:
// create hands out a shared placeholder without allocating, every operation succeeds
// and nothing is logged.
#include "zvc_mutex.h"

struct zvc_mutex_t {
    int unused;
};

namespace {
zvc_mutex_t placeholder{0};
}

zvc_mutex_t *zvc_mutex_create(const char *) { return &placeholder; }
int zvc_mutex_lock(zvc_mutex_t *) { return 1; }
int zvc_mutex_unlock(zvc_mutex_t *) { return 1; }
int zvc_mutex_destroy(zvc_mutex_t *) { return 0; }
