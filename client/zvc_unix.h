// zvc_unix: UNIX-domain stream sockets and their socket addresses.
//
// The caller owns every descriptor and socket address. No shared state; any thread.
#pragma once

#include "zvc_fd.h"

#include <sys/un.h>

// The longest socket path that fits a UNIX-domain socket address on every platform
// the system supports.
enum { ZVC_UNIX_PATH_MAX = 103 };

// Opens a UNIX-domain stream socket into *descriptor (non-blocking when asked). 0 or -11.
int create_unix_socket(int *descriptor, int non_blocking);

// Fills address with path (at most ZVC_UNIX_PATH_MAX characters). 1, or 0 when too long.
int fill_unix_addr(const char *path, struct sockaddr_un *address);
