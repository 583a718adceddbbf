// Test helper: runs the reference scanning daemon zvrefd as a child process.
//
// A RefDaemon starts zvrefd on a UNIX-domain socket in a temporary directory of its own
// and on an ephemeral loopback TCP port ("inet:0@127.0.0.1"), with a pid file, and waits
// until it reports that it is ready. It hands out the address specifications and the pid
// file path; the daemon's log (standard error) goes to a file in the same directory.
// The destructor stops the daemon (SIGTERM, then SIGKILL if it does not end), reaps it, and
// fails the running test when the daemon did not stop cleanly (exit status 0).
// The daemon's standard input is a pipe whose other end only this process holds, and the
// daemon runs with --watch-stdin: when the test process ends without the destructor (a
// crash, an abort, a kill) the daemon stops too, so no daemon outlives its test.
// With Config::user set (a root test process only), the daemon runs under that account,
// switched to by setpriv(1), and its directory belongs to that account; this lets a test
// that needs a daemon without root's rights run as root too.
// The daemon serves scans by name below Config::serve only (the temporary root unless a
// test says otherwise).
// Construction throws std::runtime_error when the daemon cannot be started.
// Threads: use one RefDaemon from one thread; the child is started with posix_spawn, so it
// is safe in a multi-threaded test.
#pragma once

#include "tmpdir.h"

#include <string>
#include <sys/types.h>
#include <vector>

class RefDaemon {
public:
    struct Config {
        bool local = true;                    // listen on a UNIX-domain socket
        bool inet = true;                     // listen on an ephemeral loopback port
        bool pidfile = true;                  // write a pid file
        std::vector<std::string> extra_args;  // more zvrefd options (e.g. "--id", "X")
        std::string user;                     // account to run the daemon as ("": this process's)
        // The directories it serves for scans by name (--serve-dir): by default the
        // temporary root that every TempDir of the tests lies in.
        std::vector<std::string> serve = {temp_root()};
    };

    RefDaemon();
    explicit RefDaemon(const Config &config);
    ~RefDaemon();
    RefDaemon(const RefDaemon &) = delete;
    RefDaemon &operator=(const RefDaemon &) = delete;

    // "local:/.../zvrefd.sock" ("" when not listening on a UNIX-domain socket).
    const std::string &local_spec() const { return local_spec_; }
    // The socket path of local_spec().
    const std::string &socket_path() const { return socket_path_; }
    // "inet:PORT@127.0.0.1" ("" when not listening on TCP).
    const std::string &inet_spec() const { return inet_spec_; }
    // The TCP port (0 when not listening on TCP).
    int port() const { return port_; }
    // The pid file path ("" without a pid file) and the specification "pid:" + path.
    const std::string &pidfile() const { return pidfile_; }
    std::string pid_spec() const { return "pid:" + pidfile_; }
    // The daemon's process id (0 once stopped).
    pid_t pid() const { return pid_; }
    // The daemon's temporary directory (free for the test's own files too).
    const TempDir &dir() const { return dir_; }
    // Everything the daemon logged so far.
    std::string log() const;
    // The daemon logs a request just after sending its answer, so the line can lag behind
    // what the client has seen. Waits until part occurs at least n times in the log, or
    // budget_ms pass; returns how often it occurs then. wait_log("request=", 3) waits for
    // three request lines.
    size_t wait_log(const std::string &part, size_t n = 1, int budget_ms = 20000) const;
    // Stops the daemon with SIGTERM and returns its wait status (-1 if already stopped).
    int stop();

    // The path of the zvrefd binary this test build uses.
    static std::string binary();

private:
    TempDir dir_;
    std::string local_spec_;
    std::string socket_path_;
    std::string inet_spec_;
    int port_ = 0;
    std::string pidfile_;
    std::string log_path_;
    pid_t pid_ = 0;
    int watch_fd_ = -1;  // our end of the daemon's standard input
};

// The EICAR antivirus test string (assembled at run time, so no source file carries it).
const std::string &eicar();
