// zvc_log: leveled messages to standard error or syslog.
//
// Process-wide state (on flag, destination, syslog priority word) is written only by
// zvc_log_init on the main thread; zvc_log only reads it.
#include "zvc_log.h"

#include "zvc_err.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <syslog.h>

int32_t LogLevel = 0;

namespace {

// The cached process id; 0 until asked for, and again in a forked child.
std::atomic<int> cached_pid{0};

void forget_pid() { cached_pid.store(0, std::memory_order_relaxed); }
bool log_on = false;
bool to_console = false;
int syslog_word = 0;  // facility | priority, the same for every record
}  // namespace

void zvc_log_init(const char *destination, int level, int facility, int priority)
{
    if (level > 0) {
        log_on = true;
        LogLevel = level;
    } else {
        log_on = false;
        LogLevel = 0;
    }
    if (destination == nullptr) {
        to_console = false;
    } else {
        to_console = true;
        if (strncasecmp(destination, "console", 7) != 0) log_on = false;
    }
    syslog_word = facility | priority;
    zvc_err_init();
}

bool zvc_log_enabled(int level) { return log_on && level <= LogLevel; }

int zvc_log(int level, const char *format, ...)
{
    if (format == nullptr || !log_on || level > LogLevel) return 0;
    const int saved_errno = errno;  // syslog may set it (connecting to /dev/log)
    va_list ap;
    va_start(ap, format);
    if (to_console) {
        // One locked stdio sequence: the text, the newline, the flush.
        flockfile(stderr);
        vfprintf(stderr, format, ap);
        fputc('\n', stderr);
        fflush(stderr);
        funlockfile(stderr);
    } else {
        vsyslog(syslog_word, format, ap);
    }
    va_end(ap);
    errno = saved_errno;
    return 0;
}

void zvc_assert_fail(const char *module, int line, const char *condition)
{
    zvc_log(ZVC_LOG_ERRORS, "ASSERTION in %s(%d): FATAL ERROR: failed %s", module, line, condition);
    std::abort();
}

int zvc_log_pid()
{
    int pid = cached_pid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    (void)registered;
    pid = static_cast<int>(getpid());
    cached_pid.store(pid, std::memory_order_relaxed);
    return pid;
}
