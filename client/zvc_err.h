// zvc_err: thread-safe system error texts and code/text tables.
//
// stdlib_error returns text in the system's static storage: use it at once (as a log
// argument). zvc_code_text returns constant texts. Both may be called from any thread;
// stdlib_error serialises the system lookup with the named mutex "Zelvo::StdlibError".
#pragma once

#include <cstdint>

// One row of a code/text table; a table ends with a row whose text is null.
struct zvc_code_t {
    int32_t code;
    const char *text;
};

// The system's text for an error number.
const char *stdlib_error(int error_number);

// The text of the first row with this code, else "unknown code or multiple errors".
const char *zvc_code_text(int32_t code, const zvc_code_t *table);

// Creates the "Zelvo::StdlibError" mutex unless it exists (called by zvc_log_init).
void zvc_err_init();

// Destroys the "Zelvo::StdlibError" mutex (called by zvc_cleanup).
void zvc_err_deinit();
