// zvc_mutex: named mutexes.
//
// A mutex is created and destroyed by its owner; the name is used in its own messages
// only. Two implementations exist and a program links exactly one of them:
// zvc_mutex.cpp (POSIX mutexes) or zvc_mutex_noop.cpp (the command-line client, where
// every operation succeeds without doing anything).
#pragma once

struct zvc_mutex_t;

// A new named mutex ("anonymous" without a name), or null.
zvc_mutex_t *zvc_mutex_create(const char *name);

// Locks the mutex: 1 on success, 0 on failure.
int zvc_mutex_lock(zvc_mutex_t *mutex);

// Unlocks the mutex: 1 on success, 0 on failure.
int zvc_mutex_unlock(zvc_mutex_t *mutex);

// Destroys the mutex: 0, -1 when the system refused (record still released), -6 for null.
int zvc_mutex_destroy(zvc_mutex_t *mutex);
