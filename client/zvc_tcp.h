// zvc_tcp: TCP sockets, IPv4 socket addresses from host and port texts, and host-name
// resolution under the named mutex "Zelvo::Resolver".
//
// The caller owns every socket address and descriptor handed in or out. The resolver
// mutex exists while the transport is started (tcp_system_init .. tcp_system_deinit,
// called on the main thread while no channel exists); host and service look-ups use
// it from any thread, dotted addresses need no look-up and take no lock.
#pragma once

#include "zvc_fd.h"

#include <netinet/in.h>

// Opens an IPv4 TCP stream socket into *descriptor (non-blocking when asked). 0 or -11.
int create_tcp_socket(int *descriptor, int non_blocking);

// Fills address from host and port text (a decimal number 0..65535 or a tcp service
// name); with cache 1 the host is resolved now, with 0 it is left for later. 1 or 0.
int fill_tcp_addr(const char *host, const char *port_text, struct sockaddr_in *address, int cache);

// Stores the IPv4 address of name (dotted form or host name) in address. 0, -6 (empty
// name), -7 (no IPv4 address) or -11 (lock failure).
int resolve_host(struct sockaddr_in *address, const char *name);

// Creates the resolver mutex: 1 when TCP can be used, else 0.
int tcp_system_init();

// Waits for a look-up in progress and destroys the resolver mutex: 0 or -11.
int tcp_system_deinit();
