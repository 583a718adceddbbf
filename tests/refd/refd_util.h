// Helpers shared by the zvrefd tests: waiting for a log line, and running zvrefd with a
// command line of the test's choosing.
#pragma once

#include "refd.h"

#include <string>
#include <sys/types.h>
#include <vector>

// True when the daemon's log contains needle within budget_ms (RefDaemon::wait_log).
bool log_has(const RefDaemon &d, const std::string &needle, int budget_ms = 10000);

// zvrefd started with exactly the given arguments (standard output and error to files,
// standard input a pipe that this object holds open until close_stdin() or its end).
class Spawned {
public:
    explicit Spawned(const std::vector<std::string> &args);
    ~Spawned();
    Spawned(const Spawned &) = delete;
    Spawned &operator=(const Spawned &) = delete;
    // Waits until the process ends (killing it after budget_ms); returns its exit code, or
    // -1 when it had to be killed or died of a signal.
    int wait_exit(int budget_ms = 20000);
    // Waits until it printed "ready" (false when it ended or budget_ms passed).
    bool wait_ready(int budget_ms = 20000);
    // Sends SIGTERM and waits for the exit code.
    int stop();
    // Closes our end of its standard input (end of file for the process).
    void close_stdin();
    std::string out() const;
    std::string err() const;

private:
    // Reaps the process when it has ended (keeping its wait status); true once it has.
    bool ended();

    TempDir dir_;
    pid_t pid_ = 0;
    int status_ = -1;
    int stdin_fd_ = -1;
};

// VmRSS of a process in KiB (0 when unknown).
long rss_kib(pid_t pid);
// Number of threads of a process (0 when unknown).
long thread_count(pid_t pid);
// True when the process has at least n threads within budget_ms.
bool wait_threads(pid_t pid, long n, int budget_ms = 20000);
