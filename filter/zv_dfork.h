// zv_dfork: starting the mailer program detached from the filter (double fork) with a pipe
// on its standard input, and waiting for a short-lived child.
//
// Ownership: zv_popen hands the caller the write end of the pipe in fds[0], to close when
// the message is written; every other descriptor it makes is closed before it returns.
// The mailer itself is never waited for: it is the child of the intermediate process,
// which exits at once, so it is re-parented and reaped by init.
// Threads: safe from many connection threads at once. Between fork and exec the children
// only make async-signal-safe calls (no allocation, no logging, no locks); everything they
// need is prepared before the fork, and their failures travel back to the caller over a
// close-on-exec status pipe, where the caller logs them.
#pragma once

#include <sys/types.h>

// Starts path with the argument vector pipe_argv (null-terminated) reading a new pipe:
// the intermediate child's pid (already reaped), or -1. fds[0] receives the pipe's write
// end (-1 on failure), fds[1] is set to -1.
pid_t zv_popen(const char *path, char *const pipe_argv[], int fds[2]);

// Waits for the child pid: 0 when it exited normally with code 0, else -1.
int zv_wait(pid_t pid, const char *name);
