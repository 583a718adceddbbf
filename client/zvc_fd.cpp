// zvc_fd: connect, send, receive and wait on one socket descriptor within a budget.
//
// Channel sockets stay in blocking mode. Sends and receives made under a budget do not
// block (MSG_DONTWAIT): they are tried at once, and only a socket that is full (or has
// nothing yet) is waited for, by a poll bounded by what is left of the budget, so a peer
// that stops reading cannot hold a sender beyond its budget. Sends never raise SIGPIPE.
#include "zvc_fd.h"

#include "zvc_err.h"
#include "zvc_log.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

constexpr const char *kModule = "zvc_fd";

int connect_failed(int error)
{
    zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: connect() failed - %s", stdlib_error(error));
    return ZVC_IPC_ERR_SYSTEM;
}

int connect_timed_out()
{
    zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: connect() failed - %s", stdlib_error(ETIMEDOUT));
    return ZVC_IPC_ERR_TIMEOUT;
}

// Waits for a connection attempt in progress and reports how it ended.
int finish_connect(int descriptor, zvc_timeout_t budget)
{
    int rc = fd_wait(descriptor, POLLOUT, budget);
    if (rc == ZVC_IPC_ERR_TIMEOUT) return connect_timed_out();
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (rc != 0 || error != 0) return connect_failed(error != 0 ? error : ENOTCONN);
    return 0;
}

// Connects with the system's own time-out; an interrupted attempt goes on in the
// background (TCP) or is repeated (UNIX-domain sockets).
int connect_unbounded(int descriptor, const struct sockaddr *address, socklen_t length)
{
    bool interrupted = false;
    for (;;) {
        if (connect(descriptor, address, length) == 0) return 0;
        int error = errno;
        if (error == EINTR) {
            interrupted = true;
            continue;
        }
        if (error == EISCONN && interrupted) return 0;
        if (error == EINPROGRESS || error == EALREADY) return finish_connect(descriptor, ZVC_TIMEOUT_INFINITE);
        return connect_failed(error);
    }
}

int set_send_timeout(int descriptor, zvc_timeout_t milliseconds)
{
    struct timeval tv {};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    if (setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0) return 0;
    zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: setsockopt() failed - %s", stdlib_error(errno));
    return ZVC_IPC_ERR_SYSTEM;
}

// A listening UNIX-domain socket whose queue is full refuses a non-blocking connect
// with EAGAIN and cannot be polled for room. The blocking connect waits for room; its
// wait is bounded by the send time-out, which is set to what is left of the budget and
// cleared again afterwards. The descriptor is in blocking mode here.
int wait_for_listener(int descriptor, const struct sockaddr *address, socklen_t length, zvc_timeout_t budget,
                      struct timeval start)
{
    int rc = ZVC_IPC_ERR_TIMEOUT;
    for (;;) {
        zvc_timeout_t left = timeout_remaining(budget, start);
        if (left == ZVC_TIMEOUT_EXPIRED || left == 0) {
            rc = connect_timed_out();
            break;
        }
        if ((rc = set_send_timeout(descriptor, left)) != 0) break;
        if (connect(descriptor, address, length) == 0) {
            rc = 0;
            break;
        }
        int error = errno;
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS) continue;
        rc = connect_failed(error);
        break;
    }
    int cleared = set_send_timeout(descriptor, 0);
    return rc != 0 ? rc : cleared;
}

int set_flags(int descriptor, int flags)
{
    if (fcntl(descriptor, F_SETFL, flags) == 0) return 0;
    zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: fcntl() failed - %s", stdlib_error(errno));
    return ZVC_IPC_ERR_SYSTEM;
}

// Connects within budget: the attempt is made without blocking and waited for with poll.
int connect_bounded(int descriptor, const struct sockaddr *address, socklen_t length, zvc_timeout_t budget)
{
    if (budget == ZVC_TIMEOUT_EXPIRED) return connect_timed_out();
    struct timeval start = timeout_start(budget);
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: fcntl() failed - %s", stdlib_error(errno));
        return ZVC_IPC_ERR_SYSTEM;
    }
    if (set_flags(descriptor, flags | O_NONBLOCK) != 0) return ZVC_IPC_ERR_SYSTEM;

    int rc;
    bool restored = false;
    if (connect(descriptor, address, length) == 0) {
        rc = 0;
    } else {
        int error = errno;
        if (error == EINPROGRESS || error == EALREADY || error == EINTR) {
            rc = finish_connect(descriptor, timeout_remaining(budget, start));
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            restored = true;
            rc = set_flags(descriptor, flags);
            if (rc == 0) rc = wait_for_listener(descriptor, address, length, budget, start);
        } else {
            rc = connect_failed(error);
        }
    }
    if (!restored) {
        int back = set_flags(descriptor, flags);
        if (rc == 0) rc = back;
    }
    return rc;
}

// Waits for the descriptor again after the system reported it busy, within what is left.
int wait_again(int descriptor, short event, zvc_timeout_t budget, struct timeval start)
{
    return fd_wait(descriptor, event, timeout_remaining(budget, start));
}

}  // namespace

int fd_connect(int descriptor, const struct sockaddr *address, socklen_t address_length, zvc_timeout_t budget)
{
    ZVC_ASSERT(kModule, address != nullptr);
    ZVC_ASSERT(kModule, timeout_is_valid(budget));
    if (budget == ZVC_TIMEOUT_INFINITE) return connect_unbounded(descriptor, address, address_length);
    return connect_bounded(descriptor, address, address_length, budget);
}

int fd_send(int descriptor, const void *bytes, size_t *length, zvc_timeout_t budget)
{
    ZVC_ASSERT(kModule, bytes != nullptr);
    ZVC_ASSERT(kModule, length != nullptr);
    ZVC_ASSERT(kModule, *length > 0);
    ZVC_ASSERT(kModule, timeout_is_valid(budget));
    struct timeval start = timeout_start(budget);
    int flags = MSG_NOSIGNAL;
    if (budget == ZVC_TIMEOUT_EXPIRED) {
        *length = 0;
        return fd_wait(descriptor, POLLOUT, budget);  // logs and gives the time-out
    }
    // With a budget the send is tried at once without blocking, and waited for only when
    // the socket is full: a poll before every send would cost a system call each time.
    if (budget != ZVC_TIMEOUT_INFINITE) flags |= MSG_DONTWAIT;
    for (;;) {
        ssize_t sent = send(descriptor, bytes, *length, flags);
        if (sent >= 0) {
            *length = static_cast<size_t>(sent);
            return 0;
        }
        int error = errno;
        if (error == EINTR) {
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: fd: send() was interrupted - go again");
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS) {
            int rc = wait_again(descriptor, POLLOUT, budget, start);
            if (rc != 0) {
                *length = 0;
                return rc;
            }
            continue;
        }
        *length = 0;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: send() failed - %s", stdlib_error(error));
        return ZVC_IPC_ERR_SYSTEM;
    }
}

int fd_recv(int descriptor, void *bytes, size_t *length, zvc_timeout_t budget)
{
    ZVC_ASSERT(kModule, bytes != nullptr);
    ZVC_ASSERT(kModule, length != nullptr);
    ZVC_ASSERT(kModule, *length > 0);
    ZVC_ASSERT(kModule, timeout_is_valid(budget));
    struct timeval start = timeout_start(budget);
    const size_t requested = *length;
    int flags = 0;
    if (budget == ZVC_TIMEOUT_EXPIRED) {
        *length = 0;
        return fd_wait(descriptor, POLLIN, budget);  // logs and gives the time-out
    }
    // As for sending: read what is there, wait only when nothing is.
    if (budget != ZVC_TIMEOUT_INFINITE) flags |= MSG_DONTWAIT;
    ssize_t received;
    for (;;) {
        received = recv(descriptor, bytes, requested, flags);
        if (received >= 0) break;
        int error = errno;
        if (error == EINTR) {
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: fd: recv() was interrupted - go again");
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS) {
            int rc = wait_again(descriptor, POLLIN, budget, start);
            if (rc != 0) {
                *length = 0;
                return rc;
            }
            continue;
        }
        *length = 0;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: recv() failed - %s", stdlib_error(error));
        return ZVC_IPC_ERR_SYSTEM;
    }
    if (received == 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: recv() req=%d failed - connection closed by remote side",
                static_cast<int>(requested));
        *length = 0;
        return ZVC_IPC_ERR_SYSTEM;
    }
    if (static_cast<size_t>(received) < requested)
        zvc_log(ZVC_LOG_DEBUG, "zvlib: fd: recv() req=%d, readed=%d", static_cast<int>(requested),
                static_cast<int>(received));
    *length = static_cast<size_t>(received);
    return 0;
}

int fd_wait(int descriptor, short event, zvc_timeout_t budget)
{
    ZVC_ASSERT(kModule, event == POLLIN || event == POLLOUT);
    ZVC_ASSERT(kModule, timeout_is_valid(budget));
    const char *direction = event == POLLOUT ? "send" : "recv";
    struct timeval start = timeout_start(budget);
    zvc_timeout_t left = budget;
    for (;;) {
        if (left == ZVC_TIMEOUT_EXPIRED) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: wait for %s failed - timeout expired", direction);
            return ZVC_IPC_ERR_TIMEOUT;
        }
        struct pollfd entry {};
        entry.fd = descriptor;
        entry.events = event;
        int ready = poll(&entry, 1, left);
        if (ready == 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: wait for %s failed - timeout expired", direction);
            return ZVC_IPC_ERR_TIMEOUT;
        }
        if (ready < 0) {
            int error = errno;
            if (error == EINTR) {
                // Waiting again for what is left, so that signals cannot stretch the wait.
                zvc_log(ZVC_LOG_VERBOSE, "zvlib: fd: wait for %s was interrupted - go again", direction);
                left = timeout_remaining(budget, start);
                continue;
            }
            zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: wait for %s failed - %s", direction, stdlib_error(error));
            return ZVC_IPC_ERR_SYSTEM;
        }
        if ((entry.revents & event) != 0) return 0;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: fd: wait for %s failed - poll return %#x event mask", direction,
                static_cast<unsigned>(entry.revents));
        return ZVC_IPC_ERR_SYSTEM;
    }
}
