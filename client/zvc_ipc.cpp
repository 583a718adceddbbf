// zvc_ipc: transport start and stop, address specifications, channels.
//
// The subsystem state below is written only by init_ipc_system / deinit_ipc_system on
// the main thread and read by channel operations on any thread while it is started.
#include "zvc_ipc.h"

#include "zvc_err.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <unistd.h>

namespace {

// Whether this thread's latest socket for a channel failed for want of a descriptor.
thread_local bool t_no_descriptor = false;

constexpr const char *kModule = "zvc_ipc";
constexpr const char *kDefaultSpec = "inet:3000@localhost";

// The two enabled flags decide which channel types create_ipc accepts; saved_sigpipe keeps the
// disposition found at start so that stopping can put it back.
struct ipc_state_t {
    bool started = false;
    bool tcp_enabled = false;
    bool unix_enabled = false;
    struct sigaction saved_sigpipe {};
};
ipc_state_t state;

bool has_prefix(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Copies text (known to fit) into an address record's name.
void set_name(zvc_ipc_addr_t *record, const char *text)
{
    std::strncpy(record->name, text, ZVC_IPC_NAME_MAX);
    record->name[ZVC_IPC_NAME_MAX] = '\0';
}

// Splits rest at the first '@': "3000@localhost" gives port "3000" and host "localhost". spec
// serves only the message about a long host name.
int parse_inet(const char *spec, const char *rest, zvc_ipc_addr_t *record, int32_t *type, int cache)
{
    const char *at = std::strchr(rest, '@');
    if (at == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: not a tcp-socket address string <%s>", rest);
        return 0;
    }
    const char *host = at + 1;
    if (std::strlen(host) > ZVC_IPC_NAME_MAX) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: host name in <%s> is longer than %d characters", spec,
                ZVC_IPC_NAME_MAX);
        return 0;
    }
    // The port needs its own terminated copy because rest runs on to the host; for "@host" the
    // copy is an empty text, left to fill_tcp_addr to judge.
    zvc::text_ptr port(strndup(rest, static_cast<size_t>(at - rest)));
    if (!port) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: no memory for address");
        return 0;
    }
    // The name is stored whether or not the host is looked up now: copy_addr needs it if the
    // record stays unresolved, and connect_ipc hands it to tls_open.
    set_name(record, host);
    if (!fill_tcp_addr(host, port.get(), &record->addr.in, cache)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: wrong tcp-socket address <%s>", host);
        return 0;
    }
    *type = ZVC_IPC_TYPE_INET;
    return 1;
}

// "tls:" port "@" host: a TCP address whose sessions run TLS, which needs the TLS settings.
int parse_tls(const char *spec, const char *rest, zvc_ipc_addr_t *record, int32_t *type, int cache)
{
    if (!zvc_tls_ready()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: address <%s> needs the TLS settings (a CA file)", spec);
        return 0;
    }
    // parse_inet sets the type to ZVC_IPC_TYPE_INET on success, so the TLS type has to be written
    // after it.
    if (!parse_inet(spec, rest, record, type, cache)) return 0;
    *type = ZVC_IPC_TYPE_TLS;
    return 1;
}

int parse_local(const char *rest, zvc_ipc_addr_t *record, int32_t *type)
{
    if (rest[0] != '/') {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: not a unix-socket path <%s>", rest);
        return 0;
    }
    // A longer path would be cut to fit the socket address and name another socket.
    if (!fill_unix_addr(rest, &record->addr.un)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: unix-socket path <%s> is longer than %d characters", rest,
                ZVC_UNIX_PATH_MAX);
        return 0;
    }
    set_name(record, rest);
    *type = ZVC_IPC_TYPE_LOCAL;
    return 1;
}

// Closes a channel's socket and frees the channel when the transport owns it.
void release_channel(zvc_ipc_t **channel)
{
    // Undoes a create_ipc that failed part-way. The caller's pointer becomes null only for a
    // channel the transport allocated; storage the caller supplied stays, with descriptor -1.
    zvc_ipc_t *ch = *channel;
    // The TLS session goes first, while the descriptor it runs on is still open.
    tls_close(&ch->tls);
    if (ch->descriptor >= 0) {
        close(ch->descriptor);
        ch->descriptor = -1;
    }
    if (ch->owned) {
        delete ch;
        *channel = nullptr;
    }
}

// Copies an address record into a channel, looking up a TCP host name that was not
// resolved when the record was made.
int copy_addr(int32_t type, const zvc_ipc_addr_t *from, zvc_ipc_addr_t *to, const char *message)
{
    if (from == nullptr) {
        *to = zvc_ipc_addr_t{};
        return 0;
    }
    *to = *from;
    // The lookup writes into the copy, so the source record stays unresolved and the next channel
    // made from it looks the name up again. Local paths are skipped whatever resolved says.
    if (type != ZVC_IPC_TYPE_LOCAL && to->resolved == 0 && resolve_host(&to->addr.in, to->name) != 0) {
        zvc_log(ZVC_LOG_ERRORS, message, to->name);
        return ZVC_IPC_ERR_SYSTEM;
    }
    return 0;
}

// Moves all *length bytes in as many calls of op(offset, &chunk) as the socket needs,
// within the channel's budget, which every call consumes. op works on the caller's
// buffer in place.
template <typename Op>
int transfer(zvc_ipc_t *channel, size_t *length, const char *word, Op op)
{
    const size_t size = *length;
    if (size == 0) return 0;
    if (!timeout_is_valid(channel->timeout)) {
        *length = 0;
        return ZVC_IPC_ERR_TIMEOUT;
    }
    size_t done = 0;
    int rc;
    for (;;) {
        // The clock restarts for each piece because channel->timeout is already reduced by the
        // earlier ones: from 1000, a piece taking 300 leaves 700 and one taking 200 then leaves
        // 500. A single start would charge the first 300 twice.
        struct timeval start = timeout_start(channel->timeout);
        size_t chunk = size - done;
        // op lowers chunk to what it moved. For 10000 bytes of which 4096 go first, the next round
        // starts at offset 4096 and asks for 5904.
        rc = op(done, &chunk);
        // Stored before rc is tested, so a failed piece also uses up budget for later calls on
        // this channel.
        channel->timeout = timeout_remaining(channel->timeout, start);
        if (rc != 0) break;
        done += chunk;
        // Completion is tested before expiry: a last piece that uses up the budget is still a
        // success.
        if (done == size) break;
        if (channel->timeout == ZVC_TIMEOUT_EXPIRED) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: %s %d bytes failed (only %d %s) - timeout expired", word,
                    static_cast<int>(size), static_cast<int>(done), word);
            rc = ZVC_IPC_ERR_TIMEOUT;
            break;
        }
    }
    *length = done;
    return rc;
}

}  // namespace

int init_ipc_system()
{
    if (state.started) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: system has already been initialized");
        return ZVC_IPC_ERR_STARTED;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ignore.sa_flags = 0;
    // Ignoring the signal makes a write to a closed connection fail with EPIPE instead of ending
    // the process. The setting is process-wide, so the earlier one is saved in the same call.
    if (sigaction(SIGPIPE, &ignore, &state.saved_sigpipe) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: cannot ignore SIGPIPE");
        return ZVC_IPC_ERR_SIGPIPE;
    }
    // A TCP failure does not fail the start: create_ipc then refuses TCP and TLS channels, while
    // local ones are still accepted.
    state.tcp_enabled = tcp_system_init() != 0;
    if (!state.tcp_enabled) zvc_log(ZVC_LOG_VERBOSE, "zvlib: ipc: tcp sockets subsystem disabled");
    state.unix_enabled = true;
    state.started = true;
    return 0;
}

int deinit_ipc_system()
{
    if (!state.started) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: subsystem is not initialized");
        return ZVC_IPC_ERR_NOT_STARTED;
    }
    int result = 0;
    // An error here does not stop the function, so restoring SIGPIPE is attempted all the same;
    // the first error is the one returned.
    if (state.tcp_enabled && tcp_system_deinit() != 0) {
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: tcp: some errors during deinit tcp system");
        result = ZVC_IPC_ERR_SYSTEM;
    }
    if (sigaction(SIGPIPE, &state.saved_sigpipe, nullptr) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: cannot restore SIGPIPE handler");
        if (result == 0) result = ZVC_IPC_ERR_SIGPIPE;
    }
    // Cleared even after an error, so init_ipc_system can run again and a second stop reports
    // ZVC_IPC_ERR_NOT_STARTED.
    state.started = false;
    state.tcp_enabled = false;
    state.unix_enabled = false;
    return result;
}

zvc_ipc_addr_t *create_ipc_addr(const char *spec, int cache, int32_t *type)
{
    ZVC_ASSERT(kModule, spec != nullptr);
    ZVC_ASSERT(kModule, type != nullptr);
    *type = ZVC_IPC_TYPE_0;
    const char *text = spec;
    // Must precede the separator test, since "default" has no colon. Only seven characters are
    // compared, ignoring case, so "DEFAULT-x" selects the default too.
    if (strncasecmp(spec, "default", 7) == 0) {
        text = kDefaultSpec;
    } else if (std::strchr(spec, ':') == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: format separator %c not found in %s", ':', spec);
        return nullptr;
    } else if (has_prefix(spec, "pid:")) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: using recursive pid: format is invalid");
        return nullptr;
    }
    auto *record = new (std::nothrow) zvc_ipc_addr_t{};
    if (record == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: no memory for address");
        return nullptr;
    }
    if (parse_addr(text, record, type, cache)) {
        record->resolved = cache;
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: ipc: address %s added", spec);
        return record;
    }
    zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: cannot parse address from specification <%s>", spec);
    delete record;
    *type = ZVC_IPC_TYPE_0;
    return nullptr;
}

void delete_ipc_addr(zvc_ipc_addr_t *record) { delete record; }

int parse_addr(const char *spec, zvc_ipc_addr_t *record, int32_t *type, int cache)
{
    ZVC_ASSERT(kModule, spec != nullptr);
    ZVC_ASSERT(kModule, record != nullptr);
    ZVC_ASSERT(kModule, type != nullptr);
    zvc_log(ZVC_LOG_DEBUG, "zvlib: ipc: parse address string <%s>", spec);
    // The prefixes below include the colon, so a match means this first colon ends the family: for
    // "tls:993@host" the rest is "993@host".
    const char *colon = std::strchr(spec, ':');
    if (colon == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: wrong format of IPC address <%s>", spec);
        return 0;
    }
    if (has_prefix(spec, "inet:")) return parse_inet(spec, colon + 1, record, type, cache);
    if (has_prefix(spec, "tls:")) return parse_tls(spec, colon + 1, record, type, cache);
    if (has_prefix(spec, "local:")) return parse_local(colon + 1, record, type);
    zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: invalid family specified %s", spec);
    return 0;
}

// Changes only when create_ipc gets as far as making a socket; a call that returns earlier keeps
// the thread's previous answer.
bool zvc_no_descriptor() { return t_no_descriptor; }

// Prepares a channel and its socket; connect_ipc makes the connection. Each failure after the
// allocation goes through release_channel, so the caller has nothing to close, and a channel
// allocated here leaves *channel null again.
int create_ipc(int32_t type, const zvc_ipc_addr_t *local, const zvc_ipc_addr_t *remote, zvc_timeout_t budget,
               int32_t localscan, zvc_ipc_t **channel)
{
    ZVC_ASSERT(kModule, channel != nullptr);
    ZVC_ASSERT(kModule, type > ZVC_IPC_TYPE_0 && type < ZVC_IPC_TYPE_MAX);
    ZVC_ASSERT(kModule, timeout_is_valid(budget));
    int32_t owned = 0;
    if (*channel == nullptr) {
        *channel = new (std::nothrow) zvc_ipc_t{};
        if (*channel == nullptr) return ZVC_IPC_ERR_NOMEM;
        owned = 1;
    }
    // The whole channel is overwritten, so storage passed in must not hold an open socket or TLS
    // session: its handles would be lost. That is also why owned is kept in a local until
    // afterwards.
    zvc_ipc_t *ch = *channel;
    *ch = zvc_ipc_t{};
    ch->owned = owned;
    ch->type = type;
    ch->localscan = localscan;
    ch->timeout = budget;
    // Set before the first step that can fail, because release_channel closes a descriptor of 0 or
    // more.
    ch->descriptor = -1;

    if (copy_addr(type, local, &ch->local, "zvlib: ipc: cannot resolve local hostname %s") != 0 ||
        copy_addr(type, remote, &ch->remote, "zvlib: ipc: cannot resolve remote hostname %s") != 0) {
        release_channel(channel);
        return ZVC_IPC_ERR_SYSTEM;
    }

    const bool tcp = type != ZVC_IPC_TYPE_LOCAL;  // TLS runs over TCP
    if (!(tcp ? state.tcp_enabled : state.unix_enabled)) {
        zvc_log(ZVC_LOG_ERRORS, tcp ? "zvlib: ipc: tcp sockets not allowed" : "zvlib: ipc: unix sockets not allowed");
        release_channel(channel);
        return ZVC_IPC_ERR_TYPE;
    }
    int rc = tcp ? create_tcp_socket(&ch->descriptor, 0) : create_unix_socket(&ch->descriptor, 0);
    // errno is read at once, before the logging and closing below can change it; it counts only
    // when rc reports a failure, and a success clears the flag.
    t_no_descriptor = rc != 0 && (errno == EMFILE || errno == ENFILE);
    if (rc != 0) {
        zvc_log(ZVC_LOG_VERBOSE, tcp ? "zvlib: ipc: cannot create tcp socket" : "zvlib: ipc: cannot create unix socket");
        release_channel(channel);
        return rc;
    }
    ch->send = fd_send;
    ch->recv = fd_recv;
    const sa_family_t family = tcp ? AF_INET : AF_UNIX;
    ch->local.addr.sa.sa_family = family;
    ch->remote.addr.sa.sa_family = family;
    return 0;
}

int connect_ipc(zvc_ipc_t *channel)
{
    ZVC_ASSERT(kModule, channel != nullptr);
    if (channel->listening) return ZVC_IPC_ERR_NOT_STARTED;
    int rc;
    if (channel->type == ZVC_IPC_TYPE_INET || channel->type == ZVC_IPC_TYPE_TLS) {
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &channel->remote.addr.in.sin_addr, dotted, sizeof dotted);
        const int port = ntohs(channel->remote.addr.in.sin_port);
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: tcp: connecting to %s:%d ...", dotted, port);
        rc = fd_connect(channel->descriptor, &channel->remote.addr.sa, sizeof(struct sockaddr_in), channel->timeout);
        if (rc == 0)
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: tcp: connecting to %s:%d - done", dotted, port);
        else
            zvc_log(ZVC_LOG_ERRORS, "zvlib: tcp: connecting to %s:%d - failed", dotted, port);
        // The handshake spends the channel's budget like any transfer; its failure is
        // a failed connect, logged once with its reason by tls_open.
        if (rc == 0 && channel->type == ZVC_IPC_TYPE_TLS)
            rc = tls_open(channel->descriptor, channel->remote.name, port, &channel->timeout, &channel->tls);
    } else if (channel->type == ZVC_IPC_TYPE_LOCAL) {
        rc = fd_connect(channel->descriptor, &channel->remote.addr.sa, sizeof(struct sockaddr_un), channel->timeout);
        if (rc != 0) zvc_log(ZVC_LOG_ERRORS, "zvlib: unix: connect() to %s failed", channel->remote.addr.un.sun_path);
    } else {
        return ZVC_IPC_ERR_TYPE;
    }
    if (rc == ZVC_IPC_ERR_TIMEOUT) zvc_log(ZVC_LOG_ERRORS, "zvlib: ipc: timeout expired");
    // Set only once the TLS handshake, if there is one, has succeeded too. After a failure the
    // channel still has its socket, which delete_ipc closes.
    if (rc == 0) channel->connected = 1;
    return rc;
}

int send_ipc(zvc_ipc_t *channel, const void *bytes, size_t *length)
{
    ZVC_ASSERT(kModule, channel != nullptr);
    ZVC_ASSERT(kModule, bytes != nullptr);
    ZVC_ASSERT(kModule, length != nullptr);
    ZVC_ASSERT(kModule, channel->send != nullptr || *length == 0);
    const char *base = static_cast<const char *>(bytes);
    // The lambda reads channel->timeout at each call, since transfer lowers it between pieces; a
    // copy taken here would give each piece the full budget.
    return transfer(channel, length, "send", [channel, base](size_t offset, size_t *chunk) {
        if (channel->tls != nullptr) return tls_send(channel->tls, base + offset, chunk, channel->timeout);
        return channel->send(channel->descriptor, base + offset, chunk, channel->timeout);
    });
}

int recv_ipc(zvc_ipc_t *channel, void *bytes, size_t *length)
{
    ZVC_ASSERT(kModule, channel != nullptr);
    ZVC_ASSERT(kModule, bytes != nullptr);
    ZVC_ASSERT(kModule, length != nullptr);
    ZVC_ASSERT(kModule, channel->recv != nullptr || *length == 0);
    char *base = static_cast<char *>(bytes);
    auto receive = [channel](void *to, size_t *size) {
        if (channel->tls != nullptr) return tls_recv(channel->tls, to, size, channel->timeout);
        return channel->recv(channel->descriptor, to, size, channel->timeout);
    };
    return transfer(channel, length, "recv", [channel, base, &receive](size_t offset, size_t *chunk) {
        // Equal positions mean the read-ahead buffer is empty. While it holds bytes they are
        // delivered first, even to a large request, which keeps the stream in order.
        if (channel->ahead_at == channel->ahead_end) {
            // A large piece goes straight into the caller's buffer; a small one reads
            // whatever has arrived (up to the buffer) and keeps the rest for later calls.
            if (*chunk >= sizeof channel->ahead)
                return receive(base + offset, chunk);
            size_t got = sizeof channel->ahead;
            // A small request may take more from the socket than it asked for. Those bytes no
            // longer show up in a poll of the descriptor, so later reads have to come through
            // recv_ipc.
            const int rc = receive(channel->ahead, &got);
            if (rc != 0) {
                *chunk = 0;
                return rc;
            }
            channel->ahead_at = 0;
            channel->ahead_end = static_cast<uint32_t>(got);
        }
        // If 100 bytes arrive for a 4-byte request, 4 are copied and ahead_at becomes 4; a
        // following 50-byte request is met from memory and moves it to 54. A request larger than
        // what is left gets a short piece, and transfer calls again for the rest.
        const size_t n = std::min<size_t>(*chunk, channel->ahead_end - channel->ahead_at);
        std::memcpy(base + offset, channel->ahead + channel->ahead_at, n);
        channel->ahead_at += static_cast<uint32_t>(n);
        *chunk = n;
        return 0;
    });
}

int delete_ipc(zvc_ipc_t **channel)
{
    // After an owned channel is freed its pointer is null, so a second call ends here with
    // ZVC_IPC_ERR_TYPE.
    if (channel == nullptr || *channel == nullptr) return ZVC_IPC_ERR_TYPE;
    zvc_ipc_t *ch = *channel;
    const char *family;
    if (ch->type == ZVC_IPC_TYPE_INET)
        family = "tcp";
    else if (ch->type == ZVC_IPC_TYPE_LOCAL)
        family = "unix";
    else if (ch->type == ZVC_IPC_TYPE_TLS)
        family = "tls";
    else
        return ZVC_IPC_ERR_TYPE;
    tls_close(&ch->tls);
    // Not treated as a failure: the channel is still marked unconnected, freed if owned, and the
    // result is 0.
    if (ch->descriptor == -1) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: %s: close() failed - closed socket", family);
    } else {
        // The descriptor is gone after close() whatever it reports, so it is never retried.
        if (close(ch->descriptor) != 0)
            zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: close() failed - %s", family, stdlib_error(errno));
        ch->descriptor = -1;
    }
    ch->connected = 0;
    if (ch->owned) {
        delete ch;
        *channel = nullptr;
    }
    return 0;
}

int is_localscan_allowed_by_ipc(const zvc_ipc_t *channel)
{
    ZVC_ASSERT(kModule, channel != nullptr);
    return channel->localscan != 0 ? 1 : 0;
}
