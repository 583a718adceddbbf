// zvc_fd: descriptor-level socket operations within a time budget, and the transport
// result codes shared by every transport module.
//
// The functions work on a descriptor the caller owns and never close it. Data are
// moved straight between the caller's buffer and the socket. No locks: a descriptor is
// used by one thread at a time.
#pragma once

#include "zvc_timo.h"

#include <cstddef>
#include <sys/socket.h>

// Transport result codes (0 is success).
enum : int {
    ZVC_IPC_OK = 0,
    ZVC_IPC_ERR_SIGPIPE = -1,      // SIGPIPE disposition could not be set or restored
    ZVC_IPC_ERR_NOMEM = -2,        // no memory for a channel
    ZVC_IPC_ERR_TYPE = -4,         // unknown channel type, or its family is not enabled
    ZVC_IPC_ERR_EMPTY_HOST = -6,   // empty host name
    ZVC_IPC_ERR_RESOLVE = -7,      // host name has no IPv4 address
    ZVC_IPC_ERR_STARTED = -8,      // subsystem already started
    ZVC_IPC_ERR_NOT_STARTED = -9,  // subsystem not started; channel is listening
    ZVC_IPC_ERR_SYSTEM = -11,      // a system call failed, the peer closed, a lock failed
    ZVC_IPC_ERR_TIMEOUT = -13,     // time budget exhausted
};

// Connects descriptor to address. With a budget other than -1 the attempt is bounded by
// it (the descriptor is switched to non-blocking mode for the attempt and back); with -1
// the system's own connect time-out applies. 0, -11 or -13.
int fd_connect(int descriptor, const struct sockaddr *address, socklen_t address_length,
               zvc_timeout_t budget);

// Sends up to *length bytes (at least one is asked for); *length becomes the number
// sent. 0, -11 or -13.
int fd_send(int descriptor, const void *bytes, size_t *length, zvc_timeout_t budget);

// Receives up to *length bytes (at least one is asked for); *length becomes the number
// received. The peer closing the connection is -11. 0, -11 or -13.
int fd_recv(int descriptor, void *bytes, size_t *length, zvc_timeout_t budget);

// Waits until descriptor is ready for event (POLLOUT for sending, POLLIN for receiving)
// within budget (-1: no limit; -2: fails at once). 0, -11 or -13.
int fd_wait(int descriptor, short event, zvc_timeout_t budget);
