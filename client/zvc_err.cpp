// zvc_err: system error texts under the "Zelvo::StdlibError" mutex, code/text lookup.
#include "zvc_err.h"

#include "zvc_log.h"
#include "zvc_mutex.h"

#include <cstring>

namespace {
zvc_mutex_t *stdlib_mutex = nullptr;  // created and destroyed on the main thread only
}

void zvc_err_init()
{
    // A mutex that already exists is kept; replacing it would lose the pointer and split callers
    // between two locks.
    if (stdlib_mutex == nullptr) stdlib_mutex = zvc_mutex_create("Zelvo::StdlibError");
}

void zvc_err_deinit()
{
    if (stdlib_mutex != nullptr) {
        zvc_mutex_destroy(stdlib_mutex);
        stdlib_mutex = nullptr;
    }
}

const char *stdlib_error(int error_number)
{
    if (!zvc_mutex_lock(stdlib_mutex)) {
        // A constant text stands in when the lock fails, so a caller can pass the result straight
        // to %s.
        zvc_log(ZVC_LOG_ERRORS, "zvlib: stdlib_error: cannot lock mutex");
        return "error get stdlib error string";
    }
    const char *text = strerror(error_number);
    if (!zvc_mutex_unlock(stdlib_mutex)) zvc_log(ZVC_LOG_ERRORS, "zvlib: stdlib_error: cannot unlock mutex");
    return text;
}

const char *zvc_code_text(int32_t code, const zvc_code_t *table)
{
    if (table != nullptr) {
        // The end is marked by a null text, not by a code, so a row for code 0 is an ordinary row.
        for (const zvc_code_t *row = table; row->text != nullptr; ++row)
            if (row->code == code) return row->text;
    }
    return "unknown code or multiple errors";
}
