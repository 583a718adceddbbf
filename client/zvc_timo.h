// zvc_timo: time budgets of the transport.
//
// A budget is a signed count of milliseconds still available for the transfers of one
// channel: 0 .. ZVC_TIMEOUT_MAX, ZVC_TIMEOUT_INFINITE (-1) for no limit, ZVC_TIMEOUT_EXPIRED
// (-2) once used up. A transfer takes a start mark with timeout_start and afterwards asks
// timeout_remaining for what is left. Nothing is allocated; both functions are pure
// apart from reading the clock and may be called from any thread.
#pragma once

#include <cstdint>
#include <sys/time.h>

typedef int32_t zvc_timeout_t;

constexpr zvc_timeout_t ZVC_TIMEOUT_EXPIRED = -2;
constexpr zvc_timeout_t ZVC_TIMEOUT_INFINITE = -1;
constexpr zvc_timeout_t ZVC_TIMEOUT_MAX = 14400000;  // 4 hours

// 1 when budget is one of the valid values (-2 .. ZVC_TIMEOUT_MAX), else 0.
inline int timeout_is_valid(zvc_timeout_t budget)
{
    return budget >= ZVC_TIMEOUT_EXPIRED && budget <= ZVC_TIMEOUT_MAX;
}

// The start mark of a transfer; for the infinite budget no clock is read (zero mark).
struct timeval timeout_start(zvc_timeout_t budget);

// What is left of budget since start: -1 stays -1; -2 when used up, else milliseconds.
zvc_timeout_t timeout_remaining(zvc_timeout_t budget, struct timeval start);
