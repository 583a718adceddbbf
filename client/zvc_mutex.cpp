// zvc_mutex (POSIX implementation): named mutexes over pthread mutexes.
//
// The record and its name copy belong to the creator until zvc_mutex_destroy.
#include "zvc_mutex.h"

#include "zvc_err.h"
#include "zvc_log.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>

// Wraps a pthread mutex together with a heap copy of its name, which the log messages print. A
// handle from zvc_mutex_create serves lock and unlock until zvc_mutex_destroy, which ends it
// whatever that call returns. Lock and unlock give 1 for success, while destroy gives 0 for
// success and a negative number otherwise, so their results can't be tested the same way.
struct zvc_mutex_t {
    char *name;
    pthread_mutex_t mutex;
};

namespace {
constexpr const char *kStdlibMutex = "Zelvo::StdlibError";

// Lock and unlock leave the stdlib_error text out of their failure message for this name; create
// and destroy make no such exception.
bool is_stdlib_mutex(const zvc_mutex_t *m) { return std::strcmp(m->name, kStdlibMutex) == 0; }
}  // namespace

zvc_mutex_t *zvc_mutex_create(const char *name)
{
    auto *m = new (std::nothrow) zvc_mutex_t{};
    if (m != nullptr) m->name = strdup(name != nullptr ? name : "anonymous");
    // The record itself may be null here, so the messages print the parameter instead of m->name;
    // delete accepts null.
    if (m == nullptr || m->name == nullptr) {
        if (name != nullptr)
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mutex: creating '%s' failed - no memory", name);
        else
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mutex: creating anonymous failed - no memory");
        delete m;
        return nullptr;
    }
    // With default attributes POSIX leaves a second lock by the holding thread undefined, so
    // callers must not nest locks on one mutex.
    int rc = pthread_mutex_init(&m->mutex, nullptr);
    if (rc != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mutex: creating '%s' failed - %s", m->name, stdlib_error(rc));
        // The name is released only after the message that prints it, and the mutex was never
        // initialised, so it needs no pthread_mutex_destroy.
        std::free(m->name);
        delete m;
        return nullptr;
    }
    zvc_log(ZVC_LOG_DEBUG, "zvlib: mutex: '%s' created", m->name);
    return m;
}

int zvc_mutex_lock(zvc_mutex_t *m)
{
    if (m == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mutex: null mutex passed for lock");
        return 0;
    }
    int rc = pthread_mutex_lock(&m->mutex);
    if (rc != 0) {
        if (is_stdlib_mutex(m))
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mutex: locking '%s' failed", m->name);
        else
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mutex: locking '%s' failed - %s", m->name, stdlib_error(rc));
        return 0;
    }
    zvc_log(ZVC_LOG_DEBUG, "zvlib: mutex: '%s' locked", m->name);
    return 1;
}

int zvc_mutex_unlock(zvc_mutex_t *m)
{
    if (m == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mutex: null mutex passed for unlock");
        return 0;
    }
    int rc = pthread_mutex_unlock(&m->mutex);
    if (rc != 0) {
        if (is_stdlib_mutex(m))
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mutex: unlocking '%s' failed", m->name);
        else
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mutex: unlocking '%s' failed - %s", m->name, stdlib_error(rc));
        return 0;
    }
    // This reads the name after the mutex is released, so no other thread may destroy the record
    // until unlock has returned.
    zvc_log(ZVC_LOG_DEBUG, "zvlib: mutex: '%s' unlocked", m->name);
    return 1;
}

int zvc_mutex_destroy(zvc_mutex_t *m)
{
    if (m == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mutex: null mutex passed for destroy");
        return -6;
    }
    int result = 0;
    int rc = pthread_mutex_destroy(&m->mutex);
    if (rc != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mutex: destroying '%s' failed - %s", m->name, stdlib_error(rc));
        result = -1;
    } else {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: mutex: '%s' deleted", m->name);
    }
    // Reached after a refused destroy too, so a caller that gets -1 must not retry with the same
    // pointer.
    std::free(m->name);
    delete m;
    return result;
}
