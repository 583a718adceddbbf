// zvc_ipc: the daemon transport: starting and stopping it, daemon address records made
// from address specifications, and channels that carry one request to a daemon.
//
// Address specifications: "inet:" port "@" host, "tls:" port "@" host (TCP with a TLS
// session, zvc_tls), "local:" path, and any text beginning with "default" (the same as
// "inet:3000@localhost"); prefixes in any case.
//
// Ownership: create_ipc_addr hands out a record released with delete_ipc_addr. A channel
// made by create_ipc into an empty pointer is owned by the transport and released (with
// its socket) by delete_ipc; a caller-supplied channel record stays the caller's and
// delete_ipc only closes its socket. Channels keep copies of the address records.
//
// Threads: init_ipc_system and deinit_ipc_system run on the main thread while no channel
// exists. Address records are read-only once made and may be shared between threads.
// A channel belongs to one thread; its operations take no locks. Host and service
// look-ups are serialised by the "Zelvo::Resolver" mutex. SIGPIPE is ignored exactly
// while the transport is started.
#pragma once

#include "zvc_fd.h"
#include "zvc_tcp.h"
#include "zvc_timo.h"
#include "zvc_tls.h"
#include "zvc_unix.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

// Channel types.
enum : int32_t {
    ZVC_IPC_TYPE_0 = 0,
    ZVC_IPC_TYPE_INET = 1,   // TCP
    ZVC_IPC_TYPE_LOCAL = 2,  // UNIX-domain
    ZVC_IPC_TYPE_TLS = 3,    // TLS over TCP
    ZVC_IPC_TYPE_MAX = 4,
};

// The longest host name or socket path kept in an address record.
enum { ZVC_IPC_NAME_MAX = 254 };

// A socket address of either family.
union zvc_sockaddr_t {
    struct sockaddr sa;
    struct sockaddr_in in;
    struct sockaddr_un un;
};

// A daemon address.
struct zvc_ipc_addr_t {
    char name[ZVC_IPC_NAME_MAX + 1];  // host name or socket path
    int32_t resolved;                 // TCP: 1 when addr holds the looked-up IPv4 address
    zvc_sockaddr_t addr;
};

// The descriptor-level transfer operations of a channel's family.
typedef int (*zvc_ipc_send_fn)(int descriptor, const void *bytes, size_t *length, zvc_timeout_t budget);
typedef int (*zvc_ipc_recv_fn)(int descriptor, void *bytes, size_t *length, zvc_timeout_t budget);

// One connection to a daemon.
struct zvc_ipc_t {
    int32_t type;         // ZVC_IPC_TYPE_INET, ZVC_IPC_TYPE_LOCAL or ZVC_IPC_TYPE_TLS
    int32_t owned;        // 1: made by create_ipc, freed by delete_ipc
    int32_t connected;
    int32_t listening;    // server roles: never set by the client
    int32_t bound;
    int32_t nonblocking;  // always 0: sockets stay blocking, waits use poll
    int32_t localscan;    // the daemon may read the client's files itself
    int descriptor;       // -1 when closed
    zvc_ipc_addr_t local;
    zvc_ipc_addr_t remote;
    zvc_timeout_t timeout;  // what is left of the channel's time budget
    zvc_ipc_send_fn send;
    zvc_ipc_recv_fn recv;
    zvc_tls_session_t *tls;  // TLS: the session once connected, which carries every transfer
    // Bytes received beyond what recv_ipc was asked for, served first by the next call:
    // a reply of several small fields then costs one receive, not one per field.
    char ahead[512];
    uint32_t ahead_at;   // next byte to hand out
    uint32_t ahead_end;  // end of the bytes held
};

// Starts the transport (ignores SIGPIPE, creates the resolver mutex): 0, -1 or -8.
int init_ipc_system();

// Stops the transport and restores SIGPIPE: 0, -1, -9 or -11.
int deinit_ipc_system();

// A new address record for spec and its channel type in *type; null (type 0) on failure.
zvc_ipc_addr_t *create_ipc_addr(const char *spec, int cache, int32_t *type);

// Releases an address record; null is ignored.
void delete_ipc_addr(zvc_ipc_addr_t *record);

// Parses an "inet:", "tls:" or "local:" specification into record and *type: 1, or 0 on failure.
int parse_addr(const char *spec, zvc_ipc_addr_t *record, int32_t *type, int cache);

// Whether the calling thread's latest create_ipc failed because the process or the system
// had no descriptor left (EMFILE, ENFILE): such a failure is the host's, not the daemon's.
bool zvc_no_descriptor();

// Makes a channel with an open, unconnected socket in *channel (reusing the record
// *channel holds, if any): 0, -2, -4 or -11; on failure the channel is released again.
int create_ipc(int32_t type, const zvc_ipc_addr_t *local, const zvc_ipc_addr_t *remote, zvc_timeout_t budget,
               int32_t localscan, zvc_ipc_t **channel);

// Connects the channel to its remote address within its budget: 0, -4, -9, -11 or -13.
int connect_ipc(zvc_ipc_t *channel);

// Sends all *length bytes within the channel's budget; *length becomes the number sent.
// 0, -11 or -13.
int send_ipc(zvc_ipc_t *channel, const void *bytes, size_t *length);

// Receives exactly *length bytes within the channel's budget; *length becomes the number
// received. 0, -11 (also when the peer closed) or -13.
int recv_ipc(zvc_ipc_t *channel, void *bytes, size_t *length);

// Closes the channel's socket and, when owned, frees it and clears *channel: 0, or -4
// for an absent channel or an unknown type.
int delete_ipc(zvc_ipc_t **channel);

// 1 when the channel's daemon may read the client's files itself, else 0.
int is_localscan_allowed_by_ipc(const zvc_ipc_t *channel);
