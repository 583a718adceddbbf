// zv_dfork: starting the mailer program detached from the filter (double fork) with a pipe
// on its standard input, learning how it ended, and waiting for a child. The intermediate
// child is the filter's own executable started by posix_spawn under a name of its own (a
// fork, the fallback, would share the filter's memory while the mailer runs, and every
// page the filter wrote meanwhile would be copied).
//
// The mailer is the grandchild. The intermediate child stays while the mailer runs: it
// reports the mailer's pid and, once the mailer has ended, its wait status over a status
// pipe, and it reaps the mailer only after the caller has let go (zv_pclose). So the
// mailer's pid stays the mailer's for as long as the caller may kill it, and a mailer that
// must not submit what it got (the message was not written whole, or time ran out) is
// killed before its input is closed: it never reads end of file on a partial message.
// The mailer leads a process group of its own, and a kill takes the whole group: what a
// wrapper script or Postfix's sendmail started (postdrop) goes with it. It runs
// ZV_MAILER_NICE steps nicer than the filter (at most 19), and so does everything it starts:
// on a busy host the mail in flight wins the processors, on a quiet one nothing waits.
//
// Ownership: a zv_child_t filled by zv_popen owns the pipe ends it holds and the
// intermediate child; zv_pclose releases all of them, on every path.
// Threads: safe from many connection threads at once. Between fork and exec the children
// only make async-signal-safe calls (no allocation, no logging, no locks); everything they
// need is prepared before the fork, and their failures travel back to the caller over a
// close-on-exec status pipe, where the caller logs them.
#pragma once

#include <sys/types.h>

// How many steps nicer (lower CPU priority) than the filter the mailer runs.
constexpr int ZV_MAILER_NICE = 10;

// A started mailer.
struct zv_child_t {
    pid_t intermediate = -1;  // our child: reports the mailer's end, reaps it when released
    pid_t mailer = -1;        // the mailer program (the grandchild)
    int input = -1;           // write end of the mailer's standard input
    int status = -1;          // read end of the status pipe
    int release = -1;         // write end of the release pipe: closing it lets the intermediate
                              // reap the mailer and end
    const char *path = nullptr;  // the program (the caller's text), for log lines
};

// Starts path with the argument vector pipe_argv (null-terminated) reading a new pipe:
// the intermediate child's pid with *child filled, or -1 (logged; *child holds nothing).
pid_t zv_popen(const char *path, char *const pipe_argv[], zv_child_t *child);

// Ends a submission: when abandon is set the mailer is killed first; then its input is
// closed and its end awaited for at most timeout_ms milliseconds (negative: no limit),
// after which it is killed. Releases everything of *child. Returns 0 when the mailer was
// not killed and exited normally with code 0, else -1 (logged).
int zv_pclose(zv_child_t *child, bool abandon, int timeout_ms);

// The filter's stop (on): every submission in progress and every later one ends at once
// (within a fraction of a second), its mailer killed before its input is closed; off lets
// submissions run again.
void zv_submit_cancel(bool on);

// Whether zv_submit_cancel was called.
bool zv_submit_cancelled();

// Waits for the child pid: 0 when it exited normally with code 0, else -1.
int zv_wait(pid_t pid, const char *name);
