// zvc_unix: UNIX-domain stream sockets.
#include "zvc_unix.h"

#include "zvc_err.h"
#include "zvc_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr const char *kModule = "zvc_unix";
}

// Returns 0 with *descriptor set to a close-on-exec socket the caller must close; on failure
// *descriptor is left untouched.
int create_unix_socket(int *descriptor, int non_blocking)
{
    ZVC_ASSERT(kModule, descriptor != nullptr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Saved first because the logging calls may overwrite errno.
        const int error = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: unix: socket() failed - %s", stdlib_error(error));
        errno = error;  // the caller tells a lack of descriptors from other failures
        return ZVC_IPC_ERR_SYSTEM;
    }
    if (non_blocking) {
        // F_SETFL replaces the whole set of status flags, so the current ones are read and kept.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: unix: cannot set nonblocking mode");
            close(fd);
            return ZVC_IPC_ERR_SYSTEM;
        }
    }
    *descriptor = fd;
    return 0;
}

// Returns 1 on success, or 0 for a path that is too long, leaving *address unchanged.
int fill_unix_addr(const char *path, struct sockaddr_un *address)
{
    ZVC_ASSERT(kModule, path != nullptr);
    ZVC_ASSERT(kModule, address != nullptr);
    static_assert(sizeof address->sun_path > ZVC_UNIX_PATH_MAX, "socket path field too small");
    size_t length = std::strlen(path);
    // A length of exactly ZVC_UNIX_PATH_MAX passes: the strict assertion above leaves one byte for
    // the terminating NUL.
    if (length > ZVC_UNIX_PATH_MAX) return 0;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path, length + 1);
    return 1;
}
