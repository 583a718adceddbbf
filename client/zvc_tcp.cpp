// zvc_tcp: TCP sockets, port and host look-ups.
//
// The system look-ups (gethostbyname, getservbyname) return static storage, so each
// look-up and the copy of its result run under the "Zelvo::Resolver" mutex.
#include "zvc_tcp.h"

#include "zvc_err.h"
#include "zvc_log.h"
#include "zvc_mutex.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *kModule = "zvc_tcp";
constexpr int64_t kNoPort = -1;

zvc_mutex_t *resolver = nullptr;  // created and destroyed on the main thread only

// The port of a decimal text (digits up to the first non-digit), saturating far
// above the largest port.
int64_t decimal_port(const char *text)
{
    // Parsing stops at the first non-digit, so "80abc" gives 80. The caller checks that the text
    // starts with a digit.
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        // Testing after each digit keeps value at or below INT32_MAX before the next
        // multiplication, so the int64_t cannot overflow. "99999999999" stops at its tenth digit
        // and returns 4294967296, which the range check in fill_tcp_addr rejects.
        if (value > INT32_MAX) return INT64_C(1) << 32;
    }
    return value;
}

// The port of a tcp service name (kNoPort when there is none); false when the lock failed.
bool service_port(const char *name, int64_t *port)
{
    if (!zvc_mutex_lock(resolver)) return false;
    // s_port holds the port in network byte order. It is converted to host order here so that both
    // port sources give fill_tcp_addr the same form.
    const struct servent *entry = getservbyname(name, "tcp");
    *port = entry != nullptr ? ntohs(static_cast<uint16_t>(entry->s_port)) : kNoPort;
    // An unknown service still returns true, with kNoPort in *port. False means only that locking
    // or unlocking failed.
    return zvc_mutex_unlock(resolver) != 0;
}

}  // namespace

int create_tcp_socket(int *descriptor, int non_blocking)
{
    ZVC_ASSERT(kModule, descriptor != nullptr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        // Saved before logging, because the calls made for the message may change errno.
        const int error = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tcp: creation failed - %s", stdlib_error(error));
        errno = error;  // the caller tells a lack of descriptors from other failures
        return ZVC_IPC_ERR_SYSTEM;
    }
    if (non_blocking) {
        // The current flags are read first so that F_SETFL adds O_NONBLOCK without clearing the
        // others.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: tcp: switching to nonblocking mode failed - %s", stdlib_error(errno));
            // *descriptor is written only on success, so the caller never learns of this socket
            // and it must be closed here.
            close(fd);
            return ZVC_IPC_ERR_SYSTEM;
        }
    }
    *descriptor = fd;
    return 0;
}

int fill_tcp_addr(const char *host, const char *port_text, struct sockaddr_in *address, int cache)
{
    ZVC_ASSERT(kModule, host != nullptr);
    ZVC_ASSERT(kModule, port_text != nullptr);
    ZVC_ASSERT(kModule, address != nullptr);
    std::memset(address, 0, sizeof *address);
    if (cache != 0 && resolve_host(address, host) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tcp: cannot resolve %s hostname", host);
        return 0;
    }
    int64_t port;
    // The first character decides: "8080" is parsed as a number, "http" is looked up as a service.
    if (std::isdigit(static_cast<unsigned char>(*port_text)))
        port = decimal_port(port_text);
    else if (!service_port(port_text, &port))
        return 0;
    // Catches kNoPort as well as numbers that are too large; port 0 passes.
    if (port < 0 || port > 65535) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tcp: invalid port specified");
        return 0;
    }
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    return 1;
}

int resolve_host(struct sockaddr_in *address, const char *name)
{
    ZVC_ASSERT(kModule, address != nullptr);
    if (name == nullptr || *name == '\0') {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tcp: empty name passed to resolver");
        return ZVC_IPC_ERR_EMPTY_HOST;
    }
    if (inet_pton(AF_INET, name, &address->sin_addr) == 1) return 0;

    if (!zvc_mutex_lock(resolver)) return ZVC_IPC_ERR_SYSTEM;
    zvc_log(ZVC_LOG_DEBUG, "zvlib: tcp: call resolver for %s", name);
    int result;
    const struct hostent *entry = gethostbyname(name);
    if (entry == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tcp: gethostbyname() error : %s", hstrerror(h_errno));
        // The failure is kept in result instead of returned, so that every path after the lock
        // reaches the unlock.
        result = ZVC_IPC_ERR_RESOLVE;
    } else if (entry->h_addrtype == AF_INET && entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr &&
               entry->h_length == 4) {
        std::memcpy(&address->sin_addr, entry->h_addr_list[0], 4);
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted);
        zvc_log(ZVC_LOG_DEBUG, "zvlib: tcp: resolver return %s", dotted);
        result = 0;
    } else {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tcp: resolver return corrupted address (%d:%p:%d)", entry->h_addrtype,
                static_cast<const void *>(entry->h_addr_list), entry->h_length);
        result = ZVC_IPC_ERR_RESOLVE;
    }
    // A failed unlock turns even a successful look-up into an error, although sin_addr is already
    // filled.
    if (!zvc_mutex_unlock(resolver)) result = ZVC_IPC_ERR_SYSTEM;
    return result;
}

int tcp_system_init()
{
    resolver = zvc_mutex_create("Zelvo::Resolver");
    return resolver != nullptr ? 1 : 0;
}

int tcp_system_deinit()
{
    bool ok = zvc_mutex_lock(resolver) != 0;
    // The call stands before "&& ok" so that it runs even when an earlier step failed. Unlike lock
    // and unlock, destroy reports success as 0.
    ok = zvc_mutex_unlock(resolver) != 0 && ok;
    ok = zvc_mutex_destroy(resolver) == 0 && ok;
    resolver = nullptr;
    return ok ? 0 : ZVC_IPC_ERR_SYSTEM;
}
