// zvc_lib: life cycle, daemon protocol, scan requests and daemon queries.
//
// One request = one session: a channel to the first daemon of the pool's plan (zvc_pool)
// that accepts, opened at the start of the request and closed on every path before the public
// function returns (Session below). Each request has its own buffers; the only shared
// state is the started flag and the address list, written by zvc_startup / zvc_cleanup on
// the main thread while no request runs, the atomic count of failovers to a backup, and the
// pool's records, to which every session reports how it ended.
#include "zvc_lib.h"

#include "zvc_addrlist.h"
#include "zvc_err.h"
#include "zvc_ipc.h"
#include "zvc_log.h"
#include "zvc_owned.h"
#include "zvc_pool.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kModule = "zvc_lib";
constexpr int kLibMajor = 4;
constexpr int kLibMinor = 3;
constexpr int64_t kMaxWireSize = int64_t{1} << 32;  // sizes travel as unsigned 32-bit integers
// Counted texts are read in pieces of at most this, so the memory a text takes grows with
// what the daemon really sends, not with the length it announces.
constexpr uint32_t kTextPiece = 64 * 1024;

// Process-wide state: written only by zvc_startup / zvc_cleanup.
struct LibState {
    int started = 0;
    zvc_addrlist_t *list = nullptr;
};
LibState g_lib;

// Sessions opened with a backup daemon (zvc_failover_count); counted from any thread.
std::atomic<uint64_t> g_failovers{0};

// The list position of the daemon of this thread's last session (zvc_last_daemon).
thread_local int t_last_daemon = 0;

const zvc_code_t kErrorTexts[] = {
    {ZVC_OK, "no errors"},
    {ZVC_ERR_FAULT, "general fault"},
    {ZVC_ERR_TRANSPORT, "internal transport subsystem"},
    {ZVC_ERR_BAD_FILE, "bad file passed to lib"},
    {ZVC_ERR_PARAM, "incorrect values of parameters"},
    {ZVC_ERR_UNSUPPORTED, "not supported"},
    {ZVC_ERR_ONCE, "try make operation that can be performed only once"},
    {ZVC_ERR_RECV, "recv from daemon"},
    {ZVC_ERR_SEND, "send to daemon"},
    {ZVC_ERR_NO_MEMORY, "no memory for internal use"},
    {ZVC_ERR_NOT_INIT, "library is not initialized"},
    {ZVC_ERR_TIMEOUT, "timeout"},
    {0, nullptr},
};

const zvc_code_t kStatusTexts[] = {
    {ZVC_RC_OK, "ok"},
    {ZVC_RC_READ_ERROR, "read error"},
    {ZVC_RC_WRITE_ERROR, "write error"},
    {ZVC_RC_NO_MEMORY, "no memory for operation"},
    {ZVC_RC_CRC_ERROR, "CRC error (archive with wrong CRC)"},
    {ZVC_RC_SOCKET_ERROR, "socket error"},
    {ZVC_RC_KNOWN_VIRUS, "known virus is found"},
    {ZVC_RC_UNKNOWN_VIRUS, "possible unknown virus is found"},
    {ZVC_RC_MODIFICATION, "virus modification is found"},
    {ZVC_RC_CURED, "object is cured"},
    {ZVC_RC_TIMEOUT, "operation timed out"},
    {ZVC_RC_SYMLINK, "symlink is found"},
    {ZVC_RC_NOT_REGULAR, "no regular file is found"},
    {ZVC_RC_SKIPPED, "skipped object"},
    {ZVC_RC_TOO_BIG, "too big file after extraction"},
    {ZVC_RC_RATIO, "too high compression ratio"},
    {ZVC_RC_INVALID_CALL, "invalid call"},
    {ZVC_RC_RULE_REJECT, "rejected by rule filter"},
    {0, nullptr},
};

using ListPtr = zvc::strlist_ptr;

struct ResultDeleter {
    void operator()(zvc_result_t *result) const { zvc_result_free(result); }
};
using ResultPtr = std::unique_ptr<zvc_result_t, ResultDeleter>;

using CharPtr = zvc::text_ptr;
using Fd = zvc::unique_fd;

// Adds without the undefined behaviour of a signed overflow: the daemon's numbers wrap.
int32_t wrapping_add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// ---- sessions ---------------------------------------------------------------------------

// The position of entry in the address list (1 for the primary), 0 when it is not there.
int list_position(const zvc_addrlist_entry_t *entry)
{
    int position = 0;
    for (zvc_addrlist_entry_t *e = addrlist_next(g_lib.list, nullptr); e != nullptr; e = addrlist_next(g_lib.list, e)) {
        ++position;
        if (e == entry) return position;
    }
    return 0;
}

// Connects the channel to the chosen daemon within the connect budget (the pool's, never
// more than the channel's own, which the transfers then get whole): true when connected.
// A failed attempt is reported to the pool; one that got no answer in time marks the
// daemon at once, since every further session would wait as long.
bool connect_choice(zvc_ipc_t *channel, const zvc_pool_choice_t &c)
{
    const zvc_timeout_t session = channel->timeout;
    channel->timeout = zvc_pool_connect_budget(session);
    const int rc = connect_ipc(channel);
    channel->timeout = session;
    if (rc == 0) return true;
    if (rc == ZVC_IPC_ERR_TIMEOUT)
        zvc_pool_connect_timed_out(c);
    else
        zvc_pool_outcome(c, false, false);
    return false;
}

// A session's channel and the daemon it went to.
struct Opened {
    zvc_ipc_t *channel = nullptr;
    zvc_pool_choice_t choice{};
};

// A connected channel to the first daemon of the pool's plan that accepts (Opened with a
// null channel when none does). Every daemon that refused is reported to the pool; a probe
// further down the plan that this session did not need is given back. With local_first,
// the daemons that may read the client's files by name are tried before the others.
Opened open_session(int local, bool local_first = false)
{
    t_last_daemon = 0;
    const std::vector<zvc_pool_choice_t> plan = zvc_pool_plan(local_first);
    for (size_t i = 0; i < plan.size(); ++i) {
        const zvc_pool_choice_t &c = plan[i];
        // Only a daemon that sees the client's files (the primary, or one the caller marked
        // local) may read them itself.
        int permission = c.local ? local : 0;
        zvc_ipc_t *channel = nullptr;
        if (create_ipc(addrlist_entry_type(c.entry), nullptr, addrlist_entry_addr(c.entry),
                       addrlist_entry_timeout(c.entry), permission, &channel) != 0) {
            zvc_pool_release_probe(c);
            continue;
        }
        if (connect_choice(channel, c)) {
            if (i > 0) g_failovers.fetch_add(1, std::memory_order_relaxed);
            for (size_t j = i + 1; j < plan.size(); ++j) zvc_pool_release_probe(plan[j]);
            t_last_daemon = list_position(c.entry);
            return Opened{channel, c};
        }
        delete_ipc(&channel);
    }
    zvc_log(ZVC_LOG_ERRORS, "zvlib: cannot create connection with a Zelvo daemon");
    return Opened{};
}

// Closes and releases the channel: 0, or -2 when closing failed.
int32_t close_session(zvc_ipc_t *channel)
{
    if (delete_ipc(&channel) != 0) {
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: ipc-channel closing failed");
        return ZVC_ERR_TRANSPORT;
    }
    return ZVC_OK;
}

// The session of one request: closed by close() or, on every other path, with the object.
// How it ended goes to the pool: a session closed by close() read its whole answer and
// succeeded; one closed with the object failed, unless the request ended for a reason of
// the client's own (client_fault()).
class Session {
public:
    explicit Session(int local, bool local_first = false)
    {
        Opened o = open_session(local, local_first);
        channel_ = o.channel;
        choice_ = o.choice;
    }
    ~Session()
    {
        if (channel_ != nullptr) {
            close_session(channel_);
            zvc_pool_outcome(choice_, true, client_fault_);
        }
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    bool ok() const { return channel_ != nullptr; }
    zvc_ipc_t *get() const { return channel_; }
    // The request fails for a reason that is not the daemon's (a file the client cannot read).
    void client_fault() { client_fault_ = true; }
    // Closes the session now: 0, or -2 when closing failed.
    int32_t close()
    {
        zvc_ipc_t *channel = channel_;
        channel_ = nullptr;
        if (channel == nullptr) return ZVC_OK;
        zvc_pool_outcome(choice_, true, true);
        return close_session(channel);
    }

private:
    zvc_ipc_t *channel_ = nullptr;
    zvc_pool_choice_t choice_{};
    bool client_fault_ = false;
};

// ---- wire primitives ----------------------------------------------------------------------

// Sends all size bytes: 0, -11 when the time budget ran out, -8 otherwise.
int32_t writeBuf(zvc_ipc_t *channel, const void *bytes, uint32_t size)
{
    ZVC_ASSERT(kModule, channel != nullptr);
    ZVC_ASSERT(kModule, bytes != nullptr);
    size_t length = size;
    int rc = send_ipc(channel, bytes, &length);
    if (rc == ZVC_IPC_OK) return ZVC_OK;
    return rc == ZVC_IPC_ERR_TIMEOUT ? ZVC_ERR_TIMEOUT : ZVC_ERR_SEND;
}

// Sends one integer in network byte order.
int32_t writeInt(zvc_ipc_t *channel, uint32_t value)
{
    uint32_t wire = htonl(value);
    return writeBuf(channel, &wire, sizeof wire);
}

// The fields of one request, gathered so that they go out in a single send: the daemon
// reads a byte stream, and one send instead of one per field saves system calls and
// wake-ups on both sides.
class Request {
public:
    Request &integer(uint32_t value)
    {
        uint32_t wire = htonl(value);
        bytes_.append(reinterpret_cast<const char *>(&wire), sizeof wire);
        return *this;
    }
    Request &text(const char *data, size_t size)
    {
        bytes_.append(data, size);
        return *this;
    }
    int32_t send(zvc_ipc_t *channel) const
    {
        return writeBuf(channel, bytes_.data(), static_cast<uint32_t>(bytes_.size()));
    }

private:
    std::string bytes_;
};

// Receives exactly size bytes: 0, -11 when the time budget ran out, -7 otherwise.
int32_t readOutput(zvc_ipc_t *channel, void *bytes, uint32_t size)
{
    ZVC_ASSERT(kModule, channel != nullptr);
    ZVC_ASSERT(kModule, bytes != nullptr);
    size_t length = size;
    int rc = recv_ipc(channel, bytes, &length);
    if (rc == ZVC_IPC_OK) return ZVC_OK;
    return rc == ZVC_IPC_ERR_TIMEOUT ? ZVC_ERR_TIMEOUT : ZVC_ERR_RECV;
}

// Receives one integer in network byte order; nothing is stored on failure.
int32_t readInt(zvc_ipc_t *channel, uint32_t *value)
{
    uint32_t wire = 0;
    int32_t rc = readOutput(channel, &wire, sizeof wire);
    if (rc == ZVC_OK) *value = ntohl(wire);
    return rc;
}

int32_t readInt(zvc_ipc_t *channel, int32_t *value)
{
    uint32_t v = 0;
    int32_t rc = readInt(channel, &v);
    if (rc == ZVC_OK) *value = static_cast<int32_t>(v);
    return rc;
}

// Reads the n bytes of a counted text whose length was already read, into a new
// terminated text. A text needs n + 1 bytes: n = 0xFFFFFFFF, or memory running out, is an
// allocation failure (logged). Returns 0, ZVC_ERR_NO_MEMORY or a read error.
int32_t read_text_body(zvc_ipc_t *channel, uint32_t n, CharPtr *text, int line)
{
    if (n == UINT32_MAX) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d): cannot allocate memory", kModule, line);
        return ZVC_ERR_NO_MEMORY;
    }
    uint32_t capacity = std::min(n, kTextPiece);
    CharPtr buffer(static_cast<char *>(std::malloc(size_t{capacity} + 1)));
    if (!buffer) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d): cannot allocate memory", kModule, line);
        return ZVC_ERR_NO_MEMORY;
    }
    uint32_t done = 0;
    while (done < n) {
        if (done == capacity) {
            // Grow by doubling, never beyond the announced length.
            uint32_t grown = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{capacity} * 2, n));
            char *bigger = static_cast<char *>(std::realloc(buffer.get(), size_t{grown} + 1));
            if (bigger == nullptr) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d): cannot allocate memory", kModule, line);
                return ZVC_ERR_NO_MEMORY;
            }
            (void)buffer.release();
            buffer.reset(bigger);
            capacity = grown;
        }
        uint32_t piece = std::min(capacity - done, kTextPiece);
        int32_t rc = readOutput(channel, buffer.get() + done, piece);
        if (rc != ZVC_OK) return rc;
        done += piece;
    }
    buffer.get()[n] = '\0';
    *text = std::move(buffer);
    return ZVC_OK;
}

// ---- scan reply -----------------------------------------------------------------------------

// What of a report line of n bytes (the length the daemon announced, zero bytes in it
// included) is stored: the line itself, its part from the path's last component on, or
// nothing (null) when a long line does not mention the path.
const char *shorten_line(const char *text, uint32_t n, const std::string &path, size_t dir_length)
{
    if (dir_length == 0 || dir_length >= n) return text;
    const char *at = std::strstr(text, path.c_str());
    if (at == nullptr) return nullptr;
    if (std::strlen(at) > dir_length) at += dir_length;
    return at;
}

// Reads a counted list of counted texts into list; with a path, report lines are
// shortened as above. 0, or a negative code when reading or allocating failed.
int32_t read_text_list(zvc_ipc_t *channel, const std::string *path, zvc_strlist_t *list)
{
    int32_t count = 0;
    int32_t rc = readInt(channel, &count);
    if (rc != ZVC_OK) return rc;
    size_t dir_length = 0;
    if (path != nullptr) {
        size_t slash = path->rfind('/');
        if (slash != std::string::npos) dir_length = slash + 1;
    }
    for (int32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        rc = readInt(channel, &n);
        if (rc != ZVC_OK) return rc;
        CharPtr text;
        rc = read_text_body(channel, n, &text, __LINE__);
        if (rc != ZVC_OK) return rc;
        const char *kept = path == nullptr ? text.get() : shorten_line(text.get(), n, *path, dir_length);
        // The list itself drops empty texts and texts that would reach its limit.
        if (kept != nullptr) zvc_strlist_add(list, kept);
    }
    return ZVC_OK;
}

// Reads the statistics items and adds each number to the counter of its code's class.
int32_t read_stats(zvc_ipc_t *channel, zvc_stats_t *stats)
{
    int32_t count = 0;
    int32_t rc = readInt(channel, &count);
    if (rc != ZVC_OK) return rc;
    for (int32_t i = 0; i < count; ++i) {
        int32_t code = 0;
        int32_t number = 0;
        if ((rc = readInt(channel, &code)) != ZVC_OK) return rc;
        if ((rc = readInt(channel, &number)) != ZVC_OK) return rc;
        int32_t *counter = nullptr;
        if (code & ZVC_CLASS_INFECTED)
            counter = &stats->infected;
        else if (code & ZVC_CLASS_SUSPICIOUS)
            counter = &stats->suspicious;
        else if (code & ZVC_CLASS_SKIPPED)
            counter = &stats->skipped;
        else if (code & ZVC_CLASS_ARCHIVE)
            counter = &stats->archive;
        else if (code & ZVC_CLASS_RULE_REJECT)
            counter = &stats->rule_reject;
        else if (code & ZVC_CLASS_ERROR)
            counter = &stats->errors;
        else if (code & ZVC_CLASS_CURED)
            counter = &stats->cured;
        if (counter != nullptr) *counter = wrapping_add(*counter, number);
    }
    return ZVC_OK;
}

// Reads the whole scan reply into a new result object, stored in *result only when the
// reply was read completely. 0, -9 when no result object could be made, else -2.
int32_t read_scan_reply(zvc_ipc_t *channel, uint32_t options, const std::string *path, zvc_result_t **result,
                        uint32_t list_limit)
{
    ResultPtr reply(zvc_result_new());
    if (!reply) return ZVC_ERR_NO_MEMORY;
    ListPtr report;
    if (options & ZVC_OPT_REPORT) {
        report.reset(zvc_strlist_new(list_limit));
        if (!report) return ZVC_ERR_TRANSPORT;
    }
    if (options & ZVC_OPT_VIRUSES) {
        reply->viruses = zvc_strlist_new(list_limit);
        if (reply->viruses == nullptr) return ZVC_ERR_TRANSPORT;
    }
    if (readInt(channel, &reply->status) != ZVC_OK) return ZVC_ERR_TRANSPORT;
    if ((options & ZVC_OPT_VIRUSES) && read_text_list(channel, nullptr, reply->viruses) != ZVC_OK)
        return ZVC_ERR_TRANSPORT;
    if (options & ZVC_OPT_REPORT) {
        if (read_text_list(channel, path, report.get()) != ZVC_OK) return ZVC_ERR_TRANSPORT;
        reply->report = zvc_strlist_join(report.get(), 0);
        if (reply->report == nullptr) return ZVC_ERR_TRANSPORT;
    }
    if ((options & ZVC_OPT_CODES) && read_stats(channel, &reply->stats) != ZVC_OK) return ZVC_ERR_TRANSPORT;
    *result = reply.release();
    return ZVC_OK;
}

// ---- helpers of the scan requests --------------------------------------------------------

// A present path needs a length of 1 to 1024; an absent one needs 0.
bool name_ok(const char *path, uint32_t path_length)
{
    if (path == nullptr) return path_length == 0;
    return path_length >= 1 && path_length <= ZVC_MAX_PATH_LENGTH;
}

// The size of the file behind fd, its position kept; -1 when it cannot be found.
int64_t file_size64(int fd)
{
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) return -1;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return -1;
    if (lseek(fd, here, SEEK_SET) != here) return -1;
    return static_cast<int64_t>(end);
}

// Reads exactly size bytes from fd: true, or false on a short or failed read.
bool read_fully(int fd, char *buffer, uint32_t size)
{
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint32_t>(n);
    }
    return true;
}

// Sends the request fields of a scan that carries a name (or none) and a data size.
int32_t send_scan_header(zvc_ipc_t *channel, uint32_t options, const std::string *name, uint32_t size)
{
    Request request;
    request.integer(ZVC_CMD_SCAN).integer(options);
    if (name != nullptr) {
        request.integer(static_cast<uint32_t>(name->size())).text(name->data(), name->size());
    } else {
        request.integer(0);
    }
    return request.integer(size).send(channel);
}

bool library_started() { return g_lib.started != 0; }

}  // namespace

// ---- life cycle ---------------------------------------------------------------------------

int32_t zvc_startup(int32_t version, const char *address, int32_t timeout, int32_t cache)
{
    int major = (version >> 8) & 0xFF;
    int minor = version & 0xFF;
    if (major != kLibMajor) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: startup: library major version (%d) and requested (%d) is different",
                kLibMajor, major);
        return ZVC_ERR_PARAM;
    }
    if (minor != kLibMinor)
        zvc_log(ZVC_LOG_ALERTS, "zvlib: startup: library minor version (%d) and requested (%d) is different",
                kLibMinor, minor);
    if (g_lib.started) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: startup: library already initialized");
        return ZVC_ERR_ONCE;
    }
    if (address == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: startup: daemon address not specified");
        return ZVC_ERR_PARAM;
    }
    if (init_ipc_system() != 0) {
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: startup: cannot initialize internal IPC system");
        return ZVC_ERR_TRANSPORT;
    }
    zvc_addrlist_t *list = addrlist_create();
    if (list == nullptr) {
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: startup: cannot initialize internal IPC system");
        deinit_ipc_system();
        return ZVC_ERR_TIMEOUT;
    }
    if (!addrlist_add(list, address, timeout, cache)) {
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: startup: cannot create IPC with specification <%s>", address);
        addrlist_delete(list);
        deinit_ipc_system();
        return ZVC_ERR_TRANSPORT;
    }
    zvc_pool_reset();
    if (!zvc_pool_track(list, address, false)) {  // the first entry is local unless it is TLS
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: startup: cannot create IPC with specification <%s>", address);
        zvc_pool_reset();
        addrlist_delete(list);
        deinit_ipc_system();
        return ZVC_ERR_TRANSPORT;
    }
    g_lib.list = list;
    g_lib.started = 1;
    return ZVC_OK;
}

namespace {

// Appends a backup daemon, local or not: 0, or -11 on any failure.
int32_t add_backup(const char *address, int32_t timeout, int32_t cache, bool local)
{
    const bool added = addrlist_add(g_lib.list, address, timeout, cache) != 0;
    // Entries that addrlist_add appended before a failure stay in the list and are tried
    // like the others, so they get records too.
    const bool tracked = zvc_pool_track(g_lib.list, address, local);
    return added && tracked ? ZVC_OK : ZVC_ERR_TIMEOUT;
}

}  // namespace

int32_t zvc_add_address(const char *address, int32_t timeout, int32_t cache)
{
    return add_backup(address, timeout, cache, false);
}

int32_t zvc_add_local_address(const char *address, int32_t timeout, int32_t cache)
{
    return add_backup(address, timeout, cache, true);
}

int32_t zvc_set_policy(const zvc_policy_t *policy)
{
    if (policy == nullptr || !zvc_pool_policy_valid(*policy)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: set policy: bad parameters");
        return ZVC_ERR_PARAM;
    }
    if (!g_lib.started) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: set policy: library is not initialized");
        return ZVC_ERR_NOT_INIT;
    }
    zvc_pool_set_policy(*policy);
    return ZVC_OK;
}

std::vector<zvc_daemon_info_t> zvc_daemon_states() { return zvc_pool_info(); }

int32_t zvc_probe_daemon(size_t index, int32_t *major, int32_t *minor, zvc_tls_peer_t *peer)
{
    if (!g_lib.started) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: probe: library is not initialized");
        return ZVC_ERR_NOT_INIT;
    }
    zvc_pool_choice_t c{};
    if (major == nullptr || minor == nullptr || !zvc_pool_choose(index, &c)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: probe: bad parameters");
        return ZVC_ERR_PARAM;
    }
    zvc_ipc_t *channel = nullptr;
    if (create_ipc(addrlist_entry_type(c.entry), nullptr, addrlist_entry_addr(c.entry), addrlist_entry_timeout(c.entry),
                   0, &channel) != 0)
        return ZVC_ERR_TRANSPORT;
    if (!connect_choice(channel, c)) {
        delete_ipc(&channel);
        return ZVC_ERR_TRANSPORT;
    }
    if (peer != nullptr && channel->tls != nullptr && !tls_peer(channel->tls, peer)) *peer = zvc_tls_peer_t{};
    int32_t v = 0;
    const bool ok = writeInt(channel, ZVC_CMD_VERSION) == ZVC_OK && readInt(channel, &v) == ZVC_OK;
    zvc_pool_outcome(c, true, ok);
    const int32_t closed = close_session(channel);
    if (!ok) return ZVC_ERR_TRANSPORT;
    *major = v / 100;
    *minor = v - *major * 100;
    return closed;
}

uint64_t zvc_failover_count() { return g_failovers.load(std::memory_order_relaxed); }

int zvc_last_daemon() { return t_last_daemon; }

int32_t zvc_cleanup()
{
    if (!g_lib.started) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: cleanup: library has not been initialized");
        return ZVC_ERR_ONCE;
    }
    zvc_pool_reset();
    addrlist_delete(g_lib.list);
    g_lib.list = nullptr;
    if (deinit_ipc_system() != 0) {
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: cleanup: deinitialization of internal IPC system failed");
        g_lib.started = 0;
        return ZVC_ERR_TRANSPORT;
    }
    zvc_err_deinit();
    g_lib.started = 0;
    return ZVC_OK;
}

// ---- scan requests ------------------------------------------------------------------------

int32_t zvc_scanfile(const char *path, uint32_t path_length, int32_t local, uint32_t options,
                     zvc_result_t **result, uint32_t list_limit)
{
    if (result == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scanfile: bad parameters");
        return ZVC_ERR_PARAM;
    }
    *result = nullptr;
    if (!library_started()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scanfile: library is not initialized");
        return ZVC_ERR_NOT_INIT;
    }
    // A file is always named: without a name the request could neither ask the daemon to
    // read the file nor let the library open it.
    if (path == nullptr || !name_ok(path, path_length)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scanfile: bad parameters");
        return ZVC_ERR_PARAM;
    }
    try {
        const std::string name(path, path_length);
        // Contents travel with a 32-bit size: refuse a file of 4 GiB or more before a
        // session opens rather than sending a prefix of it as the whole.
        struct stat st {};
        if (!local && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kMaxWireSize) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: scanfile: file <%s> is too big (%lld bytes, 4 GiB or more)",
                    name.c_str(), static_cast<long long>(st.st_size));
            return ZVC_ERR_BAD_FILE;
        }

        auto fail = [](int32_t code) {
            zvc_log(ZVC_LOG_DEBUG, "zvlib: scanfile failed");
            return code;
        };
        Session session(local);
        // A failure of the client's own does not count against the daemon.
        auto client_fail = [&](int32_t code) {
            session.client_fault();
            return fail(code);
        };
        if (!session.ok()) {
            zvc_log(ZVC_LOG_DEBUG, "zvlib: scanfile: cannot open scan session with zelvod");
            return fail(ZVC_ERR_TRANSPORT);
        }
        bool send_contents = true;
        if (local) {
            if (is_localscan_allowed_by_ipc(session.get()))
                send_contents = false;
            else
                zvc_log(ZVC_LOG_ALERTS, "zvlib: scanfile: cannot use <localscan> mode on backup zelvod");
        }
        Fd file;
        uint32_t size = 0;
        if (send_contents) {
            int fd;
            do {
                fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
            file.reset(fd);
            if (!file.valid()) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: scanfile: cannot open file <%s>", name.c_str());
                return client_fail(ZVC_ERR_BAD_FILE);
            }
            int64_t size64 = file_size64(file.get());
            if (size64 < 0) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: scanfile: cannot get size of file <%s>", name.c_str());
                return client_fail(ZVC_ERR_BAD_FILE);
            }
            if (size64 >= kMaxWireSize) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: scanfile: file <%s> is too big (%lld bytes, 4 GiB or more)",
                        name.c_str(), static_cast<long long>(size64));
                return client_fail(ZVC_ERR_BAD_FILE);
            }
            size = static_cast<uint32_t>(size64);
        }
        if (send_scan_header(session.get(), options, &name, size) != ZVC_OK) return fail(ZVC_ERR_TRANSPORT);
        if (size > 0) {
            std::unique_ptr<char[]> buffer(new (std::nothrow) char[ZVC_CHUNK_SIZE]);
            if (!buffer) return client_fail(ZVC_ERR_NO_MEMORY);
            uint32_t remaining = size;
            uint32_t chunk = ZVC_CHUNK_SIZE;
            while (remaining > 0) {
                chunk = std::min(chunk, remaining);
                if (!read_fully(file.get(), buffer.get(), chunk)) return client_fail(ZVC_ERR_BAD_FILE);
                if (writeBuf(session.get(), buffer.get(), chunk) != ZVC_OK) return fail(ZVC_ERR_TRANSPORT);
                remaining -= chunk;
            }
        }
        if (read_scan_reply(session.get(), options, &name, result, list_limit) != ZVC_OK)
            return fail(ZVC_ERR_TRANSPORT);
        file.reset();
        return session.close();
    } catch (const std::bad_alloc &) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d): cannot allocate memory", kModule, __LINE__);
        return ZVC_ERR_NO_MEMORY;
    }
}

int32_t zvc_scanfilepart(const char *path, uint32_t path_length, uint32_t offset, uint32_t length,
                         uint32_t options, zvc_result_t **result, uint32_t list_limit)
{
    if (result == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scanfilepart: bad parameters");
        return ZVC_ERR_PARAM;
    }
    *result = nullptr;
    if (!library_started()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scanfilepart: library is not initialized");
        return ZVC_ERR_NOT_INIT;
    }
    // The daemon reads the range from the named file: without a name there is nothing
    // it could read, so such a request is refused as zvc_scanfile refuses it.
    if (path == nullptr || !name_ok(path, path_length)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scanfilepart: bad parameters");
        return ZVC_ERR_PARAM;
    }
    try {
        const std::string name(path, path_length);
        auto fail = []() {
            zvc_log(ZVC_LOG_DEBUG, "zvlib: scanfilepart: ipc-operation failed");
            return ZVC_ERR_TRANSPORT;
        };
        Session session(1, true);
        if (!session.ok()) return ZVC_ERR_TRANSPORT;
        if (!is_localscan_allowed_by_ipc(session.get())) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: scanfilepart: cannot create session with local zelvod");
            session.client_fault();  // the daemon answered; it cannot see the file
            return fail();
        }
        zvc_ipc_t *ch = session.get();
        int32_t rc = Request()
                         .integer(ZVC_CMD_SCANPART)
                         .integer(offset)
                         .integer(length)
                         .integer(options)
                         .integer(path_length)
                         .text(name.data(), path_length)
                         .send(ch);
        if (rc == ZVC_OK) rc = read_scan_reply(ch, options, &name, result, list_limit);
        if (rc != ZVC_OK) return fail();
        return session.close();
    } catch (const std::bad_alloc &) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d): cannot allocate memory", kModule, __LINE__);
        return ZVC_ERR_NO_MEMORY;
    }
}

int32_t zvc_scanbuffer(const void *buffer, uint32_t size, uint32_t options, zvc_result_t **result,
                       uint32_t list_limit)
{
    if (result != nullptr) *result = nullptr;
    if (result == nullptr || buffer == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scanbuffer: bad parameters (null pointer passed)");
        return ZVC_ERR_PARAM;
    }
    if (!library_started()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scanbuffer: library is not initialized");
        return ZVC_ERR_NOT_INIT;
    }
    // A request without a name and without data asks for nothing the daemon could scan.
    if (size == 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scanbuffer: bad parameters (empty buffer passed)");
        return ZVC_ERR_PARAM;
    }
    try {
        static const std::string kMemoryName = "[MemoryBuffer]";
        auto fail = []() {
            zvc_log(ZVC_LOG_DEBUG, "zvlib: scanbuffer: ipc-operation failed");
            return ZVC_ERR_TRANSPORT;
        };
        Session session(0);
        if (!session.ok()) return ZVC_ERR_TRANSPORT;
        int32_t rc = send_scan_header(session.get(), options, nullptr, size);
        if (rc == ZVC_OK) rc = writeBuf(session.get(), buffer, size);
        if (rc == ZVC_OK) rc = read_scan_reply(session.get(), options, &kMemoryName, result, list_limit);
        if (rc != ZVC_OK) return fail();
        return session.close();
    } catch (const std::bad_alloc &) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d): cannot allocate memory", kModule, __LINE__);
        return ZVC_ERR_NO_MEMORY;
    }
}

int32_t zvc_scancallback(zvc_reader_t reader, void *user_data, const char *path, uint32_t path_length,
                         uint32_t size, uint32_t options, zvc_result_t **result, uint32_t list_limit)
{
    if (result == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scancallback: bad parameter pResult (null pointer passed)");
        return ZVC_ERR_PARAM;
    }
    *result = nullptr;
    if (!library_started()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scancallback: library is not initialized");
        return ZVC_ERR_NOT_INIT;
    }
    if (reader == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scancallback: bad parameter reader (null pointer passed)");
        return ZVC_ERR_PARAM;
    }
    if (!name_ok(path, path_length)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scancallback: bad parameters (path and its length)");
        return ZVC_ERR_PARAM;
    }
    // Without a name and without data there is nothing the daemon could scan.
    if (path == nullptr && size == 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scancallback: bad parameters (no name and no data)");
        return ZVC_ERR_PARAM;
    }
    try {
        const std::string name = path == nullptr ? std::string() : std::string(path, path_length);
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[ZVC_CHUNK_SIZE]);
        if (!buffer) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: scancallback: no memory");
            return ZVC_ERR_NO_MEMORY;
        }
        // One chunk from the reader. Asked for at most what is still due; delivering
        // nothing, an error or more than asked would break the framing.
        uint32_t sent = 0;
        auto next_chunk = [&](uint32_t *got) {
            uint32_t capacity = std::min(ZVC_CHUNK_SIZE, size - sent);
            int32_t n = reader(buffer.get(), capacity, user_data);
            if (n <= 0 || static_cast<uint32_t>(n) > capacity) {
                zvc_log(ZVC_LOG_ERRORS,
                        "zvlib: scancallback: reader returned %d bytes (%u asked, %u of %u delivered before)",
                        static_cast<int>(n), capacity, sent, size);
                return false;
            }
            *got = static_cast<uint32_t>(n);
            return true;
        };
        // The first chunk is taken before the session opens, so that a reader with nothing
        // to give is refused without disturbing a daemon.
        uint32_t got = 0;
        if (size > 0 && !next_chunk(&got)) return ZVC_ERR_PARAM;

        auto fail = []() {
            zvc_log(ZVC_LOG_DEBUG, "zvlib: scancallback: ipc-operation failed");
            return ZVC_ERR_TRANSPORT;
        };
        Session session(1);
        if (!session.ok()) return ZVC_ERR_TRANSPORT;
        if (send_scan_header(session.get(), options, path == nullptr ? nullptr : &name, size) != ZVC_OK)
            return fail();
        while (sent < size) {
            if (got == 0 && !next_chunk(&got)) {
                session.client_fault();  // the reader failed, not the daemon
                return ZVC_ERR_PARAM;
            }
            if (writeBuf(session.get(), buffer.get(), got) != ZVC_OK) return fail();
            sent += got;
            got = 0;
        }
        buffer.reset();
        if (read_scan_reply(session.get(), options, path == nullptr ? nullptr : &name, result, list_limit) !=
            ZVC_OK)
            return fail();
        return session.close();
    } catch (const std::bad_alloc &) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d): cannot allocate memory", kModule, __LINE__);
        return ZVC_ERR_NO_MEMORY;
    }
}

// ---- daemon queries -----------------------------------------------------------------------

int32_t zvc_get_version(int32_t *major, int32_t *minor)
{
    if (!library_started()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: library is not initialized");
        return ZVC_ERR_NOT_INIT;
    }
    if (major == nullptr || minor == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: null major or minor version storage passed");
        return ZVC_ERR_PARAM;
    }
    Session session(0);
    if (!session.ok()) return ZVC_ERR_TRANSPORT;
    int32_t v = 0;
    if (writeInt(session.get(), ZVC_CMD_VERSION) != ZVC_OK || readInt(session.get(), &v) != ZVC_OK)
        return ZVC_ERR_TRANSPORT;
    *major = v / 100;
    *minor = v - *major * 100;
    return session.close();
}

int32_t zvc_get_id(char **text)
{
    if (!library_started()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: library is not initialized");
        return ZVC_ERR_NOT_INIT;
    }
    if (text == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: null storage for ID string passed");
        return ZVC_ERR_PARAM;
    }
    *text = nullptr;
    Session session(0);
    if (!session.ok()) return ZVC_ERR_TRANSPORT;
    uint32_t n = 0;
    CharPtr id;
    if (writeInt(session.get(), ZVC_CMD_ID) != ZVC_OK || readInt(session.get(), &n) != ZVC_OK ||
        read_text_body(session.get(), n, &id, __LINE__) != ZVC_OK)
        return ZVC_ERR_TRANSPORT;
    *text = id.release();
    return session.close();
}

int32_t zvc_get_bases(char **text, int32_t *total_records)
{
    if (!library_started()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: library is not initialized");
        return ZVC_ERR_NOT_INIT;
    }
    if (text == nullptr || total_records == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: null storage for list of bases passed");
        return ZVC_ERR_PARAM;
    }
    *total_records = 0;
    *text = nullptr;
    ListPtr lines(zvc_strlist_new(0));
    if (!lines) return ZVC_ERR_NO_MEMORY;
    Session session(0);
    if (!session.ok()) return ZVC_ERR_TRANSPORT;
    zvc_ipc_t *ch = session.get();
    int32_t count = 0;
    if (writeInt(ch, ZVC_CMD_BASES) != ZVC_OK || readInt(ch, &count) != ZVC_OK) return ZVC_ERR_TRANSPORT;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        CharPtr name;
        int32_t records = 0;
        if (readInt(ch, &n) != ZVC_OK || read_text_body(ch, n, &name, __LINE__) != ZVC_OK ||
            readInt(ch, &records) != ZVC_OK)
            return ZVC_ERR_TRANSPORT;
        char number[32];
        std::snprintf(number, sizeof number, "%d", static_cast<int>(records));
        if (!zvc_strlist_add(lines.get(), "Base ") || !zvc_strlist_add(lines.get(), name.get()) ||
            !zvc_strlist_add(lines.get(), " contain ") || !zvc_strlist_add(lines.get(), number) ||
            !zvc_strlist_add(lines.get(), " records.\n"))
            return ZVC_ERR_TRANSPORT;
        *total_records = wrapping_add(*total_records, records);
    }
    char *joined = zvc_strlist_join(lines.get(), 0);
    if (joined == nullptr) return ZVC_ERR_TRANSPORT;
    *text = joined;
    return session.close();
}

// ---- texts and file size --------------------------------------------------------------------

const char *zvc_error_text(int32_t code) { return zvc_code_text(code, kErrorTexts); }

const char *zvc_rc_text(int32_t status) { return zvc_code_text(status, kStatusTexts); }

uint32_t zvc_file_size(int descriptor)
{
    int64_t size = file_size64(descriptor);
    // A size that does not fit 32 bits is reported as unknown, never cut to its low bits.
    if (size < 0 || size >= static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(size);
}
