// zvc_lib: the public client library of the scanning daemon.
//
// Life cycle (zvc_startup, zvc_add_address, zvc_cleanup), the daemon protocol, the four
// scan requests, the daemon queries, and the texts of client error codes and daemon status
// words. Every request opens its own session with the first daemon that accepts it, in the
// order the pool's policy and health give (zvc_pool.h: ordered from the primary by
// default), and closes it before returning. A scan hands the caller a result object
// (zvc_result.h) to release with zvc_result_free; the query texts are the caller's to
// release with free(); every other text handed out is constant.
// Threads: zvc_startup, zvc_add_address and zvc_cleanup run on the main thread while no
// request runs; requests and queries may run from any number of threads in between.
#pragma once

#include "zvc_pool.h"
#include "zvc_result.h"
#include "zvc_strings.h"
#include "zvc_tls.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The protocol version this library speaks: major 4, minor 3.
#define ZVC_PROTOCOL_VERSION 0x0403

// Request codes.
enum {
    ZVC_CMD_SCAN = 1,
    ZVC_CMD_VERSION = 2,
    ZVC_CMD_BASES = 3,
    ZVC_CMD_ID = 4,
    ZVC_CMD_SCANPART = 5,
};

// Scan option bits.
enum : uint32_t {
    ZVC_OPT_VIRUSES = 0x1,
    ZVC_OPT_REPORT = 0x2,
    ZVC_OPT_CODES = 0x4,
    ZVC_OPT_HEURISTIC = 0x8,
    ZVC_OPT_RULES = 0x20,
    ZVC_OPT_CURE = 0x1040,
    ZVC_OPT_FILTER_CURE = 0x200,
    ZVC_OPT_MAIL = 0x80000,
};

// Daemon status bits (the status word; 0 means "ok").
enum : int32_t {
    ZVC_RC_OK = 0,
    ZVC_RC_READ_ERROR = 0x1,
    ZVC_RC_WRITE_ERROR = 0x2,
    ZVC_RC_NO_MEMORY = 0x4,
    ZVC_RC_CRC_ERROR = 0x8,
    ZVC_RC_SOCKET_ERROR = 0x10,
    ZVC_RC_KNOWN_VIRUS = 0x20,
    ZVC_RC_UNKNOWN_VIRUS = 0x40,
    ZVC_RC_MODIFICATION = 0x80,
    ZVC_RC_CURED = 0x100,
    ZVC_RC_TIMEOUT = 0x200,
    ZVC_RC_SYMLINK = 0x400,
    ZVC_RC_NOT_REGULAR = 0x800,
    ZVC_RC_SKIPPED = 0x1000,
    ZVC_RC_TOO_BIG = 0x2000,
    ZVC_RC_RATIO = 0x4000,
    ZVC_RC_INVALID_CALL = 0x8000,
    ZVC_RC_RULE_REJECT = 0x20000,
    ZVC_RC_ARCHIVE_LEVEL = 0x40000,
};

// The seven classes of status bits.
enum : int32_t {
    ZVC_CLASS_INFECTED = 0xA0,
    ZVC_CLASS_SUSPICIOUS = 0x40,
    ZVC_CLASS_CURED = 0x100,
    ZVC_CLASS_RULE_REJECT = 0x20000,
    ZVC_CLASS_SKIPPED = 0x1E08,
    ZVC_CLASS_ARCHIVE = 0x46000,
    ZVC_CLASS_ERROR = 0x8017,
};

// Client error codes.
enum : int32_t {
    ZVC_OK = 0,
    ZVC_ERR_FAULT = -1,
    ZVC_ERR_TRANSPORT = -2,
    ZVC_ERR_BAD_FILE = -3,
    ZVC_ERR_PARAM = -4,
    ZVC_ERR_UNSUPPORTED = -5,
    ZVC_ERR_ONCE = -6,
    ZVC_ERR_RECV = -7,
    ZVC_ERR_SEND = -8,
    ZVC_ERR_NO_MEMORY = -9,
    ZVC_ERR_NOT_INIT = -10,
    ZVC_ERR_TIMEOUT = -11,
};

// Largest path length a scan request accepts.
#define ZVC_MAX_PATH_LENGTH 1024u

// Size of the one streaming buffer: file and reader contents travel in chunks of at most this.
#define ZVC_CHUNK_SIZE 4096u

// Reader of zvc_scancallback: fills up to capacity bytes of buffer and returns how many it
// placed there. Returning 0, a negative number or more than capacity fails the scan.
typedef int32_t (*zvc_reader_t)(void *buffer, uint32_t capacity, void *user_data);

// Starts the library with its primary daemon (version: the caller's protocol word, 0x0403;
// timeout: seconds per session, 0 or less for none; cache: 1 to resolve a host name once).
int32_t zvc_startup(int32_t version, const char *address, int32_t timeout, int32_t cache);

// Appends a backup daemon: 0, or -11 on any failure.
int32_t zvc_add_address(const char *address, int32_t timeout, int32_t cache);

// Appends a backup daemon that sees the client's files under the same names as the
// primary, so that it may read them itself (local scan): 0, or -11 on any failure.
int32_t zvc_add_local_address(const char *address, int32_t timeout, int32_t cache);

// Sets how sessions choose their daemon (zvc_pool.h): 0; -4 for a null or invalid policy;
// -10 before zvc_startup. Call on the main thread after zvc_startup, before requests; the
// library starts with ordered selection and health off.
int32_t zvc_set_policy(const zvc_policy_t *policy);

// Every daemon in list order with its state and counters (empty when out of memory). Any
// thread may ask.
std::vector<zvc_daemon_info_t> zvc_daemon_states();

// Asks the daemon at index of the list (0 the primary) for its version over a session of
// its own, whatever its state; the outcome counts for its health. 0, -2 when it does not
// answer, -4 for a null pointer or no such daemon, -10 before zvc_startup. For a TLS
// daemon that accepted the session, *peer (when given) receives its certificate.
int32_t zvc_probe_daemon(size_t index, int32_t *major, int32_t *minor, zvc_tls_peer_t *peer = nullptr);

// Stops the library.
int32_t zvc_cleanup();

// How many sessions, since the process started, went to a backup daemon because every
// daemon before it in the address list refused the connection. Any thread may ask.
uint64_t zvc_failover_count();

// The daemon that served the calling thread's last request: its position in the address
// list (1 for the primary, 2 for the first backup, ...), or 0 when no daemon could be
// reached (or before any request).
int zvc_last_daemon();

// Scans a file by path (local non-zero: the primary daemon may read the file itself).
int32_t zvc_scanfile(const char *path, uint32_t path_length, int32_t local, uint32_t options,
                     zvc_result_t **result, uint32_t list_limit);

// Has the primary daemon scan length bytes of a local file from offset.
int32_t zvc_scanfilepart(const char *path, uint32_t path_length, uint32_t offset, uint32_t length,
                         uint32_t options, zvc_result_t **result, uint32_t list_limit);

// Scans size bytes from memory.
int32_t zvc_scanbuffer(const void *buffer, uint32_t size, uint32_t options, zvc_result_t **result,
                       uint32_t list_limit);

// Scans size bytes delivered by reader; path (or null with path_length 0) names the object.
int32_t zvc_scancallback(zvc_reader_t reader, void *user_data, const char *path, uint32_t path_length,
                         uint32_t size, uint32_t options, zvc_result_t **result, uint32_t list_limit);

// Asks the daemon for its version (major, minor).
int32_t zvc_get_version(int32_t *major, int32_t *minor);

// Asks the daemon for its identification; *text becomes a new text (free() it) or null.
int32_t zvc_get_id(char **text);

// Asks the daemon for its virus bases: *text becomes one line per base (free() it) or null,
// *total_records the sum of their records.
int32_t zvc_get_bases(char **text, int32_t *total_records);

// The constant text of a client error code.
const char *zvc_error_text(int32_t code);

// The constant text of a daemon status word (one bit or 0; else the text for unknown codes).
const char *zvc_rc_text(int32_t status);

// The size of the file behind an open descriptor, its position kept; 0xFFFFFFFF when it
// cannot be found or does not fit 32 bits.
uint32_t zvc_file_size(int descriptor);
