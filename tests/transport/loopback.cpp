/*
 * Provides socket endpoints for transport tests: listeners on loopback TCP or a UNIX path, whose
 * spec_ strings have the form that make_channel() hands to create_ipc_addr(). A test can accept a
 * connection or fill the listener's queue so that further connects wait. Setup errors throw, while
 * the byte transfer helpers report failure by returning false.
 */
#include "loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

void Fd::reset()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

IpcSystem::IpcSystem()
{
    if (init_ipc_system() != 0) throw std::runtime_error("init_ipc_system failed");
}

// A failed shutdown is recorded as a test failure, since throwing from a destructor would end the
// program.
IpcSystem::~IpcSystem() { EXPECT_EQ(deinit_ipc_system(), 0); }

Listener Listener::tcp(int backlog)
{
    Listener l;
    l.fd_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (l.fd_.get() < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still 0, so bind picks a free one; getsockname then overwrites a with the
    // real port.
    if (bind(l.fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l.fd_.get(), backlog) != 0 ||
        getsockname(l.fd_.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("tcp listener failed");
    l.port_ = ntohs(a.sin_port);
    l.spec_ = "inet:" + std::to_string(l.port_) + "@127.0.0.1";
    return l;
}

Listener Listener::local(const std::string &path, int backlog)
{
    Listener l;
    l.is_tcp_ = false;
    l.path_ = path;
    l.fd_ = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Leaves room for the terminating zero: with a 108-byte sun_path, 107 characters fit and 108
    // throw.
    if (path.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (bind(l.fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l.fd_.get(), backlog) != 0)
        throw std::runtime_error("unix listener failed");
    l.spec_ = "local:" + path;
    return l;
}

Fd Listener::accept_one() const { return Fd(accept(fd_.get(), nullptr, nullptr)); }

// Opens connections that nobody accepts until one can no longer get in. They stay in fillers_,
// because closing them could free room again. With a backlog too large for 64 attempts this
// throws.
void Listener::fill_backlog()
{
    for (int i = 0; i < 64; ++i) {
        Fd c(socket(is_tcp_ ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        int rc;
        if (is_tcp_) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port_));
            rc = connect(c.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        } else {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
            rc = connect(c.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        if (rc != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // UNIX queue full
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{c.get(), POLLOUT, 0};
            // A connect that completes within the second has taken a queue slot, so the loop goes
            // on; one still pending after it shows that the queue is full.
            if (poll(&p, 1, 1000) == 0) {  // left waiting: the queue is full
                fillers_.push_back(std::move(c));
                return;
            }
        }
        fillers_.push_back(std::move(c));
    }
    throw std::runtime_error("listener queue never filled");
}

void ChannelDeleter::operator()(zvc_ipc_t *channel) const
{
    if (channel != nullptr) delete_ipc(&channel);
}

Channel make_channel(const std::string &spec, zvc_timeout_t budget, int *rc, int32_t localscan)
{
    int32_t type = 0;
    Addr addr(create_ipc_addr(spec.c_str(), 0, &type));
    // A specification that cannot be parsed gives *rc = 1 and an empty channel, without create_ipc
    // being called.
    if (!addr) {
        *rc = 1;
        return Channel();
    }
    zvc_ipc_t *channel = nullptr;
    *rc = create_ipc(type, nullptr, addr.get(), budget, localscan, &channel);
    return Channel(channel);
}

bool write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would kill the test. A short send is continued from where it stopped.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *data, size_t size)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed before size bytes came; the bytes read until then remain in
        // data.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Counts the entries of /proc/self/fd, skipping "." and "..". With only 0, 1 and 2 open the loop
// sees four entries and the result is 3.
int open_descriptors()
{
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++count;
    closedir(d);
    return count - 1;  // the directory's own descriptor
}
