// zvc_log: the one logging call of both programs.
//
// Messages go to standard error ("console") or to syslog, filtered by the process-wide
// threshold LogLevel. Nothing is handed out; the format arguments stay the caller's.
// Threads: zvc_log may be called from any thread and takes no lock; zvc_log_init is
// called from the main thread only, before other threads log.
#pragma once

#include <cstdint>

// Log levels.
enum {
    ZVC_LOG_QUIET = 0,
    ZVC_LOG_ERRORS = 2,
    ZVC_LOG_ALERTS = 3,
    ZVC_LOG_INFO = 4,
    ZVC_LOG_VERBOSE = 5,
    ZVC_LOG_DEBUG = 9,
};

// The threshold: a message is written when its level is at most LogLevel.
extern int32_t LogLevel;

// Sets up logging: destination null for syslog, "console" for standard error.
void zvc_log_init(const char *destination, int level, int facility, int priority);

// Writes one message (no prefix, time stamp or level is added). errno is left as it was,
// so a caller may log a failure and then report its errno.
int zvc_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Whether a message of level would be written now (so that a caller can skip building it).
bool zvc_log_enabled(int level);

// This process's id for log lines, asked of the kernel once per process (a forked child
// asks again): the filter logs it several times per message.
int zvc_log_pid();

// Logs the assertion message for a violated precondition and aborts the process.
[[noreturn]] void zvc_assert_fail(const char *module, int line, const char *condition);

// Checks a precondition that no input can reach; `module` is the source module name.
#define ZVC_ASSERT(module, condition) \
    do { \
        if (!(condition)) zvc_assert_fail((module), __LINE__, #condition); \
    } while (0)
