// zvc_timo: start marks and remaining time of transport budgets.
//
// Elapsed time is measured on the monotonic clock, so that setting the time of day
// while a transfer runs neither ends its budget early nor extends it. When that clock
// cannot be read the seconds clock serves, with whole seconds only.
#include "zvc_timo.h"

#include <ctime>

namespace {

struct timeval now()
{
    struct timespec ts {};
    struct timeval tv {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
        tv.tv_sec = ts.tv_sec;
        tv.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    } else {
        tv.tv_sec = std::time(nullptr);
        tv.tv_usec = 0;
    }
    return tv;
}

}  // namespace

struct timeval timeout_start(zvc_timeout_t budget)
{
    if (budget == ZVC_TIMEOUT_INFINITE) return timeval{};
    return now();
}

zvc_timeout_t timeout_remaining(zvc_timeout_t budget, struct timeval start)
{
    if (budget == ZVC_TIMEOUT_INFINITE) return ZVC_TIMEOUT_INFINITE;
    struct timeval end = now();
    int64_t sec = static_cast<int64_t>(end.tv_sec) - start.tv_sec;
    int64_t usec = static_cast<int64_t>(end.tv_usec) - start.tv_usec;
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    int64_t elapsed = sec * 1000 + usec / 1000;
    if (elapsed < 0 || elapsed >= budget) return ZVC_TIMEOUT_EXPIRED;
    return static_cast<zvc_timeout_t>(budget - elapsed);
}
