// refd_listen: listening sockets and the pid file (see refd_listen.h).
#include "refd_listen.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zvrefd {

namespace {
// Longest socket path a client can reach (it copies at most 103 characters).
constexpr size_t kMaxSocketPath = 103;

// Reads errno, so it must be called directly after the failing call, before a close or unlink can
// overwrite the value.
std::string errtext(const std::string &what) { return what + ": " + std::strerror(errno); }

// On failure fd may already hold an open socket. It is the caller's fd_, and Listener::open
// releases it through close(), so the early returns here do not close it.
bool bind_inet(const ListenAddress &addr, int &fd, std::string &bound_port, std::string &error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    bool numeric = !addr.port.empty() && addr.port.find_first_not_of("0123456789") == std::string::npos;
    // The length test comes first, so std::stoi sees at most five digits and cannot overflow:
    // "100000" fails on length, "65536" on value. Text that is not all digits skips the check and
    // goes to getaddrinfo as a service name.
    if (numeric && (addr.port.size() > 5 || std::stoi(addr.port) > 65535)) {
        error = "invalid port " + addr.port;
        return false;
    }
    addrinfo *res = nullptr;
    int rc = ::getaddrinfo(addr.host.c_str(), addr.port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
        error = "cannot resolve " + addr.host + " port " + addr.port + ": " + gai_strerror(rc);
        return false;
    }
    sockaddr_in sin{};
    // The AF_INET hint makes the first result a sockaddr_in, so the fixed-size copy fits; copying
    // it lets the list be freed before the socket is made.
    std::memcpy(&sin, res->ai_addr, sizeof sin);
    ::freeaddrinfo(res);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errtext("socket");
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        error = errtext("bind " + addr.host + ":" + addr.port);
        return false;
    }
    // With port 0 the kernel picks a free port, so the real number is read back from the bound
    // socket; open() puts it into spec_ and pid_line_.
    socklen_t len = sizeof sin;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
        error = errtext("getsockname");
        return false;
    }
    bound_port = std::to_string(ntohs(sin.sin_port));
    return true;
}

// Relies on a path that fits sun_path together with its final zero byte; parse_listen_address
// ensures this by refusing more than 103 characters.
bool bind_local(const std::string &path, int &fd, std::string &error)
{
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errtext("socket");
        return false;
    }
    // lstat does not follow a symbolic link, so a link at this path counts as a non-socket and is
    // refused.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        // A socket file: stale unless a daemon still answers on it.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket file left by a process that has gone refuses the connection. Such a file has to
        // be removed first, because bind fails on a path that already exists.
        bool alive = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0;
        if (probe >= 0) ::close(probe);
        if (alive) {
            error = path + " is in use by a running daemon";
            return false;
        }
        ::unlink(path.c_str());
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
        error = errtext("bind " + path);
        return false;
    }
    return true;
}
}  // namespace

// addr is reset first and may be partly filled when this returns false, so use it only after
// success.
bool parse_listen_address(const std::string &spec, ListenAddress &addr, std::string &error)
{
    addr = ListenAddress{};
    if (spec.size() >= 5 && strncasecmp(spec.c_str(), "inet:", 5) == 0) {
        // The first '@' after the prefix splits the two fields: in "inet:8080@localhost" it is at
        // index 9, so the port is the 4 characters from index 5.
        size_t at = spec.find('@', 5);
        if (at == std::string::npos) {
            error = "no '@' in " + spec + " (inet:PORT@HOST expected)";
            return false;
        }
        addr.port = spec.substr(5, at - 5);
        addr.host = spec.substr(at + 1);
        if (addr.port.empty() || addr.host.empty()) {
            error = "empty port or host in " + spec;
            return false;
        }
        return true;
    }
    if (spec.size() >= 6 && strncasecmp(spec.c_str(), "local:", 6) == 0) {
        addr.local = true;
        addr.path = spec.substr(6);
        if (addr.path.empty() || addr.path[0] != '/') {
            error = "socket path must begin with '/': " + spec;
            return false;
        }
        if (addr.path.size() > kMaxSocketPath) {
            error = "socket path longer than 103 characters: " + spec;
            return false;
        }
        return true;
    }
    error = "unknown address form " + spec + " (inet:PORT@HOST or local:/PATH expected)";
    return false;
}

Listener::~Listener() { close(); }

Listener::Listener(Listener &&o) noexcept
    : fd_(o.fd_), local_(o.local_), spec_(std::move(o.spec_)), pid_line_(std::move(o.pid_line_)),
      path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_)
{
    // The source must own nothing afterwards, or its destructor would close the moved descriptor
    // and unlink the socket file still in use.
    o.fd_ = -1;
    o.path_.clear();
}

bool Listener::open(const ListenAddress &addr, std::string &error)
{
    local_ = addr.local;
    bool ok = false;
    if (addr.local) {
        ok = bind_local(addr.path, fd_, error);
        if (ok) {
            // Set only after a successful bind: close() removes the file path_ names, so a refused
            // path leaves the existing file alone.
            path_ = addr.path;
            struct stat st {};
            // Device and inode identify the file just created, for the comparison in close().
            if (::stat(path_.c_str(), &st) == 0) {
                dev_ = st.st_dev;
                ino_ = st.st_ino;
            }
            spec_ = "local:" + addr.path;
            pid_line_ = addr.path;
        }
    } else {
        std::string port;
        ok = bind_inet(addr, fd_, port, error);
        if (ok) {
            spec_ = "inet:" + port + "@" + addr.host;
            pid_line_ = addr.host + ":" + port;
        }
    }
    if (ok && ::listen(fd_, SOMAXCONN) != 0) {
        error = errtext("listen");
        ok = false;
    }
    if (!ok) close();
    return ok;
}

// May be called more than once, as the destructor does after an explicit call: fd_ becomes -1 and
// path_ empty, which turns a second call into a no-op.
void Listener::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) {
        struct stat st {};
        // If the path now names a different file, for instance another daemon's socket, the device
        // or inode differs and the file stays.
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
        path_.clear();
    }
}

bool write_pidfile(const std::string &path, const std::vector<Listener> &listeners, std::string &error)
{
    std::string text = std::to_string(::getpid()) + "\n";
    for (const Listener &l : listeners) text += l.pid_line() + "\n";
    // The temporary file sits in the target's directory, so the rename stays within one file
    // system and readers see either the old file or the complete new one.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        error = errtext("cannot create " + tmp);
        return false;
    }
    // mkstemp creates the file readable by its owner alone; this opens it for reading to everyone.
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += static_cast<size_t>(w);
    }
    if (!ok) error = errtext("cannot write " + tmp);
    // close can report a delayed write error, so it counts as a failure too; testing ok keeps an
    // earlier error text from being replaced.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errtext("cannot write " + tmp);
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errtext("cannot rename " + tmp + " to " + path);
    }
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace zvrefd
