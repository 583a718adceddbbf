// Test helpers for the transport: the started transport, loopback listeners, channels.
//
// Everything is bound to 127.0.0.1 with an ephemeral port or to a UNIX-domain socket in
// a temporary directory, so tests run in parallel and send nothing off the machine.
#pragma once

#include "zvc_ipc.h"

#include <memory>
#include <string>
#include <vector>

// An owned descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// The transport started for the life of the object (init_ipc_system / deinit_ipc_system).
class IpcSystem {
public:
    IpcSystem();
    ~IpcSystem();
    IpcSystem(const IpcSystem &) = delete;
    IpcSystem &operator=(const IpcSystem &) = delete;
};

// A listening stream socket on loopback.
class Listener {
public:
    // TCP on 127.0.0.1, ephemeral port.
    static Listener tcp(int backlog = 16);
    // UNIX-domain socket at path.
    static Listener local(const std::string &path, int backlog = 16);

    // The daemon address specification of the listener.
    const std::string &spec() const { return spec_; }
    int port() const { return port_; }
    // Accepts one pending connection.
    Fd accept_one() const;
    // Connects clients until the listener's queue is full, so that the next connection
    // attempt is left waiting; the clients are kept open with the listener.
    void fill_backlog();
    // Closes the listening socket (its address then refuses connections).
    void close() { fd_.reset(); }

private:
    Fd fd_;
    std::string spec_;
    int port_ = 0;
    bool is_tcp_ = true;
    std::string path_;
    std::vector<Fd> fillers_;
};

// Releases a channel with delete_ipc.
struct ChannelDeleter {
    void operator()(zvc_ipc_t *channel) const;
};
using Channel = std::unique_ptr<zvc_ipc_t, ChannelDeleter>;

// Releases an address record.
struct AddrDeleter {
    void operator()(zvc_ipc_addr_t *record) const { delete_ipc_addr(record); }
};
using Addr = std::unique_ptr<zvc_ipc_addr_t, AddrDeleter>;

// A channel created for spec with budget (not connected); rc receives create_ipc's result.
Channel make_channel(const std::string &spec, zvc_timeout_t budget, int *rc, int32_t localscan = 0);

// Writes all of data to fd (blocking); false on failure.
bool write_all(int fd, const void *data, size_t size);
// Reads exactly size bytes from fd (blocking); false on failure or end of stream.
bool read_all(int fd, void *data, size_t size);

// Number of descriptors open in this process.
int open_descriptors();

// A host name that is not in the hosts file and that the resolver refuses to put in a
// query (a label longer than 63 characters), so its look-up fails without any traffic.
inline const std::string &unresolvable_host()
{
    static const std::string name = std::string(70, 'a') + ".example";
    return name;
}
