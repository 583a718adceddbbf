// refd_listen: zvrefd's listening sockets and its pid file.
//
// A Listener owns its socket (and, for a UNIX-domain address, the socket file, which it
// removes when destroyed if the file is still the one it created). The pid file is written
// atomically (a temporary file renamed into place) once every address is bound.
// Threads: made and destroyed on the main thread.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zvrefd {

// A parsed listening address.
struct ListenAddress {
    bool local = false;
    std::string host;  // inet
    std::string port;  // inet: decimal or a tcp service name
    std::string path;  // local
};

// Parses "inet:PORT@HOST" or "local:/PATH" (prefixes in any case).
bool parse_listen_address(const std::string &spec, ListenAddress &addr, std::string &error);

class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(Listener &&other) noexcept;
    Listener &operator=(Listener &&) = delete;
    Listener(const Listener &) = delete;

    // Binds and listens; on failure returns false with a reason.
    bool open(const ListenAddress &addr, std::string &error);

    int fd() const { return fd_; }
    bool local() const { return local_; }
    // The address as a specification with the bound port ("inet:41234@127.0.0.1").
    const std::string &spec() const { return spec_; }
    // The address as a pid-file line ("127.0.0.1:41234" or "/path").
    const std::string &pid_line() const { return pid_line_; }
    // Closes the socket and removes the socket file.
    void close();

private:
    int fd_ = -1;
    bool local_ = false;
    std::string spec_;
    std::string pid_line_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Writes the pid file: the pid, then one line per listener.
bool write_pidfile(const std::string &path, const std::vector<Listener> &listeners, std::string &error);

}  // namespace zvrefd
